// The other end of one connection to the runtime's port: the socket the
// kernel finds for exactly that connection, and whether the runtime we
// started, or a process it started, holds it. Only that one socket and our
// own runtime's descriptors are looked at.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "features/local_ai/runtime/runtime_state.h"
#include "net/http_client.h"
#include "util/files.h"

namespace tovemar::local_ai {

namespace {

// One end of a TCP connection: the address in network order (an IPv4
// address in the first word) and the port.
struct Endpoint {
  int family = AF_INET;
  std::array<std::uint32_t, 4> address{};
  std::uint16_t port = 0;
};

std::optional<Endpoint> endpoint(const std::string& address, int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  Endpoint out;
  out.port = static_cast<std::uint16_t>(port);
  if (::inet_pton(AF_INET, address.c_str(), out.address.data()) == 1) return out;
  out.family = AF_INET6;
  if (::inet_pton(AF_INET6, address.c_str(), out.address.data()) == 1) return out;
  return std::nullopt;
}

// The server's side of the connection, as far as a process can read from it.
struct ServerEnd {
  enum class Kind {
    // No socket, or one no process holds or will take: closed, reset or
    // waiting out its time. Nothing written to the connection is read.
    Gone,
    // Made by the kernel and waiting in its listener's queue: no process has
    // taken it yet.
    Queued,
    // Taken by a process: `inode` names the socket in its descriptors.
    Taken,
  };
  Kind kind = Kind::Gone;
  std::uint64_t inode = 0;
  // The owner of the listener the connection came through, once the kernel
  // made the socket (a socket takes it over from its listener).
  std::optional<std::uint32_t> uid;
};

ServerEnd server_end_of(int state, std::uint64_t inode, std::optional<std::uint32_t> uid) {
  if (inode != 0) return {ServerEnd::Kind::Taken, inode, uid};
  if (state == TCP_SYN_RECV) return {ServerEnd::Kind::Queued, 0, std::nullopt};
  if (state == TCP_ESTABLISHED) return {ServerEnd::Kind::Queued, 0, uid};
  return {};
}

// The kernel's socket query (`fd`, a NETLINK_SOCK_DIAG socket) for exactly
// this connection, seen from its server: none when the query cannot be made
// here.
std::optional<ServerEnd> server_end_from_query(const files::UniqueFd& fd, std::uint32_t sequence,
                                               const Endpoint& client, const Endpoint& server) {
  if (!fd.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(server.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The query names the socket from its own side: its address is the source.
  message.request.id.idiag_sport = htons(server.port);
  message.request.id.idiag_dport = htons(client.port);
  std::memcpy(message.request.id.idiag_src, server.address.data(), sizeof message.request.id.idiag_src);
  std::memcpy(message.request.id.idiag_dst, client.address.data(), sizeof message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  // One answer per question; one left over from an earlier question that
  // was given up on is passed over.
  alignas(nlmsghdr) char buffer[8192];
  const nlmsghdr* h = nullptr;
  for (int answers = 0; answers < 8 && !h; ++answers) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    const auto* first = reinterpret_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(first, static_cast<int>(got))) return std::nullopt;
    if (first->nlmsg_seq == sequence) h = first;
  }
  if (!h) return std::nullopt;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (error->error == -ENOENT) return ServerEnd{};
    return std::nullopt;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // Where the connection's own socket is gone the kernel answers with the
  // port's listener instead: that one is not the connection.
  if (socket->idiag_state == TCP_LISTEN || socket->id.idiag_sport != htons(server.port) ||
      socket->id.idiag_dport != htons(client.port)) {
    return ServerEnd{};
  }
  return server_end_of(socket->idiag_state, socket->idiag_inode, socket->idiag_uid);
}

// An address as the socket tables write it: each 32-bit word in the
// machine's order, in hexadecimal.
std::string table_address(const Endpoint& e) {
  std::string out;
  const int words = e.family == AF_INET ? 1 : 4;
  for (int i = 0; i < words; ++i) out += fmt::format("{:08X}", e.address[static_cast<std::size_t>(i)]);
  return fmt::format("{}:{:04X}", out, e.port);
}

// The same from the socket tables in /proc/net, for where the query is
// refused: they list every connection of the machine.
Result<ServerEnd> server_end_from_tables(const Endpoint& client, const Endpoint& server) {
  const std::string local = table_address(server);
  const std::string remote = table_address(client);
  auto table = files::read_whole_file(server.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table || !*table) return fail(std::string("the socket tables cannot be read"));
  std::string_view rest = **table;
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // heading
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // sl local remote st queues timer retransmits uid timeout inode
    std::array<std::string_view, 10> field;
    std::size_t count = 0;
    for (std::size_t at = 0; count < field.size();) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      const auto end = line.find(' ', at);
      field[count++] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end;
    }
    if (count < field.size() || field[1] != local || field[2] != remote) continue;
    const auto number = [](std::string_view text, int base) {
      return std::strtoull(std::string(text).c_str(), nullptr, base);
    };
    const auto state = static_cast<int>(number(field[3], 16));
    if (state == TCP_LISTEN) continue;
    return server_end_of(state, number(field[9], 10), static_cast<std::uint32_t>(number(field[7], 10)));
  }
  return ServerEnd{};
}

Result<ServerEnd> find_server_end(const files::UniqueFd& query, std::uint32_t sequence, const Endpoint& client,
                                  const Endpoint& server) {
  if (auto asked = server_end_from_query(query, sequence, client, server)) return *asked;
  return server_end_from_tables(client, server);
}

// Whether the process holds the socket among its descriptors. The newest
// descriptors are looked at first: a connection just taken is usually one
// of them, and each look at a descriptor costs about as much as listing
// them all.
bool holds_socket(std::uint32_t pid, std::uint64_t inode) {
  DIR* dir = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (!dir) return false;
  std::vector<int> descriptors;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') descriptors.push_back(std::atoi(e->d_name));
  }
  std::sort(descriptors.begin(), descriptors.end(), std::greater<>());
  const std::string wanted = fmt::format("socket:[{}]", inode);
  char target[64];
  bool found = false;
  for (const int descriptor : descriptors) {
    const ssize_t n = ::readlinkat(::dirfd(dir), std::to_string(descriptor).c_str(), target, sizeof target);
    if (n == static_cast<ssize_t>(wanted.size()) && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether a process the runtime started, however deep, holds the socket (a
// runtime that serves from a worker). Every process's parent is read: the
// kernel lists no children here.
bool descendant_holds_socket(std::uint32_t root, std::uint64_t inode) {
  std::unordered_multimap<std::uint32_t, std::uint32_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const auto pid = static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10));
    auto stat = files::read_whole_file(fmt::format("/proc/{}/stat", pid));
    if (!stat || !*stat) continue;
    // The name in parentheses may hold anything: the parent follows the last ')'.
    const auto close = (*stat)->rfind(')');
    if (close == std::string::npos || close + 4 >= (*stat)->size()) continue;
    const auto ppid = static_cast<std::uint32_t>(std::strtoul((*stat)->c_str() + close + 4, nullptr, 10));
    children.emplace(ppid, pid);
  }
  ::closedir(proc);
  std::vector<std::uint32_t> pending{root};
  for (int seen = 0; !pending.empty() && seen < 4096; ++seen) {
    const auto parent = pending.back();
    pending.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (holds_socket(it->second, inode)) return true;
      pending.push_back(it->second);
    }
  }
  return false;
}

// The pause before the next look at a connection no process has taken yet.
// The runtime's accepting thread usually runs at once on another core: the
// first looks only give the processor away, later ones sleep longer.
void pause_before_look(int look) {
  if (look < 32) {
    ::sched_yield();
    return;
  }
  const int doubling = std::min(look - 32, 5);
  std::this_thread::sleep_for(std::chrono::microseconds(100 << doubling));
}

}  // namespace

Result<ConnectionHolder> local_ai_connection_holder(const net::ConnectionEnds& ends, std::uint32_t own_child,
                                                    const AcceptWait& wait) {
  const auto client = endpoint(ends.local_address, ends.local_port);
  const auto server = endpoint(ends.remote_address, ends.remote_port);
  if (!client || !server || client->family != server->family) {
    return fail(std::string("the connection's addresses cannot be read"));
  }
  // A process is given its new socket's descriptor a moment after the
  // socket gets its name: a socket found in no descriptor of ours is looked
  // for again before it counts as another's.
  constexpr int kLooksForATakenSocket = 4;
  int unheld = 0;
  const files::UniqueFd query(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  for (int look = 0;; ++look) {
    const auto end = TRY(find_server_end(query, static_cast<std::uint32_t>(look + 1), *client, *server));
    if (end.kind == ServerEnd::Kind::Gone) return ConnectionHolder::Nobody;
    // Made through another user's listener: whoever takes it is not ours.
    if (end.uid && *end.uid != ::geteuid()) return ConnectionHolder::Other;
    switch (end.kind) {
      case ServerEnd::Kind::Gone: break;
      case ServerEnd::Kind::Queued:
        if ((wait.stop && wait.stop()) || std::chrono::steady_clock::now() >= wait.until) {
          return ConnectionHolder::NotTaken;
        }
        pause_before_look(look);
        break;
      case ServerEnd::Kind::Taken:
        if (holds_socket(own_child, end.inode) || descendant_holds_socket(own_child, end.inode)) {
          return ConnectionHolder::OwnRuntime;
        }
        if (++unheld >= kLooksForATakenSocket) return ConnectionHolder::Other;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
    }
  }
}

}  // namespace tovemar::local_ai
