/*
 * Provides the helpers that end-to-end tests use around the filter: a command runner with a
 * deadline, a blocking loopback client, a loopback listener, a certificate minter, an origin
 * server and a plain forward proxy. The origin server and the proxy each run an accept thread that
 * starts one thread per connection. Under a mutex they share the request lines they log, and the
 * origin server also shares the descriptors it serves so that teardown and resets can wake blocked
 * readers. The certificate minter reads an issuer's PEM files from disk, so an issuer must be
 * minted before anything it signs.
 */
#include "netfilter/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace veltrisko::testing_support {

namespace {
// The tests' own TLS ends (origins, raw clients) write through OpenSSL on
// plain descriptors: a peer that has gone must give them an error, not end
// the test program with SIGPIPE.
[[maybe_unused]] const bool kBrokenPipesAreErrors = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

// Forks a child whose stdout and stderr go to pipes and whose stdin is /dev/null. The parent
// drains both pipes until they close or the deadline passes, then reaps the child. If a pipe
// cannot be made, the result is returned as default-constructed and nothing runs.
CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::seconds timeout) {
  CommandResult r;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 gives descriptors 1 and 2 no close-on-exec flag, so they survive execvp while the
    // original pipe ends close. The parent therefore sees end-of-file only once the program, and
    // anything that inherited them, has closed them.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // putenv keeps the pointer rather than a copy; the strings in env outlive it here because
    // execvp copies the environment or the child exits.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. 127 is the shell's code for a command it could not run, and
    // _exit skips the parent's atexit handlers and stdio flushing in the child.
    _exit(127);
  }
  // Without closing the parent's copies of the write ends, the reads below would never return 0,
  // and every call would run until its timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  r.pid = pid;
  auto end = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    // The remaining time is recomputed each round, so the whole wait stays within timeout however
    // many polls it takes.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Output after this point is not read. The child dies by signal, so the waitpid below yields
      // an exit_code of -1.
      kill(pid, SIGKILL);
      break;
    }
    // A poll that times out or is interrupted just loops back to the deadline check.
    if (poll(fds, 2, int(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP without data still leads to a read that returns 0, which is how a closed pipe gets
      // counted. When the child exits, both pipes hang up and open_count drops from 2 to 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // For example, exit(3) gives 3, while death by any signal, including the SIGKILL above, gives
  // -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

namespace {

// Writes all of `bytes`; false when the peer went.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return even without the process-wide
    // SIGPIPE setting. A return of 0 is treated as failure too, so the loop cannot spin.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

RawClient::RawClient(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::send(const std::string& bytes) { return sendAll(fd_, bytes); }

// Accumulates received bytes until needle appears anywhere in them, the peer closes or errs, or
// the deadline passes, and returns everything read. Bytes that arrive after the needle in the same
// recv are returned too, not kept for a later call. An empty needle reads until close or timeout.
std::string RawClient::readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (needle.empty() || got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

std::string RawClient::readUntilClose(std::chrono::milliseconds timeout) {
  return readUntil("", timeout);
}

// Throws away any data that arrives. It returns true on end-of-file or a receive error, so a reset
// counts as closed, and false when the deadline passes with the connection still open.
bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// The zeroed address leaves port 0, so the kernel picks a free loopback port, which getsockname
// reads back. On any failure fd_ is -1 and port_ is not assigned.
LoopbackListener::LoopbackListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

// The StandInProxy destructor calls this to make its accept loop fail and notice stop_.
void LoopbackListener::stop() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

namespace {

// Builds one extension from an OpenSSL config string. With no issuer, the certificate serves as
// its own issuer context, as a self-signed certificate needs. A value OpenSSL rejects is skipped
// without error.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

}  // namespace

CertFiles makeCertificate(const std::string& dir, const std::string& name, const CertSpec& shape,
                          const CertFiles& issuer) {
  // Each call makes a new P-256 key. Validity is set in whole days relative to now, so
  // not_before_days = -1 puts notBefore 86400 seconds in the past. An empty issuer.cert yields a
  // self-signed certificate. The files go to dir/name.pem and dir/name.key, replacing any there.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field is zero-based, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  // A counter shared across calls, so that certificates minted in one run never share a serial
  // number.
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), shape.not_before_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), shape.not_after_days * 86400L);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(shape.common_name.c_str()), -1,
                             -1, 0);
  X509_set_pubkey(cert, key);
  X509* issuer_cert = nullptr;
  // The certificate's own key is the default, which signs self-signed certificates.
  EVP_PKEY* issuer_key = key;
  if (!issuer.cert.empty()) {
    FILE* f = fopen(issuer.cert.c_str(), "r");
    issuer_cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen(issuer.key.c_str(), "r");
    issuer_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  // The issuer name must equal the signer's subject for a verifier to link the chain.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert ? issuer_cert : cert));
  addExt(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (shape.is_ca) {
    addExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    addExt(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (!shape.san.empty()) addExt(cert, issuer_cert, NID_subject_alt_name, shape.san.c_str());
  X509_sign(cert, issuer_key, EVP_sha256());
  CertFiles files{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  FILE* f = fopen(files.cert.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(files.key.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  // The issuer objects are freed only when they were read from files. Otherwise issuer_key is key
  // itself, and freeing it here as well would free it twice.
  if (issuer_cert) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

namespace {

// One origin connection, plain or TLS.
class Conn {
 public:
  // The TLS handshake runs in the constructor on the blocking socket. If it fails, ok_ is false
  // and serve answers nothing. A resumed session bumps the server's shared counter.
  Conn(int fd, SSL_CTX* ctx, std::atomic<int>* resumed) : fd_(fd) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) != 1) ok_ = false;
      if (ok_ && SSL_session_reused(ssl_)) resumed->fetch_add(1);
    }
  }
  ~Conn() {
    if (ssl_) {
      if (!reset_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Ends the connection with a reset (no TLS close_notify, no FIN).
  void reset() {
    reset_ = true;
    // Lingering on with a zero timeout makes the later close send RST instead of FIN. The
    // destructor also skips close_notify once reset_ is set.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  bool ok() const { return ok_; }
  ssize_t readSome(char* buf, size_t len) {
    if (ssl_) {
      int n = SSL_read(ssl_, buf, int(len));
      // For TLS, a clean close and an error both become -1, so callers treat them alike.
      return n > 0 ? n : -1;
    }
    return recv(fd_, buf, len, 0);
  }
  bool write(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, s.data() + done, int(s.size() - done))
                       : ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Fills `buf` until it holds `needle` or `want` bytes.
  bool fill(std::string& buf, const std::string& needle, size_t want = 0) {
    char tmp[16384];
    // With an empty needle it reads until buf holds at least want bytes, so want 0 returns at
    // once. Extra bytes stay in buf for the next request.
    while (needle.empty() ? buf.size() < want : buf.find(needle) == std::string::npos) {
      ssize_t n = readSome(tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, size_t(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
  bool reset_ = false;
};

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Searches a lowercased copy for CRLF, name and colon, so matching ignores case and can never hit
// the request line. Offsets carry over to head because tolower keeps the length. For
// "\r\nContent-Length: 5\r\n", p moves past the CRLF, the name and the colon to " 5", and the
// result is "5". Only the first occurrence counts, and a missing header gives "".
std::string headerValue(const std::string& head, const std::string& name) {
  std::string l = lower(head);
  size_t p = l.find("\r\n" + name + ":");
  if (p == std::string::npos) return {};
  p += name.size() + 3;
  size_t e = head.find("\r\n", p);
  std::string v = head.substr(p, e - p);
  while (!v.empty() && v[0] == ' ') v.erase(0, 1);
  return v;
}

// Content-Length is always set, so a client knows where the body ends on a kept-alive connection.
std::string response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace

// Any address containing ':' is taken as IPv6. Port 0 lets the kernel choose, and getsockname
// reads the choice back into port_. Each accepted descriptor is recorded in fds_ before its thread
// starts, so teardown and resetConnections can reach it.
OriginServer::OriginServer(CertFiles tls, const std::string& address, uint16_t port) {
  if (!tls.cert.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, tls.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM);
    ssl_ctx_ = ctx;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (address.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    len = sizeof *v6;
  }
  listen_fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while an earlier test's connections on it are still in
  // TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len);
  listen(listen_fd_, 64);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_.load()) return;
        continue;
      }
      // A ten-second receive timeout makes a silent client's reads fail, so a serve thread cannot
      // block forever.
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      connections_.fetch_add(1);
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// stop_ is set before the listener is shut down, so the acceptor exits on its failed accept.
// Joining it first means no thread is added after the swap. The threads are joined outside mu_
// because each serve takes mu_ as it finishes.
OriginServer::~OriginServer() {
  stop_.store(true);
  shutdown(listen_fd_, SHUT_RDWR);
  close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void OriginServer::resetConnections() {
  // serve reads reset_ when its loop ends. Shutting down the read side makes a pending read return
  // 0, so fill fails and the loop exits into conn.reset().
  reset_.store(true);
  std::lock_guard lock(mu_);
  // Wakes each connection's reader, which then ends its connection with a reset.
  for (int fd : fds_) shutdown(fd, SHUT_RD);
}

std::vector<std::string> OriginServer::requestLines() const {
  std::lock_guard lock(mu_);
  return request_lines_;
}

// Handles requests in order on one connection: it reads a head, logs its request line, answers
// Expect, reads a body framed by Content-Length or chunked coding, and replies by path. Conn lives
// in the inner block so the TLS state is freed before the descriptor is closed.
void OriginServer::serve(int fd) {
  {
    Conn conn(fd, static_cast<SSL_CTX*>(ssl_ctx_), &resumed_);
    std::string buf;
    while (conn.ok() && !stop_.load()) {
      if (!conn.fill(buf, "\r\n\r\n")) break;
      size_t head_end = buf.find("\r\n\r\n") + 4;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end);
      std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        request_lines_.push_back(line);
      }
      std::string method = line.substr(0, line.find(' '));
      std::string path = line.substr(line.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      // The interim 100 Continue goes out before the body is read, since a client waiting for it
      // holds the body back.
      if (lower(headerValue(head, "expect")) == "100-continue" &&
          !conn.write("HTTP/1.1 100 Continue\r\n\r\n"))
        break;
      std::string body;
      std::string cl = headerValue(head, "content-length");
      if (!cl.empty()) {
        // A non-numeric length parses as 0, giving an empty body.
        size_t n = std::strtoul(cl.c_str(), nullptr, 10);
        if (!conn.fill(buf, "", n)) break;
        body = buf.substr(0, n);
        buf.erase(0, n);
      } else if (lower(headerValue(head, "transfer-encoding")) == "chunked") {
        // Each chunk is a hex size line, then data and CRLF, and the zero-size chunk ends the
        // body. "5\r\nhello\r\n0\r\n\r\n" gives "hello".
        for (;;) {
          if (!conn.fill(buf, "\r\n")) return;
          size_t le = buf.find("\r\n");
          char* end = nullptr;
          std::string size_text = buf.substr(0, le);
          size_t size = std::strtoul(size_text.c_str(), &end, 16);
          if (end == size_text.c_str()) return;
          buf.erase(0, le + 2);
          if (!conn.fill(buf, "", size + 2)) return;
          body += buf.substr(0, size);
          buf.erase(0, size + 2);
          if (size == 0) break;
        }
      }
      bool ok = true;
      if (path == "/hello") {
        ok = conn.write(response("200 OK", "hello from origin"));
      } else if (path == "/chunked") {
        ok = conn.write(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
            "chunked\r\n\r\n5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n");
      } else if (path == "/once") {
        // Answers as if the connection stayed open, then closes it, as a
        // server does when a kept-alive connection times out.
        conn.write(response("200 OK", "once"));
        break;
      } else if (path == "/echo") {
        ok = conn.write(response("200 OK", body));
      } else if (path.rfind("/big?n=", 0) == 0) {
        ok = conn.write(
            response("200 OK", std::string(std::strtoul(path.c_str() + 7, nullptr, 10), 'b')));
      } else if (path == "/ws") {
        ok = conn.write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\n\r\n");
        char tmp[4096];
        if (!buf.empty()) ok = conn.write(buf);
        for (int i = 0; ok && i < 1000; ++i) {
          ssize_t n = conn.readSome(tmp, sizeof tmp);
          if (n <= 0) break;
          ok = conn.write(std::string(tmp, size_t(n)));
        }
        break;
      } else {
        ok = conn.write(response("404 Not Found", "no such thing"));
      }
      // Unless the client asked for Connection: close, the loop waits for another request on the
      // same connection.
      if (!ok || lower(headerValue(head, "connection")) == "close") break;
    }
    if (reset_.load()) conn.reset();
  }
  // The descriptor leaves fds_ under the lock before it is closed, so teardown and
  // resetConnections never shut down a number the kernel may have reused.
  std::lock_guard lock(mu_);
  std::erase(fds_, fd);
  close(fd);
}

// --- StandInProxy -----------------------------------------------------------

namespace {

// Relays bytes both ways until either side closes, for at most `limit`.
void relayBoth(int a, int b, std::chrono::seconds limit) {
  // Ends when either side closes or errs, or a send fails, or after limit, or after 100000 polls
  // of up to 100 ms each. The caller closes the descriptors.
  const auto end = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < end; ++round) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buf, size_t(n)))) return;
    }
  }
}

// The port of "host:port", "[v6]:port" or of an absolute URL's authority.
uint16_t portOf(std::string_view authority, uint16_t fallback) {
  // "localhost:8080" gives 8080. "[::1]" and "localhost" give fallback, because their last colon
  // is inside the brackets or missing. A non-numeric port gives 0.
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return fallback;
  return uint16_t(std::strtoul(std::string(authority.substr(colon + 1)).c_str(), nullptr, 10));
}

}  // namespace

StandInProxy::StandInProxy() {
  acceptor_ = std::thread([this] {
    for (int i = 0; i < 10000 && !stop_.load(); ++i) {
      int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_.load()) return;
        continue;
      }
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// No connection is shut down here, so the joins wait for each relay to end, by close, the
// ten-second receive timeout or the relay's limit.
StandInProxy::~StandInProxy() {
  stop_.store(true);
  listener_.stop();
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::vector<std::string> StandInProxy::requestLines() const {
  std::lock_guard lock(mu_);
  return request_lines_;
}

void StandInProxy::refuseConnect(const std::string& status_line) {
  std::lock_guard lock(mu_);
  refusal_ = status_line;
}

void StandInProxy::serve(int fd) {
  std::string head;
  char buf[4096];
  // Reading stops at the blank line or once 65536 bytes are held.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return;
    }
    head.append(buf, size_t(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    request_lines_.push_back(line);
    refusal = refusal_;
  }
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1);
  // "CONNECT localhost:443 HTTP/1.1" gives the target "localhost:443".
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method == "CONNECT" && !refusal.empty()) {
    sendAll(fd, refusal + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (method == "CONNECT") {
    RawClient server(portOf(target, 443));
    if (server.connected()) {
      sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      // Bytes that came with the head, such as the start of a TLS handshake, are sent upstream
      // first so they are not lost.
      if (server.send(head.substr(head.find("\r\n\r\n") + 4)))
        relayBoth(fd, server.fd(), std::chrono::seconds(30));
    } else {
      sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
  } else if (target.rfind("http://", 0) == 0) {
    const size_t path = target.find('/', 7);
    const std::string authority = target.substr(7, path == std::string::npos ? path : path - 7);
    const std::string origin_form = path == std::string::npos ? "/" : target.substr(path);
    RawClient server(portOf(authority, 80));
    if (server.connected() &&
        server.send(method + " " + origin_form + line.substr(sp2) + head.substr(line.size())))
      relayBoth(fd, server.fd(), std::chrono::seconds(30));
  } else {
    sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  close(fd);
}

}  // namespace veltrisko::testing_support
