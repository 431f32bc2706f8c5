// holt status, holt logout, holt version and the --json output of ls,
// find, info and status, run as the real binary against a fake manager.
// JSON output is read back with Python's json module.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "commands/version.h"
#include "inventory_fixture.h"
#include "manager/records.h"
#include "pyjson.h"
#include "state/config.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

constexpr int64_t farFuture = 4102444800;  // 2100-01-01

// The device under test comes second, so taking the first entry would show "phone". It has to be
// picked by the ID kept in the configuration.
std::string devicesReply() {
  device me;
  me.ID = "dev-1";
  me.Name = "laptop";
  me.Status = "active";
  device other;
  other.ID = "dev-2";
  other.Name = "phone";
  return encodeJSON(std::vector<device>{other, me});
}

// ---- version ----

TEST(Version, BothFormsPrintTheBuildVersion) {
  // With an empty version the starts_with check at the end would hold for anything that begins
  // with "holt ".
  ASSERT_FALSE(projectVersion().empty());
  for (const char* form : {"--version", "version"}) {
    auto r = holt({form});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.out, versionLine() + "\n") << form;
    EXPECT_EQ(r.err, "") << form;
  }
  EXPECT_TRUE(versionLine().starts_with("holt " + std::string(projectVersion())));
}

TEST(Version, NewCommandsStayOutOfTheUsageTextAndHelpOptions) {
  auto usage = holt({"help"});
  // The help output must not mention these words anywhere, not even inside a sentence.
  for (const char* name : {"status", "logout", "cert", "completion", "version", "--json"}) {
    EXPECT_EQ(usage.out.find(name), std::string::npos) << name;
  }
  // A command never prints its own option help.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status", "-h"}, {"logout", "--help"}, {"ls", "--json", "-h"}}) {
    auto r = holt(args);
    // A request for option help counts as an error: status 1, nothing on standard output and a
    // fixed line on standard error.
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "holt: flag: help requested\n") << args[0];
  }
  // Names near the new ones are still unknown commands.
  auto r = holt({"-version"});
  // With a single dash the word is not the version option and goes through command lookup like any
  // other.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "holt: unknown command: -version\n");
}

// ---- status ----

class Status : public ::testing::Test {
 protected:
  // Runs "holt status" against this test's home. Until a test writes a configuration there, the
  // result is the state of not being logged in.
  runResult status(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"status"};
    args.insert(args.end(), extra.begin(), extra.end());
    return holt(args, {.home = home.path()});
  }
  fakeManager manager;
  tempDir home;
};

TEST_F(Status, LoggedInAndAnswering) {
  // The extra 30 seconds keep the shown time at "3h 5m" while the test runs; with exactly five
  // minutes, one second's delay would make it 3h 4m.
  const int64_t soon = static_cast<int64_t>(std::time(nullptr)) + 3 * 3600 + 5 * 60 + 30;
  // web1 is given first but db1 is expected first in the output. Its expiry of 1000 lies in 1970,
  // so it is expired on a clock that is set at all correctly.
  writeLoggedInConfig(home, manager.url(),
                      {{"web1", {"/c/web1-root-cert.pub", "root", soon}},
                       {"db1", {"/c/db1-pg-cert.pub", "pg", 1000}}});
  manager.onRequest(routes({{"GET /api/devices", {200, devicesReply()}}}));

  auto r = status();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Checked before the --json run below, which asks the manager a second time.
  EXPECT_EQ(requestLines(manager), std::vector<std::string>{"GET /api/devices"});
  EXPECT_EQ(header(manager.requests().at(0), "authorization"), std::string("Bearer ") + testToken);
  // The text stops after "3h 5m " because the remainder of that line is not compared.
  const std::string head = "device:       dev-1 (laptop)\nmanager:      " + manager.url() +
                           " (answers)\ncertificates:\n  db1                  expired\n"
                           "  web1                 valid for 3h 5m ";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  // Neither the path of the device key nor the token may show up in the output.
  EXPECT_EQ(r.out.find("device_ed25519"), std::string::npos);
  EXPECT_EQ(r.out.find(testToken), std::string::npos);

  auto j = status({"--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  // The manager's URL differs from run to run, so it is compared inside the Python expression and
  // shows up as a plain true.
  EXPECT_EQ(pyJSON(j.out,
                   "[d['device_id'], d['device_name'], d['manager'], d['logged_in'], "
                   "d['error'], d['manager_url'] == '" +
                       manager.url() + "']"),
            R"(["dev-1","laptop","answers",true,null,true])");
  // Python's tuples come back as JSON arrays. Both the expiry and the expired flag are given, in
  // the same order as in the text form.
  EXPECT_EQ(pyJSON(j.out,
                   "[(c['server'], c['path'], c['principal'], c['expired'], "
                   "c['expires_at']) for c in d['certificates']]"),
            R"([["db1","/c/db1-pg-cert.pub","pg",true,1000],)"
            R"(["web1","/c/web1-root-cert.pub","root",false,)" +
                std::to_string(soon) + "]]");
  // A lower bound, since the exact number shrinks while the test runs.
  EXPECT_EQ(pyJSON(j.out, "d['certificates'][1]['remaining_seconds'] > 3 * 3600"), "true");
  EXPECT_EQ(j.out.find(testToken), std::string::npos);
}

// The exact bytes of --json: members in key order, no spaces, one line.
TEST_F(Status, JSONBytes) {
  // No configuration has been written yet. The object still carries every key, with empty values,
  // and the status is 2.
  auto none = status({"--json"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, R"({"certificates":[],"device_id":"","device_name":"",)"
                      R"("error":"not logged in; run holt login first","logged_in":false,)"
                      R"("manager":"not logged in","manager_url":""})"
                      "\n");

  writeLoggedInConfig(
      home, manager.url(),
      {{"a<b", {"/c/a<b-root-cert.pub", "root", 1000}}, {"\xC3\xA9\"q", {"/c/x", "pg", 2000}}});
  manager.onRequest(routes({{"GET /api/devices", {200, devicesReply()}}}));
  auto r = status({"--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // remaining_seconds is 0 for certificates that ran out long ago, not a negative number.
  EXPECT_EQ(r.out, R"({"certificates":[{"expired":true,"expires_at":1000,)"
                   R"("path":"/c/a\u003cb-root-cert.pub","principal":"root","remaining_seconds":0,)"
                   R"("server":"a\u003cb"},{"expired":true,"expires_at":2000,"path":"/c/x",)"
                   R"("principal":"pg","remaining_seconds":0,"server":")"
                   "\xC3\xA9"
                   R"(\"q"}],"device_id":"dev-1","device_name":"laptop","error":null,)"
                   R"("logged_in":true,"manager":"answers","manager_url":")" +
                       manager.url() + "\"}\n");
}

TEST_F(Status, ExitStatusTellsWhatIsNeeded) {
  struct statusCase {
    std::string what;
    bool loggedIn;
    std::string url;  // empty: the fake manager
    reply answer;
    int exitStatus;
    std::string managerState;
    std::string errorLine;  // empty: only checked to begin with "holt: "
  };
  const std::vector<statusCase> cases = {
      {"no configuration",
       false,
       "",
       {},
       2,
       "not logged in",
       "holt: not logged in; run holt login first\n"},
      {"token refused",
       true,
       "",
       {401, R"({"error":"unauthorized"})"},
       2,
       "login needed",
       "holt: the manager does not accept this device's token (unauthorized); run holt login\n"},
      {"manager error",
       true,
       "",
       {500, R"({"error":"boom"})"},
       1,
       "error",
       "holt: boom (the manager failed to answer this request; try again, and if it keeps failing, "
       "ask the manager's admin)\n"},
      {"nothing listening", true, "http://127.0.0.1:1", {}, 1, "unreachable", ""},
      {"plain http elsewhere",
       true,
       "http://manager.invalid",
       {},
       1,
       "error",
       "holt: manager URL must use HTTPS\n"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that the configuration of one cannot leak into the next.
    tempDir caseHome;
    if (c.loggedIn) writeLoggedInConfig(caseHome, c.url.empty() ? manager.url() : c.url);
    // Answers every request the same way, whatever its path. Cases with another URL, or without a
    // configuration, do not reach it.
    manager.onRequest([&](const recordedRequest&) { return c.answer; });
    // The exit status and the error line must be the same in both forms; --json changes standard
    // output alone.
    for (bool asJSON : {false, true}) {
      std::vector<std::string> args{"status"};
      if (asJSON) args.push_back("--json");
      auto r = holt(args, {.home = caseHome.path()});
      EXPECT_EQ(r.status, c.exitStatus) << c.what;
      // The rest of this message comes from the failed connection, so only its start is fixed.
      if (c.errorLine.empty()) {
        EXPECT_TRUE(r.err.starts_with("holt: manager unreachable: ")) << c.what << r.err;
      } else {
        EXPECT_EQ(r.err, c.errorLine) << c.what;
      }
      if (asJSON) {
        // With --json, standard output still carries a complete object that names the state and
        // holds an error.
        EXPECT_EQ(pyJSON(r.out, "[d['manager'], d['error'] is not None]"),
                  "[\"" + c.managerState + "\",true]")
            << c.what;
      } else {
        // In the text form the state stands in parentheses at the end of a line.
        EXPECT_NE(r.out.find("(" + c.managerState + ")\n"), std::string::npos) << c.what << "\n"
                                                                               << r.out;
      }
    }
  }
  // This home has no configuration, yet the result is a usage error with status 1 and not the
  // login status 2: the words are checked first.
  auto extra = status({"now"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, "holt: usage: holt status [--json]\n");
}

TEST_F(Status, HostileTextsStayOffTheTerminal) {
  // Escape sequences come in from both sides, one in a server name in the saved configuration and
  // one in the device name the manager sends.
  writeLoggedInConfig(home, manager.url(), {{"a\x1b]0;x\x07", {"/c/x-cert.pub", "r", 1}}});
  device me;
  me.ID = "dev-1";
  me.Name = "evil\x1b[2J\nname";
  manager.onRequest(routes({{"GET /api/devices", {200, encodeJSON(std::vector<device>{me})}}}));
  auto r = status();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // Control characters are printed as visible escapes, so the newline in the name cannot start a
  // line of its own either.
  EXPECT_NE(r.out.find(R"(dev-1 (evil\x1b[2J\nname))"), std::string::npos) << r.out;
  auto j = status({"--json"});
  // JSON keeps the names whole: the control characters are escaped on the way out, and a reader
  // gets the exact original text back.
  EXPECT_EQ(pyJSON(j.out, "[d['device_name'], d['certificates'][0]['server']]"),
            "[\"evil\\u001b[2J\\nname\",\"a\\u001b]0;x\\u0007\"]");
}

// ---- logout ----

class Logout : public ::testing::Test {
 protected:
  // mkdir makes one level only, so the state directory must already exist when it runs, and the
  // certificate directory must exist before files are written into it.
  void SetUp() override {
    writeLoggedInConfig(home, manager.url(),
                        {{"web1", {certDir() + "/web1-root-cert.pub", "root", farFuture}}});
    ::mkdir(certDir().c_str(), 0700);
    writeFile(certDir() + "/web1-root-cert.pub", "cert", 0600);
    // This file has no entry in the configuration, which lists web1 alone.
    writeFile(certDir() + "/gone-root-cert.pub", "left by remove", 0600);
    writeFile(stateDir(home) + "/device_ed25519", "key", 0600);
    writeFile(stateDir(home) + "/device_ed25519.pub", "pub", 0644);
  }
  std::string certDir() const { return stateDir(home) + "/cert"; }
  // A file that cannot be decoded comes back as an empty configuration. A test that finds empty
  // fields should therefore also check one that must have a value.
  cliConfig config() const {
    auto c = decodeCLIConfig(readFile(configPath(home)));
    return c ? *c : cliConfig{};
  }
  fakeManager manager;
  tempDir home;
};

TEST_F(Logout, ForgetsTokenAndCertificatesButKeepsTheKey) {
  auto r = holt({"logout"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Two files, though the configuration names one: the certificate directory is emptied as a
  // whole, not just by its recorded entries.
  EXPECT_EQ(r.out, "logged out; 2 certificate file(s) removed; the device key stays in " +
                       stateDir(home) + "/device_ed25519\n");
  // Without --revoke, logging out is purely local.
  EXPECT_TRUE(manager.requests().empty());
  cliConfig after = config();
  EXPECT_EQ(after.DeviceToken, "");
  EXPECT_EQ(after.DeviceID, "");
  EXPECT_TRUE(after.Certs.empty());
  // The values that stay show that the file was really read back, since config() would give empty
  // fields for a broken one.
  EXPECT_EQ(after.ManagerURL, manager.url());
  EXPECT_EQ(after.PrivateKey, stateDir(home) + "/device_ed25519");
  EXPECT_TRUE(entries(certDir()).empty());
  EXPECT_TRUE(exists(stateDir(home) + "/device_ed25519"));
  EXPECT_TRUE(exists(stateDir(home) + "/device_ed25519.pub"));

  // Afterwards nothing reaches the manager.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"ssh", "web1"}, {"cert", "web1"}, {"ls"}}) {
    // The manager's URL is still stored, but without a token these commands stop before sending a
    // request.
    auto again = holt(args, {.home = home.path()});
    EXPECT_EQ(again.status, 1) << args[0];
    EXPECT_EQ(again.err, "holt: not logged in; run holt login first\n") << args[0];
  }
  EXPECT_TRUE(manager.requests().empty());
  auto st = holt({"status"}, {.home = home.path()});
  // status reports the missing login with 2, where the commands above give 1.
  EXPECT_EQ(st.status, 2);
}

TEST_F(Logout, RevokeAsksTheManagerFirst) {
  // An empty body with status 200 is enough to count as a successful revocation.
  manager.onRequest(routes({{"POST /api/devices/dev-1/revoke", {200, ""}}}));
  auto r = holt({"logout", "--revoke"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(requestLines(manager), std::vector<std::string>{"POST /api/devices/dev-1/revoke"});
  // The line about the manager comes first, followed by the usual logout line.
  EXPECT_TRUE(r.out.starts_with("device dev-1 revoked on the manager\nlogged out; ")) << r.out;
  EXPECT_EQ(config().DeviceToken, "");
}

TEST_F(Logout, RefusedRevocationChangesNothing) {
  // The bytes are kept so that the whole file can be compared later, not just the token.
  const std::string before = readFile(configPath(home));
  manager.onRequest(routes({{"POST /api/devices/dev-1/revoke", {500, R"({"error":"boom"})"}}}));
  auto r = holt({"logout", "--revoke"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "holt: boom (the manager failed to answer this request; try again, and if it keeps "
            "failing, ask the manager's admin)\n");
  // The token has to survive a refused revocation, because trying again needs it to identify the
  // device.
  EXPECT_EQ(readFile(configPath(home)), before);
  // The recorded certificate and the unlisted one are both still there.
  EXPECT_EQ(entries(certDir()).size(), 2u);

  // An unexpected word is refused with the usage line.
  auto usage = holt({"logout", "now"}, {.home = home.path()});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "holt: usage: holt logout [--revoke]\n");
}

// ---- --json of ls, find and info ----

class JSONOutput : public ::testing::Test {
 protected:
  // odd holds what is hard to escape: quotes, a backslash, a newline, a control character, a tab,
  // non-ASCII text and a tag with a comma in it. plain leaves LastConnectedAt unset.
  void SetUp() override {
    writeLoggedInConfig(home, manager.url());
    odd = makeServer("odd \"<q>\" \\ é\n中", "h\x01st", 2222, "u", {"a,b", "c"});
    odd.Description = "tab\there";
    // These three bytes are U+2028, the Unicode line separator.
    odd.Provider = "\xe2\x80\xa8line";
    odd.Region = "US-CA";
    odd.CreatedAt = 7;
    odd.LastConnectedAt = 9;
    plain = makeServer("web1", "10.0.0.1", 22, "root");
    // The filtered route matches one exact query string, with region before tag and the space in
    // "x y" written as "+". A request spelled otherwise gets "no route".
    manager.onRequest(routes({
        {"GET /api/servers", {200, encodeJSON(std::vector<server>{odd, plain})}},
        {"GET /api/servers?region=us&tag=x+y", {200, encodeJSON(std::vector<server>{plain})}},
        {"GET /api/servers/web1", {200, encodeJSON(plain)}},
    }));
  }
  // Within this fixture the name hides the testlib's run(), so tests here start holt with the
  // logged-in home, not an arbitrary program.
  runResult run(const std::vector<std::string>& args) { return holt(args, {.home = home.path()}); }

  fakeManager manager;
  tempDir home;
  server odd, plain;
};

TEST_F(JSONOutput, ListsCarryEveryFieldWithTheManagersNames) {
  auto r = run({"ls", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(pyJSON(r.out, "len(d)"), "2");
  // Sorted in Python, so this checks which keys there are, not their order.
  EXPECT_EQ(
      pyJSON(r.out, "sorted(d[0].keys())"),
      R"(["binding","created_at","default_user","description","host_key","host_key_algorithm",)"
      R"("host_key_fingerprint","hostname","id","last_connected_at","name","port",)"
      R"("provider","region","tags","updated_at"])");
  // Read back through Python's parser, so the values are compared after unescaping and not as holt
  // wrote them.
  EXPECT_EQ(pyJSON(r.out,
                   "[d[0]['name'], d[0]['hostname'], d[0]['port'], d[0]['tags'], "
                   "d[0]['description'], d[0]['provider'], d[0]['last_connected_at']]"),
            "[\"odd \\\"<q>\\\" \\\\ é\\n中\",\"h\\u0001st\",2222,[\"a,b\",\"c\"],"
            "\"tab\\there\",\"\u2028line\",9]");
  // A server with no recorded connection lacks the key altogether; it does not carry a 0.
  EXPECT_EQ(pyJSON(r.out, "'last_connected_at' in d[1]"), "false");

  // --json stands between the two filters, and the tag is given before the region. The result must
  // still be the one query the route above knows.
  auto filtered = run({"ls", "--tag", "x y", "--json", "--region", "us"});
  EXPECT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_EQ(pyJSON(filtered.out, "[s['name'] for s in d]"), R"(["web1"])");

  // The search ignores case: "HERE" finds "here" after the tab in the description of odd.
  auto found = run({"find", "HERE", "--json"});  // matches the description
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(pyJSON(found.out, "[s['port'] for s in d]"), "[2222]");
  auto none = run({"find", "nothing", "--json"});
  // No match is still valid JSON, an empty array and not null or empty output.
  EXPECT_EQ(none.out, "[]\n");

  // info prints a single object, where ls and find print an array.
  auto info = run({"info", "web1", "--json"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(pyJSON(info.out, "[d['name'], d['host_key'], d['host_key_fingerprint'], d['port']]"),
            "[\"web1\",\"" + testHostKey("id-web1") + "\",\"SHA256:fp-id-web1\",22]");
}

TEST_F(JSONOutput, ErrorsLeaveStandardOutputEmpty) {
  // A server the manager does not know is named, with where to look.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"info", "nope", "--json"},
       "holt: no route: the manager holds no server named \"nope\"; list the servers with holt ls, "
       "or search with holt find TEXT\n"},
      {{"ls", "--json", "--tag", "none"}, "holt: no route\n"}};
  // The fake manager answers "no route" to both. info adds the name that was looked up and a hint,
  // while ls passes the text on as it is.
  for (const auto& [args, err] : rows) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // Standard output stays empty on an error, so a program reading it is not handed a partial
    // document.
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, err) << args[0];
  }
  // One word keeps its old meaning: a search for, or a server named, "--json".
  manager.clear();
  auto r = run({"info", "--json"});
  // The word went into the request path as a server name, so it was not read as an option.
  EXPECT_EQ(requestLines(manager), std::vector<std::string>{"GET /api/servers/--json"});
  EXPECT_EQ(r.err,
            "holt: no route: the manager holds no server named \"--json\"; list the servers with "
            "holt ls, or search with holt find TEXT\n");
  // "--jsonx" is not the option, so find sees two words where it takes one and answers with its
  // usage line.
  auto usage = run({"find", "a", "--jsonx"});
  EXPECT_EQ(usage.err, "holt: usage: holt find TEXT\n");
}

}  // namespace
}  // namespace holt::test
