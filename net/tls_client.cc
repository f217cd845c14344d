#include "net/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace veltrisko::net {

// Sessions kept per "host:port", so that a connection to a server can resume
// instead of repeating the full handshake and chain verification. A session
// is only ever offered to the host name and port it was verified for.
// Bounded: at most kMaxKeys servers, each with at most kPerKey sessions; the
// server least recently stored for goes first. TLS 1.3 tickets are offered
// once each (a resumed handshake brings new ones); TLS 1.2 sessions stay until
// replaced.
class TlsSessionCache {
 public:
  static constexpr size_t kMaxKeys = 1024;
  static constexpr size_t kPerKey = 4;

  ~TlsSessionCache() {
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

namespace {

// What a connection carries so that its new sessions land under the right
// key: the cache and "host:port".
struct SessionSlot {
  std::shared_ptr<TlsSessionCache> cache;
  std::string key;
};

void freeSessionSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionSlot*>(ptr);
}

int sessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionSlot);
  return index;
}

// New sessions (TLS 1.3 tickets arrive after the handshake) are kept only
// from connections whose chain and host name were verified.
int storeSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, sessionSlotIndex()));
  if (slot == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
      !SSL_SESSION_is_resumable(session))
    return 0;
  // A copy: the connection's own session is marked unresumable should the
  // connection later end in an error, which says nothing about the ticket.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) slot->cache->put(slot->key, copy);
  return 0;
}

// Host names are matched against the alternative names only, as browsers do.
constexpr unsigned kHostFlags =
    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

std::string openSslError() {
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(err, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::create(const Options& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Status::internal("TLS context: " + openSslError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx), kHostFlags);
  // Resumption goes through the per-server cache, not OpenSSL's own.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, storeSession);
  int loaded = 1;
  if (options.trust_file.empty() && options.trust_dir.empty()) {
    loaded = SSL_CTX_set_default_verify_paths(ctx);
  } else {
    loaded = SSL_CTX_load_verify_locations(
        ctx, options.trust_file.empty() ? nullptr : options.trust_file.c_str(),
        options.trust_dir.empty() ? nullptr : options.trust_dir.c_str());
  }
  if (loaded != 1) {
    std::string why = openSslError();
    SSL_CTX_free(ctx);
    return Status::unavailable("cannot load the trust store: " + why);
  }
  return std::shared_ptr<TlsClientContext>(
      new TlsClientContext(ctx, std::make_shared<TlsSessionCache>()));
}

TlsClientContext::TlsClientContext(SSL_CTX* ctx, std::shared_ptr<TlsSessionCache> sessions)
    : ctx_(ctx), sessions_(std::move(sessions)) {}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

SSL* TlsClientContext::newConnection(const std::string& host, uint16_t port) {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return nullptr;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
  // An IP literal is checked against the IP addresses of the certificate and
  // is never sent as a server name; anything else is a host name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return nullptr;
    }
  }
  std::string key = host + ":" + std::to_string(port);
  if (SSL_SESSION* resume = sessions_->take(key)) {
    SSL_set_session(ssl, resume);
    SSL_SESSION_free(resume);
  }
  SSL_set_ex_data(ssl, sessionSlotIndex(), new SessionSlot{sessions_, std::move(key)});
  return ssl;
}

std::string certificateProblem(const SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace veltrisko::net
