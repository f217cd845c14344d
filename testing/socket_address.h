#pragma once

// Socket addresses for tests that bind and connect by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace veltrisko {

// The socket address of numeric IPv4 or IPv6 text and a port; `*size` gets
// the length to pass with it.
inline sockaddr_storage socketAddress(const std::string& text, uint16_t port, socklen_t* size) {
  sockaddr_storage address{};
  if (text.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    *size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
    *size = sizeof *a;
  }
  return address;
}

}  // namespace veltrisko
