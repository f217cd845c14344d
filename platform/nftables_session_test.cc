#include "platform/nftables_session.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace veltrisko {
namespace {

// Runs fn on a thread in a network namespace of its own (gone with the
// thread), so the packet filter of the machine is never touched.
template <typename Fn>
void inFreshNamespace(Fn fn) {
  std::thread([&] {
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "unshare";
    fn();
  }).join();
}

TEST(NftablesSessionTest, OwnedTableLivesAsLongAsItsSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the packet filter";
  inFreshNamespace([] {
    Result<std::unique_ptr<NftablesSession>> owner = NftablesSession::open();
    ASSERT_TRUE(owner.isOk()) << owner.status().toString();
    Status made = (*owner)->run(
        "table inet vt_owned {\n flags owner\n chain c { type filter hook output priority 0; "
        "}\n}\n");
    ASSERT_TRUE(made.isOk()) << made.toString();
    Result<std::unique_ptr<NftablesSession>> other = NftablesSession::open();
    ASSERT_TRUE(other.isOk());
    Result<std::string> tables = (*other)->list("list tables");
    ASSERT_TRUE(tables.isOk()) << tables.status().toString();
    EXPECT_NE(std::string::npos, tables->find("table inet vt_owned")) << *tables;
    // Nobody else may change it...
    Status refused = (*other)->run("delete table inet vt_owned\n");
    EXPECT_FALSE(refused.isOk());
    EXPECT_NE(std::string::npos, refused.message().find("delete table inet vt_owned"))
        << refused.message();
    // ...and it goes with its owner.
    owner->reset();
    tables = (*other)->list("list tables");
    ASSERT_TRUE(tables.isOk());
    EXPECT_EQ(std::string::npos, tables->find("vt_owned")) << *tables;

    // A syntax error changes nothing and says where it is.
    Status bad = (*other)->run("table inet vt_x { chain redirect { } }\n");
    EXPECT_FALSE(bad.isOk());
    EXPECT_NE(std::string::npos, bad.message().find("syntax error")) << bad.message();
    EXPECT_EQ(std::string::npos, (*other)->list("list tables")->find("vt_x"));
  });
}

}  // namespace
}  // namespace veltrisko
