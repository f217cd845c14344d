/*
 * Checks the handler interface of InterceptingProxy. A gmock subclass of PFEventsDefault fixes the
 * order and content of one connection's events. A sweep over rule fields then checks which
 * connections reach a FakeHandler. Both tests run a real proxy with two workers against a local
 * origin and drive it with RawClient.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "netfilter/cert_authority.h"
#include "netfilter/fake_handler.h"
#include "netfilter/intercepting_proxy.h"
#include "netfilter/test_support.h"

namespace veltrisko {
namespace {

using testing::_;
using testing::InSequence;
using testing::Invoke;
using testing::Return;
using testing::Truly;
using testing_support::OriginServer;
using testing_support::RawClient;

// Only the mocked methods are checked; the rest keep PFEventsDefault's behaviour.
class MockPFEvents : public PFEventsDefault {
 public:
  MOCK_METHOD(void, threadStarted, (), (override));
  MOCK_METHOD(void, threadEnded, (), (override));
  MOCK_METHOD(void, onTcpConnectRequest, (uint64_t, TcpConnectionRecord*), (override));
  MOCK_METHOD(void, onTcpConnected, (uint64_t, TcpConnectionRecord*), (override));
  MOCK_METHOD(void, onTcpClosed, (uint64_t, TcpConnectionRecord*), (override));
  MOCK_METHOD(int, onDataPartAvailable, (uint64_t, PFObject*), (override));
  MOCK_METHOD(void, onDataAvailable, (uint64_t, PFObject*), (override));
};

bool isType(PFObject* o, int type) { return o->type() == type; }

// The events of one connection arrive in their order, each once, with the
// same endpoint id, and none after stop() returns.
TEST(ProxyEventsTest, OneConnectionsEventsInOrder) {
  testing_support::TempDir tmp;
  OriginServer origin;
  MockPFEvents events;
  uint64_t id = 0;
  // One threadStarted and one threadEnded per worker, matching worker_threads = 2.
  EXPECT_CALL(events, threadStarted()).Times(2);
  EXPECT_CALL(events, threadEnded()).Times(2);
  {
    InSequence in_order;
    EXPECT_CALL(events, onTcpConnectRequest(_, _));
    // The endpoint id is saved here so the test can ask about it again after stop().
    EXPECT_CALL(events, onTcpConnected(_, _))
        .WillOnce(Invoke([&](uint64_t endpoint, TcpConnectionRecord* record) {
          id = endpoint;
          EXPECT_EQ(record->direction(), kNfDirectionOut);
          EXPECT_EQ(record->remoteAddress(), "127.0.0.1");
          // The answer turns from 1 to 0 once pf_addFilter attaches the HTTP filter to the
          // endpoint.
          EXPECT_EQ(pf_canDisableFiltering(endpoint), 1);  // no filter yet
          EXPECT_EQ(pf_addFilter(endpoint, kPFFilterHttp, 0, 3, 0), 1);
          EXPECT_EQ(pf_canDisableFiltering(endpoint), 0);
        }));
    // Returning kPFPartFilter asks for the whole request. The next expectation shows its body
    // arriving as "abc", with the chunk framing removed.
    EXPECT_CALL(events, onDataPartAvailable(
                            _, Truly([](PFObject* o) { return isType(o, kPFObjectHttpRequest); })))
        .WillOnce(Return(kPFPartFilter));
    EXPECT_CALL(events, onDataAvailable(_, Truly([](PFObject* o) {
                                          return isType(o, kPFObjectHttpRequest) &&
                                                 o->getStream(kPFStreamBody)->view() == "abc";
                                        })))
        .WillOnce(Invoke([](uint64_t endpoint, PFObject* o) { pf_postObject(endpoint, o); }));
    EXPECT_CALL(events, onDataPartAvailable(
                            _, Truly([](PFObject* o) { return isType(o, kPFObjectHttpResponse); })))
        .WillOnce(Return(kPFPartPass));
    EXPECT_CALL(events, onTcpClosed(_, _));
  }

  auto ca = CertificateAuthority::openOrCreate(tmp.file("ca"), "Veltrisko Test Root");
  ASSERT_TRUE(ca.isOk());
  ProxyConfig config;
  config.port = 0;
  config.worker_threads = 2;
  InterceptingProxy proxy(config, &events, ca->get());
  ASSERT_TRUE(proxy.start().isOk());
  NF_RULE rule{};
  rule.filtering_flag = kNfRuleFilter;
  proxy.addRule(rule, false);
  {
    RawClient client(proxy.port());
    client.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                "/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    std::string reply = client.readUntilClose();
    // /echo returns the body, so a reply ending in "abc" shows the posted request carried it.
    EXPECT_EQ(reply.substr(reply.size() - 3), "abc");
  }
  proxy.stop();
  EXPECT_NE(id, 0u);
  // After stop() the saved id no longer names an endpoint.
  EXPECT_EQ(pf_canDisableFiltering(id), 0);  // the endpoint is gone
}

// A rule's fields, each zero for "any": a connection reaches the handler
// when the first rule that matches it carries the filter flag.
struct RuleCase {
  const char* name;
  // Receives the zeroed rule and the proxy's port, which is known only once the proxy has started.
  std::function<void(NF_RULE&, uint16_t proxy_port)> shape;
  bool shown;
};

void setIpv4(uint8_t* bytes, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  bytes[0] = a;
  bytes[1] = b;
  bytes[2] = c;
  bytes[3] = d;
}

TEST(ProxyRulesTest, EveryRuleFieldDecidesWhetherAConnectionIsShown) {
  const RuleCase kCases[] = {
      {"all zero", [](NF_RULE&, uint16_t) {}, true},
      {"tcp", [](NF_RULE& r, uint16_t) { r.protocol = 6; }, true},
      {"udp", [](NF_RULE& r, uint16_t) { r.protocol = 17; }, false},
      {"this process", [](NF_RULE& r, uint16_t) { r.process_id = uint32_t(getpid()); }, true},
      {"another process", [](NF_RULE& r, uint16_t) { r.process_id = 0x7ffffff0; }, false},
      {"outgoing", [](NF_RULE& r, uint16_t) { r.direction = kNfDirectionOut; }, true},
      {"both directions", [](NF_RULE& r, uint16_t) { r.direction = 3; }, true},
      {"incoming", [](NF_RULE& r, uint16_t) { r.direction = kNfDirectionIn; }, false},
      {"another local port", [](NF_RULE& r, uint16_t) { r.local_port = 1; }, false},
      {"the proxy's port", [](NF_RULE& r, uint16_t port) { r.remote_port = port; }, true},
      {"another remote port", [](NF_RULE& r, uint16_t port) { r.remote_port = uint16_t(port + 1); },
       false},
      {"IPv4", [](NF_RULE& r, uint16_t) { r.ip_family = AF_INET; }, true},
      {"IPv6", [](NF_RULE& r, uint16_t) { r.ip_family = AF_INET6; }, false},
      {"remote 127.0.0.1/32",
       [](NF_RULE& r, uint16_t) {
         setIpv4(r.remote_address, 127, 0, 0, 1);
         setIpv4(r.remote_address_mask, 255, 255, 255, 255);
       },
       true},
      {"remote 10.0.0.1 exactly",
       [](NF_RULE& r, uint16_t) { setIpv4(r.remote_address, 10, 0, 0, 1); }, false},
      {"local 127.0.0.0/8",
       [](NF_RULE& r, uint16_t) {
         setIpv4(r.local_address, 127, 9, 9, 9);
         setIpv4(r.local_address_mask, 255, 0, 0, 0);
       },
       true},
      {"local 192.168.0.0/16",
       [](NF_RULE& r, uint16_t) {
         // 192.168 differs from the loopback address in the two bytes the mask keeps.
         setIpv4(r.local_address, 192, 168, 0, 0);
         setIpv4(r.local_address_mask, 255, 255, 0, 0);
       },
       false},
  };
  testing_support::TempDir tmp;
  OriginServer origin;
  auto ca = CertificateAuthority::openOrCreate(tmp.file("ca"), "Veltrisko Test Root");
  ASSERT_TRUE(ca.isOk());
  for (const RuleCase& c : kCases) {
    // Every case also runs with the flag cleared. Then nothing may be shown even when the rule
    // matches, while the request must still be relayed.
    for (bool filter_flag : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (filter_flag ? ", filtered" : ", relayed"));
      testing_support::FakeHandler handler;
      ProxyConfig config;
      config.port = 0;
      config.worker_threads = 2;
      // A new handler and proxy for each run, so connection counts never carry over between cases.
      InterceptingProxy proxy(config, &handler, ca->get());
      ASSERT_TRUE(proxy.start().isOk());
      NF_RULE rule{};
      c.shape(rule, proxy.port());
      rule.filtering_flag = filter_flag ? kNfRuleFilter : 0;
      proxy.addRule(rule, false);
      {
        RawClient client(proxy.port());
        client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                    "/hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_NE(client.readUntilClose().find("hello from origin"), std::string::npos);
      }
      proxy.stop();
      // One connection is shown exactly when the rule matches and carries the filter flag;
      // otherwise none.
      EXPECT_EQ(handler.connections(), c.shown && filter_flag ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace veltrisko
