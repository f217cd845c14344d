/*
 * Tests CppSQLite3Exception formatting and CppSQLite3DB with CppSQLite3Query against real database
 * files in a temporary folder. The fixture's thrownBy() runs one statement and turns its exception
 * into a code and message pair, so each failure path of query() can be compared as a value.
 * Queries whose results are not kept are destroyed at the end of their statement, which finalizes
 * them at once.
 */
#include "bridge/db/cpp_sqlite3.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace veltrisko::db {
namespace {

class CppSQLite3Test : public ::testing::Test {
 protected:
  // Runs `sql` and answers the exception it throws, or nothing.
  static std::pair<int, std::string> thrownBy(CppSQLite3DB& db, const char* sql) {
    try {
      db.query(sql);
    } catch (const CppSQLite3Exception& e) {
      return {e.errorCode(), e.errorMessage()};
    }
    // -1 is no code the wrapper throws, so success is never mistaken for a failure.
    return {-1, "nothing thrown"};
  }

  TempDir tmp_;
  // Declared after tmp_, so the folder exists when its path is read.
  const std::string dir_ = tmp_.str();
};

struct CodeNameCase {
  int code;
  const char* name;
};

TEST(CppSQLite3ExceptionTest, MessageNamesTheCode) {
  // Covers both ends of the name table (0 and 25), values just past it (26, 99), the three named
  // specials, and negative and large codes.
  constexpr CodeNameCase kCases[] = {
      {0, "SQLITE_OK"},        {1, "SQLITE_ERROR"},       {5, "SQLITE_BUSY"},
      {14, "SQLITE_CANTOPEN"}, {19, "SQLITE_CONSTRAINT"}, {22, "SQLITE_NOLFS"},
      {23, "SQLITE_AUTH"},     {24, "SQLITE_FORMAT"},     {25, "SQLITE_RANGE"},
      {26, "UNKNOWN_ERROR"},   {99, "UNKNOWN_ERROR"},     {100, "SQLITE_ROW"},
      {101, "SQLITE_DONE"},    {1000, "CPPSQLITE_ERROR"}, {-1, "UNKNOWN_ERROR"},
      {2067, "UNKNOWN_ERROR"},
  };
  for (const CodeNameCase& c : kCases) {
    SCOPED_TRACE(c.code);
    CppSQLite3Exception e(c.code, "detail");
    EXPECT_EQ(c.code, e.errorCode());
    EXPECT_EQ(std::string(c.name) + "[" + std::to_string(c.code) + "]: detail", e.errorMessage());
  }
  CppSQLite3Exception no_detail(1, nullptr);
  EXPECT_STREQ("SQLITE_ERROR[1]: ", no_detail.errorMessage());

  CppSQLite3Exception copy(no_detail);
  CppSQLite3Exception assigned(5, "x");
  // The temporary goes through the copy assignment, since declaring the copy operations leaves the
  // class without a move assignment.
  assigned = CppSQLite3Exception(1000, "Database not open");
  EXPECT_STREQ("SQLITE_ERROR[1]: ", copy.errorMessage());
  EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", assigned.errorMessage());
  EXPECT_EQ(1000, assigned.errorCode());
}

TEST_F(CppSQLite3Test, ErrorsCarryCodeAndConnectionMessage) {
  CppSQLite3DB db;
  EXPECT_EQ(std::make_pair(1000, std::string("CPPSQLITE_ERROR[1000]: Database not open")),
            thrownBy(db, "SELECT 1"));

  db.open((dir_ + "/t.db").c_str());
  db.query("CREATE TABLE t (a INTEGER UNIQUE)");
  db.query("INSERT INTO t VALUES (1)");
  // A syntax error fails at prepare, code 1, with SQLite's own message.
  EXPECT_EQ(std::make_pair(1, std::string("SQLITE_ERROR[1]: near \"SELEC\": syntax error")),
            thrownBy(db, "SELEC 1"));
  // The duplicate fails only at the step, so this checks the finalize-then-throw path.
  EXPECT_EQ(std::make_pair(19, std::string("SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.a")),
            thrownBy(db, "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(std::make_pair(1, std::string("SQLITE_ERROR[1]: no such table: missing")),
            thrownBy(db, "SELECT * FROM missing"));

  db.close();
  EXPECT_FALSE(db.hasConnection());
  // Once closed, the object reports "Database not open" again.
  EXPECT_EQ(1000, thrownBy(db, "SELECT 1").first);
}

TEST_F(CppSQLite3Test, OpenFailureThrowsCantOpen) {
  CppSQLite3DB db;
  try {
    db.open((dir_ + "/no/such/folder/t.db").c_str());
    FAIL() << "open succeeded";
  } catch (const CppSQLite3Exception& e) {
    EXPECT_EQ(SQLITE_CANTOPEN, e.errorCode());
    EXPECT_STREQ("SQLITE_CANTOPEN[14]: unable to open database file", e.errorMessage());
  }
  // The handle SQLite gave back stays: statements fail, but not as "not open".
  int code = thrownBy(db, "SELECT 1").first;
  // Neither 1000 (no connection) nor -1 (nothing thrown): the kept handle makes the statement fail
  // inside SQLite.
  EXPECT_NE(1000, code);
  EXPECT_NE(-1, code);
}

TEST_F(CppSQLite3Test, QueryStepsTheFirstStatementOnce) {
  CppSQLite3DB db;
  EXPECT_EQ(60000, db.busyTimeout());
  db.open((dir_ + "/t.db").c_str());
  db.query("CREATE TABLE t (a, b)");
  // Only the first statement of a text runs.
  db.query("INSERT INTO t VALUES (1, 'one'); INSERT INTO t VALUES (2, 'two')");
  db.query("INSERT INTO t VALUES (3, NULL)");

  // ORDER BY puts the row with a = 1 first, where the query stands after its single step.
  CppSQLite3Query rows = db.query("SELECT a, b, 2.5 FROM t ORDER BY a");
  EXPECT_FALSE(rows.eof());
  EXPECT_EQ(3, rows.columnCount());
  EXPECT_EQ(SQLITE_INTEGER, rows.columnType(0));
  EXPECT_EQ("1", rows.columnText(0));
  EXPECT_EQ("one", rows.columnText(1));
  EXPECT_EQ(SQLITE_FLOAT, rows.columnType(2));
  EXPECT_EQ("2.5", rows.columnText(2));
  EXPECT_EQ("2", db.query("SELECT count(*) FROM t").columnText(0));  // rows 1 and 3

  // No row, yet the column count comes from the statement.
  CppSQLite3Query none = db.query("SELECT a FROM t WHERE a > 10");
  EXPECT_TRUE(none.eof());
  EXPECT_EQ(1, none.columnCount());
  CppSQLite3Query insert = db.query("INSERT INTO t VALUES (4, 'four')");
  EXPECT_TRUE(insert.eof());
  EXPECT_EQ(0, insert.columnCount());
}

TEST_F(CppSQLite3Test, WrapperFaultsOnColumns) {
  CppSQLite3DB db;
  db.open((dir_ + "/t.db").c_str());
  struct Case {
    const char* what;
    std::function<void(CppSQLite3Query&)> call;
    const char* message;
  };
  const Case kCases[] = {
      {"count without statement", [](CppSQLite3Query& q) { q.columnCount(); },
       "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
      {"index -1", [](CppSQLite3Query& q) { q.columnType(-1); },
       "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {"index = count", [](CppSQLite3Query& q) { q.columnText(2); },
       "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
  };
  // Each case gets a fresh query: blank text for the statement-less case, two columns otherwise,
  // so 2 is one past the last index.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Blank text prepares to no statement at all.
    CppSQLite3Query q =
        db.query(std::string(c.what) == "count without statement" ? "  -- nothing" : "SELECT 1, 2");
    try {
      c.call(q);
      // ADD_FAILURE rather than FAIL so the loop goes on to the remaining cases.
      ADD_FAILURE() << "nothing thrown";
    } catch (const CppSQLite3Exception& e) {
      EXPECT_EQ(1000, e.errorCode());
      EXPECT_STREQ(c.message, e.errorMessage());
    }
  }
}

}  // namespace
}  // namespace veltrisko::db
