// The export bundle writer: the interface's prepared files go into a
// temporary folder beside the final one, which takes its final name only when
// every file is written and flushed, so the destination holds no export
// folder or a complete one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "util/result.h"

namespace tovemar::exports {

struct ExportBundleFileInput {
  std::string relative_path;
  std::optional<std::string> contents;
  std::optional<std::vector<std::uint8_t>> bytes;
};
TOVEMAR_RECORD(ExportBundleFileInput, field("relativePath", &ExportBundleFileInput::relative_path),
               field("contents", &ExportBundleFileInput::contents), field("bytes", &ExportBundleFileInput::bytes))

struct ExportWriteBundleInput {
  std::string destination_path;
  std::string temp_folder_name;
  std::string final_folder_name;
  std::vector<ExportBundleFileInput> files;
};
TOVEMAR_RECORD(ExportWriteBundleInput, field("destinationPath", &ExportWriteBundleInput::destination_path),
               field("tempFolderName", &ExportWriteBundleInput::temp_folder_name),
               field("finalFolderName", &ExportWriteBundleInput::final_folder_name),
               field("files", &ExportWriteBundleInput::files))
TOVEMAR_RECORD_DECLARE(ExportWriteBundleInput)

struct ExportWriteBundleResult {
  std::string final_path;
};
TOVEMAR_RECORD(ExportWriteBundleResult, field("finalPath", &ExportWriteBundleResult::final_path))
TOVEMAR_RECORD_DECLARE(ExportWriteBundleResult)

inline constexpr std::string_view kWriterLockFailed = "Export writer lock failed.";
inline constexpr std::string_view kDestinationNotFolder = "Export destination is not a folder.";
inline constexpr std::string_view kInvalidFolderName = "Invalid export folder name.";
inline constexpr std::string_view kTempCleanupFailed = "Export temp cleanup failed: ";
inline constexpr std::string_view kFolderExists = "Export folder already exists.";
inline constexpr std::string_view kTempCreateFailed = "Export temp folder create failed: ";
inline constexpr std::string_view kInvalidRelativePath = "Invalid export relative path.";
inline constexpr std::string_view kInvalidPathComponent = "Invalid export path component.";
inline constexpr std::string_view kDirectoryCreateFailed = "Export directory create failed: ";
inline constexpr std::string_view kMissingContents = "Export file is missing contents.";
inline constexpr std::string_view kFileWriteFailed = "Export file write failed: ";
inline constexpr std::string_view kFinalizeFailed = "Export finalize failed: ";
inline constexpr std::string_view kWriterWorkerFailed = "Export writer worker failed: ";

// The mode of the temporary folder while the bundle is written: nobody else
// reaches anything inside it before the rename.
inline constexpr unsigned kBundleFolderMode = 0700;
// The modes a finished bundle's folders and files get: an ordinary folder and
// documents of the user (less the umask), never writable by anyone else.
inline constexpr unsigned kBundleFinalFolderMode = 0755;
inline constexpr unsigned kBundleFinalFileMode = 0644;

// The trimmed name, or kInvalidFolderName when it is empty, "." or "..", or
// holds a separator, a control character or one of " * : < > ? |.
Result<std::string> validate_export_folder_name(std::string_view name);

// The whole export under the process-wide writer lock: the final folder's
// path, or the first failure (the temporary folder is removed after a
// failure while writing).
//
// The destination may be writable by others (a shared sticky folder), so
// nothing below it is reached by path: the temporary folder is made with one
// mkdir beside a handle on the destination, every folder and file inside it
// is made relative to a handle on its parent without following a link, and
// only the folder this call made is renamed to the final name. A left-over at
// the temporary name is removed without following any link in it. The
// temporary folder is 0700 while it is written; the finished bundle has the
// modes an ordinary folder of the user's would get (0755 and 0644 less the
// umask) with group and others never allowed to write, whatever the umask.
Result<std::string> write_export_bundle(const ExportWriteBundleInput& input);

// For tests: called just before the temporary folder is renamed (with the
// final path), so a test can make the destination change at that moment.
void set_before_finalize_hook(std::function<void(const std::filesystem::path& final_dir)> hook);
// For tests: called before each entry's folders and file are made (with the
// temporary folder's path and the entry's relative path as given), so a test
// can plant something in the folder being written.
void set_before_file_hook(
    std::function<void(const std::filesystem::path& temp_dir, const std::string& relative_path)> hook);
// For tests: whether a failed writer left the lock poisoned, and clearing it.
bool export_writer_lock_poisoned();
void clear_export_writer_lock_poison();

}  // namespace tovemar::exports
