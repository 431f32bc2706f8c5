// The manager's counters for monitoring, served at GET /metrics in the
// Prometheus text exposition format (version 0.0.4).
//
// Requests are counted by route template (routeName, never the raw path),
// method and status, with a latency histogram per route. The counters of
// the hot paths are plain atomics in fixed tables, so counting a request
// takes no lock and allocates nothing; what only the store knows (pairings
// pending, devices) is read from it when the page is rendered.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holt::managerd {

// The routes a request can take, as the service matched them. `other` is
// every request that matched none (404) or that the front refused before
// the service saw it.
enum class routeName : uint8_t {
  other,
  healthz,
  metrics,
  pairingStart,
  pairingStatus,
  status,
  servers,
  server,
  serverConnected,
  serverCheck,
  serverBinding,
  serverHostKey,
  caPublicKey,
  certificates,
  devices,
  deviceRevoke,
  revokedKeys,
  revocationScript,
  approvalPage,
  approvalSubmit,
  pairingApprove,
  pairingRefuse,
  people,
  person,
  personRole,
  rules,
  rule,
  settings,
  setting,
  requests,
  request,
  requestDecision,
  consoleLink,
  consoleSignIn,
  consoleStyle,
  consolePage,
  consoleForm,
};
inline constexpr size_t routeCount = static_cast<size_t>(routeName::consoleForm) + 1;

// "/api/servers/{name}" and so on; "other" for routeName::other.
std::string_view routeTemplate(routeName r);

// What the store knows, read when /metrics is rendered; a value the store
// could not give is left out of the page.
struct storeGauges {
  std::optional<int64_t> pendingPairings;
  std::optional<int64_t> activeDevices;
  std::optional<int64_t> revokedDevices;
  // Registered servers that fetched the revocation list at least once, and
  // of those the ones whose last fetch is older than three refresh
  // intervals.
  std::optional<int64_t> revocationFetchers;
  std::optional<int64_t> revocationStale;
  // The database's clock minus this machine's, where a shared database
  // keeps the time.
  std::optional<int64_t> clockSkewMillis;
};

class metrics {
 public:
  // Upper bounds of the latency histogram's buckets, in seconds; +Inf is
  // added when rendered.
  static constexpr std::array<double, 14> latencyBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  // One answered request. `method` is the client's; any method but the
  // usual ones is counted as "other". Statuses outside 100-599 count as 0.
  void countRequest(routeName r, std::string_view method, int status,
                    std::chrono::nanoseconds latency);
  void certificateIssued() { issued_.fetch_add(1, std::memory_order_relaxed); }
  void certificateRefused() { refused_.fetch_add(1, std::memory_order_relaxed); }
  void storeError() { storeErrors_.fetch_add(1, std::memory_order_relaxed); }
  void accessLogDropped() { logDropped_.fetch_add(1, std::memory_order_relaxed); }
  // Connections the front closed to make room for new ones.
  void connectionEvicted() { evicted_.fetch_add(1, std::memory_order_relaxed); }
  // Connections cut at the head or request deadline.
  void connectionTimedOut() { timedOut_.fetch_add(1, std::memory_order_relaxed); }
  // Requests handed to the workers and not yet answered (queued or running).
  void requestsInProgress(uint64_t n) { inProgress_.store(n, std::memory_order_relaxed); }

  // The whole page, "# HELP" and "# TYPE" before each family.
  std::string render(const storeGauges& store) const;

 private:
  static constexpr size_t methodCount = 8;
  static constexpr size_t statusCount = 600;
  struct histogram {
    std::array<std::atomic<uint64_t>, latencyBuckets.size()> buckets{};  // not cumulative
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sumNanoseconds{0};
  };

  std::array<std::atomic<uint64_t>, routeCount * methodCount * statusCount> requests_{};
  std::array<histogram, routeCount> latency_{};
  std::atomic<uint64_t> issued_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> storeErrors_{0};
  std::atomic<uint64_t> logDropped_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> timedOut_{0};
  std::atomic<uint64_t> inProgress_{0};
};

// The process's one set of counters, made on first use.
metrics& managerMetrics();

// The content type of the rendered page.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace holt::managerd
