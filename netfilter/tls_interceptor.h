#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "netfilter/transport.h"

namespace veltrisko {

class CertificateAuthority;

// TlsInterceptor: the TLS server the proxy shows a browser inside an
// intercepted tunnel. TLS 1.2 or later, HTTP/1.1 by ALPN, resumption by
// tickets and a session cache, each connection under a leaf certificate
// minted for its host by the installation's own root; a session made for
// one host never resumes for another.
//
// Thread-safe once made.
class TlsInterceptor {
 public:
  // `ca` must outlive the interceptor.
  static Result<std::unique_ptr<TlsInterceptor>> create(CertificateAuthority* ca);
  ~TlsInterceptor();
  TlsInterceptor(const TlsInterceptor&) = delete;
  TlsInterceptor& operator=(const TlsInterceptor&) = delete;

  // A server-side connection state for a tunnel to `host` (the caller owns
  // it), or an error when no certificate can name the host.
  Result<SSL*> serverConnection(const std::string& host);

 private:
  TlsInterceptor(CertificateAuthority* ca, SSL_CTX* ctx);
  CertificateAuthority* ca_;
  SSL_CTX* ctx_;
};

// What a browser sends first inside a tunnel it asked for.
enum class TunnelStart { kTls, kHttp, kOther };
TunnelStart classifyTunnelStart(unsigned char first_byte);

}  // namespace veltrisko
