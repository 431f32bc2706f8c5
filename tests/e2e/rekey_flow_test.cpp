// A server rebuilt with a new host key, with the real holt-manager and a
// real sshd test host: once an admin rekeys its record, holt ssh reaches it
// with the new key, and holt's known-hosts file no longer trusts the old
// one, for holt or for plain ssh.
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
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::sshdHost;
using holt::test::tempDir;

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST(RekeyFlow, ARekeyedServerIsReachedWithTheNewKeyAndTheOldOneIsNoLongerTrusted) {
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
  opts.timeoutSeconds = 120;
  auto login = holt::test::pairDevice(manager, home.path(), "e2e", opts);
  ASSERT_EQ(login.status, 0) << describe(login);
  const std::string port = std::to_string(host.port());
  const std::string state = home.path() + "/.holtwarden";
  const std::string knownHosts = state + "/known_hosts";
  const std::string hostField = "[127.0.0.1]:" + port + " ";

  auto add = holt::test::holt({"add", "root@127.0.0.1", "--name", "web1", "--port", port, "--yes",
                               "--identity", host.bootstrapKey()},
                              opts);
  ASSERT_EQ(add.status, 0) << describe(add) << "\n--- sshd ---\n" << host.log();
  auto echo = [&] { return holt::test::holt({"ssh", "web1", "--", "echo", "ok"}, opts); };
  ASSERT_EQ(echo().out, "ok\n");

  // The server is rebuilt: the old key is kept aside to bring back later.
  const std::string keyFile = host.etcSSH() + "/ssh_host_ed25519_key";
  const std::string oldKey = readFile(keyFile), oldPub = readFile(keyFile + ".pub");
  ASSERT_EQ(host.replaceHostKey(), "");
  const std::string newKey = e2e::keyLine(host.hostPublicKey("ed25519"));
  ASSERT_NE(newKey, e2e::keyLine(oldPub));
  auto refused = echo();
  EXPECT_EQ(refused.status, 255) << describe(refused);
  EXPECT_NE(refused.err.find("Host key verification failed."), std::string::npos) << refused.err;

  auto rekey = manager.admin("server", {"rekey", "web1", "--key", newKey});
  ASSERT_EQ(rekey.status, 0) << describe(rekey);

  // The next run reads the new key from the manager and connects; the
  // file holds the host's new line alone.
  auto after = echo();
  EXPECT_EQ(after.status, 0) << describe(after) << "\n--- sshd ---\n" << host.log();
  EXPECT_EQ(after.out, "ok\n");
  const std::string file = readFile(knownHosts);
  EXPECT_EQ(linesStartingWith(file, hostField), std::vector<std::string>{hostField + newKey})
      << file;
  struct stat st {};
  ASSERT_EQ(::stat(knownHosts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A host that presents the old key again (a machine that took over the
  // address, say) is refused by plain ssh with holt's file.
  holt::test::writeFile(keyFile, oldKey, 0600);
  holt::test::writeFile(keyFile + ".pub", oldPub, 0644);
  ASSERT_EQ(host.reload(), "");
  auto plain = holt::test::run(
      "ssh",
      {"-o", "UserKnownHostsFile=" + knownHosts, "-o", "GlobalKnownHostsFile=/dev/null", "-o",
       "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-F",
       "/dev/null", "-i", state + "/device_ed25519", "-p", port, "root@127.0.0.1", "true"},
      opts);
  EXPECT_EQ(plain.status, 255) << describe(plain);
  EXPECT_NE(plain.err.find("Host key verification failed."), std::string::npos) << plain.err;
  auto holtToo = echo();
  EXPECT_EQ(holtToo.status, 255) << describe(holtToo);
  EXPECT_NE(holtToo.err.find("does not match the key pinned for it"), std::string::npos)
      << holtToo.err;
}

}  // namespace
