// Stand-ins for the dialog program and the file manager opener: scripts in
// a folder of their own, put first on PATH, that act as the test tells them
// through files beside them.
#pragma once

#include <filesystem>
#include <string>

namespace tovemar::exports::testing {

class DialogStandIn {
 public:
  // Writes "zenity" and "xdg-open" into `dir`.
  explicit DialogStandIn(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }
  // PATH with the stand-ins first.
  std::string path_env() const;
  // The next runs: "path" (prints the output, exit 0), "cancel" (exit 1, no
  // output), "gtk" and "gtk-cancel" (toolkit lines on standard error
  // first), "stderr" (another line on standard error), "exit3",
  // "cancel-printing" (exit 1 with output), "hold" (waits for release()).
  void set(const std::string& mode, const std::string& output = "") const;
  // For "hold": whether the dialog is up, and closing it.
  bool started() const;
  void release() const;
  // The arguments of the last run, one per line.
  std::string last_args() const;
  // What the last run's environment held for a name (empty when unset).
  std::string last_env(const std::string& name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tovemar::exports::testing
