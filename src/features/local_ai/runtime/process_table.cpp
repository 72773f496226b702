// Reading the process table under /proc.
#include "features/local_ai/runtime/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "util/files.h"

namespace tovemar::local_ai {

// Answers questions about running processes from the text and links under /proc, keeping nothing
// between calls. proc_stat supplies the parent links: descends_from follows them upward one
// process at a time, while descendants_of reads them for the whole list from all_pids and walks
// down. The socket questions go through the links in a process's fd folder. A process may end
// between two reads, so a failed read gives none, false or a skipped entry.
std::optional<ProcStat> proc_stat(std::uint32_t pid) {
  const auto raw = files::read_whole_file(fmt::format("/proc/{}/stat", pid));
  if (!raw || !*raw) return std::nullopt;
  const std::string& text = **raw;
  // The name in parentheses may hold blanks and parentheses: read after the last ')'.
  const auto close = text.rfind(')');
  // In "42 (a) b) S 7" the last ')' is at 8, the state letter at 10 and the parent's number at 12;
  // the size test keeps both reads inside the text.
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcStat out;
  out.state = text[close + 2];
  char* end = nullptr;
  const char* at = text.c_str() + close + 4;
  out.ppid = static_cast<std::uint32_t>(std::strtoul(at, &end, 10));
  if (end == at) return std::nullopt;
  return out;
}

namespace {

// The number a name of /proc or of a process's descriptor folder is.
template <class Number>
std::optional<Number> name_number(std::string_view name) {
  Number value{};
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  // The whole name must be one number that fits the type, so "self" and "12a" give none.
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// The inode of the socket a descriptor link names ("socket:[<inode>]"), or
// none for another kind of file.
std::optional<std::uint64_t> socket_of_link(int folder, const char* name) {
  char target[64];
  const ssize_t length = ::readlinkat(folder, name, target, sizeof target);
  // readlinkat adds no NUL and cuts a long target without an error, so a full buffer counts as
  // cut.
  if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return std::nullopt;
  const std::string_view link(target, static_cast<std::size_t>(length));
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  // "socket:[4026]" has 13 bytes; without the 8 of the prefix and the final bracket, "4026" is
  // left.
  return name_number<std::uint64_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

}  // namespace

std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> out;
  const files::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return out;
  for (const auto& name : files::folder_entry_names(proc.get())) {
    if (const auto pid = name_number<std::uint32_t>(name)) out.push_back(*pid);
  }
  return out;
}

bool descends_from(std::uint32_t pid, std::uint32_t ancestor) {
  // The walk ends before pid 1 is compared, so init does not match as an ancestor.
  for (int hop = 0; hop < 64 && pid > 1; ++hop) {
    if (pid == ancestor) return true;
    const auto st = proc_stat(pid);
    if (!st) return false;
    pid = st->ppid;
  }
  return false;
}

std::vector<std::uint32_t> descendants_of(std::uint32_t root) {
  std::unordered_multimap<std::uint32_t, std::uint32_t> children;
  for (const auto pid : all_pids()) {
    if (const auto st = proc_stat(pid)) children.emplace(st->ppid, pid);
  }
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> pending{root};
  // The limit is tested once per parent, so the last parent's children may carry the list past
  // 4096.
  while (!pending.empty() && out.size() < 4096) {
    const auto parent = pending.back();
    pending.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return out;
}

std::vector<HeldSocket> sockets_held(std::uint32_t pid, const std::set<std::uint64_t>& inodes, std::size_t at_most) {
  std::vector<HeldSocket> out;
  if (inodes.empty() || at_most == 0) return out;
  const files::UniqueFd folder(::open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return out;
  for (const auto& name : files::folder_entry_names(folder.get())) {
    const auto descriptor = name_number<int>(name);
    if (!descriptor) continue;
    const auto inode = socket_of_link(folder.get(), name.c_str());
    if (!inode || !inodes.contains(*inode)) continue;
    out.push_back({*descriptor, *inode});
    // Tested after adding, which is why a limit of zero is answered before the loop.
    if (out.size() >= at_most) break;
  }
  return out;
}

bool descriptor_is_socket(std::uint32_t pid, int descriptor, std::uint64_t inode) {
  // An empty optional is unequal to any inode, so an unreadable link answers false.
  return socket_of_link(AT_FDCWD, fmt::format("/proc/{}/fd/{}", pid, descriptor).c_str()) == inode;
}

}  // namespace tovemar::local_ai
