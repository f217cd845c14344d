#pragma once

// Requests to the kernel's TCP socket diagnostics (sock_diag over netlink),
// for the connection-owner lookup and the listener dump of platform/.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace veltrisko {

struct TcpDiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A request for the TCP sockets of `family` (AF_INET, AF_INET6) in `states`
// (one bit per TCP state); `flags` come beside NLM_F_REQUEST (NLM_F_DUMP for
// every matching socket rather than the one that `request.id` names).
inline TcpDiagRequest tcpDiagRequest(int family, uint32_t states, uint16_t flags, uint32_t seq) {
  TcpDiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  return message;
}

// Sends the request to the kernel on the NETLINK_SOCK_DIAG socket `fd`;
// false when it did not go out whole.
inline bool sendTcpDiagRequest(int fd, const TcpDiagRequest& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                sizeof kernel) == static_cast<ssize_t>(sizeof message);
}

// Asks for every TCP socket of `family` in `states` on the NETLINK_SOCK_DIAG
// socket `fd` and calls `each(header, message)` for each one. The dump comes
// in several datagrams and ends with NLMSG_DONE. 0 when it ended; else an
// errno value.
template <typename Each>
int dumpTcpSockets(int fd, int family, uint32_t states, uint32_t seq, Each each) {
  const TcpDiagRequest message = tcpDiagRequest(family, states, NLM_F_DUMP, seq);
  if (!sendTcpDiagRequest(fd, message)) return errno ? errno : EIO;
  for (int datagram = 0; datagram < 100000; ++datagram) {
    alignas(nlmsghdr) char buf[32 * 1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<size_t>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return error->error ? -error->error : EIO;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      each(*h, *static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
    }
  }
  return EIO;  // the answer does not end
}

}  // namespace veltrisko
