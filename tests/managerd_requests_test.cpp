// Access requests in the manager's own process, on a real store of each
// engine (SQLite, and PostgreSQL when a private cluster can run): who may
// ask, approve, deny and end them, the cap on their duration, grants that
// never widen allowed-users, certificates that end with their grant, grants
// that end on their own, and the audit record of every step.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "managerd/access.h"
#include "managerd/ca.h"
#include "managerd/clock.h"
#include "managerd/service.h"
#include "managerd/store.h"
#include "manager/validate.h"
#include "support/json_write.h"
#include "testlib/json_view.h"
#include "testlib/postgres_cluster.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using namespace holt::managerd;
using holt::test::jsonView;
using holt::test::tempDir;

// The duration goes out as a JSON integer of seconds, so a case that needs a duration of another
// type has to write its body by hand.
std::string askBody(const std::string& server, const std::string& login, int64_t duration,
                    const std::string& reason) {
  holt::json::objectWriter w;
  w.text("server", server);
  w.text("login", login);
  w.integer("duration", duration);
  w.text("reason", reason);
  return w.str();
}

// The raw body is kept beside its parsed view so that a failed check can print just what the
// service answered.
struct reply {
  int status = 0;
  jsonView js;
  std::string body;
};

// Each test runs once per engine name and calls Service::handle directly, with no socket between.
// What a test needs changed behind the API, such as settings, roles or the clock, it changes
// through the store or the clock offset.
class Requests : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string location = dir.file("holt-manager.db");
    if (GetParam() == "postgresql") {
      std::string whyNot;
      auto* cluster = holt::test::postgresCluster::shared(whyNot);
      // The skip returns from SetUp before a store or service exists. The test body does not run
      // then, so it never meets the null pointers.
      if (cluster == nullptr) GTEST_SKIP() << whyNot;
      // The cluster is shared between tests but the database is new for each, so requests and
      // audit counts start from nothing.
      location = cluster->newDatabase();
    }
    auto opened = Store::open(location);
    ASSERT_TRUE(opened) << opened.error().text;
    store = std::move(*opened);
    // The CA is loaded from the same directory on the next line, so it has to be ensured there
    // first.
    ASSERT_TRUE(ensureUserCA(dir.path()));
    auto loaded = userCA::load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    ca = std::move(*loaded);
    serviceConfig cfg;
    cfg.dataDir = dir.path();
    // The configuration takes a plain pointer and the fixture stays the owner, so the CA must
    // outlive the service.
    cfg.ca = ca.get();
    cfg.publicURL = "http://127.0.0.1:1";
    service = std::make_unique<Service>(*store, cfg);
    // The two servers differ in their login: db1 is reached as root, web1 as deploy. Tests rely on
    // this, for example when an ask for deploy on db1 must be refused.
    for (const char* name : {"db1", "web1"}) {
      holt::server s;
      s.Name = name;
      s.Hostname = std::string("10.0.0.") + (name[0] == 'd' ? "1" : "2");
      s.Port = 22;
      s.DefaultUser = name[0] == 'd' ? "root" : "deploy";
      ASSERT_TRUE(*store->insertServer(s));
    }
    // The offset is a global shared by the tests of this process, so each test starts from the
    // real time.
    clockOffsetSeconds = 0;
  }
  // This runs even when a test stops early at a failed ASSERT, so a clock moved forward does not
  // leak into the next test.
  void TearDown() override { clockOffsetSeconds = 0; }

  reply call(const std::string& method, const std::string& target, const std::string& token,
             const std::string& body = "") {
    httpRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.peer = "127.0.0." + std::to_string(++peers);
    // An empty token sends no authorization at all, which is how the pairing calls are made before
    // a device has a token.
    if (!token.empty()) req.authorization = "Bearer " + token;
    auto r = service->handle(req);
    return {r.status, jsonView::parse(r.body), r.body};
  }

  // A device of `personName` (made with `role`), paired as a device pairs;
  // its token.
  std::string enrol(const std::string& personName, const std::string& role) {
    // The counter gives a second device of the same person its own key file; ssh-keygen would
    // otherwise stop to ask about overwriting the first.
    const std::string key = dir.file(personName + std::to_string(++keys));
    auto gen = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key});
    EXPECT_EQ(gen.status, 0) << gen.err;
    auto start = call("POST", "/api/pairings/start", "",
                      holt::test::pairingStartBody(personName, holt::test::readFile(key + ".pub")));
    EXPECT_EQ(start.status, 200) << start.body;
    // The approval goes straight to the store, since the first device of a test has no admin who
    // could approve it over the API. It also names the person whose role is set next.
    auto approved = store->approveByCode(start.js.value("code", ""), unixTime(), personName);
    EXPECT_TRUE(approved && approved->outcome == approveOutcome::approved);
    EXPECT_TRUE(*store->setRole(personName, role));
    // The token is handed out by this status call, so it must come after the approval.
    auto status = call("GET", "/api/pairings/status?id=" + start.js.value("pairing_id", ""), "");
    EXPECT_EQ(status.status, 200) << status.body;
    return status.js.value("device_token", "");
  }

  // The duration is in seconds. The default reason passes the checks, so a test about something
  // else is not refused for its reason.
  reply ask(const std::string& token, const std::string& server, const std::string& login,
            int64_t duration, const std::string& reason = "on call: disk full") {
    return call("POST", "/api/requests", token, askBody(server, login, duration, reason));
  }

  // This is a real request for a certificate, not a mere query: a 200 issues one and adds to the
  // audit counts. If the reply carries no expiry, expiresAt is set to 0.
  int certificateStatus(const std::string& token, const std::string& server,
                        int64_t* expiresAt = nullptr) {
    auto r = call("POST", "/api/certificates", token, holt::test::certificateRequestBody(server));
    if (expiresAt != nullptr) *expiresAt = r.js.value("expires_at", int64_t{0});
    return r.status;
  }

  // The audit events recorded so far, by name, with how often.
  std::map<std::string, int> events() {
    std::map<std::string, int> out;
    // ASSERT cannot be used in a function that returns a value, so a failed read is reported here
    // and gives an empty map.
    auto list = store->listAudit(std::nullopt, "");
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& r : *list) ++out[r.event];
    }
    return out;
  }

  // Members are destroyed in reverse order: the service goes before the CA and the store it was
  // given, and the directory holding their files goes last.
  tempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<userCA> ca;
  std::unique_ptr<Service> service;
  int peers = 0;
  int keys = 0;
};

TEST_P(Requests, AnAskIsCheckedBeforeItIsStored) {
  ASSERT_TRUE(store->setSetting("default-access", "none"));
  const std::string dana = enrol("dana", "member");
  // The cap of 2h is 7200 seconds. The table asks for 10800 and is refused; the ask at the end of
  // the test uses exactly 7200 and is stored.
  ASSERT_TRUE(store->setSetting("request-max-duration", "2h"));
  // The expected texts also pin the order of the checks: "-oProxyCommand=x" is not db1's login
  // either, yet the plain-name check must answer first. An empty error means that only the status
  // is compared, as for the duration sent as text.
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {askBody("db1", "root", 3600, ""), 400, "a reason is required: say why you need the access"},
      {askBody("db1", "root", 3600, "   "), 400,
       "a reason is required: say why you need the access"},
      {askBody("db1", "root", 3600, "fix\x1b[2Jit"), 400, "the reason holds control characters"},
      {askBody("db1", "root", 3600, "line\nbreak"), 400, "the reason holds control characters"},
      {askBody("db1", "root", 3600, std::string(501, 'x')), 400,
       "the reason is longer than 500 bytes"},
      {askBody("db1", "root", 30, "why"), 400, "a request lasts at least 1m"},
      {askBody("db1", "root", 3 * 3600, "why"), 400,
       "a request lasts at most 2h (the manager's request-max-duration); ask for less"},
      {askBody("db1", "-oProxyCommand=x", 3600, "why"), 400, "login must be a plain user name"},
      {askBody("db9", "root", 3600, "why"), 404, "server not found"},
      {askBody("db1", "deploy", 3600, "why"), 400,
       "server db1 is reached as login user \"root\"; ask for that login"},
      {"{\"server\":\"db1\",\"login\":\"root\",\"duration\":\"1h\",\"reason\":\"x\"}", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/requests", dana, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.js.value("error", ""), c.error) << c.body;
    }
  }
  // A refused ask must leave no trace: neither a request in the list nor a created event in the
  // audit record.
  auto listed = call("GET", "/api/requests", dana);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.js.size(), 0u) << listed.body;
  EXPECT_EQ(events().count("request.created"), 0u);

  // Exactly at the cap is fine.
  auto ok = ask(dana, "db1", "root", 2 * 3600);
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_TRUE(holt::isValidRequestID(ok.js.value("id", ""))) << ok.body;
  EXPECT_EQ(ok.js.value("state", ""), "pending");
  EXPECT_EQ(ok.js.value("person", ""), "dana");
}

TEST_P(Requests, OnlyAnotherAdminDecidesAndAMemberNeverApprovesItsOwn) {
  ASSERT_TRUE(store->setSetting("default-access", "none"));
  const std::string dana = enrol("dana", "member");
  const std::string erin = enrol("erin", "member");
  const std::string ops = enrol("ops", "admin");
  const std::string sam = enrol("sam", "admin");

  auto mine = ask(dana, "db1", "root", 600);
  ASSERT_EQ(mine.status, 201) << mine.body;
  const std::string id = mine.js.value("id", "");
  auto own = ask(ops, "db1", "root", 600);
  ASSERT_EQ(own.status, 201) << own.body;
  const std::string ownID = own.js.value("id", "");

  // The rows share two requests, so their order matters. The refusals come first, while both are
  // still pending, so each 403 is about who decides; the last row meets a request that ops has
  // already denied and gets 409.
  struct {
    const char* who;
    std::string token;
    std::string request;
    const char* step;
    int status;
  } cases[] = {
      {"member on its own", dana, id, "approve", 403},
      {"another member", erin, id, "approve", 403},
      {"member denies", erin, id, "deny", 403},
      {"admin on its own while another admin exists", ops, ownID, "approve", 403},
      {"another admin", sam, ownID, "approve", 200},
      {"admin on a member's", ops, id, "deny", 200},
      {"decided once", sam, id, "approve", 409},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/requests/" + c.request + "/" + c.step, c.token);
    EXPECT_EQ(r.status, c.status) << c.who << ": " << r.body;
  }
  // A member sees only its own device's requests; every list is an admin's.
  EXPECT_EQ(call("GET", "/api/requests/" + id, erin).status, 404);
  EXPECT_EQ(call("GET", "/api/requests/" + id, dana).js.value("state", ""), "denied");
  EXPECT_EQ(call("GET", "/api/requests/" + id, dana).js.value("decided_by", ""), "ops");
  EXPECT_EQ(call("GET", "/api/requests?all=true", dana).status, 403);
  // Both requests are decided by now, so the full list keeps those that are no longer pending.
  EXPECT_EQ(call("GET", "/api/requests?all=true", sam).js.size(), 2u);
  // This id has the right form but names no request, while the next one has no valid form; both
  // give 404, as another member's request did for erin.
  EXPECT_EQ(call("GET", "/api/requests/req_0000000000000000", sam).status, 404);
  EXPECT_EQ(call("GET", "/api/requests/..", sam).status, 404);

  // With one admin left (or the setting off), an admin's own request is its
  // own to decide.
  auto again = ask(ops, "web1", "deploy", 600);
  ASSERT_EQ(again.status, 201);
  // Sam is still an admin here, so only the setting can be what lets ops approve its own request.
  ASSERT_TRUE(store->setSetting("request-second-admin", "false"));
  EXPECT_EQ(call("POST", "/api/requests/" + again.js.value("id", "") + "/approve", ops).status,
            200);
  // The setting is back on before sam is demoted, so this time the approval rests on ops being the
  // only admin left.
  ASSERT_TRUE(store->setSetting("request-second-admin", "true"));
  ASSERT_TRUE(*store->setRole("sam", "member"));
  auto third = ask(ops, "db1", "root", 600);
  EXPECT_EQ(call("POST", "/api/requests/" + third.js.value("id", "") + "/approve", ops).status,
            200);
  auto seen = events();
  // The four are dana's one and ops's three. All three of ops's were approved and dana's was
  // denied; the refused attempts add nothing to these counts.
  EXPECT_EQ(seen["request.created"], 4);
  EXPECT_EQ(seen["request.approved"], 3);
  EXPECT_EQ(seen["request.denied"], 1);
}

TEST_P(Requests, AGrantOpensItsServerUntilItEndsAndItsCertificatesEndWithIt) {
  ASSERT_TRUE(store->setSetting("default-access", "none"));
  // Certificates may last a day, far longer than the grant of 3600 seconds, so the expiry checked
  // below can only come from the grant.
  ASSERT_TRUE(store->setSetting("cert-validity", "86400"));
  const std::string dana = enrol("dana", "member");
  const std::string ops = enrol("ops", "admin");
  EXPECT_EQ(certificateStatus(dana, "db1"), 403);

  auto asked = ask(dana, "db1", "root", 3600);
  ASSERT_EQ(asked.status, 201);
  const std::string id = asked.js.value("id", "");
  EXPECT_EQ(certificateStatus(dana, "db1"), 403);  // pending grants nothing
  auto approved = call("POST", "/api/requests/" + id + "/approve", ops);
  ASSERT_EQ(approved.status, 200) << approved.body;
  const int64_t endsAt = approved.js.value("ends_at", int64_t{0});
  // The clock is read after the approval, so the end lies at most 3600 seconds ahead; the lower
  // bound allows 120 seconds less.
  EXPECT_GE(endsAt, unixTime() + 3600 - 120);
  EXPECT_LE(endsAt, unixTime() + 3600);

  int64_t expiresAt = 0;
  EXPECT_EQ(certificateStatus(dana, "db1", &expiresAt), 200);
  EXPECT_EQ(expiresAt, endsAt);                     // not a day: the grant's end
  EXPECT_EQ(certificateStatus(dana, "web1"), 403);  // only its server
  auto seen = events();
  // Four certificates were asked for and one was issued: the three refusals count neither as a use
  // of the grant nor as an issue.
  EXPECT_EQ(seen["request.used"], 1);
  EXPECT_EQ(seen["certificate.issued"], 1);

  // Past its end the grant counts no more, and the first read writes down
  // that it ended.
  clockOffsetSeconds = 3601;
  // The offset is one second past the grant's length. The refusal depends on the time alone, as
  // the end has not been recorded yet.
  EXPECT_EQ(certificateStatus(dana, "db1"), 403);
  EXPECT_EQ(events().count("request.ended"), 0u);
  auto later = call("GET", "/api/requests/" + id, dana);
  EXPECT_EQ(later.js.value("state", ""), "ended") << later.body;
  auto list = store->listAudit(std::nullopt, "");
  ASSERT_TRUE(list);
  // The newest event is last in the list, so this must be the end that the read just recorded,
  // with the manager rather than dana as its actor.
  EXPECT_NE(list->back().line.find("\"how\":\"deadline\""), std::string::npos) << list->back().line;
  EXPECT_NE(list->back().line.find("\"actor_kind\":\"manager\""), std::string::npos);
  call("GET", "/api/requests", dana);
  EXPECT_EQ(events()["request.ended"], 1);  // once
}

TEST_P(Requests, ARevokedGrantEndsAtOnce) {
  ASSERT_TRUE(store->setSetting("default-access", "none"));
  const std::string dana = enrol("dana", "member");
  const std::string ops = enrol("ops", "admin");
  auto asked = ask(dana, "db1", "root", 3600);
  const std::string id = asked.js.value("id", "");
  EXPECT_EQ(call("POST", "/api/requests/" + id + "/revoke", ops).status, 409);  // not granted
  ASSERT_EQ(call("POST", "/api/requests/" + id + "/approve", ops).status, 200);
  EXPECT_EQ(certificateStatus(dana, "db1"), 200);
  // Dana asked for this grant, but a member cannot revoke even its own; the 200 for ops below
  // shows that it was still in force.
  EXPECT_EQ(call("POST", "/api/requests/" + id + "/revoke", dana).status, 403);
  auto ended = call("POST", "/api/requests/" + id + "/revoke", ops);
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.js.value("state", ""), "ended");
  // The clock has not moved, so the refusal comes from the revocation and not from the deadline.
  EXPECT_EQ(certificateStatus(dana, "db1"), 403);
  EXPECT_EQ(call("POST", "/api/requests/" + id + "/revoke", ops).status, 409);
  EXPECT_EQ(events()["request.ended"], 1);
}

// A grant is for the server it was asked for: another server registered
// later under the same name (the first deleted) is not reached by it.
TEST_P(Requests, AGrantDoesNotReachAServerRegisteredAgainUnderItsName) {
  ASSERT_TRUE(store->setSetting("default-access", "none"));
  const std::string dana = enrol("dana", "member");
  const std::string ops = enrol("ops", "admin");
  auto asked = ask(dana, "db1", "root", 3600);
  const std::string id = asked.js.value("id", "");
  ASSERT_EQ(call("POST", "/api/requests/" + id + "/approve", ops).status, 200);
  EXPECT_EQ(certificateStatus(dana, "db1"), 200);

  clockOffsetSeconds = 5;
  // Five seconds on, the grant has most of its hour left, so running out cannot explain the
  // refusal at the end.
  ASSERT_TRUE(*store->deleteServer("db1", unixTime()));
  holt::server again;
  again.Name = "db1";
  again.Hostname = "10.0.0.9";
  again.Port = 22;
  // Name and login are the same as before, so a grant matched on those two alone would still open
  // this server.
  again.DefaultUser = "root";
  again.CreatedAt = unixTime();  // as registration sets it
  ASSERT_TRUE(*store->insertServer(again));
  EXPECT_EQ(certificateStatus(dana, "db1"), 403);
}

// The policy is checked at each of three steps: the ask, the approval and the certificate. Every
// change is written to the store while the service runs and must count from the next call on.
TEST_P(Requests, AGrantNeverWidensAllowedUsers) {
  ASSERT_TRUE(store->setSetting("default-access", "none"));
  const std::string dana = enrol("dana", "member");
  const std::string ops = enrol("ops", "admin");
  auto asked = ask(dana, "db1", "root", 3600);
  ASSERT_EQ(asked.status, 201);
  const std::string id = asked.js.value("id", "");
  // The policy narrows after the ask: the approval is refused...
  ASSERT_TRUE(store->setSetting("allowed-users", "deploy"));
  // The refusal leaves the request pending, which is why the same id can be approved once the
  // policy is wide again.
  EXPECT_EQ(call("POST", "/api/requests/" + id + "/approve", ops).status, 403);
  EXPECT_EQ(ask(dana, "db1", "root", 3600).status, 403);  // ... and so is a new ask
  // ... and after an approval, the certificate is.
  ASSERT_TRUE(store->setSetting("allowed-users", "*"));
  ASSERT_EQ(call("POST", "/api/requests/" + id + "/approve", ops).status, 200);
  ASSERT_TRUE(store->setSetting("allowed-users", "deploy"));
  EXPECT_EQ(certificateStatus(dana, "db1"), 403);
}

TEST_P(Requests, ADeviceHasFewPendingRequestsAtOnce) {
  const std::string dana = enrol("dana", "member");
  // The asks are identical on purpose: equal requests are not merged, and each takes one of the
  // ten places.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ask(dana, "db1", "root", 600).status, 201) << i;
  auto full = ask(dana, "db1", "root", 600);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.js.value("error", ""),
            "this device has 10 pending requests already; wait for an admin's decision");
}

// The second string must match the one SetUp compares with. The last argument makes the engine's
// name the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, Requests, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

// The grant in the decision: rules first, then the grant that lasts
// longest; an admin needs none.
TEST(Grants, DecideAccessNamesTheGrantThatAllows) {
  caller who;
  who.owner = person{"dana", std::string(roleMember), 0};
  holt::server db;
  db.Name = "db1";
  // Only req_1 and req_2 fit both db1 and root, and 200 outlasts 100. The other two end later, at
  // 900, but one is for another server and one for another login.
  who.grants = {{"req_1", "db1", "root", 100},
                {"req_2", "db1", "root", 200},
                {"req_3", "db2", "root", 900},
                {"req_4", "db1", "deploy", 900}};
  auto d = decideAccess(who, db, "root");
  ASSERT_TRUE(d.allowed);
  ASSERT_TRUE(d.grantUsed);
  EXPECT_EQ(d.grantUsed->requestID, "req_2");
  EXPECT_EQ(d.grant, "request req_2");
  EXPECT_FALSE(decideAccess(who, db, "admin").allowed);
  // The grants are still there, but the rule now covers root on db1 and comes first, so no grant
  // is named and none limits the access.
  who.rules = {{"rule_1", "dana", "name=db1", "root", 0}};
  EXPECT_FALSE(decideAccess(who, db, "root").grantUsed);  // a rule allows: no end
  // The rule covers only root, so for the login "admin" it is the role that counts here.
  who.owner->role = roleAdmin;
  EXPECT_FALSE(decideAccess(who, db, "admin").grantUsed);
}

TEST(Grants, DurationsAndIDs) {
  // A duration is one whole number with at most one unit, and a bare number means seconds. Hence
  // "1h30m" and "1.5h" are refused, while 90 minutes can be written as "90m".
  struct {
    const char* text;
    int64_t seconds;  // 0: refused
  } cases[] = {{"90s", 90}, {"30m", 1800}, {"8h", 28800}, {"2d", 172800}, {"120", 120},
               {"", 0},     {"h", 0},      {"1.5h", 0},   {"-1h", 0},     {"0m", 0},
               {"1w", 0},   {"367d", 0},   {"1h30m", 0}};
  for (const auto& c : cases) {
    // A refusal is folded into 0, so a parser that accepted "0m" as zero seconds would pass here
    // as well.
    auto d = holt::parseDuration(c.text);
    EXPECT_EQ(d ? *d : 0, c.seconds) << c.text;
  }
  EXPECT_EQ(holt::compactDuration(28800), "8h");
  // 5400 seconds is an hour and a half, so the largest unit that divides it evenly is the minute.
  // The result is a form parseDuration accepts.
  EXPECT_EQ(holt::compactDuration(5400), "90m");
  // A valid id is "req_" followed by 16 lower-case hex digits; the bad ones break the case, the
  // length or the prefix.
  EXPECT_TRUE(holt::isValidRequestID("req_0123456789abcdef"));
  for (const char* bad :
       {"req_0123456789ABCDEF", "req_0123", "rule_0123456789abcdef", "", "req_"}) {
    EXPECT_FALSE(holt::isValidRequestID(bad)) << bad;
  }
}

}  // namespace
