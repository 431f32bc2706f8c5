// `holt add` against the real holt-manager and a real sshd test host: the
// repeat rule with the manager's own refusal, a changed host key, a refused
// bootstrap login and a certificate login that fails because sshd was never
// reloaded. After every run no temporary known-hosts file is left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "testlib/json_view.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using e2e::describe;
using holt::test::countOf;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::sshdHost;
using holt::test::sshdHostOptions;
using holt::test::tempDir;

// What ssh -tt says on standard error when the bootstrap session ends.
const std::string bootstrapClosed = "Connection to 127.0.0.1 closed.\r\n";

// A logged-in device with its own home and temporary directory, a manager
// and one test host.
class AddFlow : public ::testing::Test {
 protected:
  void start(sshdHostOptions hostOptions = {}) {
    host = std::make_unique<sshdHost>(hostOptions);
    ASSERT_EQ(host->start(), "");
    ASSERT_EQ(manager.start(), "");
    opts.home = home.path();
    opts.env["TMPDIR"] = tmp.path();
    opts.closedStdin = true;
    opts.timeoutSeconds = 120;
    auto login = holt::test::pairDevice(manager, home.path(), "e2e", opts);
    ASSERT_EQ(login.status, 0) << describe(login);
  }

  void SetUp() override {
    if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
  }

  runResult holt(const std::vector<std::string>& args) {
    auto r = holt::test::holt(args, opts);
    EXPECT_EQ(e2e::leftoverKnownHosts(tmp.path()), std::vector<std::string>{})
        << "after holt " << args[0];
    return r;
  }

  runResult add(const std::string& identity) {
    return holt({"add", "root@127.0.0.1", "--name", "web1", "--port", port(), "--yes", "--identity",
                 identity});
  }

  std::string port() const { return std::to_string(host->port()); }
  std::string state() const { return home.path() + "/.holtwarden"; }
  std::string fingerprint() const {
    return e2e::fingerprintOf(host->etcSSH() + "/ssh_host_ed25519_key.pub");
  }

  managerService manager;
  std::unique_ptr<sshdHost> host;
  tempDir home, tmp;
  runOptions opts;
};

TEST_F(AddFlow, RepeatRuleAcceptsTheSameServerAndRefusesAChangedHostKey) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto first = add(host->bootstrapKey());
  ASSERT_EQ(first.status, 0) << describe(first) << "\n--- sshd ---\n" << host->log();
  EXPECT_EQ(first.err, bootstrapClosed);
  const std::string knownHosts = readFile(state() + "/known_hosts");
  const std::string finalLine = "已纳管 web1，可执行：holt ssh web1\n";

  // Same host, port and key: the manager refuses the second registration,
  // the stored record matches, and the flow goes on to a fresh probe.
  auto again = add(host->bootstrapKey());
  EXPECT_EQ(again.status, 0) << describe(again);
  EXPECT_TRUE(again.out.ends_with(finalLine)) << again.out;
  EXPECT_EQ(readFile(state() + "/known_hosts"), knownHosts) << "a present line is not added again";

  // The server comes back with another host key. The manager's record
  // holds the old fingerprint: the read of the name finds it before the
  // bootstrap, and nothing is changed on the server.
  const std::string oldFingerprint = fingerprint();
  ASSERT_EQ(host->replaceHostKey(), "");
  ASSERT_NE(fingerprint(), oldFingerprint);
  const std::string dropIn = host->etcSSH() + "/sshd_config.d/90-holtwarden.conf";
  ::unlink(dropIn.c_str());
  auto changed = add(host->bootstrapKey());
  EXPECT_EQ(changed.status, 1) << describe(changed);
  EXPECT_EQ(changed.err,
            "holt: the manager already holds \"web1\" at this address with another "
            "host key (" +
                oldFingerprint +
                "); if the server's key was changed on purpose, holt remove it "
                "first, then add it again; nothing was changed on 127.0.0.1\n");
  EXPECT_FALSE(holt::test::exists(dropIn)) << "no bootstrap";
  EXPECT_NE(changed.out.find("的 SSH Host Key：ssh-ed25519 " + fingerprint() + "\n"),
            std::string::npos)
      << changed.out;
  EXPECT_EQ(changed.out.find(finalLine), std::string::npos);
  EXPECT_EQ(readFile(state() + "/known_hosts"), knownHosts) << "nothing pinned on failure";

  auto info = holt({"info", "web1"});
  EXPECT_EQ(info.status, 0) << describe(info);
  EXPECT_NE(info.out.find("Fingerprint: " + oldFingerprint + "\n"), std::string::npos) << info.out;
}

TEST_F(AddFlow, RefusedBootstrapAndAProbeWithoutReload) {
  // No stand-in service manager: the remote script cannot reload sshd, so
  // the new drop-in is not in force when the probe logs in.
  ASSERT_NO_FATAL_FAILURE(start({.serviceManager = false}));

  // A key root does not accept: the bootstrap login is refused and nothing
  // is registered or written on the host.
  const std::string stranger = tmp.path() + "/stranger";
  ASSERT_EQ(holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", stranger}).status,
            0);
  auto refused = add(stranger);
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_EQ(refused.err,
            "root@127.0.0.1: Permission denied (publickey).\r\n"
            "ssh could not run the CA bootstrap as root@127.0.0.1 (its messages are above): if "
            "the login was refused, give the key that root accepts with --identity, or name a "
            "login that has access as the target's user (--user sets the login of both the "
            "bootstrap and the certificates)\n"
            "holt: exit status 255\n");
  EXPECT_FALSE(holt::test::exists(host->etcSSH() + "/holtwarden"));
  auto empty = holt({"ls"});
  EXPECT_EQ(empty.out, "暂无纳管服务器\n") << describe(empty);

  // The real key: the bootstrap works, the registration too, and the
  // probe is refused by the sshd that still runs its old configuration.
  auto probe = add(host->bootstrapKey());
  EXPECT_EQ(probe.status, 1) << describe(probe);
  const std::string refusal = "root@127.0.0.1: Permission denied (publickey).";
  // ssh's own words reach the console as they come, and the error again,
  // with the one command that reloads sshd on the server.
  EXPECT_EQ(probe.err, bootstrapClosed + refusal + "\r\n" +
                           "holt: Certificate 登录测试失败：exit status 255: " + refusal +
                           "; sshd on 127.0.0.1 has probably not reloaded its configuration (the "
                           "remote script could not reload it); reload it there with: sudo kill "
                           "-HUP \"$(cat /run/sshd.pid)\" then run holt ssh web1\n");
  EXPECT_TRUE(probe.out.ends_with("正在申请测试证书并验证直连…\n")) << probe.out;
  EXPECT_TRUE(e2e::isBoundDropIn(readFile(host->etcSSH() + "/sshd_config.d/90-holtwarden.conf")))
      << readFile(host->etcSSH() + "/sshd_config.d/90-holtwarden.conf");

  // What the failed probe leaves: the server registered, its key pinned and
  // the new certificate cached.
  EXPECT_EQ(holt({"info", "web1"}).status, 0);
  EXPECT_NE(readFile(state() + "/known_hosts").find("[127.0.0.1]:" + port() + " ssh-ed25519 "),
            std::string::npos);
  const jsonView config = jsonView::parse(readFile(state() + "/config.json"));
  EXPECT_EQ(config["certificates"]["web1"].value("principal", ""), "root") << config.dump();

  // Once sshd reads its configuration again, the same certificate logs in.
  ASSERT_EQ(host->reload(), "");
  auto echo = holt({"ssh", "web1", "--", "echo", "ok"});
  EXPECT_EQ(echo.status, 0) << describe(echo);
  EXPECT_EQ(echo.out, "ok\n");
}

TEST_F(AddFlow, InterruptedBootstrapLeavesNoTemporaryFile) {
  // The remote script's reload never returns, so the bootstrap session is
  // still running when Ctrl-C reaches the command's process group.
  ASSERT_NO_FATAL_FAILURE(start({.serviceManager = true, .reloadHangs = true}));
  holt::test::childProcess adding;
  ASSERT_EQ(adding.start(HOLT_BINARY,
                         {"add", "root@127.0.0.1", "--name", "web1", "--port", port(), "--yes",
                          "--identity", host->bootstrapKey()},
                         opts),
            "");
  // The file exists while the session runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!holt::test::exists(host->reloadMarker()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(holt::test::exists(host->reloadMarker())) << adding.out() << adding.err();
  EXPECT_EQ(e2e::leftoverKnownHosts(tmp.path()).size(), 1u);

  ::kill(-adding.pid(), SIGINT);
  auto r = adding.wait(60);
  // holt outlives ssh, reports the failed bootstrap and cleans up.
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(r.err.ends_with("\nholt: exit status 255\n")) << r.err;
  EXPECT_EQ(countOf(r.err, "holt:"), 1u) << r.err;
  EXPECT_TRUE(r.out.ends_with("如提示 sudo 密码，请输入远端用户的密码…\n")) << r.out;
  EXPECT_EQ(e2e::leftoverKnownHosts(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(holt({"ls"}).out, "暂无纳管服务器\n");
}

}  // namespace
