#include "net/url.h"

#include <gtest/gtest.h>

namespace veltrisko::net {
namespace {

TEST(UrlTest, AbsoluteTargetsAndAuthorities) {
  AbsoluteTarget t;
  ASSERT_TRUE(parseAbsoluteTarget("HTTP://Example.com:8080?x=1#f", &t));
  EXPECT_EQ(t.host, "Example.com");
  EXPECT_EQ(t.port, 8080);
  EXPECT_EQ(t.origin_form, "/?x=1");
  ASSERT_TRUE(parseAbsoluteTarget("https://[::1]/a", &t));
  EXPECT_TRUE(t.tls);
  EXPECT_EQ(t.host, "::1");
  EXPECT_EQ(t.port, 443);
  EXPECT_FALSE(parseAbsoluteTarget("/relative", &t));
  EXPECT_FALSE(parseAbsoluteTarget("http://user@host/", &t));
  EXPECT_FALSE(parseAbsoluteTarget("http://:80/", &t));

  std::string host;
  uint16_t port = 0;
  EXPECT_TRUE(splitAuthority("a.com:443", 80, &host, &port));
  EXPECT_EQ(port, 443);
  EXPECT_FALSE(splitAuthority("a.com:0", 80, &host, &port));
  EXPECT_FALSE(splitAuthority("a.com:65536", 80, &host, &port));
  EXPECT_FALSE(splitAuthority("a.com:", 80, &host, &port));
  EXPECT_FALSE(splitAuthority("a:b:1", 80, &host, &port));
  EXPECT_FALSE(splitAuthority("[not-v6]:80", 80, &host, &port));
  EXPECT_FALSE(splitAuthority("a\\b.com", 80, &host, &port));
  EXPECT_TRUE(splitAuthority("[::ffff:127.0.0.1]:8421", 80, &host, &port));
  EXPECT_EQ(host, "::ffff:127.0.0.1");
  EXPECT_EQ(port, 8421);
}

TEST(UrlTest, ParsesHttpAndHttpsUrls) {
  struct Case {
    const char* text;
    bool ok;
    Url url;
  };
  const Case cases[] = {
      {"http://Example.COM/a/b?x=1#frag", true, {"http", "example.com", 80, "/a/b?x=1"}},
      {"HTTPS://example.com", true, {"https", "example.com", 443, "/"}},
      {"https://user:pw@example.com:8443?q", true, {"https", "example.com", 8443, "/?q"}},
      {"http://[::1]:81/x", true, {"http", "::1", 81, "/x"}},
      {"http://h/a b\r\nX: y", true, {"http", "h", 80, "/a%20b%0D%0AX:%20y"}},
      {"ftp://example.com/", false, {}},
      {"example.com/path", false, {}},
      {"http:///path", false, {}},
      {"http://h:0/", false, {}},
      {"http://h:65536/", false, {}},
      {"http://h:8x/", false, {}},
      {"http://h\r\nX/", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> url = parseUrl(c.text);
    ASSERT_EQ(url.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST(UrlTest, ResolvesLocations) {
  const Url base{"https", "a.example", 8443, "/dir/page?q=1"};
  struct Case {
    const char* location;
    const char* expected;
  };
  const Case cases[] = {
      {"http://b.example/x", "http://b.example/x"},
      {"//c.example/y", "https://c.example/y"},
      {"/root", "https://a.example:8443/root"},
      {"next", "https://a.example:8443/dir/next"},
      {"../up?z=2", "https://a.example:8443/up?z=2"},
      {"?only", "https://a.example:8443/dir/page?only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Result<Url> url = resolveUrl(base, c.location);
    ASSERT_TRUE(url.isOk());
    EXPECT_EQ(urlToString(*url), c.expected);
  }
}

}  // namespace
}  // namespace veltrisko::net
