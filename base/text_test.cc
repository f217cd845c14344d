/*
 * Checks the text helpers: ASCII case mapping leaves non-ASCII bytes alone, UTF-8 survives a round
 * trip through UTF-16, invalid input becomes U+FFFD, and JSON escaping touches only quotes,
 * backslashes and control characters.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace veltrisko {
namespace {

TEST(TextTest, AsciiCaseOnlyTouchesLetters) {
  EXPECT_EQ(asciiLowered("HTTP://Ex.COM/\xC3\x84"), "http://ex.com/\xC3\x84");
  EXPECT_TRUE(equalsIgnoreAsciiCase("Chrome.EXE", "chrome.exe"));
  EXPECT_TRUE(endsWithIgnoreAsciiCase("/usr/lib/Chromium", "chromium"));
  // A suffix longer than the text never matches.
  EXPECT_FALSE(endsWithIgnoreAsciiCase("mium", "chromium"));
}

TEST(TextTest, Utf8Utf16RoundTrip) {
  const std::string samples[] = {"", "plain", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC",
                                 "\xF0\x9F\x98\x80 smile"};
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s);
  }
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);
  // The stray byte yields one replacement unit, and decoding resumes at the next byte.
  EXPECT_EQ(utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form refused
}

TEST(TextTest, JsonEscape) {
  EXPECT_EQ(jsonEscape("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
  EXPECT_EQ(jsonEscape("http://x.com/?q=1"), "http://x.com/?q=1");
}

}  // namespace
}  // namespace veltrisko
