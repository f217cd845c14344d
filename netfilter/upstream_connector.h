#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "netfilter/transport.h"

namespace veltrisko {

namespace net {
class TlsClientContext;
}

// UpstreamConnector: opens the server side of one client connection: name
// lookup, connect, and TLS verified through the program's one TLS client.
//
// It never connects to the proxy's own listener: an address that reaches the
// listener is skipped, and a target whose every address does so is a loop,
// whatever spelling named it ("127.1", "2130706433", "[::ffff:127.0.0.1]", a
// name that resolves to a loopback address).
//
// Held by shared_ptr; operations in flight hold it. Called on: its strand.
class UpstreamConnector : public std::enable_shared_from_this<UpstreamConnector> {
 public:
  struct Target {
    std::string host;
    uint16_t port = 0;
    bool tls = false;
  };
  enum class Outcome { kConnected, kLoop, kFailed };
  struct Result {
    Outcome outcome = Outcome::kFailed;
    std::shared_ptr<Transport> transport;  // when connected
    std::string failure;                   // when failed: what happened, in words for the user
  };

  // `listener` is the proxy's own listening address; `tls` the client context
  // servers are verified with (must outlive the connector).
  UpstreamConnector(const ProxyStrand& strand, asio::ip::tcp::endpoint listener,
                    net::TlsClientContext* tls);

  // One connection at a time (a new one cancels the one before); `done` runs
  // on the strand unless cancel() came first.
  void connect(const Target& target, std::function<void(Result)> done);
  void cancel();

 private:
  void handshake(std::shared_ptr<Transport> transport, uint64_t attempt);
  void finish(Result result);
  bool reachesListener(const asio::ip::tcp::endpoint& endpoint) const;

  ProxyStrand strand_;
  asio::ip::tcp::endpoint listener_;
  net::TlsClientContext* tls_;
  asio::ip::tcp::resolver resolver_;
  std::shared_ptr<Transport> pending_;
  Target target_;
  uint64_t attempt_ = 0;  // the connection being made; handlers of earlier ones stop
  std::function<void(Result)> done_;
};

}  // namespace veltrisko
