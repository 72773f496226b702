// Source file path validation.
#include "db/source_file_path.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "util/files.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovemar::db {

namespace {
// Turns path text from a caller into the canonical path of an existing regular file, or into one
// of these error codes. The checks go from text to file system: empty, double backslash,
// conversion, canonical form, then file type. File system errors pass through source_path_error,
// which gives missing files and denied access the same code whichever step met them.
constexpr std::string_view kEmpty = "error.invalidSourcePath.empty";
constexpr std::string_view kUnc = "error.invalidSourcePath.unc";
constexpr std::string_view kNotFound = "error.invalidSourcePath.notFound";
constexpr std::string_view kPermissionDenied = "error.invalidSourcePath.permissionDenied";
constexpr std::string_view kCanonicalize = "error.invalidSourcePath.canonicalize";
constexpr std::string_view kMetadata = "error.invalidSourcePath.metadata";
constexpr std::string_view kNotAFile = "error.invalidSourcePath.notAFile";
}  // namespace

std::string source_path_error(const std::error_code& ec, std::string_view other_prefix) {
  if (ec == std::errc::no_such_file_or_directory) return std::string(kNotFound);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return std::string(kPermissionDenied);
  }
  // Other errors keep the failing step's code in front, followed by a colon and the system's text.
  return fmt::format("{}: {}", other_prefix, os_error_text(ec));
}

Result<std::filesystem::path> validate_source_file_path(std::string_view path_text) {
  const std::string_view trimmed = text::trim(path_text);
  if (trimmed.empty()) return fail(std::string(kEmpty));
  // The literal is two backslashes, as in \\server\share. It is tested on the text, before the
  // file system is touched.
  if (trimmed.starts_with("\\\\")) return fail(std::string(kUnc));

  const auto given = files::path_from_text(trimmed);
  if (!given) return fail(source_path_error(given.error(), kCanonicalize));
  std::error_code ec;
  // Resolves symbolic links and ".." parts and fails when the path does not exist, so the type
  // check and the caller both get the link's target.
  const std::filesystem::path canonical = std::filesystem::canonical(*given, ec);
  if (ec) return fail(source_path_error(ec, kCanonicalize));

  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0) return fail(source_path_error(files::last_errno(), kMetadata));
  // Only a regular file: a directory, and also a pipe, socket or device that
  // a reader could block on forever.
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotAFile));
  return canonical;
}

}  // namespace tovemar::db
