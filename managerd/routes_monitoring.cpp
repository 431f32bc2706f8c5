// What load balancers and monitoring ask of the manager: GET /healthz and
// GET /metrics (managerd/metrics.h).
#include "managerd/clock.h"
#include "managerd/krl.h"
#include "managerd/metrics.h"
#include "managerd/replies.h"
#include "managerd/routes.h"
#include "support/text.h"

namespace holt::managerd::api {

// 200 while the store answers a trivial query, else 503. A failure is
// counted as a store error but never logged: a load balancer asks every
// few seconds.
httpResponse healthzGet(env& e, const call&) {
  if (!e.store.setting("permit-pty")) {
    managerMetrics().storeError();
    return jsonReply(503, R"({"status":"unavailable"})");
  }
  // Still serving, in the database's time; the skew is for people to see.
  if (auto skew = lastClockSkewMillis();
      skew && (*skew > clockSkewWarning * 1000 || *skew < -clockSkewWarning * 1000)) {
    return jsonReply(200, R"({"status":"ok","clock_skew_seconds":)" + itoa(*skew / 1000) + "}");
  }
  return jsonReply(200, R"({"status":"ok"})");
}

// The counters, and what the store knows when it answers; a gauge the
// store cannot give is left out and counted as a store error.
httpResponse metricsGet(env& e, const call&) {
  storeGauges gauges;
  if (auto pending = e.store.countPendingPairings(unixTime())) {
    gauges.pendingPairings = *pending;
  } else {
    managerMetrics().storeError();
  }
  if (auto list = e.store.listDevices()) {
    int64_t revoked = 0;
    for (const device& d : *list) revoked += d.RevokedAt ? 1 : 0;
    gauges.activeDevices = static_cast<int64_t>(list->size()) - revoked;
    gauges.revokedDevices = revoked;
  } else {
    managerMetrics().storeError();
  }
  auto refresh = e.store.setting("revocation-refresh");
  auto fetches = refresh ? e.store.countRevocationFetches(
                               unixTime() - staleRefreshes * revocationRefresh(*refresh))
                         : Result<revocationFetchCounts>(std::unexpected(refresh.error()));
  if (fetches) {
    gauges.revocationFetchers = fetches->fetched;
    gauges.revocationStale = fetches->stale;
  } else {
    managerMetrics().storeError();
  }
  gauges.clockSkewMillis = lastClockSkewMillis();
  httpResponse r;
  r.status = 200;
  r.contentType = metricsContentType;
  r.body = managerMetrics().render(gauges);
  return r;
}

}  // namespace holt::managerd::api
