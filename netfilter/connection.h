#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netfilter/intercepting_proxy.h"
#include "netfilter/nf_rule.h"
#include "netfilter/transport.h"
#include "netfilter/upstream_pool.h"
#include "platform/socket_owner.h"

namespace veltrisko {

namespace net {
class TlsClientContext;
}
class HttpExchange;
class TlsInterceptor;

// What every connection of one proxy shares. Made at start; each connection
// holds it, so it outlives them all.
struct ProxyShared {
  ProxyConfig config;
  PFEvents* handler = nullptr;
  CertificateAuthority* ca = nullptr;
  std::shared_ptr<net::TlsClientContext> upstream_tls;
  std::unique_ptr<TlsInterceptor> interceptor;  // null when there is no CA
  asio::ip::tcp::endpoint listener;             // the proxy's own address and port
  // Every address the proxy listens on, the transparent ones included: no
  // server connection goes there. Set before the first connection.
  std::shared_ptr<const std::vector<asio::ip::tcp::endpoint>> own_endpoints;
  NfRuleList rules;
  // Thread-safe: connections that only read the rest use it too.
  mutable UpstreamPool upstream_pool;
  std::atomic<bool> intercept_tls{true};
  std::atomic<bool> stopping{false};
  std::atomic<size_t> active{0};

  UpstreamProxies upstreamProxies() const;
  void setUpstreamProxies(const UpstreamProxies& proxies);

  ~ProxyShared();

 private:
  mutable std::mutex upstream_mu_;
  UpstreamProxies upstream_proxies_;
};

// How a client connection reached the proxy: sent by a program that uses it
// as its proxy, or redirected by the packet filter on its way elsewhere.
enum class Arrival { kProxied, kRedirected };

// Protocol filters a connection carries (pf_addFilter).
inline constexpr unsigned kFilterBitTls = 1, kFilterBitHttp = 2, kFilterBitProxy = 4;

// Connection: one client connection as an endpoint: its id and record, the
// handler's events and the filters it attached, the client's transport, the
// deadline, the handler calls and what the handler posts during them, and
// the ways the connection ends. What it carries is the HttpExchange's job.
//
// Every member is touched only on the connection's strand, except where
// marked "any thread".
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ProxyShared> shared, const ProxyStrand& strand,
             asio::ip::tcp::socket socket, Arrival arrival = Arrival::kProxied);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the endpoint, reports it to the handler and starts reading.
  // A redirected connection whose original destination is unknown ends here.
  void start();

  uint64_t id() const { return id_; }
  const ProxyShared& shared() const { return *shared_; }
  const ProxyStrand& strand() const { return strand_; }

  // --- the nf_/pf_ calls on this endpoint (any thread) --------------------
  void release() { released_.store(true); }
  bool addFilter(int type);
  bool canDisableFiltering() const;
  // pf_postObject: see netfilter.h for where each kind of object goes.
  bool post(const PFObject& object);
  void sendToServer(std::string bytes);
  void sendToClient(std::string bytes);

  // --- for the exchange --------------------------------------------------
  Transport& client() { return *client_; }
  const std::shared_ptr<Transport>& clientTransport() const { return client_; }
  bool closed() const { return closed_; }
  bool closing() const { return closing_; }
  // True while the handler is to see traffic of this kind (`bit`).
  bool filtering(unsigned bit) const;
  // Shows `object` to the handler; objects it posts meanwhile are kept.
  int callPart(PFObject* object);
  void callWhole(PFObject* object);
  // The handler posted its own reply to the client during this message.
  bool replyPosted() const { return reply_posted_; }
  // The presented object of `type` the handler posted during its call.
  PFObjectPtr takePosted(int type);
  // Forgets what the handler posted for the message before.
  void startMessage();
  void setTunnelling() { tunnelling_.store(true); }

  void setDeadline(std::chrono::milliseconds from_now);
  // Pushes the deadline to the idle timeout from now.
  void touch();
  // Answers `code` with a short text and ends the connection.
  void refuse(int code, std::string_view reason);
  // Ends the connection once what is queued for the client is written.
  void closeAfterFlush();
  // Ends the connection now. Also called by InterceptingProxy::stop.
  void closeAll();

 private:
  std::optional<asio::ip::tcp::endpoint> originalDestination();
  bool acceptPost(const PFObject& object, bool in_handler_thread);
  void armTimer();
  void lingerClose();
  void noteClientClosing();
  void drain(size_t total);

  std::shared_ptr<ProxyShared> shared_;
  const uint64_t id_;
  const Arrival arrival_;
  ProxyStrand strand_;
  std::shared_ptr<Transport> client_;
  std::unique_ptr<HttpExchange> exchange_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool timer_running_ = false;
  uint64_t timer_gen_ = 0;
  bool closing_ = false, lingering_ = false, closed_ = false;

  std::unique_ptr<TcpConnectionRecord> record_;
  // The program's descriptor of the connection once the owner lookup has
  // found it. The lookup runs on whichever thread first asks for the owner.
  struct ClientDescriptor {
    std::atomic<uint32_t> pid{0};
    std::atomic<int> fd{-1};
  };
  std::shared_ptr<ClientDescriptor> client_descriptor_ = std::make_shared<ClientDescriptor>();
  bool closing_noted_ = false;
  bool events_ = false;
  std::atomic<bool> released_{false};
  std::atomic<unsigned> filters_{0};
  std::atomic<bool> tunnelling_{false};

  bool in_call_ = false;
  const PFObject* presented_ = nullptr;
  bool reply_posted_ = false;
  PFObjectPtr posted_request_, posted_response_;
};

// The endpoint with this id, or null when it has closed.
std::shared_ptr<Connection> findConnection(uint64_t id);
// The open endpoints of one proxy.
std::vector<std::shared_ptr<Connection>> connectionsOf(const ProxyShared* shared);

}  // namespace veltrisko
