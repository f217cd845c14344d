/*
 * Drives CSQLiteGate through the method table that registerDbMethods fills, calling my_dbOpen,
 * my_dbExec and my_dbClose by DISPID as the page would. Each test gets a fresh gate, table and
 * temporary folder, and boolean answers are read from the result's text as "true" or "false". Open
 * files are counted through /proc/self/fd to check that a close or a second open really releases a
 * database file.
 */
#include "bridge/db/sqlite_gate.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "bridge/dispatch.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace veltrisko::bridge {
namespace {

namespace fs = std::filesystem;

class SQLiteGateTest : public ::testing::Test {
 protected:
  // gate_ is declared before table_, so the table is destroyed first and the gate outlives it, as
  // registration requires.
  void SetUp() override { registerDbMethods(table_, gate_); }

  BridgeResult call(int dispid, const CallArgs& args) {
    BridgeResult result;
    // at() throws for a DISPID that was never registered, failing the test instead of calling an
    // empty function.
    table_.at(dispid)(args, result);
    return result;
  }
  std::u16string open(const std::string& path) {
    return call(dispidOf(u"my_dbOpen"), {utf8ToUtf16(path)}).text;
  }
  std::u16string exec(std::u16string_view sql) {
    BridgeResult result = call(dispidOf(u"my_dbExec"), {std::u16string(sql)});
    EXPECT_EQ(BridgeResult::Kind::kText, result.kind) << "my_dbExec always answers a text";
    return result.text;
  }
  std::u16string close() { return call(dispidOf(u"my_dbClose"), {}).text; }

  // How many of this process's descriptors refer to `path`.
  static int openDescriptors(const std::string& path) {
    int count = 0;
    std::error_code ec;
    // Error-code overloads keep a missing folder or an unreadable link from throwing; such an
    // entry simply does not count.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(entry.path(), link_ec) == path) ++count;
    }
    return count;
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.str();
  CSQLiteGate gate_;
  MethodTable table_;
};

TEST_F(SQLiteGateTest, ArgumentChecks) {
  // No argument, two strings, and a single argument of each non-text kind.
  const std::vector<CallArgs> kBad = {
      {},
      {u"a", u"b"},
      {Variant(int32_t{5})},
      {Variant(1.5)},
      {Variant(Variant::Value(Null{}))},
      {Variant(Variant::Value(Undefined{}))},
      {Variant(false)},
  };
  for (int dispid : {dispidOf(u"my_dbOpen"), dispidOf(u"my_dbExec")}) {
    for (size_t i = 0; i < kBad.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "dispid " << dispid << " case " << i);
      EXPECT_EQ(kBadParams, call(dispid, kBad[i]).text);
    }
  }
  EXPECT_FALSE(gate_.hasDatabase());
  // my_dbClose looks at no argument.
  EXPECT_EQ(u"false", call(dispidOf(u"my_dbClose"), {Variant(int32_t{5}), u"x"}).text);
}

TEST_F(SQLiteGateTest, ExecBeforeOpenAnswersEmptyWithoutTouchingTheDisk) {
  std::string old_cwd = fs::current_path().string();
  // With the temporary folder as working directory, any file a stray relative open created would
  // show up there.
  ASSERT_EQ(0, ::chdir(dir_.c_str()));
  EXPECT_EQ(u"", exec(u"CREATE TABLE t (a)"));
  EXPECT_EQ(u"", exec(u"SELECT 1"));
  EXPECT_TRUE(fs::is_empty(dir_));
  // The working directory is process-wide, so it is restored before the test ends.
  ASSERT_EQ(0, ::chdir(old_cwd.c_str()));
  EXPECT_EQ(u"false", close());
}

TEST_F(SQLiteGateTest, ResultsAreTheFirstColumnOfTheFirstRow) {
  std::string path = dir_ + "/new.db";
  EXPECT_EQ(u"true", open(path));
  EXPECT_TRUE(fs::exists(path));

  struct ExecCase {
    std::u16string_view sql;
    std::u16string_view answer;
  };
  // Cases build on each other: the UPDATE runs alone, so min(a) is 1 + 10 = 11 and 'second' is
  // never selected.
  const ExecCase kCases[] = {
      {u"CREATE TABLE t (a, b)", u""},
      {u"INSERT INTO t VALUES (1, 'один')", u""},
      {u"INSERT INTO t VALUES (2, NULL)", u""},
      {u"SELECT count(*) FROM t", u"2"},
      {u"SELECT b FROM t ORDER BY a", u"один"},
      {u"SELECT b, a FROM t WHERE a = 2", u""},
      {u"SELECT a FROM t ORDER BY a DESC", u"2"},
      {u"SELECT a, b FROM t WHERE a > 5", u""},
      {u"SELECT 1.5, 'x'", u"1.5"},
      {u"SELECT 'a;b' || char(10) || '\"c\"'", u"a;b\n\"c\""},
      {u"SELECT x'414243'", u"ABC"},
      {u"SELEC 1", u""},
      {u"INSERT INTO missing VALUES (1)", u""},
      {u"", u""},
      {u"   ", u""},
      {u"UPDATE t SET a = a + 10; SELECT 'second'", u""},
      {u"SELECT min(a) FROM t", u"11"},
      // A text ends at its first U+0000, as the page's texts do.
      {u"SELECT 'ab' || char(0) || 'cd'", u"ab"},
      {u"SELECT x'41004243'", u"A"},
      {u"SELECT char(0) || 'x'", u""},
  };
  for (const ExecCase& c : kCases) {
    SCOPED_TRACE(utf16ToUtf8(c.sql));
    EXPECT_EQ(c.answer, exec(c.sql));
  }
}

TEST_F(SQLiteGateTest, CloseKeepsTheObject) {
  EXPECT_EQ(u"false", close());
  ASSERT_EQ(u"true", open(dir_ + "/c.db"));
  EXPECT_EQ(u"", exec(u"CREATE TABLE t (a)"));
  EXPECT_EQ(u"true", close());
  // The connection is closed for real, not just marked so.
  EXPECT_EQ(0, openDescriptors(dir_ + "/c.db"));
  // The object remains, so the wrapper throws "Database not open", which reads as empty.
  EXPECT_EQ(u"", exec(u"SELECT 42"));
  EXPECT_EQ(u"true", close());
  EXPECT_EQ(u"true", close());
}

TEST_F(SQLiteGateTest, SecondOpenClosesTheFirstConnection) {
  std::string first = dir_ + "/first.db";
  std::string second = dir_ + "/second.db";
  ASSERT_EQ(u"true", open(first));
  EXPECT_EQ(u"", exec(u"CREATE TABLE one (a)"));
  EXPECT_EQ(1, openDescriptors(first));
  ASSERT_EQ(u"true", open(second));
  EXPECT_EQ(0, openDescriptors(first));
  // Table one lived only in the first file, so this fails and answers empty.
  EXPECT_EQ(u"", exec(u"SELECT count(*) FROM one"));
  EXPECT_EQ(u"0", exec(u"SELECT count(*) FROM sqlite_master"));
}

TEST_F(SQLiteGateTest, FailedOpenAnswersFalseAndLeavesAnObject) {
  EXPECT_EQ(u"false", open(dir_ + "/missing/folder/x.db"));
  // A failed open creates no folders.
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  EXPECT_EQ(u"", exec(u"SELECT 1"));
  // The failed open still left an object, so close answers true.
  EXPECT_EQ(u"true", close());
  // A later open works again.
  EXPECT_EQ(u"true", open(dir_ + "/ok.db"));
  EXPECT_EQ(u"7", exec(u"SELECT 7"));
}

TEST_F(SQLiteGateTest, NonAsciiPathIsOpenedExactly) {
  std::string folder = dir_ + "/Пользователь";
  fs::create_directory(folder);
  EXPECT_EQ(u"true", open(folder + "/база.db"));
  EXPECT_EQ(u"", exec(u"CREATE TABLE t (a)"));
  // u8path reads the text as UTF-8, matching the conversion dbOpen applies to the path.
  EXPECT_TRUE(fs::exists(fs::u8path(folder + "/база.db")));
}

TEST_F(SQLiteGateTest, PathGoesThroughTheExpander) {
  std::vector<std::u16string> seen;
  gate_.setPathExpander([&](std::u16string_view path) {
    seen.emplace_back(path);
    return utf8ToUtf16(dir_) + u"/expanded.db";
  });
  EXPECT_EQ(u"true", call(dispidOf(u"my_dbOpen"), {u"%APPDATA%\\x.db"}).text);
  // The expander sees the page's text unchanged, and exactly once.
  EXPECT_EQ(std::vector<std::u16string>{u"%APPDATA%\\x.db"}, seen);
  EXPECT_TRUE(fs::exists(dir_ + "/expanded.db"));
}

}  // namespace
}  // namespace veltrisko::bridge
