#include "service/redirect_watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace veltrisko::service {
namespace {

// A machine whose listeners the test sets, and a packet filter that records
// each ruleset it is given and can be told to refuse them.
struct FakeMachine {
  Result<std::vector<ListeningSocket>> listeners = std::vector<ListeningSocket>{};
  std::vector<std::string> loaded;  // the rulesets, in order
  bool refuse_redirects = false;
  bool refuse_all = false;

  RedirectWatcherDeps deps() {
    RedirectWatcherDeps d;
    d.listeners = [this](uint16_t) { return listeners; };
    d.resolve = [](uint64_t id) -> Result<std::string> {
      return "app-" + std::to_string(id) + ".scope";
    };
    d.load = [this](const std::string& path) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const std::string ruleset = text.str();
      if (refuse_all || (refuse_redirects && ruleset.find("redirect to") != std::string::npos))
        return Status::ioError("refused");
      loaded.push_back(ruleset);
      return Status::ok();
    };
    d.log = [](const std::string&) {};
    return d;
  }
  bool redirecting() const {
    return !loaded.empty() && loaded.back().find("redirect to :8422") != std::string::npos;
  }
};

ListeningSocket filterListener(uint64_t inode) {
  ListeningSocket s;
  s.family = AF_INET;
  s.address = {127, 0, 0, 1};
  s.port = 8422;
  s.uid = 1000;
  s.inode = inode;
  s.cgroup_id = 42;
  return s;
}

TEST(RedirectWatcherTest, RulesFollowTheListener) {
  TempDir dir;
  FakeMachine machine;
  RedirectWatcher watcher(8422, (dir.path() / "veltrisk.nft").string(), machine.deps());
  ASSERT_TRUE(watcher.start().isOk());
  ASSERT_EQ(1u, machine.loaded.size());
  EXPECT_FALSE(machine.redirecting());

  // Nothing listens: nothing new is loaded, however often it looks.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watcher.poll().isOk());
  EXPECT_EQ(1u, machine.loaded.size());

  machine.listeners = std::vector<ListeningSocket>{filterListener(1)};
  EXPECT_TRUE(watcher.poll().isOk());
  ASSERT_EQ(2u, machine.loaded.size());
  EXPECT_TRUE(machine.redirecting());
  EXPECT_NE(std::string::npos, machine.loaded.back().find("\"app-42.scope\" return"));
  EXPECT_TRUE(watcher.poll().isOk());
  EXPECT_EQ(2u, machine.loaded.size());

  // The filter dies: the redirect goes at the next look.
  machine.listeners = std::vector<ListeningSocket>{};
  EXPECT_TRUE(watcher.poll().isOk());
  ASSERT_EQ(3u, machine.loaded.size());
  EXPECT_FALSE(machine.redirecting());

  // The file on disk is what is loaded now.
  std::ifstream in(dir.path() / "veltrisk.nft");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(machine.loaded.back(), text.str());

  EXPECT_TRUE(watcher.stop().isOk());
  EXPECT_EQ("table inet veltrisk { flags owner; }\ndelete table inet veltrisk\n",
            machine.loaded.back());
  EXPECT_FALSE(watcher.loaded().has_value());
}

TEST(RedirectWatcherTest, FailuresNeverKeepARedirectToAGoneListener) {
  TempDir dir;
  FakeMachine machine;
  RedirectWatcher watcher(8422, (dir.path() / "veltrisk.nft").string(), machine.deps());
  ASSERT_TRUE(watcher.start().isOk());
  machine.listeners = std::vector<ListeningSocket>{filterListener(1)};
  ASSERT_TRUE(watcher.poll().isOk());
  ASSERT_TRUE(machine.redirecting());

  // The listener cannot be asked about: treated as gone.
  machine.listeners = Status::ioError("netlink");
  EXPECT_FALSE(watcher.poll().isOk());
  EXPECT_FALSE(machine.redirecting());

  // Rules for a new listener are refused: the empty table is loaded instead.
  machine.listeners = std::vector<ListeningSocket>{filterListener(2)};
  machine.refuse_redirects = true;
  EXPECT_FALSE(watcher.poll().isOk());
  EXPECT_FALSE(machine.redirecting());
  ASSERT_TRUE(watcher.loaded().has_value());
  EXPECT_FALSE(watcher.loaded()->ipv4.has_value());

  // Once loading works again the redirect comes back.
  machine.refuse_redirects = false;
  EXPECT_TRUE(watcher.poll().isOk());
  EXPECT_TRUE(machine.redirecting());

  // Taking the redirect away fails: it is tried again at every look.
  machine.listeners = std::vector<ListeningSocket>{};
  machine.refuse_all = true;
  const size_t before = machine.loaded.size();
  EXPECT_FALSE(watcher.poll().isOk());
  EXPECT_FALSE(watcher.poll().isOk());
  EXPECT_EQ(before, machine.loaded.size());
  machine.refuse_all = false;
  EXPECT_TRUE(watcher.poll().isOk());
  EXPECT_FALSE(machine.redirecting());
}

}  // namespace
}  // namespace veltrisko::service
