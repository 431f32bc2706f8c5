// How long the audit trail keeps its records: the setting audit-retention
// (default a year; "forever" keeps all). A manager that serves prunes the
// older records when it starts and then every hour, a batch at a time so
// that no certificate waits for the store behind it; each pruning that
// removed records is itself an audit event, "audit.pruned" (actor "admin",
// kind "manager"), saying how many records went and up to when.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "managerd/store.h"
#include "support/error.h"

namespace holt::managerd {

// The store's note of the latest time before which records were pruned:
// the trail is whole only from there on.
inline constexpr std::string_view auditPrunedBeforeKey = "audit-pruned-before";

// How often a serving manager prunes, and how many records one statement
// deletes at most.
inline constexpr int64_t auditPruneInterval = 3600;
inline constexpr size_t auditPruneBatch = 500;

// Prunes the records older than audit-retention allows at `now`, `batch`
// at a time, and records how many went. Returns that number (0 when the
// trail is kept forever or nothing was old enough).
Result<int64_t> pruneAuditTrail(Store& store, int64_t now, size_t batch = auditPruneBatch);

// Prunes at once, on a thread of its own, and then every `interval`
// seconds until it goes away. A failure is logged (once until a pruning
// succeeds again) and does not stop the manager.
class auditPruner {
 public:
  explicit auditPruner(Store& store, int64_t interval = auditPruneInterval);
  ~auditPruner();
  auditPruner(const auditPruner&) = delete;
  auditPruner& operator=(const auditPruner&) = delete;

 private:
  void prune();
  Store& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool failing_ = false;
  std::thread thread_;
};

}  // namespace holt::managerd
