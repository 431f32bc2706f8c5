// The real holt against the real holt-manager on loopback, for the commands
// that need no SSH server: the inventory views with their filters over
// servers registered through the API, and device listing and revocation
// with the refusal that follows, doctor included. No root needed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/json_write.h"
#include "testlib/json_view.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using e2e::describe;
using holt::test::callManager;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::run;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::tempDir;

// "%-Ns": pads on the right to N characters (all ASCII here).
std::string pad(const std::string& s, size_t n) {
  // The subtraction is on unsigned sizes, so the length test has to come first. A string of n or
  // more characters comes back whole, neither cut nor padded: pad("db1", 20) adds 17 spaces,
  // pad("db1", 3) none.
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

// gtest builds a new fixture object for each test, so the manager's store, holt's home and the
// keys start fresh every time. login() has to run before holt(), because it fills the options that
// holt() passes on.
class ManagerFlow : public ::testing::Test {
 protected:
  // Starts the manager with the store's settings given (name, value) and
  // logs in.
  void login(const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    // The settings go into the store before start(), so the manager runs with them from its first
    // request on.
    for (const auto& [name, value] : settings) {
      auto set = manager.admin("set", {name, value});
      ASSERT_EQ(set.status, 0) << set.err;
    }
    ASSERT_EQ(manager.start(), "");
    // Pairing below already runs with these options, so they are filled first. The home keeps
    // holt's state inside the temporary directory; closed input and the time limit keep a command
    // that waits for an answer from holding up the test.
    opts.home = home.path();
    opts.closedStdin = true;
    opts.timeoutSeconds = 60;
    auto r = holt::test::pairDevice(manager, home.path(), "e2e", opts);
    ASSERT_EQ(r.status, 0) << describe(r);
    // Read back from what pairing left in the home, so a test can call the API as the very device
    // that holt uses.
    token = holt::test::deviceToken(home.path());
    ASSERT_FALSE(token.empty());
  }

  // Name lookup before :: ignores functions, so holt::test::holt still finds the namespace from
  // inside a member that is itself called holt.
  runResult holt(const std::vector<std::string>& args) { return holt::test::holt(args, opts); }

  managerService manager;
  tempDir home, keys;
  runOptions opts;
  std::string token;
};

// The field order matters: the table of servers below fills this struct by position.
struct serverSpec {
  std::string name, hostname;
  int port;
  std::string user, provider, region;
  std::vector<std::string> tags;
};

TEST_F(ManagerFlow, InventoryViewsAndTheirFilters) {
  // A failed ASSERT inside login() only returns from login(). The wrapper turns that into an end
  // of the test, which could not go on without a manager and a token.
  ASSERT_NO_FATAL_FAILURE(login({{"default-region", "EU-DE"}}));

  // This has to run before the first registration. An empty inventory is a success with a message
  // on standard output, the same one that a filter matching nothing gives below.
  auto none = holt({"ls"});
  EXPECT_EQ(none.status, 0) << describe(none);
  EXPECT_EQ(none.out, "暂无纳管服务器\n");

  // Registered straight through the API, each with a host key of its own;
  // web2 gets the manager's default region.
  const std::vector<serverSpec> specs = {
      {"web1", "10.0.0.1", 22, "root", "lab", "US-CA", {"web", "prod"}},
      {"web2", "10.0.0.2", 2222, "admin", "lab", "", {"web"}},
      {"db1", "db.example.com", 22, "postgres", "cloud", "us-ny", {"db"}},
  };
  // Computed from the key files, by server name, so that the output of info is compared with a
  // value that did not come from the manager.
  std::map<std::string, std::string> fingerprints;
  for (const auto& s : specs) {
    const std::string key = keys.file(s.name);
    // The empty passphrase given with -N keeps ssh-keygen from asking for one; it writes the
    // private key to the path and the public key beside it with .pub added.
    ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    fingerprints[s.name] = e2e::fingerprintOf(key + ".pub");
    holt::json::objectWriter body;
    body.text("name", s.name);
    body.text("hostname", s.hostname);
    body.integer("port", s.port);
    body.text("default_user", s.user);
    body.text("provider", s.provider);
    // For web2 this sends an empty string rather than leaving the field out.
    body.text("region", s.region);
    body.text("description", "");
    body.text("host_key", e2e::keyLine(readFile(key + ".pub")));
    body.textList("tags", s.tags);
    auto r = callManager(manager.url(), "POST", "/api/servers", token, body.str());
    ASSERT_EQ(r.status, 201) << r.body << r.error;
  }

  // The four padded columns and their separators take 20+1+28+1+16+1+12+1 = 80 characters, so TAGS
  // starts right after the 80th. The last column has no padding and leaves no trailing spaces.
  const std::string header = pad("NAME", 20) + " " + pad("ADDRESS", 28) + " " + pad("USER", 16) +
                             " " + pad("REGION", 12) + " TAGS\n";
  // The port is shown even when it is 22, and a region keeps the letter case it was registered
  // with: db1 stays "us-ny" although filters ignore case.
  const std::map<std::string, std::string> rows = {
      {"web1", pad("web1", 20) + " " + pad("10.0.0.1:22", 28) + " " + pad("root", 16) + " " +
                   pad("US-CA", 12) + " web,prod\n"},
      {"web2", pad("web2", 20) + " " + pad("10.0.0.2:2222", 28) + " " + pad("admin", 16) + " " +
                   pad("EU-DE", 12) + " web\n"},
      {"db1", pad("db1", 20) + " " + pad("db.example.com:22", 28) + " " + pad("postgres", 16) +
                  " " + pad("us-ny", 12) + " db\n"},
  };
  // Rows come in the manager's order: by name.
  struct lsCase {
    std::vector<std::string> options;
    std::vector<std::string> names;
  };
  // Options given together narrow the result: the tag web picks web1 and web2, the region US picks
  // db1 and web1, and both at once leave web1.
  const std::vector<lsCase> cases = {
      {{}, {"db1", "web1", "web2"}},
      {{"--region", "us"}, {"db1", "web1"}},  // a country matches its subdivisions
      {{"--region", "US-NY"}, {"db1"}},       // any letter case
      {{"--tag", "web"}, {"web1", "web2"}},
      {{"--tag", "web", "--region", "US"}, {"web1"}},
      {{"--region", "eu"}, {"web2"}},  // the default region is a region
      {{"--tag", "nosuch"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ls"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The header is expected only above at least one row; without a match the message stands
    // alone.
    std::string want = c.names.empty() ? "暂无纳管服务器\n" : header;
    // at() throws for a name without a row, so a mistyped case fails instead of passing unnoticed.
    for (const auto& n : c.names) want += rows.at(n);
    auto r = holt(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, want) << testing::PrintToString(c.options);
  }

  // find searches name, host, provider, region, description and tags,
  // ignoring letter case.
  struct findCase {
    std::string text;
    // The whole of standard output. Unlike ls, find prints nothing at all when nothing matches,
    // and still ends with status 0.
    std::string want;
  };
  const std::string db1Line = pad("db1", 20) + " postgres@db.example.com:22 [db]\n";
  const std::string web1Line = pad("web1", 20) + " root@10.0.0.1:22 [web,prod]\n";
  const std::string web2Line = pad("web2", 20) + " admin@10.0.0.2:2222 [web]\n";
  // Each text hits a different field: EXAMPLE the host of db1, lab the provider, prod a tag, and
  // eu-de the region web2 got by default.
  for (const auto& c : std::vector<findCase>{{"EXAMPLE", db1Line},
                                             {"lab", web1Line + web2Line},
                                             {"prod", web1Line},
                                             {"eu-de", web2Line},
                                             {"nothing-like-it", ""}}) {
    auto r = holt({"find", c.text});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, c.want) << c.text;
  }

  auto info = holt({"info", "web1"});
  EXPECT_EQ(info.status, 0) << describe(info);
  // Tags are joined with a comma and a space here, where ls uses a bare comma.
  EXPECT_EQ(info.out,
            "名称: web1\n地址: 10.0.0.1:22\n用户: root\nProvider: lab\nRegion: US-CA\n"
            "标签: web, prod\nHost Key: ssh-ed25519\nFingerprint: " +
                fingerprints["web1"] + "\n");
  // An unknown name is an error with status 1, and standard output stays empty, so a script
  // reading it gets nothing.
  auto missing = holt({"info", "nosuch"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "holt: server not found: the manager holds no server named \"nosuch\"; list the "
            "servers with holt ls, or search with holt find TEXT\n");
  EXPECT_EQ(missing.out, "");

  auto doctor = holt({"doctor"});
  EXPECT_EQ(doctor.status, 0) << describe(doctor);
  // Only the end is compared, because the lines before it depend on the run; the count of 3 is the
  // three servers registered above.
  EXPECT_TRUE(doctor.out.ends_with("Control Plane: OK\n服务器清单: 3 台\n")) << doctor.out;
}

// Another device of the same person as the one logged in ("e2e"), paired
// straight through the API.
struct apiDevice {
  std::string id, token, fingerprint;
};

// The steps depend on each other: start yields a code and a pairing id, the admin approves the
// code, and only then does the status call carry the device's id and token. ASSERT needs a void
// function, so the checks here are EXPECTs and the function goes on after a failure.
apiDevice pairThroughAPI(const managerService& manager, const std::string& keyPath,
                         const std::string& name) {
  EXPECT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", keyPath}).status,
            0);
  holt::json::objectWriter body;
  body.text("device_name", name);
  body.text("public_key", e2e::keyLine(readFile(keyPath + ".pub")));
  // The token is empty because the new device has none until its pairing is approved.
  auto start = callManager(manager.url(), "POST", "/api/pairings/start", "", body.str());
  EXPECT_EQ(start.status, 200) << start.body << start.error;
  const jsonView started = jsonView::parse(start.body);
  // Approved for the user name that login() paired under, so that all the devices appear in one
  // person's listing.
  auto approved = manager.admin("approve", {"--user", "e2e", started.value("code", "")});
  EXPECT_EQ(approved.status, 0) << describe(approved);
  auto status = callManager(manager.url(), "GET",
                            "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
  const jsonView st = jsonView::parse(status.body);
  EXPECT_EQ(st.value("status", ""), "approved") << status.body;
  return {st.value("device_id", ""), st.value("device_token", ""),
          e2e::fingerprintOf(keyPath + ".pub")};
}

TEST_F(ManagerFlow, DevicesAreListedRevokedAndThenRefused) {
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string selfID =
      jsonView::parse(readFile(home.path() + "/.holtwarden/config.json")).value("device_id", "");
  const std::string selfFingerprint =
      e2e::fingerprintOf(home.path() + "/.holtwarden/device_ed25519.pub");
  apiDevice laptop = pairThroughAPI(manager, keys.file("laptop"), "laptop");
  apiDevice phone = pairThroughAPI(manager, keys.file("phone"), "phone");

  // The id, name and status columns with their separators take 38+1+20+1+9+1 = 70 characters
  // before the fingerprint.
  auto line = [](const std::string& id, const std::string& name, const std::string& status,
                 const std::string& fp) {
    return pad(id, 38) + " " + pad(name, 20) + " " + pad(status, 9) + " " + fp + "\n";
  };
  auto list = holt({"device", "ls"});
  EXPECT_EQ(list.status, 0) << describe(list);
  EXPECT_EQ(list.out, line(selfID, "e2e", "active", selfFingerprint) +
                          line(laptop.id, "laptop", "active", laptop.fingerprint) +
                          line(phone.id, "phone", "active", phone.fingerprint));

  auto revoke = holt({"device", "revoke", laptop.id});
  EXPECT_EQ(revoke.status, 0) << describe(revoke);
  EXPECT_EQ(revoke.out, "设备已撤销。\n");
  // The token stops working with the revocation itself. The laptop has no holt home in this test,
  // so its token is tried on the API directly.
  EXPECT_EQ(callManager(manager.url(), "GET", "/api/servers", laptop.token).status, 401);
  // A revoked device stays in the listing with its fingerprint, only its status changes; "list" is
  // accepted like "ls".
  list = holt({"device", "list"});
  EXPECT_NE(list.out.find(line(laptop.id, "laptop", "revoked", laptop.fingerprint)),
            std::string::npos)
      << list.out;

  auto unknown = holt({"device", "revoke", "no-such-device"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "holt: device not found\n");

  // The phone revokes this device: from then on every call of holt is
  // refused with the manager's answer and told to log in again (status 2),
  // doctor's included.
  auto cut = callManager(manager.url(), "POST", "/api/devices/" + selfID + "/revoke", phone.token);
  // Dividing by 100 accepts any 2xx status. It is an ASSERT because every check below rests on
  // this revocation.
  ASSERT_EQ(cut.status / 100, 2) << cut.status << cut.body << cut.error;
  // No server is registered in this test, so "info web1" shows that the refusal comes before the
  // lookup: an unknown name would end with status 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls"}, {"find", "web"}, {"info", "web1"}, {"device", "ls"}, {"sync"}}) {
    auto r = holt(args);
    EXPECT_EQ(r.status, 2) << args[0] << ": " << describe(r);
    EXPECT_EQ(
        r.err,
        "holt: the manager does not accept this device's token (unauthorized); run holt login\n")
        << args[0];
  }
  auto doctor = holt({"doctor"});
  // The results of the local checks stay on standard output while the refusal goes to standard
  // error, so the two are compared apart.
  EXPECT_EQ(doctor.status, 2);
  // The local checks pass (the configuration, the key, the three tools);
  // the manager refuses the token.
  EXPECT_TRUE(doctor.out.starts_with("本地配置: " + manager.url() + "\n设备私钥: OK\nssh: "))
      << doctor.out;
  EXPECT_NE(doctor.out.find("\nssh-keyscan: "), std::string::npos) << doctor.out;
  EXPECT_EQ(
      doctor.err,
      "holt: the manager does not accept this device's token (unauthorized); run holt login\n");
}

}  // namespace
