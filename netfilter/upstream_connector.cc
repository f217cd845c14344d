/*
 * Opens the upstream side of a proxied connection. It resolves the server, or a configured proxy,
 * and connects while skipping any address that would lead back into the proxy's own listeners. It
 * can then send CONNECT through the proxy and can then run a TLS client handshake. Each stage
 * passes the Transport to the next and ends in finish(), which hands one Result to done_. The
 * attempt_ counter, raised by connect() and cancel(), makes callbacks from an earlier attempt
 * return without effect; pending_ holds the socket being connected so that cancel() can close it.
 */
#include "netfilter/upstream_connector.h"

#include <utility>

#include "net/http_head.h"
#include "net/tls_client.h"

namespace veltrisko {

using asio::ip::tcp;

namespace {

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that IPv4 address.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

UpstreamConnector::UpstreamConnector(const ProxyStrand& strand,
                                     std::shared_ptr<const std::vector<tcp::endpoint>> own,
                                     net::TlsClientContext* tls)
    : strand_(strand), own_(std::move(own)), tls_(tls), resolver_(strand) {}

bool UpstreamConnector::reachesListener(const tcp::endpoint& endpoint) const {
  if (!own_) return false;
  asio::ip::address to = plain(endpoint.address());
  for (const tcp::endpoint& listener : *own_) {
    if (endpoint.port() != listener.port()) continue;
    asio::ip::address own = plain(listener.address());
    // Connecting to the unspecified address reaches this machine.
    if (to == own || to.is_unspecified()) return true;
    // A listener on every address answers on the loopback ones too.
    if (own.is_unspecified() && to.is_loopback()) return true;
  }
  return false;
}

// IPv6 literals are bracketed: host ::1 and port 3128 give [::1]:3128.
std::string UpstreamConnector::peerName() const {
  const std::string& host = target_.proxy ? target_.proxy->host : target_.host;
  const uint16_t port = target_.proxy ? target_.proxy->port : target_.port;
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

void UpstreamConnector::connect(const Target& target, std::function<void(Result)> done) {
  // Any earlier attempt is abandoned first, and its done callback never runs.
  cancel();
  target_ = target;
  done_ = std::move(done);
  const uint64_t attempt = ++attempt_;
  // A known address is used directly only without a proxy; through a proxy, the proxy's name is
  // resolved instead.
  if (target.address && !target.proxy) return connectTo({*target.address}, attempt);
  const std::string& host = target.proxy ? target.proxy->host : target.host;
  const uint16_t port = target.proxy ? target.proxy->port : target.port;
  resolver_.async_resolve(
      host, std::to_string(port),
      [self = shared_from_this(), attempt](const asio::error_code& ec,
                                           tcp::resolver::results_type found) {
        // Results of a cancelled or superseded attempt are ignored, including the
        // operation_aborted that resolver_.cancel() produces.
        if (!self->done_ || attempt != self->attempt_) return;
        if (ec) {
          const Target& t = self->target_;
          return self->finish({Outcome::kFailed, nullptr,
                               t.proxy ? "Cannot find the proxy " + self->peerName()
                                       : "Cannot find the server " + t.host});
        }
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        self->connectTo(std::move(endpoints), attempt);
      });
}

void UpstreamConnector::connectTo(std::vector<tcp::endpoint> endpoints, uint64_t attempt) {
  auto transport = std::make_shared<Transport>(strand_);
  pending_ = transport;
  // Set by the connect condition when it refuses an endpoint; if the connect then fails, the
  // outcome is kLoop rather than a connect error.
  auto skipped = std::make_shared<bool>(false);
  asio::async_connect(
      transport->socket(), endpoints,
      [self = shared_from_this(), skipped](const asio::error_code&, const tcp::endpoint& next) {
        // Decided by the address connected to, whatever named it.
        if (!self->reachesListener(next)) return true;
        *skipped = true;
        return false;
      },
      [self = shared_from_this(), transport, skipped, attempt](const asio::error_code& ec,
                                                               const tcp::endpoint&) {
        if (!self->done_ || attempt != self->attempt_) return;
        if (ec) {
          if (*skipped) return self->finish({Outcome::kLoop, nullptr, {}});
          const Target& t = self->target_;
          return self->finish({Outcome::kFailed, nullptr,
                               (t.proxy ? "Cannot connect to the proxy " + self->peerName()
                                        : "Cannot connect to " + t.host) +
                                   ": " + ec.message()});
        }
        asio::error_code ignored;
        // Nagle's algorithm is turned off; a failure to set the option is ignored.
        transport->socket().set_option(tcp::no_delay(true), ignored);
        self->connected(transport, attempt);
      });
}

// Connected to the server, or to the proxy in front of it.
void UpstreamConnector::connected(std::shared_ptr<Transport> transport, uint64_t attempt) {
  // Only a tunnelled target behind a proxy needs CONNECT; otherwise the connected socket goes on
  // to finish or TLS unchanged.
  if (target_.proxy && target_.tunnel) {
    const std::string& host = target_.host;
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                  ":" + std::to_string(target_.port);
    // The CONNECT is only queued; reading the reply starts at once without waiting for the write.
    transport->send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    return readConnectReply(std::move(transport), attempt);
  }
  if (!target_.tls) return finish({Outcome::kConnected, transport, {}});
  handshake(std::move(transport), attempt);
}

// The proxy's answer to the CONNECT: any 2xx opens the tunnel.
void UpstreamConnector::readConnectReply(std::shared_ptr<Transport> transport, uint64_t attempt) {
  net::ResponseHead head;
  net::HeadParse p = net::parseResponseHead(transport->in(), net::HttpLimits(), "CONNECT", &head);
  // Until the head is complete, each read parses in() again from the start; a close before then
  // fails the attempt.
  if (p.status == net::HeadStatus::kIncomplete) {
    return transport->read([self = shared_from_this(), transport, attempt](bool ok) {
      if (!self->done_ || attempt != self->attempt_) return;
      if (ok) return self->readConnectReply(transport, attempt);
      self->finish(
          {Outcome::kFailed, transport,
           "The proxy " + self->peerName() + " closed the connection to " + self->target_.host});
    });
  }
  if (p.status != net::HeadStatus::kComplete || head.status < 200 || head.status > 299) {
    std::string answer = p.status == net::HeadStatus::kComplete
                             ? std::to_string(head.status) + " " + std::string(head.reason())
                             : "an invalid response";
    return finish({Outcome::kFailed, transport,
                   "The proxy " + peerName() + " refused the connection to " + target_.host + " (" +
                       answer + ")"});
  }
  // Only the reply head is consumed; any bytes after it stay in in() for the next stage.
  transport->in().erase(0, p.consumed);
  if (!target_.tls) return finish({Outcome::kConnected, transport, {}});
  handshake(std::move(transport), attempt);
}

void UpstreamConnector::handshake(std::shared_ptr<Transport> transport, uint64_t attempt) {
  // If no SSL state can be made, the attempt fails before any TLS is started on the transport.
  SSL* ssl = tls_->newConnection(target_.host, target_.port);
  if (!ssl)
    return finish({Outcome::kFailed, nullptr,
                   "Veltrisko could not open a secure connection to " + target_.host});
  transport->startTls(ssl);
  transport->handshake(asio::ssl::stream_base::client, [self = shared_from_this(), transport,
                                                        attempt](const asio::error_code& ec) {
    if (!self->done_ || attempt != self->attempt_) return;
    if (!ec) return self->finish({Outcome::kConnected, transport, {}});
    const std::string& host = self->target_.host;
    // A non-empty certificate problem selects the verification message; otherwise the handshake
    // error itself is reported.
    std::string problem = net::certificateProblem(transport->ssl());
    std::string failure = problem.empty()
                              ? "Veltrisko could not open a secure connection to " + host +
                                    ": the TLS handshake failed (" + ec.message() + ")"
                              : "Veltrisko did not open " + host +
                                    " because its certificate could not be verified: " + problem;
    transport->close();
    self->finish({Outcome::kFailed, nullptr, std::move(failure)});
  });
}

// pending_ is released and done_ taken out before the callback runs, so done may start a new
// connect() on this connector. A failed Result's transport is closed here, so a failure never
// hands over an open transport.
void UpstreamConnector::finish(Result result) {
  pending_.reset();
  std::function<void(Result)> done = std::exchange(done_, {});
  if (result.outcome != Outcome::kConnected && result.transport) result.transport->close();
  done(std::move(result));
}

// Raising attempt_ and clearing done_ makes every handler in flight return early; closing pending_
// aborts a connect in progress.
void UpstreamConnector::cancel() {
  ++attempt_;
  done_ = nullptr;
  resolver_.cancel();
  if (pending_) {
    pending_->close();
    pending_.reset();
  }
}

}  // namespace veltrisko
