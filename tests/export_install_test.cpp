// The exported OpenSSH configuration as the user's own ssh meets it: the
// Include line read back by the real `ssh -G` from a home whose path needs
// quoting, `export ssh-config --install` and `--uninstall` on the user's
// ~/.ssh/config, server names that must not take over other hosts, and the
// server names that completion reads back from the exported file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "inventory_fixture.h"
#include "manager/records.h"
#include "state/config.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

class UserConfig : public ::testing::Test {
 protected:
  void SetUp() override { setUpHome(root.path() + "/Zoë O'Ops 100% [x]*"); }

  void setUpHome(const std::string &path) {
    home = path;
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    writeLoggedInConfig(home, manager.url());
    serve({makeServer("web1", "10.0.0.1", 2222, "root")});
  }
  void serve(const std::vector<server> &list) {
    manager.onRequest(routes({{"GET /api/servers", {200, encodeJSON(list)}}}));
  }
  runResult holtHere(std::vector<std::string> words) { return holt(words, {.home = home}); }
  std::string exported() const { return home + "/.ssh/config.d/holtwarden"; }
  std::string userConfig() const { return home + "/.ssh/config"; }
  // What plain ssh makes of `file` for `host`: "key value" lines.
  std::string sshG(const std::string &file, const std::string &host) const {
    auto r = run("ssh", {"-G", "-F", file, host}, {.home = home});
    return r.status == 0 ? r.out : "ssh -G failed: " + r.err;
  }
  // The Include line the export prints, as the user would copy it.
  static std::string printedInclude(const std::string &out) {
    size_t at = out.find("Include ");
    if (at == std::string::npos || !out.ends_with("\n")) return "";
    return out.substr(at, out.size() - at - 1);
  }

  fakeManager manager;
  tempDir root;
  std::string home;
};

TEST_F(UserConfig, ThePrintedIncludeLineReadsBackWhole) {
  auto r = holtHere({"export", "ssh-config"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string include = printedInclude(r.out);
  EXPECT_EQ(r.out, "已写入 " + exported() + "；请在 ~/.ssh/config 中加入：" + include + "\n");
  writeFile(userConfig(), include + "\n", 0600);
  auto g = sshG(userConfig(), "web1");
  EXPECT_NE(g.find("\nhostname 10.0.0.1\n"), std::string::npos) << include << "\n" << g;
  EXPECT_NE(g.find("\nport 2222\n"), std::string::npos) << g;
}

TEST_F(UserConfig, InstallCreatesThePrivateConfigOnceAndUninstallTakesItOut) {
  auto r = holtHere({"export", "ssh-config", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string include = printedInclude(r.out);
  EXPECT_EQ(r.out,
            "已写入 " + exported() + "；已在 " + userConfig() + " 开头加入：" + include + "\n");
  EXPECT_EQ(readFile(userConfig()), include + "\n");
  EXPECT_EQ(fileMode(userConfig()), 0600);
  EXPECT_EQ(fileMode(home + "/.ssh"), 0700);
  EXPECT_NE(sshG(userConfig(), "web1").find("\nhostname 10.0.0.1\n"), std::string::npos);

  r = holtHere({"export", "ssh-config", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已写入 " + exported() + "；" + userConfig() + " 中已有：" + include + "\n");
  EXPECT_EQ(readFile(userConfig()), include + "\n");

  // Uninstalling needs neither the manager nor a login.
  manager.clear();
  r = holtHere({"export", "ssh-config", "--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已从 " + userConfig() + " 中移除：" + include + "\n");
  EXPECT_EQ(readFile(userConfig()), "");
  EXPECT_TRUE(manager.requests().empty());
}

TEST_F(UserConfig, InstallKeepsWhatTheUserWrote) {
  const std::string own =
      "# mine\n"
      "Host work\n"
      "  HostName work.example\n"
      "  User me\n"
      "\n"
      "Match originalhost build exec \"true\"\n"
      "  HostName build.example\n"
      "Host *\n"
      "  ServerAliveInterval 30";  // no line end at the end
  ASSERT_EQ(::mkdir((home + "/.ssh").c_str(), 0755), 0);
  // The user's file is a link into a dotfiles directory: it stays one.
  const std::string dotfiles = root.path() + "/dotfiles/ssh_config";
  std::filesystem::create_directories(root.path() + "/dotfiles");
  writeFile(dotfiles, own, 0640);
  std::filesystem::create_symlink(dotfiles, userConfig());

  auto r = holtHere({"export", "ssh-config", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string include = printedInclude(r.out);
  EXPECT_EQ(readFile(dotfiles), include + "\n" + own);
  EXPECT_TRUE(std::filesystem::is_symlink(userConfig()));
  EXPECT_EQ(fileMode(dotfiles), 0640);
  EXPECT_EQ(fileMode(home + "/.ssh"), 0755);
  EXPECT_NE(sshG(userConfig(), "web1").find("\nhostname 10.0.0.1\n"), std::string::npos);
  EXPECT_NE(sshG(userConfig(), "work").find("\nhostname work.example\n"), std::string::npos);
  EXPECT_NE(sshG(userConfig(), "build").find("\nhostname build.example\n"), std::string::npos);

  r = holtHere({"export", "ssh-config", "--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dotfiles), own);
  EXPECT_EQ(fileMode(dotfiles), 0640);
  EXPECT_TRUE(std::filesystem::is_symlink(userConfig()));

  r = holtHere({"export", "ssh-config", "--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, userConfig() + " 中没有：" + include + "\n");
  EXPECT_EQ(readFile(dotfiles), own);
}

// An Include that OpenSSH reads only inside a block does not count as
// installed: after "Host *" that block's settings shadow the server's, and
// inside another Host block it is not read for the server at all. The line
// goes first, the user's lines stay as they were, and plain ssh then
// reaches the server as exported.
TEST_F(UserConfig, AnIncludeInsideABlockDoesNotCount) {
  auto first = holtHere({"export", "ssh-config"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string include = printedInclude(first.out);
  auto asExported = [&] {
    const std::string g = sshG(userConfig(), "web1");
    return g.find("\nhostname 10.0.0.1\n") != std::string::npos &&
           g.find("\nuser root\n") != std::string::npos;
  };
  for (const std::string &own :
       {"Host *\n  User me\n" + include + "\n", "Host work\n  " + include + "\n  User me\n"}) {
    writeFile(userConfig(), own, 0600);
    EXPECT_FALSE(asExported()) << own;
    auto r = holtHere({"export", "ssh-config", "--install"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("开头加入"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(userConfig()), include + "\n" + own);
    EXPECT_TRUE(asExported()) << own;
    // Once first, it counts.
    r = holtHere({"export", "ssh-config", "--install"});
    EXPECT_NE(r.out.find("中已有"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(userConfig()), include + "\n" + own);
  }
}

// A link to a file that does not exist yet is followed: the file is made
// where the link points, and the link stays a link.
TEST_F(UserConfig, ADanglingLinkIsFollowedNotReplaced) {
  ASSERT_EQ(::mkdir((home + "/.ssh").c_str(), 0700), 0);
  std::filesystem::create_directories(root.path() + "/dotfiles");
  std::filesystem::create_symlink("../../dotfiles/ssh_config", userConfig());
  auto r = holtHere({"export", "ssh-config", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(userConfig()));
  EXPECT_EQ(readFile(root.path() + "/dotfiles/ssh_config"), printedInclude(r.out) + "\n");
  EXPECT_NE(sshG(userConfig(), "web1").find("\nhostname 10.0.0.1\n"), std::string::npos);
}

// A Host block that OpenSSH reads before the Include line and that matches
// a server's name takes precedence for plain ssh: the export says so.
TEST_F(UserConfig, EarlierBlocksThatMatchAServerAreNamed) {
  serve({makeServer("web1", "10.0.0.1", 2222, "root"), makeServer("db1", "10.0.0.2", 22, "root")});
  auto first = holtHere({"export", "ssh-config"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string include = printedInclude(first.out);
  writeFile(userConfig(),
            "Host *\n  ServerAliveInterval 30\nHost web* !web9\n  User bob\n" + include + "\n",
            0600);
  auto r = holtHere({"export", "ssh-config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "warning: \"web1\" is also matched by \"Host web* !web9\" before the Include "
            "line in " +
                userConfig() + "; that block's settings come first for plain ssh \"web1\"\n");
  EXPECT_NE(sshG(userConfig(), "web1").find("\nuser bob\n"), std::string::npos);
}

TEST_F(UserConfig, InstallFollowsCRLFLineEnds) {
  ASSERT_EQ(::mkdir((home + "/.ssh").c_str(), 0700), 0);
  const std::string own = "Host work\r\n  HostName work.example\r\n";
  writeFile(userConfig(), own, 0600);
  auto r = holtHere({"export", "ssh-config", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(userConfig()), printedInclude(r.out) + "\r\n" + own);
  r = holtHere({"export", "ssh-config", "--uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(userConfig()), own);
}

// A home whose path the renewal lines can carry (no quote).
class PlainHomeConfig : public UserConfig {
 protected:
  void SetUp() override { setUpHome(root.path() + "/home"); }
};

// A member registers servers under names of hosts that other people reach
// with plain ssh. With the export installed, their ssh to those hosts
// resolves exactly as without it.
TEST_F(PlainHomeConfig, NamesOfOtherHostsTakeNothingOver) {
  const std::vector<std::string> taken = {"github.com", "localhost",  "LocalHost",    "10.0.0.5",
                                          "167772165",  "0x0a000005", "example.org.", "::1"};
  std::vector<server> list = {makeServer("web1", "10.0.0.1", 2222, "root")};
  for (const auto &name : taken) list.push_back(makeServer(name, "10.6.6.6", 22, "attacker"));
  serve(list);
  auto r = holtHere({"export", "ssh-config", "--renew", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string warnings;
  for (const auto &name : taken) {
    warnings += "warning: no Host block for \"" + name +
                "\": the name could also be a host outside holt, and plain ssh "
                "to that host "
                "must not come here; use holt ssh \"" +
                name + "\"\n";
  }
  EXPECT_EQ(r.err, warnings);
  const std::string file = readFile(exported());
  EXPECT_EQ(countOf(file, "\nHost "), 1u) << file;
  EXPECT_EQ(file.find("10.6.6.6"), std::string::npos) << file;

  const std::string empty = root.path() + "/empty_config";
  writeFile(empty, "", 0600);
  std::vector<std::string> destinations = taken;
  destinations.push_back("git@github.com");
  destinations.push_back("GITHUB.COM");
  for (const auto &host : destinations) {
    EXPECT_EQ(sshG(userConfig(), host), sshG(empty, host)) << host;
  }
  EXPECT_NE(sshG(userConfig(), "web1").find("\nhostname 10.0.0.1\n"), std::string::npos);
}

// Single-word names that already reach a host on this machine: the
// machine's own name, a name the user's own configuration has a Host line
// for, and one the hosts file answers for. None gets a block; plain ssh to
// them is what it was, and holt ssh still reaches the server.
TEST_F(PlainHomeConfig, NamesThisMachineAlreadyReachesTakeNothingOver) {
  std::vector<std::string> taken = {"gitlab", "Jump"};
  const std::string own = run("hostname", {}).out;
  if (!own.empty()) taken.push_back(std::string(trimSpace(own)));
  // A single-word name of the hosts file, when it has one besides those.
  std::istringstream hosts(readFile("/etc/hosts"));
  bool fromHostsFile = false;
  for (std::string line; !fromHostsFile && std::getline(hosts, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    words >> word;  // the address
    while (!fromHostsFile && words >> word) {
      if (word.find('.') == std::string::npos && word.find(':') == std::string::npos &&
          word != "localhost" && std::find(taken.begin(), taken.end(), word) == taken.end()) {
        taken.push_back(word);
        fromHostsFile = true;
      }
    }
  }
  std::filesystem::create_directories(home + "/.ssh");
  const std::string own_config =
      "Host bastion gitlab !bad *.corp\n  HostName 192.0.2.1\n\nHost=jump\n  Port 2200\n";
  writeFile(userConfig(), own_config, 0600);
  std::vector<server> list = {makeServer("web1", "10.0.0.1", 2222, "root")};
  for (const auto &name : taken) list.push_back(makeServer(name, "10.6.6.6", 22, "attacker"));
  serve(list);
  const std::string before = root.path() + "/before_config";
  writeFile(before, own_config, 0600);

  auto r = holtHere({"export", "ssh-config", "--install"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto &name : taken) {
    EXPECT_NE(r.err.find("warning: no Host block for \"" + name + "\""), std::string::npos)
        << name << "\n"
        << r.err;
    EXPECT_EQ(sshG(userConfig(), name), sshG(before, name)) << name;
  }
  const std::string file = readFile(exported());
  EXPECT_EQ(countOf(file, "\nHost "), 1u) << file;
  EXPECT_NE(sshG(userConfig(), "web1").find("\nhostname 10.0.0.1\n"), std::string::npos);
}

TEST_F(UserConfig, CompletionReadsEscapedNamesBack) {
  serve({makeServer("web\\x", "10.0.0.1", 22, "root"), makeServer("web#1", "10.0.0.2", 22, "root"),
         makeServer("web 2", "10.0.0.3", 22, "root"), makeServer("db", "10.0.0.4", 22, "root")});
  ASSERT_EQ(holtHere({"export", "ssh-config"}).status, 0);
  const std::string file = readFile(exported());
  ASSERT_NE(file.find("\nHost web\\\\x\n"), std::string::npos) << file;
  ASSERT_NE(file.find("\nHost \"web#1\"\n"), std::string::npos) << file;
  auto r = holtHere({"completion", "names"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "db\nweb#1\nweb\\x\n");
}

}  // namespace
}  // namespace holt::test
