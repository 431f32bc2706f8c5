// Revocation that reaches the server: a real sshd test host is brought
// under holt-manager's key revocation list with the script of
// `holt-manager revocation-script`; after a device is revoked, the next
// fetch of the list (what the installed timer runs) makes sshd refuse
// plain ssh with that device's certificate, which is still within its
// validity, while another device's certificate keeps working. A fetch that
// fails keeps the last good list. `holt add --revocation` does the same
// while onboarding the server.
#include <gtest/gtest.h>

#include <memory>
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

// A real sshd test host and a running holt-manager, with what both tests
// do on them.
class RevocationFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(host.start(), "");
    ASSERT_EQ(manager->start(), "");
    port = std::to_string(host.port());
  }

  // holt's options for the device of `home`.
  runOptions optsFor(const std::string& home) const {
    runOptions o;
    o.home = home;
    o.env["TMPDIR"] = tmp.path();
    o.closedStdin = true;
    return o;
  }

  // As root on the host, with the key the host was set up with.
  runResult onHost(const std::vector<std::string>& command, const std::string& input = "") const {
    std::vector<std::string> args = {"-i",
                                     host.bootstrapKey(),
                                     "-p",
                                     port,
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "root@127.0.0.1"};
    args.insert(args.end(), command.begin(), command.end());
    runOptions o;
    o.input = input;
    return run("ssh", args, o);
  }

  // Plain ssh to web1 with the device key and the certificate holt cached
  // under `home`.
  runResult plainSSH(const std::string& home) const {
    const std::string state = home + "/.holtwarden";
    return run("ssh",
               {"-i", state + "/device_ed25519", "-o",
                "CertificateFile=" + state + "/cert/web1-root-cert.pub", "-o", "IdentitiesOnly=yes",
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-p", port, "root@127.0.0.1", "echo", "plain-ok"});
  }

  // The device of `home` revokes itself, as a stolen laptop's owner would
  // do from another device of theirs.
  void revokeOwnDevice(const std::string& home) const {
    const std::string token = holt::test::deviceToken(home);
    auto own = holt::test::callManager(manager->url(), "GET", "/api/devices", token);
    ASSERT_EQ(own.status, 200) << own.body;
    const std::string id = jsonView::parse(own.body)[0].value("id", "");
    auto revoke =
        holt::test::callManager(manager->url(), "POST", "/api/devices/" + id + "/revoke", token);
    ASSERT_EQ(revoke.status, 204) << revoke.body;
  }

  sshdHost host;
  std::unique_ptr<managerService> manager = std::make_unique<managerService>();
  tempDir tmp;
  std::string port;
};

TEST_F(RevocationFlow, RevokedDeviceIsRefusedByTheServerBeforeItsCertificateExpires) {
  tempDir alphaHome, betaHome;
  auto holtAs = [&](const std::string& home, const std::vector<std::string>& args) {
    return holt::test::holt(args, optsFor(home));
  };

  ASSERT_EQ(
      holt::test::pairDevice(*manager, alphaHome.path(), "alpha", optsFor(alphaHome.path())).status,
      0);
  ASSERT_EQ(
      holt::test::pairDevice(*manager, betaHome.path(), "beta", optsFor(betaHome.path())).status,
      0);
  auto add = holtAs(alphaHome.path(), {"add", "root@127.0.0.1", "--name", "web1", "--port", port,
                                       "--yes", "--identity", host.bootstrapKey()});
  ASSERT_EQ(add.status, 0) << describe(add);

  // The server is brought under the list later, by the admin.
  auto script = manager->admin("revocation-script", {"--manager-url", manager->url()});
  ASSERT_EQ(script.status, 0) << describe(script);
  auto setup = onHost({"sh", "-s", "--", "--no-schedule"}, script.out);
  ASSERT_EQ(setup.status, 0) << describe(setup) << "\n--- sshd ---\n" << host.log();
  EXPECT_NE(readFile(host.etcSSH() + "/sshd_config.d/91-holtwarden-revocation.conf")
                .find("RevokedKeys /etc/ssh/holtwarden/revoked_keys"),
            std::string::npos);

  for (const auto& home : {alphaHome.path(), betaHome.path()}) {
    auto first = holtAs(home, {"ssh", "web1", "--", "true"});
    ASSERT_EQ(first.status, 0) << describe(first) << "\n--- sshd ---\n" << host.log();
    auto plain = plainSSH(home);
    ASSERT_EQ(plain.status, 0) << describe(plain);
    EXPECT_EQ(plain.out, "plain-ok\n");
  }

  // alpha is revoked. Until the server fetches the list, its certificate
  // still works.
  revokeOwnDevice(alphaHome.path());
  if (HasFatalFailure()) return;
  EXPECT_EQ(plainSSH(alphaHome.path()).status, 0);
  // The timer's fetch.
  auto fetch = onHost({"/etc/ssh/holtwarden/fetch-revoked-keys"});
  ASSERT_EQ(fetch.status, 0) << describe(fetch);
  auto refused = plainSSH(alphaHome.path());
  EXPECT_EQ(refused.status, 255) << describe(refused);
  EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
  EXPECT_NE(host.log().find("revoked"), std::string::npos) << host.log();
  auto kept = plainSSH(betaHome.path());
  EXPECT_EQ(kept.status, 0) << describe(kept);
  EXPECT_EQ(kept.out, "plain-ok\n");

  // With the manager gone, a fetch fails and the last good list stays.
  const std::string list = readFile(host.etcSSH() + "/holtwarden/revoked_keys");
  manager.reset();
  EXPECT_NE(onHost({"/etc/ssh/holtwarden/fetch-revoked-keys"}).status, 0);
  EXPECT_EQ(readFile(host.etcSSH() + "/holtwarden/revoked_keys"), list);
  EXPECT_EQ(plainSSH(alphaHome.path()).status, 255);
  EXPECT_EQ(plainSSH(betaHome.path()).status, 0);
}

// holt add --revocation brings the server under the list while onboarding
// it: sshd gets RevokedKeys and the fetched list, and the fetch is
// scheduled; a device revoked afterwards is refused at the next fetch.
TEST_F(RevocationFlow, AddWithRevocationInstallsTheListAndItsFetch) {
  tempDir home, cron;
  const runOptions opts = optsFor(home.path());
  // The host has no systemd, so the schedule goes to cron: its directory
  // is a private one in the host's namespace, not the machine's.
  auto bound = onHost({"mount", "--bind", cron.path(), "/etc/cron.d"});
  ASSERT_EQ(bound.status, 0) << describe(bound);

  ASSERT_EQ(holt::test::pairDevice(*manager, home.path(), "alpha", opts).status, 0);
  auto add = holt::test::holt({"add", "root@127.0.0.1", "--name", "web1", "--port", port, "--yes",
                               "--identity", host.bootstrapKey(), "--revocation"},
                              opts);
  ASSERT_EQ(add.status, 0) << describe(add) << "\n--- sshd ---\n" << host.log();
  EXPECT_NE(readFile(host.etcSSH() + "/sshd_config.d/91-holtwarden-revocation.conf")
                .find("RevokedKeys /etc/ssh/holtwarden/revoked_keys"),
            std::string::npos);
  EXPECT_EQ(readFile(host.etcSSH() + "/holtwarden/revoked_keys").substr(0, 6), "SSHKRL");
  EXPECT_NE(readFile(cron.path() + "/holtwarden-revoked-keys").find("fetch-revoked-keys"),
            std::string::npos);

  auto first = holt::test::holt({"ssh", "web1", "--", "true"}, opts);
  ASSERT_EQ(first.status, 0) << describe(first);
  ASSERT_EQ(plainSSH(home.path()).status, 0);

  revokeOwnDevice(home.path());
  if (HasFatalFailure()) return;
  auto fetch = onHost({"/etc/ssh/holtwarden/fetch-revoked-keys"});
  ASSERT_EQ(fetch.status, 0) << describe(fetch);
  auto refused = plainSSH(home.path());
  EXPECT_EQ(refused.status, 255) << describe(refused);
  EXPECT_NE(host.log().find("revoked"), std::string::npos) << host.log();
}

}  // namespace
