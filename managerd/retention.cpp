/*
 * Deletes audit records past their retention and keeps the note of how far back the trail is
 * whole. auditPruner runs this on its own thread until the destructor sets done_ under mu_, wakes
 * the thread and joins it. mu_ is not held while the store is pruned.
 */
#include "managerd/retention.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/service.h"
#include "support/text.h"

namespace holt::managerd {

Result<int64_t> pruneAuditTrail(Store& store, int64_t now, size_t batch) {
  HOLT_TRY_ASSIGN(auto stored, store.setting("audit-retention"));
  HOLT_TRY_ASSIGN(auto kept, auditRetentionOf(stored));
  if (!kept) return int64_t{0};
  const int64_t before = now - *kept;
  int64_t removed = 0;
  std::optional<Error> failed;
  for (;;) {
    auto n = store.pruneAudit(before, batch);
    if (!n) {
      failed = std::move(n.error());
      break;
    }
    removed += *n;
    // A short batch means nothing older is left: with a batch of 500, 1200 old records go as 500,
    // 500 and 200.
    if (*n < static_cast<int64_t>(batch)) break;
  }
  // What went is recorded even when a later batch failed.
  if (removed > 0) {
    // Kept apart from the trail, which loses its own older records: how
    // far back nothing is missing (see accessStateAt).
    HOLT_TRY_ASSIGN(auto was, store.setting(auditPrunedBeforeKey));
    // The note only moves forward: a longer retention makes `before` earlier, but records already
    // removed stay gone.
    if (!was || std::atoll(was->c_str()) < before) {
      HOLT_TRY(store.setSetting(auditPrunedBeforeKey, itoa(before)));
    }
    HOLT_TRY(recordAudit(store,
                         auditEvent{"audit.pruned", auditActor::manager(), {}, {}}
                             .with("records", removed)
                             .with("before", before)
                             .with("retention", stored.value_or("365d")),
                         now));
  }
  if (failed) return fail(std::move(*failed));
  return removed;
}

auditPruner::auditPruner(Store& store, int64_t interval) : store_(store) {
  // Started in the body, when the members the thread uses are already built.
  thread_ = std::thread([this, interval] {
    std::unique_lock lock(mu_);
    do {
      lock.unlock();
      prune();
      lock.lock();
    } while (!cv_.wait_for(lock, std::chrono::seconds(interval), [&] { return done_; }));
  });
}

auditPruner::~auditPruner() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void auditPruner::prune() {
  auto r = pruneAuditTrail(store_, unixTime());
  if (!r && !failing_) logError("cannot prune the audit trail: " + r.error().text);
  failing_ = !r;
}

}  // namespace holt::managerd
