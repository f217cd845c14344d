#pragma once

// Helpers for the interception layer's tests: temporary folders, child
// processes (curl, openssl), raw loopback clients, test certificates and a
// small loopback origin server (plain or TLS). Test-only.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace veltrisko::testing_support {

using veltrisko::TempDir;

struct CommandResult {
  int exit_code = -1;
  pid_t pid = 0;
  std::string out;
  std::string err;
};
// Runs argv[0] with the arguments, environment `env` added ("NAME=value"),
// and waits at most `timeout` (then kills it).
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(30));

// A blocking loopback TCP client with bounded waits.
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until the peer closes or `timeout` passes; returns what came.
  std::string readUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `needle` has arrived (or close / timeout).
  std::string readUntil(const std::string& needle,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed (EOF or reset) within `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A TCP listener on 127.0.0.1 at a free port; closed with the object.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Makes a waiting accept() return (with an error).
  void stop();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Test certificates, written as PEM files.
struct CertSpec {
  std::string common_name;
  std::string san;  // "DNS:x" / "IP:1.2.3.4"; empty for none
  long not_before_days = -1;
  long not_after_days = 30;
  bool is_ca = false;
};
struct CertFiles {
  std::string cert;
  std::string key;
};
// Issues a certificate for a new key, signed by `issuer` (self-signed when
// issuer.cert is empty), into dir/name.pem and dir/name.key.
CertFiles makeCertificate(const std::string& dir, const std::string& name, const CertSpec& shape,
                          const CertFiles& issuer = {});

// An HTTP/1.1 origin on 127.0.0.1:0 with fixed routes:
//   GET /hello         200, "hello from origin" (Content-Length)
//   GET /chunked       200, chunked "part1" "part2"
//   POST /echo         100 Continue when asked, then 200 with the body received
//   GET /big?n=N       200 with N bytes of 'b'
//   GET /ws            101 Switching Protocols, then echoes raw bytes
//   GET /once          200 "once", then closes the connection without saying so
//   other              404
// Keeps connections alive. With TLS files it speaks HTTPS. It listens on
// `address` (IPv4 or IPv6) at `port` (0: a free one).
class OriginServer {
 public:
  explicit OriginServer(CertFiles tls = {}, const std::string& address = "127.0.0.1",
                        uint16_t port = 0);
  ~OriginServer();
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // TLS handshakes that resumed an earlier session rather than starting anew.
  int resumedHandshakes() const { return resumed_.load(); }
  std::vector<std::string> requestLines() const;
  // Ends every open connection with a reset (no TLS close_notify, no FIN),
  // as a server does that drops kept-alive connections abruptly.
  void resetConnections();

 private:
  void serve(int fd);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> resumed_{0};
  std::atomic<bool> reset_{false};
  mutable std::mutex mu_;
  std::vector<std::string> request_lines_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::thread acceptor_;
};

// An HTTP proxy on 127.0.0.1:0 that stands in for a user's own. A CONNECT
// opens a tunnel to 127.0.0.1 at the port it names (whatever the host: the
// tests' servers are all here); a request in absolute form goes to
// 127.0.0.1 at its port, in origin form. Either way the rest of the
// connection is relayed as it is (one request per connection), for at most
// 30 seconds.
class StandInProxy {
 public:
  StandInProxy();
  ~StandInProxy();
  uint16_t port() const { return listener_.port(); }
  // The request lines it was sent, in order.
  std::vector<std::string> requestLines() const;
  // Answers every CONNECT with this status line (and closes) from now on.
  void refuseConnect(const std::string& status_line);

 private:
  void serve(int fd);
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> request_lines_;
  std::string refusal_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace veltrisko::testing_support
