// The dialog runner: argument vectors for the dialog program, its outcome
// read as chosen path, cancel or failure, and the owner window lookup.
#include "platform/native_dialog.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "platform/app.h"
#include "platform/console.h"
#include "util/text.h"

namespace tovemar::platform {

namespace {

// The window every dialog of the application belongs to.
constexpr const char* kOwnerLabel = "main";

// The dialog program ends with 1 when the user closes or cancels it.
constexpr int kDialogCancelled = 1;

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_toolkit_diagnostic_line(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kLevels = {"WARNING", "CRITICAL", "Message", "INFO", "DEBUG"};
  if (line.starts_with("** ")) line.remove_prefix(3);
  // "(program:pid): " names the process that logged.
  if (line.starts_with("(")) {
    const auto close = line.find("): ");
    if (close == std::string_view::npos) return false;
    const auto inside = line.substr(1, close - 1);
    const auto colon = inside.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !all_digits(inside.substr(colon + 1))) return false;
    line.remove_prefix(close + 3);
  }
  // "Domain-LEVEL" or a bare "LEVEL", then ":" or " **:".
  const auto end = line.find_first_of(" :");
  if (end == std::string_view::npos) return false;
  const auto token = line.substr(0, end);
  const auto rest = line.substr(end);
  if (!rest.starts_with(":") && !rest.starts_with(" **:")) return false;
  for (const auto level : kLevels) {
    if (token == level) return true;
    if (token.size() > level.size() + 1 && token.ends_with(level) && token[token.size() - level.size() - 1] == '-') {
      const auto domain = token.substr(0, token.size() - level.size() - 1);
      bool ok = true;
      for (char c : domain) ok = ok && is_domain_char(c);
      if (ok) return true;
    }
  }
  return false;
}

Result<std::int64_t> main_window_dialog_owner(App& app) {
  if (!app.windows().exists(kOwnerLabel)) return fail(std::string(kDialogOwnerUnavailable));
  auto handle = app.windows().native_handle(kOwnerLabel);
  if (!handle) return fail(std::string(kDialogOwnerFailed) + handle.error());
  return static_cast<std::int64_t>(*handle);
}

ChildCommand folder_dialog_command() {
  return ChildCommand{
      .program = "zenity",
      .args = {"--file-selection", "--directory", "--title=Choose export destination"},
  };
}

ChildCommand save_dialog_command(const std::string& directory, const std::string& file_name) {
  std::string proposed = directory;
  if (!proposed.empty() && !proposed.ends_with('/')) proposed += '/';
  proposed += file_name;
  return ChildCommand{
      .program = "zenity",
      .args = {"--file-selection", "--save", "--confirm-overwrite", "--title=Save invoice PDF",
               "--file-filter=PDF files (*.pdf) | *.pdf", "--filename=" + proposed},
      .env_set = {{kInvoicePdfDirectoryEnv, directory}, {kInvoicePdfFilenameEnv, file_name}},
  };
}

namespace {

std::string_view dialog_name(DialogMode mode) {
  return mode == DialogMode::Folder ? "the folder chooser" : "the save dialog";
}

// Which display the dialog program was given, for the user to check.
std::string display_note() {
  std::string note;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    note += note.empty() ? " (" : ", ";
    note += fmt::format("{} is \"{}\"", name, value);
  }
  return note.empty() ? std::string(" (no display is set: DISPLAY and WAYLAND_DISPLAY are empty)") : note + ")";
}

// The toolkit's word for a display it could not reach, printed as one of
// its own diagnostics (the program then ends as a cancelled dialog does).
constexpr std::string_view kNoDisplayWords = "cannot open display";
constexpr std::size_t kQuotedLineLimit = 300;

}  // namespace

Result<std::optional<std::string>> native_dialog(const ChildCommand& prepared, std::int64_t owner, DialogMode mode) {
  (void)owner;  // the dialog program takes no owner window
  ChildCommand command = prepared;
  command.stdin_mode = ChildStream::Null;
  command.stdout_mode = ChildStream::Pipe;
  command.stderr_mode = ChildStream::Pipe;
  const std::string program = command.program.filename().string();
  auto ran = run_child(command, ChildRunOptions{});
  // The answers below are the interface's; one line on standard error tells
  // the user why a dialog never showed or failed.
  if (!ran) {
    stderr_diagnostic(fmt::format("{} could not be shown: {} could not be started: {}", dialog_name(mode), program,
                                  ran.error().text));
    return fail(std::string(kDialogLaunchFailed) + ran.error().text);
  }
  bool no_display = false;
  std::optional<std::string_view> foreign_line;
  for (std::string_view err = ran->stderr_text; !err.empty();) {
    const auto nl = err.find('\n');
    const auto line = text::trim(err.substr(0, nl));
    if (line.find(kNoDisplayWords) != std::string_view::npos) no_display = true;
    if (!line.empty() && !foreign_line && !is_toolkit_diagnostic_line(line)) foreign_line = line;
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  const auto say_no_display = [&] {
    stderr_diagnostic(fmt::format("{} could not be shown: {} could not open a display{}", dialog_name(mode), program,
                                  display_note()));
  };
  const auto failed = [&]() -> Result<std::optional<std::string>> {
    if (no_display) {
      say_no_display();
    } else if (foreign_line) {
      // Quoted on one line of its own: control characters become "?".
      std::string quoted = text::lossy_utf8(foreign_line->substr(0, kQuotedLineLimit));
      for (char& c : quoted) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
      }
      stderr_diagnostic(fmt::format("{} failed: {} wrote on standard error: {}", dialog_name(mode), program, quoted));
    } else {
      const auto& exit = ran->exit;
      stderr_diagnostic(exit.code ? fmt::format("{} failed: {} ended with exit code {}", dialog_name(mode), program,
                                                *exit.code)
                                  : fmt::format("{} failed: {} was ended by signal {}", dialog_name(mode), program,
                                                exit.signal.value_or(0)));
    }
    return fail(std::string(kDialogFailed));
  };

  // The toolkit's own diagnostics are no failure; any other line is.
  if (foreign_line) return failed();
  const auto& out = ran->stdout_text;
  if (!ran->exit.success()) {
    const bool cancelled = ran->exit.code == kDialogCancelled && text::trim(out).empty();
    if (!cancelled) return failed();
    // A program that could not reach a display ends as a cancel does: the
    // answer stays the cancel's, the line says what happened.
    if (no_display) say_no_display();
    return std::optional<std::string>();
  }
  if (!text::is_valid_utf8(out)) return fail(std::string(kDialogInvalidUtf8));
  const auto chosen = text::trim(out);
  if (chosen.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(chosen));
}

}  // namespace tovemar::platform
