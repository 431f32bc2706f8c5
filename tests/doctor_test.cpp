// `holt doctor` run as the real binary: the checks in order, the lines
// printed before the first failure and the failure itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "inventory_fixture.h"
#include "manager/records.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

class Doctor : public ::testing::Test {
 public:
  void SetUp() override {
    // The test keeps this copy to build expected lines and to make changed configurations. The
    // binary reads the file, so a change to cfg has no effect on it until it is written back.
    cfg = writeLoggedInConfig(home, manager.url());
    writeFile(cfg.PrivateKey, "key material does not matter", 0600);
    for (const char* name : {"ssh", "ssh-keygen", "ssh-keyscan"}) tools.add(name);
  }
  // PATH holds only the stand-ins of the OpenSSH tools.
  runResult doctor() {
    // The extra words show that doctor ignores its arguments.
    return holt({"doctor", "ignored", "--words"},
                {.home = home.path(), .env = {{"PATH", tools.path()}}});
  }
  // Built from cfg at the time of the call, so a test that changes ManagerURL gets the changed
  // address here.
  std::string line1() const { return "本地配置: " + cfg.ManagerURL + "\n"; }
  // The lines of the key and tool checks.
  std::string localChecks() const {
    return "设备私钥: OK\nssh: " + tools.file("ssh") + "\nssh-keygen: " + tools.file("ssh-keygen") +
           "\nssh-keyscan: " + tools.file("ssh-keyscan") + "\n";
  }

  // These members are public because the set-up functions in FailuresAfterTheKeyCheck reach them
  // through a Doctor&, which protected access would not allow from a derived test class.
  fakeManager manager;
  tempDir home;
  cliConfig cfg;
  standinTools tools;
};

TEST_F(Doctor, AllChecksPass) {
  std::vector<server> list = {makeServer("a", "h", 22, "u"), makeServer("b", "h", 22, "u")};
  manager.onRequest(routes({{"GET /api/status", {200, R"({"status":"ok","version":"1"})"}},
                            {"GET /api/servers", {200, encodeJSON(list)}}}));
  auto r = doctor();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line1() + localChecks() + "Control Plane: OK\n服务器清单: 2 台\n");
  EXPECT_EQ(r.err, "");
  auto reqs = manager.requests();
  // Stops here if a request is missing, as the targets of both are read by index below. Their
  // order matters: the status is asked for before the servers.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(header(q, "authorization"), std::string("Bearer ") + testToken);
  }
  EXPECT_EQ(reqs[0].target, "/api/status");
  EXPECT_EQ(reqs[1].target, "/api/servers");
}

// Renewal lines exported by a holt that was moved or removed since run
// nothing, and plain ssh stops renewing without a word: doctor says so,
// on standard error, and goes on with its checks.
TEST_F(Doctor, WarnsWhenTheRenewalLinesStartAHoltThatIsGone) {
  std::vector<server> list = {makeServer("web1", "h", 22, "u")};
  manager.onRequest(routes({{"GET /api/status", {200, R"({"status":"ok","version":"1"})"}},
                            {"GET /api/servers", {200, encodeJSON(list)}}}));
  tempDir moved;
  // The space and the percent sign both have a meaning in ssh configuration, so this path tests
  // that the exported lines can be read back to the plain file name shown in the warning.
  const std::string copy = moved.file("100% old") + "/holt";
  std::filesystem::create_directories(moved.file("100% old"));
  std::filesystem::copy_file(HOLT_BINARY, copy);
  // Run from the copy, so that the exported lines start the copy and not the binary under test,
  // which stays in place.
  auto exported = run(copy, {"export", "ssh-config", "--renew"}, {.home = home.path()});
  ASSERT_EQ(exported.status, 0) << exported.err;

  // The same export with the copy still present: no warning, so the one below is caused by the
  // removal alone.
  auto present = doctor();
  EXPECT_EQ(present.status, 0) << present.err;
  EXPECT_EQ(present.err, "");

  std::filesystem::remove(copy);
  auto gone = doctor();
  // A warning is not a failure: the status stays 0 and standard output is that of a passing run.
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, line1() + localChecks() + "Control Plane: OK\n服务器清单: 1 台\n");
  EXPECT_EQ(gone.err, "warning: the renewal lines in " + home.path() +
                          "/.ssh/config.d/holtwarden start " + copy +
                          ", which is no longer there, so plain ssh does not renew certificates; "
                          "run holt export ssh-config --renew again\n");
}

TEST_F(Doctor, EmptyStatusReplyAndEmptyInventoryPass) {
  // A 204 without a body is enough for the status check, and an empty list is counted as 0 servers
  // instead of being an error.
  manager.onRequest(routes({{"GET /api/status", {204, ""}}, {"GET /api/servers", {200, "[]"}}}));
  // The key check looks at existence only: a directory passes.
  ::unlink(cfg.PrivateKey.c_str());
  ASSERT_EQ(::mkdir(cfg.PrivateKey.c_str(), 0700), 0);
  auto r = doctor();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line1() + localChecks() + "Control Plane: OK\n服务器清单: 0 台\n");
}

TEST(DoctorFresh, NeverLoggedInFailsAtTheKeyBeforeAnyNetwork) {
  tempDir home;
  auto r = holt({"doctor"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  // Without a configuration the manager URL is empty, so the first line ends right after its
  // label. The key path is empty too, which is why the error reads "stat : ".
  EXPECT_EQ(r.out, "本地配置: \n");
  EXPECT_EQ(r.err, "holt: 设备私钥不可用: stat : No such file or directory\n");
  // Doctor only looks: it must not create the state directory on a machine that never logged in.
  EXPECT_FALSE(exists(stateDir(home)));
}

TEST(DoctorFresh, UnparsableConfigurationPrintsNothing) {
  tempDir home;
  writeBrokenConfig(home);
  auto r = holt({"doctor"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  // Even the first line is held back, since it shows a URL from the file that could not be parsed.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("holt: invalid " + configPath(home) + ": ")) << r.err;
}

TEST_F(Doctor, DeletedKeyFailsEvenWithAReachableManager) {
  // Any request would get a good reply, so the failure can only come from the missing key.
  manager.onRequest([](const recordedRequest&) { return reply{200, "{}"}; });
  ::unlink(cfg.PrivateKey.c_str());
  auto r = doctor();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, line1());
  EXPECT_EQ(r.err,
            "holt: 设备私钥不可用: stat " + cfg.PrivateKey + ": No such file or directory\n");
  EXPECT_TRUE(manager.requests().empty());
}

TEST_F(Doctor, KeyBehindAFileIsAbsentToo) {
  // A path through a regular file: ENOTDIR counts as absence.
  cfg.PrivateKey = cfg.PrivateKey + "/sub";
  // The changed path has to reach the file, as the binary does not see cfg.
  writeFile(configPath(home), encodeCLIConfig(cfg), 0600);
  auto r = doctor();
  EXPECT_EQ(r.status, 1);
  // The message uses the words for a missing file, although the system's own text for this case
  // would be "Not a directory".
  EXPECT_EQ(r.err,
            "holt: 设备私钥不可用: stat " + cfg.PrivateKey + ": No such file or directory\n");
}

TEST_F(Doctor, MissingOpenSSHToolFailsBeforeAnyNetwork) {
  // Each tool in turn is missing; the ones before it are listed.
  const std::vector<std::string> names = {"ssh", "ssh-keygen", "ssh-keyscan"};
  for (size_t missing = 0; missing < names.size(); ++missing) {
    // A new directory for each round, because the fixture's own already holds all three tools.
    standinTools some;
    std::string listed = "设备私钥: OK\n";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i == missing) continue;
      some.add(names[i]);
      // Tools after the missing one are installed but not listed, because the check stops at the
      // first gap. With ssh-keygen missing, ssh and ssh-keyscan are both present and only ssh is
      // printed.
      if (i < missing) listed += names[i] + ": " + some.file(names[i]) + "\n";
    }
    auto r = holt({"doctor"}, {.home = home.path(), .env = {{"PATH", some.path()}}});
    EXPECT_EQ(r.status, 1) << names[missing];
    EXPECT_EQ(r.out, line1() + listed) << names[missing];
    EXPECT_EQ(r.err, "holt: the OpenSSH client is not installed (exec: \"" + names[missing] +
                         "\": executable file not found in $PATH); install it: on Debian and "
                         "Ubuntu the package openssh-client (sudo apt install openssh-client)\n")
        << names[missing];
  }
  EXPECT_TRUE(manager.requests().empty());
}

TEST_F(Doctor, FailuresAfterTheKeyCheck) {
  // Each case changes the configuration or the replies, then states the output, the error and how
  // many requests were sent. An empty err stands for a message whose exact wording is not fixed.
  struct failCase {
    std::string name;
    std::function<void(Doctor&)> setUp;
    std::string out;  // after the first line
    std::string err;
    size_t requests;
  };
  const std::string key = localChecks();
  const std::vector<failCase> cases = {
      {"no token",
       [](Doctor& d) {
         d.cfg.DeviceToken.clear();
         writeFile(configPath(d.home), encodeCLIConfig(d.cfg), 0600);
       },
       key, "holt: not logged in; run holt login first\n", 0},
      {"plain http elsewhere",
       [](Doctor& d) {
         // The first line still prints this URL, since line1() is evaluated after the change; the
         // refusal comes after the local checks and before any request.
         d.cfg.ManagerURL = "http://manager.example";
         writeFile(configPath(d.home), encodeCLIConfig(d.cfg), 0600);
       },
       key, "holt: manager URL must use HTTPS\n", 0},
      {"status 503",
       [](Doctor& d) {
         // The servers route would succeed, so the count of one request shows that a failed status
         // check ends the run.
         d.manager.onRequest(routes({{"GET /api/status", {503, R"({"error":"maintenance"})"}},
                                     {"GET /api/servers", {200, "[]"}}}));
       },
       key, "holt: maintenance\n", 1},
      {"status not an object",
       [](Doctor& d) {
         d.manager.onRequest(
             routes({{"GET /api/status", {200, "[1,2]"}}, {"GET /api/servers", {200, "[]"}}}));
       },
       key, "", 1},
      {"servers fail",
       [](Doctor& d) {
         // A 500 keeps the manager's text and adds advice to try again, unlike the 503 above,
         // whose text stands alone.
         d.manager.onRequest(routes({{"GET /api/status", {200, "{}"}},
                                     {"GET /api/servers", {500, R"({"error":"db locked"})"}}}));
       },
       key + "Control Plane: OK\n",
       "holt: db locked (the manager failed to answer this request; try again, and if it keeps "
       "failing, ask the manager's admin)\n",
       2},
      {"servers not a list",
       [](Doctor& d) {
         d.manager.onRequest(routes(
             {{"GET /api/status", {200, "{}"}}, {"GET /api/servers", {200, R"({"name":"x"})"}}}));
       },
       key + "Control Plane: OK\n", "", 2},
  };
  for (const auto& c : cases) {
    // Undoes the previous case, which may have cleared the token or changed the URL in both cfg
    // and the file.
    cfg = writeLoggedInConfig(home, manager.url());
    manager.clear();
    // Drops the previous case's routes as well, so each case answers only with what it sets
    // itself. This must come before setUp, which would otherwise lose its routes.
    manager.onRequest(nullptr);
    c.setUp(*this);
    auto r = doctor();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, line1() + c.out) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.starts_with("holt: ")) << c.name;
      // Exactly one newline: a reply of the wrong shape must still give a one-line error.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    // The count tells where the run stopped: 0 before the network, 1 at the status, 2 at the
    // server list.
    EXPECT_EQ(manager.requests().size(), c.requests) << c.name;
  }
}

}  // namespace
}  // namespace holt::test
