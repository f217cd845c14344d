/*
 * Drives the public nf_ and pf_ calls end to end. The fixture points HOME at a temporary folder,
 * so pf_init's relative working folder lands under it, and sends curl through the proxy's listener
 * to a local origin server. The first test walks the whole start sequence: folder and key modes,
 * the exported root's subject, events gated by a rule, nothing after nf_free and pf_free, and the
 * root kept over a restart. The other two check the raised descriptor limit and the failures the
 * calls report.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "netfilter/fake_handler.h"
#include "netfilter/netfilter.h"
#include "netfilter/test_support.h"

namespace veltrisko {
namespace {

using testing_support::CommandResult;
using testing_support::FakeHandler;
using testing_support::OriginServer;
using testing_support::runCommand;
using testing_support::TempDir;

class NetfilterApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With XDG_CONFIG_HOME unset, the relative folder resolves to $HOME/.config/veltrisko/<name>,
    // the path the first test builds by hand.
    setenv("HOME", home_.str().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  // Releases the process-wide layer even when an assertion ends a test early, so the next test's
  // pf_init starts afresh.
  void TearDown() override { pf_free(); }
  CommandResult curl(const std::string& url) {
    // An empty --noproxy list overrides any NO_PROXY in the environment, so even the loopback
    // origin is reached through -x; -q ignores the user's curlrc.
    return runCommand({"curl", "-q", "-sS", "--max-time", "20", "--noproxy", "", "-x",
                       "http://127.0.0.1:" + std::to_string(nf_getListenPort()), url});
  }
  TempDir home_;
};

TEST_F(NetfilterApiTest, StartsFromTheFilterThreadsSequenceAndStopsForGood) {
  OriginServer origin;
  FakeHandler handler;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/hello";
  // Before pf_init there is no handler to give, and nf_init refuses with kNfStatusNotInitialised
  // rather than starting.
  EXPECT_EQ(pf_getNFEventHandler(), nullptr);
  EXPECT_EQ(nf_init("veltrisk", nullptr, 0), kNfStatusNotInitialised);

  EXPECT_NE(nf_adjustProcessPriviledges(), 0);
  ASSERT_NE(pf_init(&handler, L"veltriskofilterTemp"), 0);
  const std::string folder = home_.str() + "/.config/veltrisko/veltriskofilterTemp";
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/root_ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_NE(pf_setRootSSLCertSubject("NetFilterSDK"), 0);
  EXPECT_EQ(pf_getRootSSLCertFileName(), folder + "/root_ca.cer");
  auto subject =
      runCommand({"openssl", "x509", "-noout", "-subject", "-in", pf_getRootSSLCertFileName()});
  // openssl prints the subject as "CN = <name>", so this proves pf_setRootSSLCertSubject named the
  // root.
  EXPECT_EQ(subject.out, "subject=CN = NetFilterSDK\n");

  ASSERT_EQ(nf_init("veltrisk", pf_getNFEventHandler(), 0), kNfStatusSuccess);
  ASSERT_NE(nf_getListenPort(), 0);
  EXPECT_EQ(nf_init("veltrisk", pf_getNFEventHandler(), 0), kNfStatusFail);  // already running

  // Without a rule connections are relayed with no events.
  auto before_rule = curl(url);
  EXPECT_EQ(before_rule.out, "hello from origin") << before_rule.err;
  EXPECT_EQ(handler.connections(), 0);

  // All fields zero match every connection, and kNfRuleFilter makes the match deliver events.
  NF_RULE rule{};
  rule.filtering_flag = kNfRuleFilter;
  ASSERT_EQ(nf_addRule(&rule, 1), kNfStatusSuccess);
  auto filtered = curl(url);
  EXPECT_EQ(filtered.out, "hello from origin") << filtered.err;
  EXPECT_EQ(handler.connections(), 1);
  ASSERT_EQ(handler.seen().size(), 2u);

  nf_free();
  pf_free();
  // The counts are taken after both frees, so any event arriving later would change them below.
  const size_t seen = handler.seen().size();
  const int closed = handler.closed();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(nf_getListenPort(), 0);
  // No -x here: the origin is reached directly, showing the proxy being gone does not affect it.
  auto after = runCommand({"curl", "-q", "-sS", "--max-time", "5", url});  // origin still up
  EXPECT_EQ(after.out, "hello from origin");
  EXPECT_EQ(handler.seen().size(), seen);
  EXPECT_EQ(handler.closed(), closed);

  // The root survives a restart.
  std::string cert_before = runCommand({"cat", folder + "/root_ca.cer"}).out;
  // The narrow-string overload with the same folder and subject must reuse the kept CA, so the
  // exported certificate is byte-for-byte unchanged.
  ASSERT_NE(pf_init(&handler, "veltriskofilterTemp"), 0);
  ASSERT_NE(pf_setRootSSLCertSubject("NetFilterSDK"), 0);
  EXPECT_EQ(runCommand({"cat", folder + "/root_ca.cer"}).out, cert_before);
}

// Each connection holds descriptors; the proxy starts with the soft limit
// raised to the hard one.
TEST_F(NetfilterApiTest, StartRaisesTheDescriptorLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // A hard limit of 256 or less leaves no room between the lowered soft limit and the hard one, so
  // a raise could not be observed.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256)
    GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Outlives the layer even when an assertion ends the test early.
  static FakeHandler handler;
  ASSERT_NE(pf_init(&handler, L"veltriskofilterTemp"), 0);
  ASSERT_EQ(nf_init("veltrisk", pf_getNFEventHandler(), 0), kNfStatusSuccess);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // Restored before any further assertion so later tests run with the original limit.
  setrlimit(RLIMIT_NOFILE, &before);
  nf_free();
  pf_free();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

TEST_F(NetfilterApiTest, FailuresAreReported) {
  FakeHandler handler;
  // A working folder that cannot be made.
  EXPECT_EQ(pf_init(&handler, "/proc/veltrisko/nope"), 0);
  EXPECT_EQ(pf_init(nullptr, L"veltriskofilterTemp"), 0);

  // A port that is taken.
  {
    // The listener holds its port for the block, so nf_init on that port cannot bind.
    testing_support::LoopbackListener taken;
    ASSERT_TRUE(taken.ok());
    ASSERT_NE(pf_init(&handler, L"veltriskofilterTemp"), 0);
    EXPECT_NE(nf_init("veltrisk", pf_getNFEventHandler(), taken.port()), kNfStatusSuccess);
  }

  // Unknown endpoints.
  EXPECT_EQ(nf_tcpDisableFiltering(12345678), kNfStatusInvalidEndpoint);
  EXPECT_EQ(pf_addFilter(12345678, kPFFilterHttp, 0, 3, 0), 0);
  EXPECT_EQ(pf_canDisableFiltering(12345678), 0);
  PFObjectPtr obj(PFObject_create(kPFObjectHttpResponse, 3));
  EXPECT_EQ(pf_postObject(12345678, obj.get()), 0);
  // UDP calls answer kNfStatusInvalidEndpoint for any id, as the proxy carries no UDP.
  EXPECT_EQ(nf_udpPostSend(1, nullptr, "x", 1, nullptr), kNfStatusInvalidEndpoint);
}

}  // namespace
}  // namespace veltrisko
