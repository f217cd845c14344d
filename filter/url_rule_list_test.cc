/*
 * Checks the indexed UrlRuleList against matchRulesOneByOne, the plain scan of the same parsed
 * rules, so that the token index never hides or invents a match. parseAll turns each set of texts
 * into both forms at once. Each case then asks both of them about the same RequestInfo, with the
 * host taken from the url. Fixed cases cover anchors, probes beside tokens, escapes and exception
 * rules. Seeded random rules and a sample of EasyList rules cover shapes not listed by hand, with
 * bounds on the match count so that the comparison is not settled by nearly all-false or all-true
 * answers.
 */
#include "filter/url_rule_list.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "filter/request_info.h"
#include "tools/abp_convert.h"

namespace veltrisko {
namespace {

// The reference answer: the host comes from the url by urlHostName, as in listMatches, so both
// sides see the same request.
bool anyRuleMatches(const std::vector<UrlRule>& rules, std::string_view url,
                    std::string_view referer, RequestTypes type = 0,
                    FetchSite site = FetchSite::kUnknown) {
  RequestInfo request(url, urlHostName(url), referer, type, site);
  return matchRulesOneByOne(rules, request);
}

struct ParsedRules {
  std::vector<UrlRule> rules;
  std::shared_ptr<const UrlRuleList> list;
};

// Texts that do not parse are dropped from both the vector and the list, so position i means the
// same rule in each; rules go in through add(), not addRecord(), so the list holds exactly the
// rules the reference scans.
ParsedRules parseAll(const std::vector<std::string>& texts) {
  ParsedRules out;
  UrlRuleListBuilder builder;
  for (const std::string& text : texts) {
    Result<UrlRule> rule = parseRule(text);
    if (!rule.isOk()) continue;
    builder.add(*rule);
    out.rules.push_back(std::move(rule).value());
  }
  out.list = builder.build();
  return out;
}

bool listMatches(const UrlRuleList& list, std::string_view url, std::string_view referer = {},
                 RequestTypes type = 0, FetchSite site = FetchSite::kUnknown) {
  RequestInfo request(url, urlHostName(url), referer, type, site);
  return list.match(request);
}

TEST(UrlRuleListTest, FindsRulesWhateverTheirPieces) {
  ParsedRules p = parseAll({"||ads.com^", "-ad-", "*ad*", "ad.", "/a*b", "||x.io/p|", "|https://t.",
                            "^z^", "/ad\\d+/", "$script", "/banner/"});
  struct Case {
    std::string_view url;
    bool matches;
  };
  const Case cases[] = {
      {"http://ads.com/", true},       {"http://a.b.ads.com:81/x", true},
      {"http://x.com/top-ad-1", true}, {"http://x.com/load", true},  // "*ad*"
      {"http://x.io/p", true},         {"https://t.co/", true},
      {"http://q.com/z/", true},       {"http://q.com/ad42/", true},
      {"http://q.com/lib.js", true},   {"http://q.com/banner/", true},
      {"http://q.com/nothing", false}, {"http://x.io/px", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.matches, listMatches(*p.list, c.url));
    EXPECT_EQ(c.matches, anyRuleMatches(p.rules, c.url, {}));
  }
  EXPECT_EQ(p.rules.size(), p.list->size());
  // All eleven texts parse and keep their order, so position 1 holds the second text.
  EXPECT_EQ("-ad-", p.list->ruleText(1));
}

// Places where the index fixes a pattern's start or checks bytes beside the
// token: anchors, tokens near either end of the url, a token that comes twice
// with only its second place matching.
TEST(UrlRuleListTest, TokenPlacesFixStartsAndProbes) {
  struct Case {
    std::string_view rule, url;
    bool matches;
  };
  constexpr Case kCases[] = {
      {"||ads.site^", "http://ads.site/", true},
      {"||ads.site^", "https://cdn.ads.site/x", true},
      {"||ads.site^", "http://user@ads.site/", false},  // "@" is no label boundary
      {"||ads.site^", "http://cdn-ads.site/", false},
      {"||ads.site^", "http://x.com/ads.site/", false},
      {"||ads.site^", "http://ads.x.com/?ads.site", false},
      {"||ads.site^", "ws://ads.site/", false},
      {"||ads.site/banner", "http://ads.site.ads.site/banner", true},
      {"||ads.site/banner", "http://a.ads.site/ads.site/banner", false},
      {"||a.b.site^", "http://x.a.b.site/", true},
      {"||b.site^", "http://a..b.site/", false},  // an empty label ends the host part
      {"|https://t.co/x", "https://t.co/x", true},
      {"|https://t.co/x", "http://q.io/?https://t.co/x", false},
      {"|http://ads.", "http://ads.x.com/", true},
      {"/ads/banner^", "http://x.com/ads/banner", true},
      {"/ads/banner^", "http://x.com/banner/ads/banner?", true},
      {"/ads/banner^", "http://x.com/xads/banner/", false},
      {"/ads/banner^", "banner/", false},  // the probe before the token falls before the url
      {"-track.gif", "http://x.com/a-track.gif", true},
      {"-track.gif", "http://x.com/a-track.gi", false},  // the probe after runs past the end
      {"ad.js*click", "http://x.com/ad.js/track/ad.js?click=1", true},
      {"ad.js*click", "http://x.com/ad.js", false},
      {"/pop/*.js|", "http://x.com/pop/pop/a.js", true},
      {"/pop/*.js|", "http://x.com/pop/a.jsx", false},
      {"%2fevent.gif%3f", "http://x.com/r?u=%2fevent.gif%3fa", true},
      {"%2fevent.gif%3f", "http://x.com/r?u=%2fevent.gif%3", false},
  };
  // Each rule gets a list of its own, so a wrong fixed start or probe shows as a lone wrong answer
  // rather than being covered by another rule.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rule << " on " << c.url);
    ParsedRules p = parseAll({std::string(c.rule)});
    EXPECT_EQ(c.matches, anyRuleMatches(p.rules, c.url, {}));
    EXPECT_EQ(c.matches, listMatches(*p.list, c.url));
  }
}

// Random rules over a small alphabet (short pieces, anchors, separators,
// options) against random urls: the index must never hide a matching rule.
TEST(UrlRuleListTest, IndexAgreesWithPlainScanOnRandomRules) {
  // A fixed seed makes every round repeatable, so a failing url and rule set can be replayed.
  std::mt19937 rng(7);
  auto text = [&](std::string_view alphabet, size_t max_len) {
    std::string s;
    size_t n = 1 + rng() % max_len;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // The repeated empty entries make rules without options, and without anchors below, the
  // commonest draw.
  const char* kOptions[] = {"",
                            "",
                            "",
                            "$script",
                            "$~script",
                            "$third-party",
                            "$domain=ab.cd|~b.ab.cd",
                            "$image,xmlhttprequest",
                            "$~image,~third-party",
                            "$important",
                            "$document",
                            "$subdocument,domain=a.b|cd"};
  const char* kAnchors[] = {"", "", "||", "|", "@@", "@@||", "@@||", "@@|"};
  constexpr RequestTypes kTypes[] = {0,        kTypeImage,    kTypeScript,
                                     kTypeXhr, kTypeDocument, kTypeSubdocument};
  constexpr FetchSite kSites[] = {FetchSite::kUnknown, FetchSite::kCrossSite, FetchSite::kSameSite};
  int matched = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> texts;
    // Eight rules per round over an alphabet of a few letters, a dot, separators, wildcards and
    // anchors, so that short pieces and shared tokens occur often.
    for (int i = 0; i < 8; ++i)
      texts.push_back(std::string(kAnchors[rng() % std::size(kAnchors)]) + text("abc.d/-%^*|", 8) +
                      kOptions[rng() % std::size(kOptions)]);
    ParsedRules p = parseAll(texts);
    for (int j = 0; j < 60; ++j) {
      // Hosts come from letters, dots and dashes, while paths add "/", "%", "?" and "="; one url
      // in four ends in ".js".
      std::string url = std::string(rng() % 2 ? "http://" : "https://") + text("abcd.-", 8) +
                        text("abcd./-%?=", 16) + (rng() % 4 == 0 ? ".js" : "");
      std::string referer = rng() % 2 ? "" : "http://" + text("abcd.", 7) + "/";
      const RequestTypes type = kTypes[rng() % std::size(kTypes)];
      const FetchSite site = kSites[rng() % std::size(kSites)];
      bool expected = anyRuleMatches(p.rules, url, referer, type, site);
      matched += expected;
      // ASSERT stops at the first disagreement and prints the url, referer, type and all eight
      // rules needed to rebuild the case.
      ASSERT_EQ(expected, listMatches(*p.list, url, referer, type, site))
          << url << " from " << referer << " type " << type << " rules " << texts[0] << " "
          << texts[1] << " " << texts[2] << " " << texts[3] << " " << texts[4] << " " << texts[5]
          << " " << texts[6] << " " << texts[7];
    }
  }
  // 150 rounds of 60 urls make 9000 requests; more than 600 and fewer than 8000 matches show that
  // the draws match neither almost never nor almost always, either of which would let the two
  // sides agree trivially.
  EXPECT_GT(matched, 600);
  EXPECT_LT(matched, 8000);
}

// Rules and urls built from escapes ("%2f", a lone "%", "%25") beside letter
// and digit runs and separators: "%" ends a token, so the tokens on either
// side of an escape must still be found wherever such a rule matches.
TEST(UrlRuleListTest, IndexAgreesWithPlainScanAroundEscapes) {
  std::mt19937 rng(23);
  auto join = [&](const std::vector<std::string_view>& pieces, size_t max_count) {
    std::string s;
    size_t n = 1 + rng() % max_count;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  const std::vector<std::string_view> kRulePieces = {
      "%2f", "%3f", "%3d", "%25", "%", "2f", "f", "ev", "ent", "e", ".gif", "/", "^", "*", "-"};
  // Url pieces add a cut escape "%2" and the query bytes "?" and "=", which no rule piece holds,
  // so rules meet urls where a token is broken off by "%".
  const std::vector<std::string_view> kUrlPieces = {
      "%2f", "%3f", "%3d", "%25", "%", "%2", "2f", "f", "ev", "ent", "e", ".gif", "/", "?", "="};
  const char* kOptions[] = {"", "", "", "$script", "$third-party"};
  const char* kAnchors[] = {"", "", "", "||", "|"};
  int matched = 0;
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i)
      texts.push_back(std::string(kAnchors[rng() % 5]) + join(kRulePieces, 5) +
                      (rng() % 4 == 0 ? "|" : "") + kOptions[rng() % 5]);
    ParsedRules p = parseAll(texts);
    for (int j = 0; j < 60; ++j) {
      std::string url = std::string(rng() % 2 ? "http://" : "https://") + join(kUrlPieces, 3) +
                        ".io/" + join(kUrlPieces, 8) + (rng() % 4 == 0 ? ".js" : "");
      // The referer is either absent or one fixed host, so "$third-party" rules are tried both
      // with and without a page.
      std::string referer = rng() % 2 ? "" : "http://ev.io/";
      bool expected = anyRuleMatches(p.rules, url, referer);
      matched += expected;
      ASSERT_EQ(expected, listMatches(*p.list, url, referer))
          << url << " from " << referer << " rules " << texts[0] << " " << texts[1] << " "
          << texts[2] << " " << texts[3] << " " << texts[4] << " " << texts[5];
    }
  }
  // 100 rounds of 60 urls give 6000 requests; the bounds 600 and 5400 keep the share of matches
  // between 10% and 90%.
  EXPECT_GT(matched, 600);
  EXPECT_LT(matched, 5400);
}

// Exception rules of every shape lift the block rules of their list; an
// important block rule is never lifted, even when an ordinary one is found first.
TEST(UrlRuleListTest, ExceptionRulesLiftBlockMatches) {
  // The last three rules show an important block rule winning over "@@||imp.com^", which still
  // lifts the ordinary "||imp.com^" on other paths.
  ParsedRules p = parseAll({
      "||ads.com^",
      "||ads.com/zzqq/",
      "@@||ads.com/ok/$image",
      "@@||cdn.ads.com^$domain=news.org",
      "@@||ads.com/zzqq^",  // its rarest token is in the path, its host part is "ads.com"
      "@@|http://ads.com/free",
      "@@/ok-path/",
      "@@||*.ads.com/star/",
      "@@||ads.com/page$~third-party",
      "||imp.com^",
      "||imp.com/x$important",
      "@@||imp.com^",
  });
  struct Case {
    std::string_view url, referer;
    RequestTypes type;
    bool blocks;
  };
  constexpr Case kCases[] = {
      {"http://ads.com/x", "", kTypeImage, true},
      {"http://ads.com/ok/x", "", kTypeImage, false},
      {"http://ads.com/ok/x", "", kTypeScript, true},
      {"http://cdn.ads.com/x", "http://www.news.org/", kTypeScript, false},
      {"http://cdn.ads.com/x", "http://other.org/", kTypeScript, true},
      {"http://a.cdn.ads.com/x", "http://news.org/", kTypeScript, false},
      {"http://ads.com/zzqq/1", "", kTypeImage, false},
      {"http://ads.com/zzqqx/1", "", kTypeImage, true},
      {"http://ads.com/free/1", "", kTypeImage, false},
      {"https://ads.com/free/1", "", kTypeImage, true},
      {"http://ads.com/ok-path/", "", kTypeImage, false},
      {"http://x.ads.com/star/", "", kTypeImage, false},
      {"http://ads.com/page", "http://www.ads.com/", kTypeXhr, false},
      {"http://ads.com/page", "http://other.org/", kTypeXhr, true},
      {"http://imp.com/y", "", kTypeImage, false},
      {"http://imp.com/x", "", kTypeImage, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.url << " from " << c.referer << " type " << c.type);
    EXPECT_EQ(c.blocks, anyRuleMatches(p.rules, c.url, c.referer, c.type));
    EXPECT_EQ(c.blocks, listMatches(*p.list, c.url, c.referer, c.type));
  }
  // Eight "@@" rules, each filed once in either the host-exception index or the other one, whose
  // candidate counts exceptionCount adds.
  EXPECT_EQ(8u, p.list->exceptionCount());
}

// Rules whose only whole tokens sit between escapes are indexed like any
// other instead of being tried on every url.
TEST(UrlRuleListTest, RulesBetweenEscapesAreIndexed) {
  ParsedRules p = parseAll({"%2fevent.gif%3f", "%2fopen.aspx%3f", "%2frw%2fbeacon_"});
  // Zero fallback rules: each of the three has a whole token between its escapes and is filed
  // under it.
  EXPECT_EQ(0u, p.list->fallbackCount());
  struct Case {
    std::string_view url;
    bool matches;
  };
  const Case cases[] = {
      {"http://x.com/r?u=%2fevent.gif%3fa", true},
      {"http://x.com/r?u=%2fevent.gif%3", false},
      {"http://x.com/r?u=%%2fopen.aspx%3f", true},
      {"http://x.com/r?u=%2fopen.aspx%3fx%2frw%2fbeacon_1", true},
      {"http://x.com/r?u=%2frw%2fbeacon", false},
      {"http://x.com/r?u=x%2frw%2fbeacon_", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.matches, anyRuleMatches(p.rules, c.url, {}));
    EXPECT_EQ(c.matches, listMatches(*p.list, c.url));
  }
}

// EasyList's network rules as records: the index against the plain scan on
// urls made from the rules' own pieces, so that many of them match.
TEST(UrlRuleListTest, IndexAgreesWithPlainScanOnRealRules) {
  // The gzip-compressed list in the source tree; the test fails at once when it cannot be read or
  // is shorter than 100000 bytes.
  Result<std::string> read = readListFile(VT_SOURCE_DIR "/data/lists/easylist.txt.gz");
  ASSERT_TRUE(read.isOk()) << read.status().toString();
  const std::string& list = *read;
  ASSERT_GT(list.size(), 100000u);
  std::vector<std::string> texts;
  size_t pos = 0;
  std::mt19937 rng(11);
  while (pos < list.size()) {
    size_t eol = list.find('\n', pos);
    if (eol == std::string::npos) eol = list.size();
    std::string line = list.substr(pos, eol - pos);
    pos = eol + 1;
    // Skips blank lines, "!" comments, "[" headers and any line with "#", so that only network
    // rules are kept.
    if (line.empty() || line[0] == '!' || line[0] == '[' || line.find('#') != std::string::npos)
      continue;
    // Every exception rule (they come last), a third of the others.
    if (!line.starts_with("@@") && (rng() % 3 != 0 || texts.size() >= 12000)) continue;
    texts.push_back(line);
  }
  ParsedRules p = parseAll(texts);
  ASSERT_GT(p.list->size(), 10000u);
  // Fewer than one rule in fifty may fall back: with 15000 rules, fewer than 300.
  EXPECT_LT(p.list->fallbackCount(), p.list->size() / 50);

  int matched = 0;
  for (int j = 0; j < 600; ++j) {
    const UrlRule& source = p.rules[rng() % p.rules.size()];
    std::string body;
    // The url is built from the rule's own pattern: "*" becomes "x1", "^" becomes "/" and "|" is
    // dropped, so many urls meet their source rule and the exceptions that lift it.
    for (char c : source.patternText()) {
      if (c == '*') {
        body += "x1";
      } else if (c == '^') {
        body += "/";
      } else if (c != '|') {
        body += c;
      }
    }
    std::string url = source.anchored() ? "https://www." + body : "http://site.example/p/" + body;
    if (rng() % 3 == 0) url += "/more.js?q=1";
    std::string referer = rng() % 2 ? "http://news.example.org/" : "";
    constexpr RequestTypes kTypes[] = {0, kTypeImage, kTypeScript, kTypeXhr, kTypeSubdocument};
    const RequestTypes type = kTypes[rng() % std::size(kTypes)];
    bool expected = anyRuleMatches(p.rules, url, referer, type);
    matched += expected;
    ASSERT_EQ(expected, listMatches(*p.list, url, referer, type)) << url << " type " << type;
  }
  // More than 300 of the 600 requests must match, so more than half of the urls built from a rule
  // are blocked by the list.
  EXPECT_GT(matched, 300);
  EXPECT_GT(p.list->exceptionCount(), 100u);
}

TEST(UrlRuleListTest, EmptyListMatchesNothing) {
  // empty() returns a shared list with no rules, and no url matches it.
  EXPECT_EQ(0u, UrlRuleList::empty()->size());
  EXPECT_FALSE(listMatches(*UrlRuleList::empty(), "http://ads.com/"));
}

}  // namespace
}  // namespace veltrisko
