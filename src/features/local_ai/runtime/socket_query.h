// What the kernel tells of the machine's TCP sockets, as the look at the
// port's listeners and the check of a request's connection read it: its
// socket query (NETLINK_SOCK_DIAG) and, where that is refused, its socket
// tables in /proc/net.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "util/result.h"

namespace tovemar::local_ai {

// One end of a TCP connection, or a listener's address: the address as the
// machine holds it (network order; an IPv4 address in the first word) and
// the port.
struct Endpoint {
  int family = 0;
  std::array<std::uint32_t, 4> address{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Sends `request` (its family, states and socket id filled in by the caller;
// the protocol is set to TCP here) on `fd`, a NETLINK_SOCK_DIAG socket, with
// `flags` (NLM_F_REQUEST, and NLM_F_DUMP for a list) and `sequence`, which
// the answers carry back. False when it could not be sent whole.
bool send_tcp_socket_query(int fd, inet_diag_req_v2 request, std::uint16_t flags, std::uint32_t sequence);

// Reads the answer to the question numbered `sequence` on `fd` and hands
// each of its messages to `take`, an error message included. The answer
// ends after its first message, or for a list (`list`) at its end mark or
// when `take` answers false; an error message ends either. Messages left
// over from an earlier question that was given up on are passed over. False
// when the answer could not be read whole, or is a list the kernel could
// not make (its end mark carries the error).
bool receive_tcp_socket_answer(int fd, std::uint32_t sequence, bool list,
                               const std::function<bool(const nlmsghdr&)>& take);

// The loopback device's index, which every connection to 127.0.0.1 comes
// through; 0 when it cannot be found.
std::uint32_t loopback_device();

// One line of a socket table: a socket's own end (`local`), the other end
// (`remote`, all zero for a listener), its state, the owner of the socket
// (a connection no process took yet has its listener's), and its inode (0
// while no process holds it).
struct TcpTableRow {
  Endpoint local;
  Endpoint remote;
  int state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The TCP sockets of the family (AF_INET or AF_INET6) from the socket table
// in /proc/net, which lists every connection of the machine: a fallback for
// where the query cannot answer. Each row is handed to `take` in the
// table's order until it answers false; the rest of the table is then not
// read (the kernel writes the table as it is read, walking its sockets). A
// machine without IPv6 has no table of that family and no such socket: none
// is listed. "the socket tables cannot be read" when a table that should be
// there cannot be.
Status for_each_tcp_row(int family, const std::function<bool(const TcpTableRow&)>& take);

// Every row of the family's table.
Result<std::vector<TcpTableRow>> read_tcp_table(int family);

// An IPv4 end as an IPv6 socket that takes IPv4 connections holds it
// (::ffff:a.b.c.d): a connection to 127.0.0.1 that a listener on [::]
// accepted is listed in the IPv6 table so.
Endpoint v4_mapped(const Endpoint& v4);

}  // namespace tovemar::local_ai
