#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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
      {"long request line", "GET " + hello + "?" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"endless request line", "GET /" + std::string(70000, 'a'), "HTTP/1.1 414 URI Too Long\r\n"},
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
      {"a tunnel to the proxy by its number",
       "CONNECT 2130706433:" + std::to_string(proxyPort()) + " HTTP/1.1\r\n\r\n",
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
  // well-formed ones (the chunked post, the request and the tunnels for the
  // proxy) reach it.
  for (const auto& s : handler_.seen()) {
    EXPECT_TRUE(s.stream0.find("/echo") != std::string::npos || s.stream0 == "localhost" ||
                s.stream0 == "2130706433" ||
                s.stream0.find(std::to_string(proxyPort())) != std::string::npos)
        << s.stream0;
  }
  expectStillServing();
}

// Real pages' tracker URLs run to several kilobytes: a request line is
// refused only beyond the head limit.
TEST_F(ProxyLimitsTest, LongRequestLinesUpToTheHeadLimitAreServed) {
  for (size_t query : {size_t{10600}, size_t{60000}}) {
    SCOPED_TRACE(query);
    RawClient client(proxyPort());
    client.send("GET " + target("/hello") + "?" + std::string(query, 'q') +
                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = client.readUntilClose();
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply.substr(0, 200);
  }
}

// Every spelling of the proxy's own address ends at once in a 508: the
// request never comes back to the proxy as a new connection.
TEST_F(ProxyLimitsTest, RequestsForTheProxyUnderAnySpellingGet508AtOnce) {
  const std::string port = std::to_string(proxyPort());
  const std::string kSpellings[] = {"127.0.0.1",          "127.1",    "2130706433", "0x7f000001",
                                    "[::ffff:127.0.0.1]", "localhost"};
  for (const std::string& host : kSpellings) {
    for (bool tunnel : {false, true}) {
      SCOPED_TRACE(host + (tunnel ? " tunnel" : " request"));
      const int before = handler_.connections();
      RawClient client(proxyPort());
      client.send(tunnel ? "CONNECT " + host + ":" + port + " HTTP/1.1\r\n\r\n"
                         : "GET http://" + host + ":" + port + "/x HTTP/1.1\r\nHost: y\r\n\r\n");
      std::string reply = client.readUntilClose();
      EXPECT_EQ(reply.rfind("HTTP/1.1 508 Loop Detected\r\n", 0), 0u) << reply.substr(0, 200);
      EXPECT_EQ(handler_.connections(), before + 1);
    }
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

// A connection that never sends a byte gets the header timeout from the
// moment it is accepted, not the idle timeout of a kept-alive connection.
TEST_F(ProxyLimitsTest, SilentConnectionEndsAtTheHeaderTimeout) {
  proxy_.reset();
  ProxyConfig config;
  config.header_timeout = std::chrono::milliseconds(300);
  config.idle_timeout = std::chrono::seconds(120);
  startProxy(config);
  RawClient silent(proxyPort());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.waitClosed(std::chrono::seconds(10)));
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

// Sets the soft limit on open descriptors for the test's duration.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min(soft, old_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

TEST_F(ProxyLimitsTest, ConnectionCapStaysBelowTheDescriptorLimit) {
  proxy_.reset();
  size_t cap = 0;
  {
    ScopedDescriptorLimit limit(300);
    ProxyConfig config;
    config.max_connections = 1024;
    startProxy(config);
    cap = proxy_->connectionCap();
  }
  // Each connection holds up to two descriptors (client and server side).
  EXPECT_GT(cap, 0u);
  EXPECT_LT(cap * 2, 300u);
}

// An accept that fails for want of descriptors waits before it tries again
// instead of spinning on the listener, and the waiting connection is served
// once descriptors are free.
TEST_F(ProxyLimitsTest, AcceptBacksOffWhileDescriptorsRunOut) {
  std::vector<int> fillers;
  uint64_t failures = 0;
  std::unique_ptr<RawClient> client;
  {
    ScopedDescriptorLimit limit(256);
    for (int i = 0; i < 1024; ++i) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    close(fillers.back());
    fillers.pop_back();
    // Takes the last descriptor: the proxy's accept finds none.
    client = std::make_unique<RawClient>(proxyPort());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    failures = proxy_->acceptFailures();
    for (int fd : fillers) close(fd);
  }
  ASSERT_TRUE(client->connected());
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 20u);
  client->send("GET " + target("/hello") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client->readUntil("hello from origin").find("hello from origin"), std::string::npos);
}

}  // namespace
}  // namespace veltrisko
