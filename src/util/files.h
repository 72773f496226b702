// File-system helpers with POSIX semantics the standard library lacks.
#pragma once

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tovemar::files {

// Renames without ever replacing an existing target (EEXIST instead).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether stat(2) (links followed) succeeds on the path.
bool metadata_readable(const std::filesystem::path& path);

// The error of the last failed system call.
inline std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

}  // namespace tovemar::files
