#include "netfilter/upstream_connector.h"

#include <utility>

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

UpstreamConnector::UpstreamConnector(const ProxyStrand& strand, tcp::endpoint listener,
                                     net::TlsClientContext* tls)
    : strand_(strand), listener_(listener), tls_(tls), resolver_(strand) {}

bool UpstreamConnector::reachesListener(const tcp::endpoint& endpoint) const {
  if (endpoint.port() != listener_.port()) return false;
  asio::ip::address to = plain(endpoint.address());
  asio::ip::address own = plain(listener_.address());
  // Connecting to the unspecified address reaches this machine.
  if (to == own || to.is_unspecified()) return true;
  // A listener on every address answers on the loopback ones too.
  return own.is_unspecified() && to.is_loopback();
}

void UpstreamConnector::connect(const Target& target, std::function<void(Result)> done) {
  cancel();
  target_ = target;
  done_ = std::move(done);
  const uint64_t attempt = ++attempt_;
  resolver_.async_resolve(
      target.host, std::to_string(target.port),
      [self = shared_from_this(), attempt](const asio::error_code& ec,
                                           tcp::resolver::results_type found) {
        if (!self->done_ || attempt != self->attempt_) return;
        if (ec)
          return self->finish(
              {Outcome::kFailed, nullptr, "Cannot find the server " + self->target_.host});
        auto transport = std::make_shared<Transport>(self->strand_);
        self->pending_ = transport;
        auto skipped = std::make_shared<bool>(false);
        asio::async_connect(
            transport->socket(), found,
            [self, skipped](const asio::error_code&, const tcp::endpoint& next) {
              // Decided by the address connected to, whatever named it.
              if (!self->reachesListener(next)) return true;
              *skipped = true;
              return false;
            },
            [self, transport, skipped, attempt](const asio::error_code& ec, const tcp::endpoint&) {
              if (!self->done_ || attempt != self->attempt_) return;
              if (ec) {
                if (*skipped) return self->finish({Outcome::kLoop, nullptr, {}});
                return self->finish(
                    {Outcome::kFailed, nullptr,
                     "Cannot connect to " + self->target_.host + ": " + ec.message()});
              }
              asio::error_code ignored;
              transport->socket().set_option(tcp::no_delay(true), ignored);
              if (!self->target_.tls) return self->finish({Outcome::kConnected, transport, {}});
              self->handshake(transport, attempt);
            });
      });
}

void UpstreamConnector::handshake(std::shared_ptr<Transport> transport, uint64_t attempt) {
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

void UpstreamConnector::finish(Result result) {
  pending_.reset();
  std::function<void(Result)> done = std::exchange(done_, {});
  if (result.outcome != Outcome::kConnected && result.transport) result.transport->close();
  done(std::move(result));
}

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
