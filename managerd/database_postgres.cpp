// The PostgreSQL engine (libpq): one connection to a database that several
// manager processes may share. Writers serialise on a transaction-scoped
// advisory lock, and certificate serials come from a sequence; a
// certificate's records are sent in one pipeline and commit together.
//
// A connection the server has closed (a restart, pg_terminate_backend, an
// idle timeout) is made again, and a statement is sent again, only where
// that cannot run it twice:
// - before each statement outside a transaction, an idle connection with
//   input waiting is made again: the server sends nothing unasked on an
//   idle connection but its farewell, so a closed one is found and made
//   again before the statement is sent at all;
// - a SELECT outside a transaction whose connection broke while it ran is
//   sent once more on a new connection: it changed nothing (the one
//   exception, nextval(), only skips a serial number, which is allowed);
// - anything else on a broken connection fails: a write may have committed
//   before the connection broke, and a transaction's earlier statements
//   are gone with its connection (a new connection is made when the next
//   transaction or statement begins, never in the middle of one).
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <map>
#include <string>
#include <span>
#include <type_traits>
#include <vector>

#include "managerd/database.h"

namespace holt::managerd {

namespace {

constexpr sqlDialect postgresDialect{"BIGINT",
                                     "ADD COLUMN IF NOT EXISTS",
                                     "seq",
                                     "seq BIGINT GENERATED ALWAYS AS IDENTITY",
                                     " FOR KEY SHARE",
                                     " FOR SHARE"};

// The advisory lock key of the manager's writers ("holt" and a number).
constexpr int64_t writeLockKey = 0x686f6c7400000002;

// The error class of a full disk ("disk_full").
constexpr std::string_view diskFullState = "53100";

// Whether an error's SQLSTATE says the database is unavailable for now:
// a connection failure (class 08), too many connections or out of memory
// (53300, 53200), a server shutting down or starting (57P01-57P03), a wait
// for a lock or a statement past its bound (55P03, 57014), or a deadlock
// or serialization failure (40P01, 40001), each worth trying again.
bool unavailableState(std::string_view state) {
  return state.starts_with("08") || state == "53300" || state == "53200" || state == "57P01" ||
         state == "57P02" || state == "57P03" || state == "55P03" || state == "57014" ||
         state == "40P01" || state == "40001";
}

// How long connecting and waiting for a lock may take, unless the connection's URL says otherwise:
// below the bound of a request (managerd/store.h).
constexpr const char* connectTimeout = "5";
constexpr const char* sessionOptions = "-c lock_timeout=5000";

// Type oids of the integer types (pg_type.h).
constexpr Oid int8Oid = 20, int2Oid = 21, int4Oid = 23;

// A server message on one line.
std::string trimmed(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s.empty() ? "unknown error" : s;
}

// "?" markers to "$1", "$2", ...; quoted literals and identifiers are left
// alone.
std::string numberParameters(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$' + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// One result, cleared on every path.
class pgResult {
 public:
  explicit pgResult(PGresult* r) : r_(r) {}
  ~pgResult() { PQclear(r_); }
  pgResult(const pgResult&) = delete;
  pgResult& operator=(const pgResult&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

// Parameters as libpq takes them: C strings, NULL for NULL.
class pgParams {
 public:
  static Result<pgParams> of(std::span<const sqlValue> params) {
    pgParams out;
    out.storage_.resize(params.size());
    out.values_.resize(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      if (auto n = std::get_if<int64_t>(&params[i])) {
        out.storage_[i] = std::to_string(*n);
        out.values_[i] = out.storage_[i].c_str();
      } else if (auto s = std::get_if<std::string>(&params[i])) {
        // libpq takes C strings: a NUL would silently cut the text short.
        if (s->find('\0') != std::string::npos) return fail("database: text holds a NUL byte");
        out.values_[i] = s->c_str();
      } else {
        out.values_[i] = nullptr;
      }
    }
    return out;
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<std::string> storage_;  // the integers' texts
  std::vector<const char*> values_;   // into storage_ or the caller's texts
};

class postgresDatabase final : public database {
 public:
  explicit postgresDatabase(PGconn* conn) : conn_(conn) {}
  ~postgresDatabase() override { PQfinish(conn_); }
  postgresDatabase(const postgresDatabase&) = delete;
  postgresDatabase& operator=(const postgresDatabase&) = delete;

  using database::run;
  const sqlDialect& dialect() const override { return postgresDialect; }

  Result<sqlResult> run(std::string_view sql, std::span<const sqlValue> params) override {
    HOLT_TRY(connected());
    const bool again = PQtransactionStatus(conn_) == PQTRANS_IDLE && isSelect(sql);
    auto r = runOnce(sql, params);
    if (!r && again && PQstatus(conn_) == CONNECTION_BAD) {
      HOLT_TRY(connected());
      r = runOnce(sql, params);
    }
    return r;
  }

  Result<sqlResult> runOnce(std::string_view sql, std::span<const sqlValue> params) {
    HOLT_TRY_ASSIGN(auto bound, pgParams::of(params));
    HOLT_TRY_ASSIGN(const std::string* name, preparedName(sql));
    pgResult res(name == nullptr ? PQexecParams(conn_, numberParameters(sql).c_str(), bound.count(),
                                                nullptr, bound.values(), nullptr, nullptr, 0)
                                 : PQexecPrepared(conn_, name->c_str(), bound.count(),
                                                  bound.values(), nullptr, nullptr, 0));
    HOLT_TRY(check(res.get()));
    sqlResult out;
    int rows = PQntuples(res.get());
    int cols = PQnfields(res.get());
    out.rows.resize(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      auto& cells = out.rows[static_cast<size_t>(r)].cells;
      cells.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) cells.push_back(cell(res.get(), r, c));
    }
    const char* changed = PQcmdTuples(res.get());
    if (changed != nullptr && *changed != 0) {
      std::from_chars(changed, changed + std::char_traits<char>::length(changed), out.changes);
    }
    return out;
  }

  Result<std::vector<std::string>> columnsOf(std::string_view table) override {
    HOLT_TRY_ASSIGN(auto r, run("SELECT column_name FROM information_schema.columns "
                                "WHERE table_schema = current_schema() AND table_name = ? ORDER BY "
                                "ordinal_position",
                                {std::string(table)}));
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.text(0));
    return out;
  }

  std::vector<std::string> engineSchema() const override {
    return {"CREATE SEQUENCE IF NOT EXISTS certificate_serial"};
  }

  Status beginWrite() override { return beginLocked(writeLockKey); }
  Status commit() override {
    auto s = script("COMMIT");
    inTransaction_ = false;
    return s;
  }
  void rollback() override {
    inTransaction_ = false;
    if (PQstatus(conn_) == CONNECTION_OK) pgResult(PQexec(conn_, "ROLLBACK"));
  }

  // The serial comes from the sequence, outside any transaction (nextval
  // takes no lock another writer waits for, and a number it hands out is
  // never handed out again); the statements then go to the server together
  // and run as one implicit transaction: one round trip, one commit.
  Result<uint64_t> withNextSerial(const serialWriter& write) override {
    HOLT_TRY_ASSIGN(auto r, run("SELECT nextval('certificate_serial')"));
    if (r.rows.empty()) return fail("database: no serial returned");
    const auto serial = static_cast<uint64_t>(r.rows[0].integer(0));
    HOLT_TRY_ASSIGN(auto statements, write(serial));
    HOLT_TRY(runTogether(statements));
    return serial;
  }

  Result<std::vector<std::string>> tableNames() override {
    HOLT_TRY_ASSIGN(auto r, run("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON "
                                "n.oid = c.relnamespace WHERE n.nspname = current_schema() "
                                "AND c.relkind IN ('r', 'p') ORDER BY c.oid"));
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.text(0));
    return out;
  }

  Result<uint64_t> lastSerial() override {
    HOLT_TRY_ASSIGN(auto r, run("SELECT CASE WHEN is_called THEN last_value ELSE 0 END "
                                "FROM certificate_serial"));
    return r.rows.empty() ? 0 : static_cast<uint64_t>(r.rows[0].integer(0));
  }

  Result<std::optional<int64_t>> serverClockMillis() override {
    HOLT_TRY_ASSIGN(auto r, run("SELECT CAST(FLOOR(EXTRACT(EPOCH FROM clock_timestamp()) * 1000) "
                                "AS BIGINT)"));
    if (r.rows.empty()) return fail("the database did not tell its time");
    return std::optional<int64_t>(r.rows[0].integer(0));
  }

  Status continueSerialsAfter(uint64_t last) override {
    // setval(n, false): the next value is n itself.
    HOLT_TRY(
        run("SELECT setval('certificate_serial', ?, false)", {static_cast<int64_t>(last + 1)}));
    return {};
  }

 private:
  // A connection the server closed is made again, once, unless a
  // transaction was open on it: its statements are lost, and a COMMIT on a
  // new connection would report success for nothing.
  Status connected() {
    if (PQstatus(conn_) == CONNECTION_OK && !closedWhileIdle()) return {};
    if (inTransaction_) {
      return fail(ErrorKind::unavailable,
                  "database: connection lost in a transaction: " + trimmed(PQerrorMessage(conn_)));
    }
    reset();
    if (PQstatus(conn_) == CONNECTION_OK) return {};
    return fail(ErrorKind::unavailable,
                "database: connection lost: " + trimmed(PQerrorMessage(conn_)));
  }

  // Whether the server has closed the connection while it sat idle. The
  // server sends nothing unasked on an idle connection but its farewell (a
  // FATAL message and the end of the stream) and rare reports of changed
  // parameters: any input waiting counts as the end, and at worst costs a
  // new connection.
  bool closedWhileIdle() {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    return p.fd < 0 || ::poll(&p, 1, 0) != 0;
  }

  // A statement that only reads: it may be sent again.
  static bool isSelect(std::string_view sql) {
    while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n')) sql.remove_prefix(1);
    constexpr std::string_view word = "SELECT";
    if (sql.size() <= word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if ((sql[i] & ~0x20) != word[i]) return false;
    }
    return sql[word.size()] == ' ' || sql[word.size()] == '\n';
  }

  Status check(PGresult* res) {
    auto st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
    if (res == nullptr) {
      return fail(ErrorKind::unavailable, "database: " + trimmed(PQerrorMessage(conn_)));
    }
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (state != nullptr && std::string_view(state) == diskFullState) {
      return fail(ErrorKind::storageFull, "database: " + std::string(diskFullText) + ": " +
                                              trimmed(PQresultErrorMessage(res)));
    }
    if (state != nullptr && unavailableState(state)) {
      return fail(ErrorKind::unavailable, "database: " + trimmed(PQresultErrorMessage(res)));
    }
    // A connection that broke under the statement.
    if (PQstatus(conn_) == CONNECTION_BAD) {
      return fail(ErrorKind::unavailable, "database: " + trimmed(PQresultErrorMessage(res)));
    }
    return fail("database: " + trimmed(PQresultErrorMessage(res)));
  }

  // Sends the statements at once, in pipeline mode, and reads their
  // results: up to the one sync they run as one implicit transaction, so
  // they commit together or not at all. The first failure is reported; the
  // statements after it are skipped by the server.
  Status runTogether(std::span<const sqlStatement> statements) {
    HOLT_TRY(connected());
    std::vector<const std::string*> names;
    names.reserve(statements.size());
    for (const auto& st : statements) {
      HOLT_TRY_ASSIGN(const std::string* name, preparedName(st.sql));
      names.push_back(name);
    }
    if (PQenterPipelineMode(conn_) != 1) {
      return fail("database: " + trimmed(PQerrorMessage(conn_)));
    }
    Status out = sendAndRead(statements, names);
    // A broken connection leaves pipeline mode when it is made again.
    if (PQstatus(conn_) == CONNECTION_OK && PQexitPipelineMode(conn_) != 1 && out) {
      out = fail("database: " + trimmed(PQerrorMessage(conn_)));
    }
    return out;
  }

  Status sendAndRead(std::span<const sqlStatement> statements,
                     const std::vector<const std::string*>& names) {
    std::vector<pgParams> bound;
    bound.reserve(statements.size());
    for (const auto& st : statements) {
      HOLT_TRY_ASSIGN(auto b, pgParams::of(st.params));
      bound.push_back(std::move(b));
    }
    size_t sent = 0;
    for (; sent < statements.size(); ++sent) {
      const auto& b = bound[sent];
      const int queued =
          names[sent] == nullptr
              ? PQsendQueryParams(conn_, numberParameters(statements[sent].sql).c_str(), b.count(),
                                  nullptr, b.values(), nullptr, nullptr, 0)
              : PQsendQueryPrepared(conn_, names[sent]->c_str(), b.count(), b.values(), nullptr,
                                    nullptr, 0);
      if (queued != 1) break;
    }
    if (sent != statements.size() || PQpipelineSync(conn_) != 1) {
      // Nothing was synced, so nothing commits; the connection is made
      // again, which also ends pipeline mode.
      std::string why = trimmed(PQerrorMessage(conn_));
      reset();
      return fail("database: " + why);
    }
    Status out;
    for (size_t i = 0; i < sent; ++i) {
      pgResult res(PQgetResult(conn_));
      if (res.get() == nullptr) return fail("database: " + trimmed(PQerrorMessage(conn_)));
      if (auto s = check(res.get()); !s && out) out = s;
      // The end of this statement's results.
      while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    }
    pgResult synced(PQgetResult(conn_));
    if (PQresultStatus(synced.get()) != PGRES_PIPELINE_SYNC && out) {
      out = fail("database: " + trimmed(PQerrorMessage(conn_)));
    }
    return out;
  }

  // Statements without parameters, separated by ";".
  Status script(const std::string& sql) {
    HOLT_TRY(connected());
    pgResult res(PQexec(conn_, sql.c_str()));
    return check(res.get());
  }

  Status beginLocked(int64_t key) {
    HOLT_TRY(script("BEGIN"));
    inTransaction_ = true;
    if (auto r = run("SELECT pg_advisory_xact_lock(?)", {sqlValue(key)}); !r) {
      rollback();
      return fail(r.error());
    }
    return {};
  }

  // The name of `sql`'s prepared statement on this connection, prepared on
  // first use (the server parses and plans it once, not per run); none once
  // the connection keeps as many as it may, and the statement is then
  // parsed per run. Prepared statements outlive transactions and end with
  // the connection; the name lives until reset().
  Result<const std::string*> preparedName(std::string_view sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) return &it->second;
    if (prepared_.size() >= preparedLimit) return nullptr;
    std::string name = "holt_" + std::to_string(prepared_.size() + 1);
    pgResult res(PQprepare(conn_, name.c_str(), numberParameters(sql).c_str(), 0, nullptr));
    HOLT_TRY(check(res.get()));
    return &prepared_.emplace(std::string(sql), std::move(name)).first->second;
  }

  // Connects again; what the old connection had prepared is gone.
  void reset() {
    PQreset(conn_);
    prepared_.clear();
  }

  static sqlValue cell(PGresult* res, int r, int c) {
    if (PQgetisnull(res, r, c)) return std::monostate{};
    const char* v = PQgetvalue(res, r, c);
    size_t len = static_cast<size_t>(PQgetlength(res, r, c));
    Oid type = PQftype(res, c);
    if (type == int8Oid || type == int4Oid || type == int2Oid) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v, v + len, n);
      if (ec == std::errc() && end == v + len) return n;
    }
    return std::string(v, len);
  }

  // At most this many statements are kept prepared per connection.
  static constexpr size_t preparedLimit = 128;

  PGconn* conn_;
  bool inTransaction_ = false;  // between BEGIN and COMMIT or ROLLBACK
  std::map<std::string, std::string, std::less<>> prepared_;  // SQL to name
};

void ignoreNotice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<database>> openPostgres(const std::string& conninfo) {
  // The bounds first: what the URL says of them overrides them.
  const char* const keys[] = {"connect_timeout", "options", "dbname", nullptr};
  const char* const values[] = {connectTimeout, sessionOptions, conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return fail("connect to PostgreSQL: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    // Down, restarting, or out of connections: worth trying again.
    return fail(ErrorKind::unavailable, "connect to PostgreSQL: " + msg);
  }
  // "already exists, skipping" and the like are not for the log.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return std::unique_ptr<database>(std::make_unique<postgresDatabase>(conn));
}

}  // namespace holt::managerd
