// The dialog runner: argument vectors for the dialog program, its outcome
// read as chosen path, cancel or failure, and the owner window lookup.
#include "platform/native_dialog.h"

#include <array>

#include "platform/app.h"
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

Result<std::optional<std::string>> native_dialog(const ChildCommand& prepared, std::int64_t owner, DialogMode mode) {
  (void)owner;
  (void)mode;  // the mode is in the prepared command's arguments
  ChildCommand command = prepared;
  command.stdin_mode = ChildStream::Null;
  command.stdout_mode = ChildStream::Pipe;
  command.stderr_mode = ChildStream::Pipe;
  auto ran = run_child(command, ChildRunOptions{});
  if (!ran) return fail(std::string(kDialogLaunchFailed) + ran.error().text);

  // The toolkit's own diagnostics are no failure; any other line is.
  std::string_view err = ran->stderr_text;
  while (!err.empty()) {
    const auto nl = err.find('\n');
    const auto line = text::trim(err.substr(0, nl));
    if (!line.empty() && !is_toolkit_diagnostic_line(line)) return fail(std::string(kDialogFailed));
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  const auto& out = ran->stdout_text;
  if (!ran->exit.success()) {
    const bool cancelled = ran->exit.code == kDialogCancelled && text::trim(out).empty();
    if (!cancelled) return fail(std::string(kDialogFailed));
    return std::optional<std::string>();
  }
  if (!text::is_valid_utf8(out)) return fail(std::string(kDialogInvalidUtf8));
  const auto chosen = text::trim(out);
  if (chosen.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(chosen));
}

}  // namespace tovemar::platform
