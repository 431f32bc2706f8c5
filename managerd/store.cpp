#include "managerd/store.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "managerd/util.h"

namespace holt::managerd {

namespace {

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS counters (
  name  TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id           TEXT PRIMARY KEY,
  name         TEXT NOT NULL,
  public_key   TEXT NOT NULL,
  fingerprint  TEXT NOT NULL,
  token_hash   TEXT UNIQUE,
  created_at   INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  revoked_at   INTEGER
);
CREATE TABLE IF NOT EXISTS pairings (
  id          TEXT PRIMARY KEY,
  code        TEXT NOT NULL,
  device_name TEXT NOT NULL,
  public_key  TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  status      TEXT NOT NULL,
  device_id   TEXT,
  created_at  INTEGER NOT NULL,
  expires_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pairings_by_code ON pairings (code);
CREATE TABLE IF NOT EXISTS servers (
  id                   TEXT PRIMARY KEY,
  name                 TEXT NOT NULL UNIQUE,
  hostname             TEXT NOT NULL,
  port                 INTEGER NOT NULL,
  default_user         TEXT NOT NULL,
  provider             TEXT NOT NULL,
  region               TEXT NOT NULL,
  description          TEXT NOT NULL,
  host_key_algorithm   TEXT NOT NULL,
  host_key             TEXT NOT NULL,
  host_key_fingerprint TEXT NOT NULL,
  tags                 TEXT NOT NULL,
  created_at           INTEGER NOT NULL,
  updated_at           INTEGER NOT NULL,
  last_connected_at    INTEGER
);
CREATE TABLE IF NOT EXISTS certificates (
  serial      INTEGER PRIMARY KEY,
  device_id   TEXT NOT NULL,
  server_name TEXT NOT NULL,
  principal   TEXT NOT NULL,
  issued_at   INTEGER NOT NULL,
  expires_at  INTEGER NOT NULL
);
PRAGMA user_version = 1;
)sql";

// Added to databases made before the approval page had an id of its own.
constexpr const char* pageIDColumn = "ALTER TABLE pairings ADD COLUMN page_id TEXT";
constexpr const char* pairingIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS pairings_by_page ON pairings (page_id);
CREATE INDEX IF NOT EXISTS pairings_by_expiry ON pairings (expires_at);
)sql";

Error dbError(sqlite3* db, std::string_view what) {
  return makeError("database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement, finalized on every path.
class stmt {
 public:
  stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~stmt() { sqlite3_finalize(st_); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  stmt& bindNull(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
  }
  // True for a row, false when done; an error otherwise.
  Result<bool> step() {
    if (rc_ != SQLITE_OK) return fail(dbError(db_, "prepare"));
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(dbError(db_, "step"));
  }
  // Runs a statement that returns no rows.
  Status exec() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }
  std::string text(int i) const {
    auto p = sqlite3_column_text(st_, i);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(st_, i)));
  }
  int64_t integer(int i) const { return sqlite3_column_int64(st_, i); }
  std::optional<int64_t> optInteger(int i) const {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
    return integer(i);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

Status execAll(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : "unknown error";
    sqlite3_free(msg);
    return fail("database: " + text);
  }
  return {};
}

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class transaction {
 public:
  explicit transaction(sqlite3* db) : db_(db) {}
  ~transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  Status begin() {
    auto s = execAll(db_, "BEGIN IMMEDIATE");
    if (s) open_ = true;
    return s;
  }
  Status commit() {
    auto s = execAll(db_, "COMMIT");
    if (s) open_ = false;
    return s;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

constexpr const char* deviceColumns =
    "id, name, fingerprint, public_key, created_at, last_seen_at, revoked_at";

device readDevice(const stmt& st) {
  device d;
  d.ID = st.text(0);
  d.Name = st.text(1);
  d.Fingerprint = st.text(2);
  d.PublicKey = st.text(3);
  d.CreatedAt = st.integer(4);
  d.LastSeenAt = st.integer(5);
  d.RevokedAt = st.optInteger(6);
  d.Status = d.RevokedAt ? "revoked" : "active";
  return d;
}

constexpr const char* serverColumns =
    "id, name, hostname, port, default_user, provider, region, description, "
    "host_key_algorithm, host_key, host_key_fingerprint, tags, created_at, updated_at, "
    "last_connected_at";

std::string encodeTags(const std::vector<std::string>& tags) {
  return nlohmann::json(tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> decodeTags(const std::string& text) {
  std::vector<std::string> out;
  try {
    auto j = nlohmann::json::parse(text);
    for (const auto& t : j) {
      if (t.is_string()) out.push_back(t.get<std::string>());
    }
  } catch (const std::exception&) {
    // Written by us; a damaged value reads as no tags.
  }
  return out;
}

server readServer(const stmt& st) {
  server s;
  s.ID = st.text(0);
  s.Name = st.text(1);
  s.Hostname = st.text(2);
  s.Port = st.integer(3);
  s.DefaultUser = st.text(4);
  s.Provider = st.text(5);
  s.Region = st.text(6);
  s.Description = st.text(7);
  s.HostKeyAlgorithm = st.text(8);
  s.HostKey = st.text(9);
  s.HostKeyFingerprint = st.text(10);
  s.Tags = decodeTags(st.text(11));
  s.CreatedAt = st.integer(12);
  s.UpdatedAt = st.integer(13);
  s.LastConnectedAt = st.optInteger(14);
  return s;
}

constexpr const char* pairingColumns =
    "id, code, device_name, public_key, fingerprint, status, device_id, created_at, expires_at, "
    "page_id";

pairing readPairing(const stmt& st) {
  pairing p;
  p.id = st.text(0);
  p.code = st.text(1);
  p.deviceName = st.text(2);
  p.publicKey = st.text(3);
  p.fingerprint = st.text(4);
  p.status = st.text(5);
  p.deviceID = st.text(6);
  p.createdAt = st.integer(7);
  p.expiresAt = st.integer(8);
  p.pageID = st.text(9);
  return p;
}

Result<bool> hasColumn(sqlite3* db, const char* table, std::string_view column) {
  std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?";
  stmt st(db, sql.c_str());
  st.bind(1, column);
  return st.step();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail("open database " + path + ": " + msg);
  }
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 10000);
  auto s = execAll(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  if (!s) return fail(wrap("open database " + path + ": %w", s.error()));
  s = execAll(db, schema);
  if (!s) return fail(wrap("create schema in " + path + ": %w", s.error()));
  if (auto has = hasColumn(db, "pairings", "page_id"); !has) {
    return fail(wrap("read schema of " + path + ": %w", has.error()));
  } else if (!*has) {
    s = execAll(db, pageIDColumn);
    if (!s) return fail(wrap("update schema in " + path + ": %w", s.error()));
  }
  s = execAll(db, pairingIndexes);
  if (!s) return fail(wrap("create schema in " + path + ": %w", s.error()));
  return store;
}

Store::~Store() { sqlite3_close(db_); }

Result<std::optional<std::string>> Store::setting(std::string_view key) {
  std::lock_guard lock(mu_);
  stmt st(db_, "SELECT value FROM settings WHERE key = ?");
  st.bind(1, key);
  auto row = st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st.text(0));
}

Status Store::setSetting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  stmt st(db_,
          "INSERT INTO settings (key, value) VALUES (?, ?) "
          "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  st.bind(1, key).bind(2, value);
  return st.exec();
}

Result<pairing> Store::createPairing(std::string_view deviceName, std::string_view publicKey,
                                     std::string_view fingerprint, int64_t now) {
  std::lock_guard lock(mu_);
  transaction tx(db_);
  if (auto s = tx.begin(); !s) return fail(s.error());
  pairing p;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 50) return fail("no free pairing code");
    auto code = randomPairingCode();
    if (!code) return fail(code.error());
    stmt st(db_,
            "SELECT 1 FROM pairings WHERE code = ? AND status = 'pending' AND expires_at > ?");
    st.bind(1, *code).bind(2, now);
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) {
      p.code = *code;
      break;
    }
  }
  auto id = randomHex(16);
  if (!id) return fail(id.error());
  p.id = *id;
  auto pageID = randomHex(16);
  if (!pageID) return fail(pageID.error());
  p.pageID = *pageID;
  p.deviceName = deviceName;
  p.publicKey = publicKey;
  p.fingerprint = fingerprint;
  p.status = "pending";
  p.createdAt = now;
  p.expiresAt = now + pairingLifetime;
  stmt ins(db_,
           "INSERT INTO pairings (id, code, device_name, public_key, fingerprint, status, "
           "created_at, expires_at, page_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ins.bind(1, p.id).bind(2, p.code).bind(3, p.deviceName).bind(4, p.publicKey);
  ins.bind(5, p.fingerprint).bind(6, p.status).bind(7, p.createdAt).bind(8, p.expiresAt);
  ins.bind(9, p.pageID);
  if (auto s = ins.exec(); !s) return fail(s.error());
  if (auto s = tx.commit(); !s) return fail(s.error());
  return p;
}

Result<std::optional<pairing>> Store::pairingWhere(std::string_view column,
                                                   std::string_view value) {
  // Among pairings sharing a code, the pending one with the latest expiry
  // comes first.
  std::string sql = std::string("SELECT ") + pairingColumns + " FROM pairings WHERE " +
                    std::string(column) +
                    " = ? ORDER BY status = 'pending' DESC, expires_at DESC LIMIT 1";
  stmt st(db_, sql.c_str());
  st.bind(1, value);
  auto row = st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<pairing>();
  return std::optional<pairing>(readPairing(st));
}

Result<std::optional<pairing>> Store::pairingByID(std::string_view id) {
  std::lock_guard lock(mu_);
  return pairingWhere("id", id);
}

Result<approval> Store::approve(const pairing& p, int64_t now) {
  approval out;
  if (p.status != "pending") {
    out.outcome = approveOutcome::alreadyDone;
    return out;
  }
  if (now >= p.expiresAt) {
    out.outcome = approveOutcome::expired;
    return out;
  }
  transaction tx(db_);
  if (auto s = tx.begin(); !s) return fail(s.error());
  auto id = randomHex(8);
  if (!id) return fail(id.error());
  device d;
  d.ID = "dev_" + *id;
  d.Name = p.deviceName;
  d.Fingerprint = p.fingerprint;
  d.PublicKey = p.publicKey;
  d.CreatedAt = now;
  d.LastSeenAt = now;
  d.Status = "active";
  // Another process may have approved it since we read it.
  stmt upd(db_,
           "UPDATE pairings SET status = 'approved', device_id = ? "
           "WHERE id = ? AND status = 'pending'");
  upd.bind(1, d.ID).bind(2, p.id);
  if (auto s = upd.exec(); !s) return fail(s.error());
  if (sqlite3_changes(db_) != 1) {
    out.outcome = approveOutcome::alreadyDone;
    return out;
  }
  stmt ins(db_,
           "INSERT INTO devices (id, name, public_key, fingerprint, token_hash, created_at, "
           "last_seen_at) VALUES (?, ?, ?, ?, NULL, ?, ?)");
  ins.bind(1, d.ID).bind(2, d.Name).bind(3, d.PublicKey).bind(4, d.Fingerprint);
  ins.bind(5, d.CreatedAt).bind(6, d.LastSeenAt);
  if (auto s = ins.exec(); !s) return fail(s.error());
  if (auto s = tx.commit(); !s) return fail(s.error());
  out.outcome = approveOutcome::approved;
  out.dev = d;
  return out;
}

Result<approval> Store::approveByID(std::string_view id, int64_t now) {
  std::lock_guard lock(mu_);
  auto p = pairingWhere("id", id);
  if (!p) return fail(p.error());
  if (!*p) return approval{};
  return approve(**p, now);
}

Result<approval> Store::approveByCode(std::string_view code, int64_t now) {
  std::lock_guard lock(mu_);
  std::string key = normalizePairingCode(code);
  if (key.size() != 6) return approval{};
  key.insert(3, "-");
  auto p = pairingWhere("code", key);
  if (!p) return fail(p.error());
  if (!*p) return approval{};
  return approve(**p, now);
}

Result<collected> Store::collect(std::string_view id, int64_t now) {
  std::lock_guard lock(mu_);
  collected out;
  transaction tx(db_);
  if (auto s = tx.begin(); !s) return fail(s.error());
  auto found = pairingWhere("id", id);
  if (!found) return fail(found.error());
  if (!*found) return out;
  const pairing& p = **found;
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
  auto token = randomToken(32);
  if (!token) return fail(token.error());
  stmt dev(db_, "UPDATE devices SET token_hash = ? WHERE id = ? AND token_hash IS NULL");
  dev.bind(1, sha256Hex(*token)).bind(2, p.deviceID);
  if (auto s = dev.exec(); !s) return fail(s.error());
  if (sqlite3_changes(db_) != 1) return fail("device " + p.deviceID + " of pairing is missing");
  stmt upd(db_, "UPDATE pairings SET status = 'consumed' WHERE id = ? AND status = 'approved'");
  upd.bind(1, p.id);
  if (auto s = upd.exec(); !s) return fail(s.error());
  if (auto s = tx.commit(); !s) return fail(s.error());
  out.st = collected::state::approved;
  out.deviceID = p.deviceID;
  out.token = std::move(*token);
  return out;
}

Result<std::optional<pairing>> Store::pairingByPageID(std::string_view pageID) {
  std::lock_guard lock(mu_);
  return pairingWhere("page_id", pageID);
}

Result<approval> Store::approveByPageID(std::string_view pageID, int64_t now) {
  std::lock_guard lock(mu_);
  auto p = pairingWhere("page_id", pageID);
  if (!p) return fail(p.error());
  if (!*p) return approval{};
  return approve(**p, now);
}

Result<int64_t> Store::countPendingPairings(int64_t now) {
  std::lock_guard lock(mu_);
  stmt st(db_, "SELECT count(*) FROM pairings WHERE status = 'pending' AND expires_at > ?");
  st.bind(1, now);
  auto row = st.step();
  if (!row) return fail(row.error());
  return *row ? st.integer(0) : 0;
}

Result<int64_t> Store::purgeExpiredPairings(int64_t now) {
  std::lock_guard lock(mu_);
  transaction tx(db_);
  if (auto s = tx.begin(); !s) return fail(s.error());
  stmt orphans(db_,
               "DELETE FROM devices WHERE token_hash IS NULL AND id IN (SELECT device_id FROM "
               "pairings WHERE status = 'approved' AND expires_at <= ?)");
  orphans.bind(1, now - pairingCollectGrace);
  if (auto s = orphans.exec(); !s) return fail(s.error());
  stmt gone(db_, "DELETE FROM pairings WHERE expires_at <= ?");
  gone.bind(1, now - pairingCollectGrace);
  if (auto s = gone.exec(); !s) return fail(s.error());
  int64_t removed = sqlite3_changes(db_);
  if (auto s = tx.commit(); !s) return fail(s.error());
  return removed;
}

Result<std::optional<device>> Store::authenticate(std::string_view tokenHash, int64_t now) {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + deviceColumns +
                    " FROM devices WHERE token_hash = ? AND revoked_at IS NULL";
  stmt st(db_, sql.c_str());
  st.bind(1, tokenHash);
  auto row = st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<device>();
  device d = readDevice(st);
  // Best effort: a full disk must not lock every device out.
  stmt touch(db_, "UPDATE devices SET last_seen_at = ? WHERE id = ?");
  touch.bind(1, now).bind(2, d.ID);
  if (touch.exec()) d.LastSeenAt = now;
  return std::optional<device>(std::move(d));
}

Result<std::vector<device>> Store::listDevices() {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + deviceColumns + " FROM devices ORDER BY rowid";
  stmt st(db_, sql.c_str());
  std::vector<device> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(readDevice(st));
  }
  return out;
}

Result<std::optional<device>> Store::deviceByID(std::string_view id) {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + deviceColumns + " FROM devices WHERE id = ?";
  stmt st(db_, sql.c_str());
  st.bind(1, id);
  auto row = st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<device>();
  return std::optional<device>(readDevice(st));
}

Result<bool> Store::revokeDevice(std::string_view id, int64_t now) {
  std::lock_guard lock(mu_);
  stmt st(db_, "UPDATE devices SET revoked_at = coalesce(revoked_at, ?) WHERE id = ?");
  st.bind(1, now).bind(2, id);
  if (auto s = st.exec(); !s) return fail(s.error());
  return sqlite3_changes(db_) == 1;
}

Result<bool> Store::insertServer(server& s) {
  std::lock_guard lock(mu_);
  auto id = randomHex(8);
  if (!id) return fail(id.error());
  s.ID = "srv_" + *id;
  stmt st(db_,
          "INSERT INTO servers (id, name, hostname, port, default_user, provider, region, "
          "description, host_key_algorithm, host_key, host_key_fingerprint, tags, created_at, "
          "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (name) DO NOTHING");
  st.bind(1, s.ID).bind(2, s.Name).bind(3, s.Hostname).bind(4, s.Port).bind(5, s.DefaultUser);
  st.bind(6, s.Provider).bind(7, s.Region).bind(8, s.Description).bind(9, s.HostKeyAlgorithm);
  st.bind(10, s.HostKey).bind(11, s.HostKeyFingerprint).bind(12, encodeTags(s.Tags));
  st.bind(13, s.CreatedAt).bind(14, s.UpdatedAt);
  if (auto r = st.exec(); !r) return fail(r.error());
  return sqlite3_changes(db_) == 1;
}

Result<std::optional<server>> Store::serverByName(std::string_view name) {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + serverColumns + " FROM servers WHERE name = ?";
  stmt st(db_, sql.c_str());
  st.bind(1, name);
  auto row = st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<server>();
  return std::optional<server>(readServer(st));
}

Result<std::vector<server>> Store::listServers() {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + serverColumns + " FROM servers ORDER BY name";
  stmt st(db_, sql.c_str());
  std::vector<server> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(readServer(st));
  }
  return out;
}

Result<bool> Store::deleteServer(std::string_view name) {
  std::lock_guard lock(mu_);
  stmt st(db_, "DELETE FROM servers WHERE name = ?");
  st.bind(1, name);
  if (auto s = st.exec(); !s) return fail(s.error());
  return sqlite3_changes(db_) == 1;
}

Result<bool> Store::markConnected(std::string_view name, int64_t now) {
  std::lock_guard lock(mu_);
  stmt st(db_, "UPDATE servers SET last_connected_at = ? WHERE name = ?");
  st.bind(1, now).bind(2, name);
  if (auto s = st.exec(); !s) return fail(s.error());
  return sqlite3_changes(db_) == 1;
}

Result<uint64_t> Store::nextSerial() {
  std::lock_guard lock(mu_);
  stmt st(db_,
          "INSERT INTO counters (name, value) VALUES ('certificate_serial', 1) "
          "ON CONFLICT (name) DO UPDATE SET value = value + 1 RETURNING value");
  auto row = st.step();
  if (!row) return fail(row.error());
  if (!*row) return fail("database: no serial returned");
  uint64_t v = static_cast<uint64_t>(st.integer(0));
  // Let the statement finish so the write is committed.
  if (auto done = st.step(); !done) return fail(done.error());
  return v;
}

Status Store::recordCertificate(uint64_t serial, std::string_view deviceID,
                                std::string_view serverName, std::string_view principal,
                                int64_t issuedAt, int64_t expiresAt) {
  std::lock_guard lock(mu_);
  stmt st(db_,
          "INSERT INTO certificates (serial, device_id, server_name, principal, issued_at, "
          "expires_at) VALUES (?, ?, ?, ?, ?, ?)");
  st.bind(1, static_cast<int64_t>(serial)).bind(2, deviceID).bind(3, serverName);
  st.bind(4, principal).bind(5, issuedAt).bind(6, expiresAt);
  return st.exec();
}

}  // namespace holt::managerd
