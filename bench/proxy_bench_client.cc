// Load client for intercepted HTTPS, for bench/proxy_bench.sh and
// bench/transparent_bench.sh: each of C threads opens a connection to the
// proxy and sends CONNECT (or, with VIA "direct:ADDRESS", connects straight
// to that IPv4 address at HOST:PORT's port, as a redirected program does),
// does the TLS handshake naming HOST (the certificate is not verified: the
// client's own cost stays small) and sends GET requests, either all on one
// connection (keepalive) or one per connection: a full handshake each time
// (new), or offering the session of the thread's previous connection, as a
// browser does when it comes back to a site (resume). Stops after SECONDS, or
// once MAX_REQUESTS have been answered when given.
// Prints "requests=N seconds=S rps=R errors=E resumed=M".
//
//   proxy_bench_client PROXY_PORT|direct:ADDRESS HOST:PORT PATH CONNECTIONS SECONDS
//                      keepalive|new|resume [MAX_REQUESTS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> g_requests{0}, g_errors{0}, g_resumed{0};
long g_max_requests = 0;  // 0: no limit
std::atomic<bool> g_stop{false};

int connectTo(int port, const std::string& address = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one response with Content-Length; false on error.
bool readResponse(SSL* ssl, std::string& buf) {
  char tmp[65536];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
  }
  size_t cl = 0;
  size_t p = buf.find("Content-Length: ");
  if (p == std::string::npos || p > end) p = buf.find("content-length: ");
  if (p != std::string::npos && p < end) cl = std::strtoul(buf.c_str() + p + 16, nullptr, 10);
  size_t total = end + 4 + cl;
  while (buf.size() < total) {
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
  }
  bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0 || buf.compare(0, 12, "HTTP/1.1 204") == 0;
  buf.erase(0, total);
  return ok;
}

enum class Mode { kKeepAlive, kNew, kResume };

void worker(SSL_CTX* ctx, std::string via, std::string authority, std::string path, Mode mode) {
  const bool keepalive = mode == Mode::kKeepAlive;
  SSL_SESSION* session = nullptr;
  const std::string connect_req =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  const std::string get = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  std::string host = authority.substr(0, authority.find(':'));
  const bool direct = via.rfind("direct:", 0) == 0;
  while (!g_stop) {
    int fd = direct
                 ? connectTo(std::atoi(authority.c_str() + authority.find(':') + 1), via.substr(7))
                 : connectTo(std::atoi(via.c_str()));
    if (fd < 0) {
      ++g_errors;
      continue;
    }
    char tmp[4096];
    std::string reply = direct ? "HTTP/1.1 200 (no proxy)\r\n\r\n" : "";
    bool ok =
        direct || write(fd, connect_req.data(), connect_req.size()) == ssize_t(connect_req.size());
    while (ok && reply.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n <= 0)
        ok = false;
      else
        reply.append(tmp, size_t(n));
    }
    SSL* ssl = nullptr;
    if (ok && reply.compare(0, 12, "HTTP/1.1 200") == 0) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, host.c_str());
      if (session) SSL_set_session(ssl, session);
      ok = SSL_connect(ssl) == 1;
      if (ok && SSL_session_reused(ssl)) ++g_resumed;
    } else {
      ok = false;
    }
    std::string buf;
    while (ok && !g_stop) {
      ok = SSL_write(ssl, get.data(), int(get.size())) == int(get.size()) && readResponse(ssl, buf);
      if (ok && ++g_requests >= g_max_requests && g_max_requests > 0) g_stop = true;
      if (!keepalive) break;
    }
    if (!ok && !g_stop) ++g_errors;
    if (ssl && mode == Mode::kResume && ok) {
      // TLS 1.3 tickets arrive after the handshake: the one read with the
      // response is there by now.
      if (session) SSL_SESSION_free(session);
      session = SSL_get1_session(ssl);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
  }
  if (session) SSL_SESSION_free(session);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr,
                 "usage: %s PROXY_PORT|direct:ADDRESS HOST:PORT PATH CONNECTIONS SECONDS "
                 "keepalive|new|resume [MAX_REQUESTS]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  int conns = std::atoi(argv[4]);
  double seconds = std::atof(argv[5]);
  const std::string mode_name = argv[6];
  Mode mode = mode_name == "keepalive" ? Mode::kKeepAlive
              : mode_name == "resume"  ? Mode::kResume
                                       : Mode::kNew;
  if (argc == 8) g_max_requests = std::atol(argv[7]);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < conns; ++i)
    threads.emplace_back(worker, ctx, argv[1], argv[2], argv[3], mode);
  // Sleeps in short steps so that a run stopped by MAX_REQUESTS ends early.
  const auto until = start + std::chrono::duration<double>(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_stop = true;
  long done = g_requests.load();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : threads) t.join();
  std::printf("requests=%ld seconds=%.1f rps=%.0f errors=%ld resumed=%ld\n", done, elapsed,
              done / elapsed, g_errors.load(), g_resumed.load());
  return 0;
}
