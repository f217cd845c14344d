/*
 * Binds one listening socket of the proxy and runs its accept loop on the shared io_context.
 * open() prepares the acceptor and start() begins the loop. Each accepted socket gets a fresh
 * strand and becomes a Connection, unless the proxy's active count has reached the cap. A failed
 * accept goes through acceptLater's doubling timer. After close(), or once shared stopping is set,
 * pending callbacks return without accepting again.
 */
#include "netfilter/listener.h"

#include <algorithm>

namespace veltrisko {

using asio::ip::tcp;

ProxyListener::ProxyListener(asio::io_context& io, std::shared_ptr<ProxyShared> shared,
                             Arrival arrival, size_t cap)
    : io_(io),
      shared_(std::move(shared)),
      arrival_(arrival),
      cap_(cap),
      acceptor_(io),
      timer_(io) {}

Status ProxyListener::open(const tcp::endpoint& at) {
  asio::error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // The transparent listener's two sockets share a port: the IPv6 one must
  // not claim IPv4 too.
  if (!ec && at.address().is_v6() && arrival_ == Arrival::kRedirected)
    acceptor_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // Whichever step failed, the acceptor is closed again so no half-opened socket keeps its
  // descriptor; the status names the address and port.
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return Status::unavailable("cannot listen on " + at.address().to_string() + ":" +
                               std::to_string(at.port()) + ": " + ec.message());
  }
  return Status::ok();
}

tcp::endpoint ProxyListener::endpoint() const {
  asio::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void ProxyListener::start() { accept(); }

void ProxyListener::close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  timer_.cancel();
}

void ProxyListener::accept() {
  ProxyStrand strand = asio::make_strand(io_);
  acceptor_.async_accept(strand, [this, strand](const asio::error_code& ec, tcp::socket socket) {
    if (shared_->stopping.load() || !acceptor_.is_open()) return;
    if (ec) {
      failures_.fetch_add(1);
      return acceptLater();
    }
    // A success resets the wait, so the next failure starts again at 10 ms (0 doubled is clamped
    // up to 10).
    backoff_ = std::chrono::milliseconds(0);
    // Over the cap the socket is still accepted, then closed at once, so the client is dropped
    // instead of staying in the backlog.
    if (shared_->active.load() >= cap_) {
      asio::error_code ignored;
      socket.close(ignored);
    } else {
      auto connection = std::make_shared<Connection>(shared_, strand, std::move(socket), arrival_);
      asio::dispatch(strand, [connection] { connection->start(); });
    }
    accept();
  });
}

void ProxyListener::acceptLater() {
  // Doubling from 0 clamps to 10 ms, then 20, 40, ... 640, then 1000 ms for every later failure
  // until an accept succeeds.
  backoff_ =
      std::clamp(backoff_ * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  timer_.expires_after(backoff_);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || shared_->stopping.load() || !acceptor_.is_open()) return;
    accept();
  });
}

}  // namespace veltrisko
