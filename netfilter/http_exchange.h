#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http_body.h"
#include "net/http_head.h"
#include "netfilter/pf_object.h"
#include "netfilter/transport.h"
#include "netfilter/upstream_connector.h"

namespace veltrisko {

class Connection;

// HttpExchange: what a client connection carries, one request and its
// response at a time: request heads read from the client and routed to their
// server (absolute-form, the tunnel's server, or the Host field), CONNECT
// tunnels (relayed untouched or intercepted under the installation's root),
// the server connection and its reuse, and each message's way through the
// handler.
//
// Requests and responses take one path, with the direction as a value: the
// head is shown to the handler (kPFPartPass streams the body on, kPFPartBlock
// or a posted reply ends the connection, kPFPartFilter assembles the body up
// to the assembly cap and shows the whole object, whose posted copy goes on
// re-framed by the length of its body; past the cap the rest passes
// uninspected).
//
// Owned by its Connection; called on the connection's strand.
class HttpExchange {
 public:
  explicit HttpExchange(Connection& connection);
  ~HttpExchange();

  // Reads the first request; the header deadline already runs.
  void start();
  // Serves a connection the packet filter redirected here on its way to
  // `original`, where every server connection of it goes. Its first bytes
  // tell what it carries: TLS naming a server takes the road of a CONNECT
  // to that server, HTTP requests are routed by their Host field, anything
  // else (TLS naming no server included) is relayed untouched. Defined in
  // redirected_exchange.cc.
  void startRedirected(const asio::ip::tcp::endpoint& original);
  // The method of the request being served ("" before the first).
  const std::string& requestMethod() const { return request_method_; }
  // Closes the server side, or stops opening it.
  void closeUpstream();
  // The client connection ends: an idle server connection whose last
  // exchange ended cleanly goes to the proxy's pool for the next client
  // connection to that server; anything else is closed.
  void releaseUpstream();
  // Raw bytes for the server (nf_tcpPostSend), behind what is queued.
  void sendToServer(std::string bytes);

 private:
  enum class Direction { kRequest, kResponse };

  // One message in one direction.
  struct Flow {
    net::BodyReader body;
    PFObjectPtr assembled;      // being assembled after kPFPartFilter
    std::string assembled_raw;  // the bytes taken meanwhile, as received
    std::string head;           // the head as it goes on, should it pass uninspected
    bool done = false;          // the body has been taken whole
  };

  Flow& flow(Direction d) { return d == Direction::kRequest ? request_ : response_; }
  Transport& source(Direction d);
  Transport& destination(Direction d);

  void resetTransaction();
  void readRequestHead();
  bool route(std::string_view method, std::string_view target, int minor,
             const net::HeaderBlock& headers, std::string* forward_line);
  void handleRequest();
  void readResponseHead();

  // The message path, for both directions.
  void onHead(Direction d);
  void forward(Direction d, std::string bytes, bool body_follows);
  void relayBody(Direction d);
  void assemble(Direction d);
  void deliverWhole(Direction d);
  bool reframe(Direction d, const PFObject& posted, std::string* out);
  void bodyEnded(Direction d);
  void badBody(Direction d);
  void finished(Direction d);
  void maybeFinish();

  // Opens the server connection for the current target (a `tunnel` carries
  // bytes the proxy does not frame: through a proxy it takes a CONNECT).
  void connectUpstream(std::function<void()> then, bool tunnel = false);
  void upstreamFailed(const std::string& what);

  void handleConnect();
  // Asks the handler about the tunnel to tunnel_host_: true to intercept it,
  // false to relay it; nothing when the connection ends instead.
  std::optional<bool> tunnelVerdict();
  void openTunnel();
  // TLS with the client under a certificate for tunnel_host_; `received` is
  // what the client sent of its handshake already.
  void interceptTls(std::string received = {});
  void startTunnel();

  // Redirected connections (redirected_exchange.cc).
  void readFirstFlight();
  void redirectedTls(const std::string& server_name);
  void relayToOriginal();

  Connection& conn_;
  std::shared_ptr<UpstreamConnector> connector_;
  // A redirected connection's original destination: its server connections
  // go there, whatever its requests name.
  std::optional<asio::ip::tcp::endpoint> original_;
  // The proxy a plain request outside a tunnel goes through (in absolute
  // form), as decided when it was routed.
  std::optional<UpstreamProxy> forward_proxy_;
  std::shared_ptr<Transport> upstream_;
  std::string upstream_key_;  // "host:port" plus "s" for TLS of the open server connection
  bool upstream_reused_ = false;
  // The server connection may serve another client connection: no request
  // on it carried credentials and no answer asked for them (a server may
  // tie an authentication to the connection).
  bool upstream_shareable_ = false;
  // Its last exchange ended cleanly and nothing has been sent on it since.
  bool upstream_idle_ = false;
  std::string resend_;  // a request sent whole on a reused connection, to send again

  // The server requests go to: named by the request, or by the tunnel.
  std::string target_host_;
  uint16_t target_port_ = 0;
  bool target_tls_ = false;
  bool in_tunnel_ = false, tunnel_tls_ = false;
  std::string tunnel_host_;
  uint16_t tunnel_port_ = 0;

  net::RequestHead req_;
  net::ResponseHead resp_;
  std::string request_method_;
  Flow request_, response_;
  bool head_deadline_set_ = false;
  bool response_started_ = false;
  bool sent_own_continue_ = false;
  bool relaying_ = false;  // a tunnel or an upgraded connection: bytes only
};

}  // namespace veltrisko
