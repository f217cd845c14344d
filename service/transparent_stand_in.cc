// Stands in for the filter's transparent listener in the redirect test:
// listens on 127.0.0.1:PORT and [::1]:PORT; for each connection finds where
// it was going (the connection tracker's original destination), tells the
// client "listener ADDRESS:PORT\n", connects there itself and relays the
// origin's answer. Ends by itself after two minutes at the latest.

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Binds a loopback-only listener of the given family; a bind or listen failure ends the whole
// process with status 1 instead of leaving it listening on one family only.
int listenOn(int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *a;
  } else {
    // Without IPV6_V6ONLY this socket could also take IPv4-mapped connections and collide with the
    // IPv4 listener on the same port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    size = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// Runs on its own detached thread and owns `client`; every path closes it.
void serve(int client, int family) {
  sockaddr_storage original{};
  socklen_t size = sizeof original;
  // `size` goes in as the buffer's length and comes back as the address's length, which connect
  // reuses; with no original destination the client is closed without a reply.
  int rc = family == AF_INET ? getsockopt(client, SOL_IP, SO_ORIGINAL_DST, &original, &size)
                             : getsockopt(client, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &original, &size);
  if (rc != 0) {
    close(client);
    return;
  }
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&original);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&original);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  const std::string hello = "listener " + std::string(text) + ":" + std::to_string(port) + "\n";
  (void)!write(client, hello.data(), hello.size());
  int upstream = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(upstream, reinterpret_cast<sockaddr*>(&original), size) == 0) {
    // The origin speaks first and closes; its words go to the client.
    for (int round = 0; round < 1000; ++round) {
      pollfd p{upstream, POLLIN, 0};
      // Relaying ends when the origin stays quiet for 5 seconds, closes or errs, or after 1000
      // reads of up to 4096 bytes.
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t n = read(upstream, buf, sizeof buf);
      if (n <= 0) break;
      (void)!write(client, buf, static_cast<size_t>(n));
    }
  } else {
    const std::string failed = "upstream failed\n";
    (void)!write(client, failed.data(), failed.size());
  }
  close(upstream);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vt_transparent_stand_in PORT\n");
    return 2;
  }
  // SIGALRM's default action ends the process, detached threads included, even if nobody stops it.
  alarm(120);
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  pollfd listeners[2] = {{listenOn(AF_INET, port), POLLIN, 0},
                         {listenOn(AF_INET6, port), POLLIN, 0}};
  for (;;) {
    if (poll(listeners, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(listeners[i].revents & POLLIN)) continue;
      int client = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Index 0 is the IPv4 listener, so the family follows the order of `listeners`; serve needs
      // it to pick the matching original-destination lookup.
      if (client >= 0) std::thread(serve, client, i == 0 ? AF_INET : AF_INET6).detach();
    }
  }
}
