// Checks a file path picked in the interface before a background job reads
// the file: it must name an existing regular file; the canonical absolute
// path comes back.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace tovemar::db {

// Errors are dotted interface keys of the family "error.invalidSourcePath".
Result<std::filesystem::path> validate_source_file_path(std::string_view path_text);

// The key for a failed step: notFound and permissionDenied by kind, else
// "<prefix>: <system text>" (prefix ".canonicalize" or ".metadata").
std::string source_path_error(const std::error_code& ec, std::string_view other_prefix);

}  // namespace tovemar::db
