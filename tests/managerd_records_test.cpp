// Server records that change after registration, with the real
// holt-manager over HTTP on loopback and its admin commands: who may change
// a record (its registrant or an admin), the checks a change meets (those
// of a registration: a bad value is one error and changes nothing), the
// audit records written with each change, the lists and rules that see the
// new values at once, and new host keys that move every server of an
// address together.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/json_write.h"
#include "testlib/json_view.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::jsonQuote;
using holt::test::callManager;
using holt::test::jsonView;
using holt::test::managerProcess;
using holt::test::runResult;
using holt::test::serveArgs;
using holt::test::tempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A fresh ed25519 key pair; returns the public key line without comment.
std::string makeKey(const std::string& path) {
  // The path must not exist yet, because ssh-keygen asks before it overwrites a key file. Within a
  // test each call therefore needs its own file name under the temporary directory.
  auto r = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path});
  // An EXPECT, not an ASSERT: the fatal macros only compile in functions that return void. After a
  // failure the caller still gets a string, and the test goes on with a useless key.
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(holt::test::readFile(path + ".pub"));
  // Reading two fields, the key type and the base64 data, drops a trailing comment. The tests
  // compare this form directly with the host_key a record holds.
  std::string type, data;
  in >> type >> data;
  return type + " " + data;
}

// "SHA256:..." as ssh-keygen -l prints it.
std::string fingerprintOf(const std::string& pubPath) {
  // ssh-keygen prints the key size first, then the fingerprint, as in "256 SHA256:... (ED25519)",
  // so the second field is the one kept. The exit status is not checked here; a failed run shows
  // up as a fingerprint that does not match.
  auto r = holt::test::run("ssh-keygen", {"-l", "-f", pubPath});
  std::istringstream in(r.out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// Gives each test its own data directory and running manager, with one admin (boss), two members
// (alice and bob) and a host key that no server has yet. Googletest builds a new fixture object
// per test, so records and audit entries do not carry over between tests.
class ServerRecords : public ::testing::Test {
 protected:
  // The order matters: enrol needs the running manager for its HTTP calls, and boss must exist as
  // an admin before a device is approved for that name. Alice and bob need no "user add";
  // approving a device with --user is enough. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_EQ(m.start(serveArgs(data)), "");
    ASSERT_EQ(admin({"user", "add", "boss", "--role", "admin"}).status, 0);
    boss = enrol("boss-laptop", "boss");
    alice = enrol("alice-laptop", "alice");
    bob = enrol("bob-laptop", "bob");
    // The file name matters as well as the returned line: the rekeying test reads hostkey.pub
    // again for the old fingerprint.
    key = makeKey(tmp.file("hostkey"));
  }

  // An admin command on the manager's data.
  runResult admin(std::vector<std::string> args) {
    // The data directory goes at the end, so callers write just the command and its own arguments.
    // The vector is taken by value, which leaves a caller's table of commands as it was.
    args.insert(args.end(), {"--data", data});
    holt::test::runOptions o;
    o.closedStdin = true;
    o.timeoutSeconds = 60;
    return holt::test::runManager(args, o);
  }

  // A paired device of `person`; returns its token.
  std::string enrol(const std::string& name, const std::string& person) {
    // The device name doubles as the key's file name, so it must differ from the other devices and
    // from names such as "hostkey".
    std::string pub = makeKey(tmp.file(name));
    auto start = callManager(m.url(), "POST", "/api/pairings/start", "",
                             holt::test::pairingStartBody(name, pub));
    EXPECT_EQ(start.status, 200) << start.body;
    auto started = jsonView::parse(start.body);
    // Pairing has two handles: the code approves it on the command line, and the pairing_id then
    // fetches the result. The device token is read from the status reply, so approval has to come
    // first.
    auto ok = admin({"approve", started.value("code", ""), "--user", person});
    EXPECT_EQ(ok.status, 0) << ok.err;
    auto st = callManager(m.url(), "GET",
                          "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
    return jsonView::parse(st.body).value("device_token", "");
  }

  // The fixed values are what later checks expect as the old ones: region eu, tag web, user root,
  // port 22. The reply is returned unchecked so that each test can assert the status itself.
  holt::test::httpReply registerServer(const std::string& token, const std::string& name,
                                       const std::string& host, const std::string& hostKey) {
    std::string body = "{\"name\":" + jsonQuote(name) + ",\"hostname\":" + jsonQuote(host) +
                       ",\"port\":22,\"default_user\":\"root\",\"region\":\"eu\",\"tags\":"
                       "[\"web\"],\"host_key\":" +
                       jsonQuote(hostKey) + "}";
    return callManager(m.url(), "POST", "/api/servers", token, body);
  }

  // Reads as boss, so the answer does not depend on whether a rule lets a member see the server.
  jsonView record(const std::string& name) {
    auto r = callManager(m.url(), "GET", "/api/servers/" + name, boss);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonView::parse(r.body);
  }

  // The audit records of this event, oldest first.
  std::vector<jsonView> events(const std::string& event) {
    // The audit command prints one JSON object per line. Tests index into the result, so they rely
    // on the printed order being kept.
    auto r = admin({"audit", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<jsonView> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      auto e = jsonView::parse(line);
      if (e.value("event", "") == event) out.push_back(e);
    }
    return out;
  }

  // The order of these members counts: data is initialised from tmp, and since members are
  // destroyed in reverse, the manager object goes before the directory it works in.
  tempDir tmp;
  std::string data = tmp.file("data");
  managerProcess m;
  std::string boss, alice, bob, key;
};

TEST_F(ServerRecords, TheRegistrantOrAnAdminChangesARecordAndEachChangeIsAudited) {
  ASSERT_EQ(registerServer(alice, "a1", "10.0.0.1", key).status, 201);
  // Bob reaches only servers tagged shared.
  ASSERT_EQ(admin({"rule", "add", "bob", "--servers", "tag=shared", "--logins", "*"}).status, 0);
  // This refused read is the first of the three access.refused records checked further down.
  EXPECT_EQ(callManager(m.url(), "GET", "/api/servers/a1", bob).status, 403);

  // The cases run in order on one record, so each region builds on the case before: eu stays after
  // the refusal, then us, then ap. The last case sends the value boss has just set, which succeeds
  // without being a change.
  struct {
    const char* who;
    std::string token;
    std::string body;
    int status;
    const char* region;  // the record's region afterwards
  } cases[] = {
      {"another member", bob, R"({"region":"us"})", 403, "eu"},
      {"the registrant", alice, R"({"region":"us","description":"front"})", 200, "us"},
      {"an admin", boss, R"({"region":"ap"})", 200, "ap"},
      {"the registrant, nothing new", alice, R"({"region":"ap"})", 200, "ap"},
  };
  for (const auto& c : cases) {
    auto r = callManager(m.url(), "PATCH", "/api/servers/a1", c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << ": " << r.body;
    // Read back after refusals too, so a 403 that had changed the record anyway would fail here.
    EXPECT_EQ(record("a1").value("region", ""), c.region) << c.who;
  }
  // The key sent is a valid one, so the refusal is about who asks and not about the key.
  auto theft = callManager(m.url(), "PUT", "/api/servers/a1/host-key", bob,
                           "{\"host_key\":" + jsonQuote(makeKey(tmp.file("k2"))) + "}");
  EXPECT_EQ(theft.status, 403) << theft.body;
  EXPECT_TRUE(contains(theft.body, "registered by another person")) << theft.body;

  auto updated = events("server.updated");
  // Of the four PATCH requests three were answered 200, but the last of those set ap over ap,
  // which leaves two records.
  ASSERT_EQ(updated.size(), 2u) << "one record per change that happened";
  EXPECT_EQ(updated[0].value("actor", ""), "alice");
  EXPECT_EQ(updated[0].value("server", ""), "a1");
  EXPECT_EQ(updated[0].value("changed", ""), "region,description");
  EXPECT_EQ(updated[0].value("old_region", ""), "eu");
  EXPECT_EQ(updated[0].value("new_region", ""), "us");
  EXPECT_EQ(updated[0].value("old_description", "?"), "");
  EXPECT_EQ(updated[0].value("new_description", ""), "front");
  EXPECT_EQ(updated[1].value("actor", ""), "boss");
  EXPECT_EQ(updated[1].value("changed", ""), "region");
  std::vector<std::string> refusals;
  for (const auto& e : events("access.refused")) refusals.push_back(e.value("request", ""));
  // Bob's three refused requests in the order he made them: the GET, the PATCH and the PUT.
  EXPECT_EQ(refusals, (std::vector<std::string>{"read server a1", "change server a1",
                                                "change the host key of server a1"}));

  // The command line: tags that open the server to bob's rule at once, in
  // the list, the tag filter and the certificate he may now get.
  auto set = admin({"server", "set", "a1", "--tags", "shared, web,", "--user", "deploy"});
  ASSERT_EQ(set.status, 0) << set.err;
  // The input "shared, web," becomes shared,web: the blank is trimmed and the trailing comma adds
  // no tag.
  EXPECT_EQ(set.out, "changed server a1: tags web -> shared,web; default_user root -> deploy\n");
  EXPECT_EQ(set.err, "");
  auto cli = events("server.updated").back();
  EXPECT_EQ(cli.value("actor", ""), "admin");
  EXPECT_EQ(cli.value("actor_kind", ""), "admin-command");
  EXPECT_EQ(cli.value("person", ""), "alice") << "the registrant is whom it concerns";
  EXPECT_EQ(cli.value("changed", ""), "tags,default_user");
  EXPECT_EQ(cli.value("old_tags", ""), "web");
  EXPECT_EQ(cli.value("new_tags", ""), "shared,web");
  EXPECT_EQ(callManager(m.url(), "GET", "/api/servers/a1", bob).status, 200);
  auto tagged = callManager(m.url(), "GET", "/api/servers?tag=shared", bob);
  EXPECT_TRUE(contains(tagged.body, "\"name\":\"a1\"")) << tagged.body;
  // Region is still ap from the table above and a1 is the sole server, so both filters must give
  // bob the same list.
  EXPECT_EQ(callManager(m.url(), "GET", "/api/servers?region=ap", bob).body, tagged.body);
  auto cert = callManager(m.url(), "POST", "/api/certificates", bob,
                          holt::test::certificateRequestBody("a1"));
  EXPECT_EQ(cert.status, 200) << cert.body;
  // The searched text has no closing quote, so this matches a principal that starts with deploy.
  EXPECT_TRUE(contains(cert.body, "\"principal\":\"deploy")) << cert.body;
  EXPECT_EQ(admin({"server", "set", "a1", "--region", "ap"}).out, "server a1 is unchanged\n");
}

TEST_F(ServerRecords, ABadChangeIsOneErrorAndChangesNothing) {
  ASSERT_EQ(registerServer(alice, "a1", "10.0.0.1", key).status, 201);
  // Root stays on the list because a1 was registered with it. The setting is what makes "admin"
  // and "ops" below refused users instead of malformed ones.
  ASSERT_EQ(admin({"set", "allowed-users", "root,deploy"}).status, 0);
  // Taken after the setting and before the first bad change; the end of the test compares the
  // whole body with it.
  const std::string before = callManager(m.url(), "GET", "/api/servers/a1", alice).body;

  struct {
    std::string body;
    int status;
    std::string error;
  } api[] = {
      {R"({"region":"eu\u0007"})", 400, "invalid region \"eu\\a\": holds control characters"},
      {R"({"tags":["ok","b\u202ead"]})", 400, "holds control characters"},
      {R"({"default_user":"-oProxyCommand=x"})", 400, "invalid default_user"},
      {R"({"default_user":""})", 400, "default_user is required"},
      {R"({"default_user":"admin"})", 403,
       "default_user \"admin\" is not allowed on this manager (allowed: root, deploy)"},
      {R"({"tags":"web"})", 400, "json: cannot decode"},
      {R"({"hostname":"10.0.0.2"})", 400, "\"hostname\" cannot be changed"},
      {R"({"region":"us","host_key":"x"})", 400, "\"host_key\" cannot be changed"},
      {R"({})", 400, "nothing to change"},
      {R"([1])", 400, ""},
  };
  for (const auto& c : api) {
    auto r = callManager(m.url(), "PATCH", "/api/servers/a1", alice, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // The error is parsed out of the JSON first, because several expected texts contain quotes
    // that are escaped in the raw body.
    EXPECT_TRUE(contains(jsonView::parse(r.body).value("error", ""), c.error)) << r.body;
  }
  // A valid second key, so the two-line case fails for holding two keys and not for a broken one.
  const std::string otherKey = makeKey(tmp.file("other"));
  struct {
    std::string key;
    std::string error;
  } keys[] = {
      {"not a key", "host_key is not a valid SSH public key"},
      {key + "\n" + otherKey, "host_key must hold exactly one key"},
      {"", "host_key is required"},
  };
  for (const auto& c : keys) {
    auto r = callManager(m.url(), "PUT", "/api/servers/a1/host-key", alice,
                         "{\"host_key\":" + jsonQuote(c.key) + "}");
    EXPECT_EQ(r.status, 400) << c.key << ": " << r.body;
    EXPECT_TRUE(contains(r.body, c.error)) << r.body;
  }
  EXPECT_EQ(callManager(m.url(), "PATCH", "/api/servers/nope", boss, R"({"region":"x"})").status,
            404);

  // Exit status 2 stands for a value that is malformed in itself, 1 for one the manager's state
  // rules out: a user not on the list, or an unknown server. Unlike the API cases, stderr must
  // match exactly.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } commands[] = {
      {{"server", "set", "a1", "--region", "eu\tw"},
       2,
       "holt-manager: invalid region \"eu\\tw\": holds control characters\n"},
      {{"server", "set", "a1", "--user", "ops"},
       1,
       "holt-manager: default_user \"ops\" is not allowed on this manager (allowed: root, "
       "deploy)\n"},
      {{"server", "rekey", "a1", "--key", "ssh-ed25519"},
       2,
       "holt-manager: host_key is not a valid SSH public key\n"},
      {{"server", "set", "nope", "--region", "us"}, 1, "holt-manager: no server nope\n"},
  };
  for (const auto& c : commands) {
    auto r = admin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[3] << ": " << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Wrong usage also exits with 2: set without a change, rekey without a key, and an option that
  // ls does not take.
  for (const auto& usage : std::vector<std::vector<std::string>>{
           {"server", "set", "a1"}, {"server", "rekey", "a1"}, {"server", "ls", "--tags", "x"}}) {
    EXPECT_EQ(admin(usage).status, 2) << usage[1];
  }

  // Equal bodies cover the whole record, not just the fields the cases tried to change.
  EXPECT_EQ(callManager(m.url(), "GET", "/api/servers/a1", alice).body, before);
  EXPECT_TRUE(events("server.updated").empty());
  EXPECT_TRUE(events("server.rekeyed").empty());
}

// Three servers share one key, but a1 and b1 also share an address while c1 has its own. That
// separates the two conditions: an equal key alone ties no records together, an equal address and
// port does.
TEST_F(ServerRecords, ANewHostKeyMovesEveryServerOfTheAddress) {
  ASSERT_EQ(registerServer(alice, "a1", "10.0.0.1", key).status, 201);
  ASSERT_EQ(registerServer(bob, "b1", "10.0.0.1", key).status, 201);
  ASSERT_EQ(registerServer(alice, "c1", "10.0.0.3", key).status, 201);
  const std::string oldFingerprint = fingerprintOf(tmp.file("hostkey.pub"));
  const std::string fresh = makeKey(tmp.file("rebuilt"));
  const std::string freshFingerprint = fingerprintOf(tmp.file("rebuilt.pub"));
  // The key is sent with a trailing comment, which the stored host_key must not have.
  const std::string body = "{\"host_key\":" + jsonQuote(fresh + " root@rebuilt") + "}";

  // Alice's own server at an address of its own: hers to change.
  auto own = callManager(m.url(), "PUT", "/api/servers/c1/host-key", alice, body);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(jsonView::parse(own.body).value("host_key", ""), fresh) << "stored canonical";
  EXPECT_EQ(record("c1").value("host_key_fingerprint", ""), freshFingerprint);

  // Bob's b1 holds the address of a1 with the old key: a member cannot
  // move another person's record along.
  auto shared = callManager(m.url(), "PUT", "/api/servers/a1/host-key", alice, body);
  // A 409, not a 403: alice may change a1 itself, but b1 at the same address belongs to bob.
  EXPECT_EQ(shared.status, 409) << shared.body;
  EXPECT_TRUE(contains(shared.body, "server b1 also holds 10.0.0.1 port 22")) << shared.body;
  // The refusal must leave a1 on the old key too, or the two records of one address would
  // disagree.
  EXPECT_EQ(record("a1").value("host_key", ""), key);

  // The admin command moves both in one commit.
  auto rekey = admin({"server", "rekey", "a1", "--key", fresh});
  ASSERT_EQ(rekey.status, 0) << rekey.err;
  EXPECT_EQ(rekey.out, "server a1 has host key " + freshFingerprint + " (was " + oldFingerprint +
                           "); so have b1\n");
  EXPECT_EQ(record("a1").value("host_key", ""), fresh);
  EXPECT_EQ(record("b1").value("host_key", ""), fresh);
  EXPECT_EQ(record("b1").value("host_key_algorithm", ""), "ssh-ed25519");

  auto rekeyed = events("server.rekeyed");
  // Two commands took effect, so there are two records. The 409 left none, and b1 appears in the
  // "moved" field of a1's record instead of having its own.
  ASSERT_EQ(rekeyed.size(), 2u);
  EXPECT_EQ(rekeyed[0].value("actor", ""), "alice");
  EXPECT_EQ(rekeyed[0].value("server", ""), "c1");
  EXPECT_EQ(rekeyed[0].value("old_fingerprint", ""), oldFingerprint);
  EXPECT_EQ(rekeyed[0].value("new_fingerprint", ""), freshFingerprint);
  EXPECT_EQ(rekeyed[1].value("actor", ""), "admin");
  EXPECT_EQ(rekeyed[1].value("server", ""), "a1");
  EXPECT_EQ(rekeyed[1].value("moved", ""), "b1");
  // The key b1 received along with a1 is already the one given here, so there is nothing left to
  // change.
  EXPECT_EQ(admin({"server", "rekey", "b1", "--key", fresh}).out, "server b1 is unchanged\n");
}

}  // namespace
