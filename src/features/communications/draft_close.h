// The draft close handshake: before the main window closes or the
// application quits, the registered compose editor is asked to flush its
// draft, and the close waits for its answer. There is no time-out: a held
// close stays held until the editor answers or its registration changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kFlushDraftBeforeCloseEvent = "communications://flush-draft-before-close";

// Registers (active) or deregisters the compose editor; the label must be a
// UUID text. Errors: "mail_draft_invalid", "mail_draft_storage_failed".
Status communications_draft_close_guard(std::string_view editor, bool active);

// The shell's question on a close of the main window (quit false) or a quit
// (true): true holds it while the editor flushes; the event goes to "main"
// once per held close. A broken guard never blocks closing.
bool request_draft_flush_before_close(platform::App& app, bool quit);

// The editor's answer. A saved quit goes on to quit, a saved window close
// closes "main" (its close request then passes once); an unsaved quit shows
// and focuses "main". Errors: "mail_draft_storage_failed", or the text of
// the notes-focus confirmation request.
Status communications_draft_finish_close(platform::App& app, std::string_view editor, bool saved);

// What the handshake asks of the shell, which sits beside communications
// and is not linked: the notes-focus confirmation of a quit (true when the
// window was asked) and the quit itself. The start-up installs both before
// any command runs, and installs request_draft_flush_before_close as the
// shell's draft-flush hook; until then a saved quit neither asks nor quits.
struct DraftCloseShell {
  std::function<Result<bool>(platform::App& app)> request_notes_focus_close;
  std::function<void(platform::App& app)> exit_app;
};
void install_draft_close_shell(DraftCloseShell shell);

// Tests: an empty guard, as at start.
void reset_draft_close_guard_for_tests();

}  // namespace tovemar::communications
