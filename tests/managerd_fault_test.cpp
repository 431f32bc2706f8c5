// holt-manager when things go wrong around it: a full disk (a small tmpfs in
// a private mount namespace) leaves reads working and answers writes with
// 503, so does a SQLite write lock another process holds, and the scratch files of a killed process
// are gone after the next start, while those of a process still running stay.
// A manager killed by SIGKILL in the middle of a burst of changes leaves
// every committed change with its audit record, on SQLite and PostgreSQL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "managerd/database.h"
#include "testlib/fault_support.h"
#include "testlib/json_view.h"
#include "testlib/postgres_cluster.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::callManager;
using holt::test::jsonView;
using holt::test::managerProcess;
using holt::test::pairingStartBody;
using holt::test::tempDir;

std::string makeKey(const std::string& path) {
  auto r = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string pub = holt::test::readFile(path + ".pub");
  return pub.substr(0, pub.find('\n'));
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Pairs a device through the approval form; returns its token.
std::string enrolThroughPage(const std::string& url, const std::string& adminToken,
                             const std::string& key) {
  auto start = callManager(url, "POST", "/api/pairings/start", "", pairingStartBody("d", key));
  EXPECT_EQ(start.status, 200) << start.body << start.error;
  jsonView s = jsonView::parse(start.body);
  std::string page = s.value("url", "").substr(url.size());
  auto ok = holt::test::rawRequest("127.0.0.1", holt::test::portOf(url), "POST", page + "/approve",
                                   "Content-Type: application/x-www-form-urlencoded\r\n",
                                   "admin_token=" + adminToken);
  EXPECT_EQ(ok.status, 200) << ok.body << ok.error;
  auto st = callManager(url, "GET", "/api/pairings/status?id=" + s.value("pairing_id", ""), "");
  return jsonView::parse(st.body).value("device_token", "");
}

std::string registration(const std::string& name, const std::string& hostKey) {
  return holt::test::registrationBody(name, hostKey, std::vector<std::string>{});
}

// The manager runs in its own mount namespace with its data on a 4 MiB
// tmpfs; the test reaches that file system through /proc/PID/root.
const char* kFullDiskScript = R"(
mount -t tmpfs -o size=4m,mode=0700 tmpfs "$DIR" || exit 200
exec "$MANAGER" serve --data "$DIR/data" --listen 127.0.0.1:0
)";

TEST(ManagerFaults, FullDiskKeepsReadsAndRefusesWritesWith503) {
  std::string why;
  if (!holt::test::canUnshareMount(why)) GTEST_SKIP() << why;
  tempDir tmp;
  std::string dir = tmp.file("mnt");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  managerProcess mgr;
  ASSERT_EQ(mgr.startThrough("unshare",
                             {"--mount", "--propagation", "private", "sh", "-c", kFullDiskScript},
                             {.env = {{"DIR", dir}, {"MANAGER", HOLT_MANAGER_BINARY}}}),
            "");
  const std::string url = mgr.url();
  std::string seen = "/proc/" + std::to_string(mgr.pid()) + "/root" + dir;
  std::string adminToken = trimmed(holt::test::readFile(seen + "/data/admin-token"));
  ASSERT_FALSE(adminToken.empty());

  std::string token = enrolThroughPage(url, adminToken, makeKey(tmp.file("device")));
  ASSERT_FALSE(token.empty());
  std::string hostKey = makeKey(tmp.file("host"));
  ASSERT_EQ(callManager(url, "POST", "/api/servers", token, registration("web1", hostKey)).status,
            201);

  // Fill the file system to the last byte.
  int fd = ::open((seen + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string chunk(4096, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  int fillErr = errno;
  ::close(fd);
  ASSERT_EQ(fillErr, ENOSPC);

  struct {
    const char* method;
    std::string path, body;
    int status;
  } calls[] = {
      {"GET", "/api/status", "", 200},
      {"GET", "/api/servers", "", 200},
      {"GET", "/api/servers/web1", "", 200},
      {"GET", "/api/devices", "", 200},
      {"GET", "/api/ca/public-key", "", 200},
      {"POST", "/api/certificates", R"({"server":"web1"})", 503},
      {"POST", "/api/servers", registration("web2", hostKey), 503},
  };
  for (const auto& c : calls) {
    auto r = callManager(url, c.method, c.path, token, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body << r.error;
    if (c.status == 503) {
      EXPECT_EQ(jsonView::parse(r.body).dump(),
                R"({"error":"the manager's disk is full: nothing was changed; try again later"})")
          << r.body;
    }
  }
  auto start = callManager(url, "POST", "/api/pairings/start", "",
                           pairingStartBody("e", makeKey(tmp.file("e"))));
  EXPECT_EQ(start.status, 503) << start.body;
  EXPECT_EQ(callManager(url, "GET", "/api/servers/web2", token).status, 404);

  // With room again, writes work again.
  ASSERT_EQ(::unlink((seen + "/filler").c_str()), 0);
  auto cert = callManager(url, "POST", "/api/certificates", token, R"({"server":"web1"})");
  EXPECT_EQ(cert.status, 200) << cert.body;
  EXPECT_EQ(callManager(url, "POST", "/api/servers", token, registration("web2", hostKey)).status,
            201);

  auto end = mgr.stop();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.err.find("Sanitizer"), std::string::npos) << end.err;
}

std::vector<std::string> areas(const std::string& data) {
  return holt::test::entriesWithPrefix(data + "/signing", "area-");
}

TEST(ManagerFaults, ScratchFilesOfEarlierVersionsGoAtStart) {
  tempDir tmp;
  std::string data = tmp.file("data");
  // What earlier versions, which signed in scratch directories, left: an
  // area per process under DATA/signing (one with a signature under way
  // when its process was killed, one still held by a running process),
  // and before that scratch directories in the data directory itself.
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((data + "/signing").c_str(), 0700), 0);
  std::string dead = data + "/signing/area-Dd11Ee";
  ASSERT_EQ(::mkdir(dead.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dead + "/sign-Ab12Cd").c_str(), 0700), 0);
  holt::test::writeFile(dead + "/sign-Ab12Cd/device.pub", "ssh-ed25519 AAAA x\n", 0600);
  std::string live = data + "/signing/area-Ll22Mm";
  ASSERT_EQ(::mkdir(live.c_str(), 0700), 0);
  int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::mkdir((data + "/sign-Zz99Yy").c_str(), 0700), 0);
  holt::test::writeFile(data + "/sign-Zz99Yy/device.pub", "ssh-ed25519 AAAA x\n", 0600);

  managerProcess mgr;
  ASSERT_EQ(mgr.start(holt::test::serveArgs(data)), "");
  EXPECT_FALSE(holt::test::exists(dead));
  EXPECT_FALSE(holt::test::exists(data + "/sign-Zz99Yy"));
  // The running process's area stays, and the manager makes none.
  EXPECT_EQ(areas(data), std::vector<std::string>{"area-Ll22Mm"});
  EXPECT_EQ(mgr.stop().status, 0);
  ::close(held);
}

// Another process holds the database's write lock: writes wait a bounded
// time, then are answered 503 with Retry-After (reads go on); once the
// lock is free, they go through.
TEST(ManagerFaults, WriteLockHeldElsewhereIsAnswered503) {
  holt::test::managerService m;
  ASSERT_EQ(m.start(), "");
  tempDir tmp;
  std::string adminToken = trimmed(holt::test::readFile(m.dataDir() + "/admin-token"));
  std::string token = enrolThroughPage(m.url(), adminToken, makeKey(tmp.file("device")));
  ASSERT_FALSE(token.empty());
  std::string hostKey = makeKey(tmp.file("host"));
  ASSERT_EQ(
      callManager(m.url(), "POST", "/api/servers", token, registration("web1", hostKey)).status,
      201);

  auto other = holt::managerd::openSQLite(m.dataDir() + "/holt-manager.db");
  ASSERT_TRUE(other) << other.error().text;
  ASSERT_TRUE((*other)->beginWrite());
  const std::string headers =
      "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  const int port = holt::test::portOf(m.url());
  struct call {
    std::string method, target, body;
  };
  for (const call& c :
       {call{"POST", "/api/certificates", holt::test::certificateRequestBody("web1")},
        call{"POST", "/api/servers", registration("web2", makeKey(tmp.file("h2")))},
        call{"DELETE", "/api/servers/web1", ""}}) {
    // Well within the client's 30 seconds.
    auto r = holt::test::rawRequest("127.0.0.1", port, c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.target << ": " << r.body << r.error;
    EXPECT_TRUE(r.headers.contains("retry-after")) << c.method << " " << c.target;
  }
  EXPECT_EQ(callManager(m.url(), "GET", "/api/servers/web1", token).status, 200);
  (*other)->rollback();
  auto cert = callManager(m.url(), "POST", "/api/certificates", token,
                          holt::test::certificateRequestBody("web1"));
  EXPECT_EQ(cert.status, 200) << cert.body;
}

// A client that gives up while its certificate waits for the write lock
// gets none recorded: the manager sees the closed connection before the
// commit.
TEST(ManagerFaults, CertificateOfAClientThatHasGoneIsNotIssued) {
  holt::test::managerService m;
  ASSERT_EQ(m.start(), "");
  tempDir tmp;
  std::string adminToken = trimmed(holt::test::readFile(m.dataDir() + "/admin-token"));
  std::string token = enrolThroughPage(m.url(), adminToken, makeKey(tmp.file("device")));
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(callManager(m.url(), "POST", "/api/servers", token,
                        registration("web1", makeKey(tmp.file("host"))))
                .status,
            201);

  auto other = holt::managerd::openSQLite(m.dataDir() + "/holt-manager.db");
  ASSERT_TRUE(other) << other.error().text;
  ASSERT_TRUE((*other)->beginWrite());
  {
    holt::test::rawConnection c("127.0.0.1", holt::test::portOf(m.url()));
    ASSERT_TRUE(c.connected()) << c.error();
    const std::string body = holt::test::certificateRequestBody("web1");
    ASSERT_TRUE(
        c.send("POST /api/certificates HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
               "Bearer " +
               token + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body));
    // Nothing comes while the lock is held; then the client gives up.
    EXPECT_EQ(c.readSome(1, 1000), 0);
  }
  (*other)->rollback();
  auto cert = callManager(m.url(), "POST", "/api/certificates", token,
                          holt::test::certificateRequestBody("web1"));
  ASSERT_EQ(cert.status, 200) << cert.body;
  auto trail = m.admin("audit", {"--json"});
  ASSERT_EQ(trail.status, 0) << trail.err;
  size_t issued = 0;
  for (size_t at = 0; (at = trail.out.find("\"certificate.issued\"", at)) != std::string::npos;
       ++at) {
    ++issued;
  }
  EXPECT_EQ(issued, 1u) << trail.out;
  EXPECT_EQ(jsonView::parse(cert.body).value("serial", 0), 1)
      << "no serial went to the client that left";
}

// What the clients of a burst were told: the servers whose registration
// got 201, those whose deletion got 204, the pairing codes started.
struct toldClients {
  std::mutex mu;
  std::set<std::string> registered;
  std::set<std::string> deleted;
  std::set<std::string> pairings;
  std::atomic<int> successes = 0;
  std::atomic<int> attempts = 0;
};

// What the store holds after the kill: the server rows, the pairing codes,
// and the names and codes of the audit records of each kind.
struct storedChanges {
  std::set<std::string> servers;
  std::set<std::string> pairings;
  std::multiset<std::string> registeredAudit;
  std::multiset<std::string> deletedAudit;
  std::set<std::string> pairingAudit;
  size_t auditRows = 0;
};

std::string readStore(holt::managerd::database& db, storedChanges& out) {
  auto servers = db.run("SELECT name FROM servers");
  if (!servers) return servers.error().text;
  for (const auto& row : servers->rows) out.servers.insert(row.text(0));
  auto pairings = db.run("SELECT code FROM pairings");
  if (!pairings) return pairings.error().text;
  for (const auto& row : pairings->rows) out.pairings.insert(row.text(0));
  auto audit = db.run("SELECT event, line FROM audit");
  if (!audit) return audit.error().text;
  out.auditRows = audit->rows.size();
  for (const auto& row : audit->rows) {
    auto line = jsonView::parse(row.text(1));
    std::string event = row.text(0);
    if (event == "server.registered") out.registeredAudit.insert(line.value("server", ""));
    if (event == "server.deleted") out.deletedAudit.insert(line.value("server", ""));
    if (event == "pairing.started") out.pairingAudit.insert(line.value("code", ""));
  }
  return "";
}

// SIGKILL in the middle of registrations, deletions and pairing starts from
// several threads; after a restart on the same store every server row has
// its registration record, every deleted server its deletion record and no
// row, every pairing its record, no record lacks its change, and every
// change a client was told of is there.
TEST(ManagerFaults, KilledMidBurstLeavesEveryCommittedChangeAudited) {
  struct engine {
    const char* name;
    std::string db;  // empty: SQLite in the data directory
  };
  std::vector<engine> engines = {{"SQLite", ""}};
  std::string whyNot;
  if (auto* cluster = holt::test::postgresCluster::shared(whyNot)) {
    engines.push_back({"PostgreSQL", cluster->newDatabase()});
  } else {
    std::cerr << "PostgreSQL skipped: " << whyNot << "\n";
  }
  const std::string hostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  tempDir keys;
  const std::string deviceKey = makeKey(keys.file("device"));
  const std::string pairingKey = makeKey(keys.file("pairing"));

  for (const engine& eng : engines) {
    SCOPED_TRACE(eng.name);
    std::vector<std::string> store;
    if (!eng.db.empty()) store = {"--db", eng.db};
    holt::test::managerService m;
    ASSERT_EQ(m.start(store), "");
    auto start =
        callManager(m.url(), "POST", "/api/pairings/start", "", pairingStartBody("d", deviceKey));
    ASSERT_EQ(start.status, 200) << start.body;
    auto started = jsonView::parse(start.body);
    std::vector<std::string> approve = store;
    approve.insert(approve.end(), {"--user", "team", started.value("code", "")});
    auto approved = m.admin("approve", approve);
    ASSERT_EQ(approved.status, 0) << approved.err;
    auto st = callManager(m.url(), "GET",
                          "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
    const std::string token = jsonView::parse(st.body).value("device_token", "");
    ASSERT_FALSE(token.empty()) << st.body;

    // Four clients register servers and delete every third one they
    // registered; the first also starts pairings now and then (the
    // manager's limits allow about twenty from one network). Each goes on
    // until the manager is gone.
    toldClients told;
    std::atomic<bool> stop = false;
    const std::string url = m.url();
    auto client = [&](int k) {
      std::string previous;
      for (int i = 0; !stop; ++i) {
        std::string name = "k" + std::to_string(k) + "-" + std::to_string(i);
        auto reg = callManager(url, "POST", "/api/servers", token, registration(name, hostKey));
        ++told.attempts;
        if (reg.status == 201) {
          std::lock_guard lock(told.mu);
          told.registered.insert(name);
          ++told.successes;
        }
        if (i % 3 == 2 && !previous.empty()) {
          auto del = callManager(url, "DELETE", "/api/servers/" + previous, token);
          if (del.status == 204) {
            std::lock_guard lock(told.mu);
            told.deleted.insert(previous);
            ++told.successes;
          }
        }
        previous = reg.status == 201 ? name : "";
        if (k == 0 && i % 8 == 0 && i < 8 * 15) {
          auto p = callManager(url, "POST", "/api/pairings/start", "",
                               pairingStartBody("p" + std::to_string(i), pairingKey));
          if (p.status == 200) {
            std::lock_guard lock(told.mu);
            told.pairings.insert(jsonView::parse(p.body).value("code", ""));
          }
        }
        if (reg.status == 0) break;  // the manager is gone
      }
    };
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k) clients.emplace_back(client, k);
    // The kill comes once the burst is well under way, whatever the pace.
    while (told.successes < 240 && told.attempts < 5000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto killed = m.kill();
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_GE(told.successes, 240) << "the burst failed before the kill:\n" << killed.err;
    EXPECT_EQ(killed.status, 128 + SIGKILL);

    // The manager starts again on the same store and serves.
    ASSERT_EQ(m.start(store), "") << m.log();
    auto listed = callManager(m.url(), "GET", "/api/servers", token);
    EXPECT_EQ(listed.status, 200) << listed.body;
    m.stop();

    auto db = eng.db.empty() ? holt::managerd::openSQLite(m.dataDir() + "/holt-manager.db")
                             : holt::managerd::openPostgres(eng.db);
    ASSERT_TRUE(db) << db.error().text;
    storedChanges stored;
    ASSERT_EQ(readStore(**db, stored), "");

    std::set<std::string> registeredOnce(stored.registeredAudit.begin(),
                                         stored.registeredAudit.end());
    EXPECT_EQ(registeredOnce.size(), stored.registeredAudit.size()) << "a registration twice";
    for (const auto& name : stored.servers) {
      EXPECT_TRUE(registeredOnce.contains(name)) << name << " has no registration record";
      EXPECT_FALSE(stored.deletedAudit.contains(name)) << name << " is there, yet deleted";
    }
    for (const auto& name : registeredOnce) {
      EXPECT_TRUE(stored.servers.contains(name) || stored.deletedAudit.contains(name))
          << name << " has a registration record and no row";
    }
    for (const auto& name : stored.deletedAudit) {
      EXPECT_TRUE(registeredOnce.contains(name)) << name << " deleted, never registered";
    }
    for (const auto& code : stored.pairings) {
      EXPECT_TRUE(stored.pairingAudit.contains(code)) << "pairing " << code << " has no record";
    }
    for (const auto& name : told.registered) {
      EXPECT_TRUE(registeredOnce.contains(name)) << name << ": 201, yet no record";
      EXPECT_TRUE(stored.servers.contains(name) || stored.deletedAudit.contains(name))
          << name << ": 201, yet gone without a deletion";
    }
    for (const auto& name : told.deleted) {
      EXPECT_FALSE(stored.servers.contains(name)) << name << ": 204, yet there";
      EXPECT_TRUE(stored.deletedAudit.contains(name)) << name << ": 204, yet no record";
    }
    for (const auto& code : told.pairings) {
      EXPECT_TRUE(stored.pairingAudit.contains(code)) << "pairing " << code << ": 200, no record";
    }
    std::cerr << eng.name << ": clients told of " << told.registered.size() << " registrations, "
              << told.deleted.size() << " deletions, " << told.pairings.size()
              << " pairings; the store holds " << stored.servers.size() << " servers, "
              << registeredOnce.size() << " registration and " << stored.deletedAudit.size()
              << " deletion records, " << stored.pairings.size() << " pairings ("
              << stored.pairingAudit.size() << " records), " << stored.auditRows
              << " audit records in all\n";
  }
}

}  // namespace
