// A small origin for bench/proxy_bench.sh and bench/transparent_bench.sh:
// HTTP/1.1 keep-alive, one thread per connection, optionally TLS. GET /<n>k
// answers n KiB of 'x'; any other path answers 1 KiB. Listens on 127.0.0.1
// at a free port unless --listen names an IPv4 address and port; prints its
// port on standard output.
//
//   proxy_bench_origin [--listen ADDRESS:PORT] [cert.pem key.pem]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Set only when a certificate and key are given; while it stays null, every connection speaks
// plain HTTP.
SSL_CTX* g_ctx = nullptr;

// Reads and writes go through TLS when ssl is set, else straight to the socket; write loops over
// partial writes and fails on the first zero or negative return.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  int read(char* buf, int len) { return ssl ? SSL_read(ssl, buf, len) : ::read(fd, buf, len); }
  bool write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int n = ssl ? SSL_write(ssl, s.data() + off, int(s.size() - off))
                  : int(::write(fd, s.data() + off, s.size() - off));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
};

std::string response(size_t kib) {
  std::string body(kib * 1024, 'x');
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void serve(int fd) {
  // Both answers are built once, on first use, and shared by every connection thread.
  static const std::string small = response(1), big = response(100);
  Conn c{fd};
  if (g_ctx) {
    c.ssl = SSL_new(g_ctx);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      close(fd);
      return;
    }
  }
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end;
    // Only the header block up to the blank line is consumed: requests are taken to have no body.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = c.read(buf, sizeof buf);
      // A peer close or read error ends the connection; goto leaves both loops at once.
      if (n <= 0) goto done;
      in.append(buf, size_t(n));
    }
    {
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      // The target lies between the first two spaces, e.g. "GET /100k HTTP/1.1" gives "/100k".
      size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
      std::string target = head.substr(sp + 1, sp2 - sp - 1);
      // Only a target containing /100k gets the 100 KiB answer; every other target gets 1 KiB, and
      // the method is never checked.
      const std::string& r = target.find("/100k") != std::string::npos ? big : small;
      if (!c.write(r)) goto done;
    }
  }
done:
  if (c.ssl) SSL_free(c.ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // --listen must come first; dropping it from argc and argv lets the certificate arguments be
  // counted the same way either way.
  if (argc >= 3 && std::string(argv[1]) == "--listen") {
    std::string listen = argv[2];
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos ||
        inet_pton(AF_INET, listen.substr(0, colon).c_str(), &a.sin_addr) != 1) {
      std::fprintf(stderr, "bad --listen %s\n", listen.c_str());
      return 2;
    }
    // The port after the last colon; with no --listen it stays 0, so bind picks a free one.
    a.sin_port = htons(uint16_t(std::atoi(listen.c_str() + colon + 1)));
    argc -= 2;
    argv += 2;
  }
  if (argc == 3) {
    g_ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(g_ctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "bad certificate or key\n");
      return 1;
    }
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1024) != 0) return 1;
  socklen_t len = sizeof a;
  // Reads back the bound port, needed when it was 0, and flushes it so a script reading standard
  // output sees it at once.
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection runs on its own detached thread; the accept loop never ends.
    std::thread(serve, fd).detach();
  }
}
