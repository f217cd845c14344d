#pragma once

// A thin wrapper over the SQLite 3 library that reports every failure by
// throwing CppSQLite3Exception. Only the database gate uses it, and the gate
// catches everything the wrapper throws.
//
// Not thread-safe: a connection and its queries belong to one thread.

#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace veltrisko::db {

// The code of errors raised by the wrapper itself.
inline constexpr int kCppSQLiteError = 1000;

class CppSQLite3Exception {
 public:
  // The message reads "<code name>[<code>]: <detail>"; a null detail reads as
  // an empty one.
  CppSQLite3Exception(int error_code, const char* detail);
  CppSQLite3Exception(const CppSQLite3Exception& other);
  CppSQLite3Exception& operator=(const CppSQLite3Exception& other);
  virtual ~CppSQLite3Exception();

  int errorCode() const { return error_code_; }
  // Never null; empty when the message could not be allocated.
  const char* errorMessage() const { return message_ != nullptr ? message_ : ""; }

  // "SQLITE_OK" ... "SQLITE_RANGE" for 0 to 25, "SQLITE_ROW", "SQLITE_DONE",
  // "CPPSQLITE_ERROR" for 1000, "UNKNOWN_ERROR" for anything else.
  static const char* errorCodeAsString(int error_code);

 private:
  int error_code_;
  char* message_;  // owned; allocated and freed by the SQLite library
};

// The result of running one statement: positioned on its first row, or at
// the end when the statement yielded no row. Owns its statement and
// finalizes it on destruction. Move-only.
class CppSQLite3Query {
 public:
  CppSQLite3Query() = default;
  CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof, bool owns_statement = true);
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
  // Finalizes an owned statement; an error doing so is swallowed.
  virtual ~CppSQLite3Query();

  bool eof() const { return eof_; }
  // Throws "Null Virtual Machine pointer" without a statement.
  int columnCount() const;
  // The storage class (1 integer ... 5 NULL) of a column of the current row.
  int columnType(int index) const;
  // The column's text in the current row, as SQLite renders it in UTF-8.
  std::string columnText(int index) const;

  // Finalizes the statement now; throws the finalize result when it is an
  // error.
  void finalize();

 private:
  void checkStatement() const;
  void checkIndex(int index) const;

  sqlite3* db_ = nullptr;  // not owned
  sqlite3_stmt* statement_ = nullptr;
  bool eof_ = true;
  int column_count_ = 0;
  bool owns_statement_ = false;
};

class CppSQLite3DB {
 public:
  // No connection; busy timeout 60,000 ms.
  CppSQLite3DB() = default;
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
  virtual ~CppSQLite3DB();

  // Opens or creates the file (UTF-8 path) read-write and applies the busy
  // timeout. On failure throws the SQLite code with the connection's
  // message; a handle that SQLite returns with the failure is kept, so later
  // statements fail too.
  void open(const char* path);
  // Closes the connection, if any; the close result is not examined.
  void close();
  bool hasConnection() const { return db_ != nullptr; }
  int busyTimeout() const { return busy_timeout_ms_; }

  // Prepares the first statement of `sql` (UTF-8; the rest is ignored) and
  // steps it once. Throws "Database not open" without a connection, and the
  // SQLite code with the connection's message when preparing or stepping
  // fails.
  CppSQLite3Query query(const char* sql);

 private:
  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 60000;
};

}  // namespace veltrisko::db
