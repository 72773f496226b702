// What the shell asks of areas that start later or live elsewhere: the
// compose editor's draft flush before a close, and the local AI runtime's
// stop. Each is installed once at start-up, before any command runs; until
// an area installs its own, the shell's defaults answer (nothing to flush,
// nothing to stop).
#pragma once

#include <functional>

#include "platform/app.h"

namespace tovemar::shell {

struct ShellHooks {
  // True when the close (quit_after false) or quit (true) now waits for the
  // compose editor's draft flush.
  std::function<bool(platform::App& app, bool quit_after)> request_draft_flush_before_close;
  // Stops the local AI runtime; failures are its own to print. Called on
  // every road out of the process, so it must bear being called twice.
  std::function<void(platform::App& app)> local_ai_shutdown;
};

// Sets the members that are given; the others keep what was installed.
void install_shell_hooks(ShellHooks hooks);
// Back to the defaults (tests).
void clear_shell_hooks();
// Each area installs its own hook alone, leaving the others in place.
void install_draft_flush_hook(std::function<bool(platform::App& app, bool quit_after)> hook);
void install_local_ai_shutdown_hook(std::function<void(platform::App& app)> hook);

bool request_draft_flush_before_close(platform::App& app, bool quit_after);
void local_ai_shutdown(platform::App& app);

}  // namespace tovemar::shell
