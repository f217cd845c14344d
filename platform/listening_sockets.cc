/*
 * Lists the TCP sockets listening on one port by asking the kernel's socket diagnostics over a
 * netlink socket, first for IPv4 and then for IPv6. dumpFamily turns each reply into a
 * ListeningSocket, keeping only those whose source port matches. listeningTcpSockets owns the
 * netlink descriptor and stops at the first family that fails.
 */
#include "platform/listening_sockets.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "platform/sock_diag.h"

namespace veltrisko {
namespace {

// Asks for every listening TCP socket of one family and keeps those on
// `port`.
Status dumpFamily(int fd, int family, uint16_t port, uint32_t seq,
                  std::vector<ListeningSocket>& found) {
  // The state argument is a bit mask of TCP states, so 1 << TCP_LISTEN asks for listeners only; a
  // nonzero return is treated as an errno value.
  int error = dumpTcpSockets(fd, family, 1u << TCP_LISTEN, seq,
                             [&](const nlmsghdr& h, const inet_diag_msg& msg) {
    if (ntohs(msg.id.idiag_sport) != port) return;
    ListeningSocket socket;
    socket.family = msg.idiag_family;
    std::memcpy(socket.address.data(), msg.id.idiag_src, family == AF_INET ? 4 : 16);
    socket.port = port;
    socket.uid = msg.idiag_uid;
    socket.inode = msg.idiag_inode;
    // Attributes follow the message: the control group is one of them.
    int left = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    // The attribute bytes are what the message holds beyond its header and the inet_diag_msg, and
    // RTA_OK ends the walk when they run out. A cgroup attribute shorter than 8 bytes is skipped,
    // leaving cgroup_id at 0.
    for (auto* a = reinterpret_cast<const rtattr*>(&msg + 1); RTA_OK(a, left);
         a = RTA_NEXT(a, left)) {
      if (a->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(a) >= sizeof(uint64_t))
        std::memcpy(&socket.cgroup_id, RTA_DATA(a), sizeof(uint64_t));
    }
    found.push_back(socket);
  });
  if (error != 0) return Status::ioError("socket diagnostics: " + errnoText(error));
  return Status::ok();
}

}  // namespace

bool ListeningSocket::takesLoopback() const {
  static constexpr std::array<uint8_t, 16> kZero{};
  if (family == AF_INET)
    return address[0] == 127 || std::memcmp(address.data(), kZero.data(), 4) == 0;
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  return address == loopback || address == kZero;
}

Result<std::vector<ListeningSocket>> listeningTcpSockets(uint16_t port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Status::ioError("socket diagnostics: " + errnoText(errno));
  // A kernel that never answers must not hold the caller for ever.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<ListeningSocket> found;
  Status status = dumpFamily(fd, AF_INET, port, 1, found);
  if (status.isOk()) status = dumpFamily(fd, AF_INET6, port, 2, found);
  close(fd);
  if (!status.isOk()) return status;
  return found;
}

}  // namespace veltrisko
