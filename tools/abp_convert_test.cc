/*
 * Checks convertAbpLine against a table of lines with their expected record, reason and option
 * label. It sweeps every byte value through a pattern to show that no kept record holds "#" or a
 * non-printable byte. Whole lists run through AbpConverter to check badfilter handling, repeat
 * removal, skip counts, exceptions beside block rules and the splitting of long domain lists.
 * readListFile is tried in a temporary directory on plain, gzip, missing, directory, truncated,
 * two-member and FIFO inputs.
 */
#include "tools/abp_convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

// One input line and what convertAbpLine must give for it; option is set only for the kOption and
// kException cases, which carry the offending name.
struct LineCase {
  std::string_view line;
  std::string_view record;  // empty when skipped
  SkipReason reason;
  std::string_view option = {};
};

// Cases are grouped by theme, and expected type lists follow the converter's bit order rather than
// the line's, as "||x.com^$xmlhttprequest,script" shows. A line with a space anywhere, even in an
// option value such as "csp=", is kBadText before its options are read.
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
    {"||x.com^$important", "||x.com^$important", SkipReason::kNone},
    {"$third-party,domain=a.com", "$third-party,domain=a.com", SkipReason::kNone},
    // Types, their aliases and negations, in one order.
    {"||x.com^$xmlhttprequest,script", "||x.com^$script,xmlhttprequest", SkipReason::kNone},
    {"/pixel/*$image,third-party", "/pixel/*$third-party,image", SkipReason::kNone},
    {"||x.com^$css,frame,beacon,doc", "||x.com^$stylesheet,subdocument,ping,document",
     SkipReason::kNone},
    {"||x.com^$object-subrequest,websocket,other", "||x.com^$other,object,websocket",
     SkipReason::kNone},
    {"||x.com^$~image,~xmlhttprequest", "||x.com^$~image,~xmlhttprequest", SkipReason::kNone},
    {"||x.com^$image,~image,script", "||x.com^$script", SkipReason::kNone},
    // Popups and WebRTC are never seen as such: dropped beside other types, skipped alone.
    {"||x.com^$popup,script", "||x.com^$script", SkipReason::kNone},
    {"||x.com^$script,~popup", "||x.com^$script", SkipReason::kNone},
    {"||x.com^$webrtc", "", SkipReason::kOption, "webrtc"},
    // A redirecting block rule blocks.
    {"||x.com/a.js$script,redirect=noop.js", "||x.com/a.js$script", SkipReason::kNone},
    {"||x.com/a.js$rewrite=abp-resource:blank-js", "||x.com/a.js", SkipReason::kNone},
    {"||x.com^$redirect-rule=noop.js", "", SkipReason::kOption, "redirect-rule"},
    // Exception rules stay exception rules, with their own options.
    {"@@||example.com^$script", "@@||example.com^$script", SkipReason::kNone},
    {"@@||Example.com/ok.js$~third-party,domain=A.com",
     "@@||example.com/ok.js$~third-party,domain=a.com", SkipReason::kNone},
    {"@@||example.com^$important", "@@||example.com^", SkipReason::kNone},
    {"@@||example.com^$generichide", "", SkipReason::kException, "generichide"},
    {"@@||example.com^$elemhide", "", SkipReason::kException, "elemhide"},
    {"@@||example.com^$popup", "", SkipReason::kOption, "popup"},
    {"@@||example.com^$redirect=noop.js", "", SkipReason::kOption, "redirect"},
    {"@@/page#x", "", SkipReason::kHashSign},
    // Not rules.
    {"", "", SkipReason::kComment},
    {"! Title: EasyList", "", SkipReason::kComment},
    {"[Adblock Plus 2.0]", "", SkipReason::kComment},
    {"example.com##.ad", "", SkipReason::kElementHiding},
    {"example.com#@#.ad", "", SkipReason::kElementHiding},
    {"example.com#?#div:has(.ad)", "", SkipReason::kElementHiding},
    {"example.com#$#abort-on-property-read x", "", SkipReason::kElementHiding},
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
    {"||x.com^$image,subdocument", "||x.com^$image,subdocument", SkipReason::kNone},
    {"||x.com^$~image", "||x.com^$~image", SkipReason::kNone},
    {"||x.com^$popup", "", SkipReason::kOption, "popup"},
    {"||x.com^$document", "||x.com^$document", SkipReason::kNone},
    {"||x.com^$xmlhttprequest", "||x.com^$xmlhttprequest", SkipReason::kNone},
    {"||x.com^$xhr,script", "||x.com^$script,xmlhttprequest", SkipReason::kNone},
    {"||x.com^$~third-party", "||x.com^$~third-party", SkipReason::kNone},
    {"||x.com^$1p", "||x.com^$~third-party", SkipReason::kNone},
    {"||x.com^$first-party,3p", "||x.com^$third-party,~third-party", SkipReason::kNone},
    {"/Ad.$match-case", "", SkipReason::kOption, "match-case"},
    {"||x.com^$csp=script-src 'none'", "", SkipReason::kBadText},
    {"||x.com^$removeparam=utm", "", SkipReason::kOption, "removeparam"},
    {"||x.com^$denyallow=y.com", "", SkipReason::kOption, "denyallow"},
    {"||x.com^$to=y.com", "", SkipReason::kOption, "to"},
    {"||x.com^$script,~script", "", SkipReason::kOption, "~script"},
};

// Reasons are compared through their labels, so a failure prints readable names.
TEST(AbpConvertTest, LinesKeptOrSkippedByReason) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(testing::Message() << "line: " << c.line);
    AbpLine got = convertAbpLine(c.line);
    EXPECT_EQ(skipReasonName(c.reason), skipReasonName(got.reason));
    // A skipped line must leave record empty.
    EXPECT_EQ(c.record, got.record);
    EXPECT_EQ(c.option, got.option);
  }
}

TEST(AbpConvertTest, RecordsNeverHoldTheSeparatorOrNonPrintableBytes) {
  // Every kept record must survive the "#"-separated base format unchanged, and its text must be
  // printable so that any 128-byte block of the base starts with a printable byte.
  std::string line;
  // Each byte from 1 to 255 is placed inside the pattern "/ad?x". Any byte that is accepted must
  // give a record with only printable, non-space bytes and no "#".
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
  // One "/" and 4095 "a" make a 4096-character record with no page list to share out, so the line
  // is too long.
  EXPECT_EQ(SkipReason::kTooLong, convertAbpLine("/" + std::string(kMaxRecordLength, 'a')).reason);
}

// Two lists test how lines act across lists. "||A.com^" lower-cases to a repeat of "||a.com^", and
// the "badfilter" in the second list disables "||b.com^$third-party" from the first.
// "@@||h.com^$script" is disabled by a badfilter line placed before it.
TEST(AbpConvertTest, ListsCountReasonsDropRepeatsAndHonourBadFilter) {
  AbpConverter converter;
  converter.addList(
      "[Adblock Plus 2.0]\n! comment\n||a.com^\n||b.com^$third-party\nx.com##.ad\n"
      "||c.com^$stylesheet\n||d.com^$popup\n||e.com^\r\n");
  converter.addList(
      "||A.com^\n||b.com^$third-party,badfilter\n@@||a.com^\n||f.com^$font\n"
      "@@||g.com^$generichide\n@@||h.com^$script,badfilter\n@@||h.com^$script\n");
  // "@@||a.com^" survives beside "||a.com^" because the block role keeps the "@@".
  std::vector<std::string> expected = {"||a.com^", "||c.com^$stylesheet", "||e.com^", "@@||a.com^",
                                       "||f.com^$font"};
  EXPECT_EQ(expected, converter.records());
  AbpStats stats = converter.stats();
  // Eight lines in the first list and seven in the second; the final line feed adds none.
  EXPECT_EQ(15u, stats.lines);
  EXPECT_EQ(5u, stats.kept);
  EXPECT_EQ(1u, stats.exceptions);
  // The badfilter count is 4: the two badfilter lines plus the two lines they disable.
  std::map<std::string, std::size_t> skipped = {
      {"comment", 2},   {"element-hiding", 1}, {"option popup", 1},
      {"duplicate", 1}, {"badfilter", 4},      {"exception generichide", 1},
  };
  EXPECT_EQ(skipped, stats.skipped);
  // Every line is either kept or counted under exactly one label.
  EXPECT_EQ(stats.lines, stats.kept + stats.skippedTotal());
  EXPECT_EQ("||a.com^#||c.com^$stylesheet#||e.com^#@@||a.com^#||f.com^$font",
            joinRecords(converter.records()));
}

TEST(AbpConvertTest, ExceptionsAreRecordsOfTheirOwnAndLeaveBlockRulesAlone) {
  AbpConverter converter;
  // In the block role each exception stays a separate "@@" record, and no block rule is removed or
  // changed by it; domain entries are lower-cased.
  converter.addList(
      "||ads.net^\n"
      "||cdn.ads.net/lib/$third-party,domain=site.com\n"
      "||other.net^\n"
      "/generic-ad.\n"
      "||tags.org^$script\n"
      "@@||cdn.ads.net/lib/$script,domain=News.com|~x.news.com|b.org\n"
      "@@||other.net/ok.js\n"
      "@@||tags.org^$document,domain=c.com\n"
      "@@/generic-ad.$domain=d.com\n");
  std::vector<std::string> expected = {
      "||ads.net^",
      "||cdn.ads.net/lib/$third-party,domain=site.com",
      "||other.net^",
      "/generic-ad.",
      "||tags.org^$script",
      "@@||cdn.ads.net/lib/$script,domain=news.com|~x.news.com|b.org",
      "@@||other.net/ok.js",
      "@@||tags.org^$document,domain=c.com",
      "@@/generic-ad.$domain=d.com",
  };
  EXPECT_EQ(expected, converter.records());
  EXPECT_EQ(4u, converter.stats().exceptions);
}

// A "domain=" list longer than a record may be is shared out among records that each keep the
// pattern, the options and every "~" entry, and that together name every page once.
TEST(AbpConvertTest, LongDomainListsAreSplitAcrossRecords) {
  std::string pages;
  // Pages "page0.example" to "page599.example" take 10 × 13 + 90 × 14 + 500 × 15 = 8890
  // characters, plus 599 separators, 9489 in all. So more than two records of at most 4095 are
  // needed.
  for (int i = 0; i < 600; ++i) pages += (i ? "|page" : "page") + std::to_string(i) + ".example";
  const std::string line = "@@||cdn.example.com/lib.js$script,domain=" + pages + "|~no.example";
  AbpConverter converter;
  converter.addList(line + "\n");
  std::vector<std::string> records = converter.records();
  ASSERT_GT(records.size(), 1u);
  // Counts each page across all records, to show that none is lost or repeated.
  std::map<std::string, int> seen;
  for (const std::string& record : records) {
    SCOPED_TRACE(record.substr(0, 80));
    EXPECT_LE(record.size(), kMaxRecordLength);
    const std::string prefix = "@@||cdn.example.com/lib.js$script,domain=";
    ASSERT_TRUE(record.starts_with(prefix));
    EXPECT_TRUE(record.ends_with("|~no.example"));
    std::string_view list = std::string_view(record).substr(prefix.size());
    list.remove_suffix(std::string_view("|~no.example").size());
    for (size_t at = 0; at <= list.size();) {
      size_t bar = std::min(list.find('|', at), list.size());
      ++seen[std::string(list.substr(at, bar - at))];
      at = bar + 1;
    }
  }
  EXPECT_EQ(600u, seen.size());
  for (const auto& [page, count] : seen) EXPECT_EQ(1, count) << page;
  AbpStats stats = converter.stats();
  EXPECT_EQ(1u, stats.kept);
  // There is one kept line, so every record past the first is an extra record.
  EXPECT_EQ(records.size() - 1, stats.more_records);
  // Only "~" entries too long for any record: skipped.
  std::string negated;
  // 600 "~" entries take 10 × 15 + 90 × 16 + 500 × 17 = 10090 characters, so the fixed part of any
  // record would already pass the limit.
  for (int i = 0; i < 600; ++i) negated += "|~page" + std::to_string(i) + ".example";
  EXPECT_EQ(SkipReason::kTooLong, convertAbpLine("/ad-$domain=a.com" + negated).reason);
}

class ReadListFileTest : public testing::Test {
 protected:
  TempDir tmp_;
  // Declared after tmp_, so it is initialised from the temporary directory that already exists.
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(ReadListFileTest, ReadsPlainAndGzipAndReportsMissingOrDamagedFiles) {
  const std::string text = "! list\n||ads.example.com^\n";
  std::string plain = (dir_ / "plain.txt").string();
  std::ofstream(plain, std::ios::binary) << text;
  std::string packed = (dir_ / "list.txt.gz").string();
  // "wb9" writes a gzip file at the highest compression level.
  gzFile gz = gzopen(packed.c_str(), "wb9");
  ASSERT_NE(nullptr, gz);
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);

  // Both files must give back the same text; the gzip one is recognised by its content.
  for (const std::string& path : {plain, packed}) {
    SCOPED_TRACE(path);
    Result<std::string> got = readListFile(path);
    ASSERT_TRUE(got.isOk()) << got.status().toString();
    EXPECT_EQ(text, *got);
  }

  // A missing path and a directory must both fail.
  EXPECT_FALSE(readListFile((dir_ / "missing.txt").string()).isOk());
  EXPECT_FALSE(readListFile(dir_.string()).isOk());

  // A gzip stream cut in half.
  std::string bytes;
  {
    std::ifstream in(packed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string cut = (dir_ / "cut.txt.gz").string();
  // Half of the gzip bytes leave a stream that ends in the middle of a member.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_FALSE(readListFile(cut).isOk());

  // Two gzip members one after the other read as one text, as gzip reads them.
  std::string twice = (dir_ / "twice.txt.gz").string();
  // The same gzip member written twice in a row.
  std::ofstream(twice, std::ios::binary) << bytes << bytes;
  Result<std::string> joined = readListFile(twice);
  ASSERT_TRUE(joined.isOk()) << joined.status().toString();
  EXPECT_EQ(text + text, *joined);

  // A FIFO is refused at once instead of waiting for a writer.
  std::string fifo = (dir_ / "fifo").string();
  // mkfifo creates the named pipe with read and write for the owner only.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_FALSE(readListFile(fifo).isOk());
}

}  // namespace
}  // namespace veltrisko
