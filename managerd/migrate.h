// Moving a manager's store from its SQLite file into PostgreSQL: every
// table of the store (settings with the user CA's public key, devices,
// servers, pairings, issued certificates, and whatever tables the store's
// schema holds) is copied in one transaction, and certificate serials
// continue where the SQLite store left them.
//
// The copy is generic: it takes every table that the store's schema
// (managerd/store.cpp, ensureSchema) creates in both databases, and every
// column the target has and the source knows; a table or column added to
// the schema is copied without further code. A column the target fills by
// itself (PostgreSQL's insertion order) is left to it, and rows are copied
// in the source's insertion order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace holt::managerd {

struct migrateReport {
  std::vector<std::pair<std::string, int64_t>> copied;  // table, rows, in copy order
  uint64_t lastSerial = 0;                              // serials continue after this one
  int64_t expiredPairings = 0;                          // copied, then dropped as past use
};

// Copies the SQLite store at `sqlitePath` into the database at `target`.
// Fails, changing nothing in the target:
// - notFound when there is no store at `sqlitePath`;
// - conflict when another connection holds the SQLite store (a manager
//   still serving from it, an `approve` or `set` under way), since what it
//   wrote after the copy would be lost;
// - conflict when the target holds any row of the store's tables or has
//   handed out a serial.
// The SQLite store is only read (its schema is brought up to date first,
// as a newer manager would on start).
Result<migrateReport> migrateStore(const std::string& sqlitePath, const std::string& target);

}  // namespace holt::managerd
