/*
 * Tests the rule file readers end to end. Texts are enciphered with encipherBase under the
 * built-in key and read back through readEncipheredBase, readUserBase, loadRuleFile or
 * loadUrlBases, and the resulting rule texts and statuses are compared. Most cases put separators,
 * bad bytes or damage at the 128-byte slice boundaries, where a record is carried from one slice
 * to the next.
 */
#include "filter/rule_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace veltrisko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> textsOf(const UrlRuleList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list.ruleText(i));
  return out;
}

// A failed encipher is reported by EXPECT_TRUE and yields an empty string, which reads as a base
// with no records.
std::string enciphered(std::string_view text, const UrlBaseKey& key = kDefaultUrlBaseKey) {
  Result<std::string> bytes = encipherBase(text, key);
  EXPECT_TRUE(bytes.isOk());
  return bytes.isOk() ? *bytes : std::string();
}

std::vector<std::string> readBase(std::string_view text, Status* status = nullptr) {
  UrlRuleListBuilder builder;
  Status s = readEncipheredBase(enciphered(text), kDefaultUrlBaseKey, builder);
  if (status) *status = s;
  return textsOf(*builder.build());
}

// Joins pieces (GCC 12 misreports "literal" + std::string under -O3).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out.append(p);
  return out;
}

TEST(RuleFileTest, RecordsAcrossBlocks) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  };
  // 302 bytes, so this record spans three slices of deciphered text.
  std::string long_record = cat({"/", std::string(300, 'x'), "/"});
  // The 512-byte text fills four slices exactly, so padding adds a fifth 16-byte slice that
  // deciphers to nothing and ends reading through the n == 0 break.
  const Case cases[] = {
      {"separators at both ends and in runs",
       "##/a/###||b.com^#/c/$script##",
       {"/a/", "||b.com^", "/c/$script"}},
      {"a record split across the 128-byte boundary",
       cat({std::string(120, 'a'), "#/split-me/#end.rule"}),
       {std::string(120, 'a'), "/split-me/", "end.rule"}},
      {"a record longer than two blocks", cat({"#", long_record, "#"}), {long_record}},
      {"no separator at the end", "/a/#/b/", {"/a/", "/b/"}},
      {"text exactly four blocks long", cat({std::string(511, 'z'), "#"}), {std::string(511, 'z')}},
      {"text a multiple of 128 without a final separator",
       cat({std::string(255, 'q'), "#w"}),
       {std::string(255, 'q'), "w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status status;
    EXPECT_THAT(readBase(c.text, &status), ElementsAreArray(c.expected));
    EXPECT_TRUE(status.isOk()) << status.toString();
  }
}

TEST(RuleFileTest, SeparatorAsFirstByteOfABlockEndsThePendingRecord) {
  std::string text = std::string(127, 'p');  // the record fills block 0 but its last byte
  text += '#';                               // offset 127
  text += std::string(127, 'r');             // block 1 starts with 'r'
  text += '#';                               // offset 255
  text += "#after";                          // offset 256: "#" opens block 2
  EXPECT_THAT(readBase(text), ElementsAre(std::string(127, 'p'), std::string(127, 'r'), "after"));

  std::string text2 = cat({std::string(128, 'p'), "#next"});  // offset 128 is "#"
  EXPECT_THAT(readBase(text2), ElementsAre(std::string(128, 'p'), "next"));
}

TEST(RuleFileTest, NonPrintableByteAtABlockStartEmptiesTheList) {
  // Offsets 0, 128 and 384 are slice starts, and none of them is one of the "#" positions 10, 30,
  // 50 and so on, so the line feed always begins a slice.
  for (size_t offset : {size_t{0}, size_t{128}, size_t{384}}) {
    SCOPED_TRACE(offset);
    std::string text = std::string(600, 'a');
    for (size_t i = 10; i < text.size(); i += 20) text[i] = '#';
    text[offset] = '\n';
    Status status;
    EXPECT_THAT(readBase(text, &status), ElementsAre());
    EXPECT_EQ(StatusCode::kCorrupt, status.code());
  }
  // Elsewhere a line feed is only part of a record.
  EXPECT_THAT(readBase("/a/\n#/b/"), ElementsAre("/a/\n", "/b/"));
}

// Flipping one key bit makes the slices decipher to unrelated bytes. A failed final slice keeps
// earlier records, so an empty list can only come from the builder being cleared; the test relies
// on some slice starting with a non-printable byte.
TEST(RuleFileTest, WrongKeyLoadsNothing) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += cat({"/rule", std::to_string(i), "/#"});
  UrlBaseKey other = kDefaultUrlBaseKey;
  other[0] ^= 1;
  UrlRuleListBuilder builder;
  Status status = readEncipheredBase(enciphered(text, other), kDefaultUrlBaseKey, builder);
  EXPECT_EQ(StatusCode::kCorrupt, status.code());
  EXPECT_EQ(0u, builder.build()->size());
}

TEST(RuleFileTest, DamagedEndKeepsTheRecordsBeforeIt) {
  // 301 bytes of text pad to 304; the final slice is the 48 bytes from offset 256, and the 55 "b"
  // bytes before it become the last record.
  std::string bytes = enciphered(cat({std::string(200, 'a'), "#", std::string(100, 'b')}));
  bytes.back() ^= 0x55;  // the padding of the last block no longer checks
  UrlRuleListBuilder builder;
  Status status = readEncipheredBase(bytes, kDefaultUrlBaseKey, builder);
  EXPECT_EQ(StatusCode::kCorrupt, status.code());
  // Blocks 0 and 1 (256 bytes) were accepted; the pending record is the last one.
  EXPECT_THAT(textsOf(*builder.build()), ElementsAre(std::string(200, 'a'), std::string(55, 'b')));
}

// readUserBase never clears the builder. The bad middle slice is skipped, "zz" from the next slice
// joins the pending "/u2" record, and the status is still kCorrupt.
TEST(RuleFileTest, UserFileSkipsBadBlocksAfterTheFirst) {
  std::string text = cat({"/u1/#/u2", std::string(120, 'x')});   // block 0 ends inside "/u2..."
  std::string bad_block = cat({"\x01", std::string(127, 'y')});  // skipped, its bytes lost
  std::string tail = "zz#/u3/";
  UrlRuleListBuilder builder;
  EXPECT_EQ(StatusCode::kCorrupt, readUserBase(cat({text, bad_block, tail}), builder).code());
  EXPECT_THAT(textsOf(*builder.build()),
              ElementsAre("/u1/", cat({"/u2", std::string(120, 'x'), "zz"}), "/u3/"));

  // Here the first slice is bad, so reading stops before any record and the builder stays empty.
  UrlRuleListBuilder first_bad;
  EXPECT_FALSE(readUserBase("\n/u1/#/u2/", first_bad).isOk());
  EXPECT_EQ(0u, first_bad.build()->size());
}

TEST(RuleFileTest, LoadsBaseThenUserFileFromTheFolder) {
  TempDir dir;
  dir.write("urlbase_b.dat.enc", enciphered("/b1/#/b2/"));
  // Leading and trailing separators add no empty records.
  dir.write("urlbase_b_user.dat", "#/mine/#");
  dir.write("urlbase_a_user.dat", "/allowed/");
  UrlBases bases = loadUrlBases(dir.path(), kDefaultUrlBaseKey);
  EXPECT_THAT(textsOf(*bases.block.list), ElementsAre("/b1/", "/b2/", "/mine/"));
  EXPECT_TRUE(bases.block.base_status.isOk());
  EXPECT_TRUE(bases.block.user_status.isOk());
  // No allow base: only its user file.
  EXPECT_THAT(textsOf(*bases.allow.list), ElementsAre("/allowed/"));
  EXPECT_EQ(StatusCode::kNotFound, bases.allow.base_status.code());
  EXPECT_TRUE(matchRuleList(*bases.block.list, "http://x.com/mine/", "x.com", ""));
}

// The shipped folder stands in only for a missing base; its user file is never read. The block
// list therefore gets the user's "/mine/", and the allow list reports its user file as kNotFound.
TEST(RuleFileTest, BaseMissingFromTheDataFolderComesFromTheShippedOne) {
  TempDir data, shipped;
  shipped.write("urlbase_b.dat.enc", enciphered("/shipped-b/"));
  shipped.write("urlbase_a.dat.enc", enciphered("/shipped-a/"));
  shipped.write("urlbase_b_user.dat", "/not-the-users/");
  data.write("urlbase_a.dat.enc", enciphered("/downloaded-a/"));
  data.write("urlbase_b_user.dat", "/mine/");
  UrlBases bases = loadUrlBases(data.path(), kDefaultUrlBaseKey, shipped.path());
  EXPECT_THAT(textsOf(*bases.block.list), ElementsAre("/shipped-b/", "/mine/"));
  EXPECT_THAT(textsOf(*bases.allow.list), ElementsAre("/downloaded-a/"));
  EXPECT_TRUE(bases.block.base_status.isOk());
  EXPECT_EQ(StatusCode::kNotFound, bases.allow.user_status.code());
}

TEST(RuleFileTest, InvalidBaseStillLoadsItsUserFile) {
  TempDir dir;
  // A line feed at offset 128 starts slice 1, which rejects the base; the user file, read
  // afterwards, still loads.
  std::string text = cat({std::string(128, 'a'), "\n", std::string(50, 'b')});
  dir.write("urlbase_b.dat.enc", enciphered(text));
  dir.write("urlbase_b_user.dat", "/mine/");
  RuleFileLoad load = loadRuleFile(dir.path(), kBlockBaseFile, kDefaultUrlBaseKey);
  EXPECT_EQ(StatusCode::kCorrupt, load.base_status.code());
  EXPECT_THAT(textsOf(*load.list), ElementsAre("/mine/"));
}

// With no file at all, both reads report kNotFound, and build() still returns a list, empty but
// not null.
TEST(RuleFileTest, MissingFilesGiveEmptyLists) {
  TempDir dir;
  UrlBases bases = loadUrlBases(dir.path(), kDefaultUrlBaseKey);
  EXPECT_EQ(0u, bases.block.list->size());
  EXPECT_EQ(0u, bases.allow.list->size());
  EXPECT_EQ(StatusCode::kNotFound, bases.block.base_status.code());
  EXPECT_EQ(StatusCode::kNotFound, bases.block.user_status.code());
}

TEST(RuleFileTest, OversizedAndBrokenRecordsAreSkippedAndCounted) {
  // One byte over kMaxRecordBytes is the first skip; the test expects the builder to leave out
  // "/ad{2,1}/" as the second, giving a count of 2.
  std::string big(UrlRuleListBuilder::kMaxRecordBytes + 1, 'g');
  std::string long_ok(5000, 'k');  // longer than 4095 bytes: still a rule
  UrlRuleListBuilder builder;
  EXPECT_TRUE(readUserBase(cat({"/a/#", big, "#/ad{2,1}/#", long_ok, "#/b/"}), builder).isOk());
  std::shared_ptr<const UrlRuleList> list = builder.build();
  EXPECT_THAT(textsOf(*list), ElementsAre("/a/", long_ok, "/b/"));
  EXPECT_EQ(2u, list->skippedCount());
}

TEST(RuleFileTest, UserFileNameAndEncipheredLength) {
  EXPECT_EQ("urlbase_b_user.dat", userBaseFileName("urlbase_b.dat.enc"));
  EXPECT_EQ("urlbase_a_user.dat", userBaseFileName("urlbase_a.dat.enc"));
  // PKCS #7 always pads, by a whole block when the text already fills one, so empty text gives 16
  // bytes and 16 bytes of text give 32.
  EXPECT_EQ(16u, enciphered("").size());
  EXPECT_EQ(32u, enciphered(std::string(16, 'a')).size());
}

}  // namespace
}  // namespace veltrisko
