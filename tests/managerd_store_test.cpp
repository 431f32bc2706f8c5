// The manager's store on both of its engines: SQLite in a temporary
// directory and PostgreSQL in a cluster started for the test (skipped with
// the reason where that cannot run). Every case runs on each engine; the
// last ones share one database between two stores, as two manager processes
// would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "managerd/database.h"
#include "managerd/store.h"
#include "managerd/digest.h"
#include "managerd/datadir.h"
#include "managerd/random.h"
#include "managerd/retention.h"
#include "testlib/postgres_cluster.h"
#include "testlib/testlib.h"

namespace {

using holt::device;
using holt::server;
using namespace holt::managerd;

enum class engine { sqlite, postgres };

void PrintTo(engine e, std::ostream* os) { *os << (e == engine::sqlite ? "SQLite" : "PostgreSQL"); }

std::string engineName(const testing::TestParamInfo<engine>& info) {
  return info.param == engine::sqlite ? "SQLite" : "PostgreSQL";
}

class StoreTest : public testing::TestWithParam<engine> {
 protected:
  void SetUp() override {
    if (GetParam() == engine::sqlite) {
      location_ = tmp_.file("holt-manager.db");
      return;
    }
    std::string whyNot;
    auto* cluster = holt::test::postgresCluster::shared(whyNot);
    if (cluster == nullptr) GTEST_SKIP() << whyNot;
    location_ = cluster->newDatabase();
  }

  // A store on the test's database; several calls give several stores on
  // the same database, like several manager processes.
  std::unique_ptr<Store> open() {
    auto s = Store::open(location_);
    if (!s) {
      ADD_FAILURE() << "open: " << s.error().text;
      return nullptr;
    }
    return std::move(*s);
  }

  holt::test::tempDir tmp_;
  std::string location_;
};

constexpr int64_t t0 = 1'700'000'000;

// Pairs and approves a device; returns it with its token.
struct enrolled {
  device dev;
  std::string token;
};

enrolled enrol(Store& st, const std::string& name, int64_t now) {
  auto p = st.createPairing(name, "ssh-ed25519 AAAA" + name, "SHA256:" + name, now);
  EXPECT_TRUE(p) << p.error().text;
  if (!p) return {};
  auto a = st.approveByID(p->id, now);
  EXPECT_TRUE(a) << a.error().text;
  if (!a) return {};
  EXPECT_EQ(a->outcome, approveOutcome::approved);
  auto c = st.collect(p->id, now);
  EXPECT_TRUE(c) << c.error().text;
  if (!c) return {};
  EXPECT_EQ(c->st, collected::state::approved);
  return {a->dev, c->token};
}

server sampleServer(const std::string& name) {
  server s;
  s.Name = name;
  s.Hostname = "db.example.org";
  s.Port = 2222;
  s.DefaultUser = "deploy";
  s.Provider = "lab ? 'quoted' \"double\"";  // parameter markers and quotes stay text
  s.Region = "eu-west";
  s.Description = "Grüße, 東京, emoji 🙂; DROP TABLE servers; --";
  s.HostKeyAlgorithm = "ssh-ed25519";
  s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7";
  s.HostKeyFingerprint = "SHA256:abc";
  s.Tags = {"prod", "a\"b", "", "x,y"};
  s.CreatedAt = t0;
  s.UpdatedAt = t0 + 1;
  return s;
}

// A signer for issueCertificate that signs nothing and returns the audit
// record of the issue; `serials` collects what it was handed.
certificateSigner auditingSigner(std::vector<uint64_t>* serials = nullptr) {
  return [serials](uint64_t serial) -> holt::Result<auditRecord> {
    if (serials != nullptr) serials->push_back(serial);
    auto id = randomHex(12);
    if (!id) return std::unexpected(id.error());
    return auditRecord{*id, t0,      "certificate.issued",
                       "",  "admin", "{\"serial\":" + std::to_string(serial) + "}"};
  };
}

certificateIssue issueFor(const std::string& deviceID, const std::string& serverName) {
  return {deviceID, serverName, "deploy", t0, t0 + 3600};
}

TEST_P(StoreTest, PairingApprovalAndTokenCollection) {
  auto st = open();
  ASSERT_TRUE(st);
  auto p = st->createPairing("laptop", "ssh-ed25519 AAAAkey", "SHA256:fp", t0);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->status, "pending");
  EXPECT_EQ(p->expiresAt, t0 + pairingLifetime);
  ASSERT_EQ(p->code.size(), 7u);

  auto found = st->pairingByID(p->id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->deviceName, "laptop");
  EXPECT_EQ((*found)->fingerprint, "SHA256:fp");
  EXPECT_EQ((*found)->deviceID, "");

  auto polled = st->collect(p->id, t0 + 1);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->st, collected::state::pending);
  EXPECT_TRUE(polled->token.empty());

  // Codes are typed by people: case, dash and spaces do not matter.
  std::string typed = p->code.substr(0, 3) + " " + p->code.substr(4);
  std::transform(typed.begin(), typed.end(), typed.begin(), ::tolower);
  auto a = st->approveByCode(typed, t0 + 2);
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_EQ(a->outcome, approveOutcome::approved);
  EXPECT_EQ(a->dev.Name, "laptop");
  EXPECT_EQ(a->dev.Status, "active");
  EXPECT_EQ(st->approveByID(p->id, t0 + 3)->outcome, approveOutcome::alreadyDone);

  // The token is handed out once, and only its hash authenticates.
  auto got = st->collect(p->id, t0 + 4);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->st, collected::state::approved);
  EXPECT_EQ(got->deviceID, a->dev.ID);
  EXPECT_FALSE(got->token.empty());
  auto again = st->collect(p->id, t0 + 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->st, collected::state::consumed);
  EXPECT_TRUE(again->token.empty());

  auto who = st->authenticate(sha256Hex(got->token), t0 + 6);
  ASSERT_TRUE(who && *who);
  EXPECT_EQ((*who)->ID, a->dev.ID);
  // Seen at its approval, less than a minute before.
  EXPECT_EQ((*who)->LastSeenAt, t0 + 2);
  EXPECT_EQ(st->deviceByID(a->dev.ID).value()->LastSeenAt, t0 + 2);
  EXPECT_FALSE(*st->authenticate(got->token, t0 + 6));
  EXPECT_FALSE(*st->authenticate("", t0 + 6));
}

TEST_P(StoreTest, PairingOutcomes) {
  auto st = open();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->approveByID("nope", t0)->outcome, approveOutcome::notFound);
  EXPECT_EQ(st->approveByCode("AAA-AAA", t0)->outcome, approveOutcome::notFound);
  EXPECT_EQ(st->approveByCode("short", t0)->outcome, approveOutcome::notFound);
  EXPECT_EQ(st->collect("nope", t0)->st, collected::state::notFound);
  EXPECT_FALSE(*st->pairingByID("nope"));

  auto late = st->createPairing("late", "k", "f", t0);
  ASSERT_TRUE(late);
  EXPECT_EQ(st->approveByID(late->id, t0 + pairingLifetime)->outcome, approveOutcome::expired);
  EXPECT_EQ(st->collect(late->id, t0 + pairingLifetime)->st, collected::state::expired);

  // An approved token not collected within the grace period is lost.
  auto slow = st->createPairing("slow", "k", "f", t0);
  ASSERT_TRUE(slow);
  ASSERT_EQ(st->approveByID(slow->id, t0)->outcome, approveOutcome::approved);
  EXPECT_EQ(st->collect(slow->id, t0 + pairingLifetime + pairingCollectGrace)->st,
            collected::state::expired);
}

TEST_P(StoreTest, ServersKeepEveryFieldExactly) {
  auto st = open();
  ASSERT_TRUE(st);
  server s = sampleServer("web/1");
  ASSERT_TRUE(*st->insertServer(s));
  EXPECT_TRUE(s.ID.starts_with("srv_"));
  auto got = st->serverByName("web/1");
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().text);
  EXPECT_EQ(**got, s);
  EXPECT_FALSE((*got)->LastConnectedAt);

  // A taken name is refused and leaves the first record as it was.
  server other = sampleServer("web/1");
  other.Hostname = "evil.example";
  EXPECT_FALSE(*st->insertServer(other));
  EXPECT_EQ(st->serverByName("web/1").value()->Hostname, "db.example.org");

  ASSERT_TRUE(*st->markConnected("web/1", t0 + 50));
  EXPECT_EQ(st->serverByName("web/1").value()->LastConnectedAt, t0 + 50);
  EXPECT_FALSE(*st->markConnected("absent", t0));

  server b = sampleServer("alpha");
  b.Tags.clear();
  b.Port = 65535;
  ASSERT_TRUE(*st->insertServer(b));
  auto all = st->listServers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], b);  // by name
  EXPECT_EQ((*all)[1].Name, "web/1");

  EXPECT_TRUE(*st->deleteServer("alpha", 0));
  EXPECT_FALSE(*st->deleteServer("alpha", 0));
  EXPECT_FALSE(*st->serverByName("alpha"));
}

TEST_P(StoreTest, TextIsNeverCutShort) {
  // A NUL byte cannot travel through every engine; where it cannot, the
  // write fails instead of storing a shortened text.
  auto st = open();
  ASSERT_TRUE(st);
  server s = sampleServer("nul");
  s.Description = std::string("before\0after", 12);
  auto ins = st->insertServer(s);
  if (!ins) return;
  auto got = st->serverByName("nul");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Description, s.Description);
}

TEST_P(StoreTest, DevicesListInEnrolmentOrderAndRevokeOnce) {
  auto st = open();
  ASSERT_TRUE(st);
  // Same second, names against the alphabet: the order is enrolment's.
  auto z = enrol(*st, "zeta", t0);
  auto a = enrol(*st, "alpha", t0);
  auto m = enrol(*st, "mu", t0);
  auto list = st->listDevices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, z.dev.ID);
  EXPECT_EQ((*list)[1].ID, a.dev.ID);
  EXPECT_EQ((*list)[2].ID, m.dev.ID);
  EXPECT_EQ((*list)[0], z.dev);

  ASSERT_TRUE(*st->revokeDevice(a.dev.ID, t0 + 10));
  ASSERT_TRUE(*st->revokeDevice(a.dev.ID, t0 + 20));
  auto revoked = st->deviceByID(a.dev.ID);
  ASSERT_TRUE(revoked && *revoked);
  EXPECT_EQ((*revoked)->RevokedAt, t0 + 10);
  EXPECT_EQ((*revoked)->Status, "revoked");
  EXPECT_FALSE(*st->authenticate(sha256Hex(a.token), t0 + 30));
  EXPECT_TRUE(*st->authenticate(sha256Hex(m.token), t0 + 30));
  EXPECT_FALSE(*st->revokeDevice("dev_absent", t0));
  EXPECT_FALSE(*st->deviceByID("dev_absent"));
}

TEST_P(StoreTest, SettingsTakeAnyKey) {
  auto st = open();
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st->setting("permit-pty"));
  ASSERT_TRUE(st->setSetting("permit-pty", "false"));
  ASSERT_TRUE(st->setSetting("permit-pty", "true"));
  ASSERT_TRUE(st->setSetting("some-new-setting", "a,b,c"));
  EXPECT_EQ(st->setting("permit-pty").value(), "true");
  EXPECT_EQ(st->setting("some-new-setting").value(), "a,b,c");

  EXPECT_EQ(st->settingOnce("first", "one").value(), "one");
  EXPECT_EQ(st->settingOnce("first", "two").value(), "one");
  EXPECT_EQ(st->setting("first").value(), "one");
}

TEST_P(StoreTest, EverythingOutlivesTheStore) {
  std::string token, deviceID;
  {
    auto st = open();
    ASSERT_TRUE(st);
    auto e = enrol(*st, "kept", t0);
    token = e.token;
    deviceID = e.dev.ID;
    server s = sampleServer("kept");
    ASSERT_TRUE(*st->insertServer(s));
    ASSERT_TRUE(st->setSetting("permit-pty", "false"));
    EXPECT_EQ(st->issueCertificate(issueFor(deviceID, "kept"), auditingSigner()).value(), 1u);
    EXPECT_EQ(st->issueCertificate(issueFor(deviceID, "kept"), auditingSigner()).value(), 2u);
  }
  auto st = open();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->authenticate(sha256Hex(token), t0).value()->ID, deviceID);
  EXPECT_EQ(st->serverByName("kept").value()->Description, sampleServer("kept").Description);
  EXPECT_EQ(st->setting("permit-pty").value(), "false");
  EXPECT_EQ(st->issueCertificate(issueFor(deviceID, "kept"), auditingSigner()).value(), 3u);
}

// A certificate's serial, its record and its audit record commit together
// or not at all.
TEST_P(StoreTest, CertificateSerialRecordAndAuditCommitTogether) {
  auto st = open();
  ASSERT_TRUE(st);
  auto dev = enrol(*st, "laptop", t0);
  server s = sampleServer("web");
  ASSERT_TRUE(*st->insertServer(s));
  server other = sampleServer("web2");
  ASSERT_TRUE(*st->insertServer(other));

  std::vector<uint64_t> handed;
  auto first = st->issueCertificate(issueFor(dev.dev.ID, "web"), auditingSigner(&handed));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(handed, std::vector<uint64_t>{1});
  auto trail = st->listAudit(std::nullopt, "admin");
  ASSERT_TRUE(trail);
  ASSERT_EQ(trail->size(), 1u);
  EXPECT_EQ((*trail)[0].line, R"({"serial":1})");

  // Signing fails: nothing is recorded.
  auto refused = st->issueCertificate(
      issueFor(dev.dev.ID, "web"),
      [](uint64_t) -> holt::Result<auditRecord> { return holt::fail("signing failed"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "signing failed");

  // The audit record cannot be stored (its id is taken): the certificate
  // is not recorded either.
  auto clash = st->issueCertificate(
      issueFor(dev.dev.ID, "web"), [&](uint64_t serial) -> holt::Result<auditRecord> {
        handed.push_back(serial);
        return auditRecord{(*trail)[0].id, t0, "certificate.issued", "", "admin", "{}"};
      });
  ASSERT_FALSE(clash);
  trail = st->listAudit(std::nullopt, "admin");
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->size(), 1u);

  // Deleting the server revokes what was recorded for it: serial 1 alone.
  ASSERT_TRUE(*st->deleteServer("web", t0 + 1));
  auto revoked = st->revocations(t0 + 1);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->serials, std::vector<int64_t>{1});

  // A serial whose issue failed is handed out again on SQLite, where it is
  // a row of the same transaction, and skipped on PostgreSQL, where it
  // comes from a sequence.
  auto next = st->issueCertificate(issueFor(dev.dev.ID, "web2"), auditingSigner());
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(*next, GetParam() == engine::sqlite ? 2u : 4u);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1], GetParam() == engine::sqlite ? 2u : 3u);

  if (GetParam() == engine::postgres) {
    // Both rows of an issue were written by one transaction.
    auto raw = openPostgres(location_);
    ASSERT_TRUE(raw) << raw.error().text;
    auto xids = (*raw)->run(
        "SELECT (SELECT xmin::text FROM certificates WHERE serial = ?), "
        "(SELECT xmin::text FROM audit WHERE line = '{\"serial\":' || ? || '}')",
        {int64_t{4}, std::string("4")});
    ASSERT_TRUE(xids) << xids.error().text;
    ASSERT_EQ(xids->rows.size(), 1u);
    EXPECT_FALSE(xids->rows[0].text(0).empty());
    EXPECT_EQ(xids->rows[0].text(0), xids->rows[0].text(1));
  }

  // Nothing is issued for the deleted server, nor for a revoked device.
  auto gone = st->issueCertificate(issueFor(dev.dev.ID, "web"), auditingSigner());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, holt::ErrorKind::notFound) << gone.error().text;
  ASSERT_TRUE(*st->revokeDevice(dev.dev.ID, t0 + 2));
  auto revokedDevice = st->issueCertificate(issueFor(dev.dev.ID, "web2"), auditingSigner());
  ASSERT_FALSE(revokedDevice);
  EXPECT_EQ(revokedDevice.error().kind, holt::ErrorKind::forbidden) << revokedDevice.error().text;
  auto after = st->listAudit(std::nullopt, "admin");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 2u);
}

// What tells whether anything was committed to the test's database since
// the last look: SQLite's data_version as another connection sees it, or
// on PostgreSQL the transaction that wrote the device's row.
class commitWatch {
 public:
  commitWatch(engine e, const std::string& location, std::string deviceID)
      : engine_(e), deviceID_(std::move(deviceID)) {
    auto db = e == engine::sqlite ? openSQLite(location) : openPostgres(location);
    if (db) db_ = std::move(*db);
    last_ = look();
  }
  // Whether the database changed since the last call.
  bool changed() {
    std::string now = look();
    bool out = now != last_;
    last_ = now;
    return out;
  }

 private:
  std::string look() {
    if (!db_) return "no connection";
    auto r = engine_ == engine::sqlite
                 ? db_->run("PRAGMA data_version")
                 : db_->run("SELECT xmin::text FROM devices WHERE id = ?", {deviceID_});
    if (!r || r->rows.empty()) return "no answer";
    return r->rows[0].text(0);
  }

  engine engine_;
  std::string deviceID_;
  std::unique_ptr<database> db_;
  std::string last_;
};

// Authenticated requests read; the time a device was last seen is written
// once a minute at most.
TEST_P(StoreTest, LastSeenIsWrittenOnceAMinute) {
  auto st = open();
  ASSERT_TRUE(st);
  auto dev = enrol(*st, "laptop", t0);
  const std::string hash = sha256Hex(dev.token);
  commitWatch watch(GetParam(), location_, dev.dev.ID);

  struct step {
    int64_t at;
    int64_t seen;  // last_seen_at after the request
    bool writes;
  };
  const step steps[] = {
      {t0 + 1, t0, false},
      {t0 + 30, t0, false},
      {t0 + lastSeenInterval - 1, t0, false},
      {t0 + lastSeenInterval, t0 + lastSeenInterval, true},
      {t0 + lastSeenInterval, t0 + lastSeenInterval, false},
      {t0 + 2 * lastSeenInterval - 1, t0 + lastSeenInterval, false},
      {t0 + 5 * lastSeenInterval, t0 + 5 * lastSeenInterval, true},
      // A manager whose clock is behind does not move the time back.
      {t0 + 4 * lastSeenInterval, t0 + 5 * lastSeenInterval, false},
  };
  for (const auto& sp : steps) {
    for (int i = 0; i < 20; ++i) {
      auto who = st->authenticate(hash, sp.at);
      ASSERT_TRUE(who && *who) << sp.at - t0;
      EXPECT_EQ((*who)->LastSeenAt, sp.seen) << sp.at - t0;
    }
    EXPECT_EQ(watch.changed(), sp.writes) << sp.at - t0;
    EXPECT_EQ(st->deviceByID(dev.dev.ID).value()->LastSeenAt, sp.seen) << sp.at - t0;
  }
}

// A list read a page at a time comes out as it does in one read.
TEST_P(StoreTest, ServerPagesMakeTheWholeList) {
  auto st = open();
  ASSERT_TRUE(st);
  // Case, accents and digits, which engines may sort differently: the
  // pages follow the engine's own order.
  for (const char* name :
       {"b", "B", "a", "é", "Z", "web-10", "web-9", "web-1", "東京", "x/y", "-"}) {
    server s = sampleServer(name);
    ASSERT_TRUE(*st->insertServer(s)) << name;
  }
  auto all = st->listServers();
  ASSERT_TRUE(all);
  for (size_t page : {1u, 2u, 3u, 11u, 100u}) {
    std::vector<server> joined;
    std::string after;
    for (;;) {
      auto got = st->serversAfter(after, page);
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_LE(got->size(), page);
      joined.insert(joined.end(), got->begin(), got->end());
      if (got->size() < page) break;
      after = got->back().Name;
    }
    EXPECT_EQ(joined, *all) << "pages of " << page;
  }
}

// Tags as earlier managers wrote them read back the same.
TEST_P(StoreTest, TagsOfEarlierManagersReadBack) {
  auto st = open();
  ASSERT_TRUE(st);
  server s = sampleServer("tagged");
  s.Tags = {"<b>&", "é", "\x7f", "\\"};
  ASSERT_TRUE(*st->insertServer(s));
  EXPECT_EQ(st->serverByName("tagged").value()->Tags, s.Tags);
  auto raw = GetParam() == engine::sqlite ? openSQLite(location_) : openPostgres(location_);
  ASSERT_TRUE(raw) << raw.error().text;
  struct {
    std::string stored;
    std::vector<std::string> tags;
  } cases[] = {
      {R"(["prod","a\"b","","x,y"])", {"prod", "a\"b", "", "x,y"}},
      {R"(["<b>&","\u00e9","\\"])", {"<b>&", "é", "\\"}},
      {"[]", {}},
      {"damaged", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE((*raw)->run("UPDATE servers SET tags = ? WHERE name = 'tagged'", {c.stored}));
    EXPECT_EQ(st->serverByName("tagged").value()->Tags, c.tags) << c.stored;
  }
}

TEST_P(StoreTest, TablesOfAnOlderManagerAreCompleted) {
  {
    auto raw = GetParam() == engine::sqlite ? openSQLite(location_) : openPostgres(location_);
    ASSERT_TRUE(raw) << raw.error().text;
    for (const char* sql :
         {"CREATE TABLE servers (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
          "hostname TEXT NOT NULL, port INTEGER NOT NULL)",
          "INSERT INTO servers (id, name, hostname, port) VALUES ('srv_1', 'old', 'h', 2200)"}) {
      auto r = (*raw)->run(sql);
      ASSERT_TRUE(r) << r.error().text;
    }
  }
  auto st = open();
  ASSERT_TRUE(st);
  auto old = st->serverByName("old");
  ASSERT_TRUE(old && *old) << (old ? "absent" : old.error().text);
  EXPECT_EQ((*old)->Port, 2200);
  EXPECT_EQ((*old)->Description, "");
  EXPECT_TRUE((*old)->Tags.empty());
  EXPECT_FALSE((*old)->LastConnectedAt);
  server s = sampleServer("new");
  ASSERT_TRUE(*st->insertServer(s));
  EXPECT_EQ(st->serverByName("new").value().value(), s);
  // Opening again finds nothing left to add.
  EXPECT_TRUE(open());
}

// Servers stored before addresses had a column of their own get theirs when
// the store opens, and hold their address against another key from then on.
TEST_P(StoreTest, ServersOfAnOlderManagerHoldTheirAddresses) {
  server web = sampleServer("web"), v4 = sampleServer("v4");
  web.Hostname = "DB.Example.ORG.";
  v4.Hostname = "::FFFF:10.0.0.5";
  v4.Port = 22;
  {
    auto st = open();
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->insertServer(web));
    ASSERT_TRUE(*st->insertServer(v4));
    // As a manager without the column would have left it.
    auto raw = GetParam() == engine::sqlite ? openSQLite(location_) : openPostgres(location_);
    ASSERT_TRUE(raw) << raw.error().text;
    for (const char* sql :
         {"DROP INDEX servers_by_address", "ALTER TABLE servers DROP COLUMN host_address"}) {
      auto r = (*raw)->run(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
  }
  auto st = open();
  ASSERT_TRUE(st);
  struct {
    std::string hostname;
    int64_t port;
    std::string holder;
  } tries[] = {
      {"db.example.org", 2222, "web"},
      {"10.0.0.5", 22, "v4"},
      {"0xa000005", 22, "v4"},
  };
  for (const auto& t : tries) {
    server s = sampleServer("impostor");
    s.Hostname = t.hostname;
    s.Port = t.port;
    s.HostKey = "ssh-ed25519 AAAAother";
    auto r = st->insertServerUnlessHeld(s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->result, serverAdded::outcome::addressHeld) << t.hostname;
    EXPECT_EQ(r->holder.Name, t.holder) << t.hostname;
  }
  // The records themselves are as they were stored.
  EXPECT_EQ(st->serverByName("web").value().value(), web);
  EXPECT_EQ(st->serverByName("v4").value().value(), v4);
}

// Two stores on one database, as two manager processes; many threads each.
TEST_P(StoreTest, SharedDatabaseNeverRepeatsASerialNorLosesADevice) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  const auto dev = enrol(*a, "laptop", t0);
  server web = sampleServer("web");
  ASSERT_TRUE(*a->insertServer(web));
  constexpr int threadsPerStore = 6, rounds = 15;
  std::vector<std::vector<uint64_t>> serials(2 * threadsPerStore);
  std::vector<std::vector<enrolled>> devices(2 * threadsPerStore);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * threadsPerStore; ++t) {
    threads.emplace_back([&, t] {
      Store& st = t % 2 == 0 ? *a : *b;
      Store& other = t % 2 == 0 ? *b : *a;
      for (int i = 0; i < rounds; ++i) {
        auto n = st.issueCertificate(issueFor(dev.dev.ID, "web"), auditingSigner());
        if (!n) {
          ++failures;
          continue;
        }
        serials[t].push_back(*n);
        // Started on one, approved and collected on the other.
        const std::string name = "d" + std::to_string(t) + "-" + std::to_string(i);
        auto p = st.createPairing(name, "k" + name, "f" + name, t0);
        if (!p) {
          ++failures;
          continue;
        }
        auto ok = other.approveByCode(p->code, t0);
        auto got = st.collect(p->id, t0);
        if (!ok || ok->outcome != approveOutcome::approved || !got ||
            got->st != collected::state::approved) {
          ++failures;
          continue;
        }
        devices[t].push_back({ok->dev, got->token});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<uint64_t> seen;
  size_t total = 0;
  for (const auto& list : serials) {
    for (auto n : list) {
      EXPECT_TRUE(seen.insert(n).second) << "serial " << n << " handed out twice";
      ++total;
    }
  }
  EXPECT_EQ(total, size_t{2 * threadsPerStore * rounds});
  if (!seen.empty()) {
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), total);  // no gaps either
  }

  auto listed = a->listDevices();
  ASSERT_TRUE(listed);
  std::set<std::string> ids;
  for (const auto& d : *listed) ids.insert(d.ID);
  size_t enrolledCount = 0;
  for (const auto& list : devices) {
    for (const auto& e : list) {
      ++enrolledCount;
      EXPECT_TRUE(ids.contains(e.dev.ID)) << e.dev.ID << " lost";
      auto who = b->authenticate(sha256Hex(e.token), t0);
      EXPECT_TRUE(who && *who && (*who)->ID == e.dev.ID);
    }
  }
  EXPECT_EQ(listed->size(), enrolledCount + 1);  // and the laptop
}

// Certificates asked for at once, some of which fail (signing refused, an
// audit record that cannot be stored): each caller gets its own outcome,
// and exactly the ones that succeed are recorded, with their serials. On
// SQLite, where issues asked for during a commit share the next one, the
// serials of failed issues are handed on, so the serials are 1..N.
TEST_P(StoreTest, IssuesAskedForAtOnceEachGetTheirOwnOutcome) {
  auto st = open();
  ASSERT_TRUE(st);
  auto dev = enrol(*st, "laptop", t0);
  server web = sampleServer("web");
  ASSERT_TRUE(*st->insertServer(web));

  constexpr int threads = 12, rounds = 8;
  enum class outcome { issued, refused, clashed };
  std::mutex mu;
  std::vector<uint64_t> issued;
  int refusals = 0, clashes = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const int kind = (t + i) % 4;
        auto n = st->issueCertificate(
            issueFor(dev.dev.ID, "web"), [&, kind](uint64_t serial) -> holt::Result<auditRecord> {
              if (kind == 1) return holt::fail("signing refused");
              // All of these share one audit id: the first to commit keeps it.
              std::string id = kind == 2 ? "clash" : "a" + std::to_string(serial);
              return auditRecord{id, t0,      "certificate.issued",
                                 "", "admin", "{\"serial\":" + std::to_string(serial) + "}"};
            });
        std::lock_guard lock(mu);
        if (n) {
          issued.push_back(*n);
        } else if (kind == 1) {
          EXPECT_EQ(n.error().text, "signing refused");
          ++refusals;
        } else {
          EXPECT_EQ(kind, 2) << n.error().text;
          ++clashes;
        }
      }
    });
  }
  for (auto& w : workers) w.join();

  const int total = threads * rounds;
  EXPECT_EQ(refusals, total / 4);
  EXPECT_EQ(clashes, total / 4 - 1);  // one of them took the id
  ASSERT_EQ(issued.size(), static_cast<size_t>(total - refusals - clashes));
  std::sort(issued.begin(), issued.end());
  EXPECT_EQ(std::adjacent_find(issued.begin(), issued.end()), issued.end()) << "a serial repeats";
  if (GetParam() == engine::sqlite) {
    EXPECT_EQ(issued.front(), 1u);
    EXPECT_EQ(issued.back(), issued.size());
  }
  // What was recorded is what was handed out: one audit record each, and
  // deleting the server revokes exactly those serials.
  auto trail = st->listAudit(std::nullopt, "admin");
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->size(), issued.size());
  ASSERT_TRUE(*st->deleteServer("web", t0 + 1));
  auto revoked = st->revocations(t0 + 1);
  ASSERT_TRUE(revoked);
  std::vector<uint64_t> recorded(revoked->serials.begin(), revoked->serials.end());
  EXPECT_EQ(recorded, issued);
}

// A signer that throws (running in whichever caller leads the commit)
// fails its own issue only: the others in its commit are issued, and the
// store goes on issuing afterwards.
TEST_P(StoreTest, ASignerThatThrowsFailsOnlyItsOwnIssue) {
  auto st = open();
  ASSERT_TRUE(st);
  auto dev = enrol(*st, "laptop", t0);
  server web = sampleServer("web");
  ASSERT_TRUE(*st->insertServer(web));

  constexpr int threads = 8, rounds = 6;
  std::atomic<int> issued = 0, thrown = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const bool throws = (t + i) % 3 == 0;
        auto n = st->issueCertificate(issueFor(dev.dev.ID, "web"),
                                      [&, throws](uint64_t serial) -> holt::Result<auditRecord> {
                                        if (throws) throw std::runtime_error("signer broke");
                                        return auditingSigner()(serial);
                                      });
        if (n) {
          ++issued;
        } else {
          EXPECT_TRUE(throws) << n.error().text;
          EXPECT_EQ(n.error().text, "certificate signing failed: signer broke");
          ++thrown;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(thrown.load(), threads * rounds / 3);
  EXPECT_EQ(issued.load(), threads * rounds - thrown.load());
  auto after = st->issueCertificate(issueFor(dev.dev.ID, "web"), auditingSigner());
  ASSERT_TRUE(after) << after.error().text;
  auto trail = st->listAudit(std::nullopt, "admin");
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->size(), static_cast<size_t>(issued.load() + 1));
}

// Certificates asked for while their server is deleted, from another store
// on the same database (another manager): every certificate handed out was
// recorded before the deletion committed and is revoked by it, or refused.
TEST_P(StoreTest, DeletionRacingIssuesLeavesNoCertificateStanding) {
  // On PostgreSQL another store (another manager) deletes; on SQLite,
  // where one manager process writes and others share the file only for
  // admin commands, the same store does.
  auto issuing = open();
  auto other = GetParam() == engine::postgres ? open() : nullptr;
  ASSERT_TRUE(issuing);
  Store* deleting = other ? other.get() : issuing.get();
  const auto dev = enrol(*issuing, "laptop", t0);
  for (int round = 0; round < 3; ++round) {
    const std::string name = "web" + std::to_string(round);
    server web = sampleServer(name);
    ASSERT_TRUE(*issuing->insertServer(web));
    constexpr int threads = 8, most = 5000;
    std::atomic<int> issuedSoFar{0};
    std::mutex mu;
    std::vector<int64_t> handedOut;
    int refused = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < most; ++i) {
          auto n = issuing->issueCertificate(issueFor(dev.dev.ID, name), auditingSigner());
          std::lock_guard lock(mu);
          if (n) {
            handedOut.push_back(static_cast<int64_t>(*n));
            ++issuedSoFar;
            continue;
          }
          EXPECT_EQ(n.error().kind, holt::ErrorKind::notFound) << n.error().text;
          ++refused;
          return;
        }
      });
    }
    // The deletion lands while the issues go on.
    while (issuedSoFar.load() < 10 * (round + 1)) std::this_thread::yield();
    auto gone = deleting->deleteServer(name, t0 + 1);
    ASSERT_TRUE(gone) << gone.error().text;
    EXPECT_TRUE(*gone);
    for (auto& w : workers) w.join();
    EXPECT_EQ(refused, threads) << "every issuer ends refused";
    auto revoked = deleting->revocations(t0 + 1);
    ASSERT_TRUE(revoked) << revoked.error().text;
    std::set<int64_t> inList(revoked->serials.begin(), revoked->serials.end());
    int standing = 0;
    for (int64_t n : handedOut) standing += inList.contains(n) ? 0 : 1;
    EXPECT_EQ(standing, 0) << "of " << handedOut.size() << " certificates handed out";
  }
}

// Every change the audit trail keeps commits with its audit record: with
// the database refusing audit records, each fails and leaves nothing behind.
TEST_P(StoreTest, ChangeWhoseAuditRecordFailsIsUndone) {
  auto st = open();
  ASSERT_TRUE(st);
  // What the changes act on, made while audit records are taken.
  const auto dev = enrol(*st, "laptop", t0);
  auto waiting = st->createPairing("phone", "ssh-ed25519 AAAAphone", "SHA256:phone", t0);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(*st->addPerson({"ann", std::string(roleMember), t0}));
  accessRule rule{{}, "ann", "*", "*", t0};
  ASSERT_TRUE(*st->addRule(rule));
  server web = sampleServer("web");
  ASSERT_TRUE(*st->insertServer(web));

  auto raw = GetParam() == engine::sqlite ? openSQLite(location_) : openPostgres(location_);
  ASSERT_TRUE(raw) << raw.error().text;
  const std::vector<std::string> refuse =
      GetParam() == engine::sqlite
          ? std::vector<std::string>{"CREATE TRIGGER refuse_audit BEFORE INSERT ON audit BEGIN "
                                     "SELECT RAISE(ABORT, 'audit refused'); END"}
          : std::vector<std::string>{
                "CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN RAISE EXCEPTION 'audit refused'; END $$",
                "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit FOR EACH ROW EXECUTE "
                "FUNCTION refuse_audit()"};
  for (const auto& sql : refuse) {
    auto made = (*raw)->run(sql);
    ASSERT_TRUE(made) << made.error().text;
  }

  auto record = [](const std::string& event) {
    return auditRecord{randomHex(12).value(), t0, event, "", "admin", "{}"};
  };
  auto recordOf = [&](const std::string& event) {
    return [event, record](const auto&) -> holt::Result<auditRecord> { return record(event); };
  };
  struct change {
    std::string name;
    std::function<holt::Status()> make;
    std::function<bool()> leftNothing;
  };
  auto ok = [](const auto& r) -> holt::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  server added = sampleServer("db1");
  added.Hostname = "db1.example.org";
  const std::vector<change> changes = {
      {"setting",
       [&] { return st->setSetting("cert-validity", "7200", record("setting.changed")); },
       [&] { return !*st->setting("cert-validity"); }},
      {"pairing started",
       [&] { return ok(st->createPairing("tablet", "k", "f", t0, recordOf("pairing.started"))); },
       [&] { return *st->countPendingPairings(t0) == 1; }},
      {"pairing approved",
       [&] { return ok(st->approveByID(waiting->id, t0, "", recordOf("pairing.approved"))); },
       [&] {
         return (*st->pairingByID(waiting->id))->status == "pending" &&
                st->listDevices()->size() == 1;
       }},
      {"person added",
       [&] {
         return ok(st->addPerson({"bob", std::string(roleMember), t0}, record("person.added")));
       },
       [&] { return !*st->personByName("bob"); }},
      {"role changed", [&] { return ok(st->setRole("ann", roleAdmin, record("person.changed"))); },
       [&] { return (*st->personByName("ann"))->role == roleMember; }},
      {"person removed",
       [&] { return ok(st->removePerson("ann", t0, recordOf("person.removed"))); },
       [&] { return st->personByName("ann")->has_value() && st->rulesOf("ann")->size() == 1; }},
      {"rule added",
       [&] {
         accessRule r{{}, "ann", "*", "root", t0};
         return ok(st->addRule(r, recordOf("rule.added")));
       },
       [&] { return st->rulesOf("ann")->size() == 1; }},
      {"rule removed", [&] { return ok(st->removeRule(rule.id, recordOf("rule.removed"))); },
       [&] { return st->rulesOf("ann")->size() == 1; }},
      {"device assigned",
       [&] { return ok(st->assignDevice(dev.dev.ID, "ann", record("device.assigned"))); },
       [&] { return *st->ownerOf(dev.dev.ID) != "ann"; }},
      {"device revoked",
       [&] { return ok(st->revokeDevice(dev.dev.ID, t0, record("device.revoked"))); },
       [&] { return !(*st->deviceByID(dev.dev.ID))->RevokedAt; }},
      {"server registered",
       [&] {
         return ok(st->insertServerUnlessHeld(added, serverOwner{"ann", dev.dev.ID},
                                              record("server.registered")));
       },
       [&] { return !*st->serverByName("db1") && !*st->serverOwnerOf("db1"); }},
      {"server deleted",
       [&] { return ok(st->deleteServer("web", t0, recordOf("server.deleted"))); },
       [&] { return st->serverByName("web")->has_value(); }},
      {"certificate issued",
       [&] { return ok(st->issueCertificate(issueFor(dev.dev.ID, "web"), auditingSigner())); },
       [&] { return (*raw)->run("SELECT count(*) FROM certificates")->rows[0].integer(0) == 0; }},
  };
  for (const auto& c : changes) {
    auto made = c.make();
    EXPECT_FALSE(made) << c.name << " went through without its audit record";
    EXPECT_TRUE(c.leftNothing()) << c.name << " left a change behind";
  }
  EXPECT_TRUE(st->listAudit(std::nullopt, "")->empty());
}

// The approval page reaches a pairing by its own id, never by the one the
// device polls with.
// Records older than audit-retention go, a batch at a time, and the
// pruning is itself a record saying how many went and up to when.
TEST_P(StoreTest, TheAuditTrailIsPrunedByItsRetention) {
  struct {
    const char* retention;  // nullptr: not set (a year)
    int64_t removed;
    int64_t before;
  } cases[] = {
      {nullptr, 2, t0 - 365 * 86400},
      {"30d", 4, t0 - 30 * 86400},
      {"2w", 5, t0 - 14 * 86400},
      {"forever", 0, 0},
      {"0", 0, 0},
  };
  const int64_t agesInDays[] = {800, 400, 100, 40, 20, 1, 0};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention ? c.retention : "(default)");
    // A database of its own for each case.
    if (GetParam() == engine::sqlite) {
      location_ = tmp_.file("retention-" + std::to_string(n++) + ".db");
    } else {
      SetUp();
    }
    auto st = open();
    ASSERT_TRUE(st);
    if (c.retention) ASSERT_TRUE(st->setSetting("audit-retention", c.retention));
    for (int64_t days : agesInDays) {
      auto id = randomHex(12);
      ASSERT_TRUE(id);
      ASSERT_TRUE(st->appendAudit(
          {*id, t0 - days * 86400, "person.added", "p" + std::to_string(days), "admin", "{}"}));
    }
    auto removed = pruneAuditTrail(*st, t0, 2);
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(*removed, c.removed);
    auto left = st->listAudit(std::nullopt, "");
    ASSERT_TRUE(left) << left.error().text;
    const size_t kept = std::size(agesInDays) - static_cast<size_t>(c.removed);
    ASSERT_EQ(left->size(), kept + (c.removed > 0 ? 1 : 0));
    for (size_t i = 0; i < kept; ++i) {
      EXPECT_GE((*left)[i].at, c.before);
      EXPECT_EQ((*left)[i].event, "person.added");
    }
    if (c.removed == 0) continue;
    const auto& pruned = left->back();
    EXPECT_EQ(pruned.event, "audit.pruned");
    EXPECT_EQ(pruned.at, t0);
    EXPECT_NE(pruned.line.find("\"records\":" + std::to_string(c.removed)), std::string::npos)
        << pruned.line;
    EXPECT_NE(pruned.line.find("\"before\":" + std::to_string(c.before)), std::string::npos)
        << pruned.line;
    EXPECT_NE(pruned.line.find("\"actor_kind\":\"manager\""), std::string::npos) << pruned.line;
    // A second pruning finds nothing and records nothing.
    auto again = pruneAuditTrail(*st, t0, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(st->listAudit(std::nullopt, "")->size(), left->size());
  }
}

TEST_P(StoreTest, ApprovalPageHasItsOwnPairingID) {
  auto st = open();
  ASSERT_TRUE(st);
  auto p = st->createPairing("laptop", "k", "f", t0);
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_FALSE(p->pageID.empty());
  EXPECT_NE(p->pageID, p->id);
  auto other = st->createPairing("phone", "k", "f", t0);
  ASSERT_TRUE(other);
  EXPECT_NE(other->pageID, p->pageID);

  auto found = st->pairingByPageID(p->pageID);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, p->id);
  EXPECT_EQ((*found)->pageID, p->pageID);
  EXPECT_FALSE(*st->pairingByPageID(p->id));
  EXPECT_FALSE(*st->pairingByPageID(""));
  EXPECT_EQ(st->approveByPageID(p->id, t0)->outcome, approveOutcome::notFound);
  EXPECT_EQ(st->approveByPageID("", t0)->outcome, approveOutcome::notFound);
  auto a = st->approveByPageID(p->pageID, t0 + 1);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->outcome, approveOutcome::approved);
  EXPECT_EQ(st->approveByPageID(p->pageID, t0 + 2)->outcome, approveOutcome::alreadyDone);
  EXPECT_EQ(st->collect(p->id, t0 + 3)->st, collected::state::approved);
  EXPECT_EQ(st->collect(other->id, t0 + 3)->st, collected::state::pending);
}

TEST_P(StoreTest, ExpiredPairingsAreCountedOutAndPurged) {
  auto st = open();
  ASSERT_TRUE(st);
  auto waiting = st->createPairing("waiting", "k-waiting", "f-waiting", t0);
  auto uncollected = st->createPairing("uncollected", "k-uncollected", "f-uncollected", t0);
  auto collected_ = st->createPairing("collected", "k-collected", "f-collected", t0);
  ASSERT_TRUE(waiting && uncollected && collected_);
  auto lost = st->approveByID(uncollected->id, t0);
  auto kept = st->approveByID(collected_->id, t0);
  ASSERT_TRUE(lost && kept);
  auto token = st->collect(collected_->id, t0);
  ASSERT_TRUE(token && token->st == collected::state::approved);

  EXPECT_EQ(*st->countPendingPairings(t0), 1);
  EXPECT_EQ(*st->countPendingPairings(t0 + pairingLifetime), 0);

  const int64_t gone = t0 + pairingLifetime + pairingCollectGrace;
  auto none = st->purgeExpiredPairings(gone - 1);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(*st->pairingByID(waiting->id));

  auto purged = st->purgeExpiredPairings(gone);
  ASSERT_TRUE(purged) << purged.error().text;
  EXPECT_EQ(*purged, 3);
  EXPECT_FALSE(*st->pairingByID(waiting->id));
  EXPECT_FALSE(*st->pairingByPageID(uncollected->pageID));
  // The device approved but never collected goes with its pairing; the
  // enrolled one stays.
  EXPECT_FALSE(*st->deviceByID(lost->dev.ID));
  auto who = st->authenticate(sha256Hex(token->token), gone);
  ASSERT_TRUE(who && *who);
  EXPECT_EQ((*who)->ID, kept->dev.ID);
}

TEST_P(StoreTest, OneHostKeyPerHostAndPort) {
  auto st = open();
  ASSERT_TRUE(st);
  struct step {
    std::string name, hostname;
    int64_t port;
    std::string hostKey;
    serverAdded::outcome want;
    std::string holder;
  };
  const std::string k1 = "ssh-ed25519 AAAAone", k2 = "ssh-ed25519 AAAAtwo";
  const step steps[] = {
      {"web", "db.example.org", 2222, k1, serverAdded::outcome::added, ""},
      {"impostor", "DB.example.org", 2222, k2, serverAdded::outcome::addressHeld, "web"},
      {"alias", "db.example.org", 2222, k1, serverAdded::outcome::added, ""},
      {"other-port", "db.example.org", 22, k2, serverAdded::outcome::added, ""},
      {"other-host", "www.example.org", 2222, k2, serverAdded::outcome::added, ""},
      {"web", "web.example.org", 22, k2, serverAdded::outcome::nameTaken, ""},
      // Addresses compare by value, whatever form each record is written in.
      {"trailing-dot", "db.example.org.", 2222, k2, serverAdded::outcome::addressHeld, "alias"},
      {"v4", "10.0.0.5", 22, k1, serverAdded::outcome::added, ""},
      {"v4-hex", "0x0a.0.0.5", 22, k2, serverAdded::outcome::addressHeld, "v4"},
      {"v4-number", "167772165", 22, k2, serverAdded::outcome::addressHeld, "v4"},
      {"v4-mapped", "::ffff:10.0.0.5", 22, k2, serverAdded::outcome::addressHeld, "v4"},
      {"v4-octal", "010.0.0.5", 22, k2, serverAdded::outcome::added, ""},  // 8.0.0.5
      {"v6", "2001:db8::1", 22, k1, serverAdded::outcome::added, ""},
      {"v6-long", "2001:0DB8:0:0:0:0:0:0001", 22, k2, serverAdded::outcome::addressHeld, "v6"},
  };
  for (const auto& sp : steps) {
    server s = sampleServer(sp.name);
    s.Hostname = sp.hostname;
    s.Port = sp.port;
    s.HostKey = sp.hostKey;
    auto r = st->insertServerUnlessHeld(s);
    ASSERT_TRUE(r) << sp.name << ": " << r.error().text;
    EXPECT_EQ(r->result, sp.want) << sp.name;
    EXPECT_EQ(r->holder.Name, sp.holder) << sp.name;
    if (sp.want == serverAdded::outcome::added) {
      EXPECT_EQ(st->serverByName(sp.name).value().value(), s) << sp.name;
    }
  }
  auto all = st->listServers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u);
  EXPECT_EQ(st->serverByName("web").value()->HostKey, k1);
}

// A server is stored with the record of who registered it, or not at all.
TEST(StoreRegistration, ServerAndOwnerCommitTogether) {
  holt::test::tempDir tmp;
  const std::string path = tmp.file("holt-manager.db");
  auto st = Store::open(path);
  ASSERT_TRUE(st) << st.error().text;
  server kept = sampleServer("kept");
  auto added = (*st)->insertServerUnlessHeld(kept, serverOwner{"ann", "dev_1"});
  ASSERT_TRUE(added && added->result == serverAdded::outcome::added);
  auto owner = (*st)->serverOwnerOf("kept");
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->person, "ann");
  EXPECT_EQ((*owner)->deviceID, "dev_1");

  // The owner's row cannot be written: the server is not stored either.
  auto raw = openSQLite(path);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(
      (*raw)->run("CREATE TRIGGER refuse BEFORE INSERT ON server_owners BEGIN "
                  "SELECT RAISE(ABORT, 'refused by the test'); END"));
  server lost = sampleServer("lost");
  lost.Hostname = "lost.example.org";
  auto refused = (*st)->insertServerUnlessHeld(lost, serverOwner{"ann", "dev_1"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("refused by the test"), std::string::npos)
      << refused.error().text;
  EXPECT_FALSE((*st)->serverByName("lost").value());
  EXPECT_EQ((*st)->listServers().value().size(), 1u);
}

// Two stores on one database, as two manager processes: of many devices
// registering one address with keys of their own at once, one wins.
TEST_P(StoreTest, SharedDatabaseGivesAnAddressOneHostKey) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  constexpr int racers = 12;
  std::vector<serverAdded::outcome> outcomes(racers);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < racers; ++t) {
    threads.emplace_back([&, t] {
      server s = sampleServer("racer-" + std::to_string(t));
      s.HostKey = "ssh-ed25519 AAAAkey" + std::to_string(t);
      auto r = (t % 2 == 0 ? *a : *b).insertServerUnlessHeld(s);
      if (!r) {
        ++failures;
        return;
      }
      outcomes[t] = r->result;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), serverAdded::outcome::added), 1);
  auto all = a->listServers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

// A path is data in an error, never a format: "%w" in it stays as it is.
TEST(StoreOpen, NotADatabaseNamesThePathAsItIs) {
  holt::test::tempDir tmp;
  std::string dir = tmp.file("q%w");
  std::filesystem::create_directory(dir);
  std::string path = dir + "/bad%s.db";
  holt::test::writeFile(path, std::string(4096, 'x'));
  auto s = Store::open(path);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find(path + ": "), std::string::npos) << s.error().text;
  EXPECT_NE(s.error().text.find("file is not a database"), std::string::npos) << s.error().text;
  EXPECT_EQ(s.error().text.find("%w", s.error().text.find(path) + path.size()), std::string::npos)
      << s.error().text;
}

// A database file of the first holt-manager release opens as it is.
TEST(StoreUpgrade, FirstReleaseDatabaseOpensWithItsRows) {
  holt::test::tempDir tmp;
  std::string path = tmp.file("holt-manager.db");
  {
    auto raw = openSQLite(path);
    ASSERT_TRUE(raw);
    for (const char* sql : {
             "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, public_key TEXT "
             "NOT NULL, fingerprint TEXT NOT NULL, token_hash TEXT UNIQUE, created_at INTEGER "
             "NOT NULL, last_seen_at INTEGER NOT NULL, revoked_at INTEGER)",
             "CREATE TABLE pairings (id TEXT PRIMARY KEY, code TEXT NOT NULL, device_name TEXT "
             "NOT NULL, public_key TEXT NOT NULL, fingerprint TEXT NOT NULL, status TEXT NOT "
             "NULL, device_id TEXT, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL)",
             "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
             "INSERT INTO devices VALUES ('dev_1', 'old', 'k', 'f', 'hash', 1, 2, NULL)",
             "INSERT INTO pairings VALUES ('p1', 'AAA-AAA', 'x', 'k', 'f', 'pending', NULL, "
             "1, 2)",
             "INSERT INTO pairings VALUES ('p2', 'BBB-BBB', 'y', 'k', 'f', 'consumed', "
             "'dev_1', 1, 2)",
             "INSERT INTO counters VALUES ('certificate_serial', 41)",
         }) {
      auto r = (*raw)->run(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
  }
  auto st = Store::open(path);
  ASSERT_TRUE(st) << st.error().text;
  auto dev = (*st)->authenticate("hash", 5);
  ASSERT_TRUE(dev && *dev);
  EXPECT_EQ((*dev)->Name, "old");
  auto p = (*st)->pairingByID("p1");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->deviceID, "");
  // Pairings older than approval page ids have none, and no page finds them.
  EXPECT_EQ((*p)->pageID, "");
  EXPECT_FALSE(*(*st)->pairingByPageID(""));
  server web = sampleServer("web");
  ASSERT_TRUE(*(*st)->insertServer(web));
  EXPECT_EQ((*st)->issueCertificate(issueFor("dev_1", "web"), auditingSigner()).value(), 42u);
}

// A PostgreSQL server's full disk (SQLSTATE 53100) is told apart from other
// failures, whatever words the server uses, so the service answers 503.
TEST(PostgresEngine, FullDiskIsToldApart) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  auto db = openPostgres(cluster->newDatabase());
  ASSERT_TRUE(db) << db.error().text;
  struct raised {
    const char* state;
    bool full;
  };
  for (auto [state, full] :
       {raised{"53100", true}, raised{"53200", false}, raised{"23505", false}}) {
    auto r = (*db)->run(std::string("DO $$ BEGIN RAISE EXCEPTION 'raised by the test' USING "
                                    "ERRCODE = '") +
                        state + "'; END $$");
    ASSERT_FALSE(r) << state;
    EXPECT_EQ(isStorageFull(r.error()), full) << state << ": " << r.error().text;
    EXPECT_NE(r.error().text.find("raised by the test"), std::string::npos) << r.error().text;
  }
  // The connection goes on working.
  auto ok = (*db)->run("SELECT 1");
  ASSERT_TRUE(ok) << ok.error().text;
}

INSTANTIATE_TEST_SUITE_P(engines, StoreTest, testing::Values(engine::sqlite, engine::postgres),
                         engineName);

}  // namespace
