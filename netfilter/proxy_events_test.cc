#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netfilter/cert_authority.h"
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
  EXPECT_CALL(events, threadStarted()).Times(2);
  EXPECT_CALL(events, threadEnded()).Times(2);
  {
    InSequence in_order;
    EXPECT_CALL(events, onTcpConnectRequest(_, _));
    EXPECT_CALL(events, onTcpConnected(_, _))
        .WillOnce(Invoke([&](uint64_t endpoint, TcpConnectionRecord* record) {
          id = endpoint;
          EXPECT_EQ(record->direction(), kNfDirectionOut);
          EXPECT_EQ(record->remoteAddress(), "127.0.0.1");
          EXPECT_EQ(pf_canDisableFiltering(endpoint), 1);  // no filter yet
          EXPECT_EQ(pf_addFilter(endpoint, kPFFilterHttp, 0, 3, 0), 1);
          EXPECT_EQ(pf_canDisableFiltering(endpoint), 0);
        }));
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
    EXPECT_EQ(reply.substr(reply.size() - 3), "abc");
  }
  proxy.stop();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(pf_canDisableFiltering(id), 0);  // the endpoint is gone
}

}  // namespace
}  // namespace veltrisko
