// The whole filter through the real proxy: the filter thread with a small
// rule base, loopback origins (HTTP and HTTPS under a test root that the
// proxy's upstream trust accepts), and curl as a filtered program.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/counters.h"
#include "filter/filter_thread.h"
#include "filter/request_inspection.h"
#include "netfilter/intercepting_proxy.h"
#include "netfilter/test_support.h"
#include "platform/thread_messages.h"
#include "testing/fake_registry_store.h"

namespace veltrisko {
namespace {

using namespace std::chrono_literals;
using testing_support::CertFiles;
using testing_support::CertSpec;
using testing_support::CommandResult;
using testing_support::makeCertificate;
using testing_support::OriginServer;
using testing_support::RawClient;
using testing_support::TempDir;

// Both names the tests use for the TLS origin, so certificates made with this list verify under
// either name.
constexpr char kLoopbackSan[] = "DNS:localhost,IP:127.0.0.1";

// One filter thread for the whole suite; counters are process-wide, so each
// test looks at how they move.
class FilterEndToEndTest : public ::testing::Test {
 protected:
  // Builds everything once: a test root, a plain origin and a TLS origin signed by that root, a
  // program folder with the rules and exception list, settings in a fake registry, proxy trust in
  // the root, and then the filter thread. It returns once the filter reports its port, reports an
  // error, or 30 seconds pass. In the last two cases port_ stays 0.
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    test_root_ = new CertFiles(makeCertificate(tmp_->str(), "test-root",
                                               {"Veltrisko Test Origin Root", "", -1, 30, true}));
    origin_ = new OriginServer;
    tls_origin_ = new OriginServer(
        makeCertificate(tmp_->str(), "origin", {"localhost", kLoopbackSan, -1, 30}, *test_root_));

    const std::string program = tmp_->file("program");
    std::filesystem::create_directories(program);
    // Rules are separated by '#': path and host rules, an image-only rule with an exception for
    // /typed/ok/, third-party and first-party rules, a document rule for doc.test and a
    // subdocument rule for /frame/.
    TempDirWrite(program + "/urlbase_b_user.dat",
                 "/banner/*#||ads.test^#/typed/*$image#@@/typed/ok/#/3p/*$third-party#"
                 "/1p/*$~third-party#||doc.test^$document#/frame/*$subdocument");
    TempDirWrite(program + "/white_list_antibanner.txt", "friend.test\n");

    auto store = std::make_shared<FakeRegistryStore>();
    // showGoodAd makes the allow list active, proxy_port 0 leaves the choice of port to the
    // system, and extra_browsers names curl so its requests are filtered.
    for (auto [name, value] : {std::pair{"antibanner", "true"},
                               {"showGoodAd", "true"},
                               {"https_filter", "false"},
                               {"proxy_port", "0"},
                               {"extra_browsers", "curl"}})
      store->set(RegHive::kCurrentUser, kSettingsKeyPath, name, RegValue::sz(value));

    // The proxy trusts the test root for upstream servers (and nothing else).
    ProxyConfig config;
    // Upstream TLS is verified against the test root only, which the good TLS origin and the
    // verification-failure test both rely on.
    config.trust_store_file = test_root_->cert;
    config.worker_threads = 2;
    nf_setProxyConfig(config);

    FilterThreadOptions options;
    options.store = store;
    options.transparent_port = 0;
    options.program_folder = program;
    options.working_folder = std::filesystem::path(tmp_->file("filterTemp")).wstring();
    std::promise<uint16_t> serving;
    std::future<uint16_t> port = serving.get_future();
    options.serving = [&serving](VtHttpFilter&, uint16_t p) { serving.set_value(p); };
    // An error ends the wait at once with port 0, the same value an unready future leaves, so
    // SetUp reports a failed start.
    options.report_error = [&serving](std::string_view) { serving.set_value(0); };
    std::promise<uint32_t> id;
    std::future<uint32_t> thread_id = id.get_future();
    // The message queue exists before the id is published, so the stop message posted in
    // TearDownTestSuite has a queue to land in.
    thread_ = new std::thread([options, &id] {
      ensureThreadMessageQueue();
      id.set_value(currentThreadId());
      filterThreadMain(options);
    });
    thread_id_ = thread_id.get();
    port_ = port.wait_for(30s) == std::future_status::ready ? port.get() : 0;
    // curl is given this file as its CA bundle for the HTTPS cases.
    root_certificate_ = pf_getRootSSLCertFileName();
  }

  static void TearDownTestSuite() {
    // Stops and joins the filter thread before the origins go away, and resets the proxy
    // configuration last.
    postThreadMessage(thread_id_, WM_FILTER_STOP, 0, 0);
    thread_->join();
    delete thread_;
    delete tls_origin_;
    delete origin_;
    delete test_root_;
    delete tmp_;
    nf_setProxyConfig(ProxyConfig{});
  }

  static void TempDirWrite(const std::string& path, std::string_view bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }

  // port_ is 0 when the filter never reported serving, so every test fails at once instead of
  // timing out in curl.
  void SetUp() override { ASSERT_NE(port_, 0) << "the filter did not start"; }

  static std::string url(const OriginServer& origin, const std::string& path,
                         const std::string& scheme = "http", const std::string& host = "127.0.0.1") {
    return scheme + "://" + host + ":" + std::to_string(origin.port()) + path;
  }

  // curl through the filter: headers and body of the answer on stdout.
  static CommandResult curl(const std::string& target, std::vector<std::string> extra = {}) {
    // -q skips any curlrc, -i puts the status line and headers in the output, and
    // --suppress-connect-headers keeps the proxy's CONNECT reply out of it. The empty --noproxy
    // stops environment settings from bypassing the proxy.
    std::vector<std::string> argv = {"curl", "-q", "-sS", "-i", "--max-time", "20",
                                     "--suppress-connect-headers", "--noproxy", "", "-x",
                                     "http://127.0.0.1:" + std::to_string(port_), "--cacert",
                                     root_certificate_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(target);
    // HOME points into the temporary folder so no user configuration of curl affects the run.
    return testing_support::runCommand(argv, {"HOME=" + tmp_->str()});
  }

  static inline TempDir* tmp_ = nullptr;
  static inline CertFiles* test_root_ = nullptr;
  static inline OriginServer* origin_ = nullptr;
  static inline OriginServer* tls_origin_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline uint32_t thread_id_ = 0;
  static inline uint16_t port_ = 0;
  static inline std::string root_certificate_;
};

TEST_F(FilterEndToEndTest, CurlGetsTheNoContentReplyForBlockedUrlsAndTheBodyForOthers) {
  struct Case {
    std::string url;
    bool blocked;
  };
  const Case cases[] = {
      {url(*origin_, "/banner/x.gif"), true},
      {url(*origin_, "/x", "http", "ads.test"), true},
      {url(*origin_, "/hello"), false},
      {url(*tls_origin_, "/banner/x.gif", "https"), true},
      {url(*tls_origin_, "/hello", "https"), false},
      {url(*tls_origin_, "/hello", "https", "localhost"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The counters are process-wide and shared by the whole suite, so each case compares against
    // values read just before its own request.
    const uint64_t blocked = blockedUrlCount, traffic = trafficBytes;
    CommandResult r = curl(c.url);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.blocked) {
      EXPECT_EQ(r.out, kNoContentReply);
    } else {
      EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
      EXPECT_TRUE(r.out.ends_with("hello from origin")) << r.out;
    }
    // The reply goes out before the worker counts it: wait for the count.
    const uint64_t expected = c.blocked ? 1 : 0;
    // Polls up to 100 times every 20 ms, two seconds in all, for a block to be counted; for
    // passing cases expected is 0 and the loop exits at once.
    for (int i = 0; i < 100 && blockedUrlCount - blocked < expected; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(blockedUrlCount - blocked, expected);
    // Blocked and passed requests alike must add to trafficBytes.
    EXPECT_GT(trafficBytes, traffic);
  }
}

// The headers a browser sends announce what a request fetches and from which
// site; the filter decides by them, over plain HTTP and inside TLS.
TEST_F(FilterEndToEndTest, BrowserFetchHeadersDecideTypedRules) {
  struct Headers {
    const char* dest;
    const char* mode;
    const char* site;  // empty: not sent
  };
  constexpr Headers kImage{"image", "no-cors", "cross-site"};
  constexpr Headers kScript{"script", "no-cors", "cross-site"};
  constexpr Headers kFetch{"empty", "cors", "same-origin"};
  constexpr Headers kFrame{"iframe", "navigate", "cross-site"};
  constexpr Headers kPage{"document", "navigate", "none"};
  struct Case {
    std::string url;
    Headers headers;
    bool blocked;
  };
  // The image-only rule blocks /typed/a for an image request but not for a script, even when the
  // url ends in .png. A cross-site Sec-Fetch-Site makes a request third party and same-origin
  // makes it first party, so /3p/ and /1p/ flip with the headers.
  const Case cases[] = {
      {url(*origin_, "/typed/a"), kImage, true},
      {url(*origin_, "/typed/a.png"), kScript, false},
      {url(*origin_, "/typed/ok/a"), kImage, false},  // an exception rule lifts it
      {url(*tls_origin_, "/typed/a", "https"), kImage, true},
      {url(*tls_origin_, "/typed/a", "https"), kFetch, false},
      // Without a Referer, Sec-Fetch-Site tells the party.
      {url(*origin_, "/3p/a"), kImage, true},
      {url(*origin_, "/3p/a"), kFetch, false},
      {url(*origin_, "/1p/a"), kFetch, true},
      {url(*origin_, "/1p/a"), kImage, false},
      // Frames are blocked like any subresource; a page the user asked for only by a rule
      // that says so or a host rule with nothing else.
      {url(*origin_, "/banner/x.html"), kFrame, true},
      {url(*origin_, "/banner/x.html"), kPage, false},
      {url(*origin_, "/frame/x.html"), kFrame, true},
      {url(*origin_, "/frame/x.html"), kPage, false},
      {url(*origin_, "/x", "http", "ads.test"), kPage, true},
      {url(*origin_, "/x", "http", "doc.test"), kPage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.url << " " << c.headers.dest << " " << c.headers.site);
    std::vector<std::string> headers = {"-H", std::string("Sec-Fetch-Dest: ") + c.headers.dest,
                                        "-H", std::string("Sec-Fetch-Mode: ") + c.headers.mode};
    // An empty site leaves Sec-Fetch-Site out entirely rather than sending it empty.
    if (*c.headers.site) {
      headers.push_back("-H");
      headers.push_back(std::string("Sec-Fetch-Site: ") + c.headers.site);
    }
    CommandResult r = curl(c.url, headers);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.blocked) {
      EXPECT_EQ(r.out, kNoContentReply);
    } else {
      // A passed request reaches the origin, whose answer for these paths is 404, so that status
      // shows the filter let it through.
      EXPECT_TRUE(r.out.starts_with("HTTP/1.1 404")) << r.out;  // the origin's own answer
    }
  }
}

TEST_F(FilterEndToEndTest, ExceptionListPassesBlockedUrlsOfListedPages) {
  const uint64_t blocked = blockedUrlCount;
  CommandResult r = curl(url(*origin_, "/banner/x.gif"), {"-H", "Referer: http://www.friend.test/"});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 404")) << r.out;  // the origin's own answer
  EXPECT_EQ(blockedUrlCount, blocked);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(FilterEndToEndTest, ProgramsThatAreNotFilteredAreRelayedUntouched) {
  // This test program is no browser: its request reaches the origin even
  // though the block list matches it, and nothing is counted.
  const uint64_t blocked = blockedUrlCount, traffic = trafficBytes;
  // RawClient sends an absolute-form GET straight to the proxy port, the form a client uses for
  // plain HTTP through a proxy, without being curl.
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET " + url(*origin_, "/banner/x.gif") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string reply = client.readUntilClose();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  EXPECT_EQ(blockedUrlCount, blocked);
  EXPECT_EQ(trafficBytes, traffic);
}

TEST_F(FilterEndToEndTest, UpstreamsThatFailVerificationAreNeverShownAsTrusted) {
  CertFiles other_root =
      makeCertificate(tmp_->str(), "other-root", {"Other Root", "", -1, 30, true});
  struct Case {
    const char* name;
    CertFiles cert;
  };
  // Each certificate fails a different check: expired, self-signed, issued for another name, and
  // chained to a root the proxy does not trust.
  const Case cases[] = {
      {"expired",
       makeCertificate(tmp_->str(), "expired", {"localhost", kLoopbackSan, -30, -1}, *test_root_)},
      {"self-signed", makeCertificate(tmp_->str(), "self", {"localhost", kLoopbackSan, -1, 30})},
      {"wrong host", makeCertificate(tmp_->str(), "wrong",
                                     {"other.example", "DNS:other.example", -1, 30}, *test_root_)},
      {"untrusted root",
       makeCertificate(tmp_->str(), "untrusted", {"localhost", kLoopbackSan, -1, 30}, other_root)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer bad(c.cert);
    CommandResult r = curl(url(bad, "/hello", "https"));
    // However the proxy handles the failure, curl must neither see the origin's body nor report a
    // successful 200.
    EXPECT_EQ(r.out.find("hello from origin"), std::string::npos) << r.out;
    EXPECT_FALSE(r.exit_code == 0 && r.out.starts_with("HTTP/1.1 200")) << r.out;
  }
}

}  // namespace
}  // namespace veltrisko
