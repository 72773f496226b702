// Reading the process table under /proc.
#include "features/local_ai/runtime/process_table.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "util/files.h"

namespace tovemar::local_ai {

std::optional<ProcStat> proc_stat(std::uint32_t pid) {
  const auto raw = files::read_whole_file(fmt::format("/proc/{}/stat", pid));
  if (!raw || !*raw) return std::nullopt;
  const std::string& text = **raw;
  // The name in parentheses may hold blanks and parentheses: read after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcStat out;
  out.state = text[close + 2];
  char* end = nullptr;
  const char* at = text.c_str() + close + 4;
  out.ppid = static_cast<std::uint32_t>(std::strtoul(at, &end, 10));
  if (end == at) return std::nullopt;
  return out;
}

std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10)));
  }
  ::closedir(dir);
  return out;
}

bool descends_from(std::uint32_t pid, std::uint32_t ancestor) {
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

}  // namespace tovemar::local_ai
