#pragma once

// The TCP sockets that listen on a port, as the kernel's socket diagnostics
// report them: who opened each and from which control group.

#include <array>
#include <cstdint>
#include <vector>

#include "base/status.h"

namespace veltrisko {

struct ListeningSocket {
  // AF_INET or AF_INET6.
  int family = 0;
  // The bound address: 4 bytes for IPv4, 16 for IPv6 (the rest zero).
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  // The user the socket was opened as.
  uint32_t uid = 0;
  uint64_t inode = 0;
  // The control group (unified hierarchy) of the process that opened it; 0
  // when the kernel does not say.
  uint64_t cgroup_id = 0;

  // Bound to the loopback address of its family (127.0.0.0/8, ::1) or to
  // the any-address (0.0.0.0, ::), so that it takes connections sent to the
  // loopback address.
  bool takesLoopback() const;
};

// Every TCP socket of this network namespace that listens on `port`, IPv4 and
// IPv6. Blocking (one netlink round trip per family). Called on: any thread.
Result<std::vector<ListeningSocket>> listeningTcpSockets(uint16_t port);

}  // namespace veltrisko
