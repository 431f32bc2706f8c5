// Temporary access, end to end: the real holt asks a real holt-manager on
// loopback (waiting for the decision, or not), an admin decides from the
// command line or from its own device, and a member without a rule reaches
// a real sshd with plain ssh under the grant, until the certificate, which
// ends with the grant, has passed.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "testlib/json_view.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using e2e::describe;
using holt::test::callManager;
using holt::test::childProcess;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::sshdHost;
using holt::test::sshdHostOptions;
using holt::test::tempDir;

// One person's machine. With a home and temporary directory of its own, each member is a separate
// holt installation, so several can act on one manager within a test. The options and the token
// are empty until pair() fills them.
struct member {
  tempDir home, tmp;
  runOptions opts;
  std::string token;

  // These functions only build paths; the device key exists once pair() has run.
  std::string state() const { return home.path() + "/.holtwarden"; }
  std::string key() const { return state() + "/device_ed25519"; }
  std::string knownHosts() const { return state() + "/known_hosts"; }
};

class RequestFlow : public ::testing::Test {
 protected:
  // With default access at none, a member without a rule reaches no server, so a grant is the only
  // way in for one. The setting is made while the manager is already running.
  void SetUp() override {
    ASSERT_EQ(manager.start(), "");
    ASSERT_EQ(manager.admin("set", {"default-access", "none"}).status, 0);
  }

  // The name given here is the user the manager knows afterwards: it appears in its messages and
  // is what "user set" takes. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, because an ASSERT
  // in here returns only from this function.
  void pair(member& m, const std::string& name) {
    m.opts.home = m.home.path();
    m.opts.env["TMPDIR"] = m.tmp.path();
    m.opts.closedStdin = true;
    m.opts.timeoutSeconds = 120;
    auto login = holt::test::pairDevice(manager, m.home.path(), name, m.opts);
    ASSERT_EQ(login.status, 0) << describe(login);
    m.token = holt::test::deviceToken(m.home.path());
  }

  // The options carry the member's home, so they decide as whom the command runs.
  runResult holt(const member& m, const std::vector<std::string>& args) {
    return holt::test::holt(args, m.opts);
  }

  // Registers server `name` (login deploy) through the admin's device.
  void registerServer(const member& admin, const std::string& name) {
    // This key only fills the record. No sshd stands behind it, which is enough for a test that
    // asks, lists and decides but never connects.
    const std::string key = admin.tmp.path() + "/hostkey-" + name;
    auto gen = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key});
    ASSERT_EQ(gen.status, 0) << gen.err;
    auto r = callManager(manager.url(), "POST", "/api/servers", admin.token,
                         holt::test::registrationBody(name, e2e::keyLine(readFile(key + ".pub"))));
    ASSERT_EQ(r.status, 201) << r.body;
  }

  managerService manager;
};

TEST_F(RequestFlow, TheClientAsksWaitsAndListsAgainstARealManager) {
  member dana, ops;
  ASSERT_NO_FATAL_FAILURE(pair(dana, "dana"));
  ASSERT_NO_FATAL_FAILURE(pair(ops, "ops"));
  // The role has to be in place before registerServer(), which registers db1 with the token of
  // this member's device.
  ASSERT_EQ(manager.admin("user", {"set", "ops", "--role", "admin"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(registerServer(ops, "db1"));

  // --no-wait: the id, alone on its line, and nothing else.
  auto asked = holt(dana, {"request", "db1", "--login", "deploy", "--for", "30m", "--reason",
                           "rotate the logs", "--no-wait"});
  ASSERT_EQ(asked.status, 0) << describe(asked);
  // 21 characters are the 20 of the id plus the newline. The ASSERT ensures that the cut below
  // takes the whole id and nothing else.
  ASSERT_EQ(asked.out.size(), 21u) << asked.out;
  const std::string first = asked.out.substr(0, 20);
  EXPECT_EQ(first.substr(0, 4), "req_");
  EXPECT_EQ(asked.err, "");

  auto listed = holt(dana, {"request", "ls"});
  ASSERT_EQ(listed.status, 0) << describe(listed);
  EXPECT_NE(listed.out.find(first), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("pending"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"rotate the logs\""), std::string::npos) << listed.out;
  auto json = holt(dana, {"request", "ls", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  auto items = jsonView::parse(json.out);
  ASSERT_EQ(items.size(), 1u) << json.out;
  // The index is written size_t{0} because a plain 0 is also a null pointer constant and could be
  // taken for a text key.
  EXPECT_EQ(items[size_t{0}].value("id", ""), first);
  // The duration is in seconds: 30m is 30 * 60 = 1800.
  EXPECT_EQ(items[size_t{0}].value("duration", int64_t{0}), 1800);

  // Waiting: the id first, a notice on standard error, and the decision.
  childProcess waiting;
  // A child process instead of holt(), because the command blocks until the decision, which has to
  // be made while it is still running.
  ASSERT_EQ(waiting.start(
                HOLT_BINARY,
                {"request", "db1", "--login", "deploy", "--for", "1h", "--reason", "incident 42"},
                dana.opts),
            "");
  // Output can arrive in pieces. Waiting for 21 characters means the id and its newline are there,
  // so the cut below cannot take half an id.
  ASSERT_TRUE(waiting.waitForOutput([](const std::string& o) { return o.size() >= 21; }, 60))
      << waiting.err();
  const std::string second = waiting.out().substr(0, 20);
  // Decided from the command line, so the client reports "approved by admin"; the denial further
  // down goes through the device of ops and names that user.
  auto approved = manager.admin("request", {"approve", second});
  ASSERT_EQ(approved.status, 0) << describe(approved);
  EXPECT_EQ(approved.out, "approved " + second + ": dana may log in to db1 as deploy for 1h\n");
  // The limit of 60 s is far below the 600 s the client would wait, so the command can only pass
  // by ending on the decision and not on its own timeout.
  auto done = waiting.wait(60);
  EXPECT_EQ(done.status, 0) << describe(done);
  EXPECT_NE(done.out.find("approved by admin: log in to db1 as deploy with holt ssh db1"),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.err.find("waiting up to 600 s for an admin to approve or deny " + second),
            std::string::npos)
      << done.err;

  // A denial ends the wait with status 1 and who denied it.
  childProcess refused;
  ASSERT_EQ(refused.start(HOLT_BINARY,
                          {"request", "db1", "--login", "deploy", "--for", "1h", "--reason", "x"},
                          dana.opts),
            "");
  ASSERT_TRUE(refused.waitForOutput([](const std::string& o) { return o.size() >= 21; }, 60));
  const std::string third = refused.out().substr(0, 20);
  auto denied = callManager(manager.url(), "POST", "/api/requests/" + third + "/deny", ops.token);
  EXPECT_EQ(denied.status, 200) << denied.body;
  auto end = refused.wait(60);
  EXPECT_EQ(end.status, 1);
  EXPECT_NE(end.err.find("holt: request " + third + " was denied by ops\n"), std::string::npos)
      << end.err;

  // The manager's refusals come back as its words.
  struct {
    // The first three ask for too long (9h against 8h), for a login the server does not have, and
    // without a reason. The last goes without --no-wait: a duration that cannot be read ends the
    // command before there is anything to wait for.
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"request", "db1", "--login", "deploy", "--for", "9h", "--reason", "x", "--no-wait"},
       "holt: a request lasts at most 8h (the manager's request-max-duration); ask for less\n"},
      {{"request", "db1", "--login", "root", "--for", "1h", "--reason", "x", "--no-wait"},
       "holt: server db1 is reached as login user \"deploy\"; ask for that login\n"},
      {{"request", "db1", "--login", "deploy", "--for", "1h", "--reason", "", "--no-wait"},
       "holt: a reason is required: say why you need the access\n"},
      {{"request", "db1", "--login", "deploy", "--for", "soon", "--reason", "x"},
       "holt: duration \"soon\" is not a number with s, m, h or d (such as 30m or 8h)\n"},
  };
  for (const auto& c : cases) {
    auto r = holt(dana, c.args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, c.err);
  }
  auto admins = manager.admin("request", {"ls"});
  EXPECT_EQ(admins.status, 0);
  // The admin's listing covers other people's requests: this one was made by dana.
  EXPECT_NE(admins.out.find(second), std::string::npos);
  EXPECT_NE(admins.out.find("approved"), std::string::npos) << admins.out;
  auto audit = manager.admin("audit", {"--json"});
  for (const char* ev : {"request.created", "request.approved", "request.denied"}) {
    // The search is for the exact text of the field, quotes included and no space after the colon,
    // so it relies on compact JSON.
    EXPECT_NE(audit.out.find(std::string("\"event\":\"") + ev + "\""), std::string::npos) << ev;
  }
}

// The time ssh-keygen -L shows for `t`: local time, to the second.
std::string keygenTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // The format gives 19 characters, as in 2030-01-02T03:04:05, which fit with the closing zero.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

TEST_F(RequestFlow, AMemberWithoutARuleGetsInUntilTheGrantEnds) {
  if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
  sshdHostOptions o;
  o.address = "127.0.0.21";
  sshdHost host(o);
  ASSERT_EQ(host.start(), "");
  member dana, ops;
  ASSERT_NO_FATAL_FAILURE(pair(dana, "dana"));
  ASSERT_NO_FATAL_FAILURE(pair(ops, "ops"));
  ASSERT_EQ(manager.admin("user", {"set", "ops", "--role", "admin"}).status, 0);
  // An hour is far longer than the one-minute grant below. A certificate that ends with the grant
  // can then not be confused with one that ran its ordinary validity.
  ASSERT_EQ(manager.admin("set", {"cert-validity", "3600"}).status, 0);
  auto added = holt(ops, {"add", "root@" + host.address(), "--name", "db1", "--port",
                          std::to_string(host.port()), "--yes", "--identity", host.bootstrapKey()});
  ASSERT_EQ(added.status, 0) << describe(added) << "\n--- sshd ---\n" << host.log();
  // Plain ssh below checks host keys strictly and never asks, and dana has no access through which
  // holt could fetch the key, so the file that adding the server left with ops is copied.
  holt::test::writeFile(dana.knownHosts(), readFile(ops.knownHosts()), 0600);

  // No rule: refused, and told how to ask.
  auto refused = holt(dana, {"ssh", "db1", "--", "true"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "holt: dana has no access rules and default-access is none: no server db1; access is "
            "decided by the manager: ask its admin for a rule that lets you reach db1, or ask for "
            "temporary access: holt request db1 --login LOGIN --for 1h --reason TEXT\n");

  // One minute keeps the wait at the end short, yet leaves time to issue the certificate and log
  // in. The login is root because db1 was added as root@.
  auto asked = holt(dana, {"request", "db1", "--login", "root", "--for", "1m", "--reason",
                           "restart the stuck job", "--no-wait"});
  ASSERT_EQ(asked.status, 0) << describe(asked);
  const std::string id = asked.out.substr(0, 20);
  auto approved = callManager(manager.url(), "POST", "/api/requests/" + id + "/approve", ops.token);
  ASSERT_EQ(approved.status, 200) << approved.body;
  // A missing field reads as 0, which the next check rejects; otherwise the wait for the end would
  // be over at once.
  const int64_t endsAt = jsonView::parse(approved.body).value("ends_at", int64_t{0});
  ASSERT_GT(endsAt, 0);

  // Taken from the API and kept in a file of the test's own, so that the very same certificate can
  // be presented before and after the grant ends.
  auto issued = callManager(manager.url(), "POST", "/api/certificates", dana.token,
                            holt::test::certificateRequestBody("db1"));
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string cert = dana.tmp.path() + "/db1-cert.pub";
  holt::test::writeFile(cert, jsonView::parse(issued.body).value("certificate", ""), 0644);
  // The certificate ends with the grant, not an hour from now.
  auto shown = holt::test::run("ssh-keygen", {"-L", "-f", cert});
  ASSERT_EQ(shown.status, 0) << describe(shown);
  // The newline in the searched text pins the end of the validity line, so the time has to match
  // to the second.
  EXPECT_NE(shown.out.find(" to " + keygenTime(endsAt) + "\n"), std::string::npos)
      << shown.out << " (grant ends " << keygenTime(endsAt) << ")";

  // -F /dev/null keeps any ssh configuration out, IdentitiesOnly offers only the key and
  // certificate named here, and BatchMode turns a prompt into a failure. The result then depends
  // on the certificate alone, with holt not involved.
  auto plainSSH = [&] {
    runOptions ro;
    ro.closedStdin = true;
    ro.timeoutSeconds = 60;
    return holt::test::run(
        "ssh",
        {"-F", "/dev/null", "-i", dana.key(), "-o", "CertificateFile=" + cert, "-o",
         "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
         "UserKnownHostsFile=" + dana.knownHosts(), "-p", std::to_string(host.port()),
         "root@" + host.address(), "true"},
        ro);
  };
  auto in = plainSSH();
  // This login has to fall inside the one-minute grant, so nothing slow belongs between the
  // approval and this point.
  EXPECT_EQ(in.status, 0) << describe(in) << "\n--- sshd ---\n" << host.log();

  // Once the grant's end has passed on the clock, the same certificate is
  // refused by sshd itself, and the manager issues no other.
  while (std::time(nullptr) <= endsAt) ::sleep(1);
  auto out = plainSSH();
  // 255 is the status ssh uses for its own errors; had the login worked, the remote "true" would
  // have given 0.
  EXPECT_EQ(out.status, 255) << describe(out);
  auto again = callManager(manager.url(), "POST", "/api/certificates", dana.token,
                           holt::test::certificateRequestBody("db1"));
  // 403 and not 401: the manager still accepts dana's device, but the access is gone.
  EXPECT_EQ(again.status, 403) << again.body;
  auto state = callManager(manager.url(), "GET", "/api/requests/" + id, dana.token);
  EXPECT_EQ(jsonView::parse(state.body).value("state", ""), "ended") << state.body;
  // Read last, because the end of the grant can only be on record once it has run out.
  auto audit = manager.admin("audit", {"--json"});
  for (const char* ev : {"request.used", "request.ended"}) {
    EXPECT_NE(audit.out.find(std::string("\"event\":\"") + ev + "\""), std::string::npos) << ev;
  }
}

}  // namespace
