#pragma once

// Where a TCP connection that the packet filter redirected to this program
// was going before the redirect.

#include <cstdint>
#include <string>

#include "base/status.h"

namespace veltrisko {

// A TCP end: a numeric IPv4 or IPv6 address (no brackets) and a port.
struct TcpEnd {
  std::string address;
  uint16_t port = 0;
  friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

// The destination the connection tracker recorded for the accepted TCP
// connection `fd` before it was redirected (SO_ORIGINAL_DST for IPv4,
// IP6T_SO_ORIGINAL_DST for IPv6). For a connection the tracker saw without
// a redirect it is the connection's own local end; kNotFound when the
// tracker holds no record of the connection (or does not run in this network
// namespace). Non-blocking. Called on: any thread.
Result<TcpEnd> originalDestination(int fd);

}  // namespace veltrisko
