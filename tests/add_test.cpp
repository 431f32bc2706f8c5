// holt add, run as the real binary against a recording manager on loopback,
// with stand-ins for `ssh-keyscan` and `ssh` first on PATH that record their
// arguments and answer as each case scripts them. Flows against a real sshd
// live in tests/e2e. Every run gets a private TMPDIR, and after every run,
// whatever its outcome, no temporary known-hosts file may remain there.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "manager/records.h"
#include "state/config.h"
#include "support/clock.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

const std::string kHostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
const std::string kFingerprint = "SHA256:AyyRQ3b9ovhCl2qvmJfmrbxKE7O8aQn2aphiCqVx1F0";
// Differs from kFingerprint, which is all the changed-key row of RepeatRule needs.
const std::string kOtherFingerprint = "SHA256:YAHZL8WZUqF4+AwjiJbKHEeHI0Jb6r+EJYdNaT38fSQ";
// An address from a range reserved for documentation, so it does not belong to a real server.
const std::string kHost = "203.0.113.7";

// Carries no newline, so in the expected output the next line follows directly after the prompt.
const std::string kPrompt = "确认这是正确的服务器吗？请输入大写 YES：";
const std::string kBootstrapLine =
    "正在通过现有 SSH 凭据配置证书登录；如提示 sudo 密码，请输入远端用户的密码…\n";
const std::string kProbeLine = "正在申请测试证书并验证直连…\n";
const std::string kCancelled = "holt: 未确认 Host Key，已取消\n";

// Builds the line expected right after a successful scan. The port is printed even when it is 22.
std::string hostKeyLine(const std::string& port) {
  return "目标 " + kHost + ":" + port + " 的 SSH Host Key：ssh-ed25519 " + kFingerprint + "\n";
}
std::string doneLine(const std::string& name) {
  return "已纳管 " + name + "，可执行：holt ssh " + name + "\n";
}
std::string regionLine(const std::string& region) {
  return "已根据公网 IP 自动识别地区：" + region + "\n";
}

// The "binding" member of a request body; empty when there is none.
std::string bindingIn(const std::string& body) {
  // Takes the text up to the next quote without undoing JSON escapes, which is enough for the hex
  // value withoutBinding checks for. The fake manager uses it to echo a binding, and the cases use
  // it to compare bindings across requests.
  const std::string key = R"("binding":")";
  auto at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

// A registration body with its "binding" member taken out, which must be a
// fresh 32-digit hex text.
std::string withoutBinding(const std::string& body) {
  // The binding differs from run to run, so bodies can only be compared with a fixed text once it
  // is gone. The checks are EXPECT, so a malformed binding is reported and the comparison after it
  // still runs.
  const std::string binding = bindingIn(body);
  EXPECT_EQ(binding.size(), 32u) << body;
  EXPECT_EQ(binding.find_first_not_of("0123456789abcdef"), std::string::npos) << body;
  std::string out = body;
  // The trailing comma is part of what is removed, so this relies on another member following
  // "binding" in the body.
  const std::string member = R"("binding":")" + binding + R"(",)";
  if (auto at = out.find(member); at != std::string::npos) out.erase(at, member.size());
  return out;
}

class Add : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = writeLoggedInConfig(home, mgr.url());

    // ssh: call 1 is the bootstrap, call 2 the login probe; each keeps the
    // known-hosts file it was given, with that file's mode.
    bin.add("ssh", {"UserKnownHostsFile"});
    // ssh-keyscan: records its arguments, prints keyscan.out and exits with
    // keyscan.status.
    writeScript(bin.file("ssh-keyscan"),
                "log=" + bin.path() +
                    "\n"
                    "printf '%s\\0' \"$@\" > \"$log/keyscan.args\"\n"
                    "cat \"$log/keyscan.out\" 2>/dev/null\n"
                    "exit $(cat \"$log/keyscan.status\" 2>/dev/null || echo 0)\n");
    // Has the shape of real ssh-keyscan output, a comment line before the key. The known-hosts
    // contents expected later hold the key line alone, so the comment must be skipped.
    writeFile(bin.file("keyscan.out"),
              "# " + kHost + ":22 SSH-2.0-OpenSSH_9.2p1\n" + kHost + " " + kHostKey + "\n");

    // Describes the very server the scan reports, so an unchanged copy counts as the same host,
    // port and key. Cases alter single fields to create a conflict.
    stored.Name = "web1";
    stored.Hostname = kHost;
    stored.Port = 22;
    stored.DefaultUser = "root";
    stored.HostKey = kHostKey;
    stored.HostKeyFingerprint = kFingerprint;

    // The lock is held for the whole reply, so a record that a case swaps under the same lock is
    // seen either before or after the change, not halfway. Conditions are tried in order and an
    // unmatched request reaches the 404 at the end.
    mgr.onRequest([this](const recordedRequest& r) -> reply {
      std::lock_guard lock(mu);
      if (r.method == "GET" && r.target == "/api/ca/public-key") {
        return {200, R"({"public_key":"ssh-ed25519 AAAACAKEY holtwarden-ca\n"})"};
      }
      if (r.method == "POST" && r.target == "/api/servers/check") {
        return checkReply ? *checkReply : reply{204, ""};
      }
      if (r.method == "POST" && r.target == "/api/servers") {
        // A scripted error wins over any record, which is how a case gets the 409 or 500 after the
        // bootstrap has already run.
        if (registrationError) return *registrationError;
        // Works on a copy, so the binding echoed below does not stick to the stored record and
        // reach a later run.
        server s = registered;
        if (s.Name.empty()) s = stored;
        s.Binding = bindingIn(r.body);
        return {201, encodeJSON(s)};
      }
      // Follows the same switch as the record itself: while the name is unknown, binding it is
      // answered with 404 too.
      if (r.method == "POST" && r.target == "/api/servers/web1/binding" && storedAvailable) {
        server s = stored;
        s.Binding = bindingIn(r.body);
        return {200, encodeJSON(s)};
      }
      if (r.method == "GET" && r.target == "/api/servers/web1" && storedAvailable) {
        return {200, encodeJSON(stored)};
      }
      if (r.method == "POST" && r.target == "/api/certificates") {
        // Numbers the certificates so that a case can tell a newly issued one from an older file
        // by its text alone.
        ++issued;
        certificate c;
        c.Certificate = "cert-" + std::to_string(issued);
        c.Principal = "root";
        c.ExpiresAt = holt::unixNow() + 3600;
        return {200, encodeJSON(c)};
      }
      // Matches any server name, because a reply may rename the server and the client then reports
      // under the new name.
      if (r.method == "POST" && r.target.ends_with("/connected")) return {200, "{}"};
      if (r.method == "GET" && r.target == "/api/revocation-script?server=web1" &&
          revocationScript) {
        return *revocationScript;
      }
      // Also answers GET /api/servers/web1 while storedAvailable is false, which is how the
      // ordinary flow learns that the name is free.
      return {404, R"({"error":"server not found"})"};
    });
  }

  // The binary reads its configuration from disk, so a change to cfg has no effect until this is
  // called.
  void saveConfig() { writeConfig(home, cfg); }
  void onSSHCall(int n, const std::string& body) { bin.onCall("ssh", n, body); }
  int sshCalls() const { return bin.calls("ssh"); }
  std::vector<std::string> sshArgs(int n) const { return bin.args("ssh", n); }
  std::string sshFile(int n, const std::string& what) const { return bin.callFile("ssh", n, what); }
  // Lists requests in the order received since the last mgr.clear(), as "METHOD target", so a
  // single comparison checks both the order and the absence of extra requests.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : mgr.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Returns the first match. If there is none, the returned text names the missing request, so a
  // failed comparison explains itself.
  std::string bodyOf(const std::string& methodAndTarget) const {
    for (const auto& r : mgr.requests()) {
      if (r.method + " " + r.target == methodAndTarget) return r.body;
    }
    return "<no request " + methodAndTarget + ">";
  }

  // Runs holt add with the private TMPDIR, then checks that no temporary
  // known-hosts file was left there.
  runResult add(std::vector<std::string> words, const std::string& input = "",
                bool closedStdin = false) {
    words.insert(words.begin(), "add");
    auto r = holt(words, {.home = home.path(),
                          .input = input,
                          .closedStdin = closedStdin,
                          .pathPrefix = {bin.path()},
                          .env = {{"TMPDIR", tmp.path()}}});
    // Runs for successful and failed commands alike, so a case gets this check simply by calling
    // add(). EXPECT lets the result still be returned for the case's own checks.
    for (const auto& n : entries(tmp.path())) {
      EXPECT_FALSE(n.starts_with("holtwarden-known-")) << "left behind: " << n;
    }
    return r;
  }

  std::string stateDir() const { return home.file(".holtwarden"); }
  std::string knownHosts() const { return stateDir() + "/known_hosts"; }

  tempDir home;
  standinTools bin;
  tempDir tmp;
  // Its URL goes into the configuration SetUp writes, which is what leads the binary here.
  fakeManager mgr;
  cliConfig cfg;
  std::mutex mu;
  server stored;      // what GET /api/servers/web1 returns when available
  server registered;  // the registration reply; `stored` when left empty
  bool storedAvailable = false;
  std::optional<reply> registrationError;
  std::optional<reply> checkReply;        // POST /api/servers/check; 204 when unset
  std::optional<reply> revocationScript;  // GET /api/revocation-script; 404 when unset
  int issued = 0;
};

// Each row must fail with exactly one line on standard error and nothing on standard output. Rows
// differ in which check fires first: the usage and missing-name rows show that the shape of the
// command line is judged before host, user and port.
TEST_F(Add, ArgumentErrorsComeFirst) {
  struct row {
    std::vector<std::string> words;
    std::string err;
  } rows[] = {
      {{}, "usage: holt add [user@]host --name NAME"},
      {{"--name", "web1"}, "usage: holt add [user@]host --name NAME"},
      {{"-h"}, "usage: holt add [user@]host --name NAME"},
      {{"", "--yes"}, "usage: holt add [user@]host --name NAME"},
      {{"web1"}, "--name is required"},
      {{"root@"}, "--name is required"},
      {{"root@web1", "extra", "--name", "web1"}, "--name is required"},
      {{"root@", "--name", "web1"}, "invalid SSH host"},
      {{"root@web 1", "--name", "web1"}, "invalid SSH target"},
      {{"web1", "--name", "web1"}, "target must be user@host or provide --user"},
      // Hosts and users no server record may hold: refused before the scan,
      // so the CA is never installed for them.
      {{"root@*", "--name", "web1"}, "invalid SSH host"},
      {{"root@a,b", "--name", "web1"}, "invalid SSH host"},
      {{"root@!x", "--name", "web1"}, "invalid SSH host"},
      {{"root@[2001:db8::1]", "--name", "web1"}, "invalid SSH host"},
      {{"root@x$(id)", "--name", "web1"}, "invalid SSH host"},
      {{"root@web1:2222", "--name", "web1"}, "invalid SSH host"},
      {{"root@-oProxyCommand=x", "--name", "web1"}, "invalid SSH host"},
      {{"%u@web1", "--name", "web1"}, "invalid SSH target"},
      {{"o'neil@web1", "--name", "web1"}, "invalid SSH target"},
      {{"web1", "--name", "web1", "--user", "-oProxyCommand=x"}, "invalid SSH target"},
      {{"web1", "--name", "web1", "--user", "a\u00a0b"}, "invalid SSH target"},
      {{"root@web1", "--name", "web1", "--port", "x"},
       "invalid value \"x\" for flag -port: parse error"},
      {{"root@web1", "--name", "web1", "--bogus"}, "flag provided but not defined: -bogus"},
      // Ports no tool may get, and texts the manager would refuse to store.
      {{"root@web1", "--name", "web1", "--port", "-1"},
       "invalid SSH port -1: a port is 1 to 65535"},
      {{"root@web1", "--name", "web1", "--port", "0"}, "invalid SSH port 0: a port is 1 to 65535"},
      {{"root@web1", "--name", "web1", "--port", "65536"},
       "invalid SSH port 65536: a port is 1 to 65535"},
      {{"root@web1", "--name",
        "web\x1b"
        "1"},
       "invalid --name \"web\\x1b1\": holds control characters the manager refuses"},
      {{"root@web1", "--name", "web1", "--tags", "a,b\u202ec"},
       "invalid --tags \"b\\u202ec\": holds control characters the manager refuses"},
  };
  for (const auto& r : rows) {
    auto res = add(r.words);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "holt: " + r.err + "\n");
  }
  // Nothing is cleared between rows, so one look at the end covers them all: a single row that
  // reached the manager, the scan or ssh would show here.
  EXPECT_TRUE(mgr.requests().empty());
  EXPECT_FALSE(exists(bin.file("keyscan.args")));
  EXPECT_EQ(sshCalls(), 0);
}

TEST_F(Add, NotLoggedInStopsBeforeTheScan) {
  // Changes only the copy in memory; saveConfig() makes the binary see a configuration without a
  // token.
  cfg.DeviceToken.clear();
  saveConfig();
  auto r = add({"root@" + kHost, "--name", "web1", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "holt: not logged in; run holt login first\n");
  EXPECT_FALSE(exists(bin.file("keyscan.args")));
}

// Follows a successful run from end to end: the scan, the bootstrap session, the registration, the
// certificate, the probe and what is left on disk. The other cases vary one part of this sequence.
TEST_F(Add, WholeFlowWithYes) {
  // Standard input is never read with --yes: the bootstrap gets all of it.
  onSSHCall(1, "cat > \"$log/ssh.1.stdin\"\n");
  auto r = add({"--yes", "root@" + kHost, "--name", "web1"}, "hello\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, hostKeyLine("22") + kBootstrapLine + kProbeLine + doneLine("web1"));
  EXPECT_EQ(sshFile(1, "stdin"), "hello\n");

  EXPECT_EQ(
      splitNUL(readFile(bin.file("keyscan.args"))),
      (std::vector<std::string>{"-4", "-T", "10", "-p", "22", "-t", "ed25519,ecdsa,rsa", kHost}));
  // An ASSERT, because the code below reads the arguments of calls 1 and 2.
  ASSERT_EQ(sshCalls(), 2);

  // The bootstrap: a private temporary known-hosts file with the one line.
  auto boot = sshArgs(1);
  // Guards the fixed indexes below: eight leading options, then "-o" with the known-hosts option,
  // "--", the target and the remote command make 13.
  ASSERT_EQ(boot.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(boot.begin(), boot.begin() + 8),
            (std::vector<std::string>{"-tt", "-x", "-p", "22", "-o", "ConnectTimeout=10", "-o",
                                      "StrictHostKeyChecking=yes"}));
  const std::string prefix = "UserKnownHostsFile=" + tmp.path() + "/holtwarden-known-";
  EXPECT_TRUE(boot[9].starts_with(prefix)) << boot[9];
  // Something must follow the prefix, so the temporary file has a suffix of its own and not just a
  // fixed name.
  EXPECT_GT(boot[9].size(), prefix.size());
  // ssh stops reading options at "--", so the target after it cannot be taken for one.
  EXPECT_EQ(boot[10], "--");
  EXPECT_EQ(boot[11], "root@" + kHost);
  EXPECT_TRUE(boot[12].starts_with("bash -c '")) << boot[12];
  EXPECT_EQ(sshFile(1, "UserKnownHostsFile"), kHost + " " + kHostKey + "\n");
  EXPECT_EQ(sshFile(1, "UserKnownHostsFile.mode"), "600\n");

  // The probe: the private known-hosts file and the new certificate.
  auto probe = sshArgs(2);
  ASSERT_GE(probe.size(), 3u);
  // Only the last three arguments are tied to a position. The options are searched for, so their
  // order may change without breaking the case.
  EXPECT_EQ(std::vector<std::string>(probe.end() - 3, probe.end()),
            (std::vector<std::string>{"--", "root@" + kHost, "true"}));
  EXPECT_NE(std::find(probe.begin(), probe.end(), "UserKnownHostsFile=" + knownHosts()),
            probe.end());
  EXPECT_NE(std::find(probe.begin(), probe.end(),
                      "CertificateFile=" + stateDir() + "/cert/web1-root-cert.pub"),
            probe.end());
  // The temporary file served the bootstrap only; by the end the same line is pinned in the
  // lasting known-hosts file.
  EXPECT_EQ(readFile(knownHosts()), kHost + " " + kHostKey + "\n");

  // The name is asked for first, then whether this device may register
  // it, before anything changes on the server.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/servers/web1", "POST /api/servers/check",
                                                 "GET /api/ca/public-key", "POST /api/servers",
                                                 "POST /api/certificates",
                                                 "POST /api/servers/web1/connected"}));
  // The check must carry the same body as the later registration, binding included, so that the
  // manager judges exactly what it will be asked to store.
  EXPECT_EQ(bodyOf("POST /api/servers/check"), bodyOf("POST /api/servers"));
  // The binding the bootstrap installed is the one registered.
  EXPECT_NE(
      sshArgs(1).back().find("binding='\\''" + bindingIn(bodyOf("POST /api/servers")) + "'\\''"),
      std::string::npos);
  EXPECT_EQ(
      withoutBinding(bodyOf("POST /api/servers")),
      R"({"default_user":"root","description":"","host_key":")" + kHostKey +
          R"(","hostname":"203.0.113.7","name":"web1","port":22,"provider":"","region":"","tags":[]})");
  EXPECT_EQ(bodyOf("POST /api/certificates"), R"({"server":"web1"})");
  // Read back from disk, since the next holt command finds the certificate through this file and
  // not through memory.
  auto saved = decodeCLIConfig(readFile(stateDir() + "/config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Certs.at("web1").Path, stateDir() + "/cert/web1-root-cert.pub");
}

// The answer must be YES in capitals. White space around it is ignored, and so is a missing final
// newline, but other spellings, a blank line or a closed input cancel. Only the first line counts,
// so "NO" followed by "YES" is a refusal.
TEST_F(Add, ConfirmationAnswers) {
  struct row {
    std::string input;
    bool closed;
    bool goesOn;
  } rows[] = {
      {"YES\n", false, true},      {"  YES \t\n", false, true}, {"YES", false, true},
      {"YES\r\n", false, true},    {"yes\n", false, false},     {"Y\n", false, false},
      {"Yes\n", false, false},     {"\n", false, false},        {"", true, false},
      {"NO\nYES\n", false, false}, {"YE S\n", false, false},
  };
  // The call log is not reset between rows, so the expected total grows by two, bootstrap and
  // probe, for each accepted answer and stays put for a refusal.
  int calls = 0;
  for (const auto& r : rows) {
    // Without this, the requests of an earlier accepted row would break the check that a refusal
    // sends none.
    mgr.clear();
    auto res = add({"root@" + kHost, "--name", "web1"}, r.input, r.closed);
    SCOPED_TRACE(r.input);
    if (r.goesOn) {
      calls += 2;
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(res.out,
                hostKeyLine("22") + kPrompt + kBootstrapLine + kProbeLine + doneLine("web1"));
      EXPECT_EQ(res.err, "");
    } else {
      EXPECT_EQ(res.status, 1);
      EXPECT_EQ(res.out, hostKeyLine("22") + kPrompt);
      EXPECT_EQ(res.err, kCancelled);
      EXPECT_TRUE(mgr.requests().empty()) << "nothing happens after a refusal";
    }
    EXPECT_EQ(sshCalls(), calls);
  }
}

// Reading the answer must not take more than its own line from standard input. ssh inherits that
// input, and anything read ahead would be lost to the remote side, where sudo may ask for a
// password.
TEST_F(Add, ConfirmationReadsOneLineOnly) {
  onSSHCall(1, "cat > \"$log/ssh.1.stdin\"\n");
  auto r = add({"root@" + kHost, "--name", "web1"}, "YES\nfor the remote side\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sshFile(1, "stdin"), "for the remote side\n");
}

// Adding a server twice succeeds only if the stored record has the same host, port and key.
// Conflicting records stop the run at the first request. A record that cannot be read goes on to
// the registration, which is answered with 409.
TEST_F(Add, RepeatRule) {
  registrationError = reply{409, R"({"error":"server already exists"})"};
  storedAvailable = true;
  const std::string failed = "holt: 远端已安装 CA，但平台记录失败：server already exists\n";
  // A record of that name held for another host, port or key is found by
  // the read that comes before any change on the server.
  struct row {
    std::string name;
    std::function<void(server&)> change;
    bool available;
    bool goesOn;
    std::string err;  // empty: the repeat rule's own failure
  } rows[] = {
      {"same host, port and key", [](server&) {}, true, true, ""},
      {"changed host key", [](server& s) { s.HostKeyFingerprint = kOtherFingerprint; }, true, false,
       "holt: the manager already holds \"web1\" at this address with another host key (" +
           kOtherFingerprint +
           "); if the server's key was changed on purpose, holt remove it first, then add it "
           "again; nothing was changed on 203.0.113.7\n"},
      {"other host", [](server& s) { s.Hostname = "203.0.113.8"; }, true, false,
       "holt: the manager already holds a server named \"web1\" at 203.0.113.8:22; choose "
       "another --name, or holt remove it first; nothing was changed on 203.0.113.7\n"},
      {"other port", [](server& s) { s.Port = 2222; }, true, false,
       "holt: the manager already holds a server named \"web1\" at 203.0.113.7:2222; choose "
       "another --name, or holt remove it first; nothing was changed on 203.0.113.7\n"},
      {"record cannot be fetched", [](server&) {}, false, false, ""},
  };
  int calls = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(knownHosts().c_str());
    // The positions in t below count from the start of this row's run, so requests from earlier
    // rows must be gone.
    mgr.clear();
    {
      std::lock_guard lock(mu);
      // Starts from an empty record, so a field changed by the previous row does not leak into
      // this one.
      stored = server{};
      stored.Name = "web1";
      stored.Hostname = kHost;
      stored.Port = 22;
      stored.DefaultUser = "admin";  // the probe follows the stored record
      stored.HostKey = kHostKey;
      stored.HostKeyFingerprint = kFingerprint;
      r.change(stored);
      storedAvailable = r.available;
    }
    auto res = add({"root@" + kHost, "--name", "web1", "--yes"});
    auto t = targets();
    // An ASSERT, because t[0] is read next.
    ASSERT_GE(t.size(), 1u);
    EXPECT_EQ(t[0], "GET /api/servers/web1");
    if (!r.err.empty()) {
      EXPECT_EQ(res.status, 1);
      EXPECT_EQ(res.err, r.err);
      EXPECT_EQ(res.out, hostKeyLine("22"));
      // The single request is the lookup of the name, so the conflict was found before the manager
      // was asked for anything else.
      EXPECT_EQ(t.size(), 1u) << "no CA key fetched, nothing registered";
      EXPECT_EQ(sshCalls(), calls) << "no bootstrap";
      continue;
    }
    if (r.available) {
      // A server registered before bindings is brought over: the manager
      // learns the binding the bootstrap installed.
      EXPECT_EQ(
          std::vector<std::string>(t.begin(), t.begin() + std::min<size_t>(t.size(), 4)),
          (std::vector<std::string>{"GET /api/servers/web1", "POST /api/servers/check",
                                    "GET /api/ca/public-key", "POST /api/servers/web1/binding"}));
      // The same binding must be announced in the check and stored afterwards; a new one made in
      // between would not match what the bootstrap installed.
      EXPECT_EQ(bindingIn(bodyOf("POST /api/servers/web1/binding")),
                bindingIn(bodyOf("POST /api/servers/check")));
    } else {
      // After the 409 the client reads the record again to see whether it is the same server. That
      // read fails here too, so the registration error stands.
      ASSERT_GE(t.size(), 5u);
      EXPECT_EQ(t[3], "POST /api/servers");
      EXPECT_EQ(t[4], "GET /api/servers/web1");
    }
    if (r.goesOn) {
      // Advances past bootstrap and probe, so calls is now the number of the latest ssh call, the
      // probe, and can index sshArgs below.
      calls += 2;
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(res.out, hostKeyLine("22") + kBootstrapLine + kProbeLine + doneLine("web1"));
      EXPECT_EQ(sshArgs(calls).back(), "true");
      // The argument before the command is the login target. The command line said root, so admin
      // can only come from the stored record.
      EXPECT_EQ(sshArgs(calls).end()[-2], "admin@" + kHost);
      EXPECT_EQ(readFile(knownHosts()), kHost + " " + kHostKey + "\n");
    } else {
      // The bootstrap had already run when the registration failed, so one more session is
      // counted, but no probe.
      calls += 1;
      EXPECT_EQ(res.status, 1);
      EXPECT_EQ(res.err, failed);
      EXPECT_EQ(res.out, hostKeyLine("22") + kBootstrapLine);
      EXPECT_EQ(t.size(), 5u) << "no certificate after a failed registration";
      // The host key is pinned only after the manager accepted the server. The file was removed at
      // the top of the loop, so an earlier row cannot have left it.
      EXPECT_FALSE(exists(knownHosts()));
    }
    EXPECT_EQ(sshCalls(), calls);
  }
}

// Asking the manager first means a refusal costs nothing: no CA key is fetched and no session is
// opened. Both a clear refusal and a manager that lacks the route must end this way, and each
// message must say that the server is unchanged.
TEST_F(Add, RefusedCheckStopsBeforeTheServerIsTouched) {
  struct row {
    std::string name;
    reply answer;
    std::string err;
  } rows[] = {
      {"members may not register",
       reply{403, R"({"error":"only an admin may register servers on this manager"})"},
       "holt: only an admin may register servers on this manager; nothing was changed on " + kHost +
           "\n"},
      {"manager without the check", reply{404, R"({"error":"not found"})"},
       "holt: not found; this holt-manager predates server bindings: upgrade it before adding "
       "servers; nothing was changed on " +
           kHost + "\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    mgr.clear();
    checkReply = r.answer;
    auto res = add({"root@" + kHost, "--name", "web1", "--yes"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"GET /api/servers/web1", "POST /api/servers/check"}));
    // Calls add up over the rows, so zero holds for every run so far.
    EXPECT_EQ(sshCalls(), 0) << "no bootstrap";
  }
}

TEST_F(Add, ProbeWaitsWhileSshdReloads) {
  // The probe's first two connections are refused, as while sshd reloads;
  // a refused login is never tried again.
  onSSHCall(2,
            "echo 'ssh: connect to host 203.0.113.7 port 22: Connection refused' >&2\nexit 255\n");
  onSSHCall(3, "echo 'Connection closed by 203.0.113.7 port 22' >&2\nexit 255\n");
  auto r = add({"root@" + kHost, "--name", "web1", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One bootstrap, two failed probes and a third probe that no script overrides and that therefore
  // succeeds.
  EXPECT_EQ(sshCalls(), 4);
  EXPECT_TRUE(r.out.ends_with(doneLine("web1")));

  // Restarts the numbering, so that call 2 is again the first probe of the next run.
  bin.reset("ssh");
  onSSHCall(2, "echo 'root@203.0.113.7: Permission denied (publickey).' >&2\nexit 255\n");
  r = add({"root@" + kHost, "--name", "web1", "--yes"});
  EXPECT_EQ(r.status, 1);
  // One bootstrap and a single probe. Permission denied is a final answer, and repeating it could
  // not help.
  EXPECT_EQ(sshCalls(), 2);
}

// The scan's own error text decides the hint at the end of the line. Each row supplies one kind of
// failure and expects the exit status, the tool's message if it gave one, the general advice and
// then the specific cause.
TEST_F(Add, ScanFailuresSayWhyNoKeyCame) {
  const std::string advice = "; 请检查目标 VPS 的 SSH 端口、防火墙和本机到目标的网络连通性";
  struct row {
    std::string name, stderrText;
    std::string err;
  } rows[] = {
      {"nothing listens", "",
       "ssh-keyscan failed: exit status 1" + advice + " (" + kHost +
           ":22 refused the connection: nothing listens on port 22 (check --port and that sshd "
           "runs))"},
      {"no such name", "getaddrinfo " + kHost + ": Name or service not known",
       "ssh-keyscan failed: exit status 1 (getaddrinfo " + kHost + ": Name or service not known)" +
           advice + " (" + kHost + " does not resolve: check the host name)"},
      {"not an SSH server", kHost + ": Connection closed by remote host",
       "ssh-keyscan failed: exit status 1 (" + kHost + ": Connection closed by remote host)" +
           advice + " (" + kHost +
           ":22 closed the connection before sending a host key: is it an SSH server?)"},
  };
  writeFile(bin.file("keyscan.status"), "1");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    writeScript(bin.file("ssh-keyscan"), "printf '%s\\n' '" + r.stderrText + "' >&2\nexit 1\n");
    // printf would still print a newline for an empty text, so this row gets a script that writes
    // nothing at all.
    if (r.stderrText.empty()) writeScript(bin.file("ssh-keyscan"), "exit 1\n");
    auto res = add({"root@" + kHost, "--name", "web1", "--yes"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "holt: " + r.err + "\n");
  }
  EXPECT_TRUE(mgr.requests().empty());
  EXPECT_EQ(sshCalls(), 0);
}

TEST_F(Add, RegistrationErrorWithoutMessageUsesStatusText) {
  // The body is plain text without an "error" member, so the message has to fall back to the
  // status code and its standard name.
  registrationError = reply{500, "oops", "text/plain"};
  auto r = add({"root@" + kHost, "--name", "web1", "--yes"});
  EXPECT_EQ(r.status, 1);
  // A manager that failed: the line says so and what to do.
  EXPECT_EQ(r.err,
            "holt: 远端已安装 CA，但平台记录失败：500 Internal Server Error (the manager failed to "
            "answer this request; try again, and if it keeps failing, ask the manager's admin)\n");
}

// The notice appears when the user gave no region, or only white space, and the record came back
// with one. The blank value is still sent as typed. With a real --region, or an empty region in
// the record, nothing is printed.
TEST_F(Add, RegionNotice) {
  struct row {
    std::vector<std::string> extra;
    std::string recordRegion;
    bool shown;
    // Written as it appears inside the JSON body, which is why the tab in the third row is a
    // backslash and a t.
    std::string sentRegion;
  } rows[] = {
      {{}, "eu-west", true, ""},
      {{"--region", "  "}, "eu-west", true, "  "},
      {{"--region", " \t"}, "eu-west", true, " \\t"},
      {{"--region", "eu"}, "eu-west", false, "eu"},
      {{}, "", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.recordRegion + "/" + std::to_string(r.extra.size()));
    mgr.clear();
    {
      // Taken because the manager's handler reads registered under the same lock.
      std::lock_guard lock(mu);
      registered = stored;
      registered.Region = r.recordRegion;
    }
    std::vector<std::string> words{"root@" + kHost, "--name", "web1", "--yes"};
    words.insert(words.end(), r.extra.begin(), r.extra.end());
    auto res = add(words);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, hostKeyLine("22") + kBootstrapLine +
                           (r.shown ? regionLine(r.recordRegion) : "") + kProbeLine +
                           doneLine("web1"));
    EXPECT_NE(bodyOf("POST /api/servers").find(R"("region":")" + r.sentRegion + "\""),
              std::string::npos);
  }
}

TEST_F(Add, ManagerTextIsEscapedForTheTerminal) {
  registered = stored;
  registered.Name = "web1\u2066x";
  registered.Region = "eu\u202ewest";
  auto r = add({"root@" + kHost, "--name", "web1", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, hostKeyLine("22") + kBootstrapLine + regionLine("eu\\u202ewest") + kProbeLine +
                       doneLine("web1\\u2066x"));
}

TEST_F(Add, ARecordOpenSSHCannotTakeStopsBeforeThePin) {
  registered = stored;
  // In a known-hosts file "*" is a pattern that matches any host, so pinning it would apply the
  // key far beyond this server.
  registered.Hostname = "*";
  auto r = add({"root@" + kHost, "--name", "web1", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "holt: server \"web1\": invalid hostname \"*\": not a host name or IP address\n");
  // The bootstrap comes before the registration whose reply holds the bad name, so one call is
  // expected and the run stops there.
  EXPECT_EQ(sshCalls(), 1) << "no probe";
  EXPECT_FALSE(exists(knownHosts()));
}

// After registration the manager's record is what counts: its name and login are used in the final
// line, the certificate request, the connected report and the probe. The registration itself still
// carries the name from the command line.
TEST_F(Add, RecordNameUserAndOptionsReachTheirPlaces) {
  registered = stored;
  registered.Name = "web1-prod";
  registered.DefaultUser = "admin";
  auto r = add({"root@" + kHost, "--user", "admin", "--name", "web1", "--yes", "--provider", "acme",
                "--description", "front <1>", "--tags", "a , ,b ,a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, hostKeyLine("22") + kBootstrapLine + kProbeLine + doneLine("web1-prod"));
  EXPECT_EQ(sshArgs(1)[11], "admin@" + kHost) << "--user wins over the target's user";
  EXPECT_EQ(
      withoutBinding(bodyOf("POST /api/servers")),
      R"({"default_user":"admin","description":"front \u003c1\u003e","host_key":")" + kHostKey +
          R"(","hostname":"203.0.113.7","name":"web1","port":22,"provider":"acme","region":"","tags":["a","b","a"]})");
  EXPECT_EQ(bodyOf("POST /api/certificates"), R"({"server":"web1-prod"})");
  EXPECT_EQ(targets().back(), "POST /api/servers/web1-prod/connected");
  EXPECT_EQ(sshArgs(2).end()[-2], "admin@" + kHost);
}

TEST_F(Add, PortAppearsEverywhere) {
  // The reply must carry the port as well, because the pin and the probe follow the record and not
  // the command line.
  registered = stored;
  registered.Port = 2222;
  auto r = add({"root@" + kHost, "--name", "web1", "--port", "2222"}, "YES\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, hostKeyLine("2222") + kPrompt + kBootstrapLine + kProbeLine + doneLine("web1"));
  // OpenSSH writes a host on a port other than 22 as [host]:port; for 22 it is the bare host, as
  // in the other cases.
  const std::string line = "[" + kHost + "]:2222 " + kHostKey;
  EXPECT_EQ(sshFile(1, "UserKnownHostsFile"), line + "\n");
  EXPECT_EQ(readFile(knownHosts()), line + "\n");
  EXPECT_EQ(splitNUL(readFile(bin.file("keyscan.args")))[4], "2222");
  EXPECT_EQ(sshArgs(1)[3], "2222");
  EXPECT_EQ(sshArgs(2)[1], "2222");
  EXPECT_NE(bodyOf("POST /api/servers").find(R"("port":2222)"), std::string::npos);
}

// A probe with an old certificate would prove nothing about the CA just installed. The planted
// certificate is still valid for an hour, so a client that trusted its cache would skip the
// request and issued would stay 0.
TEST_F(Add, CachedCertificateIsNeverUsedForTheProbe) {
  ASSERT_EQ(::mkdir((stateDir() + "/cert").c_str(), 0700), 0);
  const std::string path = stateDir() + "/cert/web1-root-cert.pub";
  writeFile(path, "old", 0600);
  cfg.Certs["web1"] = certCache{path, "root", holt::unixNow() + 3600};
  saveConfig();
  auto r = add({"root@" + kHost, "--name", "web1", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(issued, 1);
  // The new certificate takes the place of the old one under the same path.
  EXPECT_EQ(readFile(path), "cert-1");
}

// Stops the command at different points: before a session exists, during the bootstrap, on an
// interrupt and at the probe. The check for leftovers is the one in add(); the rows confirm that
// each run really ended where intended.
TEST_F(Add, FailuresLeaveNoTemporaryFile) {
  struct row {
    std::string name;
    std::function<void()> arrange;
    std::string err;
    int sshCalls;
  } rows[] = {
      {"scan finds nothing", [&] { writeFile(bin.file("keyscan.out"), ""); },
       "没有获取到 SSH Host Key", 0},
      {"bootstrap fails", [&] { onSSHCall(1, "echo 'Permission denied' >&2; exit 255\n"); },
       "exit status 255", 1},
      // Ctrl-C while ssh owns the console: holt ignores it, ssh ends, and the
      // command unwinds normally.
      {"bootstrap interrupted", [&] { onSSHCall(1, "kill -INT $PPID; exit 130\n"); },
       "exit status 130", 1},
      // A refused certificate right after the bootstrap: sshd still runs its
      // old configuration, and the line says how to reload it.
      {"probe fails",
       [&] { onSSHCall(2, "echo 'Permission denied (publickey).' >&2; exit 255\n"); },
       "Certificate 登录测试失败：exit status 255: Permission denied (publickey).; sshd on " +
           kHost +
           " has probably not reloaded its configuration (the remote script could not reload "
           "it); reload it there with: sudo kill -HUP \"$(cat /run/sshd.pid)\" then run holt "
           "ssh web1",
       2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Drops the previous row's ssh script and call count, so r.sshCalls counts this run alone.
    bin.reset("ssh");
    // Restores a usable scan result, which the first row empties.
    writeFile(bin.file("keyscan.out"), kHost + " " + kHostKey + "\n");
    r.arrange();
    auto res = add({"root@" + kHost, "--name", "web1", "--yes"});
    EXPECT_EQ(res.status, 1);
    // Compares the end only, since text that ssh printed itself may come before the final line.
    EXPECT_TRUE(res.err.ends_with("holt: " + r.err + "\n")) << res.err;
    EXPECT_EQ(sshCalls(), r.sshCalls);
  }
}

// A failed bootstrap keeps ssh's error as the final line, after one line
// naming the likely cause; --user replacing the target's user is said
// before anything runs.
TEST_F(Add, BootstrapFailuresNameTheLikelyCause) {
  struct row {
    std::string name;
    std::vector<std::string> words;
    std::string script;
    std::string err;
  } rows[] = {
      {"login refused",
       {"root@" + kHost},
       "echo 'root@h: Permission denied (publickey).' >&2; exit 255\n",
       "root@h: Permission denied (publickey).\nssh could not run the CA bootstrap as root@" +
           kHost +
           " (its messages are above): if the login was refused, give the key that root "
           "accepts with --identity, or name a login that has access as the target's user "
           "(--user sets the login of both the bootstrap and the certificates)\nholt: exit "
           "status 255\n"},
      {"sudo refused",
       {"ops@" + kHost, "--user", "deploy"},
       "exit 1\n",
       "--user deploy replaces ops of the target: the CA is installed as deploy@" + kHost +
           " (root, or a user who may use sudo), and certificates will name the login "
           "deploy\nthe CA setup failed on " +
           kHost +
           " as deploy (its messages are above): the login must be root or may use sudo, and "
           "sudo asks for its password on this terminal; if sudo is refused, run holt add as a "
           "login that has it\nholt: exit status 1\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    bin.reset("ssh");
    // ssh exits with 255 for its own failures, such as a refused login, and otherwise passes on
    // the remote command's status. That is why 255 leads to advice about the login here and 1 to
    // advice about sudo.
    onSSHCall(1, r.script);
    std::vector<std::string> words = r.words;
    for (const char* w : {"--name", "web1", "--yes"}) words.push_back(w);
    auto res = add(words);
    EXPECT_EQ(res.status, 1);
    // Compares the whole text, so the order counts as well: the notice about --user, then ssh's
    // own message, then the likely cause, and the plain error last.
    EXPECT_EQ(res.err, r.err);
  }
}

// A failed probe undoes nothing. The server stays registered, its key stays pinned and the
// certificate stays cached, so a later holt ssh can use them; only the connected report is left
// out.
TEST_F(Add, FailedProbeLeavesServerRegisteredAndCertificateCached) {
  onSSHCall(2, "exit 255\n");
  auto r = add({"root@" + kHost, "--name", "web1", "--yes"});
  EXPECT_EQ(r.status, 1);
  // ssh printed no reason, so the line ends at the exit status, without the reload advice that
  // follows a refused certificate.
  EXPECT_EQ(r.err, "holt: Certificate 登录测试失败：exit status 255\n");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/servers/web1", "POST /api/servers/check",
                                                 "GET /api/ca/public-key", "POST /api/servers",
                                                 "POST /api/certificates"}));
  auto saved = decodeCLIConfig(readFile(stateDir() + "/config.json"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Certs.contains("web1"));
  EXPECT_EQ(readFile(knownHosts()), kHost + " " + kHostKey + "\n");
}

TEST_F(Add, RevocationRunsTheManagersScriptAfterRegistration) {
  // The apostrophe is there on purpose: the script passes through several layers of shell quoting,
  // and a mistake in one of them would break this line.
  revocationScript = reply{200, "#!/bin/sh\necho \"it's set\"\n"};
  // Call 2 runs the setup command it was given, as the server's shell
  // would, with a sudo that runs its command as it is.
  writeScript(bin.file("sudo"), "exec \"$@\"\n");
  // The loop leaves the last argument in $last, which is the remote command, and runs it locally.
  // Its output shows whether the script arrived intact.
  onSSHCall(2, "for a; do last=$a; done; sh -c \"$last\" > \"$log/ssh.2.ran\"\n");
  auto r = add({"--yes", "root@" + kHost, "--name", "web1", "--revocation"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Bootstrap, revocation setup and probe, in that order.
  ASSERT_EQ(sshCalls(), 3);
  auto setup = sshArgs(2);
  ASSERT_EQ(setup.size(), 13u);
  // The same session as the bootstrap, with the setup command instead.
  auto boot = sshArgs(1);
  // Everything but the last argument must match, the path of the temporary known-hosts file
  // included, so that file has to live until the setup session is over.
  EXPECT_EQ(std::vector<std::string>(setup.begin(), setup.end() - 1),
            std::vector<std::string>(boot.begin(), boot.end() - 1));
  EXPECT_EQ(sshFile(2, "ran"), "it's set\n");
  // The script is fetched only after the server is registered, and the certificate is requested
  // only after the setup has succeeded.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "GET /api/servers/web1", "POST /api/servers/check", "GET /api/ca/public-key",
                "POST /api/servers", "GET /api/revocation-script?server=web1",
                "POST /api/certificates", "POST /api/servers/web1/connected"}));
}

// By this point the server is already registered, so the error must say so and give the command
// that completes the setup later. The rows fail at the download, at the check of the script's
// content and in the session on the server.
TEST_F(Add, FailedRevocationSetupSaysTheServerIsRegisteredWithout) {
  struct row {
    std::string name;
    std::optional<reply> script;
    std::string sshFailure;  // body of the setup session, empty for none
    std::string cause;
    // 1 means the script was rejected before a session was opened for it; 2 means the setup
    // session ran and failed. A probe would have added one more.
    int sshCallsMade;
  };
  // The script with a NUL is built with an explicit length of 9, because a plain literal would end
  // at the NUL and hide it from the check.
  const std::vector<row> rows = {
      {"manager without the route", std::nullopt, "", "server not found", 1},
      {"script with a NUL", reply{200, std::string("echo a\0b\n", 9)}, "",
       "empty, too large or not text", 1},
      {"script fails on the server", reply{200, "exit 3\n"}, "exit 1\n", "", 2},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    bin.reset("ssh");
    revocationScript = c.script;
    if (!c.sshFailure.empty()) onSSHCall(2, c.sshFailure);
    auto r = add({"--yes", "root@" + kHost, "--name", "web1", "--revocation"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("holt: revocation setup failed: ")) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_TRUE(
        r.err.ends_with("; web1 is registered without revocation; bring it in later with: "
                        "holt-manager revocation-script --manager-url URL --server 'web1' | "
                        "ssh root@" +
                        kHost + " sh -s\n"))
        << r.err;
    EXPECT_EQ(sshCalls(), c.sshCallsMade);
    // The script request must be the last one: after a failed setup no certificate is asked for
    // and no connection is reported.
    EXPECT_EQ(targets().back(), "GET /api/revocation-script?server=web1");
  }
}

}  // namespace
}  // namespace holt::test
