#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netfilter/netfilter.h"
#include "netfilter/transport.h"

namespace veltrisko {

namespace net {
class TlsClientContext;
}

// UpstreamConnector: opens the server side of one client connection: name
// lookup (or a given address), connect, through an HTTP proxy when asked,
// and TLS verified through the program's one TLS client.
//
// It never connects to the proxy's own listeners: an address that reaches
// one is skipped, and a target (or proxy) whose every address does so is a
// loop, whatever spelling named it ("127.1", "2130706433",
// "[::ffff:127.0.0.1]", a name that resolves to a loopback address).
//
// Held by shared_ptr; operations in flight hold it. Called on: its strand.
class UpstreamConnector : public std::enable_shared_from_this<UpstreamConnector> {
 public:
  struct Target {
    std::string host;  // the server's name: looked up, and what TLS verifies
    uint16_t port = 0;
    bool tls = false;
    // Connect here instead of looking the host up (a redirected connection's
    // original destination).
    std::optional<asio::ip::tcp::endpoint> address;
    // Go through this HTTP proxy: with a CONNECT to host:port when `tunnel`
    // (TLS then runs inside it); otherwise the connection to the proxy is
    // the result and the caller sends its requests in absolute form.
    std::optional<UpstreamProxy> proxy;
    bool tunnel = false;
  };
  enum class Outcome { kConnected, kLoop, kFailed };
  struct Result {
    Outcome outcome = Outcome::kFailed;
    std::shared_ptr<Transport> transport;  // when connected
    std::string failure;                   // when failed: what happened, in words for the user
  };

  // `own` are the proxy's own listening addresses; `tls` the client context
  // servers are verified with (must outlive the connector).
  UpstreamConnector(const ProxyStrand& strand,
                    std::shared_ptr<const std::vector<asio::ip::tcp::endpoint>> own,
                    net::TlsClientContext* tls);

  // One connection at a time (a new one cancels the one before); `done` runs
  // on the strand unless cancel() came first.
  void connect(const Target& target, std::function<void(Result)> done);
  void cancel();

 private:
  void connectTo(std::vector<asio::ip::tcp::endpoint> endpoints, uint64_t attempt);
  void connected(std::shared_ptr<Transport> transport, uint64_t attempt);
  void readConnectReply(std::shared_ptr<Transport> transport, uint64_t attempt);
  void handshake(std::shared_ptr<Transport> transport, uint64_t attempt);
  void finish(Result result);
  bool reachesListener(const asio::ip::tcp::endpoint& endpoint) const;
  // "host:port" of the server, or of the proxy when there is one.
  std::string peerName() const;

  ProxyStrand strand_;
  std::shared_ptr<const std::vector<asio::ip::tcp::endpoint>> own_;
  net::TlsClientContext* tls_;
  asio::ip::tcp::resolver resolver_;
  std::shared_ptr<Transport> pending_;
  Target target_;
  uint64_t attempt_ = 0;  // the connection being made; handlers of earlier ones stop
  std::function<void(Result)> done_;
};

}  // namespace veltrisko
