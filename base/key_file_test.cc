/*
 * Tests for reading and editing key files. The reads check group scoping, comment lines, trimming
 * and the first-match rule. The edits compare whole output texts, so any change to an unrelated
 * line fails.
 */
#include "base/key_file.h"

#include <gtest/gtest.h>

namespace veltrisko {
namespace {

TEST(KeyFileTest, Read) {
  const char* text =
      "# comment\n[General]\nProxyType=9\n[Proxy Settings]\n#ProxyType=7\n ProxyType = 1 \n"
      "httpProxy=http://a 1\nProxyType=2\n";
  // "#ProxyType=7" does not match because its trimmed key keeps the "#", and the later
  // "ProxyType=2" loses to the first match.
  EXPECT_EQ("1", keyFileValue(text, "Proxy Settings", "ProxyType"));
  EXPECT_EQ("9", keyFileValue(text, "General", "ProxyType"));
  EXPECT_EQ("http://a 1", keyFileValue(text, "Proxy Settings", "httpProxy"));
  EXPECT_EQ(std::nullopt, keyFileValue(text, "Proxy Settings", "httpsProxy"));
  EXPECT_EQ(std::nullopt, keyFileValue(text, "Other", "ProxyType"));
  // An empty value is still a value, distinct from a missing key.
  EXPECT_EQ("", keyFileValue("[G]\nk=\n", "G", "k"));
}

TEST(KeyFileTest, EditKeepsEverythingElse) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string_view> value;
    const char* expected;
  };
  // Each case edits ProxyType in [Proxy Settings]. The expected texts pin down where insertions
  // land, that duplicates vanish, that a missing key changes nothing, and that the same key in
  // another group stays.
  const Case cases[] = {
      {"empty file", "", "1", "[Proxy Settings]\nProxyType=1\n"},
      {"group added after other groups", "[General]\na=b", "1",
       "[General]\na=b\n\n[Proxy Settings]\nProxyType=1\n"},
      {"replaced in place, duplicates dropped",
       "[Proxy Settings]\nx=1\nProxyType=0\ny=2\nProxyType=3\n", "1",
       "[Proxy Settings]\nx=1\nProxyType=1\ny=2\n"},
      {"added at the end of its group, before the blank line",
       "[Proxy Settings]\nx=1\n\n[Other]\nProxyType=5\n", "1",
       "[Proxy Settings]\nx=1\nProxyType=1\n\n[Other]\nProxyType=5\n"},
      {"added to a group at the end without a line break", "# c\n[Proxy Settings]\nx=1", "1",
       "# c\n[Proxy Settings]\nx=1\nProxyType=1\n"},
      {"removed", "[Proxy Settings]\nProxyType=1\nx=1\n", std::nullopt, "[Proxy Settings]\nx=1\n"},
      {"removing a missing key changes nothing", "[A]\nk=v\n", std::nullopt, "[A]\nk=v\n"},
      {"another group's key is not touched", "[General]\nProxyType=4\n[Proxy Settings]\n", "1",
       "[General]\nProxyType=4\n[Proxy Settings]\nProxyType=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, setKeyFileValue(c.text, "Proxy Settings", "ProxyType", c.value));
  }
}

}  // namespace
}  // namespace veltrisko
