#include "netfilter/intercepting_proxy.h"

#include <algorithm>
#include <asio.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "net/tls_client.h"
#include "netfilter/connection.h"
#include "netfilter/listener.h"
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
      : shared(std::make_shared<ProxyShared>()) {
    shared->config = std::move(config);
    shared->handler = handler;
    shared->ca = ca;
    shared->intercept_tls.store(shared->config.intercept_tls);
    shared->setUpstreamProxies(shared->config.upstream_proxies);
  }

  void startTransparent();

  std::shared_ptr<ProxyShared> shared;
  asio::io_context io;
  // The proxy's listener first, then the transparent ones.
  std::vector<std::unique_ptr<ProxyListener>> listeners;
  uint16_t transparent_port = 0;
  size_t cap = 0;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

// The transparent listener takes 127.0.0.1 and [::1] at one port; either may
// fail alone (a machine without IPv6), and both failing is silent: the
// proxy serves without it.
void InterceptingProxy::Core::startTransparent() {
  const std::optional<uint16_t>& wanted = shared->config.transparent_port;
  if (!wanted) return;
  uint16_t port = *wanted;
  bool listening = false;
  for (const asio::ip::address& loopback : {asio::ip::address(asio::ip::address_v4::loopback()),
                                            asio::ip::address(asio::ip::address_v6::loopback())}) {
    auto listener = std::make_unique<ProxyListener>(io, shared, Arrival::kRedirected, cap);
    // A free port taken by the first address is the second one's too.
    if (!listener->open(tcp::endpoint(loopback, port)).isOk()) continue;
    port = listener->endpoint().port();
    listeners.push_back(std::move(listener));
    listening = true;
  }
  if (listening) transparent_port = port;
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
  c.cap = capFor(config.max_connections);
  auto proxy_listener = std::make_unique<ProxyListener>(c.io, c.shared, Arrival::kProxied, c.cap);
  if (Status s = proxy_listener->open(tcp::endpoint(addr, config.port)); !s.isOk()) return s;
  shared.listener = proxy_listener->endpoint();
  c.listeners.push_back(std::move(proxy_listener));
  c.startTransparent();
  // Every address listened on, before the first connection: servers are
  // never reached there.
  auto own = std::make_shared<std::vector<tcp::endpoint>>();
  for (const auto& listener : c.listeners) own->push_back(listener->endpoint());
  shared.own_endpoints = std::move(own);
  c.work.emplace(asio::make_work_guard(c.io));
  for (const auto& listener : c.listeners) listener->start();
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
    for (const auto& listener : c.listeners) listener->close();
  });
  for (std::shared_ptr<Connection>& connection : connectionsOf(c.shared.get()))
    asio::post(connection->strand(), [connection] { connection->closeAll(); });
  c.work.reset();
  // Closed connections finish their pending operations quickly; the bound
  // keeps a stuck name lookup from holding the stop.
  for (int i = 0; i < 200 && c.shared->active.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Server connections kept for later ones go before their io_context.
  c.shared->upstream_pool.clear();
  c.io.stop();
  for (std::thread& t : c.threads) t.join();
  c.threads.clear();
}

uint16_t InterceptingProxy::port() const { return core_->shared->listener.port(); }

uint16_t InterceptingProxy::transparentPort() const { return core_->transparent_port; }

void InterceptingProxy::addRule(const NF_RULE& rule, bool to_head) {
  core_->shared->rules.add(rule, to_head);
}

size_t InterceptingProxy::keptServerConnections() const {
  return core_->shared->upstream_pool.size();
}

void InterceptingProxy::setInterceptTls(bool on) { core_->shared->intercept_tls.store(on); }

void InterceptingProxy::setUpstreamProxies(const UpstreamProxies& proxies) {
  core_->shared->setUpstreamProxies(proxies);
}

size_t InterceptingProxy::activeConnections() const { return core_->shared->active.load(); }

size_t InterceptingProxy::connectionCap() const { return core_->cap; }

uint64_t InterceptingProxy::acceptFailures() const {
  uint64_t failures = 0;
  for (const auto& listener : core_->listeners) failures += listener->failures();
  return failures;
}

}  // namespace veltrisko
