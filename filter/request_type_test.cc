/*
 * Checks the type decoders against tables of cases: header sets a browser may send, urls with no
 * telling header, and the round trip between rule words and type bits together with the
 * Sec-Fetch-Site values. Each case runs under SCOPED_TRACE so a failure names its input.
 */
#include "filter/request_type.h"

#include <gtest/gtest.h>

namespace veltrisko {
namespace {

TEST(RequestTypeTest, FromTheHeadersABrowserSends) {
  struct Case {
    FetchHeaders headers;
    RequestTypes type;
  };
  // The rows follow requestTypeOfHeaders: a destination beats a contradicting Accept, "empty" is
  // split by mode, and only without a destination do Accept and Upgrade count; the last two expect
  // 0, leaving the url to decide.
  const Case kCases[] = {
      // Sec-Fetch-Dest first, whatever Accept says.
      {{"document", "navigate", "text/html,application/xhtml+xml", ""}, kTypeDocument},
      {{"iframe", "navigate", "text/html", ""}, kTypeSubdocument},
      {{"frame", "navigate", "", ""}, kTypeSubdocument},
      {{"script", "no-cors", "*/*", ""}, kTypeScript},
      {{"worker", "same-origin", "*/*", ""}, kTypeScript},
      {{"image", "no-cors", "image/avif,image/webp,*/*", ""}, kTypeImage},
      {{"style", "no-cors", "text/css,*/*;q=0.1", ""}, kTypeStylesheet},
      {{"font", "cors", "*/*", ""}, kTypeFont},
      {{"video", "no-cors", "*/*", ""}, kTypeMedia},
      {{"audio", "no-cors", "*/*", ""}, kTypeMedia},
      {{"embed", "no-cors", "*/*", ""}, kTypeObject},
      {{"empty", "cors", "application/json", ""}, kTypeXhr},
      {{"empty", "same-origin", "*/*", ""}, kTypeXhr},
      {{"empty", "no-cors", "*/*", ""}, kTypeOther},  // beacons, pings, prefetches
      {{"websocket", "websocket", "", "websocket"}, kTypeWebsocket},
      {{"manifest", "cors", "*/*", ""}, kTypeOther},
      {{"Image", "no-cors", "", ""}, kTypeImage},  // values compared without regard to case
      {{"something-new", "cors", "image/png", ""}, kTypeOther},
      // Without it, Accept when it names a kind of content, and Upgrade.
      {{"", "", "text/html,application/xhtml+xml;q=0.9", ""}, kTypeSubdocument},
      {{"", "", "text/css,*/*;q=0.1", ""}, kTypeStylesheet},
      {{"", "", "image/webp,*/*", ""}, kTypeImage},
      {{"", "", "video/webm,video/ogg,*/*;q=0.5", ""}, kTypeMedia},
      {{"", "", " Application/JSON ; q=1", ""}, kTypeXhr},
      {{"", "", "", "WebSocket"}, kTypeWebsocket},
      // Nothing telling: the url decides (requestTypeOfUrl).
      {{"", "", "*/*", ""}, 0},
      {{"", "", "", ""}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "dest '" << c.headers.dest << "' mode '" << c.headers.mode
                                    << "' accept '" << c.headers.accept << "'");
    EXPECT_EQ(c.type, requestTypeOfHeaders(c.headers));
  }
}

TEST(RequestTypeTest, FromTheUrlWhenNoHeaderTells) {
  struct Case {
    std::string_view url;
    RequestTypes type;
  };
  // The rows trace requestTypeOfUrl: ".js" anywhere first, then only the extension of the last
  // path segment before query and fragment; a dot in the host or in an earlier segment does not
  // count.
  constexpr Case kCases[] = {
      {"http://x.com/a.js", kTypeScript},
      {"http://x.com/a.png?v=a.js", kTypeScript},  // ".js" anywhere, as the bases always meant
      {"http://x.com/data.json", kTypeScript},
      {"http://x.com/a.png", kTypeImage},
      {"http://x.com/a.PNG", kTypeOther},  // urls reach the engine lower-cased
      {"http://x.com/s/a.css?x=1#f", kTypeStylesheet},
      {"http://x.com/f.woff2", kTypeFont},
      {"http://x.com/v.mp4", kTypeMedia},
      {"http://x.com/frame.html", kTypeSubdocument},
      {"http://x.com/a.png/next", kTypeOther},
      {"http://x.com/dir.png/", kTypeOther},
      {"http://x.png", kTypeOther},
      {"http://x.com/pixel", kTypeOther},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.type, requestTypeOfUrl(c.url));
  }
}

TEST(RequestTypeTest, RuleWordsAndSites) {
  // Walks the twelve bits from 1 to 2048; the next, 4096, exceeds kTypesAll (4095) and ends the
  // loop. Each bit must come back from its own word, so every bit has a word and no two share one.
  for (RequestTypes bit = 1; bit <= kTypesAll; bit = static_cast<RequestTypes>(bit << 1)) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(bit, ruleTypeOfWord(ruleWordOfType(bit)));
  }
  // Rule words match exactly, unlike header values; "popup" names no type.
  EXPECT_EQ(0, ruleTypeOfWord("Image"));  // record words are exact
  EXPECT_EQ(0, ruleTypeOfWord("popup"));
  // Site values are trimmed and compared in any case; "cross-origin" and "" are not known values.
  EXPECT_EQ(FetchSite::kCrossSite, fetchSiteOf(" Cross-Site"));
  EXPECT_EQ(FetchSite::kSameOrigin, fetchSiteOf("same-origin"));
  EXPECT_EQ(FetchSite::kSameSite, fetchSiteOf("same-site"));
  EXPECT_EQ(FetchSite::kNone, fetchSiteOf("none"));
  EXPECT_EQ(FetchSite::kUnknown, fetchSiteOf("cross-origin"));
  EXPECT_EQ(FetchSite::kUnknown, fetchSiteOf(""));
}

}  // namespace
}  // namespace veltrisko
