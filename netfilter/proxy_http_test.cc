/*
 * Tests of the HTTP path of the proxy, run through ProxyFixture with a plain origin and curl or
 * RawClient as the client. FakeHandler's part_policy and whole_policy pick the verdict for each
 * object and what to do with assembled ones. Each test checks both what the client receives and
 * what the handler or origin saw: keep-alive reuse, resends, ownership, bodies, blocking,
 * rewriting, upgrades and the assembly cap.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "netfilter/proxy_test_fixture.h"

namespace veltrisko {
namespace {

using testing_support::FakeHandler;
using testing_support::OriginServer;
using testing_support::ProxyFixture;
using testing_support::RawClient;

class ProxyHttpTest : public ProxyFixture {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<OriginServer>();
    startProxy();
  }
};

TEST_F(ProxyHttpTest, PassesRequestsOnOneKeptAliveConnectionAndShowsThemAsObjects) {
  // Two URLs in one curl run share a kept-alive connection, so the bodies arrive back to back.
  auto r = curl({originUrl(*origin_, "/hello"), originUrl(*origin_, "/chunked")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello from originpart1part2");
  // One client connection, one server connection for both requests.
  EXPECT_EQ(handler_.connections(), 1);
  EXPECT_EQ(origin_->connections(), 1);
  EXPECT_EQ(origin_->requestLines(),
            (std::vector<std::string>{"GET /hello HTTP/1.1", "GET /chunked HTTP/1.1"}));

  std::vector<FakeHandler::Seen> seen = handler_.seen();
  // Request, response, request, response: one object per message, in the order they passed.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, kPFObjectHttpRequest);
  // The request line keeps the absolute form the client sent and its CR LF. The header stream ends
  // with the empty line.
  EXPECT_EQ(seen[0].stream0, "GET " + originUrl(*origin_, "/hello") + " HTTP/1.1\r\n");
  PFHeader h;
  h.parseString(seen[0].stream1);
  ASSERT_NE(h.findFirstField("host"), nullptr);
  EXPECT_EQ(seen[0].stream1.substr(seen[0].stream1.size() - 4), "\r\n\r\n");
  EXPECT_EQ(seen[1].type, kPFObjectHttpResponse);
  EXPECT_EQ(seen[1].stream0, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(seen[3].type, kPFObjectHttpResponse);
  // The curl process is named as the connection's owner.
  EXPECT_EQ(handler_.connectedPids(), std::vector<uint32_t>{uint32_t(r.pid)});
}

TEST_F(ProxyHttpTest, RequestIsSentAgainWhenAKeptAliveServerConnectionWasClosed) {
  auto r = curl({originUrl(*origin_, "/once"), originUrl(*origin_, "/hello")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "oncehello from origin");
  // The /once connection is no longer usable, so the second request is sent again on a new server
  // connection; hence two origin connections.
  EXPECT_EQ(origin_->connections(), 2);
}

TEST_F(ProxyHttpTest, ConnectionOwnerAndItsImagePath) {
  RawClient c(proxyPort());
  ASSERT_TRUE(c.send("GET " + originUrl(*origin_, "/hello") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.readUntil("hello from origin").find("hello from origin"), std::string::npos);
  // The client here is the test process itself, so its own pid is the owner.
  ASSERT_EQ(handler_.connectedPids(), std::vector<uint32_t>{uint32_t(getpid())});
  wchar_t name[260];
  ASSERT_NE(nf_getProcessNameW(getpid(), name, 260), 0);
  std::wstring path(name);
  // The last 20 characters of the executable path are the test binary's name.
  EXPECT_EQ(path.substr(path.size() - 20), L"netfilter_proxy_test");
  // A buffer of 3 cannot hold the path, and pid 0 names no process; both give 0.
  EXPECT_EQ(nf_getProcessNameW(getpid(), name, 3), 0);  // too small
  EXPECT_EQ(nf_getProcessNameW(0, name, 260), 0);
}

TEST_F(ProxyHttpTest, PostBodiesWithExpectContinueStreamedOrAssembled) {
  // A 300000-byte body, written to a file so curl can send it with --data-binary.
  std::string body(300000, 'p');
  std::string file = tmp_.file("body");
  FILE* f = fopen(file.c_str(), "w");
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
  // kPFPartPass streams the body through and kPFPartFilter assembles it; each verdict is run with
  // both framings.
  for (int verdict : {kPFPartPass, kPFPartFilter}) {
    for (const char* framing : {"Content-Length", "Transfer-Encoding: chunked"}) {
      SCOPED_TRACE(testing::Message() << "verdict " << verdict << ", " << framing);
      handler_.part_policy = [verdict](uint64_t, PFObject* o) {
        return o->type() == kPFObjectHttpRequest ? verdict : kPFPartPass;
      };
      std::vector<std::string> args = {"-H", "Expect: 100-continue", "--data-binary", "@" + file,
                                       originUrl(*origin_, "/echo")};
      if (std::string(framing) != "Content-Length") {
        // Without this header curl sends Content-Length; with it the body goes out chunked.
        args.insert(args.begin(), {"-H", framing});
      }
      auto r = curl(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out.size(), body.size());
      // EXPECT_TRUE keeps a failure from printing two 300000-byte strings.
      EXPECT_TRUE(r.out == body);
    }
  }
  // The assembled requests reached the handler whole, chunking removed.
  int whole = 0;
  for (const auto& s : handler_.seen()) {
    if (s.whole && s.type == kPFObjectHttpRequest) {
      ++whole;
      EXPECT_EQ(s.body.size(), body.size());
    }
  }
  // Only the two kPFPartFilter runs assemble a request, each with the full body and no chunking
  // left.
  EXPECT_EQ(whole, 2);
}

TEST_F(ProxyHttpTest, BlockedRequestGetsExactlyThePostedNoContentReply) {
  handler_.part_policy = [](uint64_t id, PFObject* o) {
    if (o->type() != kPFObjectHttpRequest) return kPFPartPass;
    // Only paths containing "/ads" are blocked, so the later /hello request reaches the origin.
    if (o->getStream(0)->view().find("/ads") == std::string_view::npos) return kPFPartPass;
    FakeHandler::postNoContent(id);
    return kPFPartBlock;
  };
  RawClient c(proxyPort());
  ASSERT_TRUE(c.send("POST " + originUrl(*origin_, "/ads/banner.js") +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  // The client gets exactly the posted reply and nothing from the origin.
  EXPECT_EQ(c.readUntilClose(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(origin_->requestLines().empty());

  auto r = curl({"-i", originUrl(*origin_, "/ads/x.gif")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  auto ok = curl({originUrl(*origin_, "/hello")});
  EXPECT_EQ(ok.out, "hello from origin");
  // The origin saw only /hello; neither blocked request reached it.
  EXPECT_EQ(origin_->requestLines(), std::vector<std::string>{"GET /hello HTTP/1.1"});
}

TEST_F(ProxyHttpTest, AssembledResponseMayBeRewrittenAndIsReframed) {
  handler_.part_policy = [](uint64_t, PFObject* o) {
    return o->type() == kPFObjectHttpResponse ? kPFPartFilter : kPFPartPass;
  };
  // The body is cut at position 0 and rewritten as "[" + body + "]", so its length changes before
  // the object is posted.
  handler_.whole_policy = [](uint64_t id, PFObject* o) {
    PFStream* body = o->getStream(kPFStreamBody);
    std::string text(body->view());
    body->seek(0);
    body->truncate();
    body->write("[" + text + "]");
    pf_postObject(id, o);
  };
  auto r = curl({originUrl(*origin_, "/chunked"), originUrl(*origin_, "/hello")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both the chunked and the plain response come back wrapped, so the framing of each was set
  // again to fit the new length.
  EXPECT_EQ(r.out, "[part1part2][hello from origin]");
}

TEST_F(ProxyHttpTest, WholeObjectNotPostedIsDropped) {
  handler_.part_policy = [](uint64_t, PFObject* o) {
    return o->type() == kPFObjectHttpRequest ? kPFPartFilter : kPFPartPass;
  };
  // The whole request is neither posted nor blocked, so it never reaches the origin and curl
  // fails.
  handler_.whole_policy = [](uint64_t, PFObject*) {};
  auto r = curl({originUrl(*origin_, "/hello")});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(origin_->requestLines().empty());
}

TEST_F(ProxyHttpTest, ReleasedConnectionsAreRelayedWithoutObjects) {
  // Released connections produce no objects, yet both responses still arrive.
  handler_.release_all = true;
  auto r = curl({originUrl(*origin_, "/hello"), originUrl(*origin_, "/chunked")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello from originpart1part2");
  EXPECT_TRUE(handler_.seen().empty());
}

TEST_F(ProxyHttpTest, UpgradeIsRelayedUntouchedAfter101) {
  RawClient c(proxyPort());
  ASSERT_TRUE(c.send("GET " + originUrl(*origin_, "/ws") +
                     " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  // The length 31 is given explicitly so every byte is kept, including those after a zero byte.
  // The frame carries text shaped like an HTTP request, which is echoed back byte for byte rather
  // than parsed.
  std::string frame("\x81\x04ping\x00\xff\r\n\r\nGET / HTTP/1.1\r\n\r\n", 31);
  ASSERT_TRUE(c.send(frame));
  EXPECT_EQ(c.readUntil("\r\n\r\n"), frame);
}

TEST_F(ProxyHttpTest, LargeBodiesStreamAndTheConnectionEndsWithItsEvents) {
  auto r =
      curl({"-o", "/dev/null", "-w", "%{size_download}", originUrl(*origin_, "/big?n=20000000")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "20000000");
  proxy_->stop();
  // After stop(), every connection the handler saw has also been closed, and none is left active.
  EXPECT_EQ(handler_.closed(), handler_.connections());
  EXPECT_EQ(proxy_->activeConnections(), 0u);
}

}  // namespace
}  // namespace veltrisko

namespace veltrisko {
namespace {

TEST_F(ProxyHttpTest, ObjectsOverTheAssemblyCapPassUninspected) {
  // The fixture's proxy is dropped and started again with an assembly cap of 4096 bytes.
  proxy_.reset();
  ProxyConfig config;
  config.max_assembled_body = 4096;
  startProxy(config);
  handler_.part_policy = [](uint64_t, PFObject*) { return kPFPartFilter; };
  auto r = curl({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{size_download}",
                 originUrl(*origin_, "/big?n=100000"), originUrl(*origin_, "/hello")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // -w prints after each transfer: 100000 then 17, the length of "hello from origin", which reads
  // as "10000017".
  EXPECT_EQ(r.out, "10000017");  // both bodies, on one connection
  EXPECT_EQ(handler_.connections(), 1);
  int whole_responses = 0;
  for (const auto& s : handler_.seen())
    if (s.whole && s.type == kPFObjectHttpResponse) ++whole_responses;
  // The 100000-byte response is over the 4096 cap and passes uninspected; the 17-byte one is
  // assembled.
  EXPECT_EQ(whole_responses, 1);  // only the small one was assembled
}

}  // namespace
}  // namespace veltrisko
