#include "bridge/db/sqlite_gate.h"

#include <sqlite3.h>

#include <vector>

#include "base/text.h"
#include "bridge/dispatch.h"

namespace veltrisko::bridge {

CSQLiteGate::~CSQLiteGate() {
  if (db_ != nullptr) db_->close();
}

bool CSQLiteGate::dbOpen(std::u16string_view path) {
  std::u16string expanded = expand_path_ ? expand_path_(path) : std::u16string(path);
  if (db_ != nullptr) db_->close();
  // The replaced object is freed: nothing else refers to it.
  db_ = std::make_unique<db::CppSQLite3DB>();
  try {
    db_->open(utf16ToUtf8(expanded).c_str());
    return true;
  } catch (...) {
    // The page learns only that opening failed.
    return false;
  }
}

std::u16string CSQLiteGate::dbExec(std::u16string_view sql) {
  std::u16string result;
  if (db_ == nullptr) return result;
  try {
    std::string sql_utf8 = utf16ToUtf8(sql);
    db::CppSQLite3Query query = db_->query(sql_utf8.c_str());
    if (query.columnCount() >= 1 && !query.eof() && query.columnType(0) != SQLITE_NULL)
      result = utf8ToUtf16(upToNul(query.columnText(0)));  // a text ends at its first U+0000
  } catch (...) {
    // A failed statement reads like an empty result; the page is told nothing.
    result.clear();
  }
  return result;
}

bool CSQLiteGate::dbClose() {
  if (db_ == nullptr) return false;
  db_->close();
  return true;
}

void registerDbMethods(MethodTable& table, CSQLiteGate& gate) {
  table[dispidOf(u"my_dbOpen")] = [&gate](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 1, strings)) return setStringResult(result, kBadParams);
    setBoolResult(result, gate.dbOpen(strings[0]));
  };
  table[dispidOf(u"my_dbClose")] = [&gate](const CallArgs&, BridgeResult& result) {
    setBoolResult(result, gate.dbClose());
  };
  table[dispidOf(u"my_dbExec")] = [&gate](const CallArgs& args, BridgeResult& result) {
    std::vector<std::u16string> strings;
    if (!getStringArgs(args, 1, strings)) return setStringResult(result, kBadParams);
    setStringResult(result, gate.dbExec(strings[0]));
  };
}

}  // namespace veltrisko::bridge
