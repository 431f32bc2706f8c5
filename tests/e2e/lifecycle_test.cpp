// The whole life of one server, with the real holt, the real holt-manager
// on loopback and a real sshd test host: login and approval, add, a remote
// command, an interactive login under a pseudo-terminal, the certificate
// renewal when the manager stops permitting terminals, the exported OpenSSH
// configuration used by plain ssh, sync, remove and doctor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "testlib/json_view.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using e2e::describe;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::run;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::sshdHost;
using holt::test::tempDir;

// The serial and the extensions of a certificate file, as ssh-keygen -L
// shows them.
struct certInfo {
  long serial = -1;
  bool permitPTY = false;
};

certInfo inspectCertificate(const std::string& path) {
  auto r = run("ssh-keygen", {"-L", "-f", path});
  EXPECT_EQ(r.status, 0) << describe(r);
  certInfo out;
  auto at = r.out.find("Serial: ");
  if (at != std::string::npos) out.serial = std::stol(r.out.substr(at + 8));
  out.permitPTY = r.out.find("permit-pty") != std::string::npos;
  return out;
}

TEST(Lifecycle, OneServerFromLoginToRemoval) {
  if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
  const auto started = std::chrono::steady_clock::now();
  auto last = started;
  // Where the time goes, for whoever looks at a slow run.
  auto stage = [&](const char* what) {
    auto now = std::chrono::steady_clock::now();
    std::cout << "  " << what << ": " << std::chrono::duration<double>(now - last).count()
              << " s\n";
    last = now;
  };

  sshdHost host;
  ASSERT_EQ(host.start(), "");
  managerService manager;
  ASSERT_EQ(manager.admin("set", {"default-region", "US-CA"}).status, 0);
  ASSERT_EQ(manager.start(), "");
  tempDir home, tmp;
  const std::string port = std::to_string(host.port());
  const std::string state = home.path() + "/.holtwarden";

  runOptions opts;
  opts.home = home.path();
  opts.env["TMPDIR"] = tmp.path();
  opts.closedStdin = true;
  opts.timeoutSeconds = 120;
  auto holt = [&](const std::vector<std::string>& args) { return holt::test::holt(args, opts); };

  // Login, approved through holt-manager approve.
  auto login = holt::test::pairDevice(manager, home.path(), "e2e", opts);
  ASSERT_EQ(login.status, 0) << describe(login);
  EXPECT_NE(login.out.find("请在浏览器中批准设备 \"e2e\"。\n配对码："), std::string::npos)
      << login.out;
  EXPECT_NE(login.out.find("配置已保存到 " + state + "/config.json\n"), std::string::npos)
      << login.out;
  stage("host, manager, login");
  const std::string token = holt::test::deviceToken(home.path());
  ASSERT_FALSE(token.empty());

  // add, with the key root accepts on the test host.
  auto add = holt({"add", "root@127.0.0.1", "--name", "web1", "--port", port, "--yes", "--identity",
                   host.bootstrapKey()});
  ASSERT_EQ(add.status, 0) << describe(add) << "\n--- sshd ---\n" << host.log();
  const std::string hostPub = host.etcSSH() + "/ssh_host_ed25519_key.pub";
  EXPECT_EQ(add.out,
            "目标 127.0.0.1:" + port + " 的 SSH Host Key：ssh-ed25519 " +
                e2e::fingerprintOf(hostPub) +
                "\n"
                "正在通过现有 SSH 凭据配置证书登录；如提示 sudo 密码，请输入远端用户的密码…\n"
                "已根据公网 IP 自动识别地区：US-CA\n"
                "正在申请测试证书并验证直连…\n"
                "已纳管 web1，可执行：holt ssh web1\n");
  // The bootstrap session's own farewell is all that reaches standard error.
  EXPECT_EQ(add.err, "Connection to 127.0.0.1 closed.\r\n");
  EXPECT_TRUE(e2e::leftoverKnownHosts(tmp.path()).empty());

  stage("add");
  // The remote script wrote the manager's CA key and the drop-in into the
  // test host's /etc/ssh.
  auto ca = holt::test::callManager(manager.url(), "GET", "/api/ca/public-key", token);
  ASSERT_EQ(ca.status, 200) << ca.body << ca.error;
  const std::string caKey = jsonView::parse(ca.body).value("public_key", "");
  ASSERT_FALSE(caKey.empty());
  EXPECT_EQ(readFile(host.etcSSH() + "/holtwarden/trusted_user_ca_keys"), caKey);
  EXPECT_EQ(holt::test::fileMode(host.etcSSH() + "/holtwarden/trusted_user_ca_keys"), 0644);
  EXPECT_EQ(holt::test::fileMode(host.etcSSH() + "/holtwarden"), 0755);
  EXPECT_TRUE(e2e::isBoundDropIn(readFile(host.etcSSH() + "/sshd_config.d/90-holtwarden.conf")))
      << readFile(host.etcSSH() + "/sshd_config.d/90-holtwarden.conf");
  EXPECT_EQ(readFile(state + "/known_hosts"),
            "[127.0.0.1]:" + port + " " + e2e::keyLine(readFile(hostPub)) + "\n");

  // A remote command.
  auto echo = holt({"ssh", "web1", "--", "echo", "ok"});
  EXPECT_EQ(echo.status, 0) << describe(echo);
  EXPECT_EQ(echo.out, "ok\n");
  EXPECT_EQ(echo.err, "");

  stage("ssh -- echo");
  // An interactive login under a real terminal; the remote shell ends with
  // status 3. holt's standard error (and ssh's, which holt passes on) goes
  // to a file so it stays apart from the terminal's traffic.
  const std::string errFile = tmp.path() + "/interactive.err";
  runOptions term = opts;
  term.closedStdin = false;
  term.input = "tty; exit 3\n";
  term.env["SHELL"] = "/bin/sh";
  term.timeoutSeconds = 60;
  auto interactive = [&] {
    return run("script", {"-qec", std::string(HOLT_BINARY) + " ssh web1 2>" + errFile, "/dev/null"},
               term);
  };
  // The remote shell's status is holt's, and holt adds no line.
  auto shell = interactive();
  EXPECT_EQ(shell.status, 3) << describe(shell);
  EXPECT_NE(shell.out.find("/dev/pts/"), std::string::npos) << shell.out;
  EXPECT_EQ(readFile(errFile), "Connection to 127.0.0.1 closed.\r\n");

  stage("interactive");
  // Renewal: the manager now issues certificates without permit-pty, and
  // the cached one is expired, so the next login gets a certificate that
  // refuses a terminal, renews it once, and fails again.
  auto set = manager.admin("set", {"permit-pty", "false"});
  ASSERT_EQ(set.status, 0) << describe(set);
  auto config = holt::decodeCLIConfig(readFile(state + "/config.json"));
  ASSERT_TRUE(config) << config.error().text;
  const std::string certPath = config->Certs["web1"].Path;
  ASSERT_EQ(certPath, state + "/cert/web1-root-cert.pub");
  const certInfo before = inspectCertificate(certPath);
  EXPECT_TRUE(before.permitPTY);
  config->Certs["web1"].ExpiresAt = 0;
  holt::test::writeFile(state + "/config.json", holt::encodeCLIConfig(*config), 0600);

  shell = interactive();
  EXPECT_EQ(shell.status, 255) << describe(shell);
  const std::string refused = "PTY allocation request failed on channel 0\r\n";
  EXPECT_EQ(readFile(errFile),
            refused + "当前 SSH Certificate 不允许交互终端，正在刷新证书…\n" + refused +
                "holt: web1 (root@127.0.0.1:" + port +
                ") refused an interactive terminal, also with a fresh certificate (ssh: exit "
                "status 255)\n");
  // One certificate for the expired entry, one for the renewal.
  const certInfo after = inspectCertificate(certPath);
  EXPECT_EQ(after.serial, before.serial + 2);
  EXPECT_FALSE(after.permitPTY);
  const jsonView renewed = jsonView::parse(readFile(state + "/config.json"));
  EXPECT_GT(renewed["certificates"]["web1"].value("expires_at", 0L), 0L);
  ASSERT_EQ(manager.admin("set", {"permit-pty", "true"}).status, 0);
  stage("renewal");

  // The exported configuration takes plain ssh to the server.
  auto exported = holt({"export", "ssh-config"});
  ASSERT_EQ(exported.status, 0) << describe(exported);
  const std::string sshConfig = home.path() + "/.ssh/config.d/holtwarden";
  EXPECT_EQ(exported.out,
            "已写入 " + sshConfig + "；请在 ~/.ssh/config 中加入：Include " + sshConfig + "\n");
  auto plain =
      run("ssh", {"-F", sshConfig, "-o", "BatchMode=yes", "web1", "echo", "via-config"}, opts);
  EXPECT_EQ(plain.status, 0) << describe(plain);
  EXPECT_EQ(plain.out, "via-config\n");

  stage("export + ssh -F");
  auto sync = holt({"sync"});
  EXPECT_EQ(sync.status, 0) << describe(sync);
  EXPECT_EQ(sync.out, "已同步 1 台服务器和 Host Identity。\n");

  auto removed = holt({"remove", "web1"});
  EXPECT_EQ(removed.status, 0) << describe(removed);
  EXPECT_EQ(removed.out, "已删除平台记录；远端 VPS 未修改。\n");
  EXPECT_FALSE(jsonView::parse(readFile(state + "/config.json"))["certificates"].contains("web1"));

  auto doctor = holt({"doctor"});
  EXPECT_EQ(doctor.status, 0) << describe(doctor);
  // The tool lines name the files found on PATH.
  EXPECT_TRUE(doctor.out.starts_with("本地配置: " + manager.url() + "\n设备私钥: OK\nssh: /"))
      << doctor.out;
  EXPECT_NE(doctor.out.find("\nssh-keygen: /"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("\nssh-keyscan: /"), std::string::npos) << doctor.out;
  EXPECT_TRUE(doctor.out.ends_with("\nControl Plane: OK\n服务器清单: 0 台\n")) << doctor.out;
  EXPECT_TRUE(e2e::leftoverKnownHosts(tmp.path()).empty());

  stage("sync, remove, doctor");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("wall_seconds", std::to_string(seconds));
  std::cout << "lifecycle wall time: " << seconds << " s\n";
}

}  // namespace
