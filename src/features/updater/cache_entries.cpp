/*
 * Opens, creates and removes files in the update cache while refusing symbolic links as entries.
 * Opening and creating both pass the new descriptor to verify_opened_cache_entry, which asks the
 * kernel where it really points, and hand it out only if that lies directly in the expected
 * folder. Removal works on names instead: clean_update_cache evicts the fixed names and then the
 * installers it finds by listing. Helpers report plain text, which cache_io_error turns into an
 * updater error with a prefix and a kind.
 */
#include "features/updater/cache_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "features/updater/file_names.h"
#include "features/updater/updater_state.h"
#include "util/os_error.h"
#include "util/result.h"

namespace tovemar::updater {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kEntryIsLink = "opened update entry is a reparse point";
constexpr std::string_view kEntryHasNoParent = "opened update entry has no parent";
constexpr std::string_view kEntryEscaped = "opened update entry escaped its cache";
constexpr std::string_view kRefusingToRemoveLink = "Refusing to remove a reparse point.";

// With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a symbolic link, so
// that code gets the link message instead of the system's text.
std::string errno_text(int err) {
  return err == ELOOP ? std::string(kEntryIsLink) : os_error_text(err);
}
}  // namespace

state::UpdaterCommandError cache_io_error(std::string_view prefix, std::string_view kind, std::string_view error_text) {
  return state::UpdaterCommandError{std::string(kind), std::string(prefix) + std::string(error_text)};
}

state::UpdaterCommandError cache_io_error(std::string_view prefix, std::string_view kind, const std::error_code& ec) {
  return cache_io_error(prefix, kind, os_error_text(ec));
}

tovemar::Expected<void, std::string> verify_opened_cache_entry(const fs::path& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kEntryIsLink));
  // The path the descriptor really reached, whatever happened to the names.
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating NUL, so the returned length alone says where the path ends.
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(os_error_text(errno));
  const fs::path final_path(std::string(buf, static_cast<std::size_t>(n)));
  std::error_code ec;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Resolves links in the parent folder, since the descriptor's path is already resolved; without
  // this a cache reached through a linked folder would count as escaped. For a bare file name the
  // parent is the current directory.
  const fs::path expected = fs::canonical(parent, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  if (!final_path.has_parent_path() || final_path.parent_path() == final_path) {
    return std::unexpected(std::string(kEntryHasNoParent));
  }
  // Compared exactly: names differing only in case are different folders here.
  if (final_path.parent_path().lexically_normal() != expected.lexically_normal()) {
    return std::unexpected(std::string(kEntryEscaped));
  }
  return {};
}

tovemar::Expected<files::UniqueFd, std::string> open_cache_entry(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  TRY_VOID(verify_opened_cache_entry(path, fd.get()));
  return fd;
}

tovemar::Expected<files::UniqueFd, state::UpdaterCommandError> create_cache_entry(const fs::path& path) {
  // O_EXCL makes this fail if the name already exists, so a leftover file has to be evicted first.
  // Mode 0600 gives access to the owner alone.
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(cache_io_error("Could not create updater file: ", kinds::kCacheUnavailable, errno_text(errno)));
  }
  if (auto verified = verify_opened_cache_entry(path, fd.get()); !verified) {
    return std::unexpected(cache_io_error("Refusing updater file: ", kinds::kCacheUnavailable, verified.error()));
  }
  return fd;
}

tovemar::Expected<void, state::UpdaterCommandError> evict_cache_entry(const fs::path& path) {
  struct stat st {};
  // lstat describes the link itself, not its target, which lets the check below refuse it. An
  // entry that is already gone counts as evicted, so repeating the call is harmless.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(
        cache_io_error("Could not inspect update cache entry: ", kinds::kCacheUnavailable, os_error_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(state::UpdaterCommandError{std::string(kinds::kCacheUnavailable), std::string(kRefusingToRemoveLink)});
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(
        cache_io_error("Could not evict update cache entry: ", kinds::kCacheUnavailable, os_error_text(errno)));
  }
  return {};
}

// Stops at the first entry that cannot be evicted and leaves the rest in place. A missing
// directory passes the fixed names, as each is simply absent, but then fails at the listing.
tovemar::Expected<void, state::UpdaterCommandError> clean_update_cache(const fs::path& directory) {
  for (const auto name : {kReadyFileName, kReadyTempFileName, kDownloadPartFileName}) {
    TRY_VOID(evict_cache_entry(directory / std::string(name)));
  }
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  const auto list_error = [](const std::error_code& e) {
    return std::unexpected(cache_io_error("Could not list update cache: ", kinds::kCacheUnavailable, e));
  };
  if (ec) return list_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return list_error(ec);
    const std::string name = it->path().filename().string();
    if (is_installer_file_name(name)) TRY_VOID(evict_cache_entry(it->path()));
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop; without this
  // check a listing that broke off would pass as complete.
  if (ec) return list_error(ec);
  return {};
}

}  // namespace tovemar::updater
