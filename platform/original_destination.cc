/*
 * Asks the kernel's connection tracker where an accepted TCP connection was heading before its
 * redirect, and returns that as a numeric address and port. The socket's own family, found with
 * getsockname, picks the IPv4 or IPv6 option. The family of the returned address decides how it is
 * decoded.
 */
#include "platform/original_destination.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace veltrisko {

Result<TcpEnd> originalDestination(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  // A descriptor that is not a socket, such as a pipe end, fails here and gives kInvalidArgument.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
    return Status::invalidArgument(std::string("not a socket: ") + std::strerror(errno));
  sockaddr_storage original{};
  size = sizeof original;
  const bool v4 = local.ss_family == AF_INET;
  // Sockets of other families, Unix-domain ones for instance, have no tracked destination.
  if (!v4 && local.ss_family != AF_INET6) return Status::invalidArgument("not an IP socket");
  int rc = v4 ? getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &original, &size)
              : getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &original, &size);
  if (rc != 0) {
    // ENOENT: no tracked connection; ENOPROTOOPT: no tracker loaded.
    if (errno == ENOENT || errno == ENOPROTOOPT)
      return Status::notFound("the connection tracker has no record of this connection");
    return Status::ioError(std::string("original destination: ") + std::strerror(errno));
  }
  // INET6_ADDRSTRLEN is large enough for the longest IPv6 text and so for any IPv4 text.
  char text[INET6_ADDRSTRLEN] = {};
  TcpEnd end;
  if (original.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&original);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    // The port arrives in network byte order; ntohs gives the host value, for example 80.
    end.port = ntohs(a->sin_port);
  } else if (original.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&original);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    end.port = ntohs(a->sin6_port);
  } else {
    return Status::ioError("original destination of an unknown family");
  }
  end.address = text;
  return end;
}

}  // namespace veltrisko
