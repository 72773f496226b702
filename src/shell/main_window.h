// The main window's life: showing the main window and the orderly quit with
// its notes-focus confirmation (the window events are main_window_events.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "util/ids.h"
#include "util/result.h"

namespace tovemar::shell {

inline constexpr const char* kCaptureLabel = "capture";
inline constexpr const char* kNotesFocusLabel = "notes-focus";
inline constexpr const char* kConfirmQuitEvent = "notes-focus://confirm-app-quit";

// The notes-focus window is gone: its pending quit confirmation with it.
void forget_notes_focus_quit_request();

Status show_main_window(platform::App& app);

// Marks the quit, stops the local AI runtime, releases the dock and asks the
// application to exit with code 0.
void exit_app(platform::App& app);
void set_exit_requested(platform::App& app, bool value);

// True: the notes-focus window was asked to confirm; false: there is none.
Result<bool> request_notes_focus_close(platform::App& app);
Status app_quit(platform::App& app);
Status app_finish_notes_focus_quit(platform::App& app, const std::optional<std::string>& window_label,
                                   const std::string& request_id, bool approved);

// The UUID spellings' digits, with the other UUID rules in util.
using ids::uuid_digits;

}  // namespace tovemar::shell
