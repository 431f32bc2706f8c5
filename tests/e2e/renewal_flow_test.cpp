// Plain ssh through the file of `holt export ssh-config --renew`, with the
// real holt-manager issuing certificates valid for 60 seconds and a real
// sshd test host: once less than its renewal margin remains, the next plain ssh
// renews the certificate through `holt cert`; with the manager stopped, a
// certificate that is still valid keeps plain ssh working, also when the
// renewal it attempts fails. Server names holding shell syntax run nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/certs.h"
#include "e2e/e2e_support.h"
#include "manager/records.h"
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
using holt::test::sshdHost;
using holt::test::tempDir;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sleeps until the Unix time `t` has passed.
void sleepUntil(int64_t t) {
  while (unixNow() <= t) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(RenewalFlow, PlainSSHRenewsThroughTheExportedFile) {
  if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
  sshdHost host;
  ASSERT_EQ(host.start(), "");
  auto manager = std::make_unique<managerService>();
  ASSERT_EQ(manager->admin("set", {"cert-validity", "60"}).status, 0);
  ASSERT_EQ(manager->start(), "");
  tempDir home, tmp;
  const std::string port = std::to_string(host.port());
  const std::string state = home.path() + "/.holtwarden";
  const std::string marker = tmp.file("ran");

  runOptions opts;
  opts.home = home.path();
  opts.env["TMPDIR"] = tmp.path();
  opts.env["SHELL"] = "/bin/sh";
  opts.closedStdin = true;
  auto holt = [&](const std::vector<std::string>& args) { return holt::test::holt(args, opts); };

  auto login = holt::test::pairDevice(*manager, home.path(), "e2e", opts);
  ASSERT_EQ(login.status, 0) << describe(login);
  auto add = holt({"add", "root@127.0.0.1", "--name", "web1", "--port", port, "--yes", "--identity",
                   host.bootstrapKey()});
  ASSERT_EQ(add.status, 0) << describe(add);

  // Two servers whose names are shell syntax, registered straight with the
  // manager at the same address.
  const std::string token = holt::test::deviceToken(home.path());
  const std::string hostKey = e2e::keyLine(readFile(host.etcSSH() + "/ssh_host_ed25519_key.pub"));
  for (const std::string& name : {"x$(touch${IFS}" + marker + ")", "y$(touch " + marker + ")"}) {
    holt::registration reg;
    reg.Name = name;
    reg.Hostname = "127.0.0.1";
    reg.Port = host.port();
    reg.DefaultUser = "root";
    reg.HostKey = hostKey;
    auto r = holt::test::callManager(manager->url(), "POST", "/api/servers", token,
                                     holt::encodeRegistration(reg));
    ASSERT_EQ(r.status / 100, 2) << r.body << r.error;
  }

  auto exported = holt({"export", "ssh-config", "--renew"});
  ASSERT_EQ(exported.status, 0) << describe(exported);
  EXPECT_NE(exported.err.find("warning: no renewal line for \"x$(touch${IFS}"), std::string::npos)
      << exported.err;
  const std::string sshConfig = home.path() + "/.ssh/config.d/holtwarden";
  auto plainSSH = [&](const std::string& name) {
    return run("ssh", {"-F", sshConfig, "-o", "BatchMode=yes", name, "echo", "plain-ok"}, opts);
  };
  auto cached = [&] {
    return jsonView::parse(readFile(state + "/config.json"))["certificates"]["web1"];
  };

  // add left a certificate valid for 60 s: once less than its renewal
  // margin remains, plain ssh has holt renew it before the connection.
  const int64_t firstExpiry = cached().value("expires_at", int64_t{0});
  ASSERT_GT(firstExpiry, unixNow());
  const std::string firstCert = readFile(state + "/cert/web1-root-cert.pub");
  sleepUntil(firstExpiry - holt::renewalMargin(firstCert));
  auto renewed = plainSSH("web1");
  EXPECT_EQ(renewed.status, 0) << describe(renewed) << "\n--- sshd ---\n" << host.log();
  EXPECT_EQ(renewed.out, "plain-ok\n");
  const int64_t secondExpiry = cached().value("expires_at", int64_t{0});
  EXPECT_GT(secondExpiry, firstExpiry);
  EXPECT_NE(readFile(state + "/cert/web1-root-cert.pub"), firstCert);

  for (const std::string& name : {"x$(touch${IFS}" + marker + ")", "y$(touch " + marker + ")"}) {
    plainSSH(name);
  }
  EXPECT_FALSE(holt::test::exists(marker));

  // The manager stops. The certificate is valid for long enough: nothing
  // is asked, and plain ssh connects.
  manager.reset();
  auto offline = plainSSH("web1");
  EXPECT_EQ(offline.status, 0) << describe(offline);
  EXPECT_EQ(offline.out, "plain-ok\n");

  // Inside its renewal margin the renewal fails, and the certificate that
  // is still valid takes plain ssh in all the same; the renewal command
  // says how long it lasts.
  sleepUntil(secondExpiry - holt::renewalMargin(readFile(state + "/cert/web1-root-cert.pub")));
  auto failedRenewal = plainSSH("web1");
  EXPECT_EQ(failedRenewal.status, 0) << describe(failedRenewal);
  EXPECT_EQ(failedRenewal.out, "plain-ok\n");
  EXPECT_NE(failedRenewal.err.find("the manager cannot be reached ("), std::string::npos)
      << failedRenewal.err;
  EXPECT_NE(failedRenewal.err.find("; the cached certificate for web1 is valid for another "),
            std::string::npos)
      << failedRenewal.err;
  EXPECT_EQ(cached().value("expires_at", int64_t{0}), secondExpiry);
  EXPECT_FALSE(holt::test::exists(marker));
}

}  // namespace
