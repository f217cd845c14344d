#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "netfilter/proxy_test_fixture.h"

namespace veltrisko {
namespace {

using testing_support::CertFiles;
using testing_support::CertSpec;
using testing_support::makeCertificate;
using testing_support::OriginServer;
using testing_support::ProxyFixture;
using testing_support::RawClient;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One HTTPS request through the proxy's CONNECT by a browser that can resume:
// offers `offer` (may be null) and reports whether the handshake resumed and
// the session it ends with (owned by the caller).
struct BrowserVisit {
  bool ok = false;
  bool resumed = false;
  std::string reply;
  SSL_SESSION* session = nullptr;
};
// Keeps the latest session a visit's connection was given (a copy: ending
// the connection without close_notify marks the connection's own unresumable).
int keepVisitSession(SSL* ssl, SSL_SESSION* session) {
  auto* v = static_cast<BrowserVisit*>(SSL_get_app_data(ssl));
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) {
    SSL_SESSION_free(v->session);
    v->session = copy;
  }
  return 0;
}
BrowserVisit visitThroughProxy(uint16_t proxy_port, const std::string& root,
                               const std::string& host, uint16_t port, SSL_SESSION* offer) {
  BrowserVisit v;
  RawClient raw(proxy_port);
  if (!raw.connected()) return v;
  timeval limit{10, 0};
  setsockopt(raw.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(raw.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string authority = host + ":" + std::to_string(port);
  if (!raw.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) return v;
  std::string answer = raw.readUntil("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return v;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, root.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keepVisitSession);
  SSL* ssl = SSL_new(ctx);
  SSL_set_app_data(ssl, &v);
  SSL_set_fd(ssl, raw.fd());
  // No SNI: the client would hold back a session made under another server
  // name, and the point is to see the proxy refuse it.
  SSL_set1_host(ssl, host.c_str());
  if (offer) SSL_set_session(ssl, offer);
  if (SSL_connect(ssl) == 1) {
    v.resumed = SSL_session_reused(ssl) == 1;
    std::string get = "GET /hello HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, get.data(), int(get.size())) == int(get.size())) {
      char buf[4096];
      for (int i = 0; i < 1000; ++i) {  // until the proxy closes
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        v.reply.append(buf, size_t(n));
      }
      v.ok = v.reply.find("hello from origin") != std::string::npos;
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return v;
}

class ProxyTlsTest : public ProxyFixture {
 protected:
  void SetUp() override {
    startProxy(withTlsOrigin("127.0.0.1", "IP:127.0.0.1"));
  }
};

TEST_F(ProxyTlsTest, TunnelPassesTheServersOwnTls) {
  auto r = curl({"--cacert", test_ca_.cert, originUrl(*tls_origin_, "/hello", "https")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello from origin");
  auto seen = handler_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, kPFObjectTunnel);
  EXPECT_EQ(seen[0].stream0, "127.0.0.1");
}

TEST_F(ProxyTlsTest, InterceptedTunnelShowsRequestsUnderOurRoot) {
  interceptTunnels();
  // The browser offers h2; the proxy settles on HTTP/1.1.
  auto r = curl({"--http2", "--cacert", our_root_, originUrl(*tls_origin_, "/hello", "https"),
                 originUrl(*tls_origin_, "/chunked", "https")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello from originpart1part2");
  auto seen = handler_.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].type, kPFObjectTunnel);
  EXPECT_EQ(seen[1].type, kPFObjectHttpRequest);
  EXPECT_EQ(seen[1].stream0, "GET /hello HTTP/1.1\r\n");
  PFHeader h;
  h.parseString(seen[1].stream1);
  ASSERT_NE(h.findFirstField("Host"), nullptr);
  EXPECT_EQ(h.findFirstField("Host")->value, "127.0.0.1:" + std::to_string(tls_origin_->port()));
  EXPECT_EQ(seen[2].type, kPFObjectHttpResponse);
  EXPECT_EQ(tls_origin_->connections(), 1);

  // The origin's own root does not vouch for what the client now sees.
  auto other = curl({"--cacert", test_ca_.cert, originUrl(*tls_origin_, "/hello", "https")});
  EXPECT_EQ(other.exit_code, 60) << other.err;
}

TEST_F(ProxyTlsTest, BlockingInsideInterceptedTls) {
  handler_.part_policy = [](uint64_t id, PFObject* o) {
    if (o->type() == kPFObjectTunnel) return kPFPartFilter;
    if (o->type() == kPFObjectHttpRequest) {
      testing_support::FakeHandler::postNoContent(id);
      return kPFPartBlock;
    }
    return kPFPartPass;
  };
  auto r = curl({"-i", "--cacert", our_root_, originUrl(*tls_origin_, "/ads.js", "https")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(tls_origin_->requestLines().empty());
}

TEST_F(ProxyTlsTest, HttpsFilteringOffTunnelsEvenFilteredConnects) {
  interceptTunnels();
  proxy_->setInterceptTls(false);
  auto r = curl({"--cacert", test_ca_.cert, originUrl(*tls_origin_, "/hello", "https")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello from origin");
}

struct BadServer {
  const char* name;
  CertSpec shape;
  bool from_test_ca;
  const char* reason;
  const char* host = "127.0.0.1";  // the name the browser asks for
};

TEST_F(ProxyTlsTest, ServerThatFailsVerificationIsNeverShownAsTrusted) {
  CertFiles stranger_ca =
      makeCertificate(tmp_.str(), "stranger_ca", CertSpec{"Stranger CA", "", -1, 30, true});
  const BadServer kBad[] = {
      {"expired", {"127.0.0.1", "IP:127.0.0.1", -30, -1, false}, true, "certificate has expired"},
      {"self_signed",
       {"127.0.0.1", "IP:127.0.0.1", -1, 30, false},
       false,
       "self-signed certificate"},
      {"wrong_host",
       {"other.example", "DNS:other.example", -1, 30, false},
       true,
       "IP address mismatch"},
      {"untrusted_root",
       {"127.0.0.1", "IP:127.0.0.1", -1, 30, false},
       false,
       "unable to get local issuer certificate"},
      // Browsers ignore the subject's common name; only the alternative names count.
      {"name_only_in_subject",
       {"localhost", "", -1, 30, false},
       true,
       "hostname mismatch",
       "localhost"},
  };
  interceptTunnels();
  for (const BadServer& bad : kBad) {
    SCOPED_TRACE(bad.name);
    CertFiles issuer = bad.from_test_ca                            ? test_ca_
                       : std::string(bad.name) == "untrusted_root" ? stranger_ca
                                                                   : CertFiles{};
    CertFiles leaf = makeCertificate(tmp_.str(), bad.name, bad.shape, issuer);
    OriginServer server(leaf);
    std::string url =
        std::string("https://") + bad.host + ":" + std::to_string(server.port()) + "/hello";
    auto r = curl({"-i", "--cacert", our_root_, url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(bad.reason), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("certificate could not be verified"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hello from origin"), std::string::npos);
    EXPECT_TRUE(server.requestLines().empty());
  }
}

// A server that does not speak TLS: the handshake fails before any
// certificate is seen, and the error page says so rather than blaming one.
TEST_F(ProxyTlsTest, HandshakeFailureIsNamedAsSuch) {
  testing_support::LoopbackListener plain_server;
  ASSERT_TRUE(plain_server.ok());
  std::thread plain([&plain_server] {
    int fd = accept(plain_server.fd(), nullptr, nullptr);
    if (fd < 0) return;
    const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    close(fd);
  });
  interceptTunnels();
  auto r = curl({"-i", "--cacert", our_root_,
                 "https://127.0.0.1:" + std::to_string(plain_server.port()) + "/hello"});
  plain_server.stop();
  plain.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("certificate"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("secure connection"), std::string::npos) << r.out;
}

// A kept-alive server connection over TLS that the server has reset: the
// next request fails as it is written, while the read of its answer is
// already waiting. The request goes again on a new connection, and the old
// TLS stream outlives its pending operations (the sanitizer build catches a
// stream freed under them).
TEST_F(ProxyTlsTest, RequestIsSentAgainWhenAKeptAliveTlsConnectionWasReset) {
  RawClient c(proxyPort());
  ASSERT_TRUE(c.connected());
  const std::string base = "https://127.0.0.1:" + std::to_string(tls_origin_->port());
  ASSERT_TRUE(c.send("GET " + base + "/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.readUntil("hello from origin").find("hello from origin"), std::string::npos);
  tls_origin_->resetConnections();
  // Lets the reset arrive before the next request goes out on that connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(c.send("GET " + base + "/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.readUntil("hello from origin").find("hello from origin"), std::string::npos);
  EXPECT_EQ(tls_origin_->connections(), 2);
}

TEST_F(ProxyTlsTest, InterceptedHttpsResumesBothWaysButNeverAcrossHosts) {
  interceptTunnels();
  CertFiles leaf =
      makeCertificate(tmp_.str(), "two_names",
                      CertSpec{"localhost", "DNS:localhost,IP:127.0.0.1", -1, 30, false}, test_ca_);
  OriginServer origin(leaf);
  uint16_t port = origin.port();

  BrowserVisit first = visitThroughProxy(proxyPort(), our_root_, "127.0.0.1", port, nullptr);
  ASSERT_TRUE(first.ok) << first.reply;
  EXPECT_FALSE(first.resumed);
  ASSERT_NE(first.session, nullptr);
  EXPECT_EQ(origin.resumedHandshakes(), 0);

  // The same host again: the browser resumes with the proxy, the proxy with the origin.
  BrowserVisit second = visitThroughProxy(proxyPort(), our_root_, "127.0.0.1", port, first.session);
  ASSERT_TRUE(second.ok) << second.reply;
  EXPECT_TRUE(second.resumed);
  EXPECT_EQ(origin.connections(), 2);
  EXPECT_EQ(origin.resumedHandshakes(), 1);

  // Another name for the same server: neither side carries the session over.
  BrowserVisit other = visitThroughProxy(proxyPort(), our_root_, "localhost", port, first.session);
  ASSERT_TRUE(other.ok) << other.reply;
  EXPECT_FALSE(other.resumed);
  EXPECT_EQ(origin.connections(), 3);
  EXPECT_EQ(origin.resumedHandshakes(), 1);

  // That name's own sessions resume.
  BrowserVisit again = visitThroughProxy(proxyPort(), our_root_, "localhost", port, other.session);
  ASSERT_TRUE(again.ok) << again.reply;
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(origin.resumedHandshakes(), 2);

  for (SSL_SESSION* s : {first.session, second.session, other.session, again.session})
    SSL_SESSION_free(s);
}

// Each client connection makes one request and ends, as a browser's do
// after a blocked request: the server connection it opened serves the next
// client connection to the same server, unless credentials went over it or
// the server closed it meanwhile; never one to another name of the server.
TEST_F(ProxyTlsTest, ServerConnectionsServeLaterClientConnectionsToTheSameServerOnly) {
  auto waitKept = [this](size_t n) {
    for (int i = 0; i < 200 && proxy_->keptServerConnections() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return proxy_->keptServerConnections();
  };
  OriginServer plain;
  const std::string tls_base = "https://127.0.0.1:" + std::to_string(tls_origin_->port());
  const std::string plain_port = std::to_string(plain.port());
  struct Step {
    const char* what;
    std::string url;
    std::string extra_header;
    int tls_connections, plain_connections;  // at the origins after the step
    size_t kept;                             // by the proxy after the step
  };
  const Step steps[] = {
      {"first https", tls_base + "/hello", "", 1, 0, 1},
      {"https again", tls_base + "/hello", "", 1, 0, 1},
      {"with credentials", tls_base + "/hello", "Authorization: Basic dTpw\r\n", 1, 0, 0},
      {"after credentials", tls_base + "/hello", "", 2, 0, 1},
      {"plain by address", "http://127.0.0.1:" + plain_port + "/hello", "", 2, 1, 2},
      {"plain by name", "http://localhost:" + plain_port + "/hello", "", 2, 2, 3},
      {"plain by address again", "http://127.0.0.1:" + plain_port + "/hello", "", 2, 2, 3},
      {"client asks to close", tls_base + "/hello", "Connection: close\r\n", 2, 2, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    {
      RawClient c(proxyPort());
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(
          c.send("GET " + step.url + " HTTP/1.1\r\nHost: x\r\n" + step.extra_header + "\r\n"));
      EXPECT_NE(c.readUntil("hello from origin").find("hello from origin"), std::string::npos);
    }
    EXPECT_EQ(waitKept(step.kept), step.kept);
    EXPECT_EQ(tls_origin_->connections(), step.tls_connections);
    EXPECT_EQ(plain.connections(), step.plain_connections);
  }
  // A kept connection the server dropped is not used: the request still
  // gets its answer, over a new one.
  tls_origin_->resetConnections();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawClient c(proxyPort());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET " + tls_base + "/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.readUntil("hello from origin").find("hello from origin"), std::string::npos);
  EXPECT_EQ(tls_origin_->connections(), 3);
}

TEST_F(ProxyTlsTest, RootIsKeptPrivateAndReusedAndLeavesAreBoundedPerHost) {
  std::string folder = tmp_.file("ca");
  struct stat st {};
  ASSERT_EQ(stat((folder + "/root_ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = ca_->certificatePem();
  EXPECT_EQ(readFile(ca_->certificatePath()), pem);
  EXPECT_EQ(readFile(ca_->certificatePath()).find("PRIVATE"), std::string::npos);

  auto again = CertificateAuthority::openOrCreate(folder, "Another Name", 2);
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ((*again)->certificatePem(), pem);  // kept across starts
  EXPECT_EQ((*again)->subject(), "Veltrisko Test Root");

  // Leaves verify against the root, for the host they were made for.
  auto leaf = (*again)->leafFor("127.0.0.1");
  ASSERT_TRUE(leaf.isOk());
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, (*leaf)->certificate.get(), nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), "127.0.0.1");
  X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(root);

  EXPECT_FALSE((*again)->leafFor("bad host,DNS:evil").isOk());
  EXPECT_FALSE((*again)->leafFor("").isOk());
  auto a1 = (*again)->leafFor("a.example");
  EXPECT_EQ(a1->get(), (*again)->leafFor("a.example")->get());  // cached
  (void)(*again)->leafFor("b.example");
  (void)(*again)->leafFor("c.example");
  EXPECT_NE(a1->get(), (*again)->leafFor("a.example")->get());  // evicted: cache holds 2

  ASSERT_TRUE((*again)->setSubject("NetFilterSDK").isOk());
  EXPECT_EQ((*again)->subject(), "NetFilterSDK");
  EXPECT_NE(readFile((*again)->certificatePath()), pem);
}

}  // namespace
}  // namespace veltrisko
