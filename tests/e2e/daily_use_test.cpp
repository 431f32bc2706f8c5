// holt as scripts and people use it every day, against a real sshd test
// host and a real holt-manager: `holt ssh` ends with the status of the
// remote command or shell and adds nothing to it; when ssh itself fails, one
// line names the failure without repeating ssh's own messages, and the
// status is ssh's 255. `holt login` outlives a manager restart while it
// waits for the approval.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "manager/records.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using e2e::describe;
using holt::test::childProcess;
using holt::test::countOf;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::sshdHost;
using holt::test::tempDir;

// The lines of `text` that begin with "holt:".
std::vector<std::string> holtLines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.rfind("holt:", 0) == 0) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(DailyUse, SSHEndsWithTheRemoteStatusAndNamesItsOwnFailuresOnce) {
  if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
  sshdHost host;
  ASSERT_EQ(host.start(), "");
  managerService manager;
  ASSERT_EQ(manager.start(), "");
  tempDir home, tmp;
  runOptions opts;
  opts.home = home.path();
  opts.env["TMPDIR"] = tmp.path();
  opts.closedStdin = true;
  auto holt = [&](const std::vector<std::string> &args, const std::string &input = "") {
    runOptions o = opts;
    if (!input.empty()) {
      o.closedStdin = false;
      o.input = input;
    }
    return holt::test::holt(args, o);
  };
  auto login = holt::test::pairDevice(manager, home.path(), "e2e", opts);
  ASSERT_EQ(login.status, 0) << describe(login);
  const std::string port = std::to_string(host.port());
  auto add = holt({"add", "root@127.0.0.1", "--name", "web1", "--port", port, "--yes", "--identity",
                   host.bootstrapKey()});
  ASSERT_EQ(add.status, 0) << describe(add) << "\n--- sshd ---\n" << host.log();

  // Two more records straight at the manager: a login user the server does
  // not have, and the same server under another name whose pinned key is
  // not the server's.
  const std::string token = holt::test::deviceToken(home.path());
  const std::string otherKey = tmp.file("other");
  ASSERT_EQ(holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", otherKey}).status,
            0);
  struct record {
    std::string name, hostname, user, key;
  };
  const std::string realKey = e2e::keyLine(readFile(host.etcSSH() + "/ssh_host_ed25519_key.pub"));
  for (const record &r :
       {record{"ghost", "127.0.0.1", "ghost", realKey},
        record{"moved", "localhost", "root", e2e::keyLine(readFile(otherKey + ".pub"))}}) {
    holt::registration reg;
    reg.Name = r.name;
    reg.Hostname = r.hostname;
    reg.Port = host.port();
    reg.DefaultUser = r.user;
    reg.HostKey = r.key;
    auto reply = holt::test::callManager(manager.url(), "POST", "/api/servers", token,
                                         holt::encodeRegistration(reg));
    ASSERT_EQ(reply.status / 100, 2) << reply.body << reply.error;
  }

  // The remote command's status is holt's, and holt adds no line.
  auto command = holt({"ssh", "web1", "--", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(command.status, 7) << describe(command);
  EXPECT_EQ(command.out, "out\n");
  EXPECT_EQ(command.err, "err\n");

  // An interactive session (a remote terminal fed from a pipe) ends with
  // the status of its shell.
  auto session = holt({"ssh", "web1"}, "exit 3\n");
  EXPECT_EQ(session.status, 3) << describe(session);
  EXPECT_EQ(holtLines(session.err), std::vector<std::string>{}) << session.err;

  // A refused login: ssh says why, once; holt adds one line and ends with
  // ssh's status.
  auto refused = holt({"ssh", "ghost", "--", "true"});
  EXPECT_EQ(refused.status, 255) << describe(refused);
  EXPECT_EQ(countOf(refused.err, "Permission denied"), 1u) << refused.err;
  auto lines = holtLines(refused.err);
  ASSERT_EQ(lines.size(), 1u) << refused.err;
  EXPECT_TRUE(lines[0].starts_with("holt: ghost (ghost@127.0.0.1:" + port +
                                   ") refused the certificate login (ssh: exit status 255)"))
      << lines[0];
  EXPECT_TRUE(refused.err.ends_with("\n"));

  // A host key other than the pinned one: ssh's long warning is shown once,
  // and holt's line says how the key gets pinned again, not ssh-keygen -R.
  auto moved = holt({"ssh", "moved", "--", "true"});
  EXPECT_EQ(moved.status, 255) << describe(moved);
  EXPECT_EQ(countOf(moved.err, "REMOTE HOST IDENTIFICATION HAS CHANGED"), 1u) << moved.err;
  EXPECT_EQ(countOf(moved.err, "Host key verification failed."), 1u) << moved.err;
  lines = holtLines(moved.err);
  ASSERT_EQ(lines.size(), 1u) << moved.err;
  EXPECT_TRUE(lines[0].starts_with("holt: the host key of moved (root@localhost:" + port +
                                   ") does not match the key pinned for it;"))
      << lines[0];
  EXPECT_NE(lines[0].find("holt remove moved"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ssh-keygen -R does not help"), std::string::npos) << lines[0];
}

TEST(DailyUse, LoginKeepsWaitingThroughAManagerRestart) {
  tempDir dataDir, home;
  // Stopped and started again on the same address and data directory.
  holt::test::managerProcess manager;
  const std::string data = dataDir.file("data");
  ASSERT_EQ(manager.start(holt::test::serveArgs(data)), "");
  const std::string listen = manager.url().substr(manager.url().find("://") + 3);

  runOptions opts;
  opts.home = home.path();
  childProcess login;
  ASSERT_EQ(
      login.start(HOLT_BINARY,
                  {"login", "--server", manager.url(), "--no-browser", "--name", "restart"}, opts),
      "");
  const std::string marker = "配对码：";
  ASSERT_TRUE(login.waitForOutput(
      [&](const std::string &out) {
        auto at = out.find(marker);
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      60))
      << login.out() << login.err();
  std::string out = login.out();
  const auto at = out.find(marker) + marker.size();
  const std::string code = out.substr(at, out.find('\n', at) - at);

  // The manager goes away until login has noticed, then comes back on the
  // same address with the same data.
  manager.stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (login.err().find("the manager did not answer") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(login.err().find("the manager did not answer"), std::string::npos) << login.err();
  ASSERT_EQ(manager.start(holt::test::serveArgs(data, {"--listen", listen})), "");

  runOptions adminOpts;
  adminOpts.closedStdin = true;
  auto approved = holt::test::runManager({"approve", "--data", data, code}, adminOpts);
  ASSERT_EQ(approved.status, 0) << describe(approved);

  runResult r = login.wait(60);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(login.out().find("设备已注册："), std::string::npos) << login.out();
  EXPECT_EQ(login.err().find("holt:"), std::string::npos) << login.err();
  EXPECT_NE(login.err().find("(waiting up to 120 s for the approval)"), std::string::npos)
      << login.err();
  EXPECT_FALSE(holt::test::deviceToken(home.path()).empty());
}

}  // namespace

// With the manager away, holt ssh connects with the record and certificate
// of its last successful run while that certificate is valid, says so in
// one line, and still pins the host key that record holds; an answer of the
// manager (a server it does not hold) is never replaced by the cache, and
// without a valid certificate the manager's failure comes with what to do.
TEST(DailyUse, SSHConnectsFromTheCacheWhileTheManagerIsAway) {
  if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
  sshdHost host;
  ASSERT_EQ(host.start(), "");
  managerService manager;
  ASSERT_EQ(manager.start(), "");
  tempDir home, tmp;
  runOptions opts;
  opts.home = home.path();
  opts.env["TMPDIR"] = tmp.path();
  opts.closedStdin = true;
  auto holt = [&](const std::vector<std::string> &args) { return holt::test::holt(args, opts); };
  auto login = holt::test::pairDevice(manager, home.path(), "e2e", opts);
  ASSERT_EQ(login.status, 0) << describe(login);
  auto add = holt({"add", "root@127.0.0.1", "--name", "web1", "--port", std::to_string(host.port()),
                   "--yes", "--identity", host.bootstrapKey()});
  ASSERT_EQ(add.status, 0) << describe(add) << "\n--- sshd ---\n" << host.log();
  auto first = holt({"ssh", "web1", "--", "echo up"});
  ASSERT_EQ(first.status, 0) << describe(first);
  auto refusedByManager = holt({"ssh", "nosuch", "--", "true"});
  EXPECT_EQ(refusedByManager.status, 1);
  EXPECT_NE(refusedByManager.err.find("the manager holds no server named"), std::string::npos)
      << refusedByManager.err;

  manager.stop();
  auto cached = holt({"ssh", "web1", "--", "echo from cache"});
  EXPECT_EQ(cached.status, 0) << describe(cached);
  EXPECT_EQ(cached.out, "from cache\n");
  ASSERT_EQ(countOf(cached.err, "\n"), 1u) << cached.err;
  EXPECT_TRUE(cached.err.starts_with("the manager cannot be reached (")) << cached.err;
  EXPECT_NE(cached.err.find("connecting to web1 with the certificate of the last run"),
            std::string::npos)
      << cached.err;

  // The key stays pinned: a known-hosts file that lost the line gets it
  // back from the kept record.
  const std::string knownHosts = home.path() + "/.holtwarden/known_hosts";
  holt::test::writeFile(knownHosts, "", 0600);
  auto repinned = holt({"ssh", "web1", "--", "true"});
  EXPECT_EQ(repinned.status, 0) << describe(repinned);
  EXPECT_NE(readFile(knownHosts).find("ssh-ed25519"), std::string::npos);

  // A certificate about to expire is not used: the manager's failure says
  // what the user can do.
  const std::string configPath = home.path() + "/.holtwarden/config.json";
  std::string config = readFile(configPath);
  const auto at = config.find("\"expires_at\": ");
  ASSERT_NE(at, std::string::npos) << config;
  const auto end = config.find_first_of(",\n", at);
  config.replace(at, end - at, "\"expires_at\": " + std::to_string(::time(nullptr) + 5));
  holt::test::writeFile(configPath, config, 0600);
  auto expired = holt({"ssh", "web1", "--", "true"});
  EXPECT_EQ(expired.status, 1) << describe(expired);
  EXPECT_EQ(countOf(expired.err, "\n"), 1u) << expired.err;
  EXPECT_NE(expired.err.find("no certificate cached for web1 is still valid"), std::string::npos)
      << expired.err;
}
