#include "netfilter/intercepting_proxy.h"

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "net/http_body.h"
#include "net/url.h"
#include "netfilter/cert_authority.h"
#include "platform/socket_owner.h"

namespace veltrisko {

using asio::ip::tcp;
using net::AbsoluteTarget;
using net::BodyFraming;
using net::BodyReader;
using net::HeadParse;
using net::HeadStatus;
using net::RequestHead;
using net::ResponseHead;
using net::parseAbsoluteTarget;
using net::parseRequestHead;
using net::parseResponseHead;
using net::splitAuthority;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr unsigned kFilterBitTls = 1, kFilterBitHttp = 2, kFilterBitProxy = 4;

// One side of a connection: a plain socket, or TLS over it once started.
class Transport {
 public:
  explicit Transport(const asio::any_io_executor& ex) : sock_(ex) {}
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : sock_; }
  bool isTls() const { return tls_ != nullptr; }
  asio::ssl::stream<tcp::socket>& tls() { return *tls_; }
  void startTls(asio::ssl::context& ctx) {
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(sock_), ctx);
  }
  template <typename Handler>
  void readSome(asio::mutable_buffer b, Handler&& h) {
    if (tls_)
      tls_->async_read_some(b, std::forward<Handler>(h));
    else
      sock_.async_read_some(b, std::forward<Handler>(h));
  }
  template <typename Handler>
  void write(asio::const_buffer b, Handler&& h) {
    if (tls_)
      asio::async_write(*tls_, b, std::forward<Handler>(h));
    else
      asio::async_write(sock_, b, std::forward<Handler>(h));
  }
  void shutdownSend() {
    asio::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() {
    asio::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

 private:
  tcp::socket sock_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Sessions the proxy made as a client, kept per "host:port" so that a
// connection to a server can resume instead of repeating the full handshake
// and chain verification. A session is only ever offered to the host name and
// port it was verified for. Bounded: at most kMaxKeys servers, each with at
// most kPerKey sessions; the server least recently stored for goes first.
// TLS 1.3 tickets are offered once each (a resumed handshake brings new ones);
// TLS 1.2 sessions stay until replaced.
class UpstreamSessionCache {
 public:
  static constexpr size_t kMaxKeys = 1024;
  static constexpr size_t kPerKey = 4;

  ~UpstreamSessionCache() {
    for (auto& [key, sessions] : lru_)
      for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
  }
  // A session to offer to `key`, or null; the caller owns the reference.
  SSL_SESSION* take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || it->second->second.empty()) return nullptr;
    std::deque<SSL_SESSION*>& sessions = it->second->second;
    SSL_SESSION* s = sessions.back();
    if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
      sessions.pop_back();
    } else {
      SSL_SESSION_up_ref(s);
    }
    return s;
  }
  // Keeps `s` (takes the caller's reference) for `key`.
  void put(const std::string& key, SSL_SESSION* s) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      if (index_.size() >= kMaxKeys) {
        for (SSL_SESSION* old : lru_.back().second) SSL_SESSION_free(old);
        index_.erase(lru_.back().first);
        lru_.pop_back();
      }
      lru_.emplace_front(key, std::deque<SSL_SESSION*>());
      it = index_.emplace(key, lru_.begin()).first;
    } else {
      lru_.splice(lru_.begin(), lru_, it->second);
    }
    std::deque<SSL_SESSION*>& sessions = it->second->second;
    // A TLS 1.2 session replaces what was there; tickets queue up.
    if (SSL_SESSION_get_protocol_version(s) < TLS1_3_VERSION) {
      for (SSL_SESSION* old : sessions) SSL_SESSION_free(old);
      sessions.clear();
    }
    sessions.push_back(s);
    if (sessions.size() > kPerKey) {
      SSL_SESSION_free(sessions.front());
      sessions.pop_front();
    }
  }

 private:
  using Entry = std::pair<std::string, std::deque<SSL_SESSION*>>;
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// What an upstream SSL carries so that its new sessions land under the right
// key: the cache and "host:port".
struct UpstreamSessionSlot {
  std::shared_ptr<UpstreamSessionCache> cache;
  std::string key;
};

void freeUpstreamSessionSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<UpstreamSessionSlot*>(ptr);
}

int upstreamSlotIndex() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeUpstreamSessionSlot);
  return index;
}

// New client sessions (TLS 1.3 tickets arrive after the handshake) are kept
// only from connections whose chain and host name were verified.
int storeUpstreamSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<UpstreamSessionSlot*>(SSL_get_ex_data(ssl, upstreamSlotIndex()));
  if (slot == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
      !SSL_SESSION_is_resumable(session))
    return 0;
  // A copy: the connection's own session is marked unresumable should the
  // connection later end in an error, which says nothing about the ticket.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) slot->cache->put(slot->key, copy);
  return 0;
}

// The session id context of a connection from a browser: which host it was
// intercepted for, so a session made for one host never resumes for another.
void setHostSessionContext(SSL* ssl, const std::string& host) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(host.data()), host.size(), digest);
  static_assert(SHA256_DIGEST_LENGTH <= SSL_MAX_SID_CTX_LENGTH);
  SSL_set_session_id_context(ssl, digest, SHA256_DIGEST_LENGTH);
}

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

std::string plainResponse(int code, std::string_view reason, std::string_view text) {
  std::string body(text);
  body += "\n";
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string errorPage(std::string_view host, std::string_view what) {
  std::string body =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Veltrisko: " + htmlEscape(host) +
      "</title></head><body><h1>" + htmlEscape(host) + "</h1><p>" + htmlEscape(what) +
      "</p></body></html>\n";
  return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
         body;
}

bool isIpLiteral(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string objectBytes(const PFObject& obj) {
  std::string out;
  for (int i = 0; i < obj.streamCount(); ++i) out.append(obj.getStream(i)->view());
  return out;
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

class Session;

struct EndpointTable {
  std::mutex mu;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> map;
  std::atomic<uint64_t> next_id{1};
};
EndpointTable& endpoints() {
  static EndpointTable* table = new EndpointTable;
  return *table;
}

std::shared_ptr<Session> findSession(uint64_t id) {
  EndpointTable& t = endpoints();
  std::lock_guard lock(t.mu);
  auto it = t.map.find(id);
  return it == t.map.end() ? nullptr : it->second.lock();
}

}  // namespace

struct InterceptingProxy::Core {
  Core(ProxyConfig c, PFEvents* h, CertificateAuthority* a)
      : config(std::move(c)),
        handler(h),
        ca(a),
        acceptor(io),
        server_tls(asio::ssl::context::tls_server),
        client_tls(asio::ssl::context::tls_client),
        upstream_sessions(std::make_shared<UpstreamSessionCache>()),
        intercept_tls(config.intercept_tls) {}

  ProxyConfig config;
  PFEvents* handler;
  CertificateAuthority* ca;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::ssl::context server_tls;
  asio::ssl::context client_tls;
  std::shared_ptr<UpstreamSessionCache> upstream_sessions;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<bool> intercept_tls;
  std::atomic<size_t> active{0};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> accept_failures{0};
  uint16_t port = 0;
  std::mutex rules_mu;
  std::vector<NF_RULE> rules;

  void accept();
  // True when the first rule that matches delivers the connection's events.
  bool deliversEvents(const TcpConnectionRecord& record) {
    std::lock_guard lock(rules_mu);
    for (const NF_RULE& r : rules) {
      if (r.protocol != 0 && r.protocol != 6) continue;
      if (r.direction != 0 && r.direction != kNfDirectionOut) continue;
      if (r.local_port != 0 && r.local_port != record.localPort()) continue;
      if (r.process_id != 0 && r.process_id != record.processId()) continue;
      return (r.filtering_flag & kNfRuleFilter) != 0;
    }
    return false;
  }
};

namespace {

// Session: one client connection and the server connection it leads to.
// Every member is touched only on the session's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(InterceptingProxy::Core& core, Strand strand, tcp::socket socket)
      : core_(core),
        id_(endpoints().next_id.fetch_add(1)),
        strand_(strand),
        client_(std::make_unique<Transport>(strand)),
        upstream_(std::make_unique<Transport>(strand)),
        resolver_(strand),
        timer_(strand) {
    client_->socket() = std::move(socket);
    core_.active.fetch_add(1);
  }
  ~Session() { core_.active.fetch_sub(1); }

  uint64_t id() const { return id_; }
  InterceptingProxy::Core* core() const { return &core_; }
  const Strand& strand() const { return strand_; }

  void start() {
    {
      EndpointTable& t = endpoints();
      std::lock_guard lock(t.mu);
      t.map[id_] = weak_from_this();
    }
    if (core_.stopping.load()) return closeAll();
    asio::error_code ec;
    client_->socket().set_option(tcp::no_delay(true), ec);
    tcp::endpoint peer = client_->socket().remote_endpoint(ec);
    tcp::endpoint local = client_->socket().local_endpoint(ec);
    if (ec) return closeAll();
    std::string peer_addr = peer.address().to_string();
    std::string local_addr = local.address().to_string();
    uint16_t peer_port = peer.port(), local_port = local.port();
    record_ = std::make_unique<TcpConnectionRecord>(
        kNfDirectionOut, peer_addr, peer_port, local_addr, local_port,
        [=] { return findSocketOwner(peer_addr, peer_port, local_addr, local_port); });
    events_ = core_.handler && core_.deliversEvents(*record_);
    if (events_) {
      core_.handler->onTcpConnectRequest(id_, record_.get());
      core_.handler->onTcpConnected(id_, record_.get());
    }
    readRequestHead();
  }

  // --- calls from the nf_/pf_ functions -----------------------------------

  void release() { released_.store(true); }
  void addFilter(unsigned bit) { filters_.fetch_or(bit); }
  bool canDisableFiltering() const {
    return released_.load() || filters_.load() == 0 || !events_ || tunnelling_.load();
  }

  // Takes a posted object. On the strand.
  bool acceptPost(const PFObject& obj, bool sync) {
    if (closed_) return false;
    const bool in_call = sync && in_call_;
    if (obj.type() == kPFObjectHttpResponse) {
      if (in_call && &obj == presented_) {
        posted_response_ = obj.clone();
        return true;
      }
      std::string bytes = objectBytes(obj);
      ResponseHead head;
      HeadParse p = parseResponseHead(bytes, core_.config.limits, req_method_, &head);
      bool close = p.status != HeadStatus::kComplete || head.connection_close;
      client_reply_posted_ = true;
      sendClient(std::move(bytes));
      if (close) closeAfterFlush();
      return true;
    }
    if (obj.type() == kPFObjectHttpRequest && in_call) {
      posted_request_ = obj.clone();
      return true;
    }
    return false;
  }

  void injectToClient(std::string bytes) {
    if (!closed_) sendClient(std::move(bytes));
  }
  void injectToServer(std::string bytes) {
    if (!closed_ && upstream_->socket().is_open()) sendUpstream(std::move(bytes));
  }

  void closeAll() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    timer_.cancel();
    resolver_.cancel();
    client_->close();
    upstream_->close();
    // Queued completions hold the session; dropping them breaks the cycle.
    std::deque<Pending> client_q = std::move(client_q_), upstream_q = std::move(upstream_q_);
    client_q_.clear();
    upstream_q_.clear();
    {
      EndpointTable& t = endpoints();
      std::lock_guard lock(t.mu);
      t.map.erase(id_);
    }
    if (events_) core_.handler->onTcpClosed(id_, record_.get());
  }

 private:
  using Self = std::shared_ptr<Session>;

  // --- timing ---------------------------------------------------------------

  void setDeadline(std::chrono::milliseconds d) {
    deadline_ = Clock::now() + d;
    if (!timer_running_ || deadline_ < timer_.expiry()) armTimer();
  }
  void armTimer() {
    timer_running_ = true;
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), gen](const asio::error_code&) {
      if (gen != self->timer_gen_) return;
      self->timer_running_ = false;
      if (self->closed_) return;
      if (Clock::now() >= self->deadline_)
        self->closeAll();
      else
        self->armTimer();
    });
  }
  void touch() { setDeadline(core_.config.idle_timeout); }

  // --- reading and writing -------------------------------------------------

  void readClient(std::function<void(bool)> next) {
    client_->readSome(asio::buffer(cbuf_), [self = shared_from_this(), next = std::move(next)](
                                               const asio::error_code& ec, size_t n) {
      if (self->closed_) return;
      if (!ec) self->cin_.append(self->cbuf_.data(), n);
      next(!ec);
    });
  }
  void readUpstream(std::function<void(bool)> next) {
    uint64_t gen = upstream_gen_;
    upstream_->readSome(asio::buffer(ubuf_),
                        [self = shared_from_this(), gen, next = std::move(next)](
                            const asio::error_code& ec, size_t n) {
                          if (self->closed_ || gen != self->upstream_gen_) return;
                          if (!ec) self->uin_.append(self->ubuf_.data(), n);
                          next(!ec);
                        });
  }

  struct Pending {
    std::string bytes;
    std::function<void()> done;
  };

  void sendClient(std::string bytes, std::function<void()> done = {}) {
    client_q_.push_back({std::move(bytes), std::move(done)});
    if (!client_writing_) writeNextClient();
  }
  void writeNextClient() {
    if (client_q_.empty()) {
      if (close_after_flush_) lingerClose();
      return;
    }
    client_writing_ = true;
    client_->write(asio::buffer(client_q_.front().bytes),
                   [self = shared_from_this()](const asio::error_code& ec, size_t) {
                     if (self->closed_) return;
                     if (ec) return self->closeAll();
                     std::function<void()> done = std::move(self->client_q_.front().done);
                     self->client_q_.pop_front();
                     self->client_writing_ = false;
                     if (done) done();
                     if (!self->client_writing_ && !self->closed_) self->writeNextClient();
                   });
  }
  void sendUpstream(std::string bytes, std::function<void()> done = {}) {
    upstream_q_.push_back({std::move(bytes), std::move(done)});
    if (!upstream_writing_) writeNextUpstream();
  }
  void writeNextUpstream() {
    if (upstream_q_.empty()) return;
    upstream_writing_ = true;
    uint64_t gen = upstream_gen_;
    upstream_->write(asio::buffer(upstream_q_.front().bytes),
                     [self = shared_from_this(), gen](const asio::error_code& ec, size_t) {
                       if (self->closed_ || gen != self->upstream_gen_) return;
                       if (ec) return self->upstreamFailed("the server connection broke");
                       std::function<void()> done = std::move(self->upstream_q_.front().done);
                       self->upstream_q_.pop_front();
                       self->upstream_writing_ = false;
                       if (done) done();
                       if (!self->upstream_writing_ && !self->closed_) self->writeNextUpstream();
                     });
  }

  // Closes after what is queued for the client has been written; unread
  // client bytes are drained first so the reply is not lost to a reset.
  void closeAfterFlush() {
    close_after_flush_ = true;
    if (!client_writing_ && client_q_.empty()) lingerClose();
  }
  void lingerClose() {
    if (lingering_ || closed_) return;
    lingering_ = true;
    ++upstream_gen_;
    upstream_->close();
    client_->shutdownSend();
    setDeadline(std::min<std::chrono::milliseconds>(core_.config.idle_timeout,
                                                    std::chrono::milliseconds(2000)));
    drain(0);
  }
  void drain(size_t total) {
    client_->socket().async_read_some(
        asio::buffer(cbuf_),
        [self = shared_from_this(), total](const asio::error_code& ec, size_t n) {
          if (self->closed_) return;
          if (ec || total + n > 256 * 1024) return self->closeAll();
          self->drain(total + n);
        });
  }

  void refuse(int code, std::string_view reason) {
    sendClient(plainResponse(code, reason, reason));
    closeAfterFlush();
  }

  // A failure of the server side: an error page while the client has had
  // no reply to this request yet, else the connection ends.
  void upstreamFailed(const std::string& what) {
    if (!resend_.empty() && uin_.empty() && !response_started_) {
      upstream_->close();
      upstream_key_.clear();
      return forwardRequest(std::exchange(resend_, {}), false);
    }
    if (response_started_ || tunnelling_.load()) return closeAll();
    sendClient(errorPage(target_host_, what));
    closeAfterFlush();
  }

  // --- requests ------------------------------------------------------------

  void resetTransaction() {
    req_ = RequestHead();
    resp_ = ResponseHead();
    head_deadline_set_ = false;
    request_body_done_ = response_done_ = false;
    response_started_ = false;
    sent_own_continue_ = false;
    client_reply_posted_ = false;
    posted_request_.reset();
    posted_response_.reset();
    request_body_ = BodyReader();
  }

  void readRequestHead() {
    if (closed_ || close_after_flush_) return;
    if (cin_.empty()) {
      touch();
    } else if (!head_deadline_set_) {
      head_deadline_set_ = true;
      setDeadline(core_.config.header_timeout);
    }
    HeadParse p = parseRequestHead(cin_, core_.config.limits, &req_);
    switch (p.status) {
      case HeadStatus::kIncomplete:
        return readClient([self = shared_from_this()](bool ok) {
          if (ok) return self->readRequestHead();
          // The client went away; a half-sent head gets no answer.
          self->closeAll();
        });
      case HeadStatus::kLineTooLong:
        return refuse(414, "URI Too Long");
      case HeadStatus::kHeadTooLarge:
        return refuse(431, "Request Header Fields Too Large");
      case HeadStatus::kBad:
        return refuse(400, "Bad Request");
      case HeadStatus::kComplete:
        break;
    }
    cin_.erase(0, p.consumed);
    touch();
    req_method_ = std::string(req_.method());
    if (req_.method() == "CONNECT") return handleConnect();
    handleRequest();
  }

  bool filtering(unsigned bit) const {
    return events_ && !released_.load() && (filters_.load() & bit) != 0;
  }

  int callPart(PFObject* obj) {
    in_call_ = true;
    presented_ = obj;
    int verdict = core_.handler->onDataPartAvailable(id_, obj);
    presented_ = nullptr;
    in_call_ = false;
    return verdict;
  }
  void callWhole(PFObject* obj) {
    in_call_ = true;
    presented_ = obj;
    core_.handler->onDataAvailable(id_, obj);
    presented_ = nullptr;
    in_call_ = false;
  }

  // Routes a request by its target: absolute-form names the server; inside
  // a tunnel the server is the tunnel's; otherwise (a redirected connection)
  // the Host field names it.
  bool routeRequest(std::string_view method, std::string_view target, int minor,
                    const PFHeader& headers, std::string* forward_line) {
    AbsoluteTarget abs;
    std::string origin;
    if (parseAbsoluteTarget(target, &abs)) {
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
        const PFHeader::Field* host = headers.findFirstField("host");
        if (!host || !splitAuthority(host->value, 80, &target_host_, &target_port_)) return false;
        target_tls_ = false;
      }
      origin = std::string(target);
    } else {
      return false;
    }
    *forward_line =
        std::string(method) + " " + origin + " HTTP/1." + std::to_string(minor) + "\r\n";
    return true;
  }

  // The received header block as forwarded: Proxy-Connection goes.
  static std::string forwardedHeaderBlock(const std::string& block) {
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

  void handleRequest() {
    std::string forward_line;
    if (!routeRequest(req_.method(), req_.target(), req_.version_minor, req_.headers,
                      &forward_line))
      return refuse(400, "Bad Request");
    request_body_.start(req_.framing, req_.content_length);
    std::string head = forward_line + forwardedHeaderBlock(req_.header_block);

    int verdict = kPFPartPass;
    PFObjectPtr obj;
    if (filtering(kFilterBitHttp)) {
      obj = makeHttpObject(kPFObjectHttpRequest, req_.request_line, req_.header_block,
                           request_body_.peek(cin_));
      verdict = callPart(obj.get());
    }
    if (closed_) return;
    if (client_reply_posted_ || verdict == kPFPartBlock) return closeAfterFlush();
    if (verdict == kPFPartFilter) {
      obj->getStream(kPFStreamBody)->seek(0);
      obj->getStream(kPFStreamBody)->truncate();
      assembled_raw_.clear();
      assembled_ = std::move(obj);
      pending_head_ = std::move(head);
      if (req_.expect_continue && req_.framing != BodyFraming::kNone) {
        sent_own_continue_ = true;
        sendClient("HTTP/1.1 100 Continue\r\n\r\n");
      }
      return assembleRequestBody();
    }
    forwardRequest(std::move(head), /*body_follows=*/req_.framing != BodyFraming::kNone);
  }

  void assembleRequestBody() {
    std::string decoded;
    assembled_raw_ += request_body_.take(cin_, &decoded);
    PFStream* body = assembled_->getStream(kPFStreamBody);
    body->write(decoded);
    if (request_body_.bad()) return refuse(400, "Bad Request");
    if (request_body_.done()) {
      request_body_done_ = true;
      body->seek(0);
      callWhole(assembled_.get());
      if (closed_) return;
      assembled_.reset();
      if (client_reply_posted_ || !posted_request_) return closeAfterFlush();
      PFObjectPtr posted = std::move(posted_request_);
      std::string bytes;
      if (!serializePostedRequest(*posted, &bytes)) return refuse(400, "Bad Request");
      return forwardRequest(std::move(bytes), false);
    }
    if (body->size() > core_.config.max_assembled_body) {
      // Too large to hold: the rest passes uninspected.
      assembled_.reset();
      return forwardRequest(std::move(pending_head_) + std::exchange(assembled_raw_, {}), true);
    }
    touch();
    readClient([self = shared_from_this()](bool ok) {
      if (!ok) return self->closeAll();
      self->assembleRequestBody();
    });
  }

  bool serializePostedRequest(const PFObject& obj, std::string* out) {
    std::string_view line = obj.getStream(kPFStreamStatus)->view();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    int minor = line.substr(sp2 + 1) == "HTTP/1.0" ? 0 : 1;
    PFHeader headers;
    headers.parseString(obj.getStream(kPFStreamHeader)->view());
    std::string forward_line;
    if (!routeRequest(line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), minor, headers,
                      &forward_line))
      return false;
    std::string_view body = obj.getStream(kPFStreamBody)->view();
    headers.removeFields("content-length");
    headers.removeFields("transfer-encoding");
    headers.removeFields("proxy-connection");
    headers.removeFields("expect");
    std::string_view method = line.substr(0, sp1);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      headers.addField("Content-Length", std::to_string(body.size()));
    *out = forward_line + headers.toString();
    out->append(body);
    return true;
  }

  void forwardRequest(std::string head, bool body_follows) {
    if (!body_follows) request_body_done_ = true;
    connectUpstream([self = shared_from_this(), head = std::move(head), body_follows]() mutable {
      // A request sent whole can be sent again if a kept-alive server
      // connection turns out to have been closed meanwhile.
      self->resend_ = body_follows || !self->upstream_reused_ ? std::string() : head;
      self->sendUpstream(std::move(head));
      self->readResponseHead();
      if (body_follows) self->pumpRequestBody();
    });
  }

  void pumpRequestBody() {
    if (closed_) return;
    std::string raw = request_body_.take(cin_, nullptr);
    if (request_body_.bad()) {
      if (!response_started_) return refuse(400, "Bad Request");
      return closeAll();
    }
    if (!raw.empty()) {
      touch();
      return sendUpstream(std::move(raw), [self = shared_from_this()] { self->pumpRequestBody(); });
    }
    if (request_body_.done()) {
      request_body_done_ = true;
      return maybeFinish();
    }
    if (response_done_) return;  // the server answered early; maybeFinish has closed
    readClient([self = shared_from_this()](bool ok) {
      if (!ok) return self->closeAll();
      self->pumpRequestBody();
    });
  }

  // --- server connection ---------------------------------------------------

  // A request for the proxy itself would come back to it again and again.
  bool targetsThisProxy() const {
    if (target_port_ != core_.port) return false;
    if (equalsIgnoreAsciiCase(target_host_, "localhost")) return true;
    asio::error_code ec;
    asio::ip::address addr = asio::ip::make_address(target_host_, ec);
    return !ec && (addr.is_loopback() || addr.is_unspecified());
  }

  void connectUpstream(std::function<void()> then) {
    if (targetsThisProxy()) {
      sendClient(plainResponse(508, "Loop Detected", "Loop Detected"));
      return closeAfterFlush();
    }
    std::string key = target_host_ + ":" + std::to_string(target_port_) + (target_tls_ ? "s" : "");
    upstream_reused_ = key == upstream_key_ && upstream_->socket().is_open();
    if (upstream_reused_) return then();
    upstream_->close();
    ++upstream_gen_;
    upstream_ = std::make_unique<Transport>(strand_);
    upstream_q_.clear();
    upstream_writing_ = false;
    uin_.clear();
    upstream_key_.clear();
    touch();
    resolver_.async_resolve(
        target_host_, std::to_string(target_port_),
        [self = shared_from_this(), key, then = std::move(then)](
            const asio::error_code& ec, tcp::resolver::results_type results) mutable {
          if (self->closed_) return;
          if (ec) return self->upstreamFailed("Cannot find the server " + self->target_host_);
          asio::async_connect(self->upstream_->socket(), results,
                              [self, key, then = std::move(then)](const asio::error_code& ec,
                                                                  const tcp::endpoint&) mutable {
                                if (self->closed_) return;
                                if (ec)
                                  return self->upstreamFailed("Cannot connect to " +
                                                              self->target_host_ + ": " +
                                                              ec.message());
                                asio::error_code ignored;
                                self->upstream_->socket().set_option(tcp::no_delay(true), ignored);
                                if (!self->target_tls_) {
                                  self->upstream_key_ = key;
                                  return then();
                                }
                                self->upstreamHandshake(std::move(key), std::move(then));
                              });
        });
  }

  void upstreamHandshake(std::string key, std::function<void()> then) {
    upstream_->startTls(core_.client_tls);
    SSL* ssl = upstream_->tls().native_handle();
    if (isIpLiteral(target_host_)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target_host_.c_str());
      SSL_set1_host(ssl, target_host_.c_str());
    }
    std::string session_key = target_host_ + ":" + std::to_string(target_port_);
    if (SSL_SESSION* resume = core_.upstream_sessions->take(session_key)) {
      SSL_set_session(ssl, resume);
      SSL_SESSION_free(resume);
    }
    SSL_set_ex_data(ssl, upstreamSlotIndex(),
                    new UpstreamSessionSlot{core_.upstream_sessions, std::move(session_key)});
    touch();
    upstream_->tls().async_handshake(
        asio::ssl::stream_base::client, [self = shared_from_this(), key = std::move(key),
                                         then = std::move(then)](const asio::error_code& ec) {
          if (self->closed_) return;
          if (ec) {
            long result = SSL_get_verify_result(self->upstream_->tls().native_handle());
            std::string why = result != X509_V_OK ? X509_verify_cert_error_string(result)
                                                  : "TLS handshake failed: " + ec.message();
            return self->upstreamFailed("Veltrisko did not open " + self->target_host_ +
                                        " because its certificate could not be verified: " + why);
          }
          self->upstream_key_ = key;
          then();
        });
  }

  // --- responses -----------------------------------------------------------

  void readResponseHead() {
    if (closed_) return;
    resp_ = ResponseHead();
    HeadParse p = parseResponseHead(uin_, core_.config.limits, req_method_, &resp_);
    if (p.status == HeadStatus::kIncomplete) {
      touch();
      return readUpstream([self = shared_from_this()](bool ok) {
        if (ok) return self->readResponseHead();
        self->upstreamFailed("The server " + self->target_host_ + " closed the connection");
      });
    }
    if (p.status != HeadStatus::kComplete)
      return upstreamFailed("The server " + target_host_ + " sent an invalid response");
    uin_.erase(0, p.consumed);
    resend_.clear();
    if (resp_.status < 200 && resp_.status != 101) {
      if (!(resp_.status == 100 && sent_own_continue_))
        sendClient(resp_.status_line + resp_.header_block);
      return readResponseHead();
    }
    response_started_ = true;
    if (resp_.status == 101) {
      if (!req_.upgrade) return closeAll();
      sendClient(resp_.status_line + resp_.header_block);
      return startTunnel();
    }
    response_body_.start(resp_.framing, resp_.content_length);

    int verdict = kPFPartPass;
    PFObjectPtr obj;
    if (filtering(kFilterBitHttp)) {
      obj = makeHttpObject(kPFObjectHttpResponse, resp_.status_line, resp_.header_block,
                           response_body_.peek(uin_));
      verdict = callPart(obj.get());
    }
    if (closed_) return;
    if (client_reply_posted_ || verdict == kPFPartBlock) return closeAfterFlush();
    if (verdict == kPFPartFilter) {
      obj->getStream(kPFStreamBody)->seek(0);
      obj->getStream(kPFStreamBody)->truncate();
      assembled_ = std::move(obj);
      assembled_raw_.clear();
      return assembleResponseBody();
    }
    sendClient(resp_.status_line + resp_.header_block);
    relayResponseBody();
  }

  void relayResponseBody() {
    if (closed_) return;
    std::string raw = response_body_.take(uin_, nullptr);
    if (response_body_.bad()) return closeAll();
    if (!raw.empty()) {
      touch();
      return sendClient(std::move(raw), [self = shared_from_this()] { self->relayResponseBody(); });
    }
    if (response_body_.done()) return responseFinished();
    readUpstream([self = shared_from_this()](bool ok) {
      if (ok) return self->relayResponseBody();
      // The end of a body delimited by the close; otherwise a cut response.
      if (self->resp_.framing == BodyFraming::kUntilClose) return self->responseFinished();
      self->closeAll();
    });
  }

  void assembleResponseBody() {
    std::string decoded;
    assembled_raw_ += response_body_.take(uin_, &decoded);
    PFStream* body = assembled_->getStream(kPFStreamBody);
    body->write(decoded);
    if (response_body_.bad()) return closeAll();
    if (response_body_.done()) return wholeResponse();
    if (body->size() > core_.config.max_assembled_body) {
      assembled_.reset();
      sendClient(resp_.status_line + resp_.header_block + std::exchange(assembled_raw_, {}));
      return relayResponseBody();
    }
    touch();
    readUpstream([self = shared_from_this()](bool ok) {
      if (ok) return self->assembleResponseBody();
      if (self->resp_.framing == BodyFraming::kUntilClose) return self->wholeResponse();
      self->closeAll();
    });
  }

  void wholeResponse() {
    assembled_->getStream(kPFStreamBody)->seek(0);
    callWhole(assembled_.get());
    if (closed_) return;
    assembled_.reset();
    if (client_reply_posted_ || !posted_response_) return closeAfterFlush();
    PFObjectPtr posted = std::move(posted_response_);
    PFHeader headers;
    headers.parseString(posted->getStream(kPFStreamHeader)->view());
    headers.removeFields("content-length");
    headers.removeFields("transfer-encoding");
    bool bodiless =
        resp_.status < 200 || resp_.status == 204 || resp_.status == 304 || req_method_ == "HEAD";
    std::string_view body = posted->getStream(kPFStreamBody)->view();
    if (!bodiless) headers.addField("Content-Length", std::to_string(body.size()));
    std::string bytes(posted->getStream(kPFStreamStatus)->view());
    bytes += headers.toString();
    if (!bodiless) bytes.append(body);
    sendClient(std::move(bytes));
    // The body is now framed by its length, so an until-close body no longer
    // forces the client connection to end.
    if (resp_.framing == BodyFraming::kUntilClose) {
      resp_.framing = BodyFraming::kLength;
      upstream_->close();
      upstream_key_.clear();
    }
    responseFinished();
  }

  void responseFinished() {
    response_done_ = true;
    if (resp_.connection_close) {
      upstream_->close();
      upstream_key_.clear();
    }
    maybeFinish();
  }

  void maybeFinish() {
    if (!response_done_) return;
    if (!request_body_done_ || req_.connection_close || resp_.framing == BodyFraming::kUntilClose) {
      return closeAfterFlush();
    }
    resetTransaction();
    readRequestHead();
  }

  // --- CONNECT and tunnels -------------------------------------------------

  void handleConnect() {
    if (in_tunnel_ || !splitAuthority(req_.target(), 443, &tunnel_host_, &tunnel_port_))
      return refuse(400, "Bad Request");
    target_host_ = tunnel_host_;
    target_port_ = tunnel_port_;
    target_tls_ = false;
    bool intercept = filtering(kFilterBitTls) && core_.intercept_tls.load() && core_.ca;
    if (filtering(kFilterBitProxy)) {
      PFObjectPtr obj(PFObject_create(kPFObjectTunnel, 1));
      obj->getStream(0)->write(tunnel_host_);
      obj->getStream(0)->seek(0);
      int verdict = callPart(obj.get());
      if (closed_) return;
      if (client_reply_posted_ || verdict == kPFPartBlock) return closeAfterFlush();
      if (verdict != kPFPartFilter) intercept = false;
    }
    if (!intercept || !cin_.empty()) return openTunnel();
    sendClient("HTTP/1.1 200 Connection established\r\n\r\n");
    setDeadline(core_.config.header_timeout);
    client_->socket().async_wait(tcp::socket::wait_read,
                                 [self = shared_from_this()](const asio::error_code& ec) {
                                   if (self->closed_) return;
                                   if (ec) return self->closeAll();
                                   unsigned char first = 0;
                                   asio::error_code peek_ec;
                                   size_t n = self->client_->socket().receive(
                                       asio::buffer(&first, 1), tcp::socket::message_peek, peek_ec);
                                   if (peek_ec || n == 0) return self->closeAll();
                                   if (first == 0x16) return self->interceptTls();
                                   if ((first >= 'A' && first <= 'Z')) {
                                     // Plain HTTP inside the tunnel (a ws:// connection, say).
                                     self->in_tunnel_ = true;
                                     self->tunnel_tls_ = false;
                                     self->resetTransaction();
                                     return self->readRequestHead();
                                   }
                                   self->connectUpstream([self] { self->startTunnel(); });
                                 });
  }

  void openTunnel() {
    connectUpstream([self = shared_from_this()] {
      self->sendClient("HTTP/1.1 200 Connection established\r\n\r\n");
      self->startTunnel();
    });
  }

  void interceptTls() {
    Result<std::shared_ptr<const LeafCertificate>> leaf = core_.ca->leafFor(tunnel_host_);
    if (!leaf.isOk()) return closeAll();
    leaf_ = *leaf;
    client_->startTls(core_.server_tls);
    SSL* ssl = client_->tls().native_handle();
    setHostSessionContext(ssl, tunnel_host_);
    if (SSL_use_certificate(ssl, leaf_->certificate.get()) != 1 ||
        SSL_use_PrivateKey(ssl, leaf_->key.get()) != 1)
      return closeAll();
    setDeadline(core_.config.header_timeout);
    client_->tls().async_handshake(asio::ssl::stream_base::server,
                                   [self = shared_from_this()](const asio::error_code& ec) {
                                     if (self->closed_) return;
                                     if (ec) return self->closeAll();
                                     self->in_tunnel_ = true;
                                     self->tunnel_tls_ = true;
                                     self->resetTransaction();
                                     self->readRequestHead();
                                   });
  }

  // Relays bytes both ways until both sides have ended.
  void startTunnel() {
    tunnelling_.store(true);
    touch();
    if (!uin_.empty()) sendClient(std::exchange(uin_, {}));
    if (!cin_.empty()) sendUpstream(std::exchange(cin_, {}));
    pumpClientToServer();
    pumpServerToClient();
  }
  void pumpClientToServer() {
    readClient([self = shared_from_this()](bool ok) {
      if (!ok) {
        self->client_ended_ = true;
        self->upstream_->shutdownSend();
        if (self->server_ended_) self->closeAll();
        return;
      }
      self->touch();
      self->sendUpstream(std::exchange(self->cin_, {}), [self] { self->pumpClientToServer(); });
    });
  }
  void pumpServerToClient() {
    readUpstream([self = shared_from_this()](bool ok) {
      if (!ok) {
        self->server_ended_ = true;
        self->sendClient({}, [self] {
          self->client_->shutdownSend();
          if (self->client_ended_) self->closeAll();
        });
        return;
      }
      self->touch();
      self->sendClient(std::exchange(self->uin_, {}), [self] { self->pumpServerToClient(); });
    });
  }

  InterceptingProxy::Core& core_;
  const uint64_t id_;
  Strand strand_;
  std::unique_ptr<Transport> client_;
  std::unique_ptr<Transport> upstream_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  bool timer_running_ = false;
  uint64_t timer_gen_ = 0;
  uint64_t upstream_gen_ = 0;
  std::array<char, kReadChunk> cbuf_;
  std::array<char, kReadChunk> ubuf_;
  std::string cin_, uin_;
  std::deque<Pending> client_q_, upstream_q_;
  bool client_writing_ = false, upstream_writing_ = false;
  bool close_after_flush_ = false, lingering_ = false, closed_ = false;

  std::unique_ptr<TcpConnectionRecord> record_;
  bool events_ = false;
  std::atomic<bool> released_{false};
  std::atomic<unsigned> filters_{0};
  std::atomic<bool> tunnelling_{false};
  bool client_ended_ = false, server_ended_ = false;

  bool in_tunnel_ = false, tunnel_tls_ = false;
  std::string tunnel_host_;
  uint16_t tunnel_port_ = 0;
  std::shared_ptr<const LeafCertificate> leaf_;

  std::string target_host_;
  uint16_t target_port_ = 0;
  bool target_tls_ = false;
  std::string upstream_key_;
  bool upstream_reused_ = false;
  std::string resend_;

  RequestHead req_;
  std::string req_method_;
  ResponseHead resp_;
  bool head_deadline_set_ = false;
  BodyReader request_body_, response_body_;
  bool request_body_done_ = false, response_done_ = false, response_started_ = false;
  bool sent_own_continue_ = false;
  PFObjectPtr assembled_;
  std::string assembled_raw_, pending_head_;

  bool in_call_ = false;
  const PFObject* presented_ = nullptr;
  bool client_reply_posted_ = false;
  PFObjectPtr posted_request_, posted_response_;
};

}  // namespace

void InterceptingProxy::Core::accept() {
  Strand strand = asio::make_strand(io);
  acceptor.async_accept(strand, [this, strand](const asio::error_code& ec, tcp::socket socket) {
    if (stopping.load() || !acceptor.is_open()) return;
    if (ec) accept_failures.fetch_add(1);
    if (!ec) {
      if (active.load() >= config.max_connections) {
        asio::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<Session>(*this, strand, std::move(socket));
        asio::dispatch(strand, [session] { session->start(); });
      }
    }
    accept();
  });
}

InterceptingProxy::InterceptingProxy(ProxyConfig config, PFEvents* handler,
                                     CertificateAuthority* ca)
    : core_(std::make_unique<Core>(std::move(config), handler, ca)) {}

InterceptingProxy::~InterceptingProxy() { stop(); }

Status InterceptingProxy::start() {
  Core& c = *core_;
  // Browsers get HTTP/1.1 over TLS 1.2 or later under the minted leaf.
  SSL_CTX* server = c.server_tls.native_handle();
  SSL_CTX_set_min_proto_version(server, TLS1_2_VERSION);
  SSL_CTX_set_options(server, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(server, selectHttp11, nullptr);
  // Browsers may resume (tickets, or the session cache for TLS 1.2); each
  // connection's session id context names its host (setHostSessionContext).
  SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(server, 4096);
  // Servers are verified: chain against the trust store, host name per
  // connection (SSL_set1_host), TLS 1.2 or later.
  SSL_CTX* client = c.client_tls.native_handle();
  SSL_CTX_set_min_proto_version(client, TLS1_2_VERSION);
  SSL_CTX_set_options(client, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(client, kAlpn, sizeof kAlpn - 1);
  // Resumption: sessions are kept per host and port (UpstreamSessionCache),
  // not in OpenSSL's own cache.
  SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(client, storeUpstreamSession);
  c.client_tls.set_verify_mode(asio::ssl::verify_peer);
  asio::error_code ec;
  if (c.config.trust_store_file.empty() && c.config.trust_store_dir.empty()) {
    c.client_tls.set_default_verify_paths(ec);
  } else {
    if (!c.config.trust_store_file.empty())
      c.client_tls.load_verify_file(c.config.trust_store_file, ec);
    if (!ec && !c.config.trust_store_dir.empty())
      c.client_tls.add_verify_path(c.config.trust_store_dir, ec);
  }
  if (ec) return Status::ioError("cannot load the trust store: " + ec.message());

  asio::ip::address addr = asio::ip::make_address(c.config.listen_address, ec);
  if (ec) return Status::invalidArgument("bad listen address " + c.config.listen_address);
  tcp::endpoint ep(addr, c.config.port);
  c.acceptor.open(ep.protocol(), ec);
  if (!ec) c.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) c.acceptor.bind(ep, ec);
  if (!ec) c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    c.acceptor.close(ignored);
    return Status::unavailable("cannot listen on " + c.config.listen_address + ":" +
                               std::to_string(c.config.port) + ": " + ec.message());
  }
  c.port = c.acceptor.local_endpoint(ec).port();
  c.work.emplace(asio::make_work_guard(c.io));
  c.accept();
  int n = c.config.worker_threads > 0
              ? c.config.worker_threads
              : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    c.threads.emplace_back([&c] {
      if (c.handler) c.handler->threadStarted();
      c.io.run();
      if (c.handler) c.handler->threadEnded();
    });
  }
  return Status::ok();
}

void InterceptingProxy::stop() {
  Core& c = *core_;
  if (c.threads.empty()) return;
  c.stopping.store(true);
  asio::post(c.io, [&c] {
    asio::error_code ignored;
    c.acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Session>> mine;
  {
    EndpointTable& t = endpoints();
    std::lock_guard lock(t.mu);
    for (auto& [id, weak] : t.map) {
      std::shared_ptr<Session> s = weak.lock();
      if (s && s->core() == &c) mine.push_back(std::move(s));
    }
  }
  for (auto& s : mine) asio::post(s->strand(), [s] { s->closeAll(); });
  mine.clear();
  c.work.reset();
  // Closed sessions finish their pending operations quickly; the bound keeps
  // a stuck name lookup from holding the stop.
  for (int i = 0; i < 200 && c.active.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.io.stop();
  for (std::thread& t : c.threads) t.join();
  c.threads.clear();
}

uint16_t InterceptingProxy::port() const { return core_->port; }

void InterceptingProxy::addRule(const NF_RULE& rule, bool to_head) {
  std::lock_guard lock(core_->rules_mu);
  if (to_head)
    core_->rules.insert(core_->rules.begin(), rule);
  else
    core_->rules.push_back(rule);
}

void InterceptingProxy::setInterceptTls(bool on) { core_->intercept_tls.store(on); }

size_t InterceptingProxy::activeConnections() const { return core_->active.load(); }
size_t InterceptingProxy::connectionCap() const { return core_->config.max_connections; }
uint64_t InterceptingProxy::acceptFailures() const { return core_->accept_failures.load(); }

// --- endpoint calls ---------------------------------------------------------

NfStatus nf_tcpDisableFiltering(uint64_t id) {
  std::shared_ptr<Session> s = findSession(id);
  if (!s) return kNfStatusInvalidEndpoint;
  s->release();
  return kNfStatusSuccess;
}

int pf_addFilter(uint64_t id, int type, uint32_t, int, int) {
  unsigned bit = type == kPFFilterTls     ? kFilterBitTls
                 : type == kPFFilterHttp  ? kFilterBitHttp
                 : type == kPFFilterProxy ? kFilterBitProxy
                                          : 0;
  std::shared_ptr<Session> s = findSession(id);
  if (!s || bit == 0) return 0;
  s->addFilter(bit);
  return 1;
}

int pf_canDisableFiltering(uint64_t id) {
  std::shared_ptr<Session> s = findSession(id);
  return s && s->canDisableFiltering() ? 1 : 0;
}

// Where a posted object goes: a type-201 object to the client (one the
// handler created is written as it is, and the connection ends after it when
// it says "Connection: close" or has no length); the type-201 or type-200
// object presented to onDataAvailable goes on to the client or the server,
// re-framed by the length of its body. Anything else is not taken.
int pf_postObject(uint64_t id, PFObject* object) {
  if (!object) return 0;
  std::shared_ptr<Session> s = findSession(id);
  if (!s) return 0;
  if (s->strand().running_in_this_thread()) return s->acceptPost(*object, true) ? 1 : 0;
  if (object->type() != kPFObjectHttpResponse) return 0;
  std::shared_ptr<PFObject> copy = object->clone();
  asio::post(s->strand(), [s, copy] { s->acceptPost(*copy, false); });
  return 1;
}

NfStatus nf_tcpPostSend(uint64_t id, const char* buf, int len) {
  std::shared_ptr<Session> s = findSession(id);
  if (!s) return kNfStatusInvalidEndpoint;
  if (len < 0 || (!buf && len)) return kNfStatusFail;
  asio::post(s->strand(), [s, bytes = std::string(buf, size_t(len))]() mutable {
    s->injectToServer(std::move(bytes));
  });
  return kNfStatusSuccess;
}

NfStatus nf_tcpPostReceive(uint64_t id, const char* buf, int len) {
  std::shared_ptr<Session> s = findSession(id);
  if (!s) return kNfStatusInvalidEndpoint;
  if (len < 0 || (!buf && len)) return kNfStatusFail;
  asio::post(s->strand(), [s, bytes = std::string(buf, size_t(len))]() mutable {
    s->injectToClient(std::move(bytes));
  });
  return kNfStatusSuccess;
}

NfStatus nf_tcpSetConnectionState(uint64_t id, int) {
  return findSession(id) ? kNfStatusSuccess : kNfStatusInvalidEndpoint;
}

}  // namespace veltrisko
