// Who acts on the manager: an admin person approves pairings and manages
// people, rules and settings with its own device's token, and the audit
// trail names that person and device; members are refused each of those
// routes; the shared admin token is audited on every use and can be
// rotated, taking effect at once on every manager of the store; a metrics
// token is good for GET /metrics and nothing else. All against the real
// holt-manager and, for `holt approve`, the real client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "manager/records.h"
#include "platform/http.h"
#include "testlib/postgres_cluster.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::callManager;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::tempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Takes off trailing newlines and spaces only; leading blanks, tabs and carriage returns stay. The
// empty check comes first so that a string of nothing but blanks ends as "" instead of calling
// pop_back on an empty string.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The lines of `text` holding every one of `parts`.
std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts. For "a\nb" the first pass takes "a" and moves
    // `at` to 2, the second finds no newline, takes "b" with end 3 and sets `at` to 4, past the
    // size, which ends the loop. Empty text gives no lines.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    bool all = true;
    // Plain substring matching on the raw line, with no JSON parsing: a part must spell quotes,
    // colons and commas just as the audit prints them. The order of the parts does not matter, and
    // an empty list matches every line.
    for (const auto& p : parts) all = all && contains(line, p);
    if (all) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// Makes a fresh ed25519 key pair in `dir` and returns the public half as one line. The empty -N
// means no passphrase, so ssh-keygen does not ask for one. Use each name once per directory, since
// ssh-keygen asks before it overwrites a key. The check is an EXPECT because gtest's ASSERT macros
// only work in functions that return void.
std::string publicKey(const tempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  auto made = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", path});
  EXPECT_EQ(made.status, 0) << made.err;
  return trimmed(readFile(path + ".pub"));
}

// A pairing waiting for approval: its code and the id the device polls.
struct waiting {
  std::string code;
  std::string pollID;
};

// Plays the new device's side of a pairing, without a token, since the device has none yet. The
// name serves both as the device name and as the key's file name in `keys`, so it must differ
// between calls that share a directory. The caller hands the code to whoever approves or refuses,
// and polls the status route with the id.
waiting startPairing(const managerService& m, const tempDir& keys, const std::string& name) {
  auto started = callManager(m.url(), "POST", "/api/pairings/start", "",
                             holt::test::pairingStartBody(name, publicKey(keys, name)));
  EXPECT_EQ(started.status, 200) << started.body << started.error;
  holt::pairingStart p;
  EXPECT_TRUE(holt::decodeJSON(started.body, p)) << started.body;
  return {p.Code, p.PairingID};
}

// A device enrolled by the real `holt login` under `home`, owned by a
// person of the same name with `role`.
struct person {
  // Where the login leaves the device's token and where holtAs points the client, so it must live
  // as long as commands are run as this person.
  tempDir home;
  std::string name;
  std::string token;
  // Read back from the manager by enrolPerson; actorIs needs it to tell this device's audit lines
  // from another's.
  std::string deviceID;
};

// Fills `p` in steps that build on each other: the login creates the device, its token then lists
// the devices, and the list yields the id. It fills a reference and returns void so that the
// ASSERT macros can be used inside.
void enrolPerson(const managerService& m, person& p, const std::string& name,
                 const std::string& role) {
  p.name = name;
  auto login = holt::test::pairDevice(m, p.home.path(), name);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  p.token = holt::test::deviceToken(p.home.path());
  ASSERT_FALSE(p.token.empty());
  auto devices = callManager(m.url(), "GET", "/api/devices", p.token);
  ASSERT_EQ(devices.status, 200) << devices.body;
  // Takes the first id in the answer, so the list seen with this token has to begin with the
  // person's own device. The quote before `id` keeps longer keys that end in "id" from matching.
  // The pattern is 6 characters long, so `"id":"dev_1"` gives dev_1.
  size_t at = devices.body.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << devices.body;
  at += 6;
  p.deviceID = devices.body.substr(at, devices.body.find('"', at) - at);
  // Only "admin" leads to a call. Any other role, such as "member", leaves the person as the
  // pairing made them.
  if (role == "admin") {
    auto set = m.admin("user", {"set", name, "--role", "admin"});
    ASSERT_EQ(set.status, 0) << set.err;
  }
}

// Runs the real client with this person's home, so it acts with that device's token. With stdin
// closed and a 60 second limit, a client that waits for input cannot hold up the test.
runResult holtAs(const person& p, const std::vector<std::string>& args) {
  runOptions o;
  o.home = p.home.path();
  o.closedStdin = true;
  o.timeoutSeconds = 60;
  return holt::test::holt(args, o);
}

// Reads the whole trail through the admin command at the moment of the call, so a test must call
// it again to see later events. `storeArgs` names the store when it is not the manager's own,
// giving for instance `audit --json --db <db>`.
std::string auditJSON(const managerService& m, const std::vector<std::string>& storeArgs = {}) {
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), storeArgs.begin(), storeArgs.end());
  auto trail = m.admin("audit", args);
  EXPECT_EQ(trail.status, 0) << trail.err;
  return trail.out;
}

// One unbroken run of three fields, so linesWith only matches when name, device and kind stand
// next to each other in this order:
// `"actor":"alice","actor_device":"dev_1","actor_kind":"device"`.
std::string actorIs(const person& p) {
  return "\"actor\":\"" + p.name + "\",\"actor_device\":\"" + p.deviceID +
         "\",\"actor_kind\":\"device\"";
}

// Reads the file on each call, so after a rotation it returns the new token. Keep a copy of the
// old one before rotating.
std::string adminTokenOf(const managerService& m) {
  return trimmed(readFile(m.dataDir() + "/admin-token"));
}

// ---- an admin person's device --------------------------------------------------

TEST(AdminIdentity, AnAdminDeviceApprovesAPairingAndTheAuditNamesIt) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person alice;
  enrolPerson(m, alice, "alice", "admin");
  tempDir keys;

  // holt approve from the admin's laptop: the facts the page shows.
  auto first = startPairing(m, keys, "new-laptop");
  auto approved = holtAs(alice, {"approve", first.code, "--person", "bob"});
  ASSERT_EQ(approved.status, 0) << approved.out << approved.err;
  // Polled as the device would, with the id and no token. The answer is also where the test learns
  // the device id it expects in the client's output and in the trail.
  auto polled = callManager(m.url(), "GET", "/api/pairings/status?id=" + first.pollID, "");
  holt::pairingStatus st;
  ASSERT_TRUE(holt::decodeJSON(polled.body, st)) << polled.body;
  ASSERT_EQ(st.Status, "approved");
  EXPECT_EQ(approved.out, "approved device new-laptop (" + st.DeviceID +
                              ") for bob\nnew member bob reaches every server "
                              "(default-access all)\n");
  auto trail = auditJSON(m);
  auto lines = linesWith(trail, {"\"event\":\"pairing.approved\"", "\"by\":\"api\"", actorIs(alice),
                                 "\"device\":\"" + st.DeviceID + "\"", "\"person\":\"bob\""});
  EXPECT_EQ(lines.size(), 1u) << trail;

  // A second device for a person who exists: no "new member" line.
  auto second = startPairing(m, keys, "bobs-phone");
  auto again = holtAs(alice, {"approve", second.code, "--person", "bob"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The id is not polled this time, so only both ends of the output are pinned. A "new member"
  // line would come last, so ending at "for bob" shows there is none.
  EXPECT_TRUE(again.out.starts_with("approved device bobs-phone (dev_")) << again.out;
  EXPECT_TRUE(again.out.ends_with(") for bob\n")) << again.out;

  // Refusing: the device learns its pairing has expired; nothing enrols.
  auto third = startPairing(m, keys, "stranger");
  auto refused = holtAs(alice, {"refuse", third.code});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "refused the pairing of device stranger\n");
  auto gone = callManager(m.url(), "GET", "/api/pairings/status?id=" + third.pollID, "");
  EXPECT_TRUE(contains(gone.body, "\"status\":\"expired\"")) << gone.body;
  // A refused code is spent: even the admin cannot approve it afterwards.
  EXPECT_EQ(holtAs(alice, {"approve", third.code}).status, 1);
  trail = auditJSON(m);
  EXPECT_EQ(linesWith(trail, {"\"event\":\"pairing.refused\"", actorIs(alice),
                              "\"device_name\":\"stranger\""})
                .size(),
            1u)
      << trail;

  // A member's device is told no, and its try is audited.
  person bob;
  // The approvals above already made a person named bob, so the member enrolled into this variable
  // is carol. The helpers go by the struct's contents, not by the variable's name.
  enrolPerson(m, bob, "carol", "member");
  auto fourth = startPairing(m, keys, "sneaky");
  auto member = holtAs(bob, {"approve", fourth.code});
  EXPECT_EQ(member.status, 1);
  EXPECT_EQ(member.err, "holt: only a device of an admin person may do this\n");
  // Still pending, so the member's attempt neither approved the pairing nor used it up.
  auto still = callManager(m.url(), "GET", "/api/pairings/status?id=" + fourth.pollID, "");
  EXPECT_TRUE(contains(still.body, "\"status\":\"pending\"")) << still.body;
}

TEST(AdminIdentity, AnAdminDeviceManagesPeopleRulesAndSettings) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person alice;
  enrolPerson(m, alice, "alice", "admin");
  // Sends each request with alice's device token, so every change made through it should be
  // audited under her name.
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return callManager(m.url(), method, path, alice.token, body);
  };

  auto added = call("POST", "/api/people", R"({"name":"dana","role":"member"})");
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(call("POST", "/api/people", R"({"name":"dana"})").status, 409);
  // "admin" is turned down as a person's name; the trail writes that same word as the actor when
  // the shared token is used.
  EXPECT_EQ(call("POST", "/api/people", R"({"name":"admin"})").status, 400);
  EXPECT_EQ(call("POST", "/api/people/dana/role", R"({"role":"admin"})").status, 200);
  EXPECT_EQ(call("POST", "/api/people/dana/role", R"({"role":"root"})").status, 400);
  EXPECT_EQ(call("POST", "/api/people/nobody/role", R"({"role":"admin"})").status, 404);
  auto people = call("GET", "/api/people");
  // The closing brace in the pattern pins the role as the last key of dana's entry, so the match
  // cannot run over into another person's.
  EXPECT_TRUE(contains(people.body, R"("name":"dana","role":"admin"})")) << people.body;

  auto rule = call("POST", "/api/rules",
                   R"({"person":"dana","servers":"tag=web, region=eu","logins":"deploy"})");
  ASSERT_EQ(rule.status, 201) << rule.body;
  // The selector comes back in a normal form, without the space after the comma that was sent.
  EXPECT_TRUE(contains(rule.body, R"("servers":"tag=web,region=eu")")) << rule.body;
  // Cuts the id out of the body, from "rule_" up to the next quote: `rule_7f","person"` gives
  // rule_7f. The status check above has to come first, since an error body holds no id to cut.
  std::string id = rule.body.substr(rule.body.find("rule_"));
  id = id.substr(0, id.find('"'));
  // 400 is for a selector the manager does not accept, here the key x, while 404 below is for a
  // well-formed rule whose person does not exist.
  EXPECT_EQ(call("POST", "/api/rules", R"({"person":"dana","servers":"x=y","logins":"*"})").status,
            400);
  EXPECT_EQ(call("POST", "/api/rules", R"({"person":"zed","servers":"*","logins":"*"})").status,
            404);
  EXPECT_TRUE(contains(call("GET", "/api/rules?person=dana").body, id));
  EXPECT_EQ(call("DELETE", "/api/rules/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/rules/" + id).status, 404);

  EXPECT_EQ(call("POST", "/api/settings/default-access", R"({"value":"none"})").status, 200);
  // A known setting with a bad value gives 400, an unknown setting 404. Neither may disturb the
  // "none" stored just before, which the next two reads confirm, one over HTTP and one through the
  // admin command.
  EXPECT_EQ(call("POST", "/api/settings/default-access", R"({"value":"some"})").status, 400);
  EXPECT_EQ(call("POST", "/api/settings/colour", R"({"value":"blue"})").status, 404);
  auto settings = call("GET", "/api/settings");
  EXPECT_TRUE(
      contains(settings.body, R"({"name":"default-access","source":"store","value":"none"})"))
      << settings.body;
  auto got = m.admin("get", {"default-access"});
  EXPECT_TRUE(contains(got.out, "none")) << got.out;

  // Comes last because the role and rule calls above need dana to exist.
  auto removed = call("DELETE", "/api/people/dana");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(call("DELETE", "/api/people/dana").status, 404);

  // Every change names alice and her device.
  auto trail = auditJSON(m);
  // Asks for at least one line per kind of change, not an exact number, so further calls of the
  // same kind can be added above without touching this loop.
  for (const char* event : {"person.added", "person.changed", "rule.added", "rule.removed",
                            "setting.changed", "person.removed"}) {
    EXPECT_FALSE(
        linesWith(trail, {"\"event\":\"" + std::string(event) + "\"", actorIs(alice)}).empty())
        << event << "\n"
        << trail;
  }
}

// Every admin route refuses a member's device (403, audited), the shared
// admin token and the metrics token (401: they are no device's), and lets
// an admin's device through.
TEST(AdminIdentity, EveryAdminRouteRefusesAMemberDevice) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person alice, carol;
  enrolPerson(m, alice, "alice", "admin");
  enrolPerson(m, carol, "carol", "member");
  auto metrics = m.admin("token", {"metrics"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  const std::string metricsToken = trimmed(metrics.out);

  struct route {
    std::string method;
    std::string path;
    std::string body;
  };
  // The code ABC-DEF, the person nobody and the rule rule_00 match nothing created here. A member
  // must still get 403 for them and not 404, so the role has to be checked before the target is
  // looked up.
  const route routes[] = {
      {"POST", "/api/pairings/approve", R"({"code":"ABC-DEF"})"},
      {"POST", "/api/pairings/refuse", R"({"code":"ABC-DEF"})"},
      {"GET", "/api/people", ""},
      {"POST", "/api/people", R"({"name":"eve"})"},
      {"POST", "/api/people/nobody/role", R"({"role":"admin"})"},
      {"DELETE", "/api/people/nobody", ""},
      {"GET", "/api/rules", ""},
      {"POST", "/api/rules", R"({"person":"carol","servers":"*","logins":"*"})"},
      {"DELETE", "/api/rules/rule_00", ""},
      {"GET", "/api/settings", ""},
      {"POST", "/api/settings/default-access", R"({"value":"all"})"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto member = callManager(m.url(), r.method, r.path, carol.token, r.body);
    EXPECT_EQ(member.status, 403) << member.body;
    EXPECT_TRUE(contains(member.body, "only a device of an admin person")) << member.body;
    EXPECT_EQ(callManager(m.url(), r.method, r.path, adminTokenOf(m), r.body).status, 401);
    EXPECT_EQ(callManager(m.url(), r.method, r.path, metricsToken, r.body).status, 401);
    EXPECT_EQ(callManager(m.url(), r.method, r.path, "", r.body).status, 401);
  }
  // Nothing changed: carol is still a member, alice still there.
  auto people = m.admin("user", {"ls", "--json"});
  EXPECT_TRUE(contains(people.out, R"("name":"alice","role":"admin"})")) << people.out;
  EXPECT_TRUE(contains(people.out, R"("name":"carol","role":"member"})")) << people.out;
  auto trail = auditJSON(m);
  // Carol makes one call per route, so eleven routes give eleven lines. The 401 calls carry no
  // device's token and so add none under her name. The count follows the table when a route is
  // added.
  EXPECT_EQ(linesWith(trail, {"\"event\":\"access.refused\"", actorIs(carol)}).size(),
            std::size(routes))
      << trail;

  // The admin's device passes the check on each (whatever the handler
  // then says of the request itself).
  for (const auto& r : routes) {
    auto admin = callManager(m.url(), r.method, r.path, alice.token, r.body);
    EXPECT_NE(admin.status, 401) << r.method << " " << r.path << admin.body;
    EXPECT_NE(admin.status, 403) << r.method << " " << r.path << admin.body;
  }
  // A role taken away holds from the next request on.
  ASSERT_EQ(m.admin("user", {"set", "alice", "--role", "member"}).status, 0);
  // The same token now gets 403 and not 401: the device is still known, only the role is gone, and
  // no new login was needed for that to take effect.
  EXPECT_EQ(callManager(m.url(), "GET", "/api/people", alice.token).status, 403);
}

// ---- the shared admin token -----------------------------------------------------

// Rotation on one manager's store: the old token stops working at once on
// every manager serving from it.
void rotationInvalidatesTheOldToken(managerService& a, managerService* b,
                                    const std::vector<std::string>& storeArgs) {
  // A copy, since the rotation below rewrites the file it is read from.
  const std::string old = adminTokenOf(a);
  ASSERT_FALSE(old.empty());
  std::vector<managerService*> managers = {&a};
  if (b != nullptr) managers.push_back(b);
  for (auto* m : managers) {
    // These must be the first requests made with the shared token on this store. The trail is then
    // expected to hold exactly one use per manager: 1 for a lone manager, 2 for the Postgres pair.
    EXPECT_EQ(callManager(m->url(), "GET", "/metrics", old).status, 200);
  }
  // Each use is audited as such.
  auto trail = auditJSON(a, storeArgs);
  EXPECT_EQ(linesWith(trail, {"\"event\":\"admin-token.used\"", "\"actor\":\"admin\"",
                              "\"actor_kind\":\"admin-token\"", "\"request\":\"GET /metrics\""})
                .size(),
            managers.size())
      << trail;

  std::vector<std::string> rotateArgs = {"rotate"};
  rotateArgs.insert(rotateArgs.end(), storeArgs.begin(), storeArgs.end());
  auto rotated = a.admin("token", rotateArgs);
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string fresh = trimmed(rotated.out);
  // The command prints the token and one newline and nothing else, so its output can be used as it
  // is.
  EXPECT_EQ(rotated.out, fresh + "\n");
  EXPECT_GE(fresh.size(), 43u);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(adminTokenOf(a), fresh);
  // Checked after the rotation because rewriting the file must not open it to other users.
  EXPECT_EQ(holt::test::fileMode(a.dataDir() + "/admin-token"), 0600);
  // The command ran through `a` alone, so `b` dropping the old token and taking the new one
  // without a restart shows that the change reaches it through the shared store.
  for (auto* m : managers) {
    EXPECT_EQ(callManager(m->url(), "GET", "/metrics", old).status, 401);
    EXPECT_EQ(callManager(m->url(), "GET", "/metrics", fresh).status, 200);
  }
  trail = auditJSON(a, storeArgs);
  // Matches the os_user key without a value, since that depends on the account running the tests.
  EXPECT_EQ(linesWith(trail, {"\"event\":\"admin-token.rotated\"",
                              "\"actor_kind\":\"admin-command\"", "\"os_user\":"})
                .size(),
            1u)
      << trail;
  // The trail records that tokens were used and rotated, but must never hold a token itself.
  EXPECT_FALSE(contains(trail, fresh));
  EXPECT_FALSE(contains(trail, old));
  EXPECT_FALSE(contains(a.log(), fresh));
}

TEST(AdminToken, RotationInvalidatesTheOldTokenAtOnce) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  rotationInvalidatesTheOldToken(m, nullptr, {});

  // The approval form takes only the new token.
  tempDir keys;
  auto started = callManager(m.url(), "POST", "/api/pairings/start", "",
                             holt::test::pairingStartBody("web", publicKey(keys, "web")));
  holt::pairingStart p;
  ASSERT_TRUE(holt::decodeJSON(started.body, p)) << started.body;
  // Posts the approval page's form as a browser would, with a form content type and the manager's
  // own origin, which callManager is not asked to do elsewhere. `req.body` points at the local
  // string, which therefore has to outlive the exchange. A failed exchange returns 0 and so fails
  // either expectation below.
  auto form = [&](const std::string& token) {
    holt::httpRequest req;
    req.method = "POST";
    req.url = p.URL + "/approve";
    req.headers = {"Content-Type: application/x-www-form-urlencoded", "Origin: " + m.url()};
    std::string body = "admin_token=" + token;
    req.body = &body;
    req.maxBody = 1 << 20;
    auto res = holt::httpExchange(req);
    return res ? static_cast<int>(res->status) : 0;
  };
  // The wrong token goes first, on the same pairing: it must leave the pairing open for the right
  // token, whose success then uses it up.
  EXPECT_EQ(form("not-" + adminTokenOf(m)), 403);
  EXPECT_EQ(form(adminTokenOf(m)), 200);
  auto trail = auditJSON(m);
  // Exactly one line, so the rejected token does not count as a use. The uses made by the rotation
  // helper carry "GET /metrics" as their request and are not matched.
  EXPECT_EQ(
      linesWith(trail, {"\"event\":\"admin-token.used\"", "\"request\":\"approval page\""}).size(),
      1u)
      << trail;
  // `token` needs a known subcommand: none at all, or "show", is a usage error with exit status 2.
  EXPECT_EQ(m.admin("token", {}).status, 2);
  EXPECT_EQ(m.admin("token", {"show"}).status, 2);
}

TEST(AdminToken, RotationHoldsForEveryManagerOnPostgres) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  // A new database of its own, so the exact audit counts in the helper start from an empty trail.
  const std::string db = cluster->newDatabase();
  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");
  managerService b;
  // `b` is given the CA key pair and admin token of `a` before its first start, so both serve the
  // store with the same ones. This has to follow the start of `a`, which is when those files come
  // to exist, and mkdir must be the one to create the directory.
  ASSERT_EQ(::mkdir(b.dataDir().c_str(), 0700), 0);
  for (const char* f : {"user_ca", "user_ca.pub", "admin-token"}) {
    holt::test::writeFile(b.dataDir() + "/" + f, readFile(a.dataDir() + "/" + f), 0600);
  }
  ASSERT_EQ(b.start({"--db", db}), "");
  rotationInvalidatesTheOldToken(a, &b, {"--db", db});
}

// ---- the metrics token ----------------------------------------------------------

TEST(MetricsToken, ScrapesMetricsAndNothingElse) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person alice;
  enrolPerson(m, alice, "alice", "admin");
  EXPECT_EQ(callManager(m.url(), "GET", "/metrics", "").status, 401);

  auto made = m.admin("token", {"metrics"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = trimmed(made.out);
  ASSERT_GE(token.size(), 43u);
  EXPECT_NE(token, adminTokenOf(m));

  // A scrape as Prometheus makes it.
  holt::httpRequest req;
  req.method = "GET";
  req.url = m.url() + "/metrics";
  req.headers = {"Authorization: Bearer " + token, "Accept: text/plain;version=0.0.4"};
  req.maxBody = 1 << 20;
  auto scrape = holt::httpExchange(req);
  ASSERT_TRUE(scrape) << scrape.error().text;
  EXPECT_EQ(scrape->status, 200);
  EXPECT_TRUE(contains(scrape->body, "# TYPE holt_manager_")) << scrape->body;
  // The newlines on both sides pin the whole line; without the last one, a value of 12 would match
  // too. The 1 is alice's device, the only one enrolled in this test.
  EXPECT_TRUE(contains(scrape->body, "\nholt_manager_devices{state=\"active\"} 1\n"))
      << scrape->body;

  // Nowhere else: not as a device, not as the admin token.
  struct route {
    std::string method;
    std::string path;
    std::string body;
  };
  // Mixes routes for devices with routes for admins. The revoke names alice's real device, so a
  // 401 there cannot be put down to a missing target.
  const route elsewhere[] = {
      {"GET", "/api/status", ""},
      {"GET", "/api/devices", ""},
      {"GET", "/api/servers", ""},
      {"GET", "/api/ca/public-key", ""},
      {"POST", "/api/certificates", R"({"server":"web1"})"},
      {"GET", "/api/revocation-script", ""},
      {"POST", "/api/devices/" + alice.deviceID + "/revoke", ""},
      {"GET", "/api/people", ""},
      {"POST", "/api/pairings/approve", R"({"code":"ABC-DEF"})"},
  };
  for (const auto& r : elsewhere) {
    EXPECT_EQ(callManager(m.url(), r.method, r.path, token, r.body).status, 401)
        << r.method << " " << r.path;
  }
  // Its scrapes are not admin-token uses.
  auto trail = auditJSON(m);
  // Holds only while this test sends no request with the shared admin token.
  EXPECT_TRUE(linesWith(trail, {"\"event\":\"admin-token.used\""}).empty()) << trail;
  // Even the first metrics token is recorded as a rotation. Counted here, before the second one is
  // made below, the number is 1.
  EXPECT_EQ(linesWith(trail, {"\"event\":\"metrics-token.rotated\""}).size(), 1u) << trail;
  EXPECT_FALSE(contains(trail, token));

  // A new metrics token replaces the old one.
  auto again = m.admin("token", {"metrics"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The old token must fail as soon as the command returns, with the manager still running.
  EXPECT_EQ(callManager(m.url(), "GET", "/metrics", token).status, 401);
  EXPECT_EQ(callManager(m.url(), "GET", "/metrics", trimmed(again.out)).status, 200);
}

}  // namespace
