// Sending one request of the kernel's socket query.
#include "features/local_ai/runtime/socket_query.h"

#include <linux/netlink.h>
#include <net/if.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

std::uint32_t loopback_device() {
  static const std::uint32_t index = ::if_nametoindex("lo");
  return index;
}

}  // namespace tovemar::local_ai
