// File-system helpers.
#include "util/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tovemar::files {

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

}  // namespace tovemar::files
