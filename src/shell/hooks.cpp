// The shell's hooks into other areas.
#include "shell/hooks.h"
#include "shell/prefs.h"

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

void install_shell_hooks(ShellHooks h) {
  // Each area installs its own member; the others' stay.
  if (h.request_draft_flush_before_close) {
    hooks().request_draft_flush_before_close = std::move(h.request_draft_flush_before_close);
  }
  if (h.local_ai_shutdown) hooks().local_ai_shutdown = std::move(h.local_ai_shutdown);
}

void clear_shell_hooks() { hooks() = ShellHooks{}; }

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
