// The single-instance lock.
#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/os_error.h"

namespace tovemar::platform {

tovemar::Expected<SingleInstanceGuard, InstanceGuardError> SingleInstanceGuard::acquire(
    const std::filesystem::path& dir) {
  const auto cannot_create = [](int err) {
    return std::unexpected(InstanceGuardError{InstanceGuardError::Kind::CannotCreate,
                                              "failed to create single-instance mutex: " + os_error_text(err)});
  };
  const auto path = dir / kInstanceLockFileName;
  files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return cannot_create(errno);
  // The lock goes with this open file: a second open, in this process or
  // another, is refused until this descriptor is closed or the process ends.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(InstanceGuardError{InstanceGuardError::Kind::AlreadyRunning, kAlreadyRunningText});
    }
    return cannot_create(errno);
  }
  return SingleInstanceGuard(std::move(fd));
}

std::filesystem::path instance_lock_dir(const std::filesystem::path& app_data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) return runtime;
  return app_data_dir;
}

}  // namespace tovemar::platform
