// Two real `holt-manager serve --db postgresql://...` processes behind one
// PostgreSQL database (a cluster started for the test): a device paired on
// one works on the other, `approve --db` reaches the shared database,
// certificate serials never repeat across them, and a manager with another
// user CA refuses to join.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "testlib/postgres_cluster.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::callManager;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::tempDir;
using json = nlohmann::json;

// Copies the files that managers sharing a database must share.
void shareIdentity(const managerService& from, const managerService& to) {
  ASSERT_EQ(::mkdir(to.dataDir().c_str(), 0700), 0);
  for (const char* f : {"user_ca", "user_ca.pub", "admin-token"}) {
    holt::test::writeFile(to.dataDir() + "/" + f, readFile(from.dataDir() + "/" + f), 0600);
  }
}

TEST(managerOnPostgres, TwoManagersShareOneDatabase) {
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();

  managerService a;
  ASSERT_EQ(a.start({"--db", db}), "");

  // Another CA would sign certificates the fleet does not trust.
  tempDir other;
  auto refused = holt::test::run(HOLT_MANAGER_BINARY, {"serve", "--data", other.file("data"),
                                                       "--listen", "127.0.0.1:0", "--db", db});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not the one this database was set up with"), std::string::npos)
      << refused.err;

  managerService b;
  shareIdentity(a, b);
  ASSERT_EQ(b.start({"--db", db}), "") << b.log();

  // Paired on a, approved from the command line, collected on b.
  tempDir keys;
  auto gen = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f",
                                            keys.file("k")});
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::string pub = readFile(keys.file("k.pub"));
  auto start = callManager(a.url(), "POST", "/api/pairings/start", "",
                           json{{"device_name", "laptop"}, {"public_key", pub}}.dump());
  ASSERT_EQ(start.status, 200) << start.body;
  auto started = json::parse(start.body);
  auto ok = a.admin("approve", {"--db", db, started["code"].get<std::string>()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  auto status = callManager(b.url(), "GET",
                            "/api/pairings/status?id=" + started["pairing_id"].get<std::string>(),
                            "");
  ASSERT_EQ(status.status, 200) << status.body;
  std::string token = json::parse(status.body).value("device_token", "");
  ASSERT_FALSE(token.empty()) << status.body;

  // Registered on b, seen and certified on both.
  std::string hostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  auto reg = callManager(b.url(), "POST", "/api/servers", token,
                         json{{"name", "web1"}, {"hostname", "10.0.0.1"}, {"port", 22},
                              {"default_user", "deploy"}, {"host_key", hostKey}}
                             .dump());
  ASSERT_EQ(reg.status, 201) << reg.body;
  std::set<uint64_t> serials;
  for (int i = 0; i < 6; ++i) {
    const managerService& m = i % 2 == 0 ? a : b;
    auto cert = callManager(m.url(), "POST", "/api/certificates", token,
                            json{{"server", "web1"}}.dump());
    ASSERT_EQ(cert.status, 200) << cert.body;
    EXPECT_TRUE(serials.insert(json::parse(cert.body)["serial"].get<uint64_t>()).second)
        << cert.body;
  }
  EXPECT_EQ(serials, (std::set<uint64_t>{1, 2, 3, 4, 5, 6}));

  auto devices = callManager(a.url(), "GET", "/api/devices", token);
  ASSERT_EQ(devices.status, 200);
  auto list = json::parse(devices.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "laptop");

  // A setting changed with `set --db` reaches the managers.
  auto set = a.admin("set", {"--db", db, "permit-pty", "false"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "permit-pty = false\n");
}

}  // namespace
