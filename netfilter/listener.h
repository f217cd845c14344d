#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/status.h"
#include "netfilter/connection.h"

namespace veltrisko {

// ProxyListener: one listening socket of the proxy and its accept loop. Each
// accepted connection becomes an endpoint (a Connection that arrived as
// `arrival`) on a strand of its own, unless the proxy already serves `cap`
// connections. An accept that fails (most often: no descriptor left) is
// tried again after a wait that doubles up to a second, instead of at once:
// the connection waiting in the backlog would make it fail again and again.
//
// open() and start() from the controlling thread before the workers run;
// close() on a worker (post it); the io_context and `shared` outlive it.
class ProxyListener {
 public:
  ProxyListener(asio::io_context& io, std::shared_ptr<ProxyShared> shared, Arrival arrival,
                size_t cap);
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  // Binds and listens.
  Status open(const asio::ip::tcp::endpoint& at);
  asio::ip::tcp::endpoint endpoint() const;
  void start();
  void close();
  uint64_t failures() const { return failures_.load(); }

 private:
  void accept();
  void acceptLater();

  asio::io_context& io_;
  std::shared_ptr<ProxyShared> shared_;
  const Arrival arrival_;
  const size_t cap_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  std::chrono::milliseconds backoff_{0};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace veltrisko
