#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "netfilter/proxy_test_fixture.h"

namespace veltrisko {
namespace {

using testing_support::CertFiles;
using testing_support::CertSpec;
using testing_support::makeCertificate;
using testing_support::OriginServer;
using testing_support::ProxyFixture;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProxyTlsTest : public ProxyFixture {
 protected:
  void SetUp() override {
    test_ca_ = makeCertificate(tmp_.path(), "test_ca",
                               CertSpec{"Veltrisko Test Origin CA", "", -1, 30, true});
    CertFiles leaf = makeCertificate(
        tmp_.path(), "origin", CertSpec{"127.0.0.1", "IP:127.0.0.1", -1, 30, false}, test_ca_);
    tls_origin_ = std::make_unique<OriginServer>(leaf);
    ProxyConfig config;
    config.trust_store_file = test_ca_.cert;
    startProxy(config);
    our_root_ = ca_->certificatePath().string();
  }
  void interceptTunnels() {
    handler_.part_policy = [](uint64_t, PFObject* o) {
      return o->type() == kPFObjectTunnel ? kPFPartFilter : kPFPartPass;
    };
  }

  CertFiles test_ca_;
  std::string our_root_;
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
};

TEST_F(ProxyTlsTest, ServerThatFailsVerificationIsNeverShownAsTrusted) {
  CertFiles stranger_ca =
      makeCertificate(tmp_.path(), "stranger_ca", CertSpec{"Stranger CA", "", -1, 30, true});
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
  };
  interceptTunnels();
  for (const BadServer& bad : kBad) {
    SCOPED_TRACE(bad.name);
    CertFiles issuer = bad.from_test_ca                            ? test_ca_
                       : std::string(bad.name) == "untrusted_root" ? stranger_ca
                                                                   : CertFiles{};
    CertFiles leaf = makeCertificate(tmp_.path(), bad.name, bad.shape, issuer);
    OriginServer server(leaf);
    auto r = curl({"-i", "--cacert", our_root_, originUrl(server, "/hello", "https")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(bad.reason), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hello from origin"), std::string::npos);
    EXPECT_TRUE(server.requestLines().empty());
  }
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
