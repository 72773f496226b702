// The kernel's socket query (NETLINK_SOCK_DIAG) for TCP sockets, which both
// the look at the port's listeners and the check of a request's connection ask.
#pragma once

#include <linux/inet_diag.h>

#include <cstdint>

namespace tovemar::local_ai {

// Sends `request` (its family, states and socket id filled in by the caller;
// the protocol is set to TCP here) on `fd`, a NETLINK_SOCK_DIAG socket, with
// `flags` (NLM_F_REQUEST, and NLM_F_DUMP for a list) and `sequence`, which
// the answers carry back. False when it could not be sent whole.
bool send_tcp_socket_query(int fd, inet_diag_req_v2 request, std::uint16_t flags, std::uint32_t sequence);

// The loopback device's index, which every connection to 127.0.0.1 comes
// through; 0 when it cannot be found.
std::uint32_t loopback_device();

}  // namespace tovemar::local_ai
