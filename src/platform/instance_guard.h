// One running instance per user: an exclusive lock on a file that the
// process holds for as long as it lives.
#pragma once

#include <filesystem>
#include <string>

#include "util/files.h"
#include "util/result.h"

namespace tovemar::platform {

inline constexpr const char* kAlreadyRunningText = "Tovemar is already running.";
inline constexpr const char* kInstanceLockFileName = "tovemar-desktop-singleton.lock";

struct InstanceGuardError {
  enum class Kind { AlreadyRunning, CannotCreate };
  Kind kind;
  std::string text;  // the line printed for the user
};

class SingleInstanceGuard {
 public:
  // Takes the lock in `dir` without waiting: another holder is
  // "Tovemar is already running.", any other failure
  // "failed to create single-instance mutex: " and the system's text.
  static tovemar::Expected<SingleInstanceGuard, InstanceGuardError> acquire(const std::filesystem::path& dir);

 private:
  explicit SingleInstanceGuard(files::UniqueFd fd) : fd_(std::move(fd)) {}
  files::UniqueFd fd_;
};

// Where the lock lives: the user's runtime folder (XDG_RUNTIME_DIR, when it
// is set to an absolute path), else the application data folder.
std::filesystem::path instance_lock_dir(const std::filesystem::path& app_data_dir);

}  // namespace tovemar::platform
