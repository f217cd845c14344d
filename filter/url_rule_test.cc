#include "filter/url_rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <string_view>

#include "base/text.h"
#include "filter/request_info.h"

namespace veltrisko {
namespace {

bool matches(std::string_view rule_text, std::string_view url, std::string_view referer = {},
             RequestTypes type = 0) {
  Result<UrlRule> rule = parseRule(rule_text);
  EXPECT_TRUE(rule.isOk()) << rule_text;
  if (!rule.isOk()) return false;
  return matchRule(*rule, url, urlHostName(url), referer, type);
}

struct MatchCase {
  std::string_view rule;
  std::string_view url;
  std::string_view referer;
  bool matches;
};

constexpr MatchCase kPatternCases[] = {
    // "||": the host or any label boundary inside it, http or https.
    {"||ads.site^", "http://ads.site/x", "", true},
    {"||ads.site^", "http://ads.site", "", true},
    {"||ads.site^", "https://a.b.ads.site:8080/", "", true},
    {"||ads.site^", "http://x.ads.site/", "", true},
    {"||ads.site^", "http://badads.site/", "", false},
    {"||ads.site^", "http://ads.sites/", "", false},
    {"||ads.site^", "http://ads.site.evil/", "", false},
    {"||ads.site^", "ftp://ads.site/", "", false},
    {"||ads.site^", "http://x.com/?u=http://ads.site/", "", false},
    {"||ads.site/banner", "http://cdn.ads.site/banner/1", "", true},
    // A single "|" anchors the start, a trailing one the end.
    {"|http://ads.", "http://ads.x.com/", "", true},
    {"|http://ads.", "http://x.com/r?http://ads.", "", false},
    {"banner.gif|", "http://x.com/banner.gif", "", true},
    {"banner.gif|", "http://x.com/banner.gif?x=1", "", false},
    // Short pieces are found like any other.
    {"ad.", "http://x.com/ad.png", "", true},
    {"-ad-", "http://x.com/top-ad-1.png", "", true},
    {"-ad-", "http://x.com/top-add-1.png", "", false},
    // "^": one byte that is not a letter, digit, "." or "%", or the end.
    {"^ad^", "http://x.com/ad/", "", true},
    {"^ad^", "http://x.com/ad", "", true},
    {"^ad^", "http://x.com/bad/", "", false},
    {"^ad^", "http://x.com/ad.png", "", false},
    {"^ad^", "http://x.com/ad%20", "", false},
    {"^ad^", "http://x.com/?ad=1", "", true},
    // "*" any run of bytes.
    {"/a*/b*/c", "http://x.com/a1/b2/c", "", true},
    {"/a*/b*/c", "http://x.com/a1/c/b2", "", false},
    {"/ad*", "http://x.com/ad", "", true},
    {"*", "http://x.com/", "", true},
    // Letter case: the url is lower-case; the rule's capitals still match.
    {"/ADS/Banner", "http://x.com/ads/banner", "", true},
    {"||Ads.Site^", "http://ads.site/", "", true},
};

TEST(UrlRuleTest, PatternLanguage) {
  for (const MatchCase& c : kPatternCases) {
    SCOPED_TRACE(testing::Message() << c.rule << " on " << c.url);
    EXPECT_EQ(c.matches, matches(c.rule, c.url, c.referer));
  }
}

constexpr MatchCase kOptionCases[] = {
    {"/banner/*$script", "http://x.com/banner/a.js", "", true},
    {"/banner/*$script", "http://x.com/banner/a.png", "", false},
    {"/banner/*$script", "http://x.com/a.js/banner/", "", true},
    {"/banner/$~script", "http://x.com/banner/a.js", "", false},
    {"/banner/$~script", "http://x.com/banner/a.png", "", true},
    {"/banner/$image,popup", "http://x.com/banner/a.png", "", true},  // others are ignored
    {"/banner/$Third-Party", "http://x.com/banner/", "", true},       // compared exactly
    // third-party: the registrable domains of request and page differ.
    {"||tracker.net^$third-party", "http://tracker.net/p.js", "http://news.org/", true},
    {"||tracker.net^$third-party", "http://tracker.net/p.js", "http://www.tracker.net/a", false},
    {"||tracker.net^$third-party", "http://a.tracker.net/p.js", "https://b.tracker.net/", false},
    {"||tracker.net^$third-party", "http://tracker.net/p.js", "", false},
    {"/t.gif$third-party", "http://a.example.co.uk/t.gif", "http://b.example.co.uk/", false},
    {"/t.gif$third-party", "http://a.example.co.uk/t.gif", "http://other.co.uk/", true},
    // domain=: the page's host equals or lies below a plain entry and no "~" one.
    {"/ad/$domain=news.org|~sports.news.org", "http://x.com/ad/", "http://news.org/", true},
    {"/ad/$domain=news.org|~sports.news.org", "http://x.com/ad/", "http://www.news.org/a", true},
    {"/ad/$domain=news.org|~sports.news.org", "http://x.com/ad/", "http://sports.news.org/", false},
    {"/ad/$domain=news.org|~sports.news.org", "http://x.com/ad/", "http://a.sports.news.org/",
     false},
    {"/ad/$domain=news.org|~sports.news.org", "http://x.com/ad/", "http://othernews.org/", false},
    {"/ad/$domain=news.org|~sports.news.org", "http://x.com/ad/", "", false},
    {"/ad/$domain=a.com|b.com", "http://x.com/ad/", "http://b.com/", true},
    {"/ad/$domain=a.com|b.com", "http://x.com/ad/", "http://c.com/", false},
    {"/ad/$domain=~news.org", "http://x.com/ad/", "http://other.org/", true},
    {"/ad/$domain=~news.org", "http://x.com/ad/", "", true},
    {"/ad/$domain=~news.org", "http://x.com/ad/", "http://news.org/", false},
    {"/ad/$domain=News.Org", "http://x.com/ad/", "http://news.org/", true},
    {"/ad/$script,domain=news.org", "http://x.com/ad/x.js", "http://news.org/", true},
    {"/ad/$script,domain=news.org", "http://x.com/ad/x.gif", "http://news.org/", false},
    // Regular-expression syntax of the pattern's own keeps its meaning.
    {"/ad\\d{2}/", "http://x.com/ad42/", "", true},
    {"/ad\\d{2}/", "http://x.com/ad4/", "", false},
    {"||cdn\\d.ads.site^", "https://www.cdn7.ads.site/x", "", true},
};

TEST(UrlRuleTest, Options) {
  for (const MatchCase& c : kOptionCases) {
    SCOPED_TRACE(testing::Message() << c.rule << " on " << c.url << " from " << c.referer);
    EXPECT_EQ(c.matches, matches(c.rule, c.url, c.referer));
  }
}

// Registrable domains are remembered per thread; answers must not leak from
// one host to another, whatever the order and however many hosts pass.
TEST(UrlRuleTest, RegistrableDomainStaysRightAsHostsComeAndGo) {
  struct DomainCase {
    std::string_view host, domain;
  };
  constexpr DomainCase kCases[] = {
      {"a.b.example.co.uk", "example.co.uk"},
      {"example.co.uk", "example.co.uk"},
      {"co.uk", "co.uk"},
      {"www.news.org", "news.org"},
      {"cdn.news.org", "news.org"},
      {"x.y.z.tracker.net", "tracker.net"},
      {"192.168.1.4", "192.168.1.4"},
      {"localhost", "localhost"},
      {"a-very-long-label-that-makes-the-host-longer-than-sixty-four.bytes.example.com",
       "example.com"},
  };
  for (int round = 0; round < 3; ++round) {
    for (int filler = 0; filler < 700; ++filler) {
      std::string domain = "site";
      domain += std::to_string(round);
      domain += ".com";
      std::string host = "h";
      host += std::to_string(filler);
      host += '.';
      host += domain;
      ASSERT_EQ(domain, registrableDomain(host)) << host;
    }
    for (size_t k = 0; k < std::size(kCases); ++k) {
      const DomainCase& c = kCases[(k * 5 + static_cast<size_t>(round)) % std::size(kCases)];
      SCOPED_TRACE(c.host);
      std::string host(c.host);  // a fresh copy: the answer views the host given
      std::string_view domain = registrableDomain(host);
      EXPECT_EQ(c.domain, domain);
      EXPECT_TRUE(domain.data() >= host.data() &&
                  domain.data() + domain.size() == host.data() + host.size());
    }
  }
}

TEST(UrlRuleTest, ParsesOptionsAndAnchors) {
  Result<UrlRule> rule =
      parseRule("||Ads.site^$third-party,script,domain=A.com|~b.com=x|c,~script$x");
  ASSERT_TRUE(rule.isOk());
  EXPECT_TRUE(rule->anchored());
  EXPECT_TRUE(rule->thirdParty());
  EXPECT_EQ(0, rule->types);  // "script" and "~script" leave no type
  EXPECT_TRUE(rule->hasDomains());
  EXPECT_EQ("ads.site^", rule->patternText());
  ASSERT_EQ(2u, rule->domains.size());  // the value ends at the next "="
  EXPECT_EQ("a.com", rule->domain(0));
  EXPECT_EQ("~b.com", rule->domain(1));
  EXPECT_EQ("||Ads.site^$third-party,script,domain=A.com|~b.com=x|c,~script$x", rule->text);

  Result<UrlRule> bare = parseRule("/ad/$");
  ASSERT_TRUE(bare.isOk());
  EXPECT_EQ(0, bare->flags);
  EXPECT_EQ(kTypesSubresource, bare->types);
  EXPECT_EQ("/ad/", bare->patternText());

  Result<UrlRule> exception = parseRule("@@||Ads.site/ok$~third-party,image,important");
  ASSERT_TRUE(exception.isOk());
  EXPECT_TRUE(exception->exception());
  EXPECT_TRUE(exception->anchored());
  EXPECT_TRUE(exception->firstParty());
  EXPECT_TRUE(exception->important());
  EXPECT_EQ(kTypeImage, exception->types);
  EXPECT_EQ("ads.site/ok", exception->patternText());
}

// What each rule applies to, by type: named types, negated ones, the page
// itself only for "document" and bare host rules.
TEST(UrlRuleTest, TypesOfRules) {
  struct Case {
    std::string_view rule;
    RequestTypes types;
  };
  constexpr Case kCases[] = {
      {"/ad/", kTypesSubresource},
      {"||ads.site^", kTypesAll},
      {"||ads.site", kTypesAll},
      {"||Ads-1.Site_x^", kTypesAll},
      {"||ads.site^$third-party", kTypesSubresource},
      {"||ads.site/x^", kTypesSubresource},
      {"|http://ads.site^", kTypesSubresource},
      {"||ads.site^$document", kTypeDocument},
      {"/ad/$image,xmlhttprequest", kTypeImage | kTypeXhr},
      {"/ad/$~image", kTypesSubresource & ~kTypeImage},
      {"/ad/$~image,~script", kTypesSubresource & ~(kTypeImage | kTypeScript)},
      {"/ad/$image,~image,script", kTypeScript},
      {"/ad/$subdocument,stylesheet,object,ping,media,font,websocket,other",
       kTypeSubdocument | kTypeStylesheet | kTypeObject | kTypePing | kTypeMedia | kTypeFont |
           kTypeWebsocket | kTypeOther},
      {"/ad/$popup", kTypesSubresource},  // not a type of the rule language
      {"@@||ads.site^", kTypesAll},
      {"@@||ads.site^$~image", kTypesAll & ~kTypeImage},
      {"@@/ad/$script", kTypeScript},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    Result<UrlRule> rule = parseRule(c.rule);
    ASSERT_TRUE(rule.isOk());
    EXPECT_EQ(c.types, rule->types);
  }
}

struct TypedCase {
  std::string_view rule;
  std::string_view url;
  std::string_view referer;
  RequestTypes type;  // 0: as the url suggests
  bool matches;
};

constexpr TypedCase kTypedCases[] = {
    // Announced types decide; without one, ".js" anywhere makes a script and
    // the extension the rest.
    {"/ad/$image", "http://x.com/ad/1", "", kTypeImage, true},
    {"/ad/$image", "http://x.com/ad/1.png", "", kTypeScript, false},
    {"/ad/$image", "http://x.com/ad/1.png", "", 0, true},
    {"/ad/$image", "http://x.com/ad/1", "", 0, false},
    {"/ad/$script", "http://x.com/ad/1.png?x.js", "", 0, true},
    {"/ad/$script", "http://x.com/ad/a.js", "", kTypeImage, false},
    {"/ad/$~script", "http://x.com/ad/a.js", "", kTypeXhr, true},
    {"/ad/$xmlhttprequest", "http://x.com/ad/data", "", kTypeXhr, true},
    {"/ad/$stylesheet", "http://x.com/ad/a.css?v=1", "", 0, true},
    {"/ad/$font", "http://x.com/ad/a.woff2", "", 0, true},
    {"/ad/$subdocument", "http://x.com/ad/frame.html", "", 0, true},
    // A top-level page only for "document" and bare host rules.
    {"/ad/", "http://x.com/ad/", "", kTypeDocument, false},
    {"||ads.site^$third-party", "http://ads.site/", "http://news.org/", kTypeDocument, false},
    {"||ads.site^", "http://ads.site/", "", kTypeDocument, true},
    {"||ads.site/page", "http://ads.site/page", "", kTypeDocument, false},
    {"||ads.site^$document", "http://ads.site/page", "", kTypeDocument, true},
    {"||ads.site^$document", "http://ads.site/frame", "", kTypeSubdocument, false},
    {"/ad/", "http://x.com/ad/", "", kTypeSubdocument, true},
    // "~third-party": the page's registrable domain is the request's.
    {"/ad/$~third-party", "http://cdn.news.org/ad/", "http://www.news.org/", 0, true},
    {"/ad/$~third-party", "http://cdn.other.org/ad/", "http://www.news.org/", 0, false},
    {"/ad/$~third-party", "http://cdn.news.org/ad/", "", 0, false},
    // A top-level page is its own page: first-party, and "domain=" names it.
    {"||ads.site^$document,~third-party", "http://ads.site/", "http://news.org/", kTypeDocument,
     true},
    {"||ads.site^$document,domain=ads.site", "http://ads.site/", "http://news.org/", kTypeDocument,
     true},
};

TEST(UrlRuleTest, TypesAndParty) {
  for (const TypedCase& c : kTypedCases) {
    SCOPED_TRACE(testing::Message()
                 << c.rule << " on " << c.url << " from " << c.referer << " type " << c.type);
    EXPECT_EQ(c.matches, matches(c.rule, c.url, c.referer, c.type));
  }
}

// Without a Referer, Sec-Fetch-Site tells the party.
TEST(UrlRuleTest, FetchSiteAnswersThePartyWithoutReferer) {
  struct Case {
    std::string_view referer;
    FetchSite site;
    bool third, first;
  };
  constexpr Case kCases[] = {
      {"", FetchSite::kCrossSite, true, false},
      {"", FetchSite::kSameSite, false, true},
      {"", FetchSite::kSameOrigin, false, true},
      {"", FetchSite::kNone, false, true},
      {"", FetchSite::kUnknown, false, false},
      // A referer, even cut to its origin, wins.
      {"https://news.org/", FetchSite::kCrossSite, false, true},
      {"https://other.org/", FetchSite::kSameSite, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "referer " << c.referer << " site " << int(c.site));
    RequestInfo request("http://cdn.news.org/ad/", "cdn.news.org", c.referer, kTypeImage, c.site);
    EXPECT_EQ(c.third, request.isThirdParty());
    EXPECT_EQ(c.first, request.isFirstParty());
  }
}

TEST(UrlRuleTest, BrokenRegularExpressionIsAnError) {
  for (std::string_view text : {"/ad{2,1}/", "/ad\\", "ad\\p{Nope}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseRule(text).isOk());
  }
}

// The own matcher against RE2 running the regular expression that the pattern
// converts to, on random patterns and urls over a small alphabet that makes
// both matches and near misses frequent.
TEST(UrlRuleTest, MatcherAgreesWithRegularExpression) {
  std::mt19937 rng(20261212);
  auto pick = [&](std::string_view alphabet) {
    return alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
  };
  auto randomText = [&](std::string_view alphabet, size_t max_len) {
    std::string s;
    size_t n = std::uniform_int_distribution<size_t>(0, max_len)(rng);
    for (size_t i = 0; i < n; ++i) s += pick(alphabet);
    return s;
  };
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_dot_nl(true);
  int matched = 0;
  for (int i = 0; i < 4000; ++i) {
    uint8_t flags = std::vector<uint8_t>{0, 0, kRuleHostAnchor, kRuleStartAnchor}[rng() % 4];
    std::string pattern = randomText("ab.A/-%^^**|?", 7);
    RE2 reference(patternRegexSource(pattern, flags), options);
    ASSERT_TRUE(reference.ok()) << pattern;
    std::string lowered = asciiLowered(pattern);
    for (int j = 0; j < 25; ++j) {
      std::string url = std::string(rng() % 2 ? "http://" : "https://") + randomText("ab.-_", 6) +
                        randomText("ab./-%?_=", 12);
      if (rng() % 8 == 0) url = randomText("ab./:", 10);
      bool expected = RE2::PartialMatch(url, reference);
      matched += expected;
      ASSERT_EQ(expected, matchPattern(lowered, flags, url))
          << "pattern " << pattern << " flags " << int(flags) << " url " << url;
    }
  }
  EXPECT_GT(matched, 10000);  // the alphabet gives both outcomes often
}

}  // namespace
}  // namespace veltrisko
