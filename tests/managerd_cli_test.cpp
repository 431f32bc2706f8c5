// holt-manager's configuration file and admin commands, with the real
// binary: a manager serving from the store its configuration file names
// (SQLite, and PostgreSQL from the fixture), and admin commands that read
// the same file, without --data or --db, acting on that store; `get` and
// where its values come from; the serve options that are settings of the
// store now; the warning on a store no manager serves from, and the
// refusal of a store that migrate moved.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manager/records.h"
#include "managerd/commands.h"
#include "managerd/config.h"
#include "managerd/pages.h"
#include "managerd/store.h"
#include "support/json_write.h"
#include "support/text.h"
#include "platform/system.h"
#include "testlib/fault_support.h"
#include "testlib/postgres_cluster.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::callManager;
using holt::test::managerProcess;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::tempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char* const unusedWarning = "warning: no manager has served from";

// ---- the file
// ---------------------------------------------------------------------

TEST(ManagerConfigFile, ReadsKeyValueLinesAndNamesTheLineOfEachError) {
  auto good = holt::managerd::parseConfigText(
      "# the manager\n\n  data = /srv/holt  \nlisten=[::1]:8443\npublic-url =\n", "m.conf");
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(good->at("data").value, "/srv/holt");
  EXPECT_EQ(good->at("data").where, "m.conf:3");
  EXPECT_EQ(good->at("listen").value, "[::1]:8443");
  EXPECT_EQ(good->at("public-url").value, "");
  EXPECT_EQ(good->size(), 3u);

  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"data = /a\ncolour = blue\n", "m.conf:2: unknown key \"colour\""},
      {"data = /a\n\ndata = /b\n", "m.conf:3: data is set already in line 1"},
      {"listen 127.0.0.1:1\n", "m.conf:1: expected KEY = VALUE"},
      {"listen = 127.0.0.1\n", "m.conf:1: listen must be HOST:PORT"},
      {"head-timeout = 0\n", "m.conf:1: head-timeout must be a number from 1 to 300"},
      {"max-connections-per-address = x\n", "m.conf:1: max-connections-per-address must be"},
      {"public-url = manager.example\n", "m.conf:1: public-url must start with https://"},
      {"cert-validity = 60\n",
       "m.conf:1: cert-validity is a setting of the store, the same for every manager: run "
       "holt-manager set cert-validity VALUE"},
      {"default-region = EU\n", "holt-manager set default-region VALUE"},
      {"config = /etc/other.conf\n", "m.conf:1: unknown key \"config\""},
  };
  for (const auto& c : bad) {
    auto r = holt::managerd::parseConfigText(c.text, "m.conf");
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().is(holt::ErrorKind::invalidInput)) << c.text;
    EXPECT_TRUE(contains(r.error().text, c.error)) << r.error().text;
  }
}

// The file the package installs reads without error, names the data
// directory the unit lets the manager write and holds no password.
TEST(ManagerConfigFile, ThePackagedFileReads) {
  std::string path = std::string(HOLT_SOURCE_DIR) + "/packaging/holt-manager/holt-manager.conf";
  auto values = holt::managerd::parseConfigText(holt::test::readFile(path), path);
  ASSERT_TRUE(values) << values.error().text;
  EXPECT_EQ(values->at("data").value, "/var/lib/holt-manager");
  EXPECT_EQ(values->at("listen").value, "127.0.0.1:8443");
  EXPECT_FALSE(values->contains("db"));
  std::string unit =
      holt::test::readFile(std::string(HOLT_SOURCE_DIR) + "/managerd/holt-manager.service.in");
  EXPECT_TRUE(contains(unit, "\nStateDirectory=holt-manager\n")) << unit;
  EXPECT_TRUE(contains(unit, " serve --config /etc/holt-manager/holt-manager.conf\n")) << unit;
}

TEST(ManagerConfigFile, PasswordsStayOutOfWhatCommandsPrint) {
  using holt::managerd::withoutPassword;
  EXPECT_EQ(withoutPassword("postgresql://holt:s3cret@db.example/holt"),
            "postgresql://holt:***@db.example/holt");
  EXPECT_EQ(withoutPassword("postgresql:///holt?host=/run/pg&password=s3cret&user=holt"),
            "postgresql:///holt?host=/run/pg&password=***&user=holt");
  EXPECT_EQ(withoutPassword("postgresql://holt@db.example/holt"),
            "postgresql://holt@db.example/holt");
  EXPECT_EQ(withoutPassword("/var/lib/holt-manager/holt-manager.db"),
            "/var/lib/holt-manager/holt-manager.db");
}

// ---- a manager serving from its configuration file
// -------------------------------------------------

class configuredManager {
 public:
  // Writes the configuration file with `storeLines` (data = ..., db = ...)
  // and a free loopback port, and starts `serve --config FILE`.
  std::string start(const std::string& storeLines) {
    holt::test::writeFile(conf(), "# written by the test\n" + storeLines +
                                      "listen = 127.0.0.1:0\nhead-timeout = 20\n");
    return proc_.start({"serve", "--config", conf()});
  }

  // An admin command as the admin runs it: the configuration file named
  // only by the environment, no --data, no --db.
  runResult admin(const std::vector<std::string>& args) const {
    runOptions o;
    o.closedStdin = true;
    o.timeoutSeconds = 60;
    o.env["HOLT_MANAGER_CONFIG"] = conf();
    return holt::test::runManager(args, o);
  }

  std::string conf() const { return dir_.file("holt-manager.conf"); }
  std::string dataDir() const { return dir_.file("data"); }
  const std::string& url() const { return proc_.url(); }

 private:
  tempDir dir_;
  managerProcess proc_;
};

std::string sshKey(const tempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  auto made = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", path});
  EXPECT_EQ(made.status, 0) << made.err;
  std::string line = holt::test::readFile(path + ".pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

struct enrolled {
  std::string deviceID;
  std::string token;
};

// Starts a pairing over the API, approves it with `approve CODE` (no
// --data, no --db) and collects the token.
enrolled enrol(const configuredManager& m, const tempDir& keys, const std::string& name) {
  std::string body = "{\"device_name\":" + holt::jsonQuote(name) +
                     ",\"public_key\":" + holt::jsonQuote(sshKey(keys, name)) + "}";
  auto started = callManager(m.url(), "POST", "/api/pairings/start", "", body);
  EXPECT_EQ(started.status, 200) << started.body << started.error;
  holt::pairingStart p;
  EXPECT_TRUE(holt::decodeJSON(started.body, p)) << started.body;
  auto approved = m.admin({"approve", p.Code});
  EXPECT_EQ(approved.status, 0) << approved.err;
  EXPECT_FALSE(contains(approved.err, unusedWarning)) << approved.err;
  auto polled = callManager(m.url(), "GET", "/api/pairings/status?id=" + p.PairingID, "");
  holt::pairingStatus st;
  EXPECT_TRUE(holt::decodeJSON(polled.body, st)) << polled.body;
  return {st.DeviceID, st.DeviceToken};
}

// What the admin commands do to the store that serves, as its clients see
// it through the API.
void adminCommandsActOnTheServingStore(const std::string& storeLines) {
  configuredManager m;
  ASSERT_EQ(m.start(storeLines), "");
  tempDir keys;

  // Settings change per request, for every manager on the store.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"allowed-users", "deploy,root"},
                                                        {"cert-validity", "120"},
                                                        {"default-region", "EU-DE"}}) {
    auto set = m.admin({"set", name, value});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, name + " = " + value + "\n");
    EXPECT_EQ(set.err.find(unusedWarning), std::string::npos) << set.err;
  }
  auto dev = enrol(m, keys, "laptop");
  ASSERT_FALSE(dev.token.empty());

  std::string server =
      "{\"name\":\"web1\",\"hostname\":\"web1.example\",\"default_user\":"
      "\"deploy\",\"host_key\":" +
      holt::jsonQuote(sshKey(keys, "host")) + "}";
  auto added = callManager(m.url(), "POST", "/api/servers", dev.token, server);
  ASSERT_EQ(added.status, 201) << added.body;
  holt::server web1;
  ASSERT_TRUE(holt::decodeJSON(added.body, web1));
  EXPECT_EQ(web1.Region, "EU-DE");
  auto cert = callManager(m.url(), "POST", "/api/certificates", dev.token, R"({"server":"web1"})");
  ASSERT_EQ(cert.status, 200) << cert.body;
  holt::certificate c;
  ASSERT_TRUE(holt::decodeJSON(cert.body, c));
  EXPECT_EQ(c.ExpiresAt - c.IssuedAt, 120);

  // Who has access to what.
  auto devices = m.admin({"device", "ls", "--json"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  EXPECT_TRUE(contains(devices.out, "\"id\":\"" + dev.deviceID + "\"")) << devices.out;
  EXPECT_TRUE(contains(devices.out, "\"owner\":\"laptop\",\"public_key\":")) << devices.out;
  EXPECT_TRUE(contains(devices.out, "\"needs_owner\":false")) << devices.out;
  EXPECT_TRUE(contains(devices.out, "\"role\":\"member\",\"status\":\"active\"")) << devices.out;
  auto servers = m.admin({"server", "ls", "--json"});
  ASSERT_EQ(servers.status, 0) << servers.err;
  EXPECT_TRUE(contains(servers.out, "\"name\":\"web1\"")) << servers.out;
  EXPECT_TRUE(contains(servers.out, "\"registered_by\":\"laptop\",\"registered_by_device\":\"" +
                                        dev.deviceID + "\""))
      << servers.out;
  auto serverText = m.admin({"server", "ls"});
  EXPECT_TRUE(contains(serverText.out, "deploy@web1.example")) << serverText.out;
  EXPECT_TRUE(contains(serverText.out, "by laptop")) << serverText.out;

  // Removals and revocations take effect for the serving manager at once.
  auto rm = m.admin({"server", "rm", "web1"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed server web1\n");
  EXPECT_EQ(callManager(m.url(), "GET", "/api/servers/web1", dev.token).status, 404);
  EXPECT_EQ(m.admin({"server", "rm", "web1"}).status, 1);
  auto revoke = m.admin({"device", "revoke", dev.deviceID});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "revoked device laptop (" + dev.deviceID + ")\n");
  EXPECT_EQ(callManager(m.url(), "GET", "/api/status", dev.token).status, 401);
  EXPECT_EQ(m.admin({"device", "revoke", "dev_nonesuch"}).status, 1);

  // Both went to the audit trail, as the API's do.
  auto trail = m.admin({"audit", "--json"});
  ASSERT_EQ(trail.status, 0) << trail.err;
  EXPECT_TRUE(contains(trail.out, "\"actor\":\"admin\"")) << trail.out;
  EXPECT_TRUE(contains(trail.out, "\"by\":\"command line\",\"device\":\"" + dev.deviceID +
                                      "\",\"device_name\":\"laptop\",\"event\":\"device.revoked\""))
      << trail.out;
  EXPECT_TRUE(contains(trail.out, "\"event\":\"server.deleted\",\"hostname\":\"web1.example\""))
      << trail.out;
  auto text = m.admin({"audit", "--user", "laptop"});
  EXPECT_TRUE(contains(text.out,
                       "server.deleted      by admin for laptop: actor_kind=admin-command "
                       "by=\"command line\" hostname=web1.example os_user=" +
                           holt::osUserName() + " port=22 server=web1"))
      << text.out;

  // get: every value and where it came from.
  auto all = m.admin({"get", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  for (const std::string& line :
       {std::string(R"({"name":"listen","source":"file","value":"127.0.0.1:0","where":")") +
            m.conf() + ":" + (storeLines.find('\n') == storeLines.size() - 1 ? "3" : "4") + "\"}",
        std::string(R"({"name":"head-timeout","source":"file","value":"20","where":")"),
        std::string(R"({"name":"max-connections-per-address","source":"default","value":"64"})"),
        std::string(R"({"name":"cert-validity","source":"store","value":"120"})"),
        std::string(R"({"name":"member-servers","source":"default","value":"true"})")}) {
    EXPECT_TRUE(contains(all.out, line)) << line << "\n" << all.out;
  }
  auto one = m.admin({"settings", "cert-validity"});
  EXPECT_EQ(one.out,
            holt::padRight("cert-validity", 28) + "  " + holt::padRight("120", 32) + "  (store)\n");
  auto listen = m.admin({"get", "listen"});
  EXPECT_TRUE(contains(listen.out, "(file " + m.conf() + ":")) << listen.out;
  auto overridden = m.admin({"get", "data", "--data", "/elsewhere"});
  EXPECT_TRUE(contains(overridden.out, "/elsewhere")) << overridden.out;
  EXPECT_TRUE(contains(overridden.out, "(command-line)")) << overridden.out;
}

TEST(ManagerAdminCommands, ActOnTheSQLiteStoreThatServes) {
  tempDir data;
  adminCommandsActOnTheServingStore("data = " + data.file("data") + "\n");
}

TEST(ManagerAdminCommands, ActOnThePostgresStoreThatServes) {
  std::string why;
  auto* cluster = holt::test::postgresCluster::shared(why);
  if (cluster == nullptr) GTEST_SKIP() << why;
  tempDir data;
  adminCommandsActOnTheServingStore("data = " + data.file("data") +
                                    "\ndb = " + cluster->newDatabase() + "\n");
}

// ---- stores no manager serves from
// ------------------------------------------------------

runResult manager(const std::vector<std::string>& args) {
  runOptions o;
  o.closedStdin = true;
  o.timeoutSeconds = 60;
  return holt::test::runManager(args, o);
}

TEST(ManagerAdminCommands, WarnOnAStoreNoManagerServesFrom) {
  tempDir tmp;
  std::string data = tmp.file("data");
  ASSERT_EQ(manager({"user", "add", "--data", data, "ops"}).status, 0);
  auto setServedAt = [&](int64_t at) {
    auto store = holt::managerd::Store::open(data + "/holt-manager.db");
    ASSERT_TRUE(store) << store.error().text;
    ASSERT_TRUE((*store)->setSetting(holt::managerd::servedAtKey, holt::itoa(at)));
  };
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct {
    std::optional<int64_t> servedAt;
    const char* warning;  // nullptr: none
  } cases[] = {
      {std::nullopt, "no manager has served from "},
      {now - 600, "in the last 5 minutes"},
      {now - 30, nullptr},
  };
  for (const auto& c : cases) {
    if (c.servedAt) setServedAt(*c.servedAt);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"set", "--data", data, "allowed-users", "root"},
          {"user", "ls", "--data", data},
          {"device", "ls", "--data", data},
          {"get", "--data", data, "allowed-users"}}) {
      auto r = manager(args);
      EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
      if (c.warning == nullptr) {
        EXPECT_FALSE(contains(r.err, unusedWarning)) << args[0] << ": " << r.err;
      } else {
        EXPECT_TRUE(contains(r.err, std::string("holt-manager: ") + unusedWarning)) << r.err;
        EXPECT_TRUE(contains(r.err, c.warning)) << args[0] << ": " << r.err;
        EXPECT_TRUE(contains(r.err, data + "/holt-manager.db")) << r.err;
      }
    }
  }
}

TEST(ManagerAdminCommands, RefuseAStoreMovedToPostgres) {
  std::string why;
  auto* cluster = holt::test::postgresCluster::shared(why);
  if (cluster == nullptr) GTEST_SKIP() << why;
  tempDir tmp;
  std::string data = tmp.file("data");
  std::string db = cluster->newDatabase();
  ASSERT_EQ(manager({"set", "--data", data, "allowed-users", "root"}).status, 0);
  auto moved = manager({"migrate", "--data", data, "--db", db});
  ASSERT_EQ(moved.status, 0) << moved.err;

  for (std::vector<std::string> args :
       {std::vector<std::string>{"set", "--data", data, "allowed-users", "deploy"},
        {"device", "ls", "--data", data},
        {"serve", "--data", data, "--listen", "127.0.0.1:0"},
        {"migrate", "--data", data, "--db", cluster->newDatabase()}}) {
    auto r = manager(args);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "was moved to postgresql:")) << r.err;
  }
  // The moved data answers where the configuration names it.
  tempDir conf;
  holt::test::writeFile(conf.file("m.conf"), "data = " + data + "\ndb = " + db + "\n");
  auto got = manager({"get", "--config", conf.file("m.conf"), "allowed-users"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(contains(got.out, "root")) << got.out;
}

// ---- what serve takes, and the file's errors on the command line
// ---------------------------------

TEST(ManagerCommandLine, ConfigurationErrorsNameTheFileAndLine) {
  tempDir tmp;
  holt::test::writeFile(tmp.file("bad.conf"), "data = " + tmp.file("d") + "\nlisten = nowhere\n");
  holt::test::writeFile(tmp.file("good.conf"), "data = " + tmp.file("d") + "\n");
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string message;
  } cases[] = {
      {{"serve", "--config", tmp.file("bad.conf")},
       {},
       1,
       tmp.file("bad.conf") + ":2: listen must be HOST:PORT"},
      {{"get"},
       {{"HOLT_MANAGER_CONFIG", tmp.file("bad.conf")}},
       1,
       tmp.file("bad.conf") + ":2: listen must be HOST:PORT"},
      {{"get"},
       {{"HOLT_MANAGER_CONFIG", tmp.file("missing.conf")}},
       1,
       "no configuration file " + tmp.file("missing.conf")},
      // The command line wins over the file, the file over the environment.
      {{"get", "listen", "--config", tmp.file("good.conf")},
       {{"HOLT_MANAGER_CONFIG", tmp.file("bad.conf")}},
       0,
       ""},
      {{"serve", "--config", tmp.file("good.conf"), "--listen", "nowhere"},
       {},
       2,
       "--listen must be HOST:PORT"},
      {{"user", "ls", "--config", tmp.file("good.conf"), "--json=maybe"},
       {},
       2,
       "invalid value \"maybe\" for option --json"},
  };
  for (const auto& c : cases) {
    runOptions o;
    o.closedStdin = true;
    o.env = c.env;
    auto r = holt::test::runManager(c.args, o);
    EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

// Options before the command, a store named on the command line, and what
// an admin command writes besides its result.
TEST(ManagerCommandLine, DoesWhatItSays) {
  tempDir tmp;
  // The file's store is a PostgreSQL nobody answers at.
  std::string conf = tmp.file("m.conf");
  holt::test::writeFile(conf, "data = " + tmp.file("file-data") +
                                  "\ndb = postgresql://holt@127.0.0.1:1/holt?connect_timeout=2\n");
  std::string data = tmp.file("data");
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error, "" for nothing at all
  } cases[] = {
      {{"--config", conf, "--data", data, "user", "add", "ops"}, 0, "added ops (member)", ""},
      {{"--config=" + conf, "user", "ls", "--data", data}, 0, "ops", ""},
      {{"--data=" + data, "--config", conf, "set", "cert-validity", "600"},
       0,
       "cert-validity = 600",
       ""},
      {{"--config", conf, "get", "db", "--data", data}, 0, "(command-line)", ""},
      {{"--config", conf, "--data", data, "audit"}, 0, "setting.changed", ""},
      {{"--json", "user", "ls"}, 2, "", "holt-manager: --json goes after the command"},
      {{"--config", conf}, 2, "", "holt-manager: missing command"},
  };
  for (const auto& c : cases) {
    auto r = manager(c.args);
    std::string what = holt::join(c.args, " ");
    EXPECT_EQ(r.status, c.status) << what << ": " << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.out)) << what << ": " << r.out;
    if (c.err.empty()) {
      // No audit record, no warning: the store is served from below.
      EXPECT_TRUE(r.err.empty() || contains(r.err, unusedWarning)) << what << ": " << r.err;
      EXPECT_FALSE(contains(r.err, "\"event\"")) << what << ": " << r.err;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << what << ": " << r.err;
    }
  }
  EXPECT_TRUE(holt::test::exists(data + "/holt-manager.db"));
  EXPECT_FALSE(holt::test::exists(tmp.file("file-data")));

  // The manager that serves logs them.
  managerProcess proc;
  ASSERT_EQ(proc.start(holt::test::serveArgs(data)), "");
  auto started = callManager(
      proc.url(), "POST", "/api/pairings/start", "",
      R"({"device_name":"laptop","public_key":)" + holt::jsonQuote(sshKey(tmp, "laptop")) + "}");
  EXPECT_EQ(started.status, 200) << started.body;
  auto stopped = proc.stop();
  EXPECT_TRUE(contains(stopped.err, "\"event\":\"pairing.started\"")) << stopped.err;
}

// The approval page gives the command the README gives: approve CODE as
// the manager's user, no --data.
TEST(ManagerCommandLine, TheApprovalPageNamesTheCommandOfTheReadme) {
  holt::managerd::pairing p;
  p.pageID = "page";
  p.code = "ABCD-1234";
  p.deviceName = "laptop";
  p.status = "pending";
  p.expiresAt = static_cast<int64_t>(std::time(nullptr)) + 120;
  auto page = holt::managerd::approvalPage(p, holt::managerd::defaultAccess::all);
  EXPECT_TRUE(contains(page.body, "<code>holt-manager approve ABCD-1234</code>")) << page.body;
  EXPECT_FALSE(contains(page.body, "--data")) << page.body;
  std::string readme = holt::test::readFile(std::string(HOLT_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(contains(readme, "`holt-manager approve CODE`"));
}

// default-access none: a person approved without rules reaches nothing
// until the setting or a rule says otherwise; the page and approve say so.
TEST(ManagerDefaultAccess, DecidesWhatANewPersonReaches) {
  configuredManager m;
  ASSERT_EQ(m.start("data = " + m.dataDir() + "\n"), "");
  auto set = m.admin({"set", "default-access", "none"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "default-access = none\n");
  EXPECT_EQ(m.admin({"set", "default-access", "some"}).status, 2);
  {
    auto store = holt::managerd::Store::open(m.dataDir() + "/holt-manager.db");
    ASSERT_TRUE(store) << store.error().text;
    holt::server s;
    s.Name = "db1";
    s.Hostname = "db1.example";
    s.Port = 22;
    s.DefaultUser = "root";
    s.HostKeyAlgorithm = "ssh-ed25519";
    s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIdb1";
    s.CreatedAt = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE((*store)->insertServer(s));
  }

  tempDir keys;
  std::string body =
      R"({"device_name":"laptop","public_key":)" + holt::jsonQuote(sshKey(keys, "laptop")) + "}";
  auto started = callManager(m.url(), "POST", "/api/pairings/start", "", body);
  ASSERT_EQ(started.status, 200) << started.body;
  holt::pairingStart p;
  ASSERT_TRUE(holt::decodeJSON(started.body, p)) << started.body;
  auto page = callManager(p.URL, "GET", "", "");
  EXPECT_TRUE(contains(page.body,
                       "Empty: a new member named after the device, who reaches no server until "
                       "an admin adds access rules (default-access none)."))
      << page.body;
  auto approved = m.admin({"approve", p.Code});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_TRUE(contains(approved.out,
                       "\nnew member laptop reaches no server until an admin adds access rules "
                       "(default-access none)\n"))
      << approved.out;
  auto polled = callManager(m.url(), "GET", "/api/pairings/status?id=" + p.PairingID, "");
  holt::pairingStatus st;
  ASSERT_TRUE(holt::decodeJSON(polled.body, st)) << polled.body;

  auto certificate = [&] {
    return callManager(m.url(), "POST", "/api/certificates", st.DeviceToken, R"({"server":"db1"})");
  };
  auto refused = certificate();
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(contains(refused.body, "default-access is none")) << refused.body;
  auto list = callManager(m.url(), "GET", "/api/servers", st.DeviceToken);
  EXPECT_EQ(list.status, 200);
  EXPECT_FALSE(contains(list.body, "db1")) << list.body;

  // A rule gives what it names; without rules, default-access all gives all.
  ASSERT_EQ(m.admin({"rule", "add", "laptop", "--servers", "name=db*", "--logins", "root"}).status,
            0);
  EXPECT_EQ(certificate().status, 200);
  auto rules = m.admin({"rule", "ls", "--json"});
  std::string id = rules.out.substr(rules.out.find("rule_"), 17);
  ASSERT_EQ(m.admin({"rule", "rm", id.substr(0, id.find('"'))}).status, 0);
  EXPECT_EQ(certificate().status, 403);
  ASSERT_EQ(m.admin({"set", "default-access", "all"}).status, 0);
  EXPECT_EQ(certificate().status, 200);
  auto got = m.admin({"get", "default-access"});
  EXPECT_TRUE(contains(got.out, "(store)")) << got.out;
}

// audit --since: ages, dates and words, and one line for a bad value.
TEST(ManagerAdminCommands, AuditSinceTakesAgesDatesAndWords) {
  tempDir tmp;
  std::string data = tmp.file("data");
  ASSERT_EQ(manager({"user", "add", "--data", data, "ops"}).status, 0);
  struct {
    std::string since;
    bool shows;  // the event of just now
  } good[] = {
      {"24h", true},         {"30m", true},   {"7d", true},         {"2w", true},
      {"yesterday", true},   {"today", true}, {"2000-01-01", true}, {"2000-01-01T00:00:00Z", true},
      {"2099-12-01", false}, {"0", true},
  };
  for (const auto& c : good) {
    auto r = manager({"audit", "--data", data, "--since", c.since});
    EXPECT_EQ(r.status, 0) << c.since << ": " << r.err;
    EXPECT_EQ(contains(r.out, "person.added"), c.shows) << c.since << ": " << r.out;
  }
  for (std::string bad : {"soon", "12x", "-5m", "2026-13-45", "99999999999999999999d", ""}) {
    auto r = manager({"audit", "--data", data, "--since", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(r.err.starts_with("holt-manager: --since \"" + bad + "\": give an age such as"))
        << r.err;
    EXPECT_EQ(holt::test::countOf(r.err, "\n"), 1u) << r.err;
  }
}

// audit-retention: ages and forever, a bad value refused; serve prunes
// what is older as it starts, and says so in the trail.
TEST(ManagerAdminCommands, ServePrunesTheAuditTrailByItsRetention) {
  tempDir tmp;
  std::string data = tmp.file("data");
  struct {
    std::string given;
    std::string stored;  // "" when refused
  } values[] = {
      {"365d", "365d"}, {"52w", "364d"}, {"48h", "2d"},     {"36h", "36h"}, {"forever", "forever"},
      {"0", "forever"}, {"1h", "1h"},    {"0d", ""},        {"3.5d", ""},   {"year", ""},
      {"12", ""},       {"5m", ""},      {"99999999w", ""},
  };
  for (const auto& v : values) {
    auto r = manager({"set", "--data", data, "audit-retention", v.given});
    if (v.stored.empty()) {
      EXPECT_EQ(r.status, 2) << v.given << ": " << r.out;
      EXPECT_TRUE(r.err.starts_with("holt-manager: audit-retention is an age such as 365d"))
          << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << v.given << ": " << r.err;
    EXPECT_EQ(r.out, "audit-retention = " + v.stored + "\n");
  }
  ASSERT_EQ(manager({"set", "--data", data, "audit-retention", "30d"}).status, 0);
  {
    auto st = holt::managerd::Store::open(data + "/holt-manager.db");
    ASSERT_TRUE(st) << st.error().text;
    const int64_t now = std::time(nullptr);
    for (int64_t days : {400, 31, 29}) {
      const std::string who = "p" + std::to_string(days);
      ASSERT_TRUE(
          (*st)->appendAudit({"old" + std::to_string(days), now - days * 86400, "person.added", who,
                              "admin", R"({"event":"person.added","person":")" + who + "\"}"}));
    }
  }
  managerProcess m;
  ASSERT_EQ(m.start(holt::test::serveArgs(data)), "");
  runResult trail;
  for (int i = 0; i < 60 && !contains(trail.out, "audit.pruned"); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    trail = manager({"audit", "--data", data, "--json"});
  }
  EXPECT_TRUE(contains(trail.out, R"("event":"audit.pruned")")) << trail.out;
  EXPECT_TRUE(contains(trail.out, R"("records":2)")) << trail.out;
  EXPECT_TRUE(contains(trail.out, R"("retention":"30d")")) << trail.out;
  EXPECT_FALSE(contains(trail.out, R"("person":"p400")")) << trail.out;
  EXPECT_FALSE(contains(trail.out, R"("person":"p31")")) << trail.out;
  EXPECT_TRUE(contains(trail.out, R"("person":"p29")")) << trail.out;
  EXPECT_TRUE(contains(m.log(), R"("event":"audit.pruned")")) << m.log();
}

// ---- the tests' managers never read the machine's configuration
// -----------------------------

// The configuration file a package could have installed: another store,
// and TLS files a manager on plain loopback HTTP cannot start with.
std::string hostileConfiguration(const tempDir& tmp) {
  return "data = " + tmp.file("machine-data") +
         "\nhead-timeout = 7\ntls-cert = /nonexistent/tls.crt\ntls-key = /nonexistent/tls.key\n";
}

// Runs in a mount namespace of its own where /etc is an overlay holding
// that file as /etc/holt-manager/holt-manager.conf, without the variable
// CTest sets: the test helpers alone keep the managers away from it.
// Returns 0, 77 when the overlay cannot be made, else 1; `out` says why.
int withMachineConfiguration(const tempDir& tmp, std::string& out) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    out = "no private mount namespace";
    return 77;
  }
  std::string options =
      "lowerdir=/etc,upperdir=" + tmp.file("upper") + ",workdir=" + tmp.file("work");
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    out = "no overlay over /etc";
    return 77;
  }
  ::mkdir("/etc/holt-manager", 0755);
  holt::test::writeFile(holt::managerd::defaultConfigFile, hostileConfiguration(tmp));
  ::unsetenv(holt::managerd::configFileVariable);

  // The file is in effect for a holt-manager that is not told otherwise.
  runOptions bare;
  bare.closedStdin = true;
  bare.env[holt::managerd::configFileVariable] = "";
  auto machine = holt::test::runManager({"get", "head-timeout"}, bare);
  if (!contains(machine.out, std::string("(file ") + holt::managerd::defaultConfigFile)) {
    out = "the machine's file is not in effect: " + machine.out + machine.err;
    return 1;
  }
  // The helpers' admin commands and managers read an empty one.
  auto got = manager({"get", "head-timeout"});
  if (got.status != 0 || !contains(got.out, "(default)")) {
    out = "get read the machine's file: " + got.out + got.err;
    return 1;
  }
  managerProcess proc;
  if (auto e = proc.start(holt::test::serveArgs(tmp.file("data"))); !e.empty()) {
    out = "serve read the machine's file: " + e;
    return 1;
  }
  if (!proc.url().starts_with("http://127.0.0.1:")) {
    out = "serve listens on " + proc.url();
    return 1;
  }
  auto added = manager({"user", "add", "--data", tmp.file("data"), "ops"});
  if (added.status != 0) {
    out = "user add: " + added.err;
    return 1;
  }
  if (holt::test::exists(tmp.file("machine-data"))) {
    out = "a manager used the machine's data directory";
    return 1;
  }
  return 0;
}

TEST(ManagerTestIsolation, AConfigurationFileOnTheMachineChangesNothing) {
  std::string why;
  if (!holt::test::canUnshareMount(why)) GTEST_SKIP() << why;
  tempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("upper").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.file("work").c_str(), 0700), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string out;
    int code = withMachineConfiguration(tmp, out);
    holt::test::writeFile(tmp.file("report"), out);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  std::string report = holt::test::readFile(tmp.file("report"));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << report;
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace
