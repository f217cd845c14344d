#pragma once

// CSQLiteGate: the page's one local SQLite database, reached through
// my_dbOpen, my_dbExec and my_dbClose.
//
// The gate holds at most one CppSQLite3DB. It catches everything the wrapper
// throws, so the page only ever sees "true", "false", a text value or an
// empty text. The main window owns the gate for its whole life.
//
// Called on: UI thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge_types.h"
#include "bridge/db/cpp_sqlite3.h"

namespace veltrisko::bridge {

class CSQLiteGate {
 public:
  // The program's path expansion, applied to the path of my_dbOpen.
  using PathExpander = std::function<std::u16string(std::u16string_view)>;

  CSQLiteGate() = default;
  CSQLiteGate(const CSQLiteGate&) = delete;
  CSQLiteGate& operator=(const CSQLiteGate&) = delete;
  // Closes the connection of the database object it holds; errors ignored.
  ~CSQLiteGate();

  // The identity until set.
  void setPathExpander(PathExpander expander) { expand_path_ = std::move(expander); }

  // my_dbOpen: closes any connection, makes a new database object and opens
  // the expanded path. true when the database is open.
  bool dbOpen(std::u16string_view path);
  // my_dbExec: runs the first statement of `sql` and answers the text of the
  // first column of its first row, up to its first U+0000; empty for no
  // database object, no columns, no rows, a NULL value or any failure.
  std::u16string dbExec(std::u16string_view sql);
  // my_dbClose: closes the connection; true when a database object exists
  // (an open was ever attempted), which stays so after the close.
  bool dbClose();

  bool hasDatabase() const { return db_ != nullptr; }

 private:
  std::unique_ptr<db::CppSQLite3DB> db_;
  PathExpander expand_path_;
};

// Adds my_dbOpen, my_dbClose and my_dbExec, acting on `gate`, which must
// outlive the table.
void registerDbMethods(MethodTable& table, CSQLiteGate& gate);

}  // namespace veltrisko::bridge
