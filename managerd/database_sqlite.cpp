// The SQLite engine: connections to a database file in WAL mode, so reads
// never wait for a write, and the `approve` and `set` commands (and further
// manager processes on the same machine) can write while the service runs.
// The connections of one store take turns to write through a lock of their
// own: a writer waits on it rather than in SQLite's busy handler, which
// sleeps for milliseconds at a time.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>

#include "managerd/database.h"

namespace holt::managerd {

namespace {

constexpr sqlDialect sqliteDialect{"INTEGER", "ADD COLUMN", "rowid", "", "", ""};

// How long a statement waits for another connection's write lock (the
// store's storeWaitSeconds): then it fails as unavailable.
constexpr int busyTimeoutMs = 5000;

// SQLITE_FULL (the disk or the quota is full) and SQLITE_IOERR with ENOSPC
// behind it are `storageFull`; a write lock another connection held for
// too long is `unavailable`.
ErrorKind kindOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL: return ErrorKind::storageFull;
    case SQLITE_BUSY: return ErrorKind::unavailable;
    default: return ErrorKind::other;
  }
}

Error dbError(sqlite3* db, std::string_view what) {
  return makeError(kindOf(sqlite3_extended_errcode(db)),
                   "database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One run of a prepared statement. On every path it is reset with its
// parameters cleared, so that it holds no read snapshot between runs, and
// finalized unless the connection keeps it for the next run.
class stmt {
 public:
  stmt(sqlite3* db, sqlite3_stmt* st, int rc, bool kept) : db_(db), st_(st), rc_(rc), kept_(kept) {}
  ~stmt() {
    if (!kept_) {
      sqlite3_finalize(st_);
    } else {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

  Status bind(std::span<const sqlValue> params) {
    if (rc_ != SQLITE_OK) return fail(dbError(db_, "prepare"));
    for (size_t i = 0; i < params.size(); ++i) {
      int n = static_cast<int>(i + 1);
      int rc = std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              return sqlite3_bind_null(st_, n);
            } else if constexpr (std::is_same_v<V, int64_t>) {
              return sqlite3_bind_int64(st_, n, v);
            } else {
              return sqlite3_bind_text(st_, n, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) return fail(dbError(db_, "bind"));
    }
    return {};
  }

  // Whether running the statement writes nothing.
  bool readOnly() const { return st_ == nullptr || sqlite3_stmt_readonly(st_) != 0; }

  // Steps through every row.
  Status collect(sqlResult& out) {
    for (;;) {
      int rc = sqlite3_step(st_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(dbError(db_, "step"));
      sqlRow row;
      int n = sqlite3_column_count(st_);
      row.cells.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) row.cells.push_back(cell(i));
      out.rows.push_back(std::move(row));
    }
    out.changes = sqlite3_changes64(db_);
    return {};
  }

 private:
  sqlValue cell(int i) const {
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_NULL: return std::monostate{};
      case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st_, i));
      default: {
        auto p = sqlite3_column_text(st_, i);
        if (p == nullptr) return std::string();
        return std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(st_, i)));
      }
    }
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
  int rc_;
  bool kept_;
};

class sqliteDatabase final : public database {
 public:
  sqliteDatabase(sqlite3* db, std::shared_ptr<std::timed_mutex> writeLock)
      : db_(db), writeLock_(std::move(writeLock)) {}
  ~sqliteDatabase() override {
    for (auto& [sql, st] : kept_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  sqliteDatabase(const sqliteDatabase&) = delete;
  sqliteDatabase& operator=(const sqliteDatabase&) = delete;

  using database::run;
  const sqlDialect& dialect() const override { return sqliteDialect; }

  Result<sqlResult> run(std::string_view sql, std::span<const sqlValue> params) override {
    stmt st = prepare(sql);
    HOLT_TRY(st.bind(params));
    // A write outside a transaction is a transaction of its own.
    std::unique_lock<std::timed_mutex> turn;
    if (!writing_.owns_lock() && !st.readOnly()) {
      HOLT_TRY_ASSIGN(turn, takeTurn());
    }
    sqlResult out;
    HOLT_TRY(st.collect(out));
    return out;
  }

  Status script(const std::string& sql) {
    char* msg = nullptr;
    if (int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg); rc != SQLITE_OK) {
      std::string text = msg != nullptr ? msg : "unknown error";
      sqlite3_free(msg);
      return fail(kindOf(rc), "database: " + text);
    }
    return {};
  }

  Result<std::vector<std::string>> columnsOf(std::string_view table) override {
    HOLT_TRY_ASSIGN(auto r, run("SELECT name FROM pragma_table_info(?)", {std::string(table)}));
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.text(0));
    return out;
  }

  std::vector<std::string> engineSchema() const override {
    return {"CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
            "PRAGMA user_version = 1"};
  }

  Status beginWrite() override {
    HOLT_TRY_ASSIGN(writing_, takeTurn());
    auto begun = script("BEGIN IMMEDIATE");
    if (!begun) writing_.unlock();
    return begun;
  }
  Status commit() override {
    auto done = script("COMMIT");
    if (done) writing_.unlock();
    return done;
  }
  void rollback() override {
    // Without an open transaction (a failed COMMIT may have ended it) this
    // fails harmlessly.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (writing_.owns_lock()) writing_.unlock();
  }

  // The serial is a row of the counters table, bumped in the transaction
  // that writes the statements: one commit, and a serial whose statements
  // fail is handed out again.
  Result<uint64_t> withNextSerial(const serialWriter& write) override {
    return std::move(withNextSerials(std::span(&write, 1)).front());
  }

  // One transaction and one commit (one sync to disk) for them all; each
  // writer's serial and statements are a savepoint of their own, so one
  // that fails is undone alone and its serial handed to the next.
  std::vector<Result<uint64_t>> withNextSerials(std::span<const serialWriter> writes) override {
    std::vector<Result<uint64_t>> out;
    out.reserve(writes.size());
    if (auto begun = beginWrite(); !begun) {
      for (size_t i = 0; i < writes.size(); ++i) out.push_back(fail(begun.error()));
      return out;
    }
    for (const auto& write : writes) {
      if (auto saved = script("SAVEPOINT serial"); !saved) {
        out.push_back(fail(saved.error()));
        continue;
      }
      out.push_back(serialAndStatements(write));
      if (!out.back()) (void)script("ROLLBACK TO serial");
      (void)script("RELEASE serial");
    }
    if (auto done = commit(); !done) {
      rollback();
      for (auto& r : out) {
        if (r) r = fail(done.error());
      }
    }
    return out;
  }

  Result<std::vector<std::string>> tableNames() override {
    HOLT_TRY_ASSIGN(auto r, run("SELECT name FROM sqlite_schema WHERE type = 'table' AND name "
                                "NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid"));
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.text(0));
    return out;
  }

  Result<uint64_t> lastSerial() override {
    HOLT_TRY_ASSIGN(auto r, run("SELECT value FROM counters WHERE name = 'certificate_serial'"));
    return r.rows.empty() ? 0 : static_cast<uint64_t>(r.rows[0].integer(0));
  }

  Status continueSerialsAfter(uint64_t last) override {
    HOLT_TRY(
        run("INSERT INTO counters (name, value) VALUES ('certificate_serial', ?) "
            "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
            {static_cast<int64_t>(last)}));
    return {};
  }

 private:
  // This connection's turn to write, waited for as long as SQLite waits
  // for another process's write lock.
  Result<std::unique_lock<std::timed_mutex>> takeTurn() {
    std::unique_lock turn(*writeLock_, std::chrono::milliseconds(busyTimeoutMs));
    if (!turn.owns_lock()) return fail(ErrorKind::unavailable, "database: database is locked");
    return turn;
  }

  // The statement of `sql`, prepared once: the store runs a few statements
  // over and over, and preparing one costs about as much as running it.
  stmt prepare(std::string_view sql) {
    if (auto it = kept_.find(sql); it != kept_.end()) return stmt(db_, it->second, SQLITE_OK, true);
    const bool keep = kept_.size() < keptLimit;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                keep ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr);
    if (rc != SQLITE_OK || st == nullptr || !keep) return stmt(db_, st, rc, false);
    kept_.emplace(std::string(sql), st);
    return stmt(db_, st, rc, true);
  }

  Result<uint64_t> serialAndStatements(const serialWriter& write) {
    HOLT_TRY_ASSIGN(auto r,
                    run("INSERT INTO counters (name, value) VALUES ('certificate_serial', 1) "
                        "ON CONFLICT (name) DO UPDATE SET value = value + 1 RETURNING value"));
    if (r.rows.empty()) return fail("database: no serial returned");
    const auto serial = static_cast<uint64_t>(r.rows[0].integer(0));
    HOLT_TRY_ASSIGN(auto statements, write(serial));
    for (const auto& st : statements) HOLT_TRY(run(st.sql, st.params));
    return serial;
  }

  // At most this many statements are kept; others are prepared per run.
  static constexpr size_t keptLimit = 128;

  sqlite3* db_;
  // Shared by the connections of one store; held by writing_ from
  // beginWrite() to commit() or rollback().
  std::shared_ptr<std::timed_mutex> writeLock_;
  std::unique_lock<std::timed_mutex> writing_;
  std::map<std::string, sqlite3_stmt*, std::less<>> kept_;
};

}  // namespace

Result<std::unique_ptr<database>> openSQLite(const std::string& path,
                                             std::shared_ptr<std::timed_mutex> writeLock) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail("open database " + path + ": " + msg);
  }
  if (!writeLock) writeLock = std::make_shared<std::timed_mutex>();
  auto out = std::make_unique<sqliteDatabase>(db, std::move(writeLock));
  sqlite3_busy_timeout(db, busyTimeoutMs);
  if (auto s = out->script("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); !s) {
    return fail(wrap("open database " + path + ": ", s.error()));
  }
  return std::unique_ptr<database>(std::move(out));
}

}  // namespace holt::managerd
