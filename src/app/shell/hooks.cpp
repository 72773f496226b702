// The shell's hooks into other areas.
#include "app/shell/hooks.h"
#include "app/shell/prefs.h"

#include <memory>

namespace tovemar::shell {

namespace {
// Installed at start-up before any thread or command can call them, then
// only read.
ShellHooks& hooks() {
  static ShellHooks h;
  return h;
}
}  // namespace

void install_shell_hooks(ShellHooks h) { hooks() = std::move(h); }

void install_draft_flush_hook(std::function<bool(platform::App& app, bool quit_after)> hook) {
  hooks().request_draft_flush_before_close = std::move(hook);
}

void install_local_ai_shutdown_hook(std::function<void(platform::App& app)> hook) {
  hooks().local_ai_shutdown = std::move(hook);
}

bool request_draft_flush_before_close(platform::App& app, bool quit_after) {
  const auto& fn = hooks().request_draft_flush_before_close;
  return fn ? fn(app, quit_after) : false;
}

void local_ai_shutdown(platform::App& app) {
  const auto& fn = hooks().local_ai_shutdown;
  if (fn) fn(app);
}

}  // namespace tovemar::shell
