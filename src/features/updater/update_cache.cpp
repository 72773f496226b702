/*
 * Takes the cache folder for one updater operation, or refuses it with a kind and a message. The
 * operation first claims the slot in the shared status under its mutex; then the folder is
 * checked, created, proven by its marker, scanned and locked. Success yields a guard with the
 * resolved folder, the lock and the status, whose destruction ends the operation; failure is
 * recorded in the status and frees the slot at once. The marker has to come before the lock file,
 * because only an empty folder can be claimed.
 */
#include "features/updater/update_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "features/updater/cache_entries.h"
#include "features/updater/file_names.h"
#include "features/updater/updater_state.h"
#include "util/os_error.h"
#include "util/result.h"
#include "util/text.h"

namespace tovemar::updater {

namespace fs = std::filesystem;

namespace {

using CacheResult = tovemar::Expected<void, state::UpdaterCommandError>;

state::UpdaterCommandError refusal(std::string_view kind, std::string_view message) {
  return state::UpdaterCommandError{std::string(kind), std::string(message)};
}

state::UpdaterCommandError unavailable(std::string_view prefix, int err) {
  return cache_io_error(prefix, kinds::kCacheUnavailable, os_error_text(err));
}

// Accepts a real directory or nothing at all: lstat looks at the entry itself, so a link is
// refused even when it points to a directory. A missing path passes because the first call comes
// before the folder is created.
CacheResult check_update_cache_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(unavailable("Could not inspect update cache: ", errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(refusal(kinds::kCacheUnavailable, "Update cache is a reparse point."));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(refusal(kinds::kCacheUnavailable, "Update cache path is not a directory."));
  }
  return {};
}

// The names in a folder, without "." and "..".
tovemar::Expected<std::vector<std::string>, int> list_names(const fs::path& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno must be zero before each call to
  // tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(err);
  return names;
}

// Proves the folder is the updater's, either by a marker with exactly the expected bytes or by
// writing one into an empty folder. A marker saying schema=2 is refused, not upgraded.
CacheResult claim_update_cache(const fs::path& directory) {
  const fs::path marker = directory / std::string(kMarkerFileName);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(refusal(kinds::kCacheUnavailable, "Update cache marker is a reparse point."));
    }
    // O_NOFOLLOW makes the open fail if a link took the marker's place after the lstat.
    files::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(unavailable("Could not read update cache marker: ", errno));
    auto bytes = files::read_all(fd.get());
    if (!bytes) {
      return std::unexpected(
          cache_io_error("Could not read update cache marker: ", kinds::kCacheUnavailable, bytes.error()));
    }
    if (!text::is_valid_utf8(*bytes)) {
      return std::unexpected(cache_io_error("Could not read update cache marker: ", kinds::kCacheUnavailable,
                                            "stream did not contain valid UTF-8"));
    }
    if (*bytes != kMarkerContent) {
      return std::unexpected(refusal(kinds::kCacheUnavailable, "Update cache marker schema is not supported."));
    }
    return {};
  }
  if (errno != ENOENT) return std::unexpected(unavailable("Could not inspect update cache marker: ", errno));

  // Only a folder holding nothing at all is taken over.
  auto names = list_names(directory);
  if (!names) return std::unexpected(unavailable("Could not inspect update cache: ", names.error()));
  if (!names->empty()) {
    return std::unexpected(refusal(kinds::kCacheUnavailable, "Refusing an unowned update cache directory."));
  }
  // O_EXCL makes this fail when a marker has appeared since the listing, instead of overwriting
  // it.
  files::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(unavailable("Could not claim update cache: ", errno));
  if (auto ec = files::write_all(fd.get(), kMarkerContent)) {
    return std::unexpected(cache_io_error("Could not claim update cache: ", kinds::kCacheUnavailable, ec));
  }
  // Some file systems report a failed write only on close, so the claim counts only once that
  // succeeds.
  if (!fd.close()) return std::unexpected(unavailable("Could not claim update cache: ", errno));
  return {};
}

// Refuses the whole folder at the first link or unknown name and removes nothing. The marker
// already exists by now, so it has to be among the known names.
CacheResult scan_update_cache(const fs::path& directory) {
  auto names = list_names(directory);
  if (!names) return std::unexpected(unavailable("Could not inspect update cache: ", names.error()));
  for (const auto& name : *names) {
    struct stat st {};
    const fs::path entry = directory / name;
    if (::lstat(entry.c_str(), &st) != 0) {
      return std::unexpected(unavailable("Could not inspect update cache entry: ", errno));
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(refusal(kinds::kCacheUnavailable, "Update cache contains a reparse point."));
    }
    if (!is_known_cache_entry(text::lossy_utf8(name))) {
      return std::unexpected(refusal(kinds::kCacheUnavailable, "Refusing an unknown update cache entry."));
    }
  }
  return {};
}

// LOCK_NB makes a lock held elsewhere fail at once instead of waiting. A failed open is reported
// under the same kind, with errno left by whichever call failed.
tovemar::Expected<std::shared_ptr<UpdateCacheLock>, state::UpdaterCommandError> acquire_lock(const fs::path& canonical) {
  const fs::path path = canonical / std::string(kLockFileName);
  files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // flock, not a record lock: a second open in this very process is refused too.
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(
        cache_io_error("Could not acquire update cache lock: ", kinds::kCacheBusy, os_error_text(errno)));
  }
  return std::make_shared<UpdateCacheLock>(std::move(fd));
}

// The guard is built only in the last step, so a failure on the way ends no operation here; the
// caller frees the slot.
tovemar::Expected<UpdateCacheGuard, state::UpdaterCommandError> open_cache(const state::UpdaterStatusHolder& status,
                                                                 const fs::path& local_data) {
  const fs::path directory = local_data / "updates";
  // Checked before creation because create_directories is content with a link to a directory, and
  // again afterwards to look at what is there now.
  TRY_VOID(check_update_cache_directory(directory));
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(cache_io_error("Could not create update cache: ", kinds::kCacheUnavailable, ec));
  TRY_VOID(check_update_cache_directory(directory));
  TRY_VOID(claim_update_cache(directory));
  TRY_VOID(scan_update_cache(directory));
  // Links in the parent folders are resolved as well, so the lock file and the guard's path no
  // longer depend on them.
  const fs::path canonical = fs::canonical(directory, ec);
  if (ec) {
    return std::unexpected(cache_io_error("Could not canonicalize update cache: ", kinds::kCacheUnavailable, ec));
  }
  TRY_VOID(check_update_cache_directory(canonical));
  auto lock = TRY(acquire_lock(canonical));
  return UpdateCacheGuard(canonical, std::move(lock), status);
}

}  // namespace

bool is_known_cache_entry(std::string_view name) {
  return name == kLockFileName || name == kMarkerFileName || name == kDownloadPartFileName ||
         name == kReadyTempFileName || name == kReadyFileName || is_installer_file_name(name);
}

UpdateCacheGuard::UpdateCacheGuard(fs::path directory, std::shared_ptr<UpdateCacheLock> lock,
                                   state::UpdaterStatusHolder status)
    : directory_(std::move(directory)), lock_(std::move(lock)), status_(std::move(status)) {}

// Returning a guard inside an Expected moves it. Clearing the source's flag keeps the temporary's
// destructor from ending the operation that has just begun.
UpdateCacheGuard::UpdateCacheGuard(UpdateCacheGuard&& other) noexcept
    : directory_(std::move(other.directory_)),
      lock_(std::move(other.lock_)),
      status_(std::move(other.status_)),
      active_(std::exchange(other.active_, false)) {}

// A deactivated guard leaves the slot taken and drops only its share of the lock.
UpdateCacheGuard::~UpdateCacheGuard() {
  if (active_ && status_) end_updater_operation(*status_);
}

tovemar::Expected<UpdateCacheGuard, state::UpdaterCommandError> begin_update_cache_operation(
    const state::UpdaterStatusHolder& status, const fs::path& local_data, state::UpdaterOperation operation) {
  {
    // This scope must close before open_cache: the mutex is not held during file work, and
    // recording a failure below locks it again. The slot keeps other operations out meanwhile.
    auto guard = status->lock();
    if (!guard) return std::unexpected(refusal(kinds::kBusy, "Updater state is busy."));
    if ((*guard)->operation) {
      return std::unexpected(refusal(kinds::kBusy, "Another update operation is already in progress."));
    }
    (*guard)->operation = operation;
    (*guard)->phase = std::string(operation_phase(operation));
  }
  auto opened = open_cache(status, local_data);
  if (!opened) {
    // Recorded while the slot is still taken, so an operation begun in between cannot have its
    // phase overwritten. Ending the operation then leaves the phase "error" alone. The message
    // reaches only the caller; the status keeps the kind.
    record_updater_error(*status, std::nullopt, state::UpdaterErrorDetail{opened.error().kind, false, std::nullopt});
    end_updater_operation(*status);
  }
  return opened;
}

tovemar::Expected<UpdateCacheGuard, state::UpdaterCommandError> begin_update_cache_operation(const platform::AppHandle& app,
                                                                                  state::UpdaterOperation operation) {
  auto runtime = app->state<state::AppRuntimeState>("AppRuntimeState");
  return begin_update_cache_operation(runtime->updater_status, app->folders().local_app_data, operation);
}

}  // namespace tovemar::updater
