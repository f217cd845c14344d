#include "netfilter/tls_interceptor.h"

#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <cstring>

#include "netfilter/cert_authority.h"

namespace veltrisko {
namespace {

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

// The session id context of a connection from a browser: which host it was
// intercepted for, so a session made for one host never resumes for another.
void setHostSessionContext(SSL* ssl, const std::string& host) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(host.data()), host.size(), digest);
  static_assert(SHA256_DIGEST_LENGTH <= SSL_MAX_SID_CTX_LENGTH);
  SSL_set_session_id_context(ssl, digest, SHA256_DIGEST_LENGTH);
}

}  // namespace

Result<std::unique_ptr<TlsInterceptor>> TlsInterceptor::create(CertificateAuthority* ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Status::internal("cannot make the TLS server context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx, selectHttp11, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, 4096);
  // One ticket per handshake: a browser spends one on its next connection,
  // which brings it a new one; a second was work for nothing on every
  // handshake.
  SSL_CTX_set_num_tickets(ctx, 1);
  return std::unique_ptr<TlsInterceptor>(new TlsInterceptor(ca, ctx));
}

TlsInterceptor::TlsInterceptor(CertificateAuthority* ca, SSL_CTX* ctx) : ca_(ca), ctx_(ctx) {}

TlsInterceptor::~TlsInterceptor() { SSL_CTX_free(ctx_); }

Result<SSL*> TlsInterceptor::serverConnection(const std::string& host) {
  Result<std::shared_ptr<const LeafCertificate>> leaf = ca_->leafFor(host);
  if (!leaf) return leaf.status();
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return Status::internal("cannot make a TLS connection state");
  setHostSessionContext(ssl, host);
  // The connection takes its own references to the certificate and the key.
  if (SSL_use_certificate(ssl, (*leaf)->certificate.get()) != 1 ||
      SSL_use_PrivateKey(ssl, (*leaf)->key.get()) != 1) {
    SSL_free(ssl);
    return Status::internal("cannot use the certificate minted for " + host);
  }
  return ssl;
}

TunnelStart classifyTunnelStart(unsigned char first_byte) {
  if (first_byte == 0x16) return TunnelStart::kTls;                       // a TLS handshake record
  if (first_byte >= 'A' && first_byte <= 'Z') return TunnelStart::kHttp;  // a method: ws:// and kin
  return TunnelStart::kOther;
}

}  // namespace veltrisko
