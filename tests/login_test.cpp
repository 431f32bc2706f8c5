// `holt login`: the real binary with the real ssh-keygen against a fake
// manager, and the polling deadline in-process with a fake clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "inventory_fixture.h"
#include "manager/records.h"
#include "state/config.h"
#include "support/clock.h"
#include "support/text.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// A text that occurs nowhere else in the replies, so searching the output for it shows whether
// login printed the token.
const std::string newToken = "tok-N3w-9f8e7d";
// How long login waits, on standard error once the waiting begins.
const std::string waitLine = "(waiting up to 120 s for the approval)\n";
// Follows the manager's own message when a 500 reply ends the command. The 404 and 410 replies
// below are reported without it.
const std::string failedHint =
    " (the manager failed to answer this request; try again, and if it keeps failing, ask the "
    "manager's admin)";

// Returns a string of its own, so it can be used on a temporary such as the result of readFile.
std::string trimmed(const std::string& s) { return std::string(trimSpace(s)); }

// Only the ID varies; the code and the address are fixed because the tests look for them in the
// output. The expiry is far beyond the fake clock's start of 1700000000, so it is the 120 s wait
// that ends the clock tests.
std::string pairingReply(const std::string& id) {
  pairingStart p;
  p.PairingID = id;
  p.Code = "WXYZ-1234";
  p.URL = "http://approve.example/pair?c=WXYZ-1234";
  p.ExpiresAt = 1900000000;
  return encodeJSON(p);
}

// An empty token with the status "approved" stands for an approval that is not complete yet; login
// has to go on polling after it.
std::string statusReply(const std::string& status, const std::string& token,
                        const std::string& id = "dev-42") {
  pairingStatus s;
  s.Status = status;
  s.DeviceID = id;
  s.DeviceToken = token;
  return encodeJSON(s);
}

// A manager that starts a pairing, answers the polls from a script (the
// last answer repeats) and serves an inventory.
struct scriptedManager {
  // The list of polls must not be empty if a status request reaches this handler, because the
  // index below is taken from its size less one. Tests that pass an empty list put their own
  // handler in place first.
  explicit scriptedManager(std::vector<reply> polls, reply servers = {200, "[]"}) {
    manager.onRequest([this, polls = std::move(polls), servers](const recordedRequest& r) -> reply {
      if (r.method == "POST" && r.target == "/api/pairings/start")
        return {200, pairingReply(pairingID)};
      if (r.method == "GET" && r.target.starts_with("/api/pairings/status?")) {
        size_t n = pollCount++;
        // With two answers, polls 0, 1 and 2 get answers 0, 1 and 1.
        return polls[std::min(n, polls.size() - 1)];
      }
      if (r.method == "GET" && r.target == "/api/servers") return servers;
      return {404, R"({"error":"no route"})"};
    });
  }
  // Holds a blank, a slash and a non-ASCII letter, so the polls reach the right pairing only if
  // the ID is escaped in the query, as p+1%2F%C3%A9.
  std::string pairingID = "p 1/é";
  std::atomic<size_t> pollCount{0};
  // Declared last and so destroyed first: the handler uses pairingID and pollCount through this,
  // and they must outlive the manager that calls it.
  fakeManager manager;
};

// A browser stand-in first on PATH that records its arguments.
struct fakeBrowser {
  fakeBrowser() {
    ::mkdir(bin.file("bin").c_str(), 0755);
    // Both usual opener commands are covered, xdg-open on Linux and open on macOS. Each argument
    // goes on a line of its own, so an extra one would show in the log.
    writeScript(bin.file("bin/xdg-open"), "printf '%s\\n' \"$@\" > '" + log() + "'\n");
    writeScript(bin.file("bin/open"), "printf '%s\\n' \"$@\" > '" + log() + "'\n");
  }
  std::string log() const { return bin.file("browser.log"); }
  std::vector<std::string> path() const { return {bin.file("bin")}; }
  // The browser is started, not waited for: give it a moment to write.
  std::string waitForLog() const {
    // Waits at most 100 times 50 ms, five seconds, and stops as soon as the log exists.
    for (int i = 0; i < 100 && !exists(log()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return readFile(log());
  }
  tempDir bin;
};

TEST(Login, PairsWaitsForApprovalSavesAndSyncs) {
  // One server on port 22 and one on another port, so that the synced known_hosts file has to
  // contain both forms of the host field.
  std::vector<server> inventory = {makeServer("web1", "10.0.0.1", 22, "root"),
                                   makeServer("db", "db.example", 2222, "pg")};
  // One pending answer and then the approval, which makes four requests in all: the start, two
  // polls and the server list.
  scriptedManager m({{200, statusReply("pending", "")}, {200, statusReply("approved", newToken)}},
                    {200, encodeJSON(inventory)});
  fakeBrowser browser;
  tempDir home;
  // The blanks and trailing slashes around the address must be gone from the saved URL, which is
  // compared with the plain one below. The name loses its outer blanks but keeps its quotes, which
  // then need escaping in the prompt and in the request.
  auto r =
      holt({"login", "--server", " \t" + m.manager.url() + "/// ", "--name", " my \"laptop\" "},
           {.home = home.path(), .pathPrefix = browser.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cfgPath = home.path() + "/.holtwarden/config.json";
  // ssh-keygen reports the new key on the console first.
  EXPECT_TRUE(r.out.starts_with("Generating public/private ed25519 key pair.")) << r.out;
  const std::string want =
      "请在浏览器中批准设备 \"my \\\"laptop\\\"\"。\n"
      "配对码：WXYZ-1234\n"
      "审批地址：http://approve.example/pair?c=WXYZ-1234\n"
      "等待审批…\n"
      "设备已注册：dev-42\n"
      "配置已保存到 " +
      cfgPath +
      "\n"
      "已同步 2 台服务器和 Host Identity。\n";
  EXPECT_TRUE(r.out.ends_with("\n" + want)) << r.out;
  // The prompt's first words occur only where the expected text begins, so no part of it was
  // printed earlier, among ssh-keygen's output.
  EXPECT_EQ(r.out.find("请在"), r.out.size() - want.size());
  EXPECT_EQ(r.err, waitLine);
  EXPECT_EQ(r.out.find(newToken), std::string::npos);

  // The key pair made by ssh-keygen, commented with the typed name.
  const std::string privateKey = home.path() + "/.holtwarden/device_ed25519";
  const std::string publicKey = trimmed(readFile(privateKey + ".pub"));
  EXPECT_TRUE(publicKey.starts_with("ssh-ed25519 AAAA")) << publicKey;
  // The blank inside the name becomes a hyphen in the key comment; the quotes stay.
  EXPECT_TRUE(publicKey.ends_with(" holtwarden-my-\"laptop\"")) << publicKey;
  EXPECT_EQ(fileMode(home.path() + "/.holtwarden"), 0700);

  auto saved = decodeCLIConfig(readFile(cfgPath));
  ASSERT_TRUE(saved) << saved.error().text;
  cliConfig wantConfig;
  wantConfig.ManagerURL = m.manager.url();
  wantConfig.DeviceID = "dev-42";
  wantConfig.DeviceToken = newToken;
  wantConfig.PublicKey = publicKey;
  wantConfig.PrivateKey = privateKey;
  EXPECT_TRUE(*saved == wantConfig) << readFile(cfgPath);
  EXPECT_EQ(fileMode(cfgPath), 0600);

  auto reqs = m.manager.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /api/pairings/start");
  // Compared byte for byte, so the order of the members counts too.
  EXPECT_EQ(reqs[0].body, "{\"device_name\":" + jsonQuote("my \"laptop\"") +
                              ",\"public_key\":" + jsonQuote(publicKey) + "}");
  EXPECT_EQ(header(reqs[0], "content-type"), "application/json");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(reqs[i].method + " " + reqs[i].target, "GET /api/pairings/status?id=p+1%2F%C3%A9");
  }
  // There is no token before the approval, so the start and the polls go out without an
  // authorization header; the server list is the first request to carry one.
  for (size_t i : {0u, 1u, 2u}) EXPECT_EQ(header(reqs[i], "authorization"), "<none>");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "GET /api/servers");
  EXPECT_EQ(header(reqs[3], "authorization"), "Bearer " + newToken);

  EXPECT_EQ(
      readFile(home.path() + "/.holtwarden/known_hosts"),
      "10.0.0.1 " + inventory[0].HostKey + "\n[db.example]:2222 " + inventory[1].HostKey + "\n");
  // Exactly one line: the browser got the address and no further argument.
  EXPECT_EQ(browser.waitForLog(), "http://approve.example/pair?c=WXYZ-1234\n");
}

TEST(Login, ReloginKeepsCacheUsesConfiguredURLAndPollsPastATokenlessApproval) {
  scriptedManager m(
      {{200, statusReply("approved", "")}, {200, statusReply("approved", newToken, "dev-2")}},
      {500, R"({"error":"inventory offline"})"});
  tempDir home;
  // The cached certificate and the manager URL have to survive the new login, while the device ID
  // and token are replaced.
  auto old = writeLoggedInConfig(home, m.manager.url(),
                                 {{"web1", {"/c/web1-root-cert.pub", "root", 123}}});
  // An empty --server counts as not given, so the configured manager is used, and a blank name
  // falls back to the host name.
  auto r = holt({"login", "--server=", "--name", " \t ", "--no-browser"}, {.home = home.path()});
  // The sync after approval fails; the device is enrolled all the same.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, waitLine + "holt: inventory offline" + failedHint + "\n");
  const std::string host = [] {
    // Zeroed and filled to one byte less than its size, so the name is terminated even if
    // gethostname cuts it short.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return std::string(buf);
  }();
  EXPECT_NE(r.out.find("\n请在浏览器中批准设备 " + quote(host) + "。\n配对码："), std::string::npos)
      << r.out;
  // The output ends with the line about the saved configuration: saving comes before the sync,
  // which is why a failing sync does not lose the enrolment.
  EXPECT_TRUE(
      r.out.ends_with("等待审批…\n设备已注册：dev-2\n配置已保存到 " + configPath(home) + "\n"))
      << r.out;
  EXPECT_EQ(r.out.find(newToken), std::string::npos);
  EXPECT_EQ(r.err.find(newToken), std::string::npos);
  // The approval without a token did not end the polling; the second one, with the token, did.
  EXPECT_EQ(m.pollCount.load(), 2u);

  auto saved = decodeCLIConfig(readFile(configPath(home)));
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->ManagerURL, old.ManagerURL);
  EXPECT_EQ(saved->DeviceID, "dev-2");
  EXPECT_EQ(saved->DeviceToken, newToken);
  EXPECT_TRUE(saved->Certs == old.Certs);
  // The blank name left the key comment at its default.
  EXPECT_TRUE(
      trimmed(readFile(stateDir(home) + "/device_ed25519.pub")).ends_with(" holtwarden-device"));
  auto reqs = m.manager.requests();
  ASSERT_FALSE(reqs.empty());
  // Position 1 is right after the opening brace, so the device name is the first member of the
  // body.
  EXPECT_EQ(reqs[0].body.find("\"device_name\":" + jsonQuote(host) + ","), 1u) << reqs[0].body;
}

TEST(Login, PollsThatFailForTheMomentAreRepeatedUntilADefiniteAnswer) {
  struct row {
    std::string name;
    std::vector<reply> polls;
    int status;
    std::string err;
    // How many polls the manager must have seen; fewer would mean that login gave up early, more
    // that it ignored a definite answer.
    size_t polled;
  } rows[] = {
      // A manager that restarts or is busy: polled again, the user told
      // once per outage.
      {"busy, failing, then approved",
       {{503, R"({"error":"starting"})"},
        {502, "<html>bad gateway</html>", "text/html"},
        {200, statusReply("pending", "")},
        {500, R"({"error":"internal error"})"},
        {200, statusReply("approved", newToken)}},
       0,
       waitLine +
           "the manager did not answer (starting); asking again until the approval times out (",
       5},
      // A definite answer after a passing failure ends the login.
      {"failing, then refused",
       {{500, R"({"error":"internal error"})"}, {410, R"({"error":"pairing expired"})"}},
       1,
       waitLine +
           "the manager did not answer (internal error); asking again until the approval times "
           "out (",
       2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedManager m(r.polls);
    tempDir home;
    auto res = holt({"login", "--server", m.manager.url(), "--no-browser"}, {.home = home.path()});
    EXPECT_EQ(res.status, r.status) << res.err;
    // Only the beginning is compared, since the text inside the parenthesis is not fixed by this
    // test.
    EXPECT_TRUE(res.err.starts_with(r.err)) << res.err;
    EXPECT_EQ(m.pollCount.load(), r.polled);
    if (r.status == 0) {
      // The 503 and 502 form one outage, ended by the pending answer, and the 500 forms a second,
      // ended by the approval. That makes two notices and two all-clears for three failed polls.
      EXPECT_EQ(countOf(res.err, "the manager did not answer"), 2u) << res.err;
      EXPECT_EQ(countOf(res.err, "the manager answers again; still waiting\n"), 2u) << res.err;
      EXPECT_NE(res.out.find("设备已注册：dev-42\n"), std::string::npos) << res.out;
    } else {
      EXPECT_TRUE(res.err.ends_with("holt: pairing expired\n")) << res.err;
      EXPECT_FALSE(exists(configPath(home)));
    }
  }
}

TEST(Login, FailingPollEndsAtOnceWithTheManagersMessage) {
  scriptedManager m({{404, R"({"error":"pairing not found"})"}});
  fakeBrowser browser;
  tempDir home;
  auto r = holt({"login", "--server", m.manager.url(), "--no-browser"},
                {.home = home.path(), .pathPrefix = browser.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, waitLine + "holt: pairing not found\n");
  EXPECT_TRUE(r.out.ends_with("审批地址：http://approve.example/pair?c=WXYZ-1234\n等待审批…\n"))
      << r.out;
  EXPECT_EQ(m.pollCount.load(), 1u);
  EXPECT_FALSE(exists(configPath(home)));
  // The key pair is made before the pairing starts and stays after it fails, unlike the
  // configuration, which is written only after an approval.
  EXPECT_TRUE(exists(stateDir(home) + "/device_ed25519"));
  // A browser would be started without being waited for, so its log could appear late; checking at
  // once would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(exists(browser.log()));  // --no-browser starts nothing
}

// The public key a pairing start asked for.
std::string startedKey(const recordedRequest& r) {
  const std::string member = "\"public_key\":\"";
  size_t at = r.body.find(member);
  if (at == std::string::npos) return {};
  at += member.size();
  return r.body.substr(at, r.body.find('"', at) - at);  // a key line holds no quote
}

// A manager that refuses every key it has seen refused or enrolled before
// (409, as holt-manager does for a revoked or enrolled key), approves the
// first poll of a new one unless `approve` is false, and revokes devices.
struct keyRefusingManager {
  keyRefusingManager() {
    manager.onRequest([this](const recordedRequest& r) -> reply {
      if (r.method == "POST" && r.target == "/api/pairings/start") {
        // A key counts as seen from its first accepted start, whether or not that pairing is
        // approved later. Starting twice with one key therefore gets a 409 the second time.
        if (std::find(seen.begin(), seen.end(), startedKey(r)) != seen.end())
          return {409, R"({"error":"public_key belongs to a revoked device"})"};
        seen.push_back(startedKey(r));
        return {200, pairingReply("p1")};
      }
      if (r.target.starts_with("/api/pairings/status?"))
        return approve ? reply{200, statusReply("approved", newToken)}
                       : reply{404, R"({"error":"pairing not found"})"};
      if (r.target == "/api/servers") return {200, "[]"};
      if (r.method == "POST" && r.target == "/api/devices/dev-42/revoke") return {204, ""};
      return {404, R"({"error":"no route"})"};
    });
  }
  std::vector<std::string> seen;
  // Read at each poll, so a test can flip it between two logins against the same manager.
  std::atomic<bool> approve{true};
  fakeManager manager;
};

TEST(Login, ARefusedKeyIsReplacedByANewPairOnlyOnceApproved) {
  keyRefusingManager m;
  tempDir home;
  const std::string key = stateDir(home) + "/device_ed25519";
  // Every call uses the same home directory, so key and configuration carry over from one login to
  // the next.
  auto login = [&] {
    return holt({"login", "--server", m.manager.url(), "--no-browser"}, {.home = home.path()});
  };
  const std::string refusedLine =
      "the manager no longer accepts this device's key; made a new key pair for this login\n";
  auto first = login();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.find(refusedLine), std::string::npos) << first.out;
  const std::string enrolledKey = trimmed(readFile(key + ".pub"));

  // The same key again is refused; a pairing that is not approved leaves
  // the enrolled key and configuration as they were.
  m.approve = false;
  // The enrolled key gets a 409, a fresh pair is accepted, and the poll then ends with a 404. The
  // fresh pair must not have taken the enrolled one's place by then.
  auto abandoned = login();
  EXPECT_EQ(abandoned.status, 1);
  EXPECT_NE(abandoned.out.find(refusedLine), std::string::npos) << abandoned.out;
  EXPECT_EQ(trimmed(readFile(key + ".pub")), enrolledKey);
  EXPECT_EQ(decodeCLIConfig(readFile(configPath(home)))->PublicKey, enrolledKey);

  m.approve = true;
  // The manager has now seen the abandoned pair's key as well, so this login can succeed only with
  // a third key.
  auto renewed = login();
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_NE(renewed.out.find(refusedLine), std::string::npos) << renewed.out;
  const std::string newKey = trimmed(readFile(key + ".pub"));
  EXPECT_NE(newKey, enrolledKey);
  auto reqs = m.manager.requests();
  EXPECT_EQ(startedKey(reqs[reqs.size() - 3]), newKey);  // start, poll, servers
  // Derives the public key from the private file, which shows that both halves were replaced
  // together. Only a common beginning is asked for, so a comment found just in the .pub file does
  // no harm.
  auto derived = run("ssh-keygen", {"-y", "-f", key});
  EXPECT_EQ(newKey.rfind(trimmed(derived.out), 0), 0u) << derived.out;
  EXPECT_EQ(decodeCLIConfig(readFile(configPath(home)))->PublicKey, newKey);
  // The names used for the pair awaiting approval are gone once it has moved into place.
  EXPECT_FALSE(exists(key + ".new"));
  EXPECT_FALSE(exists(key + ".new.pub"));
}

TEST(Login, AfterLogoutRevokeTheNextLoginMakesANewKeyAndSaysSo) {
  keyRefusingManager m;
  tempDir home;
  const std::string key = stateDir(home) + "/device_ed25519";
  auto first = holt({"login", "--server", m.manager.url(), "--no-browser"}, {.home = home.path()});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string oldKey = trimmed(readFile(key + ".pub"));
  auto out = holt({"logout", "--revoke"}, {.home = home.path()});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("the revoked device key was removed from " + key), std::string::npos)
      << out.out;
  EXPECT_FALSE(exists(key));
  // No --server here: the address has to come from the configuration, so the logout must have left
  // it there.
  auto again = holt({"login", "--no-browser"}, {.home = home.path()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("made a new device key pair in " + key +
                           " (the previous key was revoked or removed)\n"),
            std::string::npos)
      << again.out;
  EXPECT_NE(trimmed(readFile(key + ".pub")), oldKey);
}

TEST(Login, FailuresBeforeThePairing) {
  fakeManager manager;
  // Every request fails, so a case that gets as far as the manager ends at the pairing start,
  // before a code is shown.
  manager.onRequest([](const recordedRequest&) {
    return reply{500, R"({"error":"start failed"})"};
  });
  struct failCase {
    std::vector<std::string> args;
    bool configured;  // a configuration naming the fake manager exists
    std::string err;  // empty: the first-login message
    // Whether login gets as far as making a key. The same flag decides below whether one request
    // or none is expected, since the key is needed for the start.
    bool stateCreated;
  };
  // With a configuration present, an empty --server falls back to the configured address, but one
  // made only of blanks or slashes does not: it is trimmed to nothing and gives the first-login
  // message.
  const std::vector<failCase> cases = {
      {{"login"}, false, "", false},
      {{"login", "--server", ""}, false, "", false},
      {{"login", "--server", "  ///  "}, true, "", false},
      {{"login", "--server", " \t "}, true, "", false},
      {{"login", "--server", "http://manager.example"},
       false,
       "holt: manager URL must use HTTPS\n",
       false},
      {{"login", "--server", "manager.example:443"},
       false,
       "holt: manager URL must include scheme and host\n",
       false},
      {{"login", "-h"}, false, "holt: flag: help requested\n", false},
      {{"login", "--no-browser=maybe"},
       false,
       "holt: invalid boolean value \"maybe\" for -no-browser: parse error\n",
       false},
      {{"login", "--server", "", "--no-browser"},
       true,
       "holt: start failed" + failedHint + "\n",
       true},
      {{"login", "--no-browser"}, true, "holt: start failed" + failedHint + "\n", true},
  };
  const std::string firstLogin =
      std::string("holt: first login requires --server ") + HOLT_DEFAULT_MANAGER_URL + "\n";
  for (const auto& c : cases) {
    tempDir home;
    if (c.configured) writeLoggedInConfig(home, manager.url());
    manager.clear();
    auto r = holt(c.args, {.home = home.path()});
    EXPECT_EQ(r.status, 1) << c.args.back();
    if (c.err.empty()) {
      EXPECT_EQ(r.err, firstLogin);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(exists(stateDir(home) + "/device_ed25519"), c.stateCreated) << r.err;
    // Only for homes without a configuration, because a configured one has its state directory
    // before login runs.
    if (!c.configured) {
      EXPECT_EQ(exists(stateDir(home)), c.stateCreated) << r.err;
    }
    EXPECT_EQ(manager.requests().size(), c.stateCreated ? 1u : 0u) << r.err;
    EXPECT_EQ(r.out.find("配对码"), std::string::npos) << r.out;
  }
}

// ---- in-process, with a fake clock ----

class LoginClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // An existing key pair: login uses it as it is.
    ::mkdir(stateDir(home).c_str(), 0700);
    auto keygen = run("ssh-keygen", {"-q", "-t", "ed25519", "-f",
                                     stateDir(home) + "/device_ed25519", "-N", "", "-C", "pre"});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    homeEnv.emplace("HOME", home.path());
    saved = clock();
    const auto epoch = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    // The time is computed from elapsedMs at each call, so sleeps and slow replies move the clock
    // on without real waiting.
    clock().now = [this, epoch] { return epoch + std::chrono::milliseconds(elapsedMs.load()); };
    clock().sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      elapsedMs += d.count();
    };
    oldOut = std::cout.rdbuf(out.rdbuf());
    // Set last: googletest runs TearDown even after a fatal failure in SetUp, and without this
    // flag it would put back a clock and a stream buffer that were never saved.
    ready = true;
  }
  void TearDown() override {
    if (!ready) return;
    std::cout.rdbuf(oldOut);
    // The test's hooks hold a pointer to this fixture, so they must be gone before it is
    // destroyed. Likewise, cout must not keep writing to out.
    clock() = saved;
    homeEnv.reset();
  }
  // Runs the command in this process, not through the binary, because the clock hooks and the
  // redirected cout exist only here.
  Status login(const std::string& url) {
    std::vector<std::string> args = {"--server", url, "--no-browser", "--name", "ci"};
    return commandLogin(args);
  }

  tempDir home;
  bool ready = false;
  std::optional<scopedEnv> homeEnv;
  clockHooks saved;
  // Moved on by the fake sleep and also by the managers' handlers below, which use it to make a
  // reply take long.
  std::atomic<int64_t> elapsedMs{0};
  std::vector<std::chrono::milliseconds> sleeps;
  std::stringstream out;
  std::streambuf* oldOut = nullptr;
};

TEST_F(LoginClock, GivesUpAfterTwoMinutesOfPending) {
  scriptedManager m({{200, statusReply("pending", "")}});
  auto st = login(m.manager.url());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "等待设备审批超时");
  // Polls at 0, 2, ..., 118 s; the check at 120 s sends nothing more.
  EXPECT_EQ(m.pollCount.load(), 60u);
  // As many sleeps as polls: the sixtieth pause brings the clock to exactly 120 s, and reaching
  // the limit is enough to stop.
  EXPECT_EQ(sleeps.size(), 60u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(2000));
  EXPECT_TRUE(out.str().ends_with("等待审批…\n")) << out.str();
  EXPECT_FALSE(exists(configPath(home)));
}

TEST_F(LoginClock, DeadlineIsCheckedOnlyBeforeEachPoll) {
  // A poll that is under way when the deadline passes still counts.
  scriptedManager m(std::vector<reply>{});
  m.manager.onRequest([&](const recordedRequest& r) -> reply {
    if (r.target == "/api/pairings/start") return {200, pairingReply("p1")};
    if (r.target.starts_with("/api/pairings/status")) {
      ++m.pollCount;
      // 500 s, far past the 120 s limit, yet the approval in this same reply is accepted.
      elapsedMs += 500000;  // the poll itself took ages
      return {200, statusReply("approved", newToken)};
    }
    return {200, "[]"};
  });
  auto st = login(m.manager.url());
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(m.pollCount.load(), 1u);
  // An approval on the first poll leads straight to the sync, with no pause before it.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(out.str().ends_with("已同步 0 台服务器和 Host Identity。\n")) << out.str();
  EXPECT_EQ(out.str().find(newToken), std::string::npos);
}

TEST_F(LoginClock, SlowPendingPollNearTheDeadlineEndsIt) {
  scriptedManager m(std::vector<reply>{});
  m.manager.onRequest([&](const recordedRequest& r) -> reply {
    if (r.target == "/api/pairings/start") return {200, pairingReply("p1")};
    ++m.pollCount;
    // The clock stands at 119 s when this pending reply arrives, still within the limit. The pause
    // before the next poll uses up what is left, so the check then ends the login and no second
    // poll is sent.
    elapsedMs += 119000;
    return {200, statusReply("pending", "")};
  });
  auto st = login(m.manager.url());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "等待设备审批超时");
  EXPECT_EQ(m.pollCount.load(), 1u);
}

}  // namespace
}  // namespace holt::test
