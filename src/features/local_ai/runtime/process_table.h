// What the kernel shows of the machine's processes under /proc, as the
// runtime's supervision and the check of a request's connection read it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tovemar::local_ai {

struct ProcStat {
  char state = '?';
  std::uint32_t ppid = 0;
};

// The state and parent of a process; none when it is gone.
std::optional<ProcStat> proc_stat(std::uint32_t pid);

// Every process id listed now.
std::vector<std::uint32_t> all_pids();

// Whether the process is `ancestor` or started by it, however deep (a
// process whose parent ended is the init process's and no longer counts).
bool descends_from(std::uint32_t pid, std::uint32_t ancestor);

// The processes `root` started, however deep. Every process's parent is
// read: the kernel lists no children here.
std::vector<std::uint32_t> descendants_of(std::uint32_t root);

}  // namespace tovemar::local_ai
