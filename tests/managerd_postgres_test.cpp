// Two real `holt-manager serve --db postgresql://...` processes behind one
// PostgreSQL database (a cluster started for the test): a device paired on
// one works on the other, `approve --db` reaches the shared database,
// certificate serials never repeat across them, a manager with another
// user CA refuses to join, both write one audit trail, and a server's
// revocation fetch through one is seen by the other and by `server ls`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testlib/json_view.h"
#include "testlib/postgres_cluster.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::callManager;
using holt::test::certificateRequestBody;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::pairingStartBody;
using holt::test::readFile;
using holt::test::registrationBody;
using holt::test::tempDir;

// Copies the files that managers sharing a database must share.
void shareIdentity(const managerService& from, const managerService& to) {
  ASSERT_EQ(::mkdir(to.dataDir().c_str(), 0700), 0);
  for (const char* f : {"user_ca", "user_ca.pub", "admin-token"}) {
    holt::test::writeFile(to.dataDir() + "/" + f, readFile(from.dataDir() + "/" + f), 0600);
  }
}

TEST(ManagerOnPostgres, TwoManagersShareOneDatabase) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();

  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");

  // Another CA would sign certificates the fleet does not trust.
  tempDir other;
  auto refused = holt::test::runManager(holt::test::serveArgs(other.file("data"), {"--db", db}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not the one this database was set up with"), std::string::npos)
      << refused.err;

  managerService b;
  shareIdentity(a, b);
  ASSERT_EQ(b.start({"--db", db}), "") << b.log();

  // Paired on a, approved from the command line, collected on b.
  tempDir keys;
  auto gen = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("k")});
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::string pub = readFile(keys.file("k.pub"));
  auto start =
      callManager(a.url(), "POST", "/api/pairings/start", "", pairingStartBody("laptop", pub));
  ASSERT_EQ(start.status, 200) << start.body;
  auto started = jsonView::parse(start.body);
  auto ok = a.admin("approve", {"--db", db, started.value("code", "")});
  ASSERT_EQ(ok.status, 0) << ok.err;
  auto status =
      callManager(b.url(), "GET", "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
  ASSERT_EQ(status.status, 200) << status.body;
  std::string token = jsonView::parse(status.body).value("device_token", "");
  ASSERT_FALSE(token.empty()) << status.body;

  // Registered on b, seen and certified on both.
  std::string hostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  auto reg = callManager(b.url(), "POST", "/api/servers", token, registrationBody("web1", hostKey));
  ASSERT_EQ(reg.status, 201) << reg.body;
  std::set<uint64_t> serials;
  for (int i = 0; i < 6; ++i) {
    const managerService& m = i % 2 == 0 ? a : b;
    auto cert =
        callManager(m.url(), "POST", "/api/certificates", token, certificateRequestBody("web1"));
    ASSERT_EQ(cert.status, 200) << cert.body;
    EXPECT_TRUE(
        serials.insert(static_cast<uint64_t>(jsonView::parse(cert.body).value("serial", 0))).second)
        << cert.body;
  }
  EXPECT_EQ(serials, (std::set<uint64_t>{1, 2, 3, 4, 5, 6}));

  auto devices = callManager(a.url(), "GET", "/api/devices", token);
  ASSERT_EQ(devices.status, 200);
  auto list = jsonView::parse(devices.body);
  ASSERT_EQ(list.size(), 1u) << devices.body;
  EXPECT_EQ(list[0].value("name", ""), "laptop");

  // A setting changed with `set --db` reaches the managers.
  auto set = a.admin("set", {"--db", db, "permit-pty", "false"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "permit-pty = false\n");
}

// The events in a manager's log: its JSON lines.
std::multiset<std::string> loggedEvents(const std::string& log) {
  std::multiset<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (line.starts_with("{\"")) out.insert(line);
    pos = end + 1;
  }
  return out;
}

TEST(ManagerOnPostgres, TwoManagersWriteOneAuditTrail) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();
  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");
  managerService b;
  shareIdentity(a, b);
  ASSERT_EQ(b.start({"--db", db}), "") << b.log();

  // One device per manager, each paired and served there.
  tempDir keys;
  std::vector<std::string> tokens;
  for (const managerService* m : {&a, &b}) {
    std::string name = m == &a ? "on-a" : "on-b";
    ASSERT_EQ(
        holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file(name)})
            .status,
        0);
    auto start = callManager(m->url(), "POST", "/api/pairings/start", "",
                             pairingStartBody(name, readFile(keys.file(name + ".pub"))));
    ASSERT_EQ(start.status, 200) << start.body;
    auto started = jsonView::parse(start.body);
    ASSERT_EQ(a.admin("approve", {"--db", db, "--user", "team", started.value("code", "")}).status,
              0);
    auto status = callManager(m->url(), "GET",
                              "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
    tokens.push_back(jsonView::parse(status.body).value("device_token", ""));
    ASSERT_FALSE(tokens.back().empty()) << status.body;
  }
  std::string hostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  ASSERT_EQ(
      callManager(a.url(), "POST", "/api/servers", tokens[0], registrationBody("web1", hostKey))
          .status,
      201);
  for (int i = 0; i < 4; ++i) {
    const managerService& m = i % 2 == 0 ? a : b;
    ASSERT_EQ(callManager(m.url(), "POST", "/api/certificates", tokens[i % 2],
                          certificateRequestBody("web1"))
                  .status,
              200);
  }
  ASSERT_EQ(callManager(b.url(), "DELETE", "/api/servers/web1", tokens[1]).status, 204);

  // One trail, read from the database either manager writes to: every
  // event each manager logged is in it once, with the approvals of the
  // command line.
  auto trail = a.admin("audit", {"--db", db, "--json"});
  ASSERT_EQ(trail.status, 0) << trail.err;
  std::multiset<std::string> stored = loggedEvents(trail.out);
  std::multiset<std::string> logged = loggedEvents(a.log());
  for (const auto& line : loggedEvents(b.log())) logged.insert(line);
  std::multiset<std::string> served;
  std::map<std::string, int> counts;
  for (const auto& line : stored) {
    auto j = jsonView::parse(line);
    ++counts[j.value("event", "")];
    if (j.value("event", "") != "pairing.approved") served.insert(line);
  }
  EXPECT_EQ(served, logged);
  EXPECT_EQ(counts["pairing.started"], 2);
  EXPECT_EQ(counts["pairing.approved"], 2);
  EXPECT_EQ(counts["server.registered"], 1);
  EXPECT_EQ(counts["certificate.issued"], 4);
  EXPECT_EQ(counts["server.deleted"], 1);
  auto team = a.admin("audit", {"--db", db, "--json", "--user", "team"});
  EXPECT_EQ(loggedEvents(team.out).size(), 8u) << team.out;
}

// The value of a sample line "NAME VALUE" on a /metrics page; -1 when
// missing.
long metricValue(const std::string& page, const std::string& name) {
  auto at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stol(page.substr(at + name.size() + 2));
}

// The line of `server ls` output that starts with `name`.
std::string lineOf(const std::string& out, const std::string& name) {
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.starts_with(name + " ")) return line;
    pos = end + 1;
  }
  return "";
}

TEST(ManagerOnPostgres, RevocationFetchesAreRecordedForEveryManager) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();
  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");
  managerService b;
  shareIdentity(a, b);
  ASSERT_EQ(b.start({"--db", db}), "") << b.log();
  const std::string admin = readFile(a.dataDir() + "/admin-token");

  tempDir keys;
  ASSERT_EQ(
      holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("k")}).status,
      0);
  auto start = callManager(a.url(), "POST", "/api/pairings/start", "",
                           pairingStartBody("laptop", readFile(keys.file("k.pub"))));
  ASSERT_EQ(start.status, 200) << start.body;
  auto started = jsonView::parse(start.body);
  ASSERT_EQ(a.admin("approve", {"--db", db, started.value("code", "")}).status, 0);
  auto status =
      callManager(a.url(), "GET", "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
  std::string token = jsonView::parse(status.body).value("device_token", "");
  ASSERT_FALSE(token.empty()) << status.body;
  const std::string hostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  for (const char* name : {"web1", "db1"}) {
    auto reg = callManager(a.url(), "POST", "/api/servers", token, registrationBody(name, hostKey));
    ASSERT_EQ(reg.status, 201) << reg.body;
  }

  // web1 fetches through a; a name nobody registered is not recorded.
  for (const char* query : {"?server=web1", "?server=nosuch", ""}) {
    auto krl = callManager(a.url(), "GET", std::string("/api/revoked-keys") + query, "");
    ASSERT_EQ(krl.status, 200) << krl.body;
  }
  auto ls = a.admin("server", {"ls", "--db", db});
  ASSERT_EQ(ls.status, 0) << ls.err;
  // Servers registered without a binding are marked after the column.
  EXPECT_NE(lineOf(ls.out, "web1").find("s ago"), std::string::npos) << ls.out;
  EXPECT_NE(lineOf(ls.out, "db1").find("  list never"), std::string::npos) << ls.out;
  auto metrics = callManager(b.url(), "GET", "/metrics", admin);
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_EQ(metricValue(metrics.body, "holt_manager_revocation_fetch_servers"), 1) << metrics.body;
  EXPECT_EQ(metricValue(metrics.body, "holt_manager_revocation_fetch_stale_servers"), 0);

  // Ten hours without a fetch are stale (three refresh intervals are 15
  // minutes); the next fetch, through b, is fresh again.
  cluster->sql(db, "UPDATE revocation_fetches SET fetched_at = fetched_at - 36000");
  metrics = callManager(b.url(), "GET", "/metrics", admin);
  EXPECT_EQ(metricValue(metrics.body, "holt_manager_revocation_fetch_stale_servers"), 1)
      << metrics.body;
  EXPECT_NE(lineOf(a.admin("server", {"ls", "--db", db}).out, "web1").find("  list 10h ago"),
            std::string::npos);
  ASSERT_EQ(callManager(b.url(), "GET", "/api/revoked-keys?server=web1", "").status, 200);
  metrics = callManager(a.url(), "GET", "/metrics", admin);
  EXPECT_EQ(metricValue(metrics.body, "holt_manager_revocation_fetch_servers"), 1);
  EXPECT_EQ(metricValue(metrics.body, "holt_manager_revocation_fetch_stale_servers"), 0);
}

// A device of `m`'s, paired there and approved from the command line as
// an admin's, and the server web1 it registers; returns its token, empty
// (with a failure added) when something failed.
std::string enrolAdminWithServer(const managerService& m, const std::string& db,
                                 const tempDir& keys) {
  auto gen = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("k")});
  EXPECT_EQ(gen.status, 0) << gen.err;
  auto start = callManager(m.url(), "POST", "/api/pairings/start", "",
                           pairingStartBody("laptop", readFile(keys.file("k.pub"))));
  EXPECT_EQ(start.status, 200) << start.body;
  auto started = jsonView::parse(start.body);
  auto ok = m.admin("approve", {"--db", db, "--user", "ada", started.value("code", "")});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(m.admin("user", {"--db", db, "set", "ada", "--role", "admin"}).status, 0);
  auto status =
      callManager(m.url(), "GET", "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
  std::string token = jsonView::parse(status.body).value("device_token", "");
  EXPECT_FALSE(token.empty()) << status.body;
  std::string hostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  auto reg = callManager(m.url(), "POST", "/api/servers", token, registrationBody("web1", hostKey));
  EXPECT_EQ(reg.status, 201) << reg.body;
  return token;
}

// Admin commands, reading and changing, run over and over while two
// managers issue certificates: no certificate fails (admin commands do no
// schema work and take the write lock only for their own change).
TEST(ManagerOnPostgres, AdminCommandsNeverFailACertificate) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();
  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");
  managerService b;
  shareIdentity(a, b);
  ASSERT_EQ(b.start({"--db", db}), "") << b.log();
  tempDir keys;
  const std::string token = enrolAdminWithServer(a, db, keys);
  ASSERT_FALSE(token.empty());

  std::atomic<bool> done{false};
  std::atomic<int> issued{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const managerService& m = (t + i) % 2 == 0 ? a : b;
        auto cert = callManager(m.url(), "POST", "/api/certificates", token,
                                certificateRequestBody("web1"));
        if (cert.status == 200) {
          ++issued;
        } else {
          ++failed;
          ADD_FAILURE() << cert.status << " " << cert.body << cert.error;
        }
      }
    });
  }
  std::thread admin([&] {
    for (int i = 0; !done.load(); ++i) {
      auto r = i % 3 == 0   ? a.admin("user", {"--db", db, "ls"})
               : i % 3 == 1 ? a.admin("server", {"--db", db, "ls"})
                            : a.admin("set", {"--db", db, "permit-pty", i % 2 ? "true" : "false"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
  });
  for (auto& c : clients) c.join();
  done = true;
  admin.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(issued.load(), 160);
}

// Admin commands on a store whose schema an older manager made change
// nothing and say to run serve (or migrate) first; serve brings it up.
TEST(ManagerOnPostgres, AdminCommandsLeaveSchemaWorkToServe) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();
  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");
  a.stop();
  cluster->sql(db, "UPDATE settings SET value = 'older' WHERE key = 'schema'");
  auto refused = a.admin("user", {"--db", db, "ls"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("run holt-manager serve"), std::string::npos) << refused.err;
  EXPECT_EQ(cluster->sql(db, "SELECT value FROM settings WHERE key = 'schema'"), "older\n");
  managerService again;
  shareIdentity(a, again);
  ASSERT_EQ(again.start({"--db", db}), "") << again.log();
  auto listed = again.admin("user", {"--db", db, "ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

// With its database stopped, a manager answers 503 with Retry-After, not
// 500, and serves again once the database is back.
TEST(ManagerOnPostgres, StoppedDatabaseIsAnsweredWith503) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();
  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");
  tempDir keys;
  const std::string token = enrolAdminWithServer(a, db, keys);
  ASSERT_FALSE(token.empty());

  ASSERT_EQ(cluster->stop(), "");
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct call {
    std::string method, target, body;
  };
  for (const call& c : {call{"POST", "/api/certificates", certificateRequestBody("web1")},
                        call{"GET", "/api/servers", ""}, call{"DELETE", "/api/servers/web1", ""}}) {
    auto r = holt::test::rawRequest("127.0.0.1", holt::test::portOf(a.url()), c.method, c.target,
                                    auth + (c.body.empty() ? "" : json), c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.target << ": " << r.body << r.error;
    EXPECT_TRUE(r.headers.contains("retry-after")) << c.method << " " << c.target;
  }
  ASSERT_EQ(cluster->startAgain(), "");
  auto cert =
      callManager(a.url(), "POST", "/api/certificates", token, certificateRequestBody("web1"));
  EXPECT_EQ(cert.status, 200) << cert.body;
}

// A manager whose machine's clock is ten minutes behind the database's
// (libfaketime) says so (log, /healthz, /metrics) and keeps the database's
// time: its certificates expire when the other manager's do.
TEST(ManagerOnPostgres, AManagerWithAWrongClockKeepsTheDatabasesTime) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!holt::test::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
  const std::string db = cluster->newDatabase();

  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");
  managerService dataOfB;
  shareIdentity(a, dataOfB);
  holt::test::runOptions late;
  late.env = {{"LD_PRELOAD", faketime},
              {"FAKETIME", "-600"},
              {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
              {"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"}};
  holt::test::managerProcess b;
  ASSERT_EQ(b.start(holt::test::serveArgs(dataOfB.dataDir(), {"--db", db}), late), "") << b.log();

  auto health = callManager(b.url(), "GET", "/healthz", "");
  ASSERT_EQ(health.status, 200) << health.body;
  const int64_t skew = jsonView::parse(health.body).value("clock_skew_seconds", int64_t{0});
  EXPECT_GE(skew, 595) << health.body;
  EXPECT_LE(skew, 605) << health.body;
  EXPECT_NE(b.log().find("warning: this machine's clock is 60"), std::string::npos) << b.log();
  auto metrics = callManager(b.url(), "GET", "/metrics", readFile(a.dataDir() + "/admin-token"));
  EXPECT_NE(metrics.body.find("\nholt_manager_clock_skew_seconds 60"), std::string::npos)
      << metrics.body;
  // The manager on a right clock says nothing of it.
  EXPECT_EQ(callManager(a.url(), "GET", "/healthz", "").body, R"({"status":"ok"})");

  // A device paired through the manager whose clock is wrong: its pairing
  // has not expired on arrival, and its certificates from both managers
  // end at the same time.
  tempDir keys;
  ASSERT_EQ(
      holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("k")}).status,
      0);
  auto start = callManager(b.url(), "POST", "/api/pairings/start", "",
                           pairingStartBody("laptop", readFile(keys.file("k.pub"))));
  ASSERT_EQ(start.status, 200) << start.body;
  auto started = jsonView::parse(start.body);
  ASSERT_EQ(a.admin("approve", {"--db", db, started.value("code", "")}).status, 0);
  auto status =
      callManager(b.url(), "GET", "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
  const std::string token = jsonView::parse(status.body).value("device_token", "");
  ASSERT_FALSE(token.empty()) << status.body;
  auto reg = callManager(a.url(), "POST", "/api/servers", token,
                         registrationBody("web1",
                                          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVc"
                                          "vcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN"));
  ASSERT_EQ(reg.status, 201) << reg.body;
  int64_t expiry[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto cert = callManager(i == 0 ? a.url() : b.url(), "POST", "/api/certificates", token,
                            certificateRequestBody("web1"));
    ASSERT_EQ(cert.status, 200) << cert.body;
    expiry[i] = jsonView::parse(cert.body).value("expires_at", int64_t{0});
  }
  EXPECT_LE(std::abs(expiry[0] - expiry[1]), 10) << expiry[0] << " " << expiry[1];
}

}  // namespace
