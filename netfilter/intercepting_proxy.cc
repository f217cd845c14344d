#include "netfilter/intercepting_proxy.h"

#include <algorithm>
#include <asio.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "net/tls_client.h"
#include "netfilter/connection.h"
#include "netfilter/tls_interceptor.h"
#include "platform/resource_limits.h"

namespace veltrisko {

using asio::ip::tcp;

namespace {

// Descriptors left for the rest of the program (files, the store, pipes).
constexpr size_t kReservedDescriptors = 64;

// Each connection holds up to two descriptors, the client's and the server's;
// the cap keeps them all within the process's limit.
size_t capFor(size_t configured) {
  size_t limit = openFileLimit();
  size_t fits = limit > kReservedDescriptors + 2 ? (limit - kReservedDescriptors) / 2 : 1;
  return std::max<size_t>(1, std::min(configured, fits));
}

}  // namespace

struct InterceptingProxy::Core {
  Core(ProxyConfig config, PFEvents* handler, CertificateAuthority* ca)
      : shared(std::make_shared<ProxyShared>()), acceptor(io), accept_timer(io) {
    shared->config = std::move(config);
    shared->handler = handler;
    shared->ca = ca;
    shared->intercept_tls.store(shared->config.intercept_tls);
  }

  void accept();
  void acceptLater();

  std::shared_ptr<ProxyShared> shared;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_timer;
  std::chrono::milliseconds accept_backoff{0};
  std::atomic<uint64_t> accept_failures{0};
  size_t cap = 0;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

void InterceptingProxy::Core::accept() {
  ProxyStrand strand = asio::make_strand(io);
  acceptor.async_accept(strand, [this, strand](const asio::error_code& ec, tcp::socket socket) {
    if (shared->stopping.load() || !acceptor.is_open()) return;
    if (ec) {
      accept_failures.fetch_add(1);
      return acceptLater();
    }
    accept_backoff = std::chrono::milliseconds(0);
    if (shared->active.load() >= cap) {
      asio::error_code ignored;
      socket.close(ignored);
    } else {
      auto connection = std::make_shared<Connection>(shared, strand, std::move(socket));
      asio::dispatch(strand, [connection] { connection->start(); });
    }
    accept();
  });
}

// An accept that failed (most often: no descriptor left) is tried again
// after a wait that doubles up to a second, instead of at once: the
// connection waiting in the backlog would make it fail again and again.
void InterceptingProxy::Core::acceptLater() {
  accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(10),
                              std::chrono::milliseconds(1000));
  accept_timer.expires_after(accept_backoff);
  accept_timer.async_wait([this](const asio::error_code& ec) {
    if (ec || shared->stopping.load() || !acceptor.is_open()) return;
    accept();
  });
}

InterceptingProxy::InterceptingProxy(ProxyConfig config, PFEvents* handler,
                                     CertificateAuthority* ca)
    : core_(std::make_unique<Core>(std::move(config), handler, ca)) {}

InterceptingProxy::~InterceptingProxy() { stop(); }

Status InterceptingProxy::start() {
  Core& c = *core_;
  ProxyShared& shared = *c.shared;
  const ProxyConfig& config = shared.config;
  // Servers are verified by the program's one TLS client.
  net::TlsClientContext::Options trust;
  trust.trust_file = config.trust_store_file;
  trust.trust_dir = config.trust_store_dir;
  Result<std::shared_ptr<net::TlsClientContext>> upstream_tls =
      net::TlsClientContext::create(trust);
  if (!upstream_tls) return upstream_tls.status();
  shared.upstream_tls = *upstream_tls;
  if (shared.ca) {
    Result<std::unique_ptr<TlsInterceptor>> interceptor = TlsInterceptor::create(shared.ca);
    if (!interceptor) return interceptor.status();
    shared.interceptor = std::move(interceptor).value();
  }

  asio::error_code ec;
  asio::ip::address addr = asio::ip::make_address(config.listen_address, ec);
  if (ec) return Status::invalidArgument("bad listen address " + config.listen_address);
  tcp::endpoint ep(addr, config.port);
  c.acceptor.open(ep.protocol(), ec);
  if (!ec) c.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) c.acceptor.bind(ep, ec);
  if (!ec) c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    c.acceptor.close(ignored);
    return Status::unavailable("cannot listen on " + config.listen_address + ":" +
                               std::to_string(config.port) + ": " + ec.message());
  }
  shared.listener = c.acceptor.local_endpoint(ec);
  c.cap = capFor(config.max_connections);
  c.work.emplace(asio::make_work_guard(c.io));
  c.accept();
  int n = config.worker_threads > 0
              ? config.worker_threads
              : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  PFEvents* handler = shared.handler;
  for (int i = 0; i < n; ++i) {
    c.threads.emplace_back([&c, handler] {
      if (handler) handler->threadStarted();
      c.io.run();
      if (handler) handler->threadEnded();
    });
  }
  return Status::ok();
}

void InterceptingProxy::stop() {
  Core& c = *core_;
  if (c.threads.empty()) return;
  c.shared->stopping.store(true);
  asio::post(c.io, [&c] {
    asio::error_code ignored;
    c.acceptor.close(ignored);
    c.accept_timer.cancel();
  });
  for (std::shared_ptr<Connection>& connection : connectionsOf(c.shared.get()))
    asio::post(connection->strand(), [connection] { connection->closeAll(); });
  c.work.reset();
  // Closed connections finish their pending operations quickly; the bound
  // keeps a stuck name lookup from holding the stop.
  for (int i = 0; i < 200 && c.shared->active.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.io.stop();
  for (std::thread& t : c.threads) t.join();
  c.threads.clear();
}

uint16_t InterceptingProxy::port() const { return core_->shared->listener.port(); }

void InterceptingProxy::addRule(const NF_RULE& rule, bool to_head) {
  core_->shared->rules.add(rule, to_head);
}

void InterceptingProxy::setInterceptTls(bool on) { core_->shared->intercept_tls.store(on); }

size_t InterceptingProxy::activeConnections() const { return core_->shared->active.load(); }

size_t InterceptingProxy::connectionCap() const { return core_->cap; }

uint64_t InterceptingProxy::acceptFailures() const { return core_->accept_failures.load(); }

}  // namespace veltrisko
