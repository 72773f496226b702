// File-system helpers with POSIX semantics the standard library lacks.
#pragma once

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tovemar::files {

// Renames without ever replacing an existing target (EEXIST instead).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether stat(2) (links followed) succeeds on the path.
bool metadata_readable(const std::filesystem::path& path);

// Paths compared component by component: repeated separators, a "." that
// is not the first component and a trailing separator do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The order that goes with same_path, for maps keyed by path.
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// Owns a file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // False when close(2) reported an error (the descriptor is gone either way).
  bool close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and interruptions.
std::error_code write_all(int fd, std::string_view bytes);

// Reads to the end of the file.
tovemar::Expected<std::string, std::error_code> read_all(int fd);

// The whole file; none when it or a directory on its way does not exist.
tovemar::Expected<std::optional<std::string>, std::error_code> read_whole_file(const std::filesystem::path& path);

// Whether a reader follows a link at the file's own name. A file the
// application writes itself is never a link: one there was put by someone
// else, and what it leads to is not ours to read.
enum class Links { Follow, Refuse };

// Why read_regular_file gave up: the open failed (a link refused included),
// or what was opened was refused or failed to be read.
struct ReadRefusal {
  enum class Step { Open, Read };
  Step step = Step::Open;
  std::error_code code;
};

// The whole content of a regular file of at most `limit` bytes; none when it
// or a folder on its way does not exist. The file is opened without blocking
// and checked through its descriptor before anything is read, so a FIFO, a
// device or a socket at the name never holds the reader up, and an oversized
// (or sparse) file is never loaded: a folder is refused with EISDIR, any
// other kind of file with EINVAL and a file over the limit with EFBIG (all
// at the read step), and with Links::Refuse a link at the name fails the
// open with ELOOP.
tovemar::Expected<std::optional<std::string>, ReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                                         std::size_t limit, Links links);

// The same for the file `name` directly in the open folder `dir_fd`, looked
// up relative to it.
tovemar::Expected<std::optional<std::string>, ReadRefusal> read_regular_file_at(int dir_fd, const std::string& name,
                                                                            std::size_t limit, Links links);

// The bound for reading back a small file of the application's own (a
// state, a sealed session, a journal record: kilobytes): no file it writes
// comes near it, and a larger one at the name is not one of ours.
inline constexpr std::size_t kOwnFileReadLimit = 16 * 1024 * 1024;

// Flushes a directory's entries (a rename in it) to the disk; best effort.
void sync_directory(const std::filesystem::path& dir);

// An exclusive advisory lock (flock(2)) on a lock file, created with mode
// 0600 when missing; the lock lasts until the descriptor is closed, or the
// process ends. Another process taking the same file waits for it, and so
// does a second take in this process: never take one file twice at once.
tovemar::Expected<UniqueFd, std::error_code> lock_file_exclusive(const std::filesystem::path& path);

// Why make_private_directory will not have a folder as this user's alone.
struct PrivateDirectoryRefusal {
  enum class Why {
    Failed,      // it could not be made or looked at (`code`; ENOTDIR: no folder)
    Link,        // a link stands at its name
    OtherOwner,  // it belongs to another user
    NotPrivate,  // it is ours and open to others, and narrowing it failed (`code`)
  };
  Why why = Why::Failed;
  std::error_code code;
};

// A directory for this user alone: created with mode 0700 when missing
// (missing parents too), and narrowed to 0700 when it exists, belongs to this
// user and grants anything to group or others. What stands at the name is
// looked at without following a link there (links above it are followed: a
// home on another disk), and a folder that is not this user's own, or stays
// open to others, is refused as it is: nothing is changed in it.
tovemar::Expected<void, PrivateDirectoryRefusal> make_private_directory(const std::filesystem::path& dir);

// Whether an atomic write may take the place of a file already at the path.
enum class Existing { Replace, Refuse };

// The step of an atomic write that failed, for callers whose texts name it.
enum class AtomicWriteStep { Create, Write, Sync, Rename };

// Writes the file's content as one step: the bytes go to a new temporary
// file of a name of its own (".<name>.<random>.tmp") in the same folder, are
// flushed to the disk and renamed onto the path, and the folder is flushed.
// A crash leaves the old content or the new, never a torn file; a failure
// removes the temporary file and leaves whatever was at the path as it was.
// With Existing::Refuse a file at the path is never replaced (EEXIST). A new
// file gets `mode` (less the umask). The error is the failed step's, and
// `failed_step`, when given, is set to that step. No link is followed: the
// temporary file is created new (never through a link at its name), and the
// rename replaces a link at the path itself, never the file it leads to.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600,
                                      Existing existing = Existing::Replace, AtomicWriteStep* failed_step = nullptr);

// Whether a name is exactly one of write_file_atomically's temporary names:
// "." + the first 1 to 120 bytes of the target's name + "." + a lower-case
// UUID version 4 + ".tmp".
bool is_atomic_write_temp_name(std::string_view name);

// Removes, directly in `dir`, the temporary files that atomic writes killed
// between their create and their rename left behind: regular files (never
// links) of exactly that name whose writer is gone. A writer holds an
// exclusive flock(2) on its temporary file from its first byte to its
// rename, so a file whose lock can be taken at once has no writer left in
// any process. Only for folders of the application's own; a user's folder
// may hold files of that shape that are not ours. Answers how many went;
// a folder that cannot be read removes nothing.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir);
// The same in a folder already open (its descriptor); every name is looked
// up and removed relative to it.
std::size_t remove_atomic_write_leftovers_in(int dir_fd);

// A folder beneath `base`, opened one component of `relative` at a time
// without following a link at any of them (ELOOP or ENOTDIR when one is a
// link, EINVAL for a ".." or an absolute `relative`). `base` itself is
// opened as given: it may be reached through links (a home folder on
// another disk). An empty `relative` opens `base`.
tovemar::Expected<UniqueFd, std::error_code> open_folder_beneath(const std::filesystem::path& base,
                                                             const std::filesystem::path& relative);

// The names in an open folder, "." and ".." left out, or why it could not be
// listed. The descriptor stays the caller's.
tovemar::Expected<std::vector<std::string>, std::error_code> list_folder(int dir_fd);
// The same, empty when it cannot be listed.
std::vector<std::string> folder_entry_names(int dir_fd);

// A folder directly in an open folder, opened without following a link;
// ELOOP or ENOTDIR when the name is a link or no folder.
tovemar::Expected<UniqueFd, std::error_code> open_subfolder(int dir_fd, const std::string& name);

// Removes everything inside the open folder; a link inside is removed as a
// link, never followed.
std::error_code remove_folder_contents(int folder_fd);
// Removes whatever stands at `name` directly in the open folder `parent_fd`:
// a folder with everything in it, anything else (a link included) as
// itself. Nothing there is success.
std::error_code remove_entry_at(int parent_fd, const std::string& name);

// Removes the folder open as `folder_fd` that was found at `name` directly
// in the open folder `parent_fd`: everything in it through its own
// descriptor (a link inside goes as a link), then the name from the
// parent's, where a link at the name is refused. Whatever was put at a name
// since the folder was opened, nothing outside it is reached. True once that
// very folder is gone (no name is left to it); false when the name went but
// was no longer this folder's (it was moved away meanwhile, and stays); the
// error that kept it otherwise.
tovemar::Expected<bool, std::error_code> remove_opened_folder(int parent_fd, const std::string& name, int folder_fd);

// The user's folder of a kind ("DOWNLOAD" and "Downloads", "DOCUMENTS" and
// "Documents"): the environment variable XDG_<NAME>_DIR, then that entry of
// $HOME/.config/user-dirs.dirs ("$HOME" expanded), then $HOME/<usual name>.
// With `existing_only` a candidate that is not a directory is passed over;
// without it the first candidate is the answer. None when none is left.
std::optional<std::filesystem::path> user_folder(std::string_view xdg_name, std::string_view usual_name,
                                                 bool existing_only);

// Creates the file (failing when it exists, mode 0600), writes every byte,
// flushes it to the disk and closes it. A failure removes the file.
std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view bytes);

// The one conversion of a text from outside (a command argument, a picked
// file) into a filesystem path. The system reads a name only up to a NUL, so
// a text holding one would name another file than the one given (a ".json"
// cut off, a folder name truncated): refused with EINVAL, which callers turn
// into their own path or write error before touching anything.
tovemar::Expected<std::filesystem::path, std::error_code> path_from_text(std::string_view text);

// The error of the last failed system call.
inline std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

}  // namespace tovemar::files
