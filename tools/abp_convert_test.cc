#include "tools/abp_convert.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace veltrisko {
namespace {

struct LineCase {
  std::string_view line;
  std::string_view record;  // empty when skipped
  SkipReason reason;
  std::string_view option = {};
};

constexpr LineCase kLineCases[] = {
    // Kept, with case folded and options mapped.
    {"||Ads.Example.com^", "||ads.example.com^", SkipReason::kNone},
    {"  /banner/*/ad_  \r", "/banner/*/ad_", SkipReason::kNone},
    {"|http://ads.", "|http://ads.", SkipReason::kNone},
    {"/track.gif|", "/track.gif|", SkipReason::kNone},
    {"||t.co^$3p", "||t.co^$third-party", SkipReason::kNone},
    {"/ads.js$script,third-party", "/ads.js$third-party,script", SkipReason::kNone},
    {"/ad-$~script", "/ad-$~script", SkipReason::kNone},
    {"/pix.$domain=A.com|~b.A.com", "/pix.$domain=a.com|~b.a.com", SkipReason::kNone},
    {"/pix.$from=a.com", "/pix.$domain=a.com", SkipReason::kNone},
    {"||x.com^$important", "||x.com^", SkipReason::kNone},
    {"$third-party,domain=a.com", "$third-party,domain=a.com", SkipReason::kNone},
    // Script among other types keeps only script (narrower); image alone is dropped (wider).
    {"||x.com^$script,xmlhttprequest", "||x.com^$script", SkipReason::kNone},
    {"/pixel/*$image,third-party", "/pixel/*$third-party", SkipReason::kNone},
    // Not rules.
    {"", "", SkipReason::kComment},
    {"! Title: EasyList", "", SkipReason::kComment},
    {"[Adblock Plus 2.0]", "", SkipReason::kComment},
    {"example.com##.ad", "", SkipReason::kElementHiding},
    {"example.com#@#.ad", "", SkipReason::kElementHiding},
    {"example.com#?#div:has(.ad)", "", SkipReason::kElementHiding},
    {"example.com#$#abort-on-property-read x", "", SkipReason::kElementHiding},
    {"@@||example.com^$script", "", SkipReason::kException},
    // What the rule language cannot say.
    {"/^https?:\\/\\/ads\\./", "", SkipReason::kRegex},
    {"/ads[0-9]/$script", "", SkipReason::kRegex},
    {"/page#ad", "", SkipReason::kHashSign},
    {"/ad banner", "", SkipReason::kBadText},
    {"/r\xc3\xa9klam", "", SkipReason::kBadText},
    {"/a|b", "", SkipReason::kPipeInside},
    {"/ad{2}", "", SkipReason::kRegexChar},
    {"/ad\\x", "", SkipReason::kRegexChar},
    {"/a$b$script", "", SkipReason::kDollarInside},
    {"*$third-party", "", SkipReason::kMatchesAll},
    {"/pix.$domain=a.*", "", SkipReason::kBadDomain},
    {"/pix.$domain=a.com|", "", SkipReason::kBadDomain},
    {"||x.com^$badfilter", "", SkipReason::kBadFilter},
    {"||x.com^$image,subdocument", "", SkipReason::kOption, "subdocument"},
    {"||x.com^$~image", "", SkipReason::kOption, "~image"},
    {"||x.com^$popup", "", SkipReason::kOption, "popup"},
    {"||x.com^$document", "", SkipReason::kOption, "document"},
    {"||x.com^$xmlhttprequest", "", SkipReason::kOption, "xmlhttprequest"},
    {"||x.com^$xhr,script", "||x.com^$script", SkipReason::kNone},
    {"||x.com^$~third-party", "", SkipReason::kOption, "~third-party"},
    {"||x.com^$1p", "", SkipReason::kOption, "1p"},
    {"/Ad.$match-case", "", SkipReason::kOption, "match-case"},
    {"||x.com/a.js$script,redirect=noop.js", "", SkipReason::kOption, "redirect"},
    {"||x.com^$csp=script-src 'none'", "", SkipReason::kBadText},
    {"||x.com^$removeparam=utm", "", SkipReason::kOption, "removeparam"},
    {"||x.com^$denyallow=y.com", "", SkipReason::kOption, "denyallow"},
    {"||x.com^$to=y.com", "", SkipReason::kOption, "to"},
    {"||x.com^$script,~script", "", SkipReason::kOption, "~script"},
};

TEST(AbpConvertTest, LinesKeptOrSkippedByReason) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(testing::Message() << "line: " << c.line);
    AbpLine got = convertAbpLine(c.line);
    EXPECT_EQ(skipReasonName(c.reason), skipReasonName(got.reason));
    EXPECT_EQ(c.record, got.record);
    EXPECT_EQ(c.option, got.option);
  }
}

TEST(AbpConvertTest, RecordsNeverHoldTheSeparatorOrNonPrintableBytes) {
  // Every kept record must survive the "#"-separated base format unchanged, and its text must be
  // printable so that any 128-byte block of the base starts with a printable byte.
  std::string line;
  for (int c = 1; c < 256; ++c) {
    line = "/ad";
    line += static_cast<char>(c);
    line += "x$third-party";
    SCOPED_TRACE(testing::Message() << "byte " << c);
    AbpLine got = convertAbpLine(line);
    if (!got.kept()) continue;
    for (char b : got.record) {
      EXPECT_NE('#', b);
      EXPECT_GT(b, 0x20);
      EXPECT_LT(b, 0x7f);
    }
  }
  EXPECT_EQ(SkipReason::kTooLong, convertAbpLine("/" + std::string(kMaxRecordLength, 'a')).reason);
}

TEST(AbpConvertTest, ListsCountReasonsDropRepeatsAndHonourBadFilter) {
  AbpConverter converter;
  converter.addList(
      "[Adblock Plus 2.0]\n! comment\n||a.com^\n||b.com^$third-party\nx.com##.ad\n"
      "||c.com^$stylesheet\n||d.com^$popup\n||e.com^\r\n");
  converter.addList("||A.com^\n||b.com^$third-party,badfilter\n@@||a.com^\n||f.com^$font\n");
  std::vector<std::string> expected = {"||a.com^", "||e.com^"};
  EXPECT_EQ(expected, converter.records());
  AbpStats stats = converter.stats();
  EXPECT_EQ(12u, stats.lines);
  EXPECT_EQ(2u, stats.kept);
  std::map<std::string, std::size_t> skipped = {
      {"comment", 2},      {"element-hiding", 1}, {"option stylesheet", 1}, {"option font", 1},
      {"option popup", 1}, {"duplicate", 1},      {"badfilter", 2},         {"exception", 1},
  };
  EXPECT_EQ(skipped, stats.skipped);
  EXPECT_EQ(stats.lines, stats.kept + stats.skippedTotal());
  EXPECT_EQ("||a.com^#||e.com^", joinRecords(converter.records()));
}

TEST(AbpConvertTest, ExceptionsWithPagesNarrowTheBlockRulesOfTheirHost) {
  AbpConverter converter;
  converter.addList(
      "||ads.net^\n"
      "||cdn.ads.net/lib/$third-party,domain=site.com\n"
      "||other.net^\n"
      "/generic-ad.\n"
      "||tags.org^$script\n"
      // Below ads.net, limited to pages: narrows both ads.net rules.
      "@@||cdn.ads.net/lib/$script,domain=News.com|~x.news.com|b.org\n"
      // No page condition: the rule stays (no path can be cut out of it).
      "@@||other.net/ok.js\n"
      // Page-level exceptions do not unblock requests.
      "@@||tags.org^$document,domain=c.com\n"
      // Not tied to a host.
      "@@/generic-ad.$domain=d.com\n");
  std::vector<std::string> expected = {
      "||ads.net^$domain=~news.com|~b.org",
      "||cdn.ads.net/lib/$third-party,domain=site.com|~news.com|~b.org",
      "||other.net^",
      "/generic-ad.",
      "||tags.org^$script",
  };
  EXPECT_EQ(expected, converter.records());
  EXPECT_EQ(2u, converter.stats().narrowed);
}

class ReadListFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("abp_convert_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ReadListFileTest, ReadsPlainAndGzipAndReportsMissingOrDamagedFiles) {
  const std::string text = "! list\n||ads.example.com^\n";
  std::string plain = (dir_ / "plain.txt").string();
  std::ofstream(plain, std::ios::binary) << text;
  std::string packed = (dir_ / "list.txt.gz").string();
  gzFile gz = gzopen(packed.c_str(), "wb9");
  ASSERT_NE(nullptr, gz);
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);

  for (const std::string& path : {plain, packed}) {
    SCOPED_TRACE(path);
    Result<std::string> got = readListFile(path);
    ASSERT_TRUE(got.isOk()) << got.status().toString();
    EXPECT_EQ(text, *got);
  }

  EXPECT_FALSE(readListFile((dir_ / "missing.txt").string()).isOk());
  EXPECT_FALSE(readListFile(dir_.string()).isOk());

  // A gzip stream cut in half.
  std::string bytes;
  {
    std::ifstream in(packed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string cut = (dir_ / "cut.txt.gz").string();
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_FALSE(readListFile(cut).isOk());
}

}  // namespace
}  // namespace veltrisko
