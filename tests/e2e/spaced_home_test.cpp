// A user whose home directory path holds spaces, a non-ASCII letter, a
// single quote and a "%", with a temporary directory holding a space: the
// real holt, holt-manager and a real sshd test host, from login to a remote
// command, for a server whose name holds a space too, and the exported
// configuration resolved by `ssh -G` and used by plain ssh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using e2e::describe;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::run;
using holt::test::runOptions;
using holt::test::sshdHost;
using holt::test::tempDir;

// The line `ssh -G` prints for `key`, without the key; empty when absent.
std::string setting(const std::string& sshG, const std::string& key) {
  const std::string prefix = "\n" + key + " ";
  auto at = ("\n" + sshG).find(prefix);
  if (at == std::string::npos) return "";
  auto start = at + prefix.size() - 1;
  return sshG.substr(start, sshG.find('\n', start) - start);
}

TEST(SpacedHome, EveryPathWithSpacesWorksFromLoginToExport) {
  if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
  sshdHost host;
  ASSERT_EQ(host.start(), "");
  managerService manager;
  ASSERT_EQ(manager.start(), "");

  tempDir base;
  const std::string home = base.path() + "/Ana O'Lima Müller 100%";
  const std::string tmp = base.path() + "/tmp dir";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const std::string state = home + "/.holtwarden";
  const std::string port = std::to_string(host.port());

  runOptions opts;
  opts.home = home;
  opts.env["TMPDIR"] = tmp;
  opts.closedStdin = true;
  auto holt = [&](const std::vector<std::string>& args) { return holt::test::holt(args, opts); };

  auto login = holt::test::pairDevice(manager, home, "ana", opts);
  ASSERT_EQ(login.status, 0) << describe(login);

  // A server whose name holds a space: its certificate file does too.
  auto add = holt({"add", "root@127.0.0.1", "--name", "web 1", "--port", port, "--yes",
                   "--identity", host.bootstrapKey()});
  ASSERT_EQ(add.status, 0) << describe(add) << "\n--- sshd ---\n" << host.log();
  EXPECT_TRUE(add.out.ends_with("已纳管 web 1，可执行：holt ssh web 1\n")) << add.out;
  EXPECT_TRUE(e2e::leftoverKnownHosts(tmp).empty());

  auto echo = holt({"ssh", "web 1", "--", "echo", "ok"});
  EXPECT_EQ(echo.status, 0) << describe(echo);
  EXPECT_EQ(echo.out, "ok\n");
  auto probe = holt({"ssh", "web 1", "--", "true"});
  EXPECT_EQ(probe.status, 0) << describe(probe);

  // The same host under a plain name, which the export can name in a Host
  // line.
  auto again = holt({"add", "root@127.0.0.1", "--name", "web2", "--port", port, "--yes",
                     "--identity", host.bootstrapKey()});
  ASSERT_EQ(again.status, 0) << describe(again);

  auto exported = holt({"export", "ssh-config"});
  ASSERT_EQ(exported.status, 0) << describe(exported);
  const std::string file = home + "/.ssh/config.d/holtwarden";
  auto g = run("ssh", {"-G", "-F", file, "web2"}, opts);
  ASSERT_EQ(g.status, 0) << describe(g);
  EXPECT_EQ(setting(g.out, "hostname"), "127.0.0.1");
  EXPECT_EQ(setting(g.out, "port"), port);
  EXPECT_EQ(setting(g.out, "user"), "root");
  EXPECT_EQ(setting(g.out, "userknownhostsfile"), state + "/known_hosts");
  // Identity and certificate files are shown before "%%" becomes "%".
  auto doubled = [](std::string s) {
    for (size_t at = s.find('%'); at != std::string::npos; at = s.find('%', at + 2)) {
      s.insert(at, "%");
    }
    return s;
  };
  EXPECT_EQ(setting(g.out, "identityfile"), doubled(state + "/device_ed25519"));
  EXPECT_EQ(setting(g.out, "certificatefile"), doubled(state + "/cert/web2-root-cert.pub"));
  EXPECT_EQ(readFile(file).find("Host web 1"), std::string::npos);

  // Plain ssh with the exported file: the paths resolve for real.
  auto plain = run("ssh", {"-F", file, "-o", "BatchMode=yes", "web2", "echo", "via-config"}, opts);
  EXPECT_EQ(plain.status, 0) << describe(plain);
  EXPECT_EQ(plain.out, "via-config\n");

  // The Include line installed into the user's configuration reaches the
  // exported file through the spaced path.
  auto installed = holt({"export", "ssh-config", "--install"});
  ASSERT_EQ(installed.status, 0) << describe(installed);
  auto included = run(
      "ssh", {"-F", home + "/.ssh/config", "-o", "BatchMode=yes", "web2", "echo", "via-include"},
      opts);
  EXPECT_EQ(included.status, 0) << describe(included);
  EXPECT_EQ(included.out, "via-include\n");
}

}  // namespace
