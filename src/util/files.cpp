// File-system helpers.
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "util/ids.h"

namespace tovemar::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool UniqueFd::close() {
  if (fd_ < 0) return true;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  return closed;
}

std::error_code write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_errno();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

tovemar::Expected<std::string, std::error_code> read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_errno());
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

tovemar::Expected<std::optional<std::string>, std::error_code> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(last_errno());
  }
  auto bytes = read_all(fd.get());
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

tovemar::Expected<std::optional<std::string>, ReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                                         std::size_t limit, Links links) {
  return read_regular_file_at(AT_FDCWD, path.native(), limit, links);
}

tovemar::Expected<std::optional<std::string>, ReadRefusal> read_regular_file_at(int dir_fd, const std::string& name,
                                                                            std::size_t limit, Links links) {
  using Step = ReadRefusal::Step;
  const auto refuse = [](Step step, std::error_code code) { return std::unexpected(ReadRefusal{step, code}); };
  // The open went through: what is found there is refused as a read would
  // fail (reading a folder answers EISDIR too).
  const auto refuse_errc = [&](std::errc e) { return refuse(Step::Read, std::make_error_code(e)); };
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return refuse(Step::Open, last_errno());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(Step::Read, last_errno());
  if (S_ISDIR(st.st_mode)) return refuse_errc(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return refuse_errc(std::errc::invalid_argument);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return refuse_errc(std::errc::file_too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(Step::Read, last_errno());
    if (n == 0) break;
    // A file that grows while it is read stops at the limit all the same.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return refuse(Step::Read, std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

namespace {

constexpr std::size_t kTempNameKeep = 120;
constexpr std::string_view kTempSuffix = ".tmp";

// The temporary name of an atomic write to a file of this name. The name is
// cut so that the temporary name stays within the system's limit even
// beside a long one.
std::string atomic_write_temp_name(const std::string& target_name) {
  std::string temp_name = ".";
  temp_name += target_name.substr(0, kTempNameKeep);
  temp_name += '.';
  temp_name += ids::new_uuid_v4();
  temp_name += kTempSuffix;
  return temp_name;
}

// Creates the temporary file and takes its writer's lock. The sweep of
// leftovers may take a file between its create and the lock (it looked
// abandoned) and unlink it while holding the lock; the writer then finds its
// file without a name (none here) and starts over under a new one.
tovemar::Expected<std::optional<UniqueFd>, std::error_code> create_locked_temp_file(const std::filesystem::path& tmp,
                                                                                unsigned mode) {
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (!fd.valid()) return std::unexpected(last_errno());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A file system without flock: the writer goes on unprotected.
    if (errno != EINTR) return std::optional<UniqueFd>(std::move(fd));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_errno());
  if (st.st_nlink == 0) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(fd));
}

// Attempts before a writer whose files the sweep keeps taking gives up.
constexpr int kTempFileAttempts = 3;

}  // namespace

bool is_atomic_write_temp_name(std::string_view name) {
  constexpr std::size_t kUuid = 36;
  // "." name "." uuid ".tmp", the name at least one byte long.
  if (name.size() < 1 + 1 + 1 + kUuid + kTempSuffix.size() || name.front() != '.' || !name.ends_with(kTempSuffix)) {
    return false;
  }
  const std::size_t uuid_at = name.size() - kTempSuffix.size() - kUuid;
  if (name[uuid_at - 1] != '.' || uuid_at - 2 > kTempNameKeep) return false;
  return ids::is_new_uuid_v4_text(name.substr(uuid_at, kUuid));
}

std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir_fd.valid()) return 0;
  return remove_atomic_write_leftovers_in(dir_fd.get());
}

std::size_t remove_atomic_write_leftovers_in(int dir_fd) {
  // Listed through the open folder, so every name below is looked up in the
  // folder that was checked, whatever happens to its path.
  std::vector<std::string> names;
  for (auto& name : folder_entry_names(dir_fd)) {
    if (is_atomic_write_temp_name(name)) names.push_back(std::move(name));
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    // Opened without following a link and without blocking on a FIFO; then
    // checked to be a regular file through the descriptor itself.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer still at work holds the lock; the file is left to it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file locked here goes: the name must still lead to it.
    struct stat named {};
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
      continue;
    }
    // Unlinked while the lock is held, so a writer that created it and has
    // not locked it yet sees it gone once it gets the lock.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

tovemar::Expected<std::vector<std::string>, std::error_code> list_folder(int dir_fd) {
  std::vector<std::string> names;
  // The listing reads through a descriptor of its own: closedir closes it.
  const int listed_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listed_fd < 0) return std::unexpected(last_errno());
  DIR* listing = ::fdopendir(listed_fd);
  if (!listing) {
    const auto ec = last_errno();
    ::close(listed_fd);
    return std::unexpected(ec);
  }
  // The duplicate shares its offset with the caller's descriptor.
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

std::vector<std::string> folder_entry_names(int dir_fd) {
  auto names = list_folder(dir_fd);
  return names ? std::move(*names) : std::vector<std::string>{};
}

tovemar::Expected<UniqueFd, std::error_code> open_subfolder(int dir_fd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_errno());
  return fd;
}

std::error_code remove_folder_contents(int folder_fd) {
  const auto names = list_folder(folder_fd);
  if (!names) return names.error();
  for (const auto& n : *names) {
    if (auto ec = remove_entry_at(folder_fd, n)) return ec;
  }
  return {};
}

std::error_code remove_entry_at(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::error_code{} : last_errno();
  }
  if (S_ISDIR(st.st_mode)) {
    auto folder = open_subfolder(parent_fd, name);
    if (folder) {
      if (auto ec = remove_folder_contents(folder->get())) return ec;
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      return last_errno();
    }
    // Swapped for something that is not a folder since the look: that goes
    // as it is, below.
    if (folder.error() == std::errc::no_such_file_or_directory) return {};
    if (folder.error() != std::errc::too_many_symbolic_link_levels && folder.error() != std::errc::not_a_directory) {
      return folder.error();
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return last_errno();
}

tovemar::Expected<bool, std::error_code> remove_opened_folder(int parent_fd, const std::string& name, int folder_fd) {
  if (auto ec = remove_folder_contents(folder_fd)) return std::unexpected(ec);
  const int removed = ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  const std::error_code remove_error = removed == 0 ? std::error_code() : last_errno();
  // Only the folder that was opened being gone counts: one moved away from
  // its name (and whatever took the name instead) is still there.
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return std::unexpected(last_errno());
  if (st.st_nlink == 0) return true;
  if (remove_error) return std::unexpected(remove_error);
  return false;
}

tovemar::Expected<UniqueFd, std::error_code> open_folder_beneath(const std::filesystem::path& base,
                                                             const std::filesystem::path& relative) {
  if (relative.is_absolute() || base.native().find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_errno());
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // Repeated and trailing separators give empty components; "." stays put.
    if (name.empty() || name == ".") continue;
    auto next = open_subfolder(fd.get(), name);
    if (!next) return std::unexpected(next.error());
    fd = std::move(*next);
  }
  return fd;
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                                      Existing existing, AtomicWriteStep* failed_step) {
  const auto failed_at = [failed_step](AtomicWriteStep step, std::error_code ec) {
    if (failed_step) *failed_step = step;
    return ec;
  };
  if (path.native().find('\0') != std::string::npos || !path.has_filename()) {
    return failed_at(AtomicWriteStep::Create, std::make_error_code(std::errc::invalid_argument));
  }
  // A name of its own, created exclusively, so neither a file of the user's
  // nor another writer's temporary file is ever overwritten on the way.
  const std::string target_name = path.filename().string();
  std::filesystem::path tmp;
  UniqueFd fd;
  for (int attempt = 1; !fd.valid(); ++attempt) {
    if (attempt > kTempFileAttempts) {
      return failed_at(AtomicWriteStep::Create, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    tmp = path.parent_path() / atomic_write_temp_name(target_name);
    auto created = create_locked_temp_file(tmp, mode);
    if (!created) return failed_at(AtomicWriteStep::Create, created.error());
    if (*created) fd = std::move(**created);
  }
  const auto give_up = [&tmp, &failed_at](AtomicWriteStep step, std::error_code ec) {
    ::unlink(tmp.c_str());
    return failed_at(step, ec);
  };
  if (const auto ec = write_all(fd.get(), bytes)) return give_up(AtomicWriteStep::Write, ec);
  if (::fsync(fd.get()) != 0) return give_up(AtomicWriteStep::Sync, last_errno());
  // The lock stays with a second descriptor of the same open file until the
  // rename is done: the sweep must never take a finished file whose rename
  // is still to come.
  UniqueFd lock_holder(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  // A close that reports an error may have lost written bytes.
  if (!fd.close()) return give_up(AtomicWriteStep::Write, last_errno());
  if (existing == Existing::Refuse) {
    if (const auto ec = rename_no_replace(tmp, path)) return give_up(AtomicWriteStep::Rename, ec);
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return give_up(AtomicWriteStep::Rename, last_errno());
  }
  sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  return {};
}

tovemar::Expected<UniqueFd, std::error_code> lock_file_exclusive(const std::filesystem::path& path) {
  // A NUL would cut the name short and lock (or make) another file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(last_errno());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_errno());
  }
  return fd;
}

namespace {

constexpr mode_t kPrivateDirectoryMode = S_IRWXU;

// Creates the missing directories of a path, private like the folders of
// the desktop's base directories; existing ones are left as they are.
std::error_code create_missing_directories(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kPrivateDirectoryMode) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) return last_errno();
  if (const auto ec = create_missing_directories(dir.parent_path())) return ec;
  if (::mkdir(dir.c_str(), kPrivateDirectoryMode) == 0 || errno == EEXIST) return {};
  return last_errno();
}

}  // namespace

tovemar::Expected<void, PrivateDirectoryRefusal> make_private_directory(const std::filesystem::path& dir) {
  using Why = PrivateDirectoryRefusal::Why;
  const auto refuse = [](Why why, std::error_code code = {}) {
    return std::unexpected(PrivateDirectoryRefusal{why, code});
  };
  if (const auto ec = create_missing_directories(dir)) return refuse(Why::Failed, ec);
  // Made now, by someone else meanwhile, or there from an earlier run: what
  // stands at the name itself, a link included. An O_PATH open needs no
  // right on the folder, so another user's closed folder is seen as theirs
  // rather than as one that cannot be read.
  UniqueFd at_name(::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at_name.valid()) return refuse(Why::Failed, last_errno());
  struct stat st {};
  if (::fstat(at_name.get(), &st) != 0) return refuse(Why::Failed, last_errno());
  if (S_ISLNK(st.st_mode)) return refuse(Why::Link);
  if (!S_ISDIR(st.st_mode)) return refuse(Why::Failed, std::make_error_code(std::errc::not_a_directory));
  if (st.st_uid != ::geteuid()) return refuse(Why::OtherOwner);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
  // Narrowed through the folder just examined, never through its name again.
  UniqueFd folder(::openat(at_name.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return refuse(Why::NotPrivate, last_errno());
  if (::fchmod(folder.get(), st.st_mode & S_IRWXU) != 0) return refuse(Why::NotPrivate, last_errno());
  // A file system that takes the change without keeping it (fixed modes)
  // leaves the folder as open as it was.
  if (::fstat(folder.get(), &st) != 0) return refuse(Why::NotPrivate, last_errno());
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return refuse(Why::NotPrivate, std::make_error_code(std::errc::operation_not_permitted));
  }
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return last_errno();
}

namespace {

// The components that take part in a comparison.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

bool PathLess::operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
  return components(a) < components(b);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The value of XDG_<NAME>_DIR in ~/.config/user-dirs.dirs, "$HOME" expanded.
std::optional<std::filesystem::path> xdg_user_dir(const std::filesystem::path& home, std::string_view name) {
  std::ifstream in(home / ".config/user-dirs.dirs");
  const std::string prefix = "XDG_" + std::string(name) + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    if (!value.starts_with("/")) return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_folder(std::string_view xdg_name, std::string_view usual_name,
                                                 bool existing_only) {
  auto usable = [&](const std::filesystem::path& p) {
    std::error_code ec;
    return !existing_only || std::filesystem::is_directory(p, ec);
  };
  if (const char* env = std::getenv(("XDG_" + std::string(xdg_name) + "_DIR").c_str()); env && *env) {
    if (usable(env)) return std::filesystem::path(env);
  }
  const char* env_home = std::getenv("HOME");
  if (!env_home || !*env_home) return std::nullopt;
  const std::filesystem::path home(env_home);
  if (auto dir = xdg_user_dir(home, xdg_name); dir && usable(*dir)) return dir;
  const auto usual = home / usual_name;
  if (usable(usual)) return usual;
  return std::nullopt;
}

std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return last_errno();
  std::error_code ec = write_all(fd.get(), bytes);
  if (!ec && ::fsync(fd.get()) != 0) ec = last_errno();
  if (!fd.close() && !ec) ec = last_errno();
  if (ec) ::unlink(path.c_str());
  return ec;
}

tovemar::Expected<std::filesystem::path, std::error_code> path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return std::filesystem::path(text);
}

}  // namespace tovemar::files
