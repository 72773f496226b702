// What the kernel shows of the machine's processes under /proc, as the
// runtime's supervision and the check of a request's connection read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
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

// A descriptor of a process that is a socket, and the socket's inode.
struct HeldSocket {
  int descriptor = -1;
  std::uint64_t inode = 0;
};

// The descriptors of `pid` that are sockets among `inodes`, in the order
// the kernel lists them, at most `at_most` of them; none when the process
// is gone or its descriptors are not ours to read.
std::vector<HeldSocket> sockets_held(std::uint32_t pid, const std::set<std::uint64_t>& inodes,
                                     std::size_t at_most = std::numeric_limits<std::size_t>::max());

// Whether the descriptor of `pid` is the socket `inode` now.
bool descriptor_is_socket(std::uint32_t pid, int descriptor, std::uint64_t inode);

}  // namespace tovemar::local_ai
