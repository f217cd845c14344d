/*
 * Keeps a registry-like tree of hives, keys and typed values in an SQLite file. Each public call
 * resolves its hive and backslash path into a KeyPath. It then runs as one transaction through
 * run(), which holds the store's mutex, opens the connection on first use, and walks the key rows
 * level by level with findKey or makeKey. Names match through an ASCII lower-cased fold column,
 * while the spelling first written is kept for listing. Corruption found on opening or in use
 * closes the store for good and is reported once.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "platform/console_user.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace veltrisko {
namespace {

// Marks a store file as ours in the database header ("VtRg").
constexpr int32_t kApplicationId = 0x56745267;
// Serves as SQLite's busy timeout and as the limit of the wait for switching a new file to WAL.
constexpr int kBusyTimeoutMs = 10000;

// Keys form a tree through parent ids, with hive roots at parent 0. The UNIQUE constraints on fold
// make names unique per parent regardless of ASCII case, and IF NOT EXISTS lets the schema run on
// every open.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,  -- 0 for a hive root
  name BLOB NOT NULL,       -- as first written
  fold BLOB NOT NULL,       -- ASCII lower case, for lookups
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY,
  key_id INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  type INTEGER NOT NULL,
  data,                     -- BLOB text for string types, INTEGER for REG_DWORD
  UNIQUE(key_id, fold));
)sql";

// These are the names stored in each hive's root row; kCurrentUser has none, because resolve()
// maps it below HKEY_USERS.
constexpr std::pair<RegHive, const char*> kHiveNames[] = {
    {RegHive::kClassesRoot, "HKEY_CLASSES_ROOT"},
    {RegHive::kLocalMachine, "HKEY_LOCAL_MACHINE"},
    {RegHive::kUsers, "HKEY_USERS"},
    {RegHive::kPerformanceData, "HKEY_PERFORMANCE_DATA"},
    {RegHive::kPerformanceText, "HKEY_PERFORMANCE_TEXT"},
    {RegHive::kPerformanceNlsText, "HKEY_PERFORMANCE_NLSTEXT"},
    {RegHive::kCurrentConfig, "HKEY_CURRENT_CONFIG"},
    {RegHive::kDynData, "HKEY_DYN_DATA"},
    {RegHive::kCurrentUserLocalSettings, "HKEY_CURRENT_USER_LOCAL_SETTINGS"},
};

const char* hiveName(RegHive hive) {
  for (const auto& [h, name] : kHiveNames)
    if (h == hive) return name;
  return "HKEY_USERS";  // kCurrentUser is resolved before names are needed
}

// A hive and the key levels below its root, with HKEY_CURRENT_USER resolved.
struct KeyPath {
  RegHive hive;
  std::vector<std::string> levels;
};

// HKEY_CURRENT_USER with Software\X becomes HKEY_USERS with the levels <user sid>, Software, X;
// other hives keep their hive, and only the path is split.
KeyPath resolve(RegHive hive, std::string_view path) {
  KeyPath out{hive, {}};
  if (hive == RegHive::kCurrentUser) {
    out.hive = RegHive::kUsers;
    out.levels.push_back(userSid());
  }
  for (std::string_view level : registryPathLevels(path)) out.levels.emplace_back(level);
  return out;
}

// An SQLite failure as a Status; corruption of the file is kCorrupt.
Status sqliteStatus(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Extended result codes are turned on at open, so only the low byte, the primary code, is
  // compared.
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return Status::corrupt(msg);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Status::unavailable(msg);
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return Status::permissionDenied(msg);
    default:
      return Status::ioError(msg);
  }
}

// One prepared statement, finalized at scope end.
class Stmt {
 public:
  // A failed prepare is kept in rc_; each later bind and step is then skipped, so a chain of calls
  // ends with error() naming the first failure.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& bindBlob(int i, std::string_view v) {
    // A zero-length blob must still be a blob, not NULL.
    if (rc_ == SQLITE_OK)
      rc_ = v.empty() ? sqlite3_bind_zeroblob(stmt_, i, 0)
                      : sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()),
                                          SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    // Stepping again after a row or after done is allowed; after any other code the statement is
    // not stepped, and the same error comes back.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  int64_t int64(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string blob(int col) {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    // A NULL column and a zero-length blob both read as an empty string.
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  Status error(std::string_view what) const { return sqliteStatus(db_, rc_, what); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

class SqliteRegistryStore final : public RegistryStore {
 public:
  // No file is touched here; the first call through run() opens the connection.
  explicit SqliteRegistryStore(std::string file_path) : path_(std::move(file_path)) {}
  ~SqliteRegistryStore() override {
    if (db_) sqlite3_close_v2(db_);
  }

  Status openKey(RegHive hive, std::string_view path) override {
    KeyPath kp = resolve(hive, path);
    return run(false, [&]() -> Status { return findKey(kp).status(); });
  }

  Status createKey(RegHive hive, std::string_view path) override {
    KeyPath kp = resolve(hive, path);
    return run(true, [&]() -> Status { return makeKey(kp).status(); });
  }

  Result<RegValue> readValue(RegHive hive, std::string_view path, std::string_view name) override {
    KeyPath kp = resolve(hive, path);
    RegValue out;
    Status s = run(false, [&]() -> Status {
      Result<int64_t> key = findKey(kp);
      if (!key) return key.status();
      Stmt st(db_, "SELECT type, data FROM reg_values WHERE key_id = ?1 AND fold = ?2");
      // Value names match regardless of ASCII case through the fold column.
      st.bind(1, *key).bindBlob(2, asciiLowered(name));
      int rc = st.step();
      if (rc == SQLITE_DONE) return Status::notFound("no value \"" + std::string(name) + "\"");
      if (rc != SQLITE_ROW) return st.error("read value");
      // Only string, expandable string and DWORD types are read; any other stored type is
      // kInternal.
      switch (st.int64(0)) {
        case static_cast<int64_t>(RegType::kSz):
          out = RegValue::sz(st.blob(1));
          break;
        case static_cast<int64_t>(RegType::kExpandSz):
          out = RegValue::expandSz(st.blob(1));
          break;
        case static_cast<int64_t>(RegType::kDword):
          out = RegValue::dw(static_cast<uint32_t>(st.int64(1)));
          break;
        default:
          return Status::internal("value of unknown type");
      }
      return Status::ok();
    });
    if (!s) return s;
    return out;
  }

  Status writeValue(RegHive hive, std::string_view path, std::string_view name,
                    const RegValue& value) override {
    KeyPath kp = resolve(hive, path);
    return run(true, [&]() -> Status {
      // Writing never creates keys, so a missing level gives kNotFound.
      Result<int64_t> key = findKey(kp);
      if (!key) return key.status();
      // When a name differs only in ASCII case, the row is updated in place: type and data change,
      // while the stored name and the row id, which orders valueNames(), stay.
      Stmt st(db_,
              "INSERT INTO reg_values(key_id, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(key_id, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
      st.bind(1, *key).bindBlob(2, name).bindBlob(3, asciiLowered(name));
      st.bind(4, static_cast<int64_t>(value.type));
      if (value.type == RegType::kDword)
        st.bind(5, static_cast<int64_t>(value.dword));
      else
        st.bindBlob(5, value.text);
      if (st.step() != SQLITE_DONE) return st.error("write value");
      return Status::ok();
    });
  }

  Result<std::vector<std::string>> subkeys(RegHive hive, std::string_view path) override {
    Result<std::vector<std::string>> names =
        listNames(hive, path, "SELECT name FROM reg_keys WHERE parent = ?1");
    // Subkeys come back in registryNameLess order; value names come back in the order their rows
    // were first inserted.
    if (names) std::sort(names->begin(), names->end(), registryNameLess);
    return names;
  }

  Result<std::vector<std::string>> valueNames(RegHive hive, std::string_view path) override {
    return listNames(hive, path, "SELECT name FROM reg_values WHERE key_id = ?1 ORDER BY id");
  }

  Status deleteValue(RegHive hive, std::string_view path, std::string_view name) override {
    KeyPath kp = resolve(hive, path);
    return run(true, [&]() -> Status {
      Result<int64_t> key = findKey(kp);
      if (!key) return key.status();
      Stmt st(db_, "DELETE FROM reg_values WHERE key_id = ?1 AND fold = ?2");
      st.bind(1, *key).bindBlob(2, asciiLowered(name));
      if (st.step() != SQLITE_DONE) return st.error("delete value");
      // A delete that matches no row still succeeds in SQL; sqlite3_changes tells that case apart
      // as kNotFound.
      if (sqlite3_changes(db_) == 0)
        return Status::notFound("no value \"" + std::string(name) + "\"");
      return Status::ok();
    });
  }

  Status deleteKeyTree(RegHive hive, std::string_view path) override {
    KeyPath kp = resolve(hive, path);
    // A hive root, and a user's hive below HKEY_USERS (HKEY_CURRENT_USER is
    // one), is mounted rather than a key of its own: it cannot be deleted.
    if (kp.levels.empty() || (kp.hive == RegHive::kUsers && kp.levels.size() == 1))
      return Status::permissionDenied("a hive root cannot be deleted");
    return run(true, [&]() -> Status {
      Result<int64_t> key = findKey(kp);
      if (!key) return key.status();
      // The recursive query collects the key and each descendant id. Values go first, because once
      // the key rows are gone the query would find only the top key and leave the descendants'
      // values behind.
      static constexpr const char* kTree =
          "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
          "SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) ";
      std::string del_values = std::string(kTree) + "DELETE FROM reg_values WHERE key_id IN tree";
      std::string del_keys = std::string(kTree) + "DELETE FROM reg_keys WHERE id IN tree";
      // Both deletes share run()'s one transaction, so a failure of the second rolls back the
      // first.
      for (const std::string& sql : {del_values, del_keys}) {
        Stmt st(db_, sql.c_str());
        st.bind(1, *key);
        if (st.step() != SQLITE_DONE) return st.error("delete key");
      }
      return Status::ok();
    });
  }

 private:
  // Runs `body` as one transaction on the store. Writers take the write lock
  // up front (BEGIN IMMEDIATE), so two writers never deadlock on upgrading a
  // read lock; the busy timeout makes them queue behind each other.
  template <typename Body>
  Status run(bool write, Body&& body) {
    // The one connection is opened with SQLITE_OPEN_NOMUTEX, so this mutex serializes all use of
    // db_.
    std::lock_guard lock(mutex_);
    if (Status s = ensureOpen(); !s) return s;
    int rc = sqlite3_exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failed(sqliteStatus(db_, rc, "begin"));
    Status s = body();
    if (s) {
      rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      // A failed commit becomes the call's status, and the rollback below ends the transaction if
      // it is still open.
      if (rc != SQLITE_OK) s = sqliteStatus(db_, rc, "commit");
    }
    // sqlite3_get_autocommit returns 0 only while a transaction is open, so no ROLLBACK is sent
    // when SQLite has already ended it.
    if (!s && sqlite3_get_autocommit(db_) == 0)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // Every status leaves through failed(), so corruption met in the body or the commit closes the
    // store.
    return failed(std::move(s));
  }

  // Damage found while working makes the store unusable from then on: the
  // connection is closed so nothing more is written into the damaged file.
  Status failed(Status s) {
    // Any other failure keeps the connection for the next call.
    if (s.code() == StatusCode::kCorrupt && db_ != nullptr) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      damaged_ = true;
      report(s);
    }
    return s;
  }

  void report(const Status& s) {
    // Only the first problem of each store object is printed.
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "veltrisko: the settings store %s cannot be used: %s\n", path_.c_str(),
                 s.message().c_str());
  }

  Status ensureOpen() {
    if (db_) return Status::ok();
    // damaged_ is never cleared, so after corruption each call fails with kCorrupt without
    // touching the file again.
    if (damaged_) return Status::corrupt(path_ + ": the settings store is damaged");
    Status s = open();
    if (!s) {
      // A half-opened connection is closed, so the next call retries open() from the start unless
      // the failure was corruption.
      if (db_) sqlite3_close_v2(db_);
      db_ = nullptr;
      if (s.code() == StatusCode::kCorrupt) damaged_ = true;
      report(s);
    }
    return s;
  }

  Status open() {
    size_t slash = path_.rfind('/');
    // The parent folder is created with mode 0700 when the path names one; a bare name or a file
    // directly under / needs none.
    if (slash != std::string::npos && slash > 0) {
      if (Status s = createDirectories(path_.substr(0, slash), 0700); !s) return s;
    }
    // A new store file is private to the user; SQLite gives its journal files
    // the same mode.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL creates the file only when it is missing; an existing file keeps its own mode and
    // content.
    if (fd >= 0) ::close(fd);

    // Without SQLITE_OPEN_CREATE, SQLite opens only an existing file, which the step above
    // provides.
    int rc =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return sqliteStatus(db_, rc, "open");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);

    // Reading the header first tells a foreign or damaged file apart before
    // anything is written to it.
    int32_t app_id = 0;
    {
      Stmt st(db_, "PRAGMA application_id");
      int r = st.step();
      if (r != SQLITE_ROW) return st.error("read header");
      app_id = static_cast<int32_t>(st.int64(0));
    }
    // An id of 0 means a new file or one without an id; any id other than ours is refused before
    // anything is written.
    if (app_id != 0 && app_id != kApplicationId)
      return Status::corrupt("not a settings store file (application id " + std::to_string(app_id) +
                             ")");
    // Switching a new file to WAL needs a moment alone with it; when another
    // process opens the same new store at that instant, SQLite answers "busy"
    // at once instead of calling the busy handler, so wait here as it would.
    for (int waited_ms = 0;; waited_ms += 10) {
      rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      // Gives up after kBusyTimeoutMs, 10000 ms in 10 ms steps (about 1000 tries), or at once on
      // any answer other than busy.
      if ((rc & 0xff) != SQLITE_BUSY || waited_ms >= kBusyTimeoutMs) break;
      sqlite3_sleep(10);
    }
    if (rc != SQLITE_OK) return sqliteStatus(db_, rc, "journal mode");
    // Every committed change is on disk before the call returns.
    rc = sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqliteStatus(db_, rc, "synchronous");

    // Setting up the schema takes the write lock, so two processes opening a new file set it up
    // one at a time.
    rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqliteStatus(db_, rc, "begin");
    // With app_id 0, the foreign-table check and the header write run; a file that already has our
    // id only gets the CREATE IF NOT EXISTS statements and its user hive.
    Status s = initSchema(app_id == 0);
    if (s) {
      rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) s = sqliteStatus(db_, rc, "commit");
    }
    if (!s && sqlite3_get_autocommit(db_) == 0)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return s;
  }

  Status initSchema(bool fresh) {
    if (fresh) {
      // A file that holds tables of another program is not ours to change.
      Stmt st(db_,
              "SELECT count(*) FROM sqlite_schema WHERE name NOT IN ('reg_keys', 'reg_values')"
              " AND name NOT LIKE 'sqlite_%'");
      // Names starting sqlite_ are skipped, among them the automatic indexes behind the UNIQUE
      // constraints.
      if (st.step() != SQLITE_ROW) return st.error("read schema");
      if (st.int64(0) != 0) return Status::corrupt("not a settings store file (foreign tables)");
    }
    int rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqliteStatus(db_, rc, "create tables");
    if (fresh) {
      // The id is written after the tables in the same transaction, so a file carries our id only
      // once its schema is there.
      std::string sql = "PRAGMA application_id=" + std::to_string(kApplicationId);
      rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return sqliteStatus(db_, rc, "write header");
    }
    // The running user's hive is always there, as HKEY_CURRENT_USER is.
    return makeKey(resolve(RegHive::kCurrentUser, "")).status();
  }

  // Finds a hive's root by its folded name. With create false, a missing root answers 0 rather
  // than an error; with create true, it is inserted with parent 0.
  Result<int64_t> rootId(RegHive hive, bool create) {
    std::string name = hiveName(hive);
    std::string fold = asciiLowered(name);
    {
      Stmt st(db_, "SELECT id FROM reg_keys WHERE parent = 0 AND fold = ?1");
      st.bindBlob(1, fold);
      int rc = st.step();
      if (rc == SQLITE_ROW) return st.int64(0);
      if (rc != SQLITE_DONE) return st.error("find hive");
    }
    if (!create) return int64_t{0};  // an unused hive: an empty root
    Stmt st(db_, "INSERT INTO reg_keys(parent, name, fold) VALUES(0, ?1, ?2)");
    st.bindBlob(1, name).bindBlob(2, fold);
    if (st.step() != SQLITE_DONE) return st.error("create hive");
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
  }

  // The id of an existing key; kNotFound when a level is missing. An unused
  // hive's root answers 0, which has no children and no values.
  Result<int64_t> findKey(const KeyPath& kp) {
    Result<int64_t> id = rootId(kp.hive, false);
    if (!id) return id;
    int64_t cur = *id;
    for (const std::string& level : kp.levels) {
      if (cur == 0) return Status::notFound("no key \"" + level + "\"");
      Stmt st(db_, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
      st.bind(1, cur).bindBlob(2, asciiLowered(level));
      int rc = st.step();
      if (rc == SQLITE_DONE) return Status::notFound("no key \"" + level + "\"");
      if (rc != SQLITE_ROW) return st.error("find key");
      cur = st.int64(0);
    }
    // An empty path returns the root id itself, which is 0 for an unused hive.
    return cur;
  }

  // Walks the levels as findKey does but inserts each missing one; an existing level keeps its
  // first spelling, and a new one takes the spelling given.
  Result<int64_t> makeKey(const KeyPath& kp) {
    Result<int64_t> id = rootId(kp.hive, true);
    if (!id) return id;
    int64_t cur = *id;
    for (const std::string& level : kp.levels) {
      std::string fold = asciiLowered(level);
      Stmt find(db_, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
      find.bind(1, cur).bindBlob(2, fold);
      int rc = find.step();
      if (rc == SQLITE_ROW) {
        cur = find.int64(0);
        continue;
      }
      if (rc != SQLITE_DONE) return find.error("find key");
      Stmt add(db_, "INSERT INTO reg_keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      add.bind(1, cur).bindBlob(2, level).bindBlob(3, fold);
      if (add.step() != SQLITE_DONE) return add.error("create key");
      cur = sqlite3_last_insert_rowid(db_);
    }
    return cur;
  }

  Result<std::vector<std::string>> listNames(RegHive hive, std::string_view path, const char* sql) {
    KeyPath kp = resolve(hive, path);
    std::vector<std::string> names;
    Status s = run(false, [&]() -> Status {
      Result<int64_t> key = findKey(kp);
      if (!key) return key.status();
      Stmt st(db_, sql);
      st.bind(1, *key);
      int rc;
      while ((rc = st.step()) == SQLITE_ROW) names.push_back(st.blob(0));
      // Any step error fails the whole call, and the names read so far are dropped.
      if (rc != SQLITE_DONE) return st.error("list");
      return Status::ok();
    });
    if (!s) return s;
    return names;
  }

  const std::string path_;
  std::mutex mutex_;
  // Null until the first successful open, and null again after an open failure or once corruption
  // has closed it.
  sqlite3* db_ = nullptr;
  bool damaged_ = false;
  bool reported_ = false;
};

}  // namespace

std::vector<std::string_view> registryPathLevels(std::string_view path) {
  std::vector<std::string_view> levels;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) levels.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return levels;
}

// The key name of the running user's hive below HKEY_USERS, taken from the real user id.
std::string userSid() { return sidOfUid(getuid()); }

// Each call makes an independent store with its own connection, mutex and damage flag.
std::shared_ptr<RegistryStore> openRegistryStore(const std::string& file_path) {
  return std::make_shared<SqliteRegistryStore>(file_path);
}

std::shared_ptr<RegistryStore> defaultRegistryStore() {
  // One store per file per process: one connection, one report of a damaged file.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<RegistryStore>> stores;
  // The path follows the current XDG_CONFIG_HOME, so a changed environment gives a different
  // store.
  std::string path = programConfigFolder() + "/registry.db";
  std::lock_guard lock(mutex);
  // The weak_ptr slots keep no store alive: once every caller has dropped a store, the next call
  // opens a new one, with a fresh damage flag and report.
  std::weak_ptr<RegistryStore>& slot = stores[path];
  std::shared_ptr<RegistryStore> store = slot.lock();
  if (!store) {
    store = openRegistryStore(path);
    slot = store;
  }
  return store;
}

}  // namespace veltrisko
