#include "managerd/store.h"

#include <algorithm>
#include <climits>
#include <map>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>

#include "managerd/clock.h"
#include "managerd/database.h"
#include "managerd/random.h"
#include "managerd/digest.h"
#include "manager/hostaddr.h"
#include "manager/record_fields.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt::managerd {

namespace {

// ---- the tables ---------------------------------------------------------------
//
// Each table is a record's field table (manager/record_fields.h) and what
// only the database keeps. Its definition, column list, inserts and reads
// are all derived from that table.

// One issued certificate.
struct issued {
  int64_t serial = 0;
  std::string deviceID;
  std::string serverName;
  std::string principal;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  // Set when the certificate must stop working before it expires.
  std::optional<int64_t> revokedAt;
};

// The owner of one device, and who registered one server.
struct deviceOwnerRow {
  std::string deviceID;
  std::string person;
};
struct serverOwnerRow {
  std::string serverName;
  std::string person;
  std::string deviceID;
};

// When a server last fetched the revocation list, by the server's id: a
// server registered again under the same name starts without one.
struct revocationFetchRow {
  std::string serverID;
  int64_t fetchedAt = 0;
};

// A binding some server held: kept when the server goes, so that no other
// server can ever be given it (its certificates would open the old one).
struct bindingRow {
  std::string binding;
  std::string serverName;
  int64_t claimedAt = 0;
};

// One setting: any key, any text.
struct settingRow {
  std::string key;
  std::string value;
};

constexpr fieldSpec<pairing> pairingFields[] = {
    {"id", &pairing::id, stored::primaryKey},
    {"code", &pairing::code},
    {"device_name", &pairing::deviceName},
    {"public_key", &pairing::publicKey},
    {"fingerprint", &pairing::fingerprint},
    {"status", &pairing::status},
    {"device_id", &pairing::deviceID},
    {"created_at", &pairing::createdAt},
    {"expires_at", &pairing::expiresAt},
    // Empty in pairings made before the approval page had an id of its own.
    {"page_id", &pairing::pageID},
};

constexpr fieldSpec<issued> issuedFields[] = {
    {"serial", &issued::serial, stored::primaryKey},
    {"device_id", &issued::deviceID},
    {"server_name", &issued::serverName},
    {"principal", &issued::principal},
    {"issued_at", &issued::issuedAt},
    {"expires_at", &issued::expiresAt},
    {"revoked_at", &issued::revokedAt},
};

constexpr fieldSpec<person> personFields[] = {
    {"name", &person::name, stored::primaryKey},
    {"role", &person::role},
    {"created_at", &person::createdAt},
};

constexpr fieldSpec<deviceOwnerRow> deviceOwnerFields[] = {
    {"device_id", &deviceOwnerRow::deviceID, stored::primaryKey},
    {"person", &deviceOwnerRow::person},
};

constexpr fieldSpec<serverOwnerRow> serverOwnerFields[] = {
    {"server_name", &serverOwnerRow::serverName, stored::primaryKey},
    {"person", &serverOwnerRow::person},
    {"device_id", &serverOwnerRow::deviceID},
};

constexpr fieldSpec<bindingRow> bindingFields[] = {
    {"binding", &bindingRow::binding, stored::primaryKey},
    {"server_name", &bindingRow::serverName},
    {"claimed_at", &bindingRow::claimedAt},
};

constexpr fieldSpec<accessRule> ruleFields[] = {
    {"id", &accessRule::id, stored::primaryKey}, {"person", &accessRule::person},
    {"servers", &accessRule::servers},           {"logins", &accessRule::logins},
    {"created_at", &accessRule::createdAt},
};

constexpr fieldSpec<auditRecord> auditFields[] = {
    {"id", &auditRecord::id, stored::primaryKey},
    {"at", &auditRecord::at},
    {"event", &auditRecord::event},
    {"person", &auditRecord::person},
    {"actor", &auditRecord::actor},
    {"line", &auditRecord::line},
};

constexpr fieldSpec<revocationFetchRow> revocationFetchFields[] = {
    {"server_id", &revocationFetchRow::serverID, stored::primaryKey},
    {"fetched_at", &revocationFetchRow::fetchedAt},
};

constexpr fieldSpec<settingRow> settingFields[] = {
    {"key", &settingRow::key, stored::primaryKey},
    {"value", &settingRow::value},
};

constexpr fieldSpec<consoleGrant> consoleGrantFields[] = {
    {"digest", &consoleGrant::digest, stored::primaryKey},
    {"person", &consoleGrant::person},
    {"device_id", &consoleGrant::deviceID},
    {"created_at", &consoleGrant::createdAt},
    {"expires_at", &consoleGrant::expiresAt},
};

template <class R>
struct table {
  std::string_view name;
  std::span<const fieldSpec<R>> fields;
  // Columns only the database has, as definitions.
  std::string_view extraColumns = {};
  // Whether listings come in insertion order.
  bool insertionOrdered = false;
};

const table<settingRow> settingsTable{"settings", settingFields};
// token_hash: SHA-256 of the device token, NULL until the token is collected.
const table<device> devicesTable{"devices", deviceFields, "token_hash TEXT UNIQUE", true};
const table<pairing> pairingsTable{"pairings", pairingFields};
// host_address: the canonical form of the hostname (manager/hostaddr.h), by
// which the one-key-per-address rule finds the servers of an address.
const table<server> serversTable{"servers", serverFields, "host_address TEXT NOT NULL DEFAULT ''"};
const table<issued> certificatesTable{"certificates", issuedFields};
const table<person> peopleTable{"people", personFields};
const table<deviceOwnerRow> deviceOwnersTable{"device_owners", deviceOwnerFields};
const table<serverOwnerRow> serverOwnersTable{"server_owners", serverOwnerFields};
// Every binding ever held by a server, live or deleted.
const table<bindingRow> bindingsTable{"server_bindings", bindingFields};
const table<accessRule> rulesTable{"access_rules", ruleFields};
const table<auditRecord> auditTable{"audit", auditFields, {}, true};
const table<consoleGrant> consoleLinksTable{"console_links", consoleGrantFields};
const table<consoleGrant> consoleSessionsTable{"console_sessions", consoleGrantFields};
const table<revocationFetchRow> revocationFetchesTable{"revocation_fetches", revocationFetchFields};
const table<accessRequest> requestsTable{"access_requests", accessRequestFields};

constexpr const char* indexes[] = {
    "CREATE INDEX IF NOT EXISTS pairings_by_code ON pairings (code)",
    "CREATE UNIQUE INDEX IF NOT EXISTS pairings_by_page ON pairings (page_id) "
    "WHERE page_id <> ''",
    "CREATE INDEX IF NOT EXISTS pairings_by_expiry ON pairings (expires_at)",
    "CREATE INDEX IF NOT EXISTS audit_by_time ON audit (at)",
    "CREATE INDEX IF NOT EXISTS audit_by_event ON audit (event, at)",
    "CREATE INDEX IF NOT EXISTS certificates_by_server ON certificates (server_name)",
    "CREATE INDEX IF NOT EXISTS servers_by_address ON servers (host_address, port)",
    "CREATE INDEX IF NOT EXISTS access_requests_by_person ON access_requests (person, state)",
    "CREATE INDEX IF NOT EXISTS access_requests_by_device ON access_requests (device_id)"};

// The type of a member as a column type.
template <class V>
std::string columnType(const sqlDialect& d) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::string>>) {
    return "TEXT NOT NULL";
  } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
    return std::string(d.integerType);
  } else {
    return std::string(d.integerType) + " NOT NULL";
  }
}

// The same for a column added to a table that has rows: a NOT NULL column
// needs a value for them.
template <class V>
std::string addedColumnType(const sqlDialect& d) {
  if constexpr (std::is_same_v<V, std::string>) {
    return "TEXT NOT NULL DEFAULT ''";
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    return "TEXT NOT NULL DEFAULT '[]'";
  } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
    return std::string(d.integerType);
  } else {
    return std::string(d.integerType) + " NOT NULL DEFAULT 0";
  }
}

template <class R>
std::string createTable(const table<R>& t, const sqlDialect& d) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + std::string(t.name) + " (";
  const char* sep = "\n  ";
  for (const auto& f : t.fields) {
    if (f.store == stored::no) continue;
    out += sep;
    sep = ",\n  ";
    out += f.name;
    out += ' ';
    out += std::visit([&](auto m) { return columnType<std::remove_cvref_t<decltype(R{}.*m)>>(d); },
                      f.member);
    if (f.store == stored::primaryKey) out += " PRIMARY KEY";
    if (f.store == stored::unique) out += " UNIQUE";
  }
  if (!t.extraColumns.empty()) out += sep + std::string(t.extraColumns);
  if (t.insertionOrdered && !d.insertionOrderColumn.empty()) {
    out += sep + std::string(d.insertionOrderColumn);
  }
  return out + "\n)";
}

// "a, b, c": the stored columns in table order.
template <class R>
std::string columns(const table<R>& t) {
  std::string out;
  for (const auto& f : t.fields) {
    if (f.store == stored::no) continue;
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

template <class R>
std::string selectFrom(const table<R>& t) {
  return "SELECT " + columns(t) + " FROM " + std::string(t.name);
}

template <class R>
std::string insertInto(const table<R>& t) {
  std::string marks;
  for (const auto& f : t.fields) {
    if (f.store == stored::no) continue;
    marks += marks.empty() ? "?" : ", ?";
  }
  return "INSERT INTO " + std::string(t.name) + " (" + columns(t) + ") VALUES (" + marks + ")";
}

// A list of texts as the column keeps it: a JSON array of strings.
std::string encodeTags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (const auto& t : tags) {
    if (out.size() > 1) out += ',';
    json::appendQuoted(out, t);
  }
  out += ']';
  return out;
}

std::vector<std::string> decodeTags(const std::string& text) {
  std::vector<std::string> out;
  if (text == "[]") return out;
  // The reader takes lists as members of an object.
  const json::field fields[] = {{"tags", &out}};
  if (!json::readObject("{\"tags\":" + text + "}", "tags", fields)) {
    // Written by us; a damaged value reads as no tags.
    out.clear();
  }
  return out;
}

// The parameters of insertInto(t) for one record.
template <class R>
std::vector<sqlValue> valuesOf(const table<R>& t, const R& r) {
  std::vector<sqlValue> out;
  out.reserve(t.fields.size());
  for (const auto& f : t.fields) {
    if (f.store == stored::no) continue;
    out.push_back(std::visit(
        [&](auto m) -> sqlValue {
          const auto& v = r.*m;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
            if (!v) return std::monostate{};
            return *v;
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            return encodeTags(v);
          } else {
            return static_cast<int64_t>(v);
          }
        },
        f.member));
  }
  return out;
}

// A record from a row of selectFrom(t).
template <class R>
R readRecord(const table<R>& t, const sqlRow& row) {
  R r{};
  size_t i = 0;
  for (const auto& f : t.fields) {
    if (f.store == stored::no) continue;
    std::visit(
        [&](auto m) {
          auto& v = r.*m;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            v = row.text(i);
          } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
            v = row.optInteger(i);
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            v = decodeTags(row.text(i));
          } else {
            v = static_cast<V>(row.integer(i));
          }
        },
        f.member);
    ++i;
  }
  return r;
}

device readDevice(const sqlRow& row) {
  device d = readRecord(devicesTable, row);
  d.Status = d.RevokedAt ? "revoked" : "active";
  return d;
}

// A write transaction, rolled back unless committed.
class writeTransaction {
 public:
  explicit writeTransaction(database& db) : db_(db) {}
  ~writeTransaction() {
    if (open_) db_.rollback();
  }
  writeTransaction(const writeTransaction&) = delete;
  writeTransaction& operator=(const writeTransaction&) = delete;
  Status begin() {
    auto s = db_.beginWrite();
    if (s) open_ = true;
    return s;
  }
  // A failed commit leaves the transaction to the rollback.
  Status commit() {
    auto s = db_.commit();
    if (s) open_ = false;
    return s;
  }

 private:
  database& db_;
  bool open_ = false;
};

// Creates a missing table, and adds the columns that a table made by an
// older holt-manager lacks (key columns cannot be added).
template <class R>
Status ensureTable(database& db, const table<R>& t) {
  HOLT_TRY_ASSIGN(auto have, db.columnsOf(t.name));
  if (have.empty()) {
    HOLT_TRY(db.run(createTable(t, db.dialect())));
    return {};
  }
  for (const auto& f : t.fields) {
    if (f.store == stored::no || std::find(have.begin(), have.end(), f.name) != have.end()) {
      continue;
    }
    if (f.store != stored::column) {
      return fail("table " + std::string(t.name) + " lacks its key column " + std::string(f.name));
    }
    std::string type = std::visit(
        [&](auto m) {
          return addedColumnType<std::remove_cvref_t<decltype(R{}.*m)>>(db.dialect());
        },
        f.member);
    HOLT_TRY(db.run("ALTER TABLE " + std::string(t.name) + " " +
                    std::string(db.dialect().addColumn) + " " + std::string(f.name) + " " + type));
  }
  return {};
}

// Gives a servers table made before host_address the column, and each
// server without a value its canonical host (servers added by an older
// manager sharing the database get theirs at the next start).
Status ensureServerAddresses(database& db) {
  HOLT_TRY_ASSIGN(auto have, db.columnsOf(serversTable.name));
  if (std::find(have.begin(), have.end(), "host_address") == have.end()) {
    HOLT_TRY(db.run("ALTER TABLE servers " + std::string(db.dialect().addColumn) +
                    " host_address TEXT NOT NULL DEFAULT ''"));
  }
  HOLT_TRY_ASSIGN(auto missing, db.run("SELECT id, hostname FROM servers WHERE host_address = ''"));
  for (const auto& row : missing.rows) {
    HOLT_TRY(db.run("UPDATE servers SET host_address = ? WHERE id = ?",
                    {canonicalHost(row.text(1)), row.text(0)}));
  }
  return {};
}

// Calls `f` with each table, in the order they are created (a table after
// those it refers to): the one list of the store's tables.
template <class F>
Status eachTable(F&& f) {
  HOLT_TRY(f(settingsTable));
  HOLT_TRY(f(devicesTable));
  HOLT_TRY(f(pairingsTable));
  HOLT_TRY(f(serversTable));
  HOLT_TRY(f(certificatesTable));
  HOLT_TRY(f(peopleTable));
  HOLT_TRY(f(deviceOwnersTable));
  HOLT_TRY(f(serverOwnersTable));
  HOLT_TRY(f(bindingsTable));
  HOLT_TRY(f(rulesTable));
  HOLT_TRY(f(auditTable));
  HOLT_TRY(f(revocationFetchesTable));
  HOLT_TRY(f(requestsTable));
  HOLT_TRY(f(consoleLinksTable));
  HOLT_TRY(f(consoleSessionsTable));
  return {};
}

// The digest of this manager's schema: its tables, columns and indexes as
// the engine-neutral description says them. Any change of a table or
// column in the field tables changes it.
const std::string& schemaDigest() {
  static const std::string digest = [] {
    constexpr sqlDialect neutral{"INTEGER", "", "", "", "", ""};
    std::string text;
    (void)eachTable([&](const auto& t) -> Status {
      text += createTable(t, neutral) + ";\n";
      return {};
    });
    for (const char* sql : indexes) text += std::string(sql) + ";\n";
    return sha256Hex(text).substr(0, 32);
  }();
  return digest;
}

// Whether the tables are those of this manager's schema; false for an
// empty database.
Result<bool> schemaIsCurrent(database& db) {
  HOLT_TRY_ASSIGN(auto have, db.columnsOf(settingsTable.name));
  if (have.empty()) return false;
  HOLT_TRY_ASSIGN(auto r,
                  db.run("SELECT value FROM settings WHERE key = ?", {std::string(schemaKey)}));
  return !r.rows.empty() && r.rows[0].text(0) == schemaDigest();
}

// Brings the whole schema up to this manager's, under the write lock so
// that managers starting together do not trip over one another. A schema
// that is current already is left alone, without a lock or a statement
// that changes it: schema statements take locks that running writers
// would wait for, or deadlock with.
Status ensureSchema(database& db) {
  HOLT_TRY_ASSIGN(auto current, schemaIsCurrent(db));
  if (current) {
    // Servers an older manager sharing the database added since.
    return ensureServerAddresses(db);
  }
  writeTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return begun;
  HOLT_TRY(eachTable([&](const auto& t) { return ensureTable(db, t); }));
  HOLT_TRY(ensureServerAddresses(db));
  for (const char* sql : indexes) {
    HOLT_TRY(db.run(sql));
  }
  for (const auto& sql : db.engineSchema()) {
    HOLT_TRY(db.run(sql));
  }
  HOLT_TRY(
      db.run(insertInto(settingsTable) + " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
             {std::string(schemaKey), schemaDigest()}));
  return tx.commit();
}

// What an admin command needs of the schema: current, or a fresh database
// that it creates (nothing else uses it yet). Any other is left to serve
// or migrate, which change it once, at their start.
Status checkSchema(database& db) {
  HOLT_TRY_ASSIGN(auto current, schemaIsCurrent(db));
  if (current) return {};
  HOLT_TRY_ASSIGN(auto have, db.columnsOf(settingsTable.name));
  if (have.empty()) return ensureSchema(db);
  return fail(ErrorKind::conflict,
              "its tables are not those of this holt-manager (made by another version): run "
              "holt-manager serve (or holt-manager migrate) of this version once first");
}

// Inserts a change's audit record, in the change's transaction.
Status insertAudit(database& db, const auditRecord& rec) {
  static const std::string sql = insertInto(auditTable);
  HOLT_TRY(db.run(sql, valuesOf(auditTable, rec)));
  return {};
}

Status insertAudit(database& db, const std::optional<auditRecord>& rec) {
  return rec ? insertAudit(db, *rec) : Status{};
}

template <class T>
Status insertAudit(database& db, const auditOf<T>& make, const T& what) {
  if (!make) return {};
  HOLT_TRY_ASSIGN(auto rec, make(what));
  return insertAudit(db, rec);
}

Result<std::optional<pairing>> pairingWhere(database& db, std::string_view column,
                                            std::string_view value) {
  // Among pairings sharing a code, the pending one with the latest expiry
  // comes first.
  std::string sql = selectFrom(pairingsTable) + " WHERE " + std::string(column) +
                    " = ? ORDER BY status = 'pending' DESC, expires_at DESC LIMIT 1";
  HOLT_TRY_ASSIGN(auto r, db.run(sql, {std::string(value)}));
  if (r.rows.empty()) return std::optional<pairing>();
  return std::optional<pairing>(readRecord(pairingsTable, r.rows[0]));
}

// Claims `binding` for server `name`: false when any server, live or
// deleted, ever held it.
Result<bool> claimBinding(database& db, const std::string& binding, const std::string& name,
                          int64_t now) {
  static const std::string sql = insertInto(bindingsTable) + " ON CONFLICT (binding) DO NOTHING";
  HOLT_TRY_ASSIGN(auto r, db.run(sql, valuesOf(bindingsTable, {binding, name, now})));
  return r.changes == 1;
}

// Which device holds the key of `fingerprint`; the same lookup runs inside
// the approval's write transaction.
Result<keyUse> keyUseIn(database& db, std::string_view fingerprint) {
  HOLT_TRY_ASSIGN(auto r, db.run("SELECT count(*), count(revoked_at) FROM devices WHERE "
                                 "fingerprint = ?",
                                 {std::string(fingerprint)}));
  if (r.rows.empty() || r.rows[0].integer(0) == 0) return keyUse::free;
  return r.rows[0].integer(1) > 0 ? keyUse::revoked : keyUse::active;
}

// Records who registered server `name`.
Status writeServerOwner(database& db, std::string_view name, const serverOwner& owner) {
  static const std::string sql =
      insertInto(serverOwnersTable) +
      " ON CONFLICT (server_name) DO UPDATE SET person = excluded.person, device_id = "
      "excluded.device_id";
  HOLT_TRY(
      db.run(sql, valuesOf(serverOwnersTable, {std::string(name), owner.person, owner.deviceID})));
  return {};
}

}  // namespace

// ---- connections ----------------------------------------------------------------

// Idle connections, and new ones made on demand up to a limit.
class Store::pool {
 public:
  using connectFn = std::function<Result<std::unique_ptr<database>>()>;
  pool(connectFn connect, size_t limit) : connect_(std::move(connect)), limit_(limit) {}

  // An idle connection, else a new one, else waits for one to come back,
  // for storeWaitSeconds at most.
  Result<std::unique_ptr<database>> take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(storeWaitSeconds),
                      [&] { return !idle_.empty() || open_ < limit_; })) {
      return fail(ErrorKind::unavailable, "database: every connection is busy");
    }
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
    ++open_;
    lock.unlock();
    auto db = connect_();
    if (!db) {
      lock.lock();
      --open_;
      cv_.notify_one();
    }
    return db;
  }

  // A connection made outside the pool, from now on one of its own.
  void adopt(std::unique_ptr<database> db) {
    std::lock_guard lock(mu_);
    ++open_;
    idle_.push_back(std::move(db));
  }

  void give(std::unique_ptr<database> db) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(db));
    cv_.notify_one();
  }

 private:
  connectFn connect_;
  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<database>> idle_;
  size_t open_ = 0;
};

// One connection, held for one call and given back after it.
class Store::lease {
 public:
  lease(pool& p, std::unique_ptr<database> db) : pool_(&p), db_(std::move(db)) {}
  lease(lease&& o) noexcept = default;
  lease& operator=(lease&&) = delete;
  ~lease() {
    if (db_) pool_->give(std::move(db_));
  }
  database& operator*() const { return *db_; }
  database* operator->() const { return db_.get(); }

 private:
  pool* pool_;
  std::unique_ptr<database> db_;
};

// Issues on SQLite take turns to write anyway: whoever's turn it is takes
// every issue waiting and commits them together, and hands each its result.
class Store::issuer {
 public:
  explicit issuer(Store& st) : store_(st) {}

  Result<uint64_t> issue(const certificateIssue& c, const certificateSigner& sign) {
    waiting me{&c, &sign, std::nullopt};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(storeWaitSeconds);
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    for (;;) {
      if (!turn_.wait_until(lock, giveUp, [&] { return me.result.has_value() || !leading_; })) {
        // Still waiting for a turn: given up. Taken into a commit under
        // way: its outcome is near.
        if (auto it = std::find(queue_.begin(), queue_.end(), &me); it != queue_.end()) {
          queue_.erase(it);
          return fail(ErrorKind::unavailable, "database: the write lock stays taken");
        }
        turn_.wait(lock, [&] { return me.result.has_value(); });
      }
      if (me.result) return std::move(*me.result);
      leading_ = true;
      const size_t n = std::min(queue_.size(), maxTogether);
      std::vector<waiting*> batch(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      lock.unlock();
      auto results = together(batch);
      lock.lock();
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
      leading_ = false;
      turn_.notify_all();
    }
  }

  // The certificate's record names its device and its server by
  // subqueries that find them only while the server exists and the device
  // is not revoked (locked until the commit where the engine needs it): a
  // NULL in either fails the insert, and so the whole issue.
  static std::string liveIssueInsert(const sqlDialect& d) {
    std::string values;
    for (const auto& f : issuedFields) {
      if (!values.empty()) values += ", ";
      if (f.name == "device_id") {
        values += "(SELECT id FROM devices WHERE id = ? AND revoked_at IS NULL" +
                  std::string(d.lockAgainstChange) + ")";
      } else if (f.name == "server_name") {
        values +=
            "(SELECT name FROM servers WHERE name = ?" + std::string(d.lockAgainstDelete) + ")";
      } else {
        values += "?";
      }
    }
    return "INSERT INTO certificates (" + columns(certificatesTable) + ") VALUES (" + values + ")";
  }

  static serialWriter writerFor(const certificateIssue& c, const certificateSigner& sign,
                                const sqlDialect& d) {
    return [&c, &sign,
            recordSQL = liveIssueInsert(d)](uint64_t serial) -> Result<std::vector<sqlStatement>> {
      static const std::string auditSQL = insertInto(auditTable);
      // A signer that throws fails this issue alone, as one that returns an
      // error does.
      Result<auditRecord> signed_ = [&]() -> Result<auditRecord> {
        try {
          return sign(serial);
        } catch (const std::exception& e) {
          return fail(std::string("certificate signing failed: ") + e.what());
        } catch (...) {
          return fail("certificate signing failed");
        }
      }();
      HOLT_TRY_ASSIGN(auto audit, std::move(signed_));
      const issued row{static_cast<int64_t>(serial),
                       c.deviceID,
                       c.serverName,
                       c.principal,
                       c.issuedAt,
                       c.expiresAt,
                       std::nullopt};
      std::vector<sqlStatement> out;
      out.push_back({recordSQL, valuesOf(certificatesTable, row)});
      out.push_back({auditSQL, valuesOf(auditTable, audit)});
      if (c.alsoRecord) {
        Result<auditRecord> also = [&]() -> Result<auditRecord> {
          try {
            return c.alsoRecord(serial);
          } catch (const std::exception& e) {
            return fail(std::string("certificate audit record failed: ") + e.what());
          } catch (...) {
            return fail("certificate audit record failed");
          }
        }();
        HOLT_TRY_ASSIGN(auto more, std::move(also));
        out.push_back({auditSQL, valuesOf(auditTable, more)});
      }
      return out;
    };
  }

 private:
  // The most issues one commit takes.
  static constexpr size_t maxTogether = 64;

  struct waiting {
    const certificateIssue* c;
    const certificateSigner* sign;
    std::optional<Result<uint64_t>> result;
  };

  // The batch's outcomes, one each. Nothing is thrown past the leader: an
  // exception fails the whole batch and rolls its transaction back, so the
  // waiting callers get their answer and the next caller leads.
  std::vector<Result<uint64_t>> together(const std::vector<waiting*>& batch) noexcept {
    auto failAll = [&](const Error& e) {
      return std::vector<Result<uint64_t>>(batch.size(), Result<uint64_t>(fail(e)));
    };
    try {
      auto db = store_.acquire();
      if (!db) return failAll(db.error());
      try {
        std::vector<serialWriter> writes;
        writes.reserve(batch.size());
        for (const auto* w : batch) writes.push_back(writerFor(*w->c, *w->sign, (*db)->dialect()));
        return (*db)->withNextSerials(writes);
      } catch (...) {
        (*db)->rollback();
        throw;
      }
    } catch (const std::exception& e) {
      return failAll(makeError(std::string("certificate issue failed: ") + e.what()));
    } catch (...) {
      return failAll(makeError("certificate issue failed"));
    }
  }

  Store& store_;
  std::mutex mu_;
  std::condition_variable turn_;
  std::deque<waiting*> queue_;
  bool leading_ = false;
};

Store::Store(std::unique_ptr<pool> p, bool groupIssues) : pool_(std::move(p)) {
  if (groupIssues) issuer_ = std::make_unique<issuer>(*this);
}
Store::~Store() = default;

Result<Store::lease> Store::acquire() {
  HOLT_TRY_ASSIGN(auto db, pool_->take());
  return lease(*pool_, std::move(db));
}

Result<std::unique_ptr<Store>> Store::open(const std::string& location, storeUse use,
                                           size_t postgresPool) {
  const bool postgres = isPostgresLocation(location);
  // A PostgreSQL URL may carry a password: it is never part of a message.
  std::string where = postgres ? "the PostgreSQL database" : location;
  auto writeLock = std::make_shared<std::timed_mutex>();
  pool::connectFn connect = [location, postgres, writeLock] {
    return postgres ? openPostgres(location) : openSQLite(location, writeLock);
  };
  HOLT_TRY_ASSIGN(auto first, connect());
  if (use == storeUse::admin) {
    if (auto s = checkSchema(*first); !s) return fail(wrap(where + ": ", s.error()));
  } else if (auto s = ensureSchema(*first); !s) {
    return fail(wrap("create schema in " + where + ": ", s.error()));
  }
  auto p = std::make_unique<pool>(connect,
                                  postgres ? std::max<size_t>(postgresPool, 1) : sqliteConnections);
  p->adopt(std::move(first));
  return std::unique_ptr<Store>(new Store(std::move(p), !postgres));
}

Result<std::optional<int64_t>> Store::clockSkewMillis() {
  HOLT_TRY_ASSIGN(auto db, acquire());
  const int64_t before = localMillis();
  HOLT_TRY_ASSIGN(auto theirs, db->serverClockMillis());
  const int64_t after = localMillis();
  if (!theirs) return std::optional<int64_t>();
  return std::optional<int64_t>(*theirs - (before + after) / 2);
}

// ---- settings --------------------------------------------------------------------

std::optional<std::string> storedSettings::get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<storedSettings> Store::settings() {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, db->run("SELECT key, value FROM settings"));
  storedSettings out;
  out.values_.reserve(r.rows.size());
  for (const auto& row : r.rows) out.values_.emplace_back(row.text(0), row.text(1));
  return out;
}

Result<std::optional<std::string>> Store::setting(std::string_view key) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, db->run("SELECT value FROM settings WHERE key = ?", {std::string(key)}));
  if (r.rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(r.rows[0].text(0));
}

namespace {

Status writeSetting(database& db, std::string_view key, std::string_view value) {
  static const std::string sql =
      insertInto(settingsTable) + " ON CONFLICT (key) DO UPDATE SET value = excluded.value";
  HOLT_TRY(db.run(sql, valuesOf(settingsTable, {std::string(key), std::string(value)})));
  return {};
}

}  // namespace

Status Store::setSetting(std::string_view key, std::string_view value) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  return writeSetting(*db, key, value);
}

Status Store::setSetting(std::string_view key, std::string_view value, const auditRecord& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY(writeSetting(*db, key, value));
  HOLT_TRY(insertAudit(*db, audit));
  return tx.commit();
}

Result<std::string> Store::settingOnce(std::string_view key, std::string_view value) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = insertInto(settingsTable) + " ON CONFLICT (key) DO NOTHING";
  HOLT_TRY(db->run(sql, valuesOf(settingsTable, {std::string(key), std::string(value)})));
  HOLT_TRY_ASSIGN(auto r, db->run("SELECT value FROM settings WHERE key = ?", {std::string(key)}));
  if (r.rows.empty()) return fail("database: setting " + std::string(key) + " vanished");
  return r.rows[0].text(0);
}

// ---- pairing ------------------------------------------------------------------------

Result<pairing> Store::createPairing(std::string_view deviceName, std::string_view publicKey,
                                     std::string_view fingerprint, int64_t now,
                                     const auditOf<pairing>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  pairing p;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 50) return fail("no free pairing code");
    HOLT_TRY_ASSIGN(auto code, randomPairingCode());
    HOLT_TRY_ASSIGN(
        auto r,
        db->run("SELECT 1 FROM pairings WHERE code = ? AND status = 'pending' AND expires_at > ?",
                {code, now}));
    if (r.rows.empty()) {
      p.code = code;
      break;
    }
  }
  HOLT_TRY_ASSIGN(auto id, randomHex(16));
  p.id = id;
  HOLT_TRY_ASSIGN(auto pageID, randomHex(16));
  p.pageID = pageID;
  p.deviceName = deviceName;
  p.publicKey = publicKey;
  p.fingerprint = fingerprint;
  p.status = "pending";
  p.createdAt = now;
  p.expiresAt = now + pairingLifetime;
  static const std::string insert = insertInto(pairingsTable);
  HOLT_TRY(db->run(insert, valuesOf(pairingsTable, p)));
  HOLT_TRY(insertAudit(*db, audit, p));
  HOLT_TRY(tx.commit());
  return p;
}

Result<std::optional<pairing>> Store::pairingByID(std::string_view id) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  return pairingWhere(*db, "id", id);
}

Result<keyUse> Store::keyUseOf(std::string_view fingerprint) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  return keyUseIn(*db, fingerprint);
}

// A person named `base`, or `base-2`, `base-3`, ... when that is taken;
// inserted as a member. Runs inside the caller's write transaction.
Result<std::string> insertOwnPerson(database& db, const std::string& base, int64_t now) {
  static const std::string sql = insertInto(peopleTable) + " ON CONFLICT (name) DO NOTHING";
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? base : base + "-" + itoa(n);
    HOLT_TRY_ASSIGN(auto r,
                    db.run(sql, valuesOf(peopleTable, person{name, std::string(roleMember), now})));
    if (r.changes == 1) return name;
  }
  return fail("no free person name for " + base);
}

Result<approval> Store::approve(database& db, const pairing& p, int64_t now, std::string_view owner,
                                const auditOf<approval>& audit) {
  approval out;
  if (!owner.empty()) HOLT_TRY(checkPersonName(owner));
  if (p.status != "pending") {
    out.outcome = approveOutcome::alreadyDone;
    return out;
  }
  if (now >= p.expiresAt) {
    out.outcome = approveOutcome::expired;
    return out;
  }
  writeTransaction tx(db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto id, randomHex(8));
  device d;
  d.ID = "dev_" + id;
  d.Name = p.deviceName;
  d.Fingerprint = p.fingerprint;
  d.PublicKey = p.publicKey;
  d.CreatedAt = now;
  d.LastSeenAt = now;
  d.Status = "active";
  // Another call or process may have approved it since it was read.
  HOLT_TRY_ASSIGN(auto upd, db.run("UPDATE pairings SET status = 'approved', device_id = ? "
                                   "WHERE id = ? AND status = 'pending'",
                                   {d.ID, p.id}));
  if (upd.changes != 1) {
    out.outcome = approveOutcome::alreadyDone;
    return out;
  }
  // Under the write lock: no other approval of this key can commit between
  // the check and the insert.
  HOLT_TRY_ASSIGN(auto use, keyUseIn(db, d.Fingerprint));
  if (use != keyUse::free) {
    out.outcome = approveOutcome::keyTaken;
    return out;
  }
  static const std::string insert = insertInto(devicesTable);
  HOLT_TRY(db.run(insert, valuesOf(devicesTable, d)));
  if (owner.empty()) {
    HOLT_TRY_ASSIGN(auto name, insertOwnPerson(db, personNameFor(d.Name), now));
    out.owner = name;
    out.newPerson = true;
  } else {
    static const std::string addPerson = insertInto(peopleTable) + " ON CONFLICT (name) DO NOTHING";
    HOLT_TRY_ASSIGN(auto r,
                    db.run(addPerson, valuesOf(peopleTable, person{std::string(owner),
                                                                   std::string(roleMember), now})));
    out.owner = owner;
    out.newPerson = r.changes == 1;
  }
  static const std::string own = insertInto(deviceOwnersTable);
  HOLT_TRY(db.run(own, valuesOf(deviceOwnersTable, {d.ID, out.owner})));
  out.outcome = approveOutcome::approved;
  out.dev = d;
  HOLT_TRY(insertAudit(db, audit, out));
  HOLT_TRY(tx.commit());
  return out;
}

Result<approval> Store::approveByID(std::string_view id, int64_t now, std::string_view owner,
                                    const auditOf<approval>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto p, pairingWhere(*db, "id", id));
  if (!p) return approval{};
  return approve(*db, *p, now, owner, audit);
}

Result<approval> Store::approveByCode(std::string_view code, int64_t now, std::string_view owner,
                                      const auditOf<approval>& audit) {
  std::string key = normalizePairingCode(code);
  if (key.size() != 6) return approval{};
  key.insert(3, "-");
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto p, pairingWhere(*db, "code", key));
  if (!p) return approval{};
  return approve(*db, *p, now, owner, audit);
}

Result<refusal> Store::refuseByCode(std::string_view code, int64_t now,
                                    const auditOf<pairing>& audit) {
  refusal out;
  std::string key = normalizePairingCode(code);
  if (key.size() != 6) return out;
  key.insert(3, "-");
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  // Codes are unique among pending pairings only: the newest holds it.
  HOLT_TRY_ASSIGN(auto p, pairingWhere(*db, "code", key));
  if (!p) return out;
  out.refused = *p;
  if (p->status != "pending") {
    out.outcome = refuseOutcome::alreadyDone;
    return out;
  }
  if (now >= p->expiresAt) {
    out.outcome = refuseOutcome::expired;
    return out;
  }
  // The window closes now; the purge takes it away with the expired ones.
  HOLT_TRY_ASSIGN(auto upd, db->run("UPDATE pairings SET expires_at = ? WHERE id = ? AND status = "
                                    "'pending' AND expires_at > ?",
                                    {now, p->id, now}));
  if (upd.changes != 1) {
    out.outcome = refuseOutcome::alreadyDone;
    return out;
  }
  out.refused.expiresAt = now;
  out.outcome = refuseOutcome::refused;
  HOLT_TRY(insertAudit(*db, audit, out.refused));
  HOLT_TRY(tx.commit());
  return out;
}

Result<collected> Store::collect(std::string_view id, int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  collected out;
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto found, pairingWhere(*db, "id", id));
  if (!found) return out;
  const pairing& p = *found;
  if (p.status == "consumed") {
    out.st = collected::state::consumed;
    out.deviceID = p.deviceID;
    return out;
  }
  if (p.status == "pending") {
    out.st = now < p.expiresAt ? collected::state::pending : collected::state::expired;
    return out;
  }
  if (now >= p.expiresAt + pairingCollectGrace) {
    out.st = collected::state::expired;
    return out;
  }
  HOLT_TRY_ASSIGN(auto token, randomToken(32));
  HOLT_TRY_ASSIGN(auto dev,
                  db->run("UPDATE devices SET token_hash = ? WHERE id = ? AND token_hash IS NULL",
                          {sha256Hex(token), p.deviceID}));
  if (dev.changes != 1) return fail("device " + p.deviceID + " of pairing is missing");
  HOLT_TRY(db->run("UPDATE pairings SET status = 'consumed' WHERE id = ? AND status = 'approved'",
                   {p.id}));
  HOLT_TRY(tx.commit());
  out.st = collected::state::approved;
  out.deviceID = p.deviceID;
  out.token = std::move(token);
  return out;
}

Result<std::optional<pairing>> Store::pairingByPageID(std::string_view pageID) {
  // Pairings made before page ids have none: an empty id finds nothing.
  if (pageID.empty()) return std::optional<pairing>();
  HOLT_TRY_ASSIGN(auto db, acquire());
  return pairingWhere(*db, "page_id", pageID);
}

Result<approval> Store::approveByPageID(std::string_view pageID, int64_t now,
                                        std::string_view owner, const auditOf<approval>& audit) {
  if (pageID.empty()) return approval{};
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto p, pairingWhere(*db, "page_id", pageID));
  if (!p) return approval{};
  return approve(*db, *p, now, owner, audit);
}

Result<int64_t> Store::countPendingPairings(int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(
      auto r,
      db->run("SELECT count(*) FROM pairings WHERE status = 'pending' AND expires_at > ?", {now}));
  return r.rows.empty() ? 0 : r.rows[0].integer(0);
}

Result<int64_t> Store::purgeExpiredPairings(int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  const int64_t before = now - pairingCollectGrace;
  HOLT_TRY(
      db->run("DELETE FROM devices WHERE token_hash IS NULL AND id IN (SELECT device_id FROM "
              "pairings WHERE status = 'approved' AND expires_at <= ?)",
              {before}));
  HOLT_TRY_ASSIGN(auto gone, db->run("DELETE FROM pairings WHERE expires_at <= ?", {before}));
  HOLT_TRY(db->run("DELETE FROM device_owners WHERE device_id NOT IN (SELECT id FROM devices)"));
  HOLT_TRY(tx.commit());
  return gone.changes;
}

// ---- devices ------------------------------------------------------------------------

Result<std::optional<device>> Store::authenticate(std::string_view tokenHash, int64_t now) {
  HOLT_TRY_ASSIGN(auto found, authenticateOwned(tokenHash, now));
  if (!found) return std::optional<device>();
  return std::optional<device>(std::move(found->dev));
}

Result<std::optional<ownedDevice>> Store::authenticateOwned(std::string_view tokenHash,
                                                            int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  // The owner is the cell after the device's own.
  static const std::string sql =
      "SELECT " + columns(devicesTable) +
      ", (SELECT person FROM device_owners WHERE device_id = devices.id) FROM devices "
      "WHERE token_hash = ? AND revoked_at IS NULL";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(tokenHash)}));
  if (r.rows.empty()) return std::optional<ownedDevice>();
  const sqlRow& row = r.rows[0];
  ownedDevice d{readDevice(row), row.text(row.cells.size() - 1)};
  if (now - d.dev.LastSeenAt < lastSeenInterval) return std::optional<ownedDevice>(std::move(d));
  // Best effort: a full disk must not lock every device out. Of several
  // requests (or managers) finding the time stale at once, one writes.
  auto seen = db->run("UPDATE devices SET last_seen_at = ? WHERE id = ? AND last_seen_at <= ?",
                      {now, d.dev.ID, now - lastSeenInterval});
  if (seen) d.dev.LastSeenAt = now;
  return std::optional<ownedDevice>(std::move(d));
}

Result<std::vector<device>> Store::listDevices() {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, db->run(selectFrom(devicesTable) + " ORDER BY " +
                                  std::string(db->dialect().insertionOrder)));
  std::vector<device> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(readDevice(row));
  return out;
}

Result<std::optional<device>> Store::deviceByID(std::string_view id) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(devicesTable) + " WHERE id = ?";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(id)}));
  if (r.rows.empty()) return std::optional<device>();
  return std::optional<device>(readDevice(r.rows[0]));
}

Result<bool> Store::revokeDevice(std::string_view id, int64_t now,
                                 const std::optional<auditRecord>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto r,
                  db->run("UPDATE devices SET revoked_at = coalesce(revoked_at, ?) WHERE id = ?",
                          {now, std::string(id)}));
  if (r.changes != 1) return false;
  HOLT_TRY(insertAudit(*db, audit));
  HOLT_TRY(tx.commit());
  return true;
}

// ---- servers ------------------------------------------------------------------------

namespace {

// A server with its canonical host, unless the name is taken.
Result<sqlResult> addServer(database& db, const server& s) {
  static const std::string sql = [] {
    std::string insert = insertInto(serversTable);
    insert.insert(insert.find(") VALUES ("), ", host_address");
    return insert.substr(0, insert.size() - 1) + ", ?) ON CONFLICT (name) DO NOTHING";
  }();
  auto values = valuesOf(serversTable, s);
  values.emplace_back(canonicalHost(s.Hostname));
  return db.run(sql, values);
}

}  // namespace

// Bindings are claimed by registration alone (insertServerUnlessHeld,
// bindServer), where a binding taken before is refused.
static Status refuseBound(std::span<const server> list) {
  for (const auto& s : list) {
    if (!s.Binding.empty()) {
      return fail(ErrorKind::invalidInput,
                  "server " + s.Name + " has a binding: register it, not insert it");
    }
  }
  return {};
}

Result<bool> Store::insertServer(server& s) {
  HOLT_TRY(refuseBound(std::span<const server>(&s, 1)));
  HOLT_TRY_ASSIGN(auto id, randomHex(8));
  s.ID = "srv_" + id;
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, addServer(*db, s));
  return r.changes == 1;
}

Result<size_t> Store::insertServers(std::span<server> list) {
  HOLT_TRY(refuseBound(list));
  for (auto& s : list) {
    HOLT_TRY_ASSIGN(auto id, randomHex(8));
    s.ID = "srv_" + id;
  }
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  size_t added = 0;
  for (const auto& s : list) {
    HOLT_TRY_ASSIGN(auto r, addServer(*db, s));
    added += static_cast<size_t>(r.changes);
  }
  HOLT_TRY(tx.commit());
  return added;
}

Result<serverAdded> Store::insertServerUnlessHeld(server& s,
                                                  const std::optional<serverOwner>& owner,
                                                  const std::optional<auditRecord>& audit) {
  HOLT_TRY_ASSIGN(auto id, randomHex(8));
  s.ID = "srv_" + id;
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  serverAdded out;
  static const std::string holder =
      selectFrom(serversTable) +
      " WHERE host_address = ? AND port = ? AND name <> ? AND host_key <> ? ORDER BY name LIMIT 1";
  HOLT_TRY_ASSIGN(auto r, db->run(holder, {canonicalHost(s.Hostname), s.Port, s.Name, s.HostKey}));
  if (!r.rows.empty()) {
    out.result = serverAdded::outcome::addressHeld;
    out.holder = readRecord(serversTable, r.rows[0]);
    return out;
  }
  HOLT_TRY_ASSIGN(auto ins, addServer(*db, s));
  if (ins.changes != 1) {
    out.result = serverAdded::outcome::nameTaken;
    return out;
  }
  if (!s.Binding.empty()) {
    HOLT_TRY_ASSIGN(bool claimed, claimBinding(*db, s.Binding, s.Name, s.CreatedAt));
    if (!claimed) {
      // The transaction goes back: the server is not stored.
      out.result = serverAdded::outcome::bindingTaken;
      return out;
    }
  }
  if (owner) {
    HOLT_TRY(writeServerOwner(*db, s.Name, *owner));
  }
  HOLT_TRY(insertAudit(*db, audit));
  HOLT_TRY(tx.commit());
  return out;
}

Result<std::optional<server>> Store::addressHolder(const server& s) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql =
      selectFrom(serversTable) +
      " WHERE host_address = ? AND port = ? AND name <> ? AND host_key <> ? ORDER BY name LIMIT 1";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {canonicalHost(s.Hostname), s.Port, s.Name, s.HostKey}));
  if (r.rows.empty()) return std::optional<server>();
  return std::optional<server>(readRecord(serversTable, r.rows[0]));
}

Result<std::optional<server>> Store::serverByName(std::string_view name) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(serversTable) + " WHERE name = ?";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(name)}));
  if (r.rows.empty()) return std::optional<server>();
  return std::optional<server>(readRecord(serversTable, r.rows[0]));
}

Result<std::vector<server>> Store::listServers() {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(serversTable) + " ORDER BY name";
  HOLT_TRY_ASSIGN(auto r, db->run(sql));
  std::vector<server> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(readRecord(serversTable, row));
  return out;
}

Result<std::vector<server>> Store::serversAfter(std::string_view after, size_t limit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  // Keyset pagination: each page is one short read by the name's index,
  // in the order the engine sorts names for listServers.
  static const std::string first = selectFrom(serversTable) + " ORDER BY name LIMIT ?";
  static const std::string next =
      selectFrom(serversTable) + " WHERE name > ? ORDER BY name LIMIT ?";
  const auto n = static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX));
  HOLT_TRY_ASSIGN(auto r,
                  after.empty() ? db->run(first, {n}) : db->run(next, {std::string(after), n}));
  std::vector<server> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(readRecord(serversTable, row));
  return out;
}

Result<bool> Store::deleteServer(std::string_view name, int64_t now, const auditOf<server>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  // On PostgreSQL the deletion waits for the issues that hold the row, and
  // the revocation below, a statement of its own, sees what they recorded.
  static const std::string sql =
      "DELETE FROM servers WHERE name = ? RETURNING " + columns(serversTable);
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(name)}));
  if (r.rows.size() != 1) return false;
  HOLT_TRY(db->run("DELETE FROM server_owners WHERE server_name = ?", {std::string(name)}));
  HOLT_TRY(
      db->run("UPDATE certificates SET revoked_at = ? WHERE server_name = ? AND expires_at > ? AND "
              "revoked_at IS NULL",
              {now, std::string(name), now}));
  HOLT_TRY(insertAudit(*db, audit, readRecord(serversTable, r.rows[0])));
  HOLT_TRY(tx.commit());
  return true;
}

Result<serverBound> Store::bindServer(std::string_view name, const std::string& binding,
                                      int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  static const std::string sql = selectFrom(serversTable) + " WHERE name = ?";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(name)}));
  serverBound out;
  if (r.rows.empty()) {
    out.result = serverBound::outcome::notFound;
    return out;
  }
  out.record = readRecord(serversTable, r.rows[0]);
  if (!out.record.Binding.empty()) {
    out.result = serverBound::outcome::alreadyBound;
    return out;
  }
  HOLT_TRY_ASSIGN(bool claimed, claimBinding(*db, binding, out.record.Name, now));
  if (!claimed) {
    out.result = serverBound::outcome::bindingTaken;
    return out;
  }
  HOLT_TRY_ASSIGN(auto set, db->run("UPDATE servers SET binding = ?, updated_at = ? WHERE name = ? "
                                    "AND binding = ''",
                                    {binding, now, std::string(name)}));
  if (set.changes != 1) {
    out.result = serverBound::outcome::alreadyBound;
    return out;
  }
  HOLT_TRY(tx.commit());
  out.record.Binding = binding;
  out.record.UpdatedAt = now;
  return out;
}

Result<bool> Store::bindingEverHeld(const std::string& binding) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r,
                  db->run("SELECT binding FROM server_bindings WHERE binding = ?", {binding}));
  return !r.rows.empty();
}

Result<serverChanged> Store::changeServer(std::string_view name, int64_t now,
                                          const std::function<Result<server>(const server&)>& edit,
                                          bool moveAddress, const auditOf<serverChanged>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  static const std::string read = selectFrom(serversTable) + " WHERE name = ?";
  HOLT_TRY_ASSIGN(auto r, db->run(read, {std::string(name)}));
  serverChanged out;
  if (r.rows.empty()) {
    out.result = serverChanged::outcome::notFound;
    return out;
  }
  out.before = readRecord(serversTable, r.rows[0]);
  auto edited = edit(out.before);
  if (!edited) {
    out.result = serverChanged::outcome::refused;
    out.why = edited.error();
    return out;
  }
  // Only the changeable fields go from the edit to the store.
  out.after = out.before;
  out.after.Tags = edited->Tags;
  out.after.Region = edited->Region;
  out.after.Description = edited->Description;
  out.after.DefaultUser = edited->DefaultUser;
  out.after.HostKey = edited->HostKey;
  out.after.HostKeyAlgorithm = edited->HostKeyAlgorithm;
  out.after.HostKeyFingerprint = edited->HostKeyFingerprint;
  if (out.after == out.before) {
    out.result = serverChanged::outcome::unchanged;
    return out;
  }
  out.after.UpdatedAt = now;
  static const std::string update =
      "UPDATE servers SET tags = ?, region = ?, description = ?, default_user = ?, host_key = ?, "
      "host_key_algorithm = ?, host_key_fingerprint = ?, updated_at = ? WHERE id = ?";
  auto write = [&](const server& s) {
    return db->run(update, {encodeTags(s.Tags), s.Region, s.Description, s.DefaultUser, s.HostKey,
                            s.HostKeyAlgorithm, s.HostKeyFingerprint, now, s.ID});
  };
  if (out.after.HostKey != out.before.HostKey) {
    static const std::string sameAddress = selectFrom(serversTable) +
                                           " WHERE host_address = ? AND port = ? AND name <> ? "
                                           "ORDER BY name";
    HOLT_TRY_ASSIGN(auto others, db->run(sameAddress, {canonicalHost(out.before.Hostname),
                                                       out.before.Port, out.before.Name}));
    for (const auto& row : others.rows) {
      server other = readRecord(serversTable, row);
      if (other.HostKey == out.after.HostKey) continue;
      if (!moveAddress || other.HostKey != out.before.HostKey) {
        out.result = serverChanged::outcome::addressHeld;
        out.holder = std::move(other);
        return out;
      }
      other.HostKey = out.after.HostKey;
      other.HostKeyAlgorithm = out.after.HostKeyAlgorithm;
      other.HostKeyFingerprint = out.after.HostKeyFingerprint;
      HOLT_TRY(write(other));
      out.moved.push_back(other.Name);
    }
  }
  HOLT_TRY_ASSIGN(auto set, write(out.after));
  if (set.changes != 1) {
    out.result = serverChanged::outcome::notFound;
    return out;
  }
  HOLT_TRY(insertAudit(*db, audit, out));
  HOLT_TRY(tx.commit());
  return out;
}

Status Store::setServerOwner(std::string_view name, const serverOwner& owner) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  return writeServerOwner(*db, name, owner);
}

Result<std::optional<serverOwner>> Store::serverOwnerOf(std::string_view name) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(serverOwnersTable) + " WHERE server_name = ?";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(name)}));
  if (r.rows.empty()) return std::optional<serverOwner>();
  auto row = readRecord(serverOwnersTable, r.rows[0]);
  return std::optional<serverOwner>(serverOwner{row.person, row.deviceID});
}

Result<bool> Store::markConnected(std::string_view name, int64_t now,
                                  const std::optional<auditRecord>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto r, db->run("UPDATE servers SET last_connected_at = ? WHERE name = ?",
                                  {now, std::string(name)}));
  if (r.changes != 1) return false;
  HOLT_TRY(insertAudit(*db, audit));
  HOLT_TRY(tx.commit());
  return true;
}

// ---- revocation fetches ------------------------------------------------------------

Result<bool> Store::recordRevocationFetch(std::string_view name, int64_t now, int64_t interval) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, db->run("SELECT s.id, f.fetched_at FROM servers s LEFT JOIN "
                                  "revocation_fetches f ON f.server_id = s.id WHERE s.name = ?",
                                  {std::string(name)}));
  if (r.rows.empty()) return false;
  const std::string id = r.rows[0].text(0);
  auto last = r.rows[0].optInteger(1);
  if (last && *last <= now && now - *last < interval) return true;
  // Of several managers finding the time stale at once, one writes.
  HOLT_TRY(
      db->run("INSERT INTO revocation_fetches (server_id, fetched_at) VALUES (?, ?) "
              "ON CONFLICT (server_id) DO UPDATE SET fetched_at = excluded.fetched_at "
              "WHERE revocation_fetches.fetched_at <= ? OR revocation_fetches.fetched_at > ?",
              {id, now, now - interval, now}));
  return true;
}

Result<std::map<std::string, int64_t>> Store::revocationFetchTimes() {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, db->run("SELECT s.name, f.fetched_at FROM servers s JOIN "
                                  "revocation_fetches f ON f.server_id = s.id"));
  std::map<std::string, int64_t> out;
  for (const auto& row : r.rows) out.emplace(row.text(0), row.integer(1));
  return out;
}

Result<revocationFetchCounts> Store::countRevocationFetches(int64_t staleBefore) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, db->run("SELECT count(*), coalesce(sum(CASE WHEN f.fetched_at < ? "
                                  "THEN 1 ELSE 0 END), 0) FROM servers s JOIN "
                                  "revocation_fetches f ON f.server_id = s.id",
                                  {staleBefore}));
  revocationFetchCounts out;
  if (!r.rows.empty()) {
    out.fetched = r.rows[0].integer(0);
    out.stale = r.rows[0].integer(1);
  }
  return out;
}

// ---- certificates -------------------------------------------------------------------

Result<uint64_t> Store::issueCertificate(const certificateIssue& c, const certificateSigner& sign) {
  auto serial = issuer_ ? issuer_->issue(c, sign) : issueNow(c, sign);
  if (!serial) return fail(whyNotIssued(c, serial.error()));
  return serial;
}

Result<uint64_t> Store::issueNow(const certificateIssue& c, const certificateSigner& sign) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  return db->withNextSerial(issuer::writerFor(c, sign, db->dialect()));
}

Error Store::whyNotIssued(const certificateIssue& c, Error e) {
  // An unreachable or full database has told all there is.
  if (e.kind == ErrorKind::unavailable || e.kind == ErrorKind::storageFull) return e;
  auto db = acquire();
  if (!db) return e;
  auto srv = (*db)->run("SELECT 1 FROM servers WHERE name = ?", {c.serverName});
  if (srv && srv->rows.empty()) {
    return makeError(ErrorKind::notFound, "server " + c.serverName + " was deleted");
  }
  auto dev = (*db)->run("SELECT 1 FROM devices WHERE id = ? AND revoked_at IS NULL", {c.deviceID});
  if (dev && dev->rows.empty()) {
    return makeError(ErrorKind::forbidden, "device " + c.deviceID + " is revoked");
  }
  return e;
}

Result<revocationList> Store::revocations(int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  revocationList out;
  HOLT_TRY_ASSIGN(
      auto keys,
      db->run("SELECT public_key FROM devices WHERE revoked_at IS NOT NULL ORDER BY public_key"));
  for (const auto& row : keys.rows) out.keys.push_back(row.text(0));
  HOLT_TRY_ASSIGN(
      auto serials,
      db->run("SELECT serial FROM certificates WHERE revoked_at IS NOT NULL AND expires_at > ? "
              "ORDER BY serial",
              {now}));
  for (const auto& row : serials.rows) out.serials.push_back(row.integer(0));
  return out;
}

// ---- people, owners and rules ----------------------------------------------------------

Result<std::vector<ownedDevice>> Store::listOwnedDevices() {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, db->run(selectFrom(devicesTable) + " ORDER BY " +
                                  std::string(db->dialect().insertionOrder)));
  HOLT_TRY_ASSIGN(auto owners, db->run(selectFrom(deviceOwnersTable)));
  std::map<std::string, std::string> ownerOf;
  for (const auto& row : owners.rows) {
    auto o = readRecord(deviceOwnersTable, row);
    ownerOf[o.deviceID] = o.person;
  }
  std::vector<ownedDevice> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) {
    ownedDevice d{readDevice(row), {}};
    if (auto it = ownerOf.find(d.dev.ID); it != ownerOf.end()) d.owner = it->second;
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::string> Store::ownerOf(std::string_view deviceID) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r, db->run("SELECT person FROM device_owners WHERE device_id = ?",
                                  {std::string(deviceID)}));
  return r.rows.empty() ? std::string() : r.rows[0].text(0);
}

Result<bool> Store::assignDevice(std::string_view deviceID, std::string_view personName,
                                 const std::optional<auditRecord>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto dev, db->run("SELECT 1 FROM devices WHERE id = ?", {std::string(deviceID)}));
  HOLT_TRY_ASSIGN(auto who,
                  db->run("SELECT 1 FROM people WHERE name = ?", {std::string(personName)}));
  if (dev.rows.empty() || who.rows.empty()) return false;
  static const std::string sql = insertInto(deviceOwnersTable) +
                                 " ON CONFLICT (device_id) DO UPDATE SET person = excluded.person";
  HOLT_TRY(
      db->run(sql, valuesOf(deviceOwnersTable, {std::string(deviceID), std::string(personName)})));
  HOLT_TRY(insertAudit(*db, audit));
  HOLT_TRY(tx.commit());
  return true;
}

Result<bool> Store::addPerson(const person& p, const std::optional<auditRecord>& audit) {
  // The one door for a new person's name: reserved names never get in.
  HOLT_TRY(checkPersonName(p.name));
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  static const std::string sql = insertInto(peopleTable) + " ON CONFLICT (name) DO NOTHING";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, valuesOf(peopleTable, p)));
  if (r.changes != 1) return false;
  HOLT_TRY(insertAudit(*db, audit));
  HOLT_TRY(tx.commit());
  return true;
}

Result<bool> Store::setRole(std::string_view name, std::string_view role,
                            const std::optional<auditRecord>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto r, db->run("UPDATE people SET role = ? WHERE name = ?",
                                  {std::string(role), std::string(name)}));
  if (r.changes != 1) return false;
  HOLT_TRY(insertAudit(*db, audit));
  HOLT_TRY(tx.commit());
  return true;
}

Result<std::optional<person>> Store::personByName(std::string_view name) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(peopleTable) + " WHERE name = ?";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(name)}));
  if (r.rows.empty()) return std::optional<person>();
  return std::optional<person>(readRecord(peopleTable, r.rows[0]));
}

Result<std::vector<person>> Store::listPeople() {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(peopleTable) + " ORDER BY name";
  HOLT_TRY_ASSIGN(auto r, db->run(sql));
  std::vector<person> out;
  for (const auto& row : r.rows) out.push_back(readRecord(peopleTable, row));
  return out;
}

Result<personRemoved> Store::removePerson(std::string_view name, int64_t now,
                                          const auditOf<personRemoved>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  personRemoved out;
  HOLT_TRY_ASSIGN(auto gone, db->run("DELETE FROM people WHERE name = ?", {std::string(name)}));
  if (gone.changes != 1) return out;
  out.found = true;
  HOLT_TRY_ASSIGN(auto devs,
                  db->run("SELECT d.id FROM devices d JOIN device_owners o ON o.device_id = d.id "
                          "WHERE o.person = ? AND d.revoked_at IS NULL ORDER BY d.id",
                          {std::string(name)}));
  for (const auto& row : devs.rows) out.revokedDevices.push_back(row.text(0));
  HOLT_TRY(
      db->run("UPDATE devices SET revoked_at = ? WHERE revoked_at IS NULL AND id IN "
              "(SELECT device_id FROM device_owners WHERE person = ?)",
              {now, std::string(name)}));
  HOLT_TRY(db->run("DELETE FROM access_rules WHERE person = ?", {std::string(name)}));
  HOLT_TRY(insertAudit(*db, audit, out));
  HOLT_TRY(tx.commit());
  return out;
}

Result<bool> Store::addRule(accessRule& r, const auditOf<accessRule>& audit) {
  HOLT_TRY_ASSIGN(auto id, randomHex(4));
  r.id = "rule_" + id;
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto who, db->run("SELECT 1 FROM people WHERE name = ?", {r.person}));
  if (who.rows.empty()) return false;
  static const std::string sql = insertInto(rulesTable);
  HOLT_TRY(db->run(sql, valuesOf(rulesTable, r)));
  HOLT_TRY(insertAudit(*db, audit, r));
  HOLT_TRY(tx.commit());
  return true;
}

Result<bool> Store::removeRule(std::string_view id, const auditOf<accessRule>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  static const std::string sql =
      "DELETE FROM access_rules WHERE id = ? RETURNING " + columns(rulesTable);
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(id)}));
  if (r.rows.size() != 1) return false;
  HOLT_TRY(insertAudit(*db, audit, readRecord(rulesTable, r.rows[0])));
  HOLT_TRY(tx.commit());
  return true;
}

Result<std::vector<accessRule>> Store::rulesOf(std::string_view personName) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql =
      selectFrom(rulesTable) + " WHERE person = ? ORDER BY created_at, id";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(personName)}));
  std::vector<accessRule> out;
  for (const auto& row : r.rows) out.push_back(readRecord(rulesTable, row));
  return out;
}

Result<std::vector<accessRule>> Store::listRules() {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(rulesTable) + " ORDER BY person, created_at, id";
  HOLT_TRY_ASSIGN(auto r, db->run(sql));
  std::vector<accessRule> out;
  for (const auto& row : r.rows) out.push_back(readRecord(rulesTable, row));
  return out;
}

// ---- audit trail ------------------------------------------------------------------

Status Store::appendAudit(const auditRecord& rec) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  return insertAudit(*db, rec);
}

Result<std::vector<auditRecord>> Store::listAudit(std::optional<int64_t> since,
                                                  std::string_view name) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  std::string sql = selectFrom(auditTable) + " WHERE at >= ?";
  std::vector<sqlValue> params{since.value_or(INT64_MIN)};
  if (!name.empty()) {
    sql += " AND (person = ? OR actor = ?)";
    params.emplace_back(std::string(name));
    params.emplace_back(std::string(name));
  }
  sql += " ORDER BY at, " + std::string(db->dialect().insertionOrder);
  HOLT_TRY_ASSIGN(auto r, db->run(sql, params));
  std::vector<auditRecord> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(readRecord(auditTable, row));
  return out;
}

Result<int64_t> Store::pruneAudit(int64_t before, size_t limit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(auto r,
                  db->run("DELETE FROM audit WHERE id IN (SELECT id FROM audit WHERE at < ? "
                          "ORDER BY at LIMIT ?)",
                          {before, static_cast<int64_t>(limit)}));
  return static_cast<int64_t>(r.changes);
}

// ---- access requests -----------------------------------------------------------

Result<bool> Store::createRequest(accessRequest& r, int64_t maxPending,
                                  const auditOf<accessRequest>& audit) {
  HOLT_TRY_ASSIGN(auto id, randomHex(8));
  r.ID = "req_" + id;
  r.State = "pending";
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto pending,
                  db->run("SELECT COUNT(*) FROM access_requests WHERE device_id = ? AND state = ?",
                          {r.DeviceID, std::string("pending")}));
  if (!pending.rows.empty() && pending.rows[0].integer(0) >= maxPending) return false;
  static const std::string sql = insertInto(requestsTable);
  HOLT_TRY(db->run(sql, valuesOf(requestsTable, r)));
  HOLT_TRY(insertAudit(*db, audit, r));
  HOLT_TRY(tx.commit());
  return true;
}

Result<std::optional<accessRequest>> Store::requestByID(std::string_view id) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(requestsTable) + " WHERE id = ?";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(id)}));
  if (r.rows.empty()) return std::optional<accessRequest>();
  return std::optional<accessRequest>(readRecord(requestsTable, r.rows[0]));
}

Result<std::vector<accessRequest>> Store::listRequests(std::string_view deviceID) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string all = selectFrom(requestsTable) + " ORDER BY created_at, id";
  static const std::string ofDevice =
      selectFrom(requestsTable) + " WHERE device_id = ? ORDER BY created_at, id";
  HOLT_TRY_ASSIGN(auto r,
                  deviceID.empty() ? db->run(all) : db->run(ofDevice, {std::string(deviceID)}));
  std::vector<accessRequest> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(readRecord(requestsTable, row));
  return out;
}

// A grant holds for the server it was asked for: one registered under the
// same name after the request (the old one deleted) is another server, and
// the grant does not reach it.
constexpr const char* liveGrantsSelect =
    "SELECT r.id, r.server, r.login, r.ends_at, r.person FROM access_requests r "
    "JOIN servers s ON s.name = r.server AND s.created_at <= r.created_at "
    "WHERE r.state = ? AND r.ends_at > ? AND ";

Result<std::vector<liveGrant>> Store::liveGrantsOf(std::string_view personName, int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = std::string(liveGrantsSelect) + "r.person = ?";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string("approved"), now, std::string(personName)}));
  std::vector<liveGrant> out;
  for (const auto& row : r.rows) {
    out.push_back({row.text(0), row.text(1), row.text(2), row.integer(3)});
  }
  return out;
}

Result<std::vector<std::pair<std::string, liveGrant>>> Store::liveGrantsFor(
    std::string_view serverName, int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql =
      std::string(liveGrantsSelect) + "r.server = ? ORDER BY r.person, r.id";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string("approved"), now, std::string(serverName)}));
  std::vector<std::pair<std::string, liveGrant>> out;
  for (const auto& row : r.rows) {
    out.emplace_back(row.text(4), liveGrant{row.text(0), row.text(1), row.text(2), row.integer(3)});
  }
  return out;
}

Result<requestDecided> Store::decideRequest(std::string_view id, requestStep step,
                                            std::string_view by, int64_t now,
                                            const auditOf<accessRequest>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  requestDecided out;
  static const std::string read = selectFrom(requestsTable) + " WHERE id = ?";
  HOLT_TRY_ASSIGN(auto found, db->run(read, {std::string(id)}));
  if (found.rows.empty()) {
    out.result = requestDecided::outcome::notFound;
    return out;
  }
  out.record = readRecord(requestsTable, found.rows[0]);
  accessRequest& r = out.record;
  const std::string was = r.State;
  const bool live = r.State == "approved" && r.EndsAt > now;
  switch (step) {
    case requestStep::approve:
    case requestStep::deny:
      if (r.State != "pending") {
        out.result = requestDecided::outcome::wrongState;
        return out;
      }
      r.State = step == requestStep::approve ? "approved" : "denied";
      r.EndsAt = step == requestStep::approve ? now + r.Duration : 0;
      break;
    case requestStep::revoke:
      if (!live) {
        out.result = requestDecided::outcome::wrongState;
        return out;
      }
      r.State = "ended";
      r.EndsAt = now;
      break;
  }
  r.DecidedBy = std::string(by);
  r.DecidedAt = now;
  HOLT_TRY_ASSIGN(auto changed,
                  db->run("UPDATE access_requests SET state = ?, decided_by = ?, decided_at = ?, "
                          "ends_at = ? WHERE id = ? AND state = ?",
                          {r.State, r.DecidedBy, r.DecidedAt, r.EndsAt, r.ID, was}));
  if (changed.changes != 1) {
    out.result = requestDecided::outcome::wrongState;
    return out;
  }
  HOLT_TRY(insertAudit(*db, audit, r));
  HOLT_TRY(tx.commit());
  out.result = requestDecided::outcome::done;
  return out;
}

Result<std::vector<accessRequest>> Store::endPassedGrants(int64_t now,
                                                          const auditOf<accessRequest>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  // Most calls find none and only read.
  static const std::string passed =
      selectFrom(requestsTable) + " WHERE state = ? AND ends_at <= ? ORDER BY ends_at, id";
  HOLT_TRY_ASSIGN(auto seen, db->run(passed, {std::string("approved"), now}));
  std::vector<accessRequest> out;
  if (seen.rows.empty()) return out;
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  // Read again under the write lock: another manager may have ended them.
  HOLT_TRY_ASSIGN(auto rows, db->run(passed, {std::string("approved"), now}));
  for (const auto& row : rows.rows) {
    accessRequest r = readRecord(requestsTable, row);
    HOLT_TRY(db->run("UPDATE access_requests SET state = ? WHERE id = ? AND state = ?",
                     {std::string("ended"), r.ID, std::string("approved")}));
    r.State = "ended";
    HOLT_TRY(insertAudit(*db, audit, r));
    out.push_back(std::move(r));
  }
  HOLT_TRY(tx.commit());
  return out;
}

// ---- console ------------------------------------------------------------------------

namespace {

// The condition that a console link or session's device is still an active
// device of its person and that person still an admin, for a row of `t`.
std::string heldByAnAdmin(std::string_view t) {
  const std::string row(t);
  return "EXISTS (SELECT 1 FROM devices JOIN device_owners ON device_owners.device_id = "
         "devices.id JOIN people ON people.name = device_owners.person WHERE devices.id = " +
         row + ".device_id AND devices.revoked_at IS NULL AND device_owners.person = " + row +
         ".person AND people.role = 'admin')";
}

}  // namespace

Status Store::addConsoleLink(const consoleGrant& link, const auditRecord& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY(db->run("DELETE FROM console_links WHERE expires_at <= ?", {link.createdAt}));
  HOLT_TRY(db->run("DELETE FROM console_sessions WHERE expires_at <= ?", {link.createdAt}));
  HOLT_TRY(db->run(insertInto(consoleLinksTable), valuesOf(consoleLinksTable, link)));
  HOLT_TRY(insertAudit(*db, audit));
  return tx.commit();
}

Result<consoleSignIn> Store::signInConsole(std::string_view linkDigest,
                                           const std::string& sessionDigest, int64_t now,
                                           const auditOf<consoleGrant>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  static const std::string select = selectFrom(consoleLinksTable) + " WHERE digest = ?";
  static const std::string held =
      "SELECT 1 FROM console_links WHERE digest = ? AND " + heldByAnAdmin("console_links");
  HOLT_TRY_ASSIGN(auto found, db->run(select, {std::string(linkDigest)}));
  consoleSignIn out;
  if (found.rows.empty()) return out;
  const consoleGrant link = readRecord(consoleLinksTable, found.rows[0]);
  HOLT_TRY_ASSIGN(auto admin, db->run(held, {std::string(linkDigest)}));
  HOLT_TRY(db->run("DELETE FROM console_links WHERE digest = ?", {std::string(linkDigest)}));
  if (now >= link.expiresAt) {
    out.outcome = signInOutcome::expired;
  } else if (admin.rows.empty()) {
    out.outcome = signInOutcome::notAdmin;
  } else {
    out.outcome = signInOutcome::signedIn;
    out.session = {sessionDigest, link.person, link.deviceID, now, now + consoleSessionLifetime};
    HOLT_TRY(
        db->run(insertInto(consoleSessionsTable), valuesOf(consoleSessionsTable, out.session)));
    HOLT_TRY(insertAudit(*db, audit, out.session));
  }
  HOLT_TRY(tx.commit());
  return out;
}

Result<std::optional<consoleGrant>> Store::consoleSession(std::string_view digest, int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(consoleSessionsTable) +
                                 " WHERE digest = ? AND expires_at > ? AND " +
                                 heldByAnAdmin("console_sessions");
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {std::string(digest), now}));
  if (r.rows.empty()) return std::optional<consoleGrant>();
  return std::optional<consoleGrant>(readRecord(consoleSessionsTable, r.rows[0]));
}

Result<bool> Store::endConsoleSession(std::string_view digest,
                                      const std::optional<auditRecord>& audit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  writeTransaction tx(*db);
  HOLT_TRY(tx.begin());
  HOLT_TRY_ASSIGN(auto r,
                  db->run("DELETE FROM console_sessions WHERE digest = ?", {std::string(digest)}));
  if (r.changes != 1) return false;
  HOLT_TRY(insertAudit(*db, audit));
  HOLT_TRY(tx.commit());
  return true;
}

Result<std::vector<pairing>> Store::pendingPairings(int64_t now, size_t limit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  static const std::string sql = selectFrom(pairingsTable) +
                                 " WHERE status = 'pending' AND expires_at > ? ORDER BY "
                                 "created_at, id LIMIT ?";
  HOLT_TRY_ASSIGN(auto r, db->run(sql, {now, static_cast<int64_t>(limit)}));
  std::vector<pairing> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(readRecord(pairingsTable, row));
  return out;
}

Result<std::map<std::string, int64_t>> Store::consoleCounts(int64_t now) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  HOLT_TRY_ASSIGN(
      auto r,
      db->run("SELECT (SELECT count(*) FROM people), (SELECT count(*) FROM people WHERE role = "
              "'admin'), (SELECT count(*) FROM devices WHERE revoked_at IS NULL AND token_hash "
              "IS NOT NULL), (SELECT count(*) FROM servers), (SELECT count(*) FROM pairings "
              "WHERE status = 'pending' AND expires_at > ?), (SELECT count(*) FROM "
              "access_rules)",
              {now}));
  std::map<std::string, int64_t> out;
  const char* names[] = {"people", "admins", "devices", "servers", "pairings", "rules"};
  for (size_t i = 0; i < std::size(names); ++i) out[names[i]] = r.rows.at(0).integer(i);
  return out;
}

namespace {

// `text` for a LIKE pattern with "\\" as its escape character.
std::string likeEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::vector<auditRecord>> Store::auditPage(const auditQuery& q, size_t limit) {
  HOLT_TRY_ASSIGN(auto db, acquire());
  std::string sql = selectFrom(auditTable) + " WHERE 1 = 1";
  std::vector<sqlValue> params;
  if (!q.person.empty()) {
    sql += " AND (person = ? OR actor = ?)";
    params.emplace_back(q.person);
    params.emplace_back(q.person);
  }
  if (!q.event.empty()) {
    sql += " AND event = ?";
    params.emplace_back(q.event);
  }
  if (!q.server.empty()) {
    // The member as auditLine writes it: sorted keys, no spaces.
    std::string member = "\"server\":";
    json::appendQuoted(member, q.server);
    sql += " AND line LIKE ? ESCAPE '\\'";
    params.emplace_back("%" + likeEscaped(member) + "%");
  }
  if (q.since) {
    sql += " AND at >= ?";
    params.emplace_back(*q.since);
  }
  if (q.until) {
    sql += " AND at < ?";
    params.emplace_back(*q.until);
  }
  if (q.beforeAt) {
    sql += " AND (at < ? OR (at = ? AND id < ?))";
    params.emplace_back(*q.beforeAt);
    params.emplace_back(*q.beforeAt);
    params.emplace_back(q.beforeID);
  }
  sql += " ORDER BY at DESC, id DESC LIMIT ?";
  params.emplace_back(static_cast<int64_t>(limit));
  HOLT_TRY_ASSIGN(auto r, db->run(sql, params));
  std::vector<auditRecord> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) out.push_back(readRecord(auditTable, row));
  return out;
}

}  // namespace holt::managerd
