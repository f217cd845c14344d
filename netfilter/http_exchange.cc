#include "netfilter/http_exchange.h"

#include <utility>

#include "base/text.h"
#include "net/url.h"
#include "netfilter/connection.h"
#include "netfilter/tls_interceptor.h"
#include "netfilter/tunnel.h"

namespace veltrisko {

using asio::ip::tcp;
using net::BodyFraming;
using net::HeadParse;
using net::HeadStatus;

namespace {

constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The page a browser gets when its server cannot be reached or trusted.
std::string errorPage(std::string_view host, std::string_view what) {
  std::string body =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Veltrisko: " + htmlEscape(host) +
      "</title></head><body><h1>" + htmlEscape(host) + "</h1><p>" + htmlEscape(what) +
      "</p></body></html>\n";
  return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
         body;
}

PFObjectPtr makeHttpObject(int type, const std::string& line, const std::string& block,
                           std::string_view body) {
  PFObjectPtr obj(PFObject_create(type, 3));
  obj->getStream(kPFStreamStatus)->assign(line);
  obj->getStream(kPFStreamHeader)->assign(block);
  obj->getStream(kPFStreamBody)->assign(body);
  for (int i = 0; i < 3; ++i) obj->getStream(i)->seek(0);
  return obj;
}

// The received header block as forwarded: Proxy-Connection goes.
std::string forwardedHeaderBlock(const std::string& block) {
  std::string out;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t le = block.find('\n', pos);
    size_t end = le == std::string::npos ? block.size() : le + 1;
    std::string_view line(block.data() + pos, end - pos);
    if (!(line.size() > 17 && equalsIgnoreAsciiCase(line.substr(0, 17), "proxy-connection:")))
      out.append(line);
    pos = end;
  }
  return out;
}

}  // namespace

HttpExchange::HttpExchange(Connection& connection)
    : conn_(connection),
      connector_(std::make_shared<UpstreamConnector>(connection.strand(),
                                                     connection.shared().own_endpoints,
                                                     connection.shared().upstream_tls.get())) {}

HttpExchange::~HttpExchange() = default;

Transport& HttpExchange::source(Direction d) {
  return d == Direction::kRequest ? conn_.client() : *upstream_;
}

Transport& HttpExchange::destination(Direction d) {
  return d == Direction::kRequest ? *upstream_ : conn_.client();
}

void HttpExchange::start() {
  head_deadline_set_ = true;
  readRequestHead();
}

void HttpExchange::closeUpstream() {
  connector_->cancel();
  if (upstream_) upstream_->close();
  upstream_key_.clear();
  upstream_idle_ = false;
}

void HttpExchange::releaseUpstream() {
  if (upstream_ && upstream_idle_ && upstream_shareable_ && !relaying_ &&
      !conn_.shared().stopping.load() && upstream_->idleAndOpen()) {
    connector_->cancel();
    upstream_->onWriteFailed({});
    conn_.shared().upstream_pool.put(upstream_key_, std::move(upstream_));
    upstream_key_.clear();
    upstream_idle_ = false;
    return;
  }
  closeUpstream();
}

void HttpExchange::sendToServer(std::string bytes) {
  if (upstream_ && upstream_->isOpen()) upstream_->send(std::move(bytes));
}

// --- requests ----------------------------------------------------------------

void HttpExchange::resetTransaction() {
  req_ = net::RequestHead();
  resp_ = net::ResponseHead();
  request_ = Flow();
  response_ = Flow();
  head_deadline_set_ = false;
  response_started_ = false;
  sent_own_continue_ = false;
  conn_.startMessage();
}

void HttpExchange::readRequestHead() {
  if (conn_.closed() || conn_.closing()) return;
  Transport& client = conn_.client();
  const ProxyConfig& config = conn_.shared().config;
  // Between requests the idle timeout runs; from a head's first byte the
  // header timeout.
  if (!head_deadline_set_) {
    if (client.in().empty()) {
      conn_.touch();
    } else {
      head_deadline_set_ = true;
      conn_.setDeadline(config.header_timeout);
    }
  }
  HeadParse p = net::parseRequestHead(client.in(), config.limits, &req_);
  switch (p.status) {
    case HeadStatus::kIncomplete:
      return client.read([this, keep = conn_.shared_from_this()](bool ok) {
        if (ok) return readRequestHead();
        // The client went away; a half-sent head gets no answer.
        conn_.closeAll();
      });
    case HeadStatus::kLineTooLong:
      return conn_.refuse(414, "URI Too Long");
    case HeadStatus::kHeadTooLarge:
      return conn_.refuse(431, "Request Header Fields Too Large");
    case HeadStatus::kBad:
      return conn_.refuse(400, "Bad Request");
    case HeadStatus::kComplete:
      break;
  }
  client.in().erase(0, p.consumed);
  conn_.touch();
  request_method_ = std::string(req_.method());
  if (req_.method() == "CONNECT") return handleConnect();
  handleRequest();
}

// Routes a request by its target: absolute-form names the server; inside a
// tunnel the server is the tunnel's; otherwise (a redirected connection) the
// Host field names it. A redirected connection's requests all go to its
// original destination, by the name they give, and in the form they came in.
// A plain request outside a tunnel that goes through a proxy takes the
// absolute form.
bool HttpExchange::route(std::string_view method, std::string_view target, int minor,
                         const net::HeaderBlock& headers, std::string* forward_line) {
  net::AbsoluteTarget abs;
  std::string origin;
  if (net::parseAbsoluteTarget(target, &abs)) {
    target_host_ = abs.host;
    target_port_ = abs.port;
    target_tls_ = abs.tls;
    origin = abs.origin_form;
  } else if (!target.empty() && target[0] == '/') {
    if (in_tunnel_) {
      target_host_ = tunnel_host_;
      target_port_ = tunnel_port_;
      target_tls_ = tunnel_tls_;
    } else {
      const net::HeaderField* host = headers.findFirstField("host");
      // A redirected HTTP/1.0 request may name no host: its server is the
      // address it was going to.
      if (!host && original_)
        target_host_ = original_->address().to_string();
      else if (!host || !net::splitAuthority(host->value, 80, &target_host_, &target_port_))
        return false;
      target_tls_ = false;
    }
    origin = std::string(target);
  } else {
    return false;
  }
  if (original_) {
    target_port_ = original_->port();
    target_tls_ = in_tunnel_ && tunnel_tls_;
    // The absolute form stays: the server there may be a proxy of the
    // user's own.
    if (!in_tunnel_ && !target.empty() && target[0] != '/') origin = std::string(target);
  }
  forward_proxy_.reset();
  if (!original_ && !in_tunnel_ && !target_tls_)
    forward_proxy_ = conn_.shared().upstreamProxies().http;
  if (forward_proxy_)
    origin = net::urlToString(net::Url{"http", target_host_, target_port_, origin});
  *forward_line = std::string(method) + " " + origin + " HTTP/1." + std::to_string(minor) + "\r\n";
  return true;
}

void HttpExchange::handleRequest() {
  std::string forward_line;
  if (!route(req_.method(), req_.target(), req_.version_minor, req_.headers, &forward_line))
    return conn_.refuse(400, "Bad Request");
  request_.body.start(req_.framing, req_.content_length);
  request_.head = forward_line + forwardedHeaderBlock(req_.header_block);
  onHead(Direction::kRequest);
}

// --- responses ---------------------------------------------------------------

void HttpExchange::readResponseHead() {
  if (conn_.closed()) return;
  resp_ = net::ResponseHead();
  HeadParse p = net::parseResponseHead(upstream_->in(), conn_.shared().config.limits,
                                       request_method_, &resp_);
  if (p.status == HeadStatus::kIncomplete) {
    conn_.touch();
    return upstream_->read([this, keep = conn_.shared_from_this()](bool ok) {
      if (ok) return readResponseHead();
      upstreamFailed("The server " + target_host_ + " closed the connection");
    });
  }
  if (p.status != HeadStatus::kComplete)
    return upstreamFailed("The server " + target_host_ + " sent an invalid response");
  upstream_->in().erase(0, p.consumed);
  resend_.clear();
  if (resp_.status == 401 || resp_.status == 407) upstream_shareable_ = false;
  if (resp_.status < 200 && resp_.status != 101) {
    if (!(resp_.status == 100 && sent_own_continue_))
      conn_.client().send(resp_.status_line + resp_.header_block);
    return readResponseHead();
  }
  response_started_ = true;
  if (resp_.status == 101) {
    if (!req_.upgrade) return conn_.closeAll();
    conn_.client().send(resp_.status_line + resp_.header_block);
    return startTunnel();
  }
  response_.body.start(resp_.framing, resp_.content_length);
  response_.head = resp_.status_line + resp_.header_block;
  onHead(Direction::kResponse);
}

// --- the message path --------------------------------------------------------

// A message's head is complete: the handler sees it with the body that has
// arrived so far, and its verdict decides the rest.
void HttpExchange::onHead(Direction d) {
  Flow& f = flow(d);
  const bool request = d == Direction::kRequest;
  int verdict = kPFPartPass;
  PFObjectPtr obj;
  if (conn_.filtering(kFilterBitHttp)) {
    obj = request ? makeHttpObject(kPFObjectHttpRequest, req_.request_line, req_.header_block,
                                   f.body.peek(source(d).in()))
                  : makeHttpObject(kPFObjectHttpResponse, resp_.status_line, resp_.header_block,
                                   f.body.peek(source(d).in()));
    verdict = conn_.callPart(obj.get());
  }
  if (conn_.closed()) return;
  if (conn_.replyPosted() || verdict == kPFPartBlock) return conn_.closeAfterFlush();
  const BodyFraming framing = request ? req_.framing : resp_.framing;
  if (verdict == kPFPartFilter) {
    PFStream* body = obj->getStream(kPFStreamBody);
    body->seek(0);
    body->truncate();
    f.assembled = std::move(obj);
    f.assembled_raw.clear();
    if (request && req_.expect_continue && framing != BodyFraming::kNone) {
      sent_own_continue_ = true;
      conn_.client().send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return assemble(d);
  }
  forward(d, std::move(f.head), framing != BodyFraming::kNone);
}

// Sends a head (and what of the body comes with it) on; the rest of the body
// follows as it arrives when `body_follows`.
void HttpExchange::forward(Direction d, std::string bytes, bool body_follows) {
  if (d == Direction::kResponse) {
    conn_.client().send(std::move(bytes));
    return relayBody(d);
  }
  if (!body_follows) request_.done = true;
  const bool credentials = req_.headers.findFirstField("authorization") != nullptr ||
                           req_.headers.findFirstField("proxy-authorization") != nullptr;
  connectUpstream([this, keep = conn_.shared_from_this(), bytes = std::move(bytes), body_follows,
                   credentials]() mutable {
    upstream_idle_ = false;
    if (credentials) upstream_shareable_ = false;
    // A request sent whole can be sent again if a kept-alive server
    // connection turns out to have been closed meanwhile.
    resend_ = body_follows || !upstream_reused_ ? std::string() : bytes;
    upstream_->send(std::move(bytes));
    readResponseHead();
    if (body_follows) relayBody(Direction::kRequest);
  });
}

// Streams a body on as it arrives, each piece once the one before is written.
void HttpExchange::relayBody(Direction d) {
  if (conn_.closed()) return;
  // The server answered before the request's body was in: the connection
  // ends after the answer, and the rest of the body stays here.
  if (d == Direction::kRequest && response_.done) return;
  Flow& f = flow(d);
  Transport& from = source(d);
  std::string raw = f.body.take(from.in(), nullptr);
  if (f.body.bad()) return badBody(d);
  if (!raw.empty()) {
    conn_.touch();
    return destination(d).send(std::move(raw),
                               [this, keep = conn_.shared_from_this(), d] { relayBody(d); });
  }
  if (f.body.done()) return finished(d);
  from.read([this, keep = conn_.shared_from_this(), d](bool ok) {
    if (ok) return relayBody(d);
    bodyEnded(d);
  });
}

// Takes a body whole (after kPFPartFilter) up to the assembly cap.
void HttpExchange::assemble(Direction d) {
  Flow& f = flow(d);
  Transport& from = source(d);
  std::string decoded;
  f.assembled_raw += f.body.take(from.in(), &decoded);
  PFStream* body = f.assembled->getStream(kPFStreamBody);
  body->write(decoded);
  if (f.body.bad()) return badBody(d);
  if (f.body.done()) return deliverWhole(d);
  if (body->size() > conn_.shared().config.max_assembled_body) {
    // Too large to hold: the rest passes uninspected.
    f.assembled.reset();
    return forward(d, std::move(f.head) + std::exchange(f.assembled_raw, {}), true);
  }
  conn_.touch();
  from.read([this, keep = conn_.shared_from_this(), d](bool ok) {
    if (ok) return assemble(d);
    if (d == Direction::kResponse && resp_.framing == BodyFraming::kUntilClose)
      return deliverWhole(d);
    conn_.closeAll();
  });
}

// The whole object goes to the handler; what it posts goes on.
void HttpExchange::deliverWhole(Direction d) {
  Flow& f = flow(d);
  const bool request = d == Direction::kRequest;
  if (request) request_.done = true;
  f.assembled->getStream(kPFStreamBody)->seek(0);
  conn_.callWhole(f.assembled.get());
  if (conn_.closed()) return;
  f.assembled.reset();
  PFObjectPtr posted = conn_.takePosted(request ? kPFObjectHttpRequest : kPFObjectHttpResponse);
  if (conn_.replyPosted() || !posted) return conn_.closeAfterFlush();
  std::string bytes;
  if (!reframe(d, *posted, &bytes)) return conn_.refuse(400, "Bad Request");
  if (request) return forward(d, std::move(bytes), false);
  conn_.client().send(std::move(bytes));
  // The body is now framed by its length, so an until-close body no longer
  // forces the client connection to end.
  if (resp_.framing == BodyFraming::kUntilClose) {
    resp_.framing = BodyFraming::kLength;
    closeUpstream();
  }
  finished(d);
}

// The posted object as it goes on: its first line (a request's routed
// again, to the server it now names), its header block without the old
// framing, a Content-Length for its body, and the body.
bool HttpExchange::reframe(Direction d, const PFObject& posted, std::string* out) {
  net::HeaderBlock headers;
  headers.parseString(posted.getStream(kPFStreamHeader)->view());
  headers.removeFields("content-length");
  headers.removeFields("transfer-encoding");
  std::string_view body = posted.getStream(kPFStreamBody)->view();
  std::string first_line;
  bool length_field = false, send_body = false;
  if (d == Direction::kRequest) {
    std::string_view line = posted.getStream(kPFStreamStatus)->view();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    std::string_view method = line.substr(0, sp1);
    int minor = line.substr(sp2 + 1) == "HTTP/1.0" ? 0 : 1;
    if (!route(method, line.substr(sp1 + 1, sp2 - sp1 - 1), minor, headers, &first_line))
      return false;
    headers.removeFields("proxy-connection");
    headers.removeFields("expect");
    length_field = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    send_body = true;
  } else {
    first_line = posted.getStream(kPFStreamStatus)->view();
    bool bodiless = resp_.status < 200 || resp_.status == 204 || resp_.status == 304 ||
                    request_method_ == "HEAD";
    length_field = send_body = !bodiless;
  }
  if (length_field) headers.addField("Content-Length", std::to_string(body.size()));
  *out = first_line + headers.toString();
  if (send_body) out->append(body);
  return true;
}

// The sender ended its stream inside a body.
void HttpExchange::bodyEnded(Direction d) {
  // The end of a body delimited by the close; otherwise a cut message.
  if (d == Direction::kResponse && resp_.framing == BodyFraming::kUntilClose) return finished(d);
  conn_.closeAll();
}

void HttpExchange::badBody(Direction d) {
  if (d == Direction::kRequest && !response_started_) return conn_.refuse(400, "Bad Request");
  conn_.closeAll();
}

void HttpExchange::finished(Direction d) {
  flow(d).done = true;
  if (d == Direction::kResponse && resp_.connection_close) closeUpstream();
  maybeFinish();
}

void HttpExchange::maybeFinish() {
  if (!response_.done) return;
  upstream_idle_ = upstream_ && request_.done && !req_.connection_close &&
                   !resp_.connection_close && resp_.framing != BodyFraming::kUntilClose &&
                   resp_.status != 101;
  if (!request_.done || req_.connection_close || resp_.framing == BodyFraming::kUntilClose)
    return conn_.closeAfterFlush();
  resetTransaction();
  readRequestHead();
}

// --- the server connection ---------------------------------------------------

void HttpExchange::connectUpstream(std::function<void()> then, bool tunnel) {
  UpstreamConnector::Target target;
  target.host = target_host_;
  target.port = target_port_;
  target.tls = target_tls_;
  std::string key = target_host_ + ":" + std::to_string(target_port_) + (target_tls_ ? "s" : "");
  if (original_) {
    target.address = *original_;
    key += " at " + original_->address().to_string();
  } else if (tunnel || in_tunnel_ || target_tls_) {
    target.proxy = conn_.shared().upstreamProxies().https;
    target.tunnel = true;
  } else {
    target.proxy = forward_proxy_;
  }
  if (target.proxy)
    key += " via " + target.proxy->host + ":" + std::to_string(target.proxy->port) +
           (target.tunnel ? "t" : "");
  upstream_reused_ = key == upstream_key_ && upstream_ && upstream_->isOpen();
  if (upstream_reused_) return then();
  closeUpstream();
  conn_.touch();
  // A server connection an earlier client connection left: used as one kept
  // alive (a request sent whole goes again on a new one should it fail).
  // Never for a tunnel, whose bytes the proxy does not frame.
  std::shared_ptr<Transport> kept =
      tunnel ? nullptr : conn_.shared().upstream_pool.take(key, conn_.strand());
  if (kept) {
    upstream_ = std::move(kept);
    upstream_reused_ = true;
    upstream_shareable_ = true;
    upstream_->onWriteFailed([this, keep = conn_.shared_from_this()] {
      upstreamFailed("The connection to " + target_host_ + " broke");
    });
    upstream_key_ = key;
    return then();
  }
  connector_->connect(target, [this, keep = conn_.shared_from_this(), key,
                               then = std::move(then)](UpstreamConnector::Result result) mutable {
    if (conn_.closed()) return;
    switch (result.outcome) {
      case UpstreamConnector::Outcome::kLoop:
        // A request for the proxy itself would come back to it again and again.
        return conn_.refuse(508, "Loop Detected");
      case UpstreamConnector::Outcome::kFailed:
        return upstreamFailed(result.failure);
      case UpstreamConnector::Outcome::kConnected:
        break;
    }
    upstream_ = std::move(result.transport);
    upstream_shareable_ = true;
    upstream_->onWriteFailed(
        [this, keep] { upstreamFailed("The connection to " + target_host_ + " broke"); });
    upstream_key_ = key;
    then();
  });
}

// A failure of the server side: a request sent whole on a reused connection
// goes again on a new one; an error page while the client has had no reply
// to this request yet; else the connection ends.
void HttpExchange::upstreamFailed(const std::string& what) {
  if (!resend_.empty() && upstream_ && upstream_->in().empty() && !response_started_) {
    closeUpstream();
    return forward(Direction::kRequest, std::exchange(resend_, {}), false);
  }
  if (response_started_ || relaying_) return conn_.closeAll();
  conn_.client().send(errorPage(target_host_, what));
  conn_.closeAfterFlush();
}

// --- CONNECT -----------------------------------------------------------------

void HttpExchange::handleConnect() {
  if (in_tunnel_ || original_ ||
      !net::splitAuthority(req_.target(), 443, &tunnel_host_, &tunnel_port_))
    return conn_.refuse(400, "Bad Request");
  target_host_ = tunnel_host_;
  target_port_ = tunnel_port_;
  target_tls_ = false;
  std::optional<bool> intercept = tunnelVerdict();
  if (!intercept) return;
  if (!*intercept || !conn_.client().in().empty()) return openTunnel();
  conn_.client().send(std::string(kConnectEstablished));
  conn_.setDeadline(conn_.shared().config.header_timeout);
  conn_.client().waitReadable([this, keep = conn_.shared_from_this()](bool ok) {
    if (!ok) return conn_.closeAll();
    unsigned char first = 0;
    asio::error_code ec;
    size_t n =
        conn_.client().socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (ec || n == 0) return conn_.closeAll();
    switch (classifyTunnelStart(first)) {
      case TunnelStart::kTls:
        return interceptTls();
      case TunnelStart::kHttp:
        // Plain HTTP inside the tunnel (a ws:// connection, say).
        in_tunnel_ = true;
        tunnel_tls_ = false;
        resetTransaction();
        return readRequestHead();
      case TunnelStart::kOther:
        return connectUpstream([this, keep] { startTunnel(); }, /*tunnel=*/true);
    }
  });
}

std::optional<bool> HttpExchange::tunnelVerdict() {
  const ProxyShared& shared = conn_.shared();
  bool intercept = conn_.filtering(kFilterBitTls) && shared.intercept_tls.load() &&
                   shared.interceptor != nullptr;
  if (conn_.filtering(kFilterBitProxy)) {
    PFObjectPtr obj(PFObject_create(kPFObjectTunnel, 1));
    obj->getStream(0)->write(tunnel_host_);
    obj->getStream(0)->seek(0);
    int verdict = conn_.callPart(obj.get());
    if (conn_.closed()) return std::nullopt;
    if (conn_.replyPosted() || verdict == kPFPartBlock) {
      conn_.closeAfterFlush();
      return std::nullopt;
    }
    if (verdict != kPFPartFilter) intercept = false;
  }
  return intercept;
}

void HttpExchange::openTunnel() {
  connectUpstream(
      [this, keep = conn_.shared_from_this()] {
        conn_.client().send(std::string(kConnectEstablished));
        startTunnel();
      },
      /*tunnel=*/true);
}

void HttpExchange::interceptTls(std::string received) {
  Result<SSL*> ssl = conn_.shared().interceptor->serverConnection(tunnel_host_);
  if (!ssl) return conn_.closeAll();
  conn_.client().startTls(*ssl);
  conn_.setDeadline(conn_.shared().config.header_timeout);
  conn_.client().handshake(asio::ssl::stream_base::server, std::move(received),
                           [this, keep = conn_.shared_from_this()](const asio::error_code& ec) {
                             if (ec) return conn_.closeAll();
                             in_tunnel_ = true;
                             tunnel_tls_ = true;
                             resetTransaction();
                             readRequestHead();
                           });
}

// Relays bytes both ways until both sides have ended.
void HttpExchange::startTunnel() {
  relaying_ = true;
  conn_.setTunnelling();
  relayTunnel(
      conn_.clientTransport(), upstream_,
      [this, keep = conn_.shared_from_this()] { conn_.touch(); },
      [this, keep = conn_.shared_from_this()] { conn_.closeAll(); });
}

}  // namespace veltrisko
