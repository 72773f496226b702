// Start with the session through an autostart entry.
#include "shell/start_with_session.h"
#include "shell/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "shell/tray.h"
#include "platform/console.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/os_error.h"

namespace tovemar::shell {

namespace {

// Turns start with the session on and off by writing or removing a desktop entry, and keeps the
// stored preference in step with it. The entry on disk is the source of truth: the state functions
// look at the file, then publish_startup_state copies the answer into the preferences, tells the
// interface and rebuilds the tray menu. Writing takes the hidden-start option from the runtime
// state, so a change to that option has to be merged before the entry is written.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

// Quoting of one argument of an Exec key: inside double quotes, the
// characters '"', '`', '$' and '\' take a backslash; as a string value of
// the file, every backslash is then written twice. '%' is doubled: a lone
// one would be a field code.
std::string quote_exec_argument(std::string_view arg) {
  // Two passes: the first quotes, the second doubles each backslash. For /opt/a$b the first gives
  // "/opt/a\$b" and the second "/opt/a\\$b"; /opt/50% becomes "/opt/50%%".
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A string value of the file: backslash, newline, tab and carriage return
// escaped.
std::string desktop_string(std::string_view value) {
  // No quotes are added here, unlike in quote_exec_argument: the values written through this are
  // whole strings, not arguments of a command line.
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  // On Linux this link names the running program's file, so the entry does not depend on how the
  // program was called or on PATH.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec));
  return path;
}

}  // namespace

std::string autostart_exec_line(const std::filesystem::path& program, bool start_hidden) {
  std::string line = quote_exec_argument(program.string());
  // Appended outside the quotes so that it arrives as a separate argument.
  if (start_hidden) line += " --start-hidden";
  return line;
}

Result<std::filesystem::path> startup_shortcut_path() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // An empty HOME is refused like an unset one, since joining it with ".config" would give a
    // path relative to the working directory.
    if (!home || !*home) return fail("Could not locate Startup folder: HOME is not set");
    config = std::filesystem::path(home) / ".config";
  }
  return config / "autostart" / kAutostartFileName;
}

bool startup_entry_present(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as present, while a dangling
  // link or a folder does not.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

bool start_with_session_on(platform::App& app) {
  const auto path = startup_shortcut_path();
  if (!path) return runtime(app).read_sidebar_prefs().start_with_windows;
  return startup_entry_present(*path);
}

Status write_startup_shortcut(platform::App& app) {
  const auto path = TRY(startup_shortcut_path());
  const auto folder = path.parent_path();
  if (folder.empty()) return fail("Could not locate Startup folder");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Could not create Startup folder path: " + os_error_text(ec));
  const auto exe = running_executable();
  if (!exe) return fail("Could not resolve Tovemar executable path: " + exe.error());
  const auto exe_dir = exe->parent_path();
  if (exe_dir.empty()) return fail("Could not resolve Tovemar executable directory.");
  // Read from the stored preferences rather than passed in; callers that change the option must
  // apply their patch first.
  const bool hidden = runtime(app).read_sidebar_prefs().start_hidden_on_boot;

  std::string entry = "[Desktop Entry]\nType=Application\nName=Tovemar\n";
  entry += "Exec=" + autostart_exec_line(*exe, hidden) + "\n";
  entry += "Path=" + desktop_string(exe_dir.string()) + "\n";
  entry += "Icon=" + desktop_string(exe->string()) + "\n";
  entry += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";

  // Written beside the entry and renamed over it: a failure leaves an
  // existing entry as it was.
  const auto policy = [](const std::string& error) {
    return fail("Could not create startup shortcut (policy/permission?): " + error);
  };
  // Kept in the destination folder so that the rename stays within one file system, and given a
  // fresh UUID so that concurrent writers do not share a temporary file.
  const auto temp = folder / ("." + std::string(kAutostartFileName) + "." + ids::new_uuid_v4() + ".tmp");
  // O_EXCL makes the open fail if the name already exists, rather than write into somebody else's
  // file or through a link.
  files::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return policy(os_error_text(errno));
  if (const auto write_ec = files::write_all(fd.get(), entry)) {
    ::unlink(temp.c_str());
    return policy(os_error_text(write_ec));
  }
  fd.close();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return policy(os_error_text(err));
  }
  return {};
}

void publish_startup_state(platform::App& app, bool enabled, bool announce_status) {
  SidebarPrefsPatch patch;
  // Only this field is set, so the merge leaves the other preferences as they are.
  patch.start_with_windows = enabled;
  emit_sidebar_prefs(app, runtime(app).apply_sidebar_prefs_patch(patch));
  if (announce_status) {
    if (auto sent = app.emit("startup-status-changed", nlohmann::json{{"enabled", enabled}}); !sent) {
      std::fprintf(stderr, "Failed to emit startup status update: %s\n", sent.error().c_str());
    }
  }
  // Comes after the merge because the menu falls back to the stored preference when the entry's
  // path cannot be resolved.
  refresh_tray_menu(app);
}

void sync_startup_state(platform::App& app) {
  const auto path = startup_shortcut_path();
  if (!path) {
    // With no path there is nothing to compare against, so the stored preference stays unchanged.
    std::fprintf(stderr, "Failed to sync startup state from system: %s\n", path.error().c_str());
    return;
  }
  publish_startup_state(app, startup_entry_present(*path), true);
}

Result<StartupStatus> startup_get_status(platform::App& app) {
  const auto path = TRY(startup_shortcut_path());
  const bool enabled = startup_entry_present(path);
  // The caller gets the answer as the return value, so no separate status event is sent; the
  // preferences event and the menu refresh still happen.
  publish_startup_state(app, enabled, false);
  return StartupStatus{enabled};
}

Result<StartupStatus> startup_set_enabled(platform::App& app, bool enabled,
                                          std::optional<bool> start_hidden_on_boot) {
  // Merged before the write below, which reads the option back from the state. The new value stays
  // stored even if that write then fails, or if the call turns the entry off.
  if (start_hidden_on_boot) {
    SidebarPrefsPatch patch;
    patch.start_hidden_on_boot = *start_hidden_on_boot;
    emit_sidebar_prefs(app, runtime(app).apply_sidebar_prefs_patch(patch));
  }
  if (enabled) {
    if (auto written = write_startup_shortcut(app); !written) {
      platform::stdout_trace("startup.shortcut.enable.failure");
      return fail(written.error());
    }
    platform::stdout_trace("startup.shortcut.enable.success");
  } else {
    const auto path = startup_shortcut_path();
    if (!path) {
      platform::stdout_trace("startup.shortcut.disable.failure");
      return fail(path.error());
    }
    // lstat looks at the name itself, so a dangling link is removed too. When lstat finds nothing
    // the step succeeds, which makes turning off twice harmless.
    struct stat st {};
    // Removed as a file: a folder of that name stays, and says so.
    if (::lstat(path->c_str(), &st) == 0 && ::unlink(path->c_str()) != 0) {
      const auto error = "Failed to remove startup shortcut: " + os_error_text(errno);
      platform::stdout_trace("startup.shortcut.disable.failure");
      return fail(error);
    }
    platform::stdout_trace("startup.shortcut.disable.success");
  }
  const auto path = TRY(startup_shortcut_path());
  // Looked up again instead of trusting the request, so the published and returned status is what
  // is on disk.
  const bool now = startup_entry_present(path);
  publish_startup_state(app, now, true);
  return StartupStatus{now};
}

}  // namespace tovemar::shell
