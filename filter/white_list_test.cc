#include "filter/white_list.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

TEST(WhiteListTest, LoadsLinesLongerThanThreeBytes) {
  TempDir dir;
  dir.write("white_list_antibanner.txt", "abc\nabcd\r\nsite.org\nshop.news.com\n\nx.io");
  WhiteList list;
  ASSERT_TRUE(loadWhiteList(dir.path(), list).isOk());
  EXPECT_EQ(4u, list.size());
  EXPECT_FALSE(list.contains("abc"));  // 3 bytes: ignored
  EXPECT_TRUE(list.contains("abcd"));  // 4 bytes, CR of CR LF removed
  EXPECT_TRUE(list.contains("x.io"));  // last line without a line end

  struct Case {
    std::string_view host;
    bool exempt;
  };
  const Case cases[] = {
      {"site.org", true},      {"www.site.org", true},      // two labels: and below
      {"a.b.site.org", true},  {"othersite.org", false},    //
      {"shop.news.com", true}, {"a.shop.news.com", false},  // three labels: only itself
      {"news.com", false},     {"abcd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.exempt, isWhitelistedHost(list, c.host));
  }
  EXPECT_TRUE(isWhitelistedUrl(list, "https://user@www.site.org:8443/path?q=1"));
  EXPECT_TRUE(isWhitelistedUrl(list, "www.site.org/x"));  // scheme http by default
  EXPECT_FALSE(isWhitelistedUrl(list, "http://www.other.org/site.org"));
  EXPECT_FALSE(isWhitelistedUrl(list, ""));
}

TEST(WhiteListTest, MissingFileGivesAnEmptyList) {
  TempDir dir;
  WhiteList list;
  list.insert("stale.org");
  EXPECT_EQ(StatusCode::kNotFound, loadWhiteList(dir.path(), list).code());
  EXPECT_EQ(0u, list.size());
}

}  // namespace
}  // namespace veltrisko
