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

// Paths compared component by component: repeated separators, a "." that
// is not the first component and a trailing separator do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The order that goes with same_path, for maps keyed by path.
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// The error of the last failed system call.
inline std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

}  // namespace tovemar::files
