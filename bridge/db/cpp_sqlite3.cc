/*
 * Turns every SQLite failure into a thrown CppSQLite3Exception with the code and a formatted
 * message. CppSQLite3DB::query() prepares one statement, steps it once and hands it to a
 * CppSQLite3Query, which reads the current row and finalizes the statement when destroyed or
 * replaced. The query's connection pointer serves only to fetch error messages.
 */
#include "bridge/db/cpp_sqlite3.h"

#include <sqlite3.h>

#include <utility>

namespace veltrisko::db {
namespace {

// Entry n names code n, so the order must follow SQLite's numbering.
constexpr const char* kPrimaryCodeNames[] = {
    "SQLITE_OK",       "SQLITE_ERROR",   "SQLITE_INTERNAL", "SQLITE_PERM",     "SQLITE_ABORT",
    "SQLITE_BUSY",     "SQLITE_LOCKED",  "SQLITE_NOMEM",    "SQLITE_READONLY", "SQLITE_INTERRUPT",
    "SQLITE_IOERR",    "SQLITE_CORRUPT", "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN",
    "SQLITE_PROTOCOL", "SQLITE_EMPTY",   "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
    "SQLITE_MISMATCH", "SQLITE_MISUSE",  "SQLITE_NOLFS",    "SQLITE_AUTH",     "SQLITE_FORMAT",
    "SQLITE_RANGE",
};

// The connection's error message, or an empty detail without a connection.
const char* connectionMessage(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : ""; }

}  // namespace

// The text is allocated by SQLite, hence freed with sqlite3_free; on allocation failure message_
// is null. Code 19 with detail "UNIQUE constraint failed: t.a" gives "SQLITE_CONSTRAINT[19]:
// UNIQUE constraint failed: t.a".
CppSQLite3Exception::CppSQLite3Exception(int error_code, const char* detail)
    : error_code_(error_code),
      message_(sqlite3_mprintf("%s[%d]: %s", errorCodeAsString(error_code), error_code,
                               detail != nullptr ? detail : "")) {}

CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& other)
    : error_code_(other.error_code_),
      message_(other.message_ != nullptr ? sqlite3_mprintf("%s", other.message_) : nullptr) {}

CppSQLite3Exception& CppSQLite3Exception::operator=(const CppSQLite3Exception& other) {
  if (this != &other) {
    // Copying before freeing keeps message_ from ever pointing at freed memory.
    char* copy = other.message_ != nullptr ? sqlite3_mprintf("%s", other.message_) : nullptr;
    sqlite3_free(message_);
    message_ = copy;
    error_code_ = other.error_code_;
  }
  return *this;
}

CppSQLite3Exception::~CppSQLite3Exception() { sqlite3_free(message_); }

const char* CppSQLite3Exception::errorCodeAsString(int error_code) {
  if (error_code >= 0 && error_code < static_cast<int>(std::size(kPrimaryCodeNames)))
    return kPrimaryCodeNames[error_code];
  switch (error_code) {
    case SQLITE_ROW:
      return "SQLITE_ROW";
    case SQLITE_DONE:
      return "SQLITE_DONE";
    case kCppSQLiteError:
      return "CPPSQLITE_ERROR";
    // Such as 26, 99, -1 or 2067.
    default:
      return "UNKNOWN_ERROR";
  }
}

// The column count comes from the prepared statement, so a SELECT without rows still reports its
// columns, and an INSERT reports 0.
CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof,
                                 bool owns_statement)
    : db_(db),
      statement_(statement),
      eof_(eof),
      column_count_(statement != nullptr ? sqlite3_column_count(statement) : 0),
      owns_statement_(owns_statement) {}

// The source keeps no statement and no ownership, so its destructor finalizes nothing.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      eof_(other.eof_),
      column_count_(other.column_count_),
      owns_statement_(std::exchange(other.owns_statement_, false)) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this != &other) {
    try {
      // Errors are swallowed because the operator is noexcept.
      finalize();
    } catch (...) {
      // A statement being replaced has nothing left to report.
    }
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
    eof_ = other.eof_;
    column_count_ = other.column_count_;
    owns_statement_ = std::exchange(other.owns_statement_, false);
  }
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
  try {
    finalize();
  } catch (...) {
    // The statement's last error was reported when it happened.
  }
}

void CppSQLite3Query::finalize() {
  if (statement_ == nullptr || !owns_statement_) return;
  // statement_ is cleared before SQLite is called, so even after a throw the statement is never
  // finalized twice.
  int rc = sqlite3_finalize(std::exchange(statement_, nullptr));
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, connectionMessage(db_));
}

void CppSQLite3Query::checkStatement() const {
  if (statement_ == nullptr)
    throw CppSQLite3Exception(kCppSQLiteError, "Null Virtual Machine pointer");
}

void CppSQLite3Query::checkIndex(int index) const {
  checkStatement();
  // For "SELECT 1, 2" both -1 and 2 throw.
  if (index < 0 || index >= column_count_)
    throw CppSQLite3Exception(kCppSQLiteError, "Invalid field index requested");
}

int CppSQLite3Query::columnCount() const {
  checkStatement();
  return column_count_;
}

int CppSQLite3Query::columnType(int index) const {
  checkIndex(index);
  return sqlite3_column_type(statement_, index);
}

std::string CppSQLite3Query::columnText(int index) const {
  checkIndex(index);
  const unsigned char* text = sqlite3_column_text(statement_, index);
  if (text == nullptr) return {};
  // The byte count is read after the text call so it counts UTF-8 bytes; embedded zero bytes are
  // kept.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement_, index)));
}

CppSQLite3DB::~CppSQLite3DB() { close(); }

void CppSQLite3DB::open(const char* path) {
  // One object holds at most one connection.
  close();
  int rc = sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, connectionMessage(db_));
  sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

void CppSQLite3DB::close() {
  // db_ is cleared before closing, which makes hasConnection() false and a repeated close() a
  // no-op.
  if (db_ == nullptr) return;
  // A statement still alive keeps the connection until it is finalized.
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

CppSQLite3Query CppSQLite3DB::query(const char* sql) {
  if (db_ == nullptr) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
  sqlite3_stmt* statement = nullptr;
  // Length -1 reads up to the terminating zero; with a null tail pointer, text after the first
  // statement is never compiled.
  int rc = sqlite3_prepare(db_, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, connectionMessage(db_));
  // Text with no statement in it (empty, blanks, a comment) prepares to
  // nothing: a query without a statement, at its end.
  if (statement == nullptr) return CppSQLite3Query(db_, nullptr, true);

  // One step completes a statement without rows or positions a SELECT on its first row.
  rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return CppSQLite3Query(db_, statement, true);
  if (rc == SQLITE_ROW) return CppSQLite3Query(db_, statement, false);
  // Finalize returns the failed step's code, such as 19 for a UNIQUE violation, and frees the
  // statement before the throw.
  rc = sqlite3_finalize(statement);
  throw CppSQLite3Exception(rc, connectionMessage(db_));
}

}  // namespace veltrisko::db
