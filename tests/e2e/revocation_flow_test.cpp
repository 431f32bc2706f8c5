// Revocation that reaches the server: a real sshd test host is brought
// under holt-manager's key revocation list with the script of
// `holt-manager revocation-script`; after a device is revoked, the next
// fetch of the list (what the installed timer runs) makes sshd refuse
// plain ssh with that device's certificate, which is still within its
// validity, while another device's certificate keeps working. A fetch that
// fails keeps the last good list. `holt add --revocation` does the same
// while onboarding the server. Behind a manager on a private CA the fetch
// trusts what the script carries, the first fetch must succeed before
// anything is installed, a list that revokes the server's user CA is
// refused, and the manager sees when the server last fetched.
#include <gtest/gtest.h>

#include <unistd.h>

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
using holt::test::writeFile;

// A private CA made with the openssl tool, and a certificate it signed for
// 127.0.0.1.
struct privateTLS {
  tempDir dir;
  std::string ca = dir.file("ca.pem");
  std::string cert = dir.file("leaf.pem");
  std::string key = dir.file("leaf.key");

  std::string make() {
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> caArgs = {"req", "-x509"};
    caArgs.insert(caArgs.end(), ec.begin(), ec.end());
    caArgs.insert(caArgs.end(), {"-keyout", dir.file("ca.key"), "-out", ca, "-days", "2", "-subj",
                                 "/CN=holt test CA"});
    if (auto r = run("openssl", caArgs); r.status != 0) return "openssl req: " + r.err;
    std::vector<std::string> reqArgs = {"req", "-new"};
    reqArgs.insert(reqArgs.end(), ec.begin(), ec.end());
    reqArgs.insert(reqArgs.end(), {"-keyout", key, "-out", dir.file("leaf.csr"), "-subj",
                                   "/CN=holt test manager"});
    if (auto r = run("openssl", reqArgs); r.status != 0) return "openssl req: " + r.err;
    writeFile(dir.file("leaf.ext"), "subjectAltName=IP:127.0.0.1\n");
    auto sign = run("openssl", {"x509", "-req", "-in", dir.file("leaf.csr"), "-CA", ca, "-CAkey",
                                dir.file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                                dir.file("leaf.ext"), "-out", cert});
    return sign.status == 0 ? "" : "openssl x509: " + sign.err;
  }
};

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

// The files a failed setup must not leave on the server.
std::vector<std::string> installedFiles(const sshdHost& host) {
  std::vector<std::string> out;
  for (const std::string f :
       {"/sshd_config.d/91-holtwarden-revocation.conf", "/holtwarden/fetch-revoked-keys",
        "/holtwarden/revoked-keys-url", "/holtwarden/revoked_keys", "/holtwarden/manager-ca.pem"}) {
    if (::access((host.etcSSH() + f).c_str(), F_OK) == 0) out.push_back(f);
  }
  auto left = run("sh", {"-c", "ls -A " + host.etcSSH() + "/holtwarden 2>/dev/null"});
  if (left.out.find(".setup") != std::string::npos) out.push_back("a .setup directory");
  return out;
}

// A manager on a private CA, with holt trusting that CA: `holt add
// --revocation` installs the fetch, whose first fetch reaches the manager
// over https with the certificate the script carried, and names the
// server, so `server ls` shows it fresh.
TEST_F(RevocationFlow, FetchTrustsAManagerOnAPrivateCAAndNamesItsServer) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  privateTLS tls;
  ASSERT_EQ(tls.make(), "");
  manager = std::make_unique<managerService>();
  ASSERT_EQ(manager->start({"--tls-cert", tls.cert, "--tls-key", tls.key}), "");
  ASSERT_EQ(manager->url().rfind("https://127.0.0.1:", 0), 0u) << manager->url();

  tempDir home, cron;
  runOptions opts = optsFor(home.path());
  opts.env["SSL_CERT_FILE"] = tls.ca;
  ASSERT_EQ(onHost({"mount", "--bind", cron.path(), "/etc/cron.d"}).status, 0);
  ASSERT_EQ(holt::test::pairDevice(*manager, home.path(), "alpha", opts).status, 0);
  auto add = holt::test::holt({"add", "root@127.0.0.1", "--name", "web1", "--port", port, "--yes",
                               "--identity", host.bootstrapKey(), "--revocation"},
                              opts);
  ASSERT_EQ(add.status, 0) << describe(add) << "\n--- manager ---\n" << manager->log();
  EXPECT_EQ(readFile(host.etcSSH() + "/holtwarden/revoked_keys").substr(0, 6), "SSHKRL");
  EXPECT_EQ(readFile(host.etcSSH() + "/holtwarden/manager-ca.pem"), readFile(tls.cert));
  EXPECT_NE(readFile(host.etcSSH() + "/holtwarden/revoked-keys-url").find("?server=web1"),
            std::string::npos);
  auto ls = manager->admin("server", {"ls"});
  ASSERT_EQ(ls.status, 0) << describe(ls);
  EXPECT_EQ(ls.out.find("list never"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("s ago"), std::string::npos) << ls.out;
}

// The first fetch must succeed before anything is installed: with the
// manager unreachable, or trusted by the wrong CA, the script says why and
// leaves the server as it was. With the right CA named by the admin it
// installs the fetch, whose later fetch refuses a list that revokes the
// server's user CA and keeps the last good one.
TEST_F(RevocationFlow, FirstFetchMustSucceedAndAListRevokingTheCAIsRefused) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  privateTLS tls, other;
  ASSERT_EQ(tls.make(), "");
  ASSERT_EQ(other.make(), "");
  manager = std::make_unique<managerService>();
  ASSERT_EQ(manager->start({"--tls-cert", tls.cert, "--tls-key", tls.key}), "");

  // The server trusts a user CA (after a comment and another key).
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", tmp.file("userca")}).status,
            0);
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", tmp.file("older")}).status,
            0);
  ASSERT_EQ(onHost({"install", "-d", "-m", "0755", "/etc/ssh/holtwarden"}).status, 0);
  writeFile(host.etcSSH() + "/holtwarden/trusted_user_ca_keys",
            "# user CAs\n" + readFile(tmp.file("older.pub")) + readFile(tmp.file("userca.pub")));

  struct failing {
    std::string name;
    std::vector<std::string> args;
    std::string why;  // in the fetch's message
  };
  for (const auto& c : std::vector<failing>{
           {"manager unreachable", {"--manager-url", "https://127.0.0.1:1"}, "cannot fetch"},
           {"another CA named",
            {"--manager-url", manager->url(), "--revocation-ca", other.ca},
            "certificate"},
       }) {
    SCOPED_TRACE(c.name);
    auto script = manager->admin("revocation-script", c.args);
    ASSERT_EQ(script.status, 0) << describe(script);
    auto setup = onHost({"sh", "-s", "--", "--no-schedule"}, script.out);
    EXPECT_NE(setup.status, 0) << describe(setup);
    EXPECT_NE(setup.err.find("fetch-revoked-keys: cannot fetch"), std::string::npos) << setup.err;
    EXPECT_NE(setup.err.find(c.why), std::string::npos) << setup.err;
    EXPECT_NE(setup.err.find("revocation setup failed: the first fetch"), std::string::npos)
        << setup.err;
    EXPECT_EQ(installedFiles(host), std::vector<std::string>{});
  }

  auto script = manager->admin("revocation-script",
                               {"--manager-url", manager->url(), "--revocation-ca", tls.ca});
  ASSERT_EQ(script.status, 0) << describe(script);
  auto setup = onHost({"sh", "-s", "--", "--no-schedule"}, script.out);
  ASSERT_EQ(setup.status, 0) << describe(setup) << "\n--- sshd ---\n" << host.log();
  EXPECT_EQ(readFile(host.etcSSH() + "/holtwarden/manager-ca.pem"), readFile(tls.ca));
  const std::string good = readFile(host.etcSSH() + "/holtwarden/revoked_keys");
  ASSERT_EQ(good.substr(0, 6), "SSHKRL");

  // A list that revokes the user CA, as a manager must never build one.
  ASSERT_EQ(run("ssh-keygen", {"-k", "-f", tmp.file("bad.krl"), tmp.file("userca.pub")}).status, 0);
  writeFile(host.etcSSH() + "/holtwarden/revoked-keys-url", "file://" + tmp.file("bad.krl") + "\n");
  auto fetch = onHost({"/etc/ssh/holtwarden/fetch-revoked-keys"});
  EXPECT_EQ(fetch.status, 1) << describe(fetch);
  EXPECT_NE(fetch.err.find("the new list revokes the user CA this server trusts"),
            std::string::npos)
      << fetch.err;
  EXPECT_EQ(readFile(host.etcSSH() + "/holtwarden/revoked_keys"), good);
}

}  // namespace
