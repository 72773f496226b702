// Writing an export bundle: checks before anything on disk changes, the
// left-over clean-up, the files with their flushes, the no-replace rename.
#include "features/export/bundle_writer.h"

#include <fcntl.h>
#include <unistd.h>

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

// Plain, unranked: guards only the test hook and is never held while the
// hook runs.
std::mutex g_hook_mutex;
std::shared_ptr<std::function<void(const fs::path&)>> g_before_finalize;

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

// Flushes a folder's entries to the disk.
std::error_code sync_dir(const fs::path& dir) {
  files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return files::last_errno();
  if (::fsync(fd.get()) != 0) return files::last_errno();
  return {};
}

// Creates or truncates the file, writes every byte and flushes it.
std::error_code write_file_flushed(const fs::path& path, std::string_view bytes) {
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return files::last_errno();
  if (auto ec = files::write_all(fd.get(), bytes)) return ec;
  if (::fsync(fd.get()) != 0) return files::last_errno();
  if (!fd.close()) return files::last_errno();
  return {};
}

// The bundle-relative path of one entry, its components trimmed.
Result<fs::path> bundle_relative_path(std::string_view relative) {
  fs::path out;
  std::size_t start = 0;
  while (true) {
    const auto sep = relative.find_first_of("/\\", start);
    const auto part = text::trim(relative.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (part.empty() || part == "." || part == "..") return fail(std::string(kInvalidRelativePath));
    if (has_forbidden_char(part)) return fail(std::string(kInvalidPathComponent));
    out /= std::string(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

}  // namespace

void set_before_finalize_hook(std::function<void(const fs::path& final_dir)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_finalize = hook ? std::make_shared<std::function<void(const fs::path&)>>(std::move(hook)) : nullptr;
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

Status write_bundle_files(const std::vector<ExportBundleFileInput>& files, const fs::path& temp_dir,
                          const fs::path& final_dir) {
  // Every folder that received an entry is flushed before the rename.
  std::set<fs::path> folders{temp_dir};
  for (const auto& file : files) {
    const auto relative = TRY(bundle_relative_path(file.relative_path));
    const auto target = temp_dir / relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(error_text(kDirectoryCreateFailed, ec));
    for (auto dir = target.parent_path(); dir != temp_dir && dir.has_relative_path(); dir = dir.parent_path()) {
      folders.insert(dir);
    }
    std::string_view content;
    if (file.bytes) {
      content = std::string_view(reinterpret_cast<const char*>(file.bytes->data()), file.bytes->size());
    } else if (file.contents) {
      content = *file.contents;
    } else {
      return fail(std::string(kMissingContents));
    }
    if (auto err = write_file_flushed(target, content)) return fail(error_text(kFileWriteFailed, err));
  }
  // Deepest first, so a folder is flushed after the folders inside it.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto err = sync_dir(*it)) return fail(error_text(kFileWriteFailed, err));
  }

  std::shared_ptr<std::function<void(const fs::path&)>> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_before_finalize;
  }
  if (hook) (*hook)(final_dir);

  if (auto err = files::rename_no_replace(temp_dir, final_dir)) return fail(error_text(kFinalizeFailed, err));
  if (auto err = sync_dir(final_dir.parent_path())) return fail(error_text(kFileWriteFailed, err));
  return {};
}

Result<std::string> write_export_bundle(const ExportWriteBundleInput& input) {
  auto locked = writer_lock().lock();
  if (!locked) return fail(std::string(kWriterLockFailed));

  const auto destination_text = text::trim(input.destination_path);
  // A NUL would cut the path short in every system call.
  std::error_code ec;
  if (destination_text.empty() || destination_text.find('\0') != std::string_view::npos ||
      !fs::is_directory(fs::path(std::string(destination_text)), ec)) {
    return fail(std::string(kDestinationNotFolder));
  }
  const fs::path destination{std::string(destination_text)};
  const auto temp_name = TRY(validate_export_folder_name(input.temp_folder_name));
  const auto final_name = TRY(validate_export_folder_name(input.final_folder_name));
  // The clean-up below must never remove the final folder, not even on a
  // file system that ignores letter case.
  if (text::unicode_lower(temp_name) == text::unicode_lower(final_name)) return fail(std::string(kInvalidFolderName));
  const auto temp_dir = destination / temp_name;
  const auto final_dir = destination / final_name;

  // A left-over of an interrupted export. A link there is removed itself,
  // never what it points to, and the removal does not descend through links.
  if (fs::symlink_status(temp_dir, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(temp_dir, ec);
    if (ec) return fail(error_text(kTempCleanupFailed, ec));
  }
  ec.clear();
  if (fs::symlink_status(final_dir, ec).type() != fs::file_type::not_found && !ec) {
    return fail(std::string(kFolderExists));
  }
  ec.clear();
  fs::create_directories(temp_dir, ec);
  if (ec) return fail(error_text(kTempCreateFailed, ec));

  if (auto written = write_bundle_files(input.files, temp_dir, final_dir); !written) {
    std::error_code ignored;
    fs::remove_all(temp_dir, ignored);
    return fail(std::move(written.error()));
  }
  return text::lossy_utf8(final_dir.string());
}

}  // namespace tovemar::exports
