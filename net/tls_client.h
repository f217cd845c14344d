#pragma once

// The one TLS client of this program: the proxy's connections to servers and
// the download client both open TLS through a TlsClientContext, so servers are
// verified the same way everywhere.

#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"

struct ssl_ctx_st;
struct ssl_st;

namespace veltrisko::net {

class TlsSessionCache;

// TlsClientContext: TLS 1.2 or later, offering HTTP/1.1 by ALPN; every
// server is verified as browsers verify it: the chain against the trust
// store, the validity dates, and the host name or IP address against the
// certificate's subjectAltName only (the subject's common name never counts;
// wildcards cover one whole label). Sessions of verified connections are kept
// per host and port and offered only to that host and port again.
//
// Thread-safe: any number of threads may make connections from one context.
class TlsClientContext {
 public:
  struct Options {
    // Trusted certificate authorities: a PEM bundle and/or a hashed folder.
    // Both empty: the system's store (SSL_CERT_FILE and SSL_CERT_DIR apply).
    std::string trust_file;
    std::string trust_dir;
  };

  static Result<std::shared_ptr<TlsClientContext>> create(const Options& options);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // A new client connection state for `host` (a DNS name or an IP literal)
  // and `port`, set to verify that server, with a kept session to resume
  // when there is one. The caller owns it: SSL_free it, or hand it to a
  // stream that takes it over. Null when OpenSSL cannot make one.
  ssl_st* newConnection(const std::string& host, uint16_t port);

  ssl_ctx_st* native() const { return ctx_; }

 private:
  TlsClientContext(ssl_ctx_st* ctx, std::shared_ptr<TlsSessionCache> sessions);
  ssl_ctx_st* ctx_;
  std::shared_ptr<TlsSessionCache> sessions_;
};

// Why the server's certificate was refused on a connection whose handshake
// failed, in words ("certificate has expired", "hostname mismatch"); empty
// when the certificate was not what failed.
std::string certificateProblem(const ssl_st* ssl);

}  // namespace veltrisko::net
