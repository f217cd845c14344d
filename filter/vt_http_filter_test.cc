/*
 * Checks VtHttpFilter's decisions, its starting state, its reloads and the consistency of its
 * snapshots, without events. The fixture loads a block base with a host rule, a script-only path
 * rule, a host shared with the allow base and an exception rule, plus a two-entry exception list.
 * Settings come from a fake registry store. The last test reloads between two folders while reader
 * threads take snapshots, relying on the one-swap publication.
 */
#include "filter/vt_http_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "filter/counters.h"
#include "filter/request_info.h"
#include "testing/fake_registry_store.h"
#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

std::string enciphered(std::string_view text) { return *encipherBase(text, kDefaultUrlBaseKey); }

// A folder with a block base, an allow base and an exception list.
class VtHttpFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("urlbase_b.dat.enc",
               enciphered("||ads.site^#/banner/*$script#||both.net^#@@||ads.site/ok/"));
    dir_.write("urlbase_a.dat.enc", enciphered("||both.net^"));
    dir_.write("white_list_antibanner.txt", "friend.org\nshop.pal.com\n");
    filter_.loadWhiteList(dir_.path()).isOk();
    filter_.loadUrlBases(dir_.path(), kDefaultUrlBaseKey);
  }

  TempDir dir_;
  VtHttpFilter filter_;
};

TEST_F(VtHttpFilterTest, DecisionOrder) {
  struct Case {
    std::string_view url;
    std::string_view referer;
    bool show_good_ad;
    Decision expected;
  };
  const Case cases[] = {
      {"http://ads.site/x.gif", "http://news.org/", false, Decision::kBlock},
      {"http://ads.site/x.gif", "http://www.friend.org/a", false, Decision::kPassException},
      {"http://ads.site/x.gif", "http://shop.pal.com/", false, Decision::kPassException},
      {"http://ads.site/x.gif", "http://a.shop.pal.com/", false, Decision::kBlock},
      {"http://cdn.friend.org/banner/x.js", "", false, Decision::kPassException},
      {"http://both.net/x", "http://news.org/", false, Decision::kBlock},
      {"http://both.net/x", "http://news.org/", true, Decision::kPassAllowed},
      {"http://ads.site/x", "http://news.org/", true, Decision::kBlock},
      {"http://x.com/banner/a.js", "", false, Decision::kBlock},
      {"http://x.com/banner/a.png", "", false, Decision::kPass},
      // The block base's exception rules, whatever showGoodAd says.
      {"http://ads.site/ok/x.gif", "http://news.org/", false, Decision::kPassExcepted},
      {"http://ads.site/ok/x.gif", "http://news.org/", true, Decision::kPassExcepted},
  };
  FakeRegistryStore store;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.url << " from " << c.referer << " goodAd " << c.show_good_ad);
    // Written and reloaded for each row, so the row's showGoodAd is the one in force.
    store.set(RegHive::kCurrentUser, kSettingsKeyPath, "showGoodAd",
              RegValue::sz(c.show_good_ad ? "true" : "false"));
    filter_.loadSettings(store);
    std::optional<size_t> rule;
    EXPECT_EQ(c.expected, filter_.decide(c.url, urlHostName(c.url), c.referer, &rule));
    // A rule index comes back exactly for decisions a base rule made (block, allow, exception
    // rule); passes by the exception list or by no rule leave it empty.
    EXPECT_EQ(c.expected == Decision::kBlock || c.expected == Decision::kPassAllowed ||
                  c.expected == Decision::kPassExcepted,
              rule.has_value());
  }
}

TEST_F(VtHttpFilterTest, StartsWithAllSettingsOnAndEmptyLists) {
  VtHttpFilter fresh;
  EXPECT_TRUE(fresh.filterEnabled());
  EXPECT_TRUE(fresh.showGoodAd());
  EXPECT_TRUE(fresh.httpsFilter());
  EXPECT_EQ(Decision::kPass, fresh.decide("http://ads.site/", "ads.site", ""));
  FakeRegistryStore empty_store;
  fresh.loadSettings(empty_store);
  EXPECT_FALSE(fresh.filterEnabled());
}

// Reloading settings, bases and exception list leaves the shared counters untouched; the antiphish
// url count is expected still to be zero.
TEST_F(VtHttpFilterTest, ReloadsLeaveCountersAlone) {
  trafficBytes += 1234;
  blockedUrlCount += 7;
  const uint64_t traffic = trafficBytes, blocked = blockedUrlCount;
  const uint64_t phish_urls = antiphishUrlCount, phish_blocks = antiphishBlockCount;
  FakeRegistryStore store;
  filter_.loadSettings(store);
  filter_.loadUrlBases(dir_.path(), kDefaultUrlBaseKey);
  filter_.loadWhiteList(dir_.path()).isOk();
  EXPECT_EQ(traffic, trafficBytes);
  EXPECT_EQ(blocked, blockedUrlCount);
  EXPECT_EQ(phish_urls, antiphishUrlCount);
  EXPECT_EQ(phish_blocks, antiphishBlockCount);
  EXPECT_EQ(0u, antiphishUrlCount);
}

TEST_F(VtHttpFilterTest, MissingFilesAfterReloadEmptyTheLists) {
  TempDir empty;
  filter_.loadUrlBases(empty.path(), kDefaultUrlBaseKey);
  EXPECT_EQ(StatusCode::kNotFound, filter_.loadWhiteList(empty.path()).code());
  EXPECT_EQ(Decision::kPass, filter_.decide("http://ads.site/x", "ads.site", ""));
  EXPECT_FALSE(filter_.isWhitelistedHost("friend.org"));
}

// Readers on several threads decide while the filter thread keeps reloading
// between two folders whose block and allow lists differ in size: every
// snapshot a reader takes must pair the block and allow lists of one load.
TEST_F(VtHttpFilterTest, ReloadWhileMatching) {
  TempDir other;
  std::string many;
  // Fifty "/rN/" path rules go in front of both bases, so this folder gives 51 block and 51 allow
  // rules against the fixture's 4 and 1; a snapshot that mixes the two loads would pair 4 with 51.
  for (int i = 0; i < 50; ++i) many.append("/r").append(std::to_string(i)).append("/#");
  other.write("urlbase_b.dat.enc", enciphered(std::string(many).append("||ads.site^")));
  other.write("urlbase_a.dat.enc", enciphered(std::string(many).append("/allowed/")));
  FakeRegistryStore store;
  filter_.loadSettings(store);  // showGoodAd off

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // A reader stops after 200000 rounds or once the writer is done, whichever comes first.
      for (int i = 0; i < 200000 && !stop; ++i) {
        // Both sizes are read from one held snapshot, so they must come from a single load.
        // ads.site is blocked under both folders, so decide, which takes its own snapshot, must
        // block every time.
        std::shared_ptr<const FilterLists> lists = filter_.lists();
        size_t block = lists->block_list->size(), allow = lists->allow_list->size();
        bool paired = (block == 4 && allow == 1) || (block == 51 && allow == 51);
        if (!paired) ++failures;
        if (filter_.decide("http://ads.site/x", "ads.site", "") != Decision::kBlock) ++failures;
      }
    });
  }
  // 200 full reloads, alternating folders and starting with the 50-rule one.
  for (int round = 0; round < 200; ++round)
    filter_.loadUrlBases(round % 2 ? dir_.path() : other.path(), kDefaultUrlBaseKey);
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace veltrisko
