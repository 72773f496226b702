// Writing an export bundle: checks before anything on disk changes, the
// left-over clean-up, the files with their flushes, the no-replace rename.
#include "features/export/bundle_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "util/files.h"
#include "util/lock_ranks.h"
#include "util/os_error.h"
#include "util/poison.h"
#include "util/text.h"

namespace tovemar::exports {

TOVEMAR_RECORD_DEFINE(ExportWriteBundleInput)
TOVEMAR_RECORD_DEFINE(ExportWriteBundleResult)

namespace fs = std::filesystem;

namespace {

// One bundle at a time: a second request waits for the first.
PoisonableMutex<>& writer_lock() {
  static PoisonableMutex<> lock{lock_ranks::kExportWriter};
  return lock;
}

// Plain, unranked: guards only the test hooks and is never held while a
// hook runs.
std::mutex g_hook_mutex;
std::shared_ptr<std::function<void(const fs::path&)>> g_before_finalize;
using BeforeFileHook = std::function<void(const fs::path&, const std::string&)>;
std::shared_ptr<BeforeFileHook> g_before_file;

// `mode` less this process's umask, and never writable by group or others.
// The umask is read from /proc: umask(2) can only be read by changing it,
// which would race with every other thread creating files.
mode_t without_umask(mode_t mode) {
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return mode & ~mask & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
}

// A character no folder or file name of a bundle may hold: the separators
// are checked by the callers, these are the rest. Input is UTF-8, so the C1
// controls U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
bool has_forbidden_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        return true;
      default:
        break;
    }
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string error_text(std::string_view context, const std::error_code& ec) {
  return std::string(context) + os_error_text(ec);
}

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder `name` inside the folder `parent`, never through a link.
tovemar::Expected<files::UniqueFd, std::error_code> open_folder_at(int parent, const char* name) {
  files::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(files::last_errno());
  return fd;
}

// The folder `name` inside `parent`, made with `mode` when missing (it sits
// inside the 0700 temporary folder, so nobody else reaches it before the
// rename). Something else standing there, a link included, is refused by
// the open.
tovemar::Expected<files::UniqueFd, std::error_code> make_folder_at(int parent, const char* name, mode_t mode) {
  const bool made = ::mkdirat(parent, name, kBundleFolderMode) == 0;
  if (!made && errno != EEXIST) return std::unexpected(files::last_errno());
  auto folder = open_folder_at(parent, name);
  // The umask may have narrowed the mode below what writing needs, or a
  // umask of 0 widened it.
  if (folder && made && ::fchmod(folder->get(), mode | S_IRWXU) != 0) return std::unexpected(files::last_errno());
  return folder;
}

// Creates the file `name` inside `parent` (0600), writes every byte and
// flushes it. Only a regular file of an earlier entry of the same path is
// replaced; a folder there is EISDIR, a link ELOOP, never followed.
std::error_code write_file_at(int parent, const char* name, std::string_view bytes, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  files::UniqueFd fd(::openat(parent, name, kFlags, 0600));
  if (!fd.valid() && errno == EEXIST) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return files::last_errno();
    if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);
    if (S_ISLNK(st.st_mode)) return errno_code(ELOOP);
    if (!S_ISREG(st.st_mode)) return errno_code(EEXIST);
    if (::unlinkat(parent, name, 0) != 0) return files::last_errno();
    fd = files::UniqueFd(::openat(parent, name, kFlags, 0600));
  }
  if (!fd.valid()) return files::last_errno();
  if (::fchmod(fd.get(), mode | S_IRUSR | S_IWUSR) != 0) return files::last_errno();
  if (auto ec = files::write_all(fd.get(), bytes)) return ec;
  if (::fsync(fd.get()) != 0) return files::last_errno();
  if (!fd.close()) return files::last_errno();
  return {};
}

// The folder at `relative` (a chain of folder names) below `root`, each step
// without following a link.
tovemar::Expected<files::UniqueFd, std::error_code> walk_to_folder(int root, const std::vector<std::string>& relative) {
  files::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return std::unexpected(files::last_errno());
  for (const auto& name : relative) {
    auto next = open_folder_at(current.get(), name.c_str());
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

// The bundle-relative path of one entry, its components trimmed.
Result<std::vector<std::string>> bundle_relative_path(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto sep = relative.find_first_of("/\\", start);
    const auto part = text::trim(relative.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (part.empty() || part == "." || part == "..") return fail(std::string(kInvalidRelativePath));
    if (has_forbidden_char(part)) return fail(std::string(kInvalidPathComponent));
    out.emplace_back(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

// The temporary folder this export made, held open, and the destination it
// stands in.
struct BundleFolder {
  int destination;
  std::string temp_name;
  fs::path temp_dir;
  files::UniqueFd temp;
  std::string final_name;
  fs::path final_dir;
  // The modes of the finished bundle's folders and files.
  mode_t folder_mode;
  mode_t file_mode;
};

// Whether the temporary name still names the folder this export made.
std::error_code still_ours(const BundleFolder& bundle) {
  struct stat ours {};
  struct stat there {};
  if (::fstat(bundle.temp.get(), &ours) != 0) return files::last_errno();
  if (::fstatat(bundle.destination, bundle.temp_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return files::last_errno();
  }
  if (!same_inode(ours, there)) return errno_code(ENOENT);
  return {};
}

// Writes every file below the temporary folder in order, flushes them and
// the folders, and renames the folder to the final name without ever
// replacing anything.
Status write_bundle_files(const std::vector<ExportBundleFileInput>& files, const BundleFolder& bundle) {
  // Every folder that received an entry is flushed before the rename.
  std::set<std::vector<std::string>> folders;
  std::shared_ptr<BeforeFileHook> before_file;
  {
    std::lock_guard lock(g_hook_mutex);
    before_file = g_before_file;
  }
  for (const auto& file : files) {
    if (before_file) (*before_file)(bundle.temp_dir, file.relative_path);
    auto components = TRY(bundle_relative_path(file.relative_path));
    const auto name = std::move(components.back());
    components.pop_back();
    files::UniqueFd parent(::fcntl(bundle.temp.get(), F_DUPFD_CLOEXEC, 0));
    if (!parent.valid()) return fail(error_text(kDirectoryCreateFailed, files::last_errno()));
    for (std::size_t i = 0; i < components.size(); ++i) {
      auto folder = make_folder_at(parent.get(), components[i].c_str(), bundle.folder_mode);
      if (!folder) return fail(error_text(kDirectoryCreateFailed, folder.error()));
      parent = std::move(*folder);
      folders.emplace(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    std::string_view content;
    if (file.bytes) {
      content = std::string_view(reinterpret_cast<const char*>(file.bytes->data()), file.bytes->size());
    } else if (file.contents) {
      content = *file.contents;
    } else {
      return fail(std::string(kMissingContents));
    }
    if (auto err = write_file_at(parent.get(), name.c_str(), content, bundle.file_mode)) {
      return fail(error_text(kFileWriteFailed, err));
    }
  }
  // Deepest first (a longer chain sorts after its prefix), so a folder is
  // flushed after the folders inside it; the temporary folder last.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto folder = walk_to_folder(bundle.temp.get(), *it);
    if (!folder) return fail(error_text(kFileWriteFailed, folder.error()));
    if (::fsync(folder->get()) != 0) return fail(error_text(kFileWriteFailed, files::last_errno()));
  }
  if (::fsync(bundle.temp.get()) != 0) return fail(error_text(kFileWriteFailed, files::last_errno()));

  std::shared_ptr<std::function<void(const fs::path&)>> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_before_finalize;
  }
  if (hook) (*hook)(bundle.final_dir);

  // Only the folder this export made takes the final name: whatever else
  // stands at the temporary name by now (a link planted after a swap) is
  // never moved there.
  if (auto err = still_ours(bundle)) return fail(error_text(kFinalizeFailed, err));
  // Open to others (as the umask allows) only now that everything is in.
  if (::fchmod(bundle.temp.get(), bundle.folder_mode | S_IRWXU) != 0) {
    return fail(error_text(kFinalizeFailed, files::last_errno()));
  }
  if (::renameat2(bundle.destination, bundle.temp_name.c_str(), bundle.destination, bundle.final_name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return fail(error_text(kFinalizeFailed, files::last_errno()));
  }
  if (::fsync(bundle.destination) != 0) return fail(error_text(kFileWriteFailed, files::last_errno()));
  return {};
}

}  // namespace

void set_before_finalize_hook(std::function<void(const fs::path& final_dir)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_finalize = hook ? std::make_shared<std::function<void(const fs::path&)>>(std::move(hook)) : nullptr;
}

void set_before_file_hook(std::function<void(const fs::path& temp_dir, const std::string& relative_path)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_file = hook ? std::make_shared<BeforeFileHook>(std::move(hook)) : nullptr;
}

bool export_writer_lock_poisoned() { return writer_lock().is_poisoned(); }
void clear_export_writer_lock_poison() { writer_lock().clear_poison(); }

Result<std::string> validate_export_folder_name(std::string_view name) {
  const auto trimmed = text::trim(name);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find_first_of("/\\") != std::string_view::npos || has_forbidden_char(trimmed)) {
    return fail(std::string(kInvalidFolderName));
  }
  return std::string(trimmed);
}

Result<std::string> write_export_bundle(const ExportWriteBundleInput& input) {
  auto locked = writer_lock().lock();
  if (!locked) return fail(std::string(kWriterLockFailed));

  const auto destination_text = text::trim(input.destination_path);
  // A NUL would cut the path short in every system call. A link naming the
  // destination is followed (the user's choice); nothing below it is.
  if (destination_text.empty() || destination_text.find('\0') != std::string_view::npos) {
    return fail(std::string(kDestinationNotFolder));
  }
  const fs::path destination{std::string(destination_text)};
  files::UniqueFd destination_fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destination_fd.valid()) return fail(std::string(kDestinationNotFolder));
  const auto temp_name = TRY(validate_export_folder_name(input.temp_folder_name));
  const auto final_name = TRY(validate_export_folder_name(input.final_folder_name));
  // The clean-up below must never remove the final folder, not even on a
  // file system that ignores letter case.
  if (text::unicode_lower(temp_name) == text::unicode_lower(final_name)) return fail(std::string(kInvalidFolderName));
  const auto final_dir = destination / final_name;

  // A left-over of an interrupted export. A link there is removed itself,
  // never what it points to, and the removal does not descend through links.
  if (auto err = files::remove_entry_at(destination_fd.get(), temp_name)) {
    return fail(error_text(kTempCleanupFailed, err));
  }
  struct stat st {};
  if (::fstatat(destination_fd.get(), final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(std::string(kFolderExists));
  }
  // One mkdir: anything that appeared at the name since the removal (a link
  // planted by another user of a shared destination) makes it fail.
  if (::mkdirat(destination_fd.get(), temp_name.c_str(), kBundleFolderMode) != 0) {
    return fail(error_text(kTempCreateFailed, files::last_errno()));
  }
  auto temp = open_folder_at(destination_fd.get(), temp_name.c_str());
  if (!temp) return fail(error_text(kTempCreateFailed, temp.error()));
  struct stat made {};
  if (::fstat(temp->get(), &made) != 0) return fail(error_text(kTempCreateFailed, files::last_errno()));
  // Swapped for a folder of someone else between the mkdir and the open.
  if (made.st_uid != ::geteuid()) return fail(error_text(kTempCreateFailed, errno_code(EEXIST)));
  // The umask may have narrowed the mode below what writing needs.
  if (::fchmod(temp->get(), kBundleFolderMode) != 0) {
    const auto err = files::last_errno();
    ::unlinkat(destination_fd.get(), temp_name.c_str(), AT_REMOVEDIR);
    return fail(error_text(kTempCreateFailed, err));
  }

  const BundleFolder bundle{destination_fd.get(), temp_name, destination / temp_name, std::move(*temp), final_name,
                            final_dir, without_umask(kBundleFinalFolderMode), without_umask(kBundleFinalFileMode)};
  if (auto written = write_bundle_files(input.files, bundle); !written) {
    // Only what this export made goes: the contents through the held
    // handle, the folder when the name still names it.
    if (!files::remove_folder_contents(bundle.temp.get()) && !still_ours(bundle)) {
      ::unlinkat(destination_fd.get(), temp_name.c_str(), AT_REMOVEDIR);
    }
    return fail(std::move(written.error()));
  }
  return text::lossy_utf8(final_dir.string());
}

}  // namespace tovemar::exports
