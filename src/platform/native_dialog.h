// The desktop's folder and save dialogs, shown by the dialog program
// ("zenity", found on PATH) as a child program: the chosen path on its
// standard output, nothing on cancel. Also the lookup of the window that owns
// a dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "util/result.h"

namespace tovemar::platform {

class App;

enum class DialogMode { Folder, Save };

inline constexpr std::string_view kDialogOwnerUnavailable = "Export dialog owner is unavailable.";
inline constexpr std::string_view kDialogOwnerFailed = "Export dialog owner failed: ";
inline constexpr std::string_view kDialogLaunchFailed = "Export dialog launch failed: ";
inline constexpr std::string_view kDialogFailed = "Export dialog failed.";
inline constexpr std::string_view kDialogInvalidUtf8 = "Export dialog returned invalid UTF-8.";

// The environment that carries the save dialog's proposed folder and file
// name to the child (never its argument text alone).
inline constexpr const char* kInvoicePdfDirectoryEnv = "TOVEMAR_INVOICE_PDF_DIRECTORY";
inline constexpr const char* kInvoicePdfFilenameEnv = "TOVEMAR_INVOICE_PDF_FILENAME";

// The native handle of the window labelled "main", as a signed number.
Result<std::int64_t> main_window_dialog_owner(App& app);

// The dialog program's command for a folder choice.
ChildCommand folder_dialog_command();
// The dialog program's command for saving a PDF: it proposes `file_name` in
// `directory`, asks before replacing a file, and offers PDF files.
ChildCommand save_dialog_command(const std::string& directory, const std::string& file_name);

// Runs the prepared dialog command to its end: the chosen path (trimmed),
// none when the user cancelled, or the dialog texts above. The owner is the
// window the dialog belongs to; the dialog program has no dependable way to
// attach to it on this desktop, so it only vouches that the owner exists.
// A dialog that could not be shown (the program missing, no display to show
// it on, which the program answers as a cancel) or that failed gets one line
// on standard error saying why; the answer is the same without it.
Result<std::optional<std::string>> native_dialog(const ChildCommand& command, std::int64_t owner, DialogMode mode);

// Whether a line of the dialog program's standard error is the toolkit's own
// diagnostic ("Gtk-Message: …", "(zenity:42): Gtk-WARNING **: …"), which it
// prints even when all went well.
bool is_toolkit_diagnostic_line(std::string_view line);

}  // namespace tovemar::platform
