// Connections the packet filter redirects to the transparent listener: told
// by their first bytes, filtered like proxied ones, sent where they were
// going. The original destination comes from a stand-in for the connection
// tracker (the real one is tested in platform/ and in the service's network
// namespace test).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "netfilter/proxy_test_fixture.h"

namespace veltrisko {
namespace {

using testing_support::CommandResult;
using testing_support::FakeHandler;
using testing_support::LoopbackListener;
using testing_support::OriginServer;
using testing_support::ProxyFixture;
using testing_support::RawClient;
using testing_support::runCommand;

// Starts the proxy with a transparent listener on an ephemeral port whose original_destination
// callback answers with destination_; until a test calls redirectTo, every redirected connection
// has no known destination.
class RedirectedTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyConfig config = withTlsOrigin("example.test", "DNS:example.test,IP:127.0.0.1");
    origin_ = std::make_unique<OriginServer>();
    config.transparent_port = 0;
    // The callback runs on the proxy's threads while tests change destination_ from theirs, hence
    // mu_; its int argument is not used.
    config.original_destination = [this](int) -> Result<TcpEnd> {
      std::lock_guard lock(mu_);
      if (!destination_) return Status::notFound("not redirected");
      return *destination_;
    };
    startProxy(config);
    // A nonzero port shows the transparent listener was bound.
    ASSERT_NE(0, proxy_->transparentPort());
  }

  void redirectTo(uint16_t port) {
    std::lock_guard lock(mu_);
    destination_ = TcpEnd{"127.0.0.1", port};
  }

  // curl as a program whose connection to `url` was redirected: it goes to
  // the transparent listener at `listener` ("127.0.0.1" or "[::1]") and
  // believes itself connected to the server the url names.
  CommandResult redirectedCurl(const std::string& url, std::vector<std::string> extra,
                               const std::string& listener = "127.0.0.1") {
    // With an empty first host and port, --connect-to sends every connection to the listener while
    // curl keeps the URL's name for the Host header and the TLS server name.
    std::vector<std::string> argv = {
        "curl",         "-q",
        "-sS",          "-i",
        "--max-time",   "20",
        "--noproxy",    "*",
        "--connect-to", "::" + listener + ":" + std::to_string(proxy_->transparentPort())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    // -q and a temporary HOME keep any user curl configuration out; a nonexistent SSL_CERT_FILE
    // leaves only the roots given by --cacert trusted.
    return runCommand(argv, {"HOME=" + tmp_.str(), "SSL_CERT_FILE=/nonexistent"});
  }

  // Keeps the handler's objects of one type in the order they were seen.
  std::vector<FakeHandler::Seen> seenOfType(int type) const {
    std::vector<FakeHandler::Seen> out;
    for (const FakeHandler::Seen& s : handler_.seen())
      if (s.type == type) out.push_back(s);
    return out;
  }

  std::mutex mu_;
  std::optional<TcpEnd> destination_;
};

TEST_F(RedirectedTest, PlainHttpGoesWhereItWasGoingByTheNameItGives) {
  redirectTo(origin_->port());
  // The handler's record is not cleared between listeners, so each pass expects exactly one more
  // request than the last.
  int seen_before = 0;
  for (const char* listener : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(listener);
    // The name does not resolve: the connection goes to the address it had.
    CommandResult r = redirectedCurl("http://example.test/hello", {}, listener);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
    EXPECT_TRUE(r.out.ends_with("hello from origin")) << r.out;
    std::vector<FakeHandler::Seen> requests = seenOfType(kPFObjectHttpRequest);
    ASSERT_EQ(seen_before + 1, static_cast<int>(requests.size()));
    EXPECT_EQ("GET /hello HTTP/1.1\r\n", requests.back().stream0);
    EXPECT_NE(std::string::npos, requests.back().stream1.find("Host: example.test\r\n"));
    // Rules and the owner lookup see the end the program connected to.
    EXPECT_EQ("127.0.0.1 " + std::to_string(origin_->port()), handler_.remoteEnds().back());
    ++seen_before;
  }
  // The origin got the origin-form request line once from each listener.
  EXPECT_EQ(std::vector<std::string>(2, "GET /hello HTTP/1.1"), origin_->requestLines());
}

TEST_F(RedirectedTest, RequestsKeepTheirFormAndMayNameNoHost) {
  redirectTo(origin_->port());
  struct Case {
    const char* what;
    std::string request;
    // The request line exactly as the origin receives it, showing that the form is not rewritten.
    std::string origin_sees;
  };
  const Case cases[] = {
      {"HTTP/1.0 without a host", "GET /hello HTTP/1.0\r\n\r\n", "GET /hello HTTP/1.0"},
      // A program speaking to a proxy of the user's own at port 80.
      {"absolute form", "GET http://elsewhere.test/hello HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n",
       "GET http://elsewhere.test/hello HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(proxy_->transparentPort());
    ASSERT_TRUE(client.send(c.request));
    // Only the reply head is read; its status code is not checked, only that an HTTP/1.1 answer
    // came.
    std::string reply = client.readUntil("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 ")) << reply;
    ASSERT_FALSE(origin_->requestLines().empty());
    EXPECT_EQ(c.origin_sees, origin_->requestLines().back());
  }
}

TEST_F(RedirectedTest, TlsNamingAServerIsInterceptedUnderACertificateForThatName) {
  // Tunnel objects get kPFPartFilter, so the TLS is opened; the tunnel object's stream0 carries
  // the server name the client sent.
  interceptTunnels();
  redirectTo(tls_origin_->port());
  CommandResult r =
      redirectedCurl("https://example.test/hello", {"--http2", "--cacert", our_root_});
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
  EXPECT_TRUE(r.out.ends_with("hello from origin")) << r.out;
  std::vector<FakeHandler::Seen> tunnels = seenOfType(kPFObjectTunnel);
  ASSERT_EQ(1u, tunnels.size());
  EXPECT_EQ("example.test", tunnels[0].stream0);
  std::vector<FakeHandler::Seen> requests = seenOfType(kPFObjectHttpRequest);
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET /hello HTTP/1.1\r\n", requests[0].stream0);
  EXPECT_EQ(std::vector<std::string>{"GET /hello HTTP/1.1"}, tls_origin_->requestLines());

  // Under the origin's own root alone the client refuses: it was ours it saw.
  CommandResult own = redirectedCurl("https://example.test/hello", {"--cacert", test_ca_.cert});
  EXPECT_NE(0, own.exit_code);
}

TEST_F(RedirectedTest, BlockedRequestsAreAnsweredAndNeverLeave) {
  interceptTunnels();
  // Tunnels are opened, and a request whose status stream contains "/ad" is answered with a 204 by
  // postNoContent before being blocked.
  handler_.part_policy = [](uint64_t id, PFObject* o) {
    if (o->type() == kPFObjectTunnel) return kPFPartFilter;
    if (o->type() == kPFObjectHttpRequest &&
        o->getStream(kPFStreamStatus)->view().find("/ad") != std::string_view::npos) {
      FakeHandler::postNoContent(id);
      return kPFPartBlock;
    }
    return kPFPartPass;
  };
  struct Case {
    const char* url;
    OriginServer* origin;
  };
  const Case cases[] = {{"http://example.test/ad.js", origin_.get()},
                        {"https://example.test/ad.js", tls_origin_.get()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    redirectTo(c.origin->port());
    CommandResult r = redirectedCurl(c.url, {"--cacert", our_root_});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 204 No Content")) << r.out;
    // Blocking happens before any request goes upstream, for plain HTTP and TLS alike.
    EXPECT_TRUE(c.origin->requestLines().empty());
  }
}

// The cases share the handler's record, so tunnels sums the expected tunnel objects across cases;
// in neither is TLS opened, so no request object appears.
TEST_F(RedirectedTest, TlsTheHandlerPassesOrThatNamesNoServerIsRelayedUntouched) {
  struct Case {
    const char* what;
    const char* url;
    bool handler_passes;
    size_t tunnels_seen;
  };
  const Case cases[] = {
      {"passed by the handler", "https://example.test/hello", true, 1},
      // curl names no server for an address.
      {"naming no server", "https://127.0.0.1/hello", false, 0},
  };
  redirectTo(tls_origin_->port());
  size_t tunnels = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.handler_passes)
      handler_.part_policy = nullptr;  // passes everything
    else
      interceptTunnels();
    // The client trusts the origin's root only: it talks to the origin itself.
    CommandResult r = redirectedCurl(c.url, {"--cacert", test_ca_.cert});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(r.out.ends_with("hello from origin")) << r.out;
    tunnels += c.tunnels_seen;
    EXPECT_EQ(tunnels, seenOfType(kPFObjectTunnel).size());
    EXPECT_TRUE(seenOfType(kPFObjectHttpRequest).empty());
  }
}

// Other protocols on ports 80 and 443 reach their servers as they are.
TEST_F(RedirectedTest, OtherFirstBytesAreRelayedUntouched) {
  const std::string cases[] = {
      std::string("\x00\x01\x02 binary\r\n", 11),
      "SSH-2.0-OpenSSH_9.2p1\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n",
  };
  // Stands as the redirected destination; each case accepts its own connection from the proxy.
  LoopbackListener server;
  ASSERT_TRUE(server.ok());
  redirectTo(server.port());
  for (const std::string& first : cases) {
    SCOPED_TRACE(testing::PrintToString(first));
    RawClient client(proxy_->transparentPort());
    ASSERT_TRUE(client.send(first));
    pollfd p{server.fd(), POLLIN, 0};
    // Waits up to 10 seconds for the proxy's upstream connection.
    ASSERT_EQ(1, poll(&p, 1, 10000));
    int accepted = accept(server.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    timeval limit{10, 0};
    // Bounds each recv to 10 seconds so a stalled relay fails the case instead of hanging it.
    setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[256];
    // The first bytes may arrive in pieces: reads at most 100 times until as many bytes as were
    // sent have come.
    for (int i = 0; i < 100 && got.size() < first.size(); ++i) {
      ssize_t n = recv(accepted, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(first, got);
    // Checks the other direction of the relay.
    ASSERT_EQ(4, send(accepted, "pong", 4, MSG_NOSIGNAL));
    EXPECT_EQ("pong", client.readUntil("pong"));
    close(accepted);
  }
  // None of these first bytes, the CONNECT line included, was treated as an HTTP request.
  EXPECT_TRUE(seenOfType(kPFObjectHttpRequest).empty());
}

TEST_F(RedirectedTest, NeverSentToTheProxyItself) {
  // A destination at either of the proxy's own ports is refused with 508 instead of being
  // connected to.
  for (uint16_t own : {proxy_->port(), proxy_->transparentPort()}) {
    SCOPED_TRACE(own);
    redirectTo(own);
    RawClient client(proxy_->transparentPort());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    EXPECT_TRUE(client.readUntilClose().starts_with("HTTP/1.1 508 Loop Detected"));
  }
}

// destination_ is never set here, so the callback returns notFound: the client gets no bytes
// before the close, and the handler's connection count does not change.
TEST_F(RedirectedTest, AConnectionThatWasGoingNowhereKnownEnds) {
  const int before = handler_.connections();
  RawClient client(proxy_->transparentPort());
  ASSERT_TRUE(client.connected());
  client.send("GET /x HTTP/1.1\r\nHost: example.test\r\n\r\n");
  EXPECT_EQ("", client.readUntilClose(std::chrono::seconds(10)));
  EXPECT_EQ(before, handler_.connections());
}

}  // namespace
}  // namespace veltrisko
