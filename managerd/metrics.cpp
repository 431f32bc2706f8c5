/*
 * Counts answered requests and other manager events in atomics, and turns them into one page of
 * text on demand. countRequest reduces route, method and status to indices and bumps one cell of a
 * flat table plus that route's histogram; render walks the same table with the same index formula,
 * so the two must change together. Names are found by position in tables whose order has to match
 * those indices. Updates are relaxed and take no lock, so a page rendered while requests are being
 * counted is not one consistent snapshot. Store values arrive as optionals, and empty ones leave
 * their family out.
 */
#include "managerd/metrics.h"

#include <algorithm>
#include <cstdio>
#include <charconv>
#include <chrono>

#include "commands/version.h"

namespace holt::managerd {

namespace {

// When the process started, in Unix seconds: set while the program is
// loaded, before main runs.
const double processStart =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Indexed by the numeric value of routeName, so the order must follow the enum exactly. A route
// added to the enum without a string here still compiles and would be rendered with an empty
// label; a string too many does not compile.
constexpr std::array<std::string_view, routeCount> routeTemplates = {
    "other",
    "/healthz",
    "/metrics",
    "/api/pairings/start",
    "/api/pairings/status",
    "/api/status",
    "/api/servers",
    "/api/servers/{name}",
    "/api/servers/{name}/connected",
    "/api/servers/check",
    "/api/servers/{name}/binding",
    "/api/servers/{name}/host-key",
    "/api/ca/public-key",
    "/api/certificates",
    "/api/devices",
    "/api/devices/{id}/revoke",
    "/api/revoked-keys",
    "/api/revocation-script",
    "/pair/{page}",
    "/pair/{page}/approve",
    "/api/pairings/approve",
    "/api/pairings/refuse",
    "/api/people",
    "/api/people/{name}",
    "/api/people/{name}/role",
    "/api/rules",
    "/api/rules/{id}",
    "/api/settings",
    "/api/settings/{key}",
    "/api/requests",
    "/api/requests/{id}",
    "/api/requests/{id}/{decision}",
    "/api/console/link",
    "/console/signin",
    "/console/style.css",
    "/console/{page}",
    "/console/{form}",
};

// The length must equal metrics::methodCount, since positions here are used as the method index in
// requests_. "other" has to stay last, because methodIndex returns the last position for whatever
// it does not find.
constexpr std::array<std::string_view, 8> methodNames = {"GET",   "HEAD",   "POST",    "PUT",
                                                         "PATCH", "DELETE", "OPTIONS", "other"};

// The loop stops before the last entry, which is the fallback. The comparison is exact, so "GET"
// gives 0 while "get" gives 7, as does an empty method. Folding unknown names into one slot keeps
// a client from growing the set of label values.
size_t methodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < methodNames.size(); ++i) {
    if (methodNames[i] == method) return i;
  }
  return methodNames.size() - 1;
}

// The longest uint64_t has 20 digits, so 24 bytes always suffice and the error code needs no
// check. to_chars writes no terminating null, hence the append by range.
void appendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// independent of locale: 2.5 becomes "2.5" and 0.0005 becomes "5e-04". At most 24 characters are
// needed.
void appendNumber(std::string& out, double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

// The help text is written as is, so it must hold no line break or backslash, which the format
// wants escaped. Call it once per family, before that family's samples.
void appendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// For samples without labels; families with labels build their lines themselves.
void appendSample(std::string& out, std::string_view name, uint64_t value) {
  out.append(name).append(" ");
  appendNumber(out, value);
  out.append("\n");
}

}  // namespace

std::string_view routeTemplate(routeName r) {
  auto i = static_cast<size_t>(r);
  // A value cast from outside the enum falls back to "other", matching what countRequest does with
  // it.
  return i < routeTemplates.size() ? routeTemplates[i] : routeTemplates[0];
}

void metrics::countRequest(routeName r, std::string_view method, int status,
                           std::chrono::nanoseconds latency) {
  auto route = static_cast<size_t>(r);
  if (route >= routeCount) route = 0;
  // Slots 1 to 99 stay unused so that the status itself is the index. 599 is the last status kept;
  // 600 or -1 lands in slot 0 and is rendered as status="0".
  size_t code = status >= 100 && status < static_cast<int>(statusCount) ? size_t(status) : 0;
  // The table is laid out by route, then method, then status. For healthz (1), POST (2) and status
  // 200 the cell is (1 * 8 + 2) * 600 + 200 = 6200.
  requests_[(route * methodCount + methodIndex(method)) * statusCount + code].fetch_add(
      1, std::memory_order_relaxed);
  histogram& h = latency_[route];
  double seconds = std::chrono::duration<double>(latency).count();
  for (size_t i = 0; i < latencyBuckets.size(); ++i) {
    // Only the first bucket that fits is bumped, and render does the adding up. A latency of 0.03
    // s goes into the 0.05 bucket alone; one above 10 s goes into no bucket and shows only in the
    // count, and so in +Inf.
    if (seconds <= latencyBuckets[i]) {
      h.buckets[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  // A negative latency adds nothing to the sum, as the cast to unsigned would otherwise turn it
  // into a huge number. It still counts as a request, in the lowest bucket.
  h.sumNanoseconds.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, latency.count())),
                             std::memory_order_relaxed);
  h.count.fetch_add(1, std::memory_order_relaxed);
}

std::string metrics::render(const storeGauges& store) const {
  std::string out;
  out.reserve(8192);

  constexpr std::string_view requests = "holt_manager_http_requests_total";
  appendFamily(out, requests, "counter",
               "HTTP requests answered, by route template, method and status.");
  for (size_t route = 0; route < routeCount; ++route) {
    for (size_t method = 0; method < methodCount; ++method) {
      for (size_t code = 0; code < statusCount; ++code) {
        uint64_t n = requests_[(route * methodCount + method) * statusCount + code].load(
            std::memory_order_relaxed);
        // Combinations never seen are left out; the full table would give 37 * 8 * 600 = 177600
        // lines. A series therefore first appears with its first request.
        if (n == 0) continue;
        out.append(requests).append("{route=\"").append(routeTemplates[route]);
        out.append("\",method=\"").append(methodNames[method]).append("\",status=\"");
        // The explicit uint64_t picks the integer overload even on platforms where size_t is a
        // different type, for which the call would be ambiguous.
        appendNumber(out, uint64_t{code});
        out.append("\"} ");
        appendNumber(out, n);
        out.append("\n");
      }
    }
  }

  constexpr std::string_view duration = "holt_manager_http_request_duration_seconds";
  appendFamily(out, duration, "histogram",
               "Time from the first byte of a request's head until its reply was sent, by route "
               "template.");
  for (size_t route = 0; route < routeCount; ++route) {
    const histogram& h = latency_[route];
    // The count is read first: the buckets, counted before it, never fall
    // behind it, and +Inf is the count itself.
    uint64_t count = h.count.load(std::memory_order_relaxed);
    if (count == 0) continue;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < latencyBuckets.size(); ++i) {
      // The format wants each bucket to include all the lower ones. Stored counts of 2, 0 and 3
      // are written as 2, 2 and 5.
      cumulative += h.buckets[i].load(std::memory_order_relaxed);
      out.append(duration).append("_bucket{route=\"").append(routeTemplates[route]);
      out.append("\",le=\"");
      appendNumber(out, latencyBuckets[i]);
      out.append("\"} ");
      // Requests counted after the count was loaded may already be in the buckets. The cap keeps a
      // bucket from exceeding +Inf: with a count of 5 and a running total of 6, it writes 5.
      appendNumber(out, std::min(cumulative, count));
      out.append("\n");
    }
    out.append(duration).append("_bucket{route=\"").append(routeTemplates[route]);
    out.append("\",le=\"+Inf\"} ");
    appendNumber(out, count);
    out.append("\n");
    out.append(duration).append("_sum{route=\"").append(routeTemplates[route]).append("\"} ");
    appendNumber(out, static_cast<double>(h.sumNanoseconds.load(std::memory_order_relaxed)) / 1e9);
    out.append("\n");
    out.append(duration).append("_count{route=\"").append(routeTemplates[route]).append("\"} ");
    appendNumber(out, count);
    out.append("\n");
  }

  // The atomic is held by reference because atomics cannot be copied; the value is loaded only
  // when its line is written.
  struct counterLine {
    std::string_view name, help;
    const std::atomic<uint64_t>& value;
  };
  for (const counterLine& c : {
           counterLine{"holt_manager_certificates_issued_total", "SSH certificates issued.",
                       issued_},
           counterLine{"holt_manager_certificates_refused_total",
                       "Certificate requests refused (not allowed, bad key or principal).",
                       refused_},
           counterLine{"holt_manager_store_errors_total",
                       "Requests that failed because the store failed.", storeErrors_},
           counterLine{"holt_manager_access_log_dropped_total",
                       "Access log lines dropped because standard output did not keep up.",
                       logDropped_},
           counterLine{"holt_manager_connections_evicted_total",
                       "Idle connections closed to make room for new ones.", evicted_},
           counterLine{"holt_manager_connections_timed_out_total",
                       "Connections closed at the head or whole-request deadline.", timedOut_},
       }) {
    // Unlike the request series, these counters are written even at zero, so they are present from
    // the first page on.
    appendFamily(out, c.name, "counter", c.help);
    appendSample(out, c.name, c.value.load(std::memory_order_relaxed));
  }

  constexpr std::string_view inProgress = "holt_manager_http_requests_in_progress";
  appendFamily(out, inProgress, "gauge",
               "Requests handed to the workers and not yet answered, queued or running.");
  appendSample(out, inProgress, inProgress_.load(std::memory_order_relaxed));

  if (store.pendingPairings) {
    constexpr std::string_view pending = "holt_manager_pairings_pending";
    appendFamily(out, pending, "gauge", "Pairings waiting for approval.");
    // The clamp comes before the cast: -1 would otherwise be written as 18446744073709551615. The
    // other store counts below are treated the same way.
    appendSample(out, pending, static_cast<uint64_t>(std::max<int64_t>(0, *store.pendingPairings)));
  }
  // Both states share one family, so it is written only when both values are known.
  if (store.activeDevices && store.revokedDevices) {
    constexpr std::string_view devices = "holt_manager_devices";
    appendFamily(out, devices, "gauge", "Paired devices, by state.");
    out.append(devices).append("{state=\"active\"} ");
    appendNumber(out, static_cast<uint64_t>(std::max<int64_t>(0, *store.activeDevices)));
    out.append("\n").append(devices).append("{state=\"revoked\"} ");
    appendNumber(out, static_cast<uint64_t>(std::max<int64_t>(0, *store.revokedDevices)));
    out.append("\n");
  }
  constexpr std::string_view buildInfo = "holt_manager_build_info";
  appendFamily(out, buildInfo, "gauge",
               "The version of this holt-manager and the revision it was built from; always 1.");
  out.append(buildInfo).append("{version=\"").append(projectVersion());
  out.append("\",revision=\"").append(gitDescription()).append("\"} 1\n");
  constexpr std::string_view started = "process_start_time_seconds";
  appendFamily(out, started, "gauge", "Start time of the process since the Unix epoch in seconds.");
  out.append(started).append(" ");
  appendNumber(out, processStart);
  out.append("\n");

  if (store.revocationFetchers && store.revocationStale) {
    constexpr std::string_view fetchers = "holt_manager_revocation_fetch_servers";
    appendFamily(out, fetchers, "gauge",
                 "Registered servers that have fetched the revocation list at least once.");
    appendSample(out, fetchers,
                 static_cast<uint64_t>(std::max<int64_t>(0, *store.revocationFetchers)));
    constexpr std::string_view stale = "holt_manager_revocation_fetch_stale_servers";
    appendFamily(out, stale, "gauge",
                 "Servers that have fetched the revocation list, but not within three refresh "
                 "intervals.");
    appendSample(out, stale, static_cast<uint64_t>(std::max<int64_t>(0, *store.revocationStale)));
  }
  if (store.clockSkewMillis) {
    constexpr std::string_view skew = "holt_manager_clock_skew_seconds";
    appendFamily(out, skew, "gauge",
                 "The shared database's clock minus this machine's, as last measured.");
    char value[32];
    // The skew may be negative, so it bypasses appendSample, which takes unsigned values. -1500
    // milliseconds is written as "-1.500".
    std::snprintf(value, sizeof value, "%.3f", static_cast<double>(*store.clockSkewMillis) / 1000);
    out.append(skew).append(" ").append(value).append("\n");
  }
  return out;
}

metrics& managerMetrics() {
  // A function-local static is initialised once even when several threads call first, and it keeps
  // the large request table off the stack.
  static metrics m;
  return m;
}

}  // namespace holt::managerd
