// The SQL engines under the manager's store: a connection to SQLite (a
// file in the data directory, the default) or to PostgreSQL (a server that
// several manager processes share). The store (managerd/store.cpp) writes
// its statements once, in the SQL both engines accept; a connection
// supplies what differs between them: parameter markers, column types,
// the write lock, and how a certificate's serial commits with its records.
//
// A connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.h"

namespace holt::managerd {

// What an error from a full disk says, whichever engine reports it (SQLite's
// own words; a PostgreSQL server's "disk full", SQLSTATE 53100, is reported
// with them too, whatever language the server speaks).
inline constexpr std::string_view diskFullText = "database or disk is full";

// A parameter or a result cell: NULL, an integer or a text.
using sqlValue = std::variant<std::monostate, int64_t, std::string>;

// One result row. Reading a cell as another kind converts it the way the
// engines do (an integer column may arrive as text); a NULL reads as "" or 0.
struct sqlRow {
  std::vector<sqlValue> cells;

  bool isNull(size_t i) const;
  std::string text(size_t i) const;
  int64_t integer(size_t i) const;
  std::optional<int64_t> optInteger(size_t i) const;
};

struct sqlResult {
  std::vector<sqlRow> rows;
  int64_t changes = 0;  // rows written by an INSERT, UPDATE or DELETE
};

// One statement and its parameters.
struct sqlStatement {
  std::string sql;
  std::vector<sqlValue> params;
};

// Makes the statements that record what was made with a serial.
using serialWriter = std::function<Result<std::vector<sqlStatement>>(uint64_t serial)>;

// What a schema needs to say differently per engine.
struct sqlDialect {
  std::string_view integerType;  // a signed 64-bit integer column
  // "ADD COLUMN" with the engine's guard against a column that exists.
  std::string_view addColumn;
  // A column that orders rows by insertion, and its definition when the
  // engine has none of its own (SQLite's rowid).
  std::string_view insertionOrder;
  std::string_view insertionOrderColumn;
  // What ends a SELECT whose rows must stay until the transaction ends:
  // locked against deletion, and against any change. Empty where writers
  // run one at a time anyway (SQLite).
  std::string_view lockAgainstDelete;
  std::string_view lockAgainstChange;
};

class database {
 public:
  virtual ~database() = default;

  virtual const sqlDialect& dialect() const = 0;

  // Runs one statement; "?" marks each parameter, in order.
  virtual Result<sqlResult> run(std::string_view sql, std::span<const sqlValue> params) = 0;
  Result<sqlResult> run(std::string_view sql, std::initializer_list<sqlValue> params = {}) {
    return run(sql, std::span<const sqlValue>(params.begin(), params.size()));
  }

  // The names of a table's columns; none when the table does not exist.
  virtual Result<std::vector<std::string>> columnsOf(std::string_view table) = 0;

  // Statements that create what the engine itself needs (the serial
  // counter), each safe to run again.
  virtual std::vector<std::string> engineSchema() const = 0;

  // A transaction that takes the database's write lock at once: writers in
  // every process sharing the database run one at a time, so what the
  // transaction reads stays true until it commits. Ended by commit or
  // rollback.
  virtual Status beginWrite() = 0;
  virtual Status commit() = 0;
  virtual void rollback() = 0;

  // Hands the next certificate serial to `write` and runs the statements
  // it makes; they and the serial commit together, in one commit, or not at
  // all. Serials go 1, 2, 3, ... for the database and never repeat,
  // whichever process asks; one whose statements are not made or fail is
  // used again (SQLite, where the serial is a row written in the same
  // transaction) or skipped (PostgreSQL, where it comes from a sequence,
  // which needs no lock: writers in several processes never wait for one
  // another's serials). No write lock is taken on PostgreSQL.
  virtual Result<uint64_t> withNextSerial(const serialWriter& write) = 0;
  // Serials for several writers, each result as withNextSerial gives it: a
  // writer whose statements fail leaves the others standing. SQLite runs
  // them in one transaction, one commit for all; the default one by one.
  virtual std::vector<Result<uint64_t>> withNextSerials(std::span<const serialWriter> writes);

  // For copying a store from one database into another:
  // The tables in the current schema, in the order they were created (a
  // table is created after those it refers to).
  virtual Result<std::vector<std::string>> tableNames() = 0;
  // The last serial handed out, 0 before the first.
  virtual Result<uint64_t> lastSerial() = 0;
  // Makes withNextSerial() continue after `last`.
  virtual Status continueSerialsAfter(uint64_t last) = 0;

  // The database server's own clock, in milliseconds since the epoch, where
  // it has one of its own that several managers share (PostgreSQL); none
  // for a file on this machine (SQLite).
  virtual Result<std::optional<int64_t>> serverClockMillis() { return std::optional<int64_t>(); }
};

// Opens (and on first use creates) the SQLite database file at `path`.
// Connections that share `writeLock` take turns to write by it; without
// one, the connection has a lock of its own.
Result<std::unique_ptr<database>> openSQLite(const std::string& path,
                                             std::shared_ptr<std::timed_mutex> writeLock = nullptr);

// Connects to PostgreSQL; `conninfo` is a "postgresql://" URL or a libpq
// connection string. Errors never repeat the password.
Result<std::unique_ptr<database>> openPostgres(const std::string& conninfo);

// Whether `location` names a PostgreSQL database ("postgresql://" or
// "postgres://") rather than a SQLite file.
bool isPostgresLocation(std::string_view location);

}  // namespace holt::managerd
