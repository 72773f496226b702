// What a child process of the test has written, from /proc: a test that must
// show a refused request wrote nothing reads the count before and after.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovemar::testing {

// The one child of this process whose command name starts with `name`
// (names are cut at 15 characters: "tovemar-headles").
inline std::optional<pid_t> only_child_named(std::string_view name) {
  std::optional<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold blanks and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid() || !std::string_view(comm).starts_with(name.substr(0, 15))) continue;
    if (found) return std::nullopt;
    found = static_cast<pid_t>(std::stol(pid_text));
  }
  return found;
}

// Children of the host that are still copies of it: forked, never at their
// program (their command name is the host's own).
inline std::vector<pid_t> unstarted_children(pid_t host) {
  std::vector<pid_t> out;
  std::string comm;
  {
    std::ifstream host_comm("/proc/" + std::to_string(host) + "/comm");
    std::getline(host_comm, comm);
  }
  if (comm.empty()) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == host && line.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
  }
  return out;
}

// The bytes the process has written through write(2) and its kin (copies
// between files included): "wchar" of /proc/<pid>/io.
inline std::optional<std::uint64_t> bytes_written_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return std::nullopt;
}

}  // namespace tovemar::testing
