// A user's own proxy as the proxy's upstream: plain requests go to it in
// absolute form, TLS and tunnels through its CONNECT; a stand-in plays it.

#include <gtest/gtest.h>

#include "netfilter/proxy_test_fixture.h"

namespace veltrisko {
namespace {

using testing_support::CommandResult;
using testing_support::FakeHandler;
using testing_support::OriginServer;
using testing_support::ProxyFixture;
using testing_support::RawClient;
using testing_support::StandInProxy;

class ProxyChainTest : public ProxyFixture {
 protected:
  // The origin is made before startProxy because original_destination reads origin_->port(). Every
  // transparently redirected connection is sent to that plain origin, whatever its socket.
  void SetUp() override {
    ProxyConfig config = withTlsOrigin("localhost", "DNS:localhost");
    origin_ = std::make_unique<OriginServer>();
    config.transparent_port = 0;
    config.original_destination = [this](int) -> Result<TcpEnd> {
      return TcpEnd{"127.0.0.1", origin_->port()};
    };
    startProxy(config);
    proxy_->setUpstreamProxies(bothThrough(upstream_.port()));
  }

  static UpstreamProxies bothThrough(uint16_t port) {
    UpstreamProxies p;
    p.http = UpstreamProxy{"127.0.0.1", port};
    p.https = UpstreamProxy{"127.0.0.1", port};
    return p;
  }
  std::string tlsUrl(const std::string& path) {
    return "https://localhost:" + std::to_string(tls_origin_->port()) + path;
  }
  std::string connectLine() {
    return "CONNECT localhost:" + std::to_string(tls_origin_->port()) + " HTTP/1.1";
  }

  StandInProxy upstream_;
};

TEST_F(ProxyChainTest, EveryKindOfConnectionGoesThroughTheUsersProxy) {
  struct Case {
    const char* what;
    bool intercept;
    std::vector<std::string> curl_args;
    std::string proxy_sees;
  };
  const Case cases[] = {
      {"plain HTTP",
       false,
       {originUrl(*origin_, "/hello")},
       "GET " + originUrl(*origin_, "/hello") + " HTTP/1.1"},
      {"intercepted TLS", true, {"--cacert", our_root_, tlsUrl("/hello")}, connectLine()},
      {"a tunnel", false, {"--cacert", test_ca_.cert, tlsUrl("/hello")}, connectLine()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    interceptTunnels(c.intercept);
    const size_t before = upstream_.requestLines().size();
    CommandResult r = curl(c.curl_args);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("hello from origin", r.out);
    std::vector<std::string> lines = upstream_.requestLines();
    ASSERT_EQ(before + 1, lines.size());
    EXPECT_EQ(c.proxy_sees, lines.back());
  }
  // The servers got what a browser's own proxy would have sent them.
  EXPECT_EQ(std::vector<std::string>{"GET /hello HTTP/1.1"}, origin_->requestLines());
  EXPECT_EQ(std::vector<std::string>(2, "GET /hello HTTP/1.1"), tls_origin_->requestLines());
}

TEST_F(ProxyChainTest, BlockedRequestsNeverReachTheUsersProxy) {
  handler_.part_policy = [](uint64_t id, PFObject* o) {
    if (o->type() != kPFObjectHttpRequest) return kPFPartPass;
    FakeHandler::postNoContent(id);
    return kPFPartBlock;
  };
  CommandResult r = curl({"-i", originUrl(*origin_, "/ad.js")});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 204")) << r.out;
  EXPECT_TRUE(upstream_.requestLines().empty());
}

TEST_F(ProxyChainTest, OnlyTheSchemesTheUserSetGoThroughIt) {
  UpstreamProxies http_only;
  http_only.http = UpstreamProxy{"127.0.0.1", upstream_.port()};
  // Only plain HTTP goes upstream here, so an intercepted TLS request reaches the TLS origin
  // directly.
  proxy_->setUpstreamProxies(http_only);
  interceptTunnels(true);
  CommandResult r = curl({"--cacert", our_root_, tlsUrl("/hello")});
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("hello from origin", r.out);
  EXPECT_TRUE(upstream_.requestLines().empty());

  proxy_->setUpstreamProxies({});
  r = curl({originUrl(*origin_, "/hello")});
  EXPECT_EQ("hello from origin", r.out);
  EXPECT_TRUE(upstream_.requestLines().empty());
}

TEST_F(ProxyChainTest, RedirectedConnectionsGoWhereTheyWereGoing) {
  RawClient client(proxy_->transparentPort());
  ASSERT_TRUE(
      client.send("GET /hello HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(client.readUntilClose().ends_with("hello from origin"));
  EXPECT_TRUE(upstream_.requestLines().empty());
}

// The proxy refusing, missing, or being this very proxy: the browser learns
// why, as it would from any server it cannot reach.
TEST_F(ProxyChainTest, AProxyThatCannotBeUsedIsNamedInTheAnswer) {
  // The listener is destroyed when the block ends, so its port can be named in the "not there"
  // case with nothing listening behind it.
  uint16_t nothing_listens = 0;
  {
    testing_support::LoopbackListener closed;
    nothing_listens = closed.port();
  }
  struct Case {
    const char* what;
    uint16_t proxy_port;
    bool refuse;
    std::string answer;
  };
  const Case cases[] = {
      {"refused", upstream_.port(), true, "refused the connection to localhost (403 Forbidden)"},
      {"not there", nothing_listens, false, "Cannot connect to the proxy 127.0.0.1:"},
      {"ourselves", proxyPort(), false, "508 Loop Detected"},
  };
  interceptTunnels(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The "ourselves" case points the upstream at this proxy's own port, which must be answered
    // with 508 rather than followed.
    proxy_->setUpstreamProxies(bothThrough(c.proxy_port));
    if (c.refuse) upstream_.refuseConnect("HTTP/1.1 403 Forbidden");
    CommandResult r = curl({"-i", "--cacert", our_root_, tlsUrl("/hello")});
    EXPECT_NE(std::string::npos, r.out.find(c.answer)) << r.out << r.err;
    // No case may reach the origin; the final check confirms the TLS origin saw no request at all.
    EXPECT_EQ(std::string::npos, r.out.find("hello from origin"));
  }
  EXPECT_TRUE(tls_origin_->requestLines().empty());
}

}  // namespace
}  // namespace veltrisko
