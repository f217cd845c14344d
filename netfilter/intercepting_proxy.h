#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "net/http_head.h"
#include "netfilter/netfilter.h"
#include "platform/original_destination.h"

namespace veltrisko {

class CertificateAuthority;

struct ProxyConfig {
  std::string listen_address = "127.0.0.1";
  uint16_t port = kDefaultProxyPort;  // 0: any free port
  int worker_threads = 0;             // 0: hardware concurrency, at least 2
  bool intercept_tls = true;          // off: every CONNECT is a plain tunnel
  // Trust store for verifying servers: a PEM bundle and/or a hashed folder.
  // Both empty: the system's default store (SSL_CERT_FILE / SSL_CERT_DIR apply).
  std::string trust_store_file;
  std::string trust_store_dir;
  net::HttpLimits limits;
  uint64_t max_assembled_body = 8 * 1024 * 1024;  // beyond it an object is passed on uninspected
  // From the accept, or from the first byte of a later head, to the head's end.
  std::chrono::milliseconds header_timeout{15000};
  std::chrono::milliseconds idle_timeout{120000};  // no progress on a connection
  // At most this many, and never more than the descriptor limit holds.
  size_t max_connections = 1024;
  // The transparent listener, on 127.0.0.1 and [::1] at this port (0: a free
  // one; nothing: no transparent listener). See nf_init.
  std::optional<uint16_t> transparent_port;
  // Where a redirected connection was going, from its accepted socket; null:
  // the connection tracker's record (originalDestination). For tests.
  std::function<Result<TcpEnd>(int fd)> original_destination;
  // Proxies the browsers' connections go on through (nf_setUpstreamProxies).
  UpstreamProxies upstream_proxies;
};

// InterceptingProxy: the proxy behind nf_init. Listens on
// config.listen_address:port, and on the transparent port when asked, and
// serves each client connection as an endpoint (see netfilter.h for the road
// of a connection).
//
// start/stop from one controlling thread (not a worker); `handler` and `ca`
// must outlive the proxy; `ca` may be null when TLS interception is off.
class InterceptingProxy {
 public:
  InterceptingProxy(ProxyConfig config, PFEvents* handler, CertificateAuthority* ca);
  ~InterceptingProxy();
  InterceptingProxy(const InterceptingProxy&) = delete;
  InterceptingProxy& operator=(const InterceptingProxy&) = delete;

  Status start();
  // Closes the listener and every connection and waits for the workers; no
  // handler call is made after it returns.
  void stop();
  uint16_t port() const;
  // The transparent listener's port; 0 when it does not listen (not asked
  // for, or neither address could be taken).
  uint16_t transparentPort() const;

  void addRule(const NF_RULE& rule, bool to_head);
  void setInterceptTls(bool on);
  void setUpstreamProxies(const UpstreamProxies& proxies);
  size_t activeConnections() const;
  // Server connections kept for the next client connection to their server.
  size_t keptServerConnections() const;
  // The most connections served at once: max_connections, lowered at start
  // so that their descriptors (two each) stay within the process's limit.
  size_t connectionCap() const;
  // Accepts that failed (no descriptor left, say); each is retried after a
  // growing wait.
  uint64_t acceptFailures() const;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace veltrisko

namespace veltrisko {

// Settings nf_init starts the proxy with (its port argument wins). For tests
// and for the settings the program maps onto the proxy; call before nf_init.
void nf_setProxyConfig(const ProxyConfig& config);

}  // namespace veltrisko
