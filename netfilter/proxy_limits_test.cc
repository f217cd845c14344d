#include <gtest/gtest.h>

#include <thread>

#include "netfilter/proxy_test_fixture.h"

namespace veltrisko {
namespace {

using testing_support::OriginServer;
using testing_support::ProxyFixture;
using testing_support::RawClient;

class ProxyLimitsTest : public ProxyFixture {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<OriginServer>();
    ProxyConfig config;
    config.header_timeout = std::chrono::milliseconds(300);
    config.idle_timeout = std::chrono::milliseconds(3000);
    config.max_connections = 4;
    startProxy(config);
  }
  std::string target(const std::string& path) { return originUrl(*origin_, path); }
  void expectStillServing() {
    auto r = curl({target("/hello")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hello from origin");
  }
};

struct Refusal {
  const char* name;
  std::string request;
  const char* status_line;
};

TEST_F(ProxyLimitsTest, BadRequestsAreRefusedClearlyAndTheConnectionEnds) {
  const std::string hello = target("/hello");
  const std::string self = "http://127.0.0.1:" + std::to_string(proxyPort()) + "/";
  std::string many_headers;
  for (int i = 0; i < 1200; ++i)
    many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(50, 'f') + "\r\n";
  const Refusal kRefusals[] = {
      {"long request line", "GET " + hello + "?" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"endless request line", "GET /" + std::string(20000, 'a'), "HTTP/1.1 414 URI Too Long\r\n"},
      {"header block too large", "GET " + hello + " HTTP/1.1\r\n" + many_headers + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"length and chunked",
       "POST " + hello +
           " HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
           "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths",
       "POST " + hello + " HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk size",
       "POST " + target("/echo") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"the proxy itself", "GET " + self + " HTTP/1.1\r\n\r\n", "HTTP/1.1 508 Loop Detected\r\n"},
      {"a tunnel to the proxy itself",
       "CONNECT localhost:" + std::to_string(proxyPort()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 508 Loop Detected\r\n"},
      {"obsolete folding", "GET " + hello + " HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    RawClient client(proxyPort());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    std::string reply = client.readUntilClose();
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
  // Malformed heads are refused before the handler sees anything; only the
  // well-formed ones (the chunked post, the request and the tunnel for the
  // proxy) reach it.
  for (const auto& s : handler_.seen()) {
    EXPECT_TRUE(s.stream0.find("/echo") != std::string::npos || s.stream0 == "localhost" ||
                s.stream0.find(std::to_string(proxyPort())) != std::string::npos)
        << s.stream0;
  }
  expectStillServing();
}

TEST_F(ProxyLimitsTest, SlowAndSilentClientsAreDisconnected) {
  {
    RawClient silent_after_part(proxyPort());
    silent_after_part.send("GET " + target("/hello") + " HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(silent_after_part.waitClosed(std::chrono::seconds(10)));
  }
  {
    // One byte at a time, never finishing the head.
    RawClient drip(proxyPort());
    std::string head = "GET " + target("/hello") + " HTTP/1.1\r\nX-Slow: ";
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
      closed = !drip.send(i < int(head.size()) ? head.substr(i, 1) : "a");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (i % 20 == 19) closed = closed || drip.waitClosed(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(closed || drip.waitClosed(std::chrono::seconds(5)));
  }
  {
    RawClient idle(proxyPort());  // connects and says nothing
    EXPECT_TRUE(idle.waitClosed(std::chrono::seconds(15)));
  }
  expectStillServing();
}

TEST_F(ProxyLimitsTest, ConnectionsBeyondTheCapAreTurnedAway) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(proxyPort()));
    // Each is counted once the proxy has answered a request on it.
    held.back()->send("GET " + target("/hello") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(held.back()->readUntil("hello from origin").find("hello"), std::string::npos);
  }
  RawClient extra(proxyPort());
  EXPECT_TRUE(extra.waitClosed(std::chrono::seconds(5)));
  held.clear();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    RawClient again(proxyPort());
    again.send("GET " + target("/hello") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served = again.readUntilClose().find("hello from origin") != std::string::npos;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace veltrisko
