#include "managerd/migrate.h"

#include <algorithm>
#include <memory>

#include "managerd/commands.h"
#include "managerd/database.h"
#include "managerd/store.h"
#include "managerd/clock.h"
#include "platform/fs.h"
#include "support/text.h"

namespace holt::managerd {

namespace {

// Parameters per INSERT: well below PostgreSQL's limit of 65535.
constexpr size_t paramsPerInsert = 8192;

// How long the source may be waited for before it counts as in use.
constexpr int sourceWaitMs = 2000;

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

Result<std::unique_ptr<database>> openDatabase(const std::string& location) {
  return isPostgresLocation(location) ? openPostgres(location) : openSQLite(location);
}

// The source held alone for the whole copy: an exclusive lock that no other
// connection may hold at the same time, not even an idle reader (a running
// manager keeps one open).
Status lockSource(database& db, const std::string& path) {
  HOLT_TRY(db.run("PRAGMA busy_timeout = " + itoa(sourceWaitMs)));
  HOLT_TRY(db.run("PRAGMA locking_mode = EXCLUSIVE"));
  if (auto r = db.run("BEGIN EXCLUSIVE"); !r) {
    return fail(ErrorKind::conflict, "the database " + path +
                                         " is in use; stop every holt-manager "
                                         "serving from it (and any approve or "
                                         "set) before migrating: " +
                                         r.error().text);
  }
  // In WAL mode the lock is taken by the first read.
  if (auto r = db.run("SELECT count(*) FROM sqlite_schema"); !r) {
    return fail(ErrorKind::conflict, "the database " + path +
                                         " is in use; stop every holt-manager "
                                         "serving from it (and any approve or "
                                         "set) before migrating: " +
                                         r.error().text);
  }
  return {};
}

// The columns to copy: the target's, where the source has them, except the
// column the target numbers by itself.
Result<std::vector<std::string>> copiedColumns(database& from, database& to,
                                               const std::string& table) {
  HOLT_TRY_ASSIGN(auto source, from.columnsOf(table));
  HOLT_TRY_ASSIGN(auto target, to.columnsOf(table));
  std::vector<std::string> out;
  for (const auto& c : target) {
    if (!to.dialect().insertionOrderColumn.empty() && c == to.dialect().insertionOrder) continue;
    if (has(source, c)) out.push_back(c);
  }
  return out;
}

// Rows of `table` in the order they were inserted.
std::string selectInOrder(database& from, const std::string& table,
                          const std::vector<std::string>& columns) {
  std::string sql = "SELECT " + join(columns, ", ") + " FROM " + table;
  const sqlDialect& d = from.dialect();
  if (d.insertionOrderColumn.empty()) {
    sql += " ORDER BY " + std::string(d.insertionOrder);  // SQLite's rowid
  }
  return sql;
}

Result<int64_t> copyTable(database& from, database& to, const std::string& table) {
  HOLT_TRY_ASSIGN(auto columns, copiedColumns(from, to, table));
  if (columns.empty()) return 0;
  HOLT_TRY_ASSIGN(auto rows, from.run(selectInOrder(from, table, columns)));
  const std::string head = "INSERT INTO " + table + " (" + join(columns, ", ") + ") VALUES ";
  std::string marks = "(";
  for (size_t i = 0; i < columns.size(); ++i) marks += i == 0 ? "?" : ", ?";
  marks += ")";
  const size_t perBatch = std::max<size_t>(1, paramsPerInsert / columns.size());
  for (size_t start = 0; start < rows.rows.size(); start += perBatch) {
    size_t end = std::min(rows.rows.size(), start + perBatch);
    std::string sql = head;
    std::vector<sqlValue> params;
    params.reserve((end - start) * columns.size());
    for (size_t r = start; r < end; ++r) {
      if (r != start) sql += ", ";
      sql += marks;
      const auto& cells = rows.rows[r].cells;
      for (size_t c = 0; c < columns.size(); ++c) {
        params.push_back(c < cells.size() ? cells[c] : sqlValue(std::monostate{}));
      }
    }
    if (auto r = to.run(sql, params); !r) return fail(wrap("copy " + table + ": ", r.error()));
  }
  return static_cast<int64_t>(rows.rows.size());
}

// A write transaction on the target, rolled back unless committed.
class targetTransaction {
 public:
  explicit targetTransaction(database& db) : db_(db) {}
  ~targetTransaction() {
    if (open_) db_.rollback();
  }
  targetTransaction(const targetTransaction&) = delete;
  targetTransaction& operator=(const targetTransaction&) = delete;
  Status begin() {
    HOLT_TRY(db_.beginWrite());
    open_ = true;
    return {};
  }
  Status commit() {
    HOLT_TRY(db_.commit());
    open_ = false;
    return {};
  }

 private:
  database& db_;
  bool open_ = false;
};

}  // namespace

Result<migrateReport> migrateStore(const std::string& sqlitePath, const std::string& target) {
  HOLT_TRY_ASSIGN(auto found, lookupPath(sqlitePath));
  if (found == lookup::absent) {
    return fail(ErrorKind::notFound, "no manager database at " + sqlitePath);
  }
  // Both schemas as this manager has them.
  HOLT_TRY(Store::open(sqlitePath));
  HOLT_TRY(Store::open(target));

  HOLT_TRY_ASSIGN(auto from, openSQLite(sqlitePath));
  HOLT_TRY(lockSource(*from, sqlitePath));
  HOLT_TRY_ASSIGN(auto to, openDatabase(target));

  targetTransaction tx(*to);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto sourceTables, from->tableNames());
  HOLT_TRY_ASSIGN(auto targetTables, to->tableNames());
  std::vector<std::string> tables;
  for (const auto& t : targetTables) {
    if (has(sourceTables, t)) tables.push_back(t);
  }

  // The note of the target's schema comes over with the source's
  // settings (both were just brought up to this manager's schema).
  HOLT_TRY(to->run("DELETE FROM settings WHERE key = ?", {std::string(schemaKey)}));
  for (const auto& t : tables) {
    HOLT_TRY_ASSIGN(auto n, to->run("SELECT count(*) FROM " + t));
    if (!n.rows.empty() && n.rows[0].integer(0) != 0) {
      return fail(ErrorKind::conflict, "the target database is not empty (table " + t +
                                           " has rows); migrate "
                                           "copies only into a database no manager has used");
    }
  }
  HOLT_TRY_ASSIGN(auto targetSerial, to->lastSerial());
  if (targetSerial != 0) {
    return fail(ErrorKind::conflict,
                "the target database is not empty (it has handed out "
                "certificate serials); "
                "migrate copies only into a database no manager has used");
  }

  migrateReport out;
  for (const auto& t : tables) {
    HOLT_TRY_ASSIGN(auto n, copyTable(*from, *to, t));
    out.copied.emplace_back(t, n);
  }
  // When a manager last served the source says nothing of the target: no
  // manager serves it until one starts on it.
  HOLT_TRY(to->run("DELETE FROM settings WHERE key = ?", {std::string(servedAtKey)}));
  HOLT_TRY_ASSIGN(out.lastSerial, from->lastSerial());
  if (out.lastSerial != 0) HOLT_TRY(to->continueSerialsAfter(out.lastSerial));
  HOLT_TRY(tx.commit());
  from->rollback();
  from.reset();
  to.reset();

  // Pairings past their use (and devices approved but never collected)
  // go, as a manager starting on the target would drop them.
  HOLT_TRY_ASSIGN(auto store, Store::open(target));
  HOLT_TRY_ASSIGN(out.expiredPairings, store->purgeExpiredPairings(unixTime()));
  return out;
}

}  // namespace holt::managerd
