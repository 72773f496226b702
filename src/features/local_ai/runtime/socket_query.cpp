// Asking the kernel about TCP sockets: its socket query, and its socket
// tables where the query is refused.
#include "features/local_ai/runtime/socket_query.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "util/files.h"

namespace tovemar::local_ai {

bool send_tcp_socket_query(int fd, inet_diag_req_v2 request, std::uint16_t flags, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = sequence;
  message.request = request;
  message.request.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof message);
}

bool receive_tcp_socket_answer(int fd, std::uint32_t sequence, bool list,
                               const std::function<bool(const nlmsghdr&)>& take) {
  alignas(nlmsghdr) char buffer[16384];
  // Each read is one datagram of the kernel's; those of earlier questions
  // are few (one per question given up on), so a few of them are enough.
  for (int stale = 0; stale < 8;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    int left = static_cast<int>(got);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(h, left)) return false;
    if (h->nlmsg_seq != sequence) {
      ++stale;
      continue;
    }
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // A list the kernel could not make (no handler for TCP sockets, say)
      // ends with its error in the end mark.
      if (h->nlmsg_type == NLMSG_DONE) {
        return h->nlmsg_len < NLMSG_LENGTH(sizeof(int)) || *static_cast<const int*>(NLMSG_DATA(h)) >= 0;
      }
      const bool more = take(*h);
      if (!list || !more || h->nlmsg_type == NLMSG_ERROR) return true;
    }
  }
  return false;
}

std::uint32_t loopback_device() {
  // Looked up once it is found; a look that failed (no descriptor left for
  // it, say) is made again next time.
  static std::atomic<std::uint32_t> index{0};
  if (const auto known = index.load(std::memory_order_relaxed)) return known;
  const std::uint32_t found = ::if_nametoindex("lo");
  index.store(found, std::memory_order_relaxed);
  return found;
}

namespace {

std::uint64_t number(std::string_view text, int base) {
  return std::strtoull(std::string(text).c_str(), nullptr, base);
}

// An address and port as the socket tables write them: each 32-bit word of
// the address as the machine holds it, then the port, in hexadecimal.
std::optional<Endpoint> table_endpoint(int family, std::string_view text) {
  const std::size_t words = family == AF_INET ? 1 : 4;
  const auto colon = text.find(':');
  if (colon != words * 8 || text.size() <= colon + 1) return std::nullopt;
  Endpoint out;
  out.family = family;
  for (std::size_t i = 0; i < words; ++i) out.address[i] = static_cast<std::uint32_t>(number(text.substr(i * 8, 8), 16));
  out.port = static_cast<std::uint16_t>(number(text.substr(colon + 1), 16));
  return out;
}

// One line of a table; none for the heading or a line not understood.
std::optional<TcpTableRow> table_row(int family, std::string_view line) {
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
  if (count < field.size()) return std::nullopt;
  const auto local = table_endpoint(family, field[1]);
  const auto remote = table_endpoint(family, field[2]);
  if (!local || !remote) return std::nullopt;
  return TcpTableRow{*local, *remote, static_cast<int>(number(field[3], 16)),
                     static_cast<std::uint32_t>(number(field[7], 10)), number(field[9], 10)};
}

}  // namespace

Status for_each_tcp_row(int family, const std::function<bool(const TcpTableRow&)>& take) {
  const files::UniqueFd table(::open(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", O_RDONLY | O_CLOEXEC));
  if (!table.valid()) {
    if (family == AF_INET6 && errno == ENOENT) return {};
    return fail(std::string("the socket tables cannot be read"));
  }
  // A line cut by the buffer's end is carried over to the next read.
  std::string buffer(65536, '\0');
  std::size_t kept = 0;
  bool heading = true;
  for (;;) {
    const ssize_t got = ::read(table.get(), buffer.data() + kept, buffer.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string("the socket tables cannot be read"));
    if (got == 0) return {};
    std::string_view rest(buffer.data(), kept + static_cast<std::size_t>(got));
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (std::exchange(heading, false)) continue;
      if (const auto row = table_row(family, line); row && !take(*row)) return {};
    }
    // A line longer than the whole buffer is no line of these tables.
    if (rest.size() == buffer.size()) return fail(std::string("the socket tables cannot be read"));
    std::memmove(buffer.data(), rest.data(), rest.size());
    kept = rest.size();
  }
}

Result<std::vector<TcpTableRow>> read_tcp_table(int family) {
  std::vector<TcpTableRow> rows;
  TRY_VOID(for_each_tcp_row(family, [&](const TcpTableRow& row) {
    rows.push_back(row);
    return true;
  }));
  return rows;
}

Endpoint v4_mapped(const Endpoint& v4) {
  return {AF_INET6, {0, 0, htonl(0xFFFF), v4.address[0]}, v4.port};
}

}  // namespace tovemar::local_ai
