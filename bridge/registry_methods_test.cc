/*
 * Exercises registerRegistryMethods only through the method table it fills, as a page would reach
 * it by dispid. The fixture opens a store file inside a scoped test environment and registers the
 * family over it. The console-SID callback reads console_sid_ at each call, so a test can change
 * the console user after registration. The helpers return the answered text, so each test checks
 * the text the page sees and then the raw store, which shows how roots are redirected, how values
 * are typed and what is created as a side effect.
 */
#include "bridge/registry_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "platform/autostart.h"
#include "testing/scoped_test_env.h"
#include "testing/temp_dir.h"

namespace veltrisko::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The console SID the fixture reports; current-user paths from the page land under "<kSid>\" in
// the kUsers hive of the store.
constexpr char kSid[] = "S-1-22-1-1000";
const std::u16string kVeltrisko = u"SOFTWARE\\Veltrisko";

class RegistryMethodsTest : public ::testing::Test {
 protected:
  // The store is opened before registration so the methods and the test's direct store checks
  // share one store. The lambda captures `this`, not the SID text, so assigning console_sid_ later
  // (as two tests do) takes effect on the next call.
  RegistryMethodsTest() {
    store_ = openRegistryStore(env_.root() + "/registry.db");
    registerRegistryMethods(table_, {store_, [this] { return console_sid_; }, true});
  }

  // EXPECT rather than ASSERT because the helper returns a value; an unknown dispid yields a
  // default BridgeResult, which text() turns into "<no result>".
  BridgeResult call(int dispid, CallArgs args) {
    BridgeResult result;
    auto it = table_.find(dispid);
    EXPECT_NE(it, table_.end()) << dispid;
    if (it != table_.end()) it->second(args, result);
    return result;
  }
  // The text a method answered; "<no result>" when it answered nothing.
  std::u16string text(int dispid, CallArgs args) {
    BridgeResult r = call(dispid, std::move(args));
    // A distinct marker, so that "no answer at all" cannot be mistaken for an answered empty text.
    return r.kind == BridgeResult::Kind::kText ? r.text : u"<no result>";
  }

  std::u16string set(std::u16string root, std::u16string path, std::u16string name,
                     std::u16string value) {
    return text(dispidOf(u"my_setRegistry"), {root, path, name, value});
  }
  std::u16string get(std::u16string root, std::u16string path, std::u16string name,
                     std::u16string fallback = u"<fallback>") {
    return text(dispidOf(u"my_getRegistry"), {root, path, name, fallback});
  }

  ScopedTestEnv env_;
  std::shared_ptr<RegistryStore> store_;
  std::string console_sid_ = kSid;
  MethodTable table_;
};

// Exactly eight entries, so registration adds nothing beyond the listed family; the ids are
// compared in the table's iteration order.
TEST_F(RegistryMethodsTest, RegistersTheFamilyUnderItsDispids) {
  std::vector<int> ids;
  for (const auto& [id, fn] : table_) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre(13, 14, 59, 60, 61, 62, 66, 68));
}

// Every case has a wrong argument count or a non-string argument (null, undefined, integer,
// double, bool); none of them may create keys before the arguments are checked.
TEST_F(RegistryMethodsTest, ArgumentsOtherThanExactStringsAreBadParamsAndTouchNothing) {
  struct Case {
    int dispid;
    CallArgs args;
  };
  // A Variant holding Null is a different value from a default-built Variant, which is the
  // undefined case.
  const Variant null_value(Variant::Value{Null{}});
  const Variant undefined_value;
  const Case cases[] = {
      {dispidOf(u"my_setRegistry"), {u"CURRENT_USER", kVeltrisko, u"v"}},
      {dispidOf(u"my_setRegistry"), {u"CURRENT_USER", kVeltrisko, u"v", null_value}},
      {dispidOf(u"my_setRegistry"), {u"CURRENT_USER", kVeltrisko, u"v", u"x", u"extra"}},
      {dispidOf(u"my_getRegistry"), {u"CURRENT_USER", kVeltrisko, u"v", undefined_value}},
      {dispidOf(u"my_getRegistryValueForKey"), {u"CURRENT_USER", kVeltrisko, int32_t{5}}},
      {dispidOf(u"my_setRegistryDw"), {u"CURRENT_USER", kVeltrisko, u"v", int32_t{5}}},
      {dispidOf(u"my_setRegistryDw"), {u"CURRENT_USER", kVeltrisko, u"v", 5.5}},
      {dispidOf(u"my_getRegistryDw"), {u"CURRENT_USER", kVeltrisko, u"v"}},
      {dispidOf(u"my_getRegistryTree"), {u"CURRENT_USER"}},
      {dispidOf(u"my_getRegistryTree"), {u"CURRENT_USER", true}},
      {dispidOf(u"my_delRegistryKey"), {u"CURRENT_USER", kVeltrisko, null_value}},
      {dispidOf(u"my_delRegistryVal"), {u"CURRENT_USER", kVeltrisko}},
      {dispidOf(u"my_delRegistryVal"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dispid " << c.dispid << " with " << c.args.size());
    EXPECT_EQ(u"bad params", text(c.dispid, c.args));
  }
  // None of the refused calls may have created even the first level under the console user's hive.
  EXPECT_EQ(StatusCode::kNotFound,
            store_->openKey(RegHive::kUsers, std::string(kSid) + "\\SOFTWARE").code());
}

// One case per root text: exact, case-sensitive matching means "HKEY_LOCAL_MACHINE" and
// "local_machine" fall through to the redirected current-user root, and only "LOCAL_MACHINE"
// reaches the local-machine hive.
TEST_F(RegistryMethodsTest, RootNamesSelectHives) {
  struct Case {
    std::u16string root;
    RegHive hive;
    std::string prefix;  // before the page's key path
  };
  const std::string user = std::string(kSid) + "\\";
  const Case cases[] = {
      {u"CURRENT_USER", RegHive::kUsers, user},
      {u"HKEY_CURRENT_USER", RegHive::kUsers, user},
      {u"HKEY_LOCAL_MACHINE", RegHive::kUsers, user},  // not in the table
      {u"local_machine", RegHive::kUsers, user},       // compared exactly
      {u"", RegHive::kUsers, user},
      {u"LOCAL_MACHINE", RegHive::kLocalMachine, ""},
      {u"HKEY_USERS", RegHive::kUsers, ""},
      {u"HKEY_CLASSES_ROOT", RegHive::kClassesRoot, ""},
      {u"HKEY_CURRENT_CONFIG", RegHive::kCurrentConfig, ""},
      {u"HKEY_PERFORMANCE_NLSTEXT", RegHive::kPerformanceNlsText, ""},
      {u"HKEY_CURRENT_USER_LOCAL_SETTINGS", RegHive::kCurrentUserLocalSettings, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16ToUtf8(c.root));
    // A fresh key per case ("Root\K0", "Root\K1", ...), so one case's write cannot satisfy a later
    // case's read.
    std::u16string path = u"Root\\K" + utf8ToUtf16(std::to_string(n++));
    // The value written is the root text itself, so the raw store read shows which hive and prefix
    // the call resolved to.
    ASSERT_EQ(u"true", set(c.root, path, u"v", c.root));
    EXPECT_EQ(RegValue::sz(utf16ToUtf8(c.root)),
              *store_->readValue(c.hive, c.prefix + utf16ToUtf8(path), "v"));
    EXPECT_EQ(c.root, get(c.root, path, u"v"));
  }
}

// With the console SID set to the running user's own SID, HKEY_USERS\<sid> is the same hive as the
// current-user root, so a page write is visible there; the store lookup passes with "Software"
// against the page's "SOFTWARE".
TEST_F(RegistryMethodsTest, WhatThePageWritesIsWhatTheRunningUserReadsAsCurrentUser) {
  console_sid_ = userSid();
  ASSERT_EQ(u"true", set(u"CURRENT_USER", kVeltrisko, u"antibanner", u"true"));
  EXPECT_EQ(RegValue::sz("true"),
            *store_->readValue(RegHive::kCurrentUser, "Software\\Veltrisko", "antibanner"));
}

// An empty SID drops the "<sid>\" prefix: the page's key path is used directly under kUsers, and
// reading goes the same way.
TEST_F(RegistryMethodsTest, NobodyAtTheConsoleAddressesUsersDirectly) {
  console_sid_.clear();
  ASSERT_EQ(u"true", set(u"CURRENT_USER", kVeltrisko, u"antibanner", u"true"));
  EXPECT_EQ(RegValue::sz("true"),
            *store_->readValue(RegHive::kUsers, "SOFTWARE\\Veltrisko", "antibanner"));
  EXPECT_EQ(u"true", get(u"CURRENT_USER", kVeltrisko, u"antibanner"));
}

// Puts values straight into the store, then reads them through my_getRegistry to fix its rules: at
// most 511 UTF-16 units, only text types, reading stops at an embedded NUL, and value names match
// without regard to case.
TEST_F(RegistryMethodsTest, GetRegistryAnswersTextValuesThatFitElseTheFallback) {
  const std::string key = std::string(kSid) + "\\SOFTWARE\\Veltrisko";
  ASSERT_TRUE(store_->createKey(RegHive::kUsers, key));
  auto put = [&](const char* name, RegValue v) {
    ASSERT_TRUE(store_->writeValue(RegHive::kUsers, key, name, std::move(v)));
  };
  // 511 units fit; the 512-unit value at the next line gets the fallback.
  put("fits", RegValue::sz(std::string(511, 'x')));
  put("too long", RegValue::sz(std::string(512, 'x')));
  // Characters count in UTF-16 units: 509 + a surrogate pair = 511.
  put("pair fits", RegValue::sz(std::string(509, 'x') + "\xF0\x9F\x98\x80"));
  // 510 plus a surrogate pair is 512 UTF-16 units, one too many, although it is only 511
  // characters.
  put("pair too long", RegValue::sz(std::string(510, 'x') + "\xF0\x9F\x98\x80"));
  // An expandable string is returned as stored; the variable in it is not expanded.
  put("expand", RegValue::expandSz("%APPDATA%\\Veltrisko"));
  put("number", RegValue::dw(5));
  put("empty", RegValue::sz(""));
  // The stored value holds five bytes with a NUL in the middle; the answer stops at the NUL
  // ("ab").
  put("nul", RegValue::sz(std::string("ab\0cd", 5)));

  struct Case {
    std::u16string name;
    std::u16string want;
  };
  const Case cases[] = {
      {u"fits", std::u16string(511, u'x')},
      {u"too long", u"<fallback>"},
      {u"pair fits", std::u16string(509, u'x') + u"\U0001F600"},
      {u"pair too long", u"<fallback>"},
      {u"expand", u"%APPDATA%\\Veltrisko"},
      {u"number", u"<fallback>"},
      {u"empty", u""},
      {u"nul", u"ab"},
      {u"missing", u"<fallback>"},
      {u"FITS", std::u16string(511, u'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16ToUtf8(c.name));
    EXPECT_EQ(c.want, get(u"CURRENT_USER", kVeltrisko, c.name));
  }
  // A missing key gives the fallback just like a missing value.
  EXPECT_EQ(u"<fallback>", get(u"CURRENT_USER", u"SOFTWARE\\Missing", u"v"));
  // Reading creates nothing.
  EXPECT_FALSE(store_->openKey(RegHive::kUsers, std::string(kSid) + "\\SOFTWARE\\Missing"));

  // my_getRegistryValueForKey takes no fallback argument and answers the empty text for a missing
  // value or a missing key.
  EXPECT_EQ(
      u"", text(dispidOf(u"my_getRegistryValueForKey"), {u"CURRENT_USER", kVeltrisko, u"missing"}));
  EXPECT_EQ(u"%APPDATA%\\Veltrisko",
            text(dispidOf(u"my_getRegistryValueForKey"), {u"CURRENT_USER", kVeltrisko, u"expand"}));
  EXPECT_EQ(u"", text(dispidOf(u"my_getRegistryValueForKey"), {u"CURRENT_USER", u"No\\Key", u"v"}));
}

// The empty value name addresses the key's default value, and every missing level of "A\B\C" is
// created by the write.
TEST_F(RegistryMethodsTest, SetRegistryWritesTheWholeTextAsString) {
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"A\\B\\C", u"", u"default"));
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"A\\B\\C", u"v", std::u16string(u"x\0y", 3)));
  EXPECT_EQ(RegValue::sz("default"),
            *store_->readValue(RegHive::kUsers, std::string(kSid) + "\\A\\B\\C", ""));
  EXPECT_EQ(RegValue::sz(std::string("x\0y", 3)),
            *store_->readValue(RegHive::kUsers, std::string(kSid) + "\\A\\B\\C", "v"));
  // The write stores all three units, NUL included, but reading stops at the NUL, so only "x"
  // comes back.
  EXPECT_EQ(u"x", get(u"CURRENT_USER", u"A\\B\\C", u"v"));
  // The empty key path names the root itself.
  EXPECT_EQ(u"true", set(u"LOCAL_MACHINE", u"", u"rootvalue", u"1"));
}

// Each row traces parseRegistryNumber: "12abc" stops at 'a' giving 12; "- 5" has a space after the
// sign so gives 0; "4294967295" is clamped to 2147483647 rather than wrapped; "0x10" stops at 'x'
// giving 0; "-1" is stored as 0xFFFFFFFF and printed back signed as "-1".
TEST_F(RegistryMethodsTest, NumbersAreReadLikeTheSignedDecimalParserAndPrintedSigned) {
  struct Case {
    std::u16string in;
    uint32_t stored;
    std::u16string read_back;
  };
  const Case cases[] = {
      {u"42", 42, u"42"},
      {u"12abc", 12, u"12"},
      {u"abc", 0, u"0"},
      {u"", 0, u"0"},
      {u"-1", 0xFFFFFFFFu, u"-1"},
      {u" \t+7", 7, u"7"},
      {u"- 5", 0, u"0"},
      {u"2147483647", 2147483647u, u"2147483647"},
      {u"4294967295", 2147483647u, u"2147483647"},
      {u"99999999999999999999999", 2147483647u, u"2147483647"},
      {u"-2147483648", 0x80000000u, u"-2147483648"},
      {u"-99999999999", 0x80000000u, u"-2147483648"},
      {u"0x10", 0, u"0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16ToUtf8(c.in));
    // Every row overwrites the same value "n", so each read-back reflects only that row's write.
    ASSERT_EQ(u"true",
              text(dispidOf(u"my_setRegistryDw"), {u"CURRENT_USER", kVeltrisko, u"n", c.in}));
    EXPECT_EQ(RegValue::dw(c.stored),
              *store_->readValue(RegHive::kUsers,
                                 std::string(kSid) + "\\" + utf16ToUtf8(kVeltrisko), "n"));
    EXPECT_EQ(c.read_back,
              text(dispidOf(u"my_getRegistryDw"), {u"CURRENT_USER", kVeltrisko, u"n", u"fb"}));
  }
  // Only a number value answers; a text "5" or a missing value gives the fallback.
  ASSERT_EQ(u"true", set(u"CURRENT_USER", kVeltrisko, u"s", u"5"));
  // A text value is not converted: the type must be a 32-bit number for my_getRegistryDw to answer
  // it.
  EXPECT_EQ(u"fb", text(dispidOf(u"my_getRegistryDw"), {u"CURRENT_USER", kVeltrisko, u"s", u"fb"}));
  EXPECT_EQ(u"fb",
            text(dispidOf(u"my_getRegistryDw"), {u"CURRENT_USER", kVeltrisko, u"none", u"fb"}));
  // A missing key also yields the fallback, not an error text.
  EXPECT_EQ(u"fb", text(dispidOf(u"my_getRegistryDw"), {u"CURRENT_USER", u"No\\Key", u"n", u"fb"}));
}

// Subkeys are listed as the registry lists them: by name, without regard to
// letter case, whatever order they were made in.
TEST_F(RegistryMethodsTest, TreeListsDirectSubkeysInOrder) {
  // my_getRegistryTree takes exactly two string arguments, the root and the key path.
  auto tree = [&](std::u16string path) {
    return text(dispidOf(u"my_getRegistryTree"), {u"CURRENT_USER", path});
  };
  // A missing key and a key holding values but no subkeys both answer the empty text.
  EXPECT_EQ(u"", tree(u"Versions"));  // missing
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"Versions", u"v", u"not a subkey"));
  EXPECT_EQ(u"", tree(u"Versions"));                 // no subkeys
  // "b\deep" creates "b" and its child, but only the direct child "b" is listed; "A" opens the
  // existing "a", so no second entry appears.
  for (std::u16string k : {u"b\\deep", u"a", u"A"})  // "A" is the existing "a"
    ASSERT_EQ(u"true", set(u"CURRENT_USER", u"Versions\\" + k, u"v", u"1"));
  // Names are joined with "::" and no trailing separator.
  EXPECT_EQ(u"a::b", tree(u"Versions"));
  // The key path is matched without regard to case, and a trailing backslash still opens the same
  // key.
  EXPECT_EQ(u"a::b", tree(u"versions\\"));

  // A 99-unit name is listed and the 100-unit name is left out of the answer at 327, while the
  // write of both succeeded.
  const std::u16string longest(99, u'n'), too_long(100, u'm');
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"Versions\\" + longest, u"v", u"1"));
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"Versions\\" + too_long, u"v", u"1"));
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"Versions\\c", u"v", u"1"));
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"Versions\\B2", u"v", u"1"));
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"Versions\\_x", u"v", u"1"));
  // "B2" sits between "b" and "c", and "_x" comes last, which fits an ordering on upper-cased
  // names, since '_' follows 'Z' but precedes 'a'.
  EXPECT_EQ(u"a::b::B2::c::" + longest + u"::_x", tree(u"Versions"));
}

// Both deletions open their key in create mode, so a missing parent path is created as a side
// effect while the call answers "false".
TEST_F(RegistryMethodsTest, DeletionsUnderAMissingPathCreateItAndAnswerFalse) {
  const std::string full = std::string(kSid) + "\\SOFTWARE\\Gone";
  EXPECT_EQ(u"false",
            text(dispidOf(u"my_delRegistryVal"), {u"CURRENT_USER", u"SOFTWARE\\Gone", u"v"}));
  EXPECT_TRUE(store_->openKey(RegHive::kUsers, full));
  // Removes the created key again so the second deletion starts from a missing path too.
  ASSERT_TRUE(store_->deleteKeyTree(RegHive::kUsers, full));
  EXPECT_EQ(u"false",
            text(dispidOf(u"my_delRegistryKey"), {u"CURRENT_USER", u"SOFTWARE\\Gone", u"sub"}));
  EXPECT_TRUE(store_->openKey(RegHive::kUsers, full));
  // Only the parent is created; the subkey named for deletion is not.
  EXPECT_FALSE(store_->openKey(RegHive::kUsers, full + "\\sub"));
}

// Deleting a subkey removes its whole tree ("Sub" with "Sub\Deep") and matches the name without
// regard to case; a second delete of the same key answers "false".
TEST_F(RegistryMethodsTest, DeleteKeyRemovesTheWholeTreeAndDeleteValueOneValue) {
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"App\\Sub\\Deep", u"v", u"1"));
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"App\\Sub", u"v", u"1"));
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"App\\Other", u"v", u"kept"));
  EXPECT_EQ(u"true", text(dispidOf(u"my_delRegistryKey"), {u"CURRENT_USER", u"App", u"SUB"}));
  EXPECT_EQ(u"Other", text(dispidOf(u"my_getRegistryTree"), {u"CURRENT_USER", u"App"}));
  EXPECT_EQ(u"false", text(dispidOf(u"my_delRegistryKey"), {u"CURRENT_USER", u"App", u"Sub"}));
  // The console user's hive itself is not a key that can go.
  EXPECT_EQ(u"false",
            text(dispidOf(u"my_delRegistryKey"), {u"HKEY_USERS", u"", utf8ToUtf16(kSid)}));

  // Value names also match without regard to case; the second delete of the removed value answers
  // "false".
  EXPECT_EQ(u"true", text(dispidOf(u"my_delRegistryVal"), {u"CURRENT_USER", u"App\\Other", u"V"}));
  EXPECT_EQ(u"false", text(dispidOf(u"my_delRegistryVal"), {u"CURRENT_USER", u"App\\Other", u"v"}));
  EXPECT_EQ(u"<fallback>", get(u"CURRENT_USER", u"App\\Other", u"v"));
}

// With mirror_autostart on, writes, deletions and key-tree deletions touching the current-user Run
// value of the program are reflected in the login autostart file, and the written text is escaped
// before it becomes the Exec line.
TEST_F(RegistryMethodsTest, RunValueIsMirroredToTheAutostartEntry) {
  const std::u16string run = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string entry = autostartEntryPath();
  // The autostart entry lives under the environment's config home.
  EXPECT_EQ(env_.configHome() + "/autostart/veltrisko.desktop", entry);

  // A different value name under the Run key leaves the entry absent.
  ASSERT_EQ(u"true", set(u"CURRENT_USER", run, u"Other", u"\"/usr/bin/other\""));
  EXPECT_FALSE(std::filesystem::exists(entry));

  // The Run key path is matched without regard to case, so "SOFTWARE\microsoft\..." counts as the
  // same key.
  ASSERT_EQ(u"true", set(u"CURRENT_USER", u"SOFTWARE\\microsoft\\Windows\\CurrentVersion\\Run",
                         u"Veltrisko", u"\"/opt/veltrisko/veltrisko\" is_autoruned"));
  std::string content = readTestFile(entry);
  EXPECT_THAT(content, HasSubstr("\nExec=\"/opt/veltrisko/veltrisko\" is_autoruned\n"));
  EXPECT_THAT(content, HasSubstr("[Desktop Entry]\n"));

  // "Off" is the empty text or "false".
  for (std::u16string off : {u"", u"false"}) {
    ASSERT_EQ(u"true", set(u"CURRENT_USER", run, u"Veltrisko", u"\"/opt/v\" is_autoruned"));
    ASSERT_TRUE(std::filesystem::exists(entry));
    ASSERT_EQ(u"true", set(u"CURRENT_USER", run, u"Veltrisko", off));
    EXPECT_FALSE(std::filesystem::exists(entry)) << utf16ToUtf8(off);
  }
  ASSERT_EQ(u"true", set(u"CURRENT_USER", run, u"Veltrisko", u"/opt/v"));
  ASSERT_EQ(u"true", text(dispidOf(u"my_delRegistryVal"), {u"CURRENT_USER", run, u"Veltrisko"}));
  EXPECT_FALSE(std::filesystem::exists(entry));

  ASSERT_EQ(u"true", set(u"CURRENT_USER", run, u"Veltrisko", u"/opt/v"));
  // Deleting an ancestor key of Run also removes the entry.
  ASSERT_EQ(u"true", text(dispidOf(u"my_delRegistryKey"),
                          {u"CURRENT_USER", u"Software\\Microsoft\\Windows", u"CurrentVersion"}));
  EXPECT_FALSE(std::filesystem::exists(entry));

  // The text cannot add lines or field codes of its own to the entry.
  ASSERT_EQ(u"true", set(u"CURRENT_USER", run, u"Veltrisko", u"/opt/v %u\nExec=evil\\x"));
  content = readTestFile(entry);
  EXPECT_THAT(content, HasSubstr("\nExec=/opt/v %%u\\nExec=evil\\\\x\n"));
  EXPECT_THAT(content, Not(HasSubstr("\nExec=evil")));

  // The local-machine Run key is not the user's login.
  ASSERT_EQ(u"true", text(dispidOf(u"my_delRegistryVal"), {u"CURRENT_USER", run, u"Veltrisko"}));
  ASSERT_EQ(u"true", set(u"LOCAL_MACHINE", run, u"Veltrisko", u"/opt/v"));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// A store file that cannot be read makes each method answer as for a missing key: "false", the
// fallback or the empty text; the error names the file on stderr and the file is left byte for
// byte as it was.
TEST_F(RegistryMethodsTest, DamagedStoreAnswersLikeAMissingKey) {
  const std::string path = env_.root() + "/damaged.db";
  // 4096 filler bytes that do not form a valid store.
  std::ofstream(path, std::ios::binary) << std::string(4096, '\x5a');
  MethodTable table;
  // A separate table, since the fixture's table works on its own healthy store.
  registerRegistryMethods(table, {openRegistryStore(path), [] { return std::string(kSid); }, true});
  auto run = [&](int id, CallArgs args) {
    BridgeResult r;
    // at() throws for an unknown dispid rather than returning a default.
    table.at(id)(args, r);
    return r.text;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(u"false", run(dispidOf(u"my_setRegistry"), {u"CURRENT_USER", kVeltrisko, u"v", u"x"}));
  EXPECT_EQ(u"fb", run(dispidOf(u"my_getRegistry"), {u"CURRENT_USER", kVeltrisko, u"v", u"fb"}));
  EXPECT_EQ(u"", run(dispidOf(u"my_getRegistryTree"), {u"CURRENT_USER", u""}));
  EXPECT_EQ(u"false", run(dispidOf(u"my_delRegistryKey"), {u"CURRENT_USER", u"", u"SOFTWARE"}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(path));
  EXPECT_EQ(std::string(4096, '\x5a'), readTestFile(path));
}

}  // namespace
}  // namespace veltrisko::bridge
