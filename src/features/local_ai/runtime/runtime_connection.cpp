// The other end of one connection to the runtime's port: the socket the
// kernel finds for exactly that connection, and whether the runtime we
// started, or a process it started, holds it (or, while no process has
// taken it yet, holds the one listener it waits in). Only those sockets and
// our own runtime's descriptors are looked at.
#include <arpa/inet.h>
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
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "features/local_ai/runtime/process_table.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "features/local_ai/runtime/socket_query.h"
#include "net/http_client.h"
#include "util/files.h"

namespace tovemar::local_ai {

namespace {

std::optional<Endpoint> endpoint(const std::string& address, int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  Endpoint out;
  out.port = static_cast<std::uint16_t>(port);
  out.family = AF_INET;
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
  // made the socket (a socket takes it over from its listener); the socket
  // tables name it while the connection is still being made as well.
  std::optional<std::uint32_t> uid;
};

// Where the answer comes from: the query gives a connection still being
// made (SYN_RECV, as one to a listener with TCP_DEFER_ACCEPT stays until
// data comes) no owner, while the socket tables give it its listener's.
enum class UidOfAHalfOpenConnection { Unknown, ItsListeners };

ServerEnd server_end_of(int state, std::uint64_t inode, std::uint32_t uid, UidOfAHalfOpenConnection half_open) {
  if (inode != 0) return {ServerEnd::Kind::Taken, inode, uid};
  if (state == TCP_SYN_RECV) {
    if (half_open == UidOfAHalfOpenConnection::ItsListeners) return {ServerEnd::Kind::Queued, 0, uid};
    return {ServerEnd::Kind::Queued, 0, std::nullopt};
  }
  if (state == TCP_ESTABLISHED) return {ServerEnd::Kind::Queued, 0, uid};
  return {};
}

// What the kernel's socket query answered.
struct Answer {
  int state = 0;
  std::uint32_t inode = 0;
  std::uint32_t uid = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
};

// The kernel's socket query (`fd`, a NETLINK_SOCK_DIAG socket) for the TCP
// socket a packet from `client` to `server` goes to: a connection's socket
// or, where there is none, the listener that takes such a connection. Empty
// when there is neither; none when the query cannot be made here.
std::optional<std::optional<Answer>> ask_kernel(const files::UniqueFd& fd, std::uint32_t sequence,
                                                const Endpoint& client, const Endpoint& server) {
  if (!fd.valid()) return std::nullopt;
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(server.family);
  request.idiag_states = ~0u;
  // The query names the socket from its own side: its address is the source.
  request.id.idiag_sport = htons(server.port);
  request.id.idiag_dport = htons(client.port);
  std::memcpy(request.id.idiag_src, server.address.data(), sizeof request.id.idiag_src);
  std::memcpy(request.id.idiag_dst, client.address.data(), sizeof request.id.idiag_dst);
  request.id.idiag_if = loopback_device();
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!send_tcp_socket_query(fd.get(), request, NLM_F_REQUEST, sequence)) return std::nullopt;
  std::optional<std::optional<Answer>> out;
  const auto take = [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
      if (static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error == -ENOENT) out.emplace();
      return false;
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
    out.emplace(Answer{socket->idiag_state, socket->idiag_inode, socket->idiag_uid, ntohs(socket->id.idiag_sport),
                       ntohs(socket->id.idiag_dport)});
    return false;
  };
  if (!receive_tcp_socket_answer(fd.get(), sequence, false, take)) return std::nullopt;
  return out;
}

// The connection's own socket on the server's side, through the query;
// none when the query cannot answer here.
std::optional<ServerEnd> server_end_from_query(const files::UniqueFd& fd, std::uint32_t& sequence,
                                               const Endpoint& client, const Endpoint& server) {
  const auto answer = ask_kernel(fd, ++sequence, client, server);
  if (!answer) return std::nullopt;
  if (!*answer) {
    // A kernel that cannot load its handler for TCP sockets answers that
    // there is no such socket, whatever is asked. The client's own end,
    // which this process holds, tells that apart from a server end that has
    // gone; only a server end found missing beside it has gone.
    const auto own = ask_kernel(fd, ++sequence, server, client);
    if (!own || !*own) return std::nullopt;
    return ServerEnd{};
  }
  // Where the connection's own socket is gone the kernel answers with the
  // port's listener instead: that one is not the connection.
  if ((*answer)->state == TCP_LISTEN || (*answer)->source_port != server.port ||
      (*answer)->destination_port != client.port) {
    return ServerEnd{};
  }
  return server_end_of((*answer)->state, (*answer)->inode, (*answer)->uid, UidOfAHalfOpenConnection::Unknown);
}

// The listener a new connection to `server` from the client's address goes
// to now (the kernel's own choice); its inode, 0 for none, or none when the
// query cannot be made here.
std::optional<std::uint32_t> listener_from_query(const files::UniqueFd& fd, std::uint32_t sequence,
                                                 const Endpoint& client, const Endpoint& server) {
  Endpoint portless = client;
  // No connection has port 0: the kernel answers with the listener.
  portless.port = 0;
  const auto answer = ask_kernel(fd, sequence, portless, server);
  if (!answer) return std::nullopt;
  if (!*answer || (*answer)->state != TCP_LISTEN || (*answer)->source_port != server.port) return 0u;
  return (*answer)->inode;
}

// How one check looks at its connection, kept from one look to the next.
struct Looks {
  // Cleared once the query could not answer: the tables are read instead.
  bool query_answers = true;
  // The table the connection was found in: a socket stays in its table, so
  // it is looked for there alone next time. An IPv4 connection that a
  // socket listening on every IPv6 and IPv4 address accepted is listed in
  // the IPv6 table, its ends as ::ffff:a.b.c.d.
  enum class Table { Unknown, OfItsFamily, V4MappedInIpv6 } table = Table::Unknown;
};

// The same from the socket tables in /proc/net, for where the query cannot
// answer: they list every connection of the machine, and are read only
// until the connection is found.
Result<ServerEnd> server_end_from_tables(const Endpoint& client, const Endpoint& server, Looks& looks) {
  using Table = Looks::Table;
  const auto look = [&](int family, const Endpoint& local, const Endpoint& remote) -> Result<std::optional<ServerEnd>> {
    std::optional<ServerEnd> found;
    TRY_VOID(for_each_tcp_row(family, [&](const TcpTableRow& row) {
      if (row.local != local || row.remote != remote || row.state == TCP_LISTEN) return true;
      found = server_end_of(row.state, row.inode, row.uid, UidOfAHalfOpenConnection::ItsListeners);
      return false;
    }));
    return found;
  };
  if (looks.table != Table::V4MappedInIpv6) {
    if (const auto found = TRY(look(server.family, server, client))) {
      looks.table = Table::OfItsFamily;
      return *found;
    }
  }
  if (server.family == AF_INET && looks.table != Table::OfItsFamily) {
    if (const auto found = TRY(look(AF_INET6, v4_mapped(server), v4_mapped(client)))) {
      looks.table = Table::V4MappedInIpv6;
      return *found;
    }
  }
  return ServerEnd{};
}

Result<ServerEnd> find_server_end(const files::UniqueFd& query, std::uint32_t& sequence, const Endpoint& client,
                                  const Endpoint& server, Looks& looks) {
  if (looks.query_answers) {
    if (auto asked = server_end_from_query(query, sequence, client, server)) return *asked;
    looks.query_answers = false;
  }
  return server_end_from_tables(client, server, looks);
}

// Where the last two connections were found, the latest first: the process
// id and the descriptor of each. A server takes a new connection into its
// lowest free descriptor: the one its previous connection had, or, while
// that one is still open, the next. So the guesses are the descriptor
// before the latest (a server alternating between two), the latest, and
// the one above both. A guess only: always looked at.
std::atomic<std::uint64_t> g_holders[2];

void remember_holder(std::uint32_t pid, int descriptor) {
  g_holders[1].store(g_holders[0].load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_holders[0].store(std::uint64_t{pid} << 32 | static_cast<std::uint32_t>(descriptor), std::memory_order_relaxed);
}

// How far the look for a socket among our runtime's descriptors goes.
enum class Reach {
  // The guessed descriptors alone, where there are guesses (a small fixed
  // cost: the usual case of a connection our runtime took).
  Guesses,
  // Then every descriptor of the runtime.
  Runtime,
  // Then those of every process it started (a runtime serving from a worker).
  Workers,
};

// Whether our runtime `root` holds the socket: the guessed descriptors
// first (in a process of the runtime's), then as far as `reach` says.
bool runtime_holds_socket(std::uint32_t root, std::uint64_t inode, Reach reach) {
  std::array<std::pair<std::uint32_t, int>, 3> guesses{};
  std::size_t guessed = 0;
  const auto guess = [&](std::uint32_t pid, int descriptor) {
    if (pid == 0 || descriptor < 0) return;
    for (std::size_t i = 0; i < guessed; ++i) {
      if (guesses[i] == std::pair{pid, descriptor}) return;
    }
    guesses[guessed++] = {pid, descriptor};
  };
  const auto latest = g_holders[0].load(std::memory_order_relaxed);
  const auto before = g_holders[1].load(std::memory_order_relaxed);
  const auto pid_of = [](std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); };
  const auto descriptor_of = [](std::uint64_t h) { return static_cast<int>(static_cast<std::uint32_t>(h)); };
  guess(pid_of(before), descriptor_of(before));
  guess(pid_of(latest), descriptor_of(latest));
  if (pid_of(latest) == pid_of(before)) {
    guess(pid_of(latest), std::max(descriptor_of(latest), descriptor_of(before)) + 1);
  } else {
    guess(pid_of(latest), descriptor_of(latest) + 1);
  }
  std::uint32_t checked_pid = 0;
  for (std::size_t i = 0; i < guessed; ++i) {
    const auto [pid, descriptor] = guesses[i];
    if (pid != root && pid != checked_pid) {
      if (!descends_from(pid, root)) continue;
      checked_pid = pid;
    }
    if (descriptor_is_socket(pid, descriptor, inode)) {
      remember_holder(pid, descriptor);
      return true;
    }
  }
  if (reach == Reach::Guesses && guessed > 0) return false;
  std::vector<std::uint32_t> candidates{root};
  if (reach == Reach::Workers) {
    const auto below = descendants_of(root);
    candidates.insert(candidates.end(), below.begin(), below.end());
  }
  for (const auto pid : candidates) {
    if (const auto held = sockets_held(pid, {inode}, 1); !held.empty()) {
      remember_holder(pid, held.front().descriptor);
      return true;
    }
  }
  return false;
}

// The listener last found held by our runtime: its process id and the
// listener's inode (the kernel numbers sockets in 32 bits). A runtime keeps
// its listener for its whole run, so its descriptors are read once.
std::atomic<std::uint64_t> g_runtime_listener{0};

// Whether our runtime `root` (or a process it started) holds the listener.
bool runtime_holds_listener(std::uint32_t root, std::uint32_t inode) {
  const std::uint64_t key = std::uint64_t{root} << 32 | inode;
  if (g_runtime_listener.load(std::memory_order_relaxed) == key) return true;
  if (!runtime_holds_socket(root, inode, Reach::Workers)) return false;
  g_runtime_listener.store(key, std::memory_order_relaxed);
  return true;
}

// Where the listener a waiting connection is in cannot be named, how long
// the connection is looked at before it counts as taken by nobody: a
// runtime takes a connection within milliseconds, and each look reads the
// socket table, which lists every connection of the machine.
constexpr auto kUnnamedListenerWait = std::chrono::seconds(3);

// The pause before the next look at a connection that could not be decided
// yet. The looks before it cost little: the first ones only give the
// processor away, later ones sleep longer and longer, up to about 50 ms.
void pause_before_look(int look) {
  if (look < 32) {
    ::sched_yield();
    return;
  }
  const int doubling = std::min(look - 32, 9);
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
  // for again before it counts as another's: first in the guessed
  // descriptors, then in every one of the runtime itself, then in the
  // processes it started too.
  constexpr int kLooksForATakenSocket = 5;
  int unheld = 0;
  // One query socket per thread, kept: making one costs as much as a question.
  // One that could not be made (no descriptor left, say) is tried again at
  // the thread's next check. Its questions are numbered so that an answer
  // left over from a question given up on is never taken for the next one's.
  thread_local files::UniqueFd query;
  if (!query.valid()) query = files::UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  thread_local std::uint32_t sequence = 0;
  Looks looks;
  // Set once the connection was found waiting and the port's listener then
  // was our runtime's.
  bool queued_at_ours = false;
  // Until when a connection whose listener cannot be named is looked at.
  std::optional<std::chrono::steady_clock::time_point> unnamed_until;
  for (int look = 0;; ++look) {
    const auto end = TRY(find_server_end(query, sequence, *client, *server, looks));
    if (end.kind == ServerEnd::Kind::Gone) return ConnectionHolder::Nobody;
    // Made through another user's listener: whoever takes it is not ours.
    if (end.uid && *end.uid != ::geteuid()) return ConnectionHolder::Other;
    if (end.kind == ServerEnd::Kind::Taken) {
      const auto reach = unheld == 0 ? Reach::Guesses : unheld == 1 ? Reach::Runtime : Reach::Workers;
      if (runtime_holds_socket(own_child, end.inode, reach)) return ConnectionHolder::OwnRuntime;
      if (++unheld >= kLooksForATakenSocket) return ConnectionHolder::Other;
      if (unheld <= 2) {
        ::sched_yield();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    // Still waiting, after the listener was found ours. A connection waits
    // in the one listener the kernel gave it when it came, and is reset if
    // that listener closes. Where one socket alone listens on the address
    // and port, that is the listener just named, so only our runtime can
    // take it. The kernel lets further sockets listen there only when every
    // one of them sets SO_REUSEPORT and all belong to one user; they then
    // share the connections, and the one named for a connection from port 0
    // need not be the one this connection waits in. So a process of our own
    // user that joins such a group of our runtime's may take a connection
    // let through here; a process of another user never can.
    if (queued_at_ours) return ConnectionHolder::OwnRuntime;
    // No process took it yet: the listener a connection here goes to now,
    // and then the connection once more.
    if (const auto listener = looks.query_answers ? listener_from_query(query, ++sequence, *client, *server) : std::nullopt;
        listener && *listener != 0) {
      if (!runtime_holds_listener(own_child, *listener)) return ConnectionHolder::Other;
      queued_at_ours = true;
      continue;
    }
    // Where the query cannot name the listener, the connection is waited
    // for until a process takes it, for a while at most.
    const auto now = std::chrono::steady_clock::now();
    if (!unnamed_until) unnamed_until = std::min(wait.until, now + kUnnamedListenerWait);
    if ((wait.stop && wait.stop()) || now >= *unnamed_until) return ConnectionHolder::NotTaken;
    pause_before_look(look);
  }
}

}  // namespace tovemar::local_ai
