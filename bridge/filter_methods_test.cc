/*
 * Tests the page bridge's filter methods through their method table, with a fixture that records
 * every hook call and points the list folder at a temporary directory. Each test registers the
 * methods with recording dependencies, calls entries by dispatch id with hand-built arguments, and
 * then checks three things: the result kind and text, the list files on disk, and the recorded
 * posts, drags, refreshes and clipboard texts. The exception-list tests write a file's bytes first
 * and read them back afterwards, so they pin the exact CR LF and UTF-8 layout of the files.
 */
#include "bridge/filter_methods.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "filter/white_list.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace veltrisko::bridge {
namespace {

namespace fs = std::filesystem;

// A null and an undefined argument, used where a string is required so that the call must fail
// with kBadParams.
const Variant kNull{Variant::Value(Null{})};
const Variant kUndefined{Variant::Value(Undefined{})};

class FilterMethodsTest : public ::testing::Test {
 protected:
  // Each test starts from the full set of recording hooks; registerWith can swap them out later in
  // a test.
  void SetUp() override { registerWith(makeDeps()); }

  // The two antiphishing counters are left empty on purpose, so those methods must answer "0"
  // however traffic_ and blocked_ change.
  FilterMethodDeps makeDeps() {
    FilterMethodDeps deps;
    deps.traffic_bytes = [this] { return traffic_; };
    deps.blocked_url_count = [this] { return blocked_; };
    // The list folder is the temporary directory, so every list file a test makes can be listed
    // and read there.
    deps.list_folder = dir_.path().string();
    deps.post_filter_message = [this](uint32_t message) { posted_.push_back(message); };
    deps.start_window_drag = [this] { ++drags_; };
    deps.refresh_page = [this] { ++refreshes_; };
    deps.copy_text = [this](std::u16string_view text) { copied_.emplace_back(text); };
    return deps;
  }
  // Clearing first means no method from an earlier registration survives, which lets a test
  // re-register with changed dependencies.
  void registerWith(FilterMethodDeps deps) {
    table_.clear();
    registerFilterMethods(table_, std::move(deps));
  }

  BridgeResult call(int dispid, const CallArgs& args) {
    BridgeResult result;
    // at() throws std::out_of_range for a dispid that was never registered, so a misspelt method
    // name fails the test instead of doing nothing.
    table_.at(dispid)(args, result);
    return result;
  }

  std::string listFile(std::string_view name) const { return dir_.file(name); }
  std::string read(std::string_view name) const { return dir_.read(name); }

  TempDir dir_;
  MethodTable table_;
  uint64_t traffic_ = 0;
  uint64_t blocked_ = 0;
  std::vector<uint32_t> posted_;
  int drags_ = 0;
  int refreshes_ = 0;
  std::vector<std::u16string> copied_;
};

// Counters ignore their arguments: none, a number, or a string followed by a null all give a text
// result.
TEST_F(FilterMethodsTest, CountersAreWholeDecimalNumbersWhateverTheArguments) {
  const std::vector<CallArgs> kAnyArgs = {{}, {Variant(int32_t{7})}, {u"x", kNull}};
  for (const CallArgs& args : kAnyArgs) {
    for (int dispid :
         {dispidOf(u"my_GetTrafficIO"), dispidOf(u"my_GetCountBlockURL"),
          dispidOf(u"my_GetCountAntifishURL"), dispidOf(u"my_GetCountAntifishBlockURL")}) {
      SCOPED_TRACE(testing::Message() << "dispid " << dispid << ", " << args.size() << " args");
      BridgeResult result = call(dispid, args);
      EXPECT_EQ(BridgeResult::Kind::kText, result.kind);
      EXPECT_EQ(u"0", result.text);
    }
  }
  // 4294967296 is 2^32, so a counter cut to 32 bits would print "0" here; the maximum 64-bit value
  // must print all 20 digits.
  traffic_ = 4294967296ull;
  blocked_ = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(u"4294967296", call(dispidOf(u"my_GetTrafficIO"), {}).text);
  EXPECT_EQ(u"18446744073709551615", call(dispidOf(u"my_GetCountBlockURL"), {}).text);
  EXPECT_EQ(u"0", call(dispidOf(u"my_GetCountAntifishURL"), {}).text);
  EXPECT_EQ(u"0", call(dispidOf(u"my_GetCountAntifishBlockURL"), {}).text);
}

TEST_F(FilterMethodsTest, StringArgumentsAreChecked) {
  struct Case {
    int dispid;
    CallArgs args;
  };
  const Case kCases[] = {
      {dispidOf(u"my_addExeptionList"), {u"0"}},
      {dispidOf(u"my_addExeptionList"), {u"0", Variant(int32_t{5})}},
      {dispidOf(u"my_addExeptionList"), {kNull, u"a.com"}},
      {dispidOf(u"my_addExeptionList"), {u"0", u"a.com", u"x"}},
      {dispidOf(u"my_deleteExeptionList"), {}},
      {dispidOf(u"my_deleteExeptionList"), {u"0", kUndefined}},
      {dispidOf(u"api_sendMessage"), {}},
      {dispidOf(u"api_sendMessage"), {Variant(int32_t{4})}},
      {dispidOf(u"api_sendMessage"), {u"UPDATE_RULES", u"UPDATE_RULES"}},
      {dispidOf(u"sendCopyText"), {Variant(true)}},
      {dispidOf(u"sendCopyText"), {u"a", u"b"}},
  };
  // Too few, too many or non-string arguments all give kBadParams; three strings where two are
  // wanted is rejected too.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "dispid " << c.dispid << ", " << c.args.size() << " args");
    BridgeResult result = call(c.dispid, c.args);
    EXPECT_EQ(BridgeResult::Kind::kText, result.kind);
    EXPECT_EQ(kBadParams, result.text);
  }
  // A rejected call must leave no list file, post no message and copy no text.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(copied_.empty());
}

TEST_F(FilterMethodsTest, AddAppendsEncodedEntryWithCrLf) {
  // "пример.рф": Cyrillic, so the two encodings differ.
  const std::u16string kCyrillic = u"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444";
  // A successful add returns an empty result, not text.
  BridgeResult result = call(dispidOf(u"my_addExeptionList"), {u"0", u"a.com"});
  EXPECT_EQ(BridgeResult::Kind::kEmpty, result.kind);
  call(dispidOf(u"my_addExeptionList"), {u"0", kCyrillic});
  call(dispidOf(u"my_addExeptionList"), {u"0", u"a.com"});  // duplicates are not looked for
  EXPECT_EQ(
      "a.com\r\n\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84\r\na.com\r\n",
      read(kWhiteListFile));

  // The antiphishing list holds UTF-8 too: one byte per character (the low
  // eight bits of each unit) would give back "?@8<5@.@D" for this entry.
  call(dispidOf(u"my_addExeptionList"), {u"1", kCyrillic});
  // An embedded line feed is written as CR LF, so this one entry becomes two lines, "line" and
  // "break", in the file.
  call(dispidOf(u"my_addExeptionList"), {u"1", u"line\nbreak"});
  EXPECT_EQ(
      "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84\r\nline\r\nbreak\r\n",
      read(kAntifishListFile));
  // And it reads back as it was written: deleting the entry finds its line.
  call(dispidOf(u"my_deleteExeptionList"), {u"1", kCyrillic});
  // After fromCrLf, the UTF-8 line decodes to exactly the entry, so it is dropped; the two lines
  // from the split entry are kept.
  EXPECT_EQ("line\r\nbreak\r\n", read(kAntifishListFile));
  call(dispidOf(u"my_addExeptionList"), {u"1", kCyrillic});

  // Only the two tabs have files; nothing else is written, and no temporary
  // file is left behind.
  for (const char16_t* tab : {u"2", u"", u"00", u" 0"}) {
    // Tabs other than exactly "0" or "1" are ignored without an error: no file is written and the
    // result is still empty.
    BridgeResult other = call(dispidOf(u"my_addExeptionList"), {tab, u"x.com"});
    EXPECT_EQ(BridgeResult::Kind::kEmpty, other.kind);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Exactly the two list files must exist, so an atomic write that leaves a temporary file behind
  // would fail here.
  EXPECT_EQ((std::vector<std::string>{std::string(kWhiteListFile), std::string(kAntifishListFile)}),
            names);
  EXPECT_TRUE(posted_.empty()) << "the page posts the reload itself";
}

struct DeleteCase {
  const char* what;
  const char16_t* tab;
  std::string before;
  std::u16string entry;
  std::string after;
};

// Each case writes the file as it was before the call and compares the bytes after it; kept lines
// are rewritten with CR LF whatever their original ending.
TEST_F(FilterMethodsTest, DeleteRewritesTheListWithoutEveryMatchingLine) {
  const std::string kLong(5000, 'x');
  const std::u16string kLong16(5000, u'x');
  const DeleteCase kCases[] = {
      {"every copy goes", u"0", "a.com\r\nb.com\r\na.com\r\n", u"a.com", "b.com\r\n"},
      {"blank lines go too", u"0", "a.com\r\n\r\nb.com\r\n\r\n", u"zzz", "a.com\r\nb.com\r\n"},
      {"bare LF and no final line end", u"0", "a.com\nb.com\nc.com", u"b.com",
       "a.com\r\nc.com\r\n"},
      {"stray CR does not match", u"0", "a.com\r\r\nb\rc.com\r\n", u"a.com",
       "a.com\r\r\nb\rc.com\r\n"},
      {"a CR LF pair inside the entry never matches", u"0", "a.com\r\n", u"a.com\r", "a.com\r\n"},
      {"last entry leaves an empty file", u"0", "a.com\r\n", u"a.com", ""},
      {"whole-line comparison", u"0", "a.com\r\nxa.com\r\na.co\r\n", u"a.com",
       "xa.com\r\na.co\r\n"},
      {"letter case matters", u"0", "A.com\r\n", u"a.com", "A.com\r\n"},
      {"UTF-8 line against the entry", u"0", "\xD1\x80\xD1\x84\r\nb\r\n", u"\u0440\u0444", "b\r\n"},
      {"long lines compared whole", u"0", kLong + "\r\n" + kLong + "y\r\n", kLong16,
       kLong + "y\r\n"},
      {"long prefix is not the line", u"0", kLong + "\r\n", kLong16.substr(0, 1023),
       kLong + "\r\n"},
      {"tab 1 compares UTF-8 lines as tab 0 does", u"1", "\x40\x44\r\n\xD1\x80\xD1\x84\r\n",
       u"\u0440\u0444", "\x40\x44\r\n"},
      {"tab 1 plain", u"1", "a.com\nb.com\n", u"b.com", "a.com\r\n"},
  };
  for (const DeleteCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // Any tab other than "0" maps to the antiphishing file; only "0" and "1" appear in the cases.
    std::string_view file = c.tab == std::u16string_view(u"0") ? kWhiteListFile : kAntifishListFile;
    dir_.write(file, c.before);
    BridgeResult result = call(dispidOf(u"my_deleteExeptionList"), {c.tab, c.entry});
    EXPECT_EQ(BridgeResult::Kind::kEmpty, result.kind);
    // In the stray-CR case, "a.com\r\r\n" reads as the line "a.com\r", which differs from "a.com",
    // and is written back with its CR plus CR LF.
    EXPECT_EQ(c.after, read(file));
  }
}

// A missing list reads as empty text, so a delete rewrites it as a zero-byte file; only the tab
// named in the call gets a file.
TEST_F(FilterMethodsTest, DeleteFromMissingFileCreatesAnEmptyOne) {
  call(dispidOf(u"my_deleteExeptionList"), {u"0", u"a.com"});
  ASSERT_TRUE(fs::exists(listFile(kWhiteListFile)));
  EXPECT_EQ(0u, fs::file_size(listFile(kWhiteListFile)));
  EXPECT_FALSE(fs::exists(listFile(kAntifishListFile)));
  // Other tabs touch nothing.
  call(dispidOf(u"my_deleteExeptionList"), {u"3", u"a.com"});
  EXPECT_FALSE(fs::exists(listFile(kAntifishListFile)));
}

// With an empty folder, listPath would have produced "/" followed by the file name, at the
// filesystem root; the check at the end shows the early return prevents writing there.
TEST_F(FilterMethodsTest, UnknownExecutableFolderDoesNothing) {
  FilterMethodDeps deps = makeDeps();
  deps.list_folder.clear();
  registerWith(std::move(deps));
  EXPECT_EQ(BridgeResult::Kind::kEmpty,
            call(dispidOf(u"my_addExeptionList"), {u"0", u"a.com"}).kind);
  EXPECT_EQ(BridgeResult::Kind::kEmpty,
            call(dispidOf(u"my_deleteExeptionList"), {u"0", u"a.com"}).kind);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_FALSE(fs::exists("/" + std::string(kWhiteListFile)));
}

// Commands match only as exact strings, so letter case, trailing spaces, unknown names and the
// empty string post nothing.
TEST_F(FilterMethodsTest, SendMessageCommandsAreExact) {
  struct Case {
    const char16_t* command;
    std::vector<uint32_t> posted;
    int drags;
  };
  const Case kCases[] = {
      {u"UPDATE_RULES", {WM_FILTER_UPDATE_RULES}, 0},
      {u"UPDATE_WHITELIST", {WM_FILTER_UPDATE_WHITELIST}, 0},
      {u"WM_NCLBUTTONDOWN", {}, 1},
      {u"update_rules", {}, 0},
      {u"UPDATE_RULES ", {}, 0},
      {u"UPDATE_OPTIONS", {}, 0},
      {u"", {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << utf16ToUtf8(c.command) << '"');
    posted_.clear();
    drags_ = 0;
    BridgeResult result = call(dispidOf(u"api_sendMessage"), {c.command});
    EXPECT_EQ(BridgeResult::Kind::kEmpty, result.kind);
    EXPECT_EQ(c.posted, posted_);
    EXPECT_EQ(c.drags, drags_);
  }
  // These two values are pinned so the posted message numbers stay as the filter thread expects
  // them.
  EXPECT_EQ(0x8004u, WM_FILTER_UPDATE_RULES);
  EXPECT_EQ(0x8005u, WM_FILTER_UPDATE_WHITELIST);
}

TEST_F(FilterMethodsTest, UpdateOptionsAndRefreshIgnoreTheirArguments) {
  for (const CallArgs& args : {CallArgs{}, CallArgs{u"x", Variant(1.5)}}) {
    posted_.clear();
    EXPECT_EQ(BridgeResult::Kind::kEmpty, call(dispidOf(u"my_updateOptions"), args).kind);
    // my_updateOptions posts WM_FILTER_UPDATE_OPTIONS, which this pins as 0x8003; two loop passes
    // give two refreshes.
    EXPECT_EQ(std::vector<uint32_t>{0x8003u}, posted_);
    EXPECT_EQ(BridgeResult::Kind::kEmpty, call(dispidOf(u"my_refresh"), args).kind);
  }
  EXPECT_EQ(2, refreshes_);

  // Without hooks the methods still run to their end.
  registerWith(FilterMethodDeps{});
  EXPECT_EQ(BridgeResult::Kind::kEmpty, call(dispidOf(u"my_updateOptions"), {}).kind);
  EXPECT_EQ(BridgeResult::Kind::kEmpty, call(dispidOf(u"my_refresh"), {}).kind);
  EXPECT_EQ(BridgeResult::Kind::kEmpty, call(dispidOf(u"api_sendMessage"), {u"UPDATE_RULES"}).kind);
  EXPECT_EQ(u"0", call(dispidOf(u"my_GetTrafficIO"), {}).text);
}

TEST_F(FilterMethodsTest, CopyTextPlacesTheWholeText) {
  // A long non-Latin text must reach the clipboard hook unchanged and uncut; the empty text is
  // passed on as well.
  const std::u16string kLong = std::u16string(3000, u'\u0436') + u"end";
  for (const std::u16string& text : {std::u16string(u"short"), kLong, std::u16string()}) {
    copied_.clear();
    EXPECT_EQ(BridgeResult::Kind::kEmpty, call(dispidOf(u"sendCopyText"), {text}).kind);
    EXPECT_EQ(std::vector<std::u16string>{text}, copied_);
  }
  copied_.clear();
  // The length 12 keeps the embedded NUL in the argument; the method cuts the text at that NUL, so
  // only "before" is copied.
  call(dispidOf(u"sendCopyText"), {std::u16string(u"before\0after", 12)});
  EXPECT_EQ(std::vector<std::u16string>{u"before"}, copied_);
}

}  // namespace
}  // namespace veltrisko::bridge
