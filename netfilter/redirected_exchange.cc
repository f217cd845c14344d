// HttpExchange for connections the packet filter redirected to the
// transparent listener: no CONNECT and no absolute form tell where they go,
// so their first bytes are read for it, and they go to the address they were
// going to.

#include "net/client_hello.h"
#include "net/http_head.h"
#include "netfilter/connection.h"
#include "netfilter/http_exchange.h"
#include "netfilter/tls_interceptor.h"

namespace veltrisko {

void HttpExchange::startRedirected(const asio::ip::tcp::endpoint& original) {
  original_ = original;
  // Until a request or a server name says otherwise, the server is named by
  // its address.
  target_host_ = original.address().to_string();
  target_port_ = original.port();
  readFirstFlight();
}

// Reads until the first bytes tell what the connection carries. The header
// deadline runs meanwhile: a client that sends nothing is let go.
void HttpExchange::readFirstFlight() {
  std::string& in = conn_.client().in();
  if (!in.empty()) {
    if (classifyTunnelStart(static_cast<unsigned char>(in[0])) == TunnelStart::kTls) {
      net::ClientHello hello;
      switch (net::parseClientHello(in, &hello).status) {
        case net::ClientHelloStatus::kIncomplete:
          break;
        case net::ClientHelloStatus::kComplete:
          // Without a name there is nothing to mint a certificate for, nor
          // to filter by.
          if (!hello.server_name.empty()) return redirectedTls(hello.server_name);
          return relayToOriginal();
        case net::ClientHelloStatus::kNotTls:
        case net::ClientHelloStatus::kBad:
          return relayToOriginal();
      }
    } else {
      switch (net::startsRequest(in)) {
        case net::RequestStart::kYes:
          // A program that speaks to a proxy of the user's own (at port 80
          // or 443) asks it for a tunnel: it gets one, untouched.
          if (in.starts_with("CONNECT ")) return relayToOriginal();
          head_deadline_set_ = true;
          return readRequestHead();
        case net::RequestStart::kNo:
          return relayToOriginal();
        case net::RequestStart::kUnknown:
          break;
      }
    }
  }
  conn_.client().read([this, keep = conn_.shared_from_this()](bool ok) {
    if (ok) return readFirstFlight();
    conn_.closeAll();
  });
}

// TLS to a named server: the road of a CONNECT to it, at the original
// destination's port.
void HttpExchange::redirectedTls(const std::string& server_name) {
  tunnel_host_ = server_name;
  tunnel_port_ = original_->port();
  target_host_ = tunnel_host_;
  target_port_ = tunnel_port_;
  target_tls_ = false;
  std::optional<bool> intercept = tunnelVerdict();
  if (!intercept) return;
  if (!*intercept) return relayToOriginal();
  interceptTls(std::exchange(conn_.client().in(), {}));
}

// The bytes go to the original destination untouched, those read so far
// first.
void HttpExchange::relayToOriginal() {
  connectUpstream([this, keep = conn_.shared_from_this()] { startTunnel(); }, /*tunnel=*/true);
}

}  // namespace veltrisko
