// What holt-manager offers those who run it: GET /healthz for load
// balancers (no token; 503 once the store stops answering), GET /metrics
// in the Prometheus text format scraped over real HTTP after real traffic,
// and the access log, one JSON line per request on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/version.h"
#include "managerd/store.h"
#include "managerd/clock.h"
#include "testlib/postgres_cluster.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::managerService;
using holt::test::rawReply;
using holt::test::rawRequest;

// Cuts newlines, carriage returns and spaces off the end only. Tokens and public keys read from
// files end in a newline, which would break the Authorization header or become part of the stored
// key.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// An empty token sends no Authorization header at all, rather than one with an empty bearer value,
// so one helper serves both anonymous and authenticated requests.
rawReply get(int port, const std::string& target, const std::string& token = "") {
  return rawRequest("127.0.0.1", port, "GET", target,
                    token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
}

// Unlike get(), this sends the Authorization header even when the token is empty, so an anonymous
// POST has to call rawRequest itself.
rawReply post(int port, const std::string& target, const std::string& token,
              const std::string& body) {
  return rawRequest("127.0.0.1", port, "POST", target,
                    "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n",
                    body);
}

// A device paired and approved straight in the store, with its token.
struct enrolled {
  std::string id;
  std::string token;
};

// Walks one pairing through its three steps in the order the store needs: create, approve,
// collect. The device ID comes from the approval, and the token only from collecting. A step that
// fails is recorded as a test failure and gives back an empty id and token, so the caller runs on
// with those.
enrolled enrol(holt::managerd::Store& st, const std::string& name, const std::string& publicKey) {
  int64_t now = holt::managerd::unixTime();
  auto p = st.createPairing(name, publicKey, "SHA256:" + name, now);
  EXPECT_TRUE(p) << p.error().text;
  if (!p) return {};
  auto a = st.approveByID(p->id, now);
  EXPECT_TRUE(a) << a.error().text;
  if (!a) return {};
  auto c = st.collect(p->id, now);
  EXPECT_TRUE(c) << c.error().text;
  if (!c) return {};
  return {a->dev.ID, c->token};
}

// ---- the exposition format ------------------------------------------------------

struct sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct page {
  std::map<std::string, std::string> types;  // family name -> type
  std::vector<sample> samples;
  std::string error;  // the first line that is not in the format

  // The value of the one sample with this name and these labels (others
  // may be there too), or -1.
  double value(const std::string& name,
               const std::map<std::string, std::string>& labels = {}) const {
    // The labels asked for need only be a subset of a sample's own, and the first match in page
    // order is returned, not a sum. Counts are never negative, so -1 for a missing sample fails
    // the comparisons made with it.
    for (const sample& s : samples) {
      if (s.name != name) continue;
      bool all = std::all_of(labels.begin(), labels.end(), [&](const auto& kv) {
        auto it = s.labels.find(kv.first);
        return it != s.labels.end() && it->second == kv.second;
      });
      if (all) return s.value;
    }
    return -1;
  }
};

// The family a sample belongs to: its name, or without the histogram's
// _bucket, _sum or _count when that names a histogram.
std::string familyOf(const page& p, const std::string& name) {
  // For example, x_seconds_bucket loses its suffix when x_seconds has been declared a histogram. A
  // counter or gauge whose own name happens to end in _count keeps it, because no histogram has
  // the shorter name.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string s(suffix);
    if (name.size() > s.size() && name.ends_with(s)) {
      std::string base = name.substr(0, name.size() - s.size());
      if (auto it = p.types.find(base); it != p.types.end() && it->second == "histogram") {
        return base;
      }
    }
  }
  return name;
}

// Reads the page line by line, keeping the samples in page order because checkShape relies on it
// for the buckets. A line that cannot be split or has no proper number ends the parse; a repeated
// TYPE or a sample without one is noted in error and reading goes on.
page parsePage(const std::string& text) {
  page p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("# HELP ")) continue;
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      if (p.types.contains(name)) p.error = "second TYPE line: " + line;
      p.types[name] = type;
      continue;
    }
    sample s;
    // The name ends at "{" when labels follow and at the space before the value when there are
    // none.
    size_t at = line.find_first_of("{ ");
    if (at == std::string::npos) {
      p.error = line;
      break;
    }
    s.name = line.substr(0, at);
    if (line[at] == '{') {
      // name="value" pairs joined by ","; a value may hold "}" or ",".
      size_t pos = at + 1;
      // The closing brace is looked for only between pairs, so the one inside
      // route="/api/servers/{name}" stays part of the value. With {route="/a",le="1"} the first
      // round stores route as /a and steps over the comma, the second stores le as 1 and stops at
      // the brace.
      while (pos < line.size() && line[pos] != '}') {
        size_t eq = line.find("=\"", pos);
        // npos is passed on by hand: npos + 2 would wrap round to 1 and find a quote near the
        // start of the line.
        size_t close = eq == std::string::npos ? eq : line.find('"', eq + 2);
        if (close == std::string::npos) break;
        s.labels[line.substr(pos, eq - pos)] = line.substr(eq + 2, close - eq - 2);
        pos = close + 1;
        if (pos < line.size() && line[pos] == ',') ++pos;
      }
      if (pos >= line.size()) {
        p.error = line;
        break;
      }
      // Moves to the space after the brace, so that the value starts at at + 1 with or without
      // labels.
      at = pos + 1;
    }
    std::string value = line.substr(at + 1);
    char* stop = nullptr;
    s.value = std::strtod(value.c_str(), &stop);
    // strtod must use up the whole rest of the line, so trailing text, a timestamp included, is
    // refused. The empty case needs its own test: strtod would return 0 and leave stop at the
    // terminating zero, as if it had read a number.
    if (value.empty() || *stop != '\0') {
      p.error = line;
      break;
    }
    // Only the TYPE lines read so far are known here, which is what makes this a check of order: a
    // TYPE line that follows its samples comes too late. A histogram's _sum is looked up under the
    // histogram's own name.
    if (!p.types.contains(familyOf(p, s.name))) p.error = "sample before its TYPE: " + line;
    p.samples.push_back(std::move(s));
  }
  return p;
}

// What the format asks beyond the syntax: counters end in _total, each
// histogram's buckets rise with le, never fall, and end with +Inf equal to
// _count.
void checkShape(const page& p) {
  EXPECT_EQ(p.error, "");
  for (const auto& [name, type] : p.types) {
    EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << name;
    if (type == "counter") {
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
  }
  // Grouping by route alone works while route is the only label beside le and one histogram has
  // it; otherwise separate series would mix and le would seem to fall. The pointers lead into
  // p.samples, which does not change here.
  std::map<std::string, std::vector<const sample*>> buckets;  // by route
  for (const sample& s : p.samples) {
    if (s.name.ends_with("_bucket")) buckets[s.labels.at("route")].push_back(&s);
  }
  for (const auto& [route, list] : buckets) {
    // Starting at -1 lets a first bound of 0 pass. Bounds must rise strictly, so a repeated le
    // fails, but counts may stay equal: buckets are cumulative, and one that adds no observations
    // repeats the count before it.
    double lastLe = -1, lastCount = 0;
    for (const sample* b : list) {
      std::string le = b->labels.at("le");
      // +Inf ranks as 1e300, above the finite bounds before it; anything after it, even a second
      // +Inf, fails the strict comparison.
      double bound = le == "+Inf" ? 1e300 : std::strtod(le.c_str(), nullptr);
      EXPECT_GT(bound, lastLe) << route << " le=" << le;
      EXPECT_GE(b->value, lastCount) << route << " le=" << le;
      lastLe = bound;
      lastCount = b->value;
    }
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back()->labels.at("le"), "+Inf") << route;
    // 7 is the length of "_bucket". If the _count sample is missing, value() gives -1 and the
    // comparison fails.
    const std::string family = list.back()->name.substr(0, list.back()->name.size() - 7);
    EXPECT_EQ(list.back()->value, p.value(family + "_count", {{"route", route}})) << route;
  }
}

// Makes a known amount of traffic, scrapes, and compares each number with what was sent; then
// sends a little more and scrapes again to see how the numbers move. Adding a request before the
// first scrape can change the expected counts below.
TEST(ManagerObserve, ServesMetricsInThePrometheusTextFormat) {
  managerService m;
  // Taken before the manager starts and in whole seconds, so it is a lower bound for the start
  // time it reports.
  const auto startedAfter = static_cast<double>(std::time(nullptr));
  ASSERT_EQ(m.start(), "");
  int port = holt::test::portOf(m.url());
  std::string adminToken = trimmed(holt::test::readFile(m.dataDir() + "/admin-token"));

  holt::test::tempDir keys;
  auto gen = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("k")});
  ASSERT_EQ(gen.status, 0) << gen.err;
  enrolled dev;
  {
    auto st = holt::managerd::Store::open(m.dataDir() + "/holt-manager.db");
    ASSERT_TRUE(st) << st.error().text;
    // This device asks for certificates later, so it gets a real key from ssh-keygen. The one
    // called old is only revoked and makes no request, so a made-up key will do.
    dev = enrol(**st, "laptop", trimmed(holt::test::readFile(keys.file("k.pub"))));
    enrolled gone = enrol(**st, "old", "ssh-ed25519 AAAAold");
    ASSERT_TRUE(*(*st)->revokeDevice(gone.id, holt::managerd::unixTime()));
    ASSERT_TRUE((*st)->setSetting("allowed-users", "deploy"));
    // Only deploy is an allowed user, so a certificate for web is issued and one for db, whose
    // default user is root, is refused with 403. The two certificate counters below rest on this
    // pair.
    for (auto [name, user] : {std::pair{"web", "deploy"}, std::pair{"db", "root"}}) {
      holt::server s;
      s.Name = name;
      s.Hostname = std::string(name) + ".example.org";
      s.Port = 22;
      s.DefaultUser = user;
      s.HostKeyAlgorithm = "ssh-ed25519";
      s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::string(name);
      s.CreatedAt = holt::managerd::unixTime();
      ASSERT_TRUE((*st)->insertServer(s)) << name;
    }
  }

  // Traffic: refusals, a raw path that must not show, a pairing left
  // pending, a certificate issued and one refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(port, "/api/status").status, 401);
  EXPECT_EQ(get(port, "/api/servers/secret-name-7").status, 401);
  EXPECT_EQ(get(port, "/no/such/place").status, 404);
  EXPECT_EQ(get(port, "/api/servers/web", dev.token).status, 200);
  // Sent without a token, and never approved, so that exactly one pairing is still pending at the
  // scrape.
  auto pairing = rawRequest(
      "127.0.0.1", port, "POST", "/api/pairings/start", "Content-Type: application/json\r\n",
      R"({"device_name":"phone","public_key":"ssh-ed25519 )"
      R"(AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN"})");
  EXPECT_EQ(pairing.status, 200) << pairing.body;
  EXPECT_EQ(post(port, "/api/certificates", dev.token, R"({"server":"web"})").status, 200);
  EXPECT_EQ(post(port, "/api/certificates", dev.token, R"({"server":"db"})").status, 403);

  // Only with the admin token.
  EXPECT_EQ(get(port, "/metrics").status, 401);
  EXPECT_EQ(get(port, "/metrics", dev.token).status, 401);
  auto first = get(port, "/metrics", adminToken);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // Paths chosen by a client must not become label values: the server name is counted under
  // /api/servers/{name} and the unknown path under "other".
  EXPECT_EQ(first.body.find("secret-name-7"), std::string::npos);
  EXPECT_EQ(first.body.find("/no/such"), std::string::npos);
  page before = parsePage(first.body);
  checkShape(before);

  const std::string requests = "holt_manager_http_requests_total";
  EXPECT_EQ(before.types["holt_manager_http_requests_total"], "counter");
  EXPECT_EQ(before.types["holt_manager_http_request_duration_seconds"], "histogram");
  EXPECT_EQ(
      before.value(requests, {{"route", "/api/status"}, {"method", "GET"}, {"status", "401"}}), 3);
  // The two requests to this route ended differently, so they are two samples of 1 each:
  // secret-name-7 without a token, and web with one.
  EXPECT_EQ(before.value(requests, {{"route", "/api/servers/{name}"}, {"status", "401"}}), 1);
  EXPECT_EQ(before.value(requests, {{"route", "/api/servers/{name}"}, {"status", "200"}}), 1);
  EXPECT_EQ(before.value(requests, {{"route", "other"}, {"status", "404"}}), 1);
  EXPECT_EQ(before.value(requests, {{"route", "/api/certificates"}, {"status", "403"}}), 1);
  EXPECT_EQ(
      before.value("holt_manager_http_request_duration_seconds_count", {{"route", "/api/status"}}),
      3);
  EXPECT_EQ(before.value("holt_manager_certificates_issued_total"), 1);
  EXPECT_EQ(before.value("holt_manager_certificates_refused_total"), 1);
  // Only phone is pending, since laptop and old were collected in enrol(). For the same reason
  // phone is not among the devices below, which are laptop as active and old as revoked.
  EXPECT_EQ(before.value("holt_manager_pairings_pending"), 1);
  EXPECT_EQ(before.value("holt_manager_devices", {{"state", "active"}}), 1);
  EXPECT_EQ(before.value("holt_manager_devices", {{"state", "revoked"}}), 1);
  EXPECT_EQ(before.value("holt_manager_store_errors_total"), 0);
  // The version and the start, as Prometheus names them.
  EXPECT_EQ(before.types["holt_manager_build_info"], "gauge");
  EXPECT_EQ(
      before.value("holt_manager_build_info", {{"version", std::string(holt::projectVersion())},
                                               {"revision", std::string(holt::gitDescription())}}),
      1);
  EXPECT_EQ(before.types["process_start_time_seconds"], "gauge");
  const double startedAt = before.value("process_start_time_seconds");
  EXPECT_GE(startedAt, startedAfter);
  // time() drops the fraction of a second. A start at 100.7 read back while time() still says 100
  // would be over the limit without the extra second.
  EXPECT_LE(startedAt, static_cast<double>(std::time(nullptr)) + 1);

  // More traffic: no counter goes back, and the scrape itself is counted.
  EXPECT_EQ(get(port, "/api/status").status, 401);
  auto second = get(port, "/metrics", adminToken);
  ASSERT_EQ(second.status, 200);
  page after = parsePage(second.body);
  checkShape(after);
  // Each earlier sample is looked up again with its full label set. One that has vanished gives -1
  // and fails too, so a series may not disappear between scrapes. Gauges are left out because they
  // may fall.
  for (const sample& s : before.samples) {
    const std::string& type = before.types[familyOf(before, s.name)];
    if (type == "gauge") continue;
    EXPECT_GE(after.value(s.name, s.labels), s.value) << s.name;
  }
  EXPECT_EQ(after.value(requests, {{"route", "/api/status"}, {"status", "401"}}), 4);
  // The first scrape shows up only in the second page, and the second scrape does not yet count
  // itself. The two refused requests to /metrics carry status 401 and are not in this sample.
  EXPECT_EQ(after.value(requests, {{"route", "/metrics"}, {"status", "200"}}), 1);
  EXPECT_EQ(after.value("process_start_time_seconds"), startedAt);
  // Sanitizer reports go to standard error under names such as AddressSanitizer, so in a build
  // that has them this catches an error that did not stop the manager.
  EXPECT_EQ(m.log().find("Sanitizer"), std::string::npos) << m.log();
}

// Uses PostgreSQL because a single database there can be made to refuse connections and accept
// them again while the manager keeps running.
TEST(ManagerObserve, HealthzNeedsNoTokenAndFollowsTheStore) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();
  managerService m;
  ASSERT_EQ(m.start({"--db", db}), "");
  int port = holt::test::portOf(m.url());
  auto up = get(port, "/healthz");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, R"({"status":"ok"})");
  std::string stderrBefore = m.log();

  // The database stops taking connections and drops the manager's.
  const std::string name = db.substr(db.find(":///") + 4, db.find('?') - db.find(":///") - 4);
  // The statements below need a session of their own, and the manager's database is about to
  // refuse new ones.
  const std::string other = cluster->newDatabase();
  // Refusing comes before terminating: ALLOW_CONNECTIONS false leaves open sessions alone, and if
  // they were ended first the manager could connect again in between.
  cluster->sql(other, "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
  cluster->sql(other, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                          name + "'");
  // The body is compared whole, so no database error text may reach a caller who has shown no
  // token. Asking three times gives repeated log lines a chance to appear.
  for (int i = 0; i < 3; ++i) {
    auto down = get(port, "/healthz");
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(down.body, R"({"status":"unavailable"})");
  }
  // A failing check is not a line on standard error each time.
  EXPECT_EQ(m.log(), stderrBefore);

  cluster->sql(other, "ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");
  int status = 0;
  // Recovery may take more than one check, so this allows up to 20 tries half a second apart,
  // about ten seconds plus the requests themselves.
  for (int i = 0; i < 20 && status != 200; ++i) {
    status = get(port, "/healthz").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(status, 200);
}

// The requests go out one after another, so the lines are expected in the same order and are
// checked by position. The process's standard output is read apart from its standard error.
TEST(ManagerObserve, WritesOneAccessLogLinePerRequest) {
  holt::test::tempDir data;
  holt::test::managerProcess proc;
  ASSERT_EQ(proc.start(holt::test::serveArgs(data.file("data"))), "");
  const std::string prefix = "holt-manager listening on ";
  int port = proc.port();

  enrolled dev;
  {
    auto st = holt::managerd::Store::open(data.file("data") + "/holt-manager.db");
    ASSERT_TRUE(st) << st.error().text;
    dev = enrol(**st, "laptop", "ssh-ed25519 AAAAlaptop");
  }
  const std::string secret = "pairing-id-that-is-a-secret";
  EXPECT_EQ(get(port, "/api/status", dev.token).status, 200);
  EXPECT_EQ(get(port, "/api/status", "wrong-token-value").status, 401);
  EXPECT_EQ(get(port, "/api/pairings/status?id=" + secret).status, 404);
  // Placed between logged requests on purpose: a line for it would shift the ones after it and
  // break the count.
  EXPECT_EQ(get(port, "/healthz").status, 200);
  // Another loopback address shows that the client field follows the peer. The encoded slash must
  // not split the name in two, so the route is still /api/servers/{name}, even for a method the
  // server does not know.
  EXPECT_EQ(rawRequest("127.0.0.9", port, "BREW", "/api/servers/web%2F1").status, 405);

  // Four lines after the first; /healthz answered 200 makes none.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(
      proc.waitForOutput([&](const std::string& out) { return lines(out).size() >= 5; }, 30))
      << proc.out();
  // Waiting for five lines cannot show that there is no sixth, so a surplus line gets half a
  // second to arrive before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto all = lines(proc.out());
  ASSERT_EQ(all.size(), 5u) << proc.out();
  EXPECT_EQ(all[0].rfind(prefix, 0), 0u);
  for (size_t i = 1; i < all.size(); ++i) {
    const std::string& l = all[i];
    EXPECT_TRUE(l.starts_with("{\"") && l.ends_with("}")) << l;
    EXPECT_NE(l.find(R"("time":"20)"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("latency_us":)"), std::string::npos) << l;
  }
  EXPECT_NE(all[1].find(R"("client":"127.0.0.1")"), std::string::npos) << all[1];
  EXPECT_NE(all[1].find(R"("method":"GET")"), std::string::npos) << all[1];
  EXPECT_NE(all[1].find(R"("route":"/api/status")"), std::string::npos) << all[1];
  EXPECT_NE(all[1].find(R"("status":200)"), std::string::npos) << all[1];
  EXPECT_NE(all[1].find(R"("device":")" + dev.id + "\""), std::string::npos) << all[1];
  EXPECT_NE(all[2].find(R"("status":401)"), std::string::npos) << all[2];
  // A token that matches no device leaves the field out altogether.
  EXPECT_EQ(all[2].find(R"("device")"), std::string::npos) << all[2];
  EXPECT_NE(all[3].find(R"("route":"/api/pairings/status")"), std::string::npos) << all[3];
  EXPECT_NE(all[4].find(R"("client":"127.0.0.9")"), std::string::npos) << all[4];
  EXPECT_NE(all[4].find(R"("method":"BREW")"), std::string::npos) << all[4];
  EXPECT_NE(all[4].find(R"("route":"/api/servers/{name}")"), std::string::npos) << all[4];
  // Never a token, a query or a raw path.
  const std::string out = proc.out();
  // Searches the whole output, the first line included. The device's ID may appear in it, but its
  // token may not.
  for (const std::string& hidden : {dev.token, std::string("wrong-token-value"), secret,
                                    std::string("web%2F1"), std::string("healthz")}) {
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace

namespace {

// The access log names the server of a per-server route, from the route's
// own path, and no other route's path segment.
TEST(ManagerObserve, AccessLogNamesTheServerOfPerServerRoutes) {
  holt::test::tempDir data;
  holt::test::managerProcess proc;
  ASSERT_EQ(proc.start(holt::test::serveArgs(data.file("data"))), "");
  int port = proc.port();
  enrolled dev;
  {
    auto st = holt::managerd::Store::open(data.file("data") + "/holt-manager.db");
    ASSERT_TRUE(st) << st.error().text;
    dev = enrol(**st, "laptop", "ssh-ed25519 AAAAlaptop");
  }
  struct request {
    std::string method;
    std::string target;
    std::string route;
    std::string server;  // "" when the line must have none
  };
  // The second name is logged decoded, db%2D2 as db-2. The last three cases have no server in
  // their path, though one has a device ID and one a page ID in a similar place.
  const std::vector<request> cases = {
      {"GET", "/api/servers/web1", "/api/servers/{name}", "web1"},
      {"DELETE", "/api/servers/db%2D2", "/api/servers/{name}", "db-2"},
      {"POST", "/api/servers/web1/connected", "/api/servers/{name}/connected", "web1"},
      {"POST", "/api/devices/dev_0123/revoke", "/api/devices/{id}/revoke", ""},
      {"GET", "/pair/page-id-secret", "/pair/{page}", ""},
      {"GET", "/api/servers", "/api/servers", ""},
  };
  for (const auto& c : cases) {
    // The replies are ignored, since none of these servers or devices was created and only the log
    // line matters. Sending in turn ties case i to line i + 1, after the line that announces the
    // address.
    rawRequest("127.0.0.1", port, c.method, c.target,
               "Authorization: Bearer " + dev.token + "\r\nContent-Type: application/json\r\n",
               c.method == "POST" ? "{}" : "");
  }
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(proc.waitForOutput(
      [&](const std::string& out) { return lines(out).size() >= cases.size() + 1; }, 30))
      << proc.out();
  auto all = lines(proc.out());
  ASSERT_EQ(all.size(), cases.size() + 1) << proc.out();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& l = all[i + 1];
    EXPECT_NE(l.find(R"("route":")" + cases[i].route + "\""), std::string::npos) << l;
    if (cases[i].server.empty()) {
      // The quotes are part of the search, so "/api/servers" in the route does not count as a
      // match; the field must be absent, not just empty.
      EXPECT_EQ(l.find(R"("server")"), std::string::npos) << l;
    } else {
      EXPECT_NE(l.find(R"("server":")" + cases[i].server + "\""), std::string::npos) << l;
    }
  }
  EXPECT_EQ(proc.out().find("page-id-secret"), std::string::npos);
}

}  // namespace
