// holt ssh, run as the real binary against a recording manager on loopback,
// with a stand-in `ssh` first on PATH that records its arguments and fails
// as each case scripts it (a refused terminal cannot be had on demand from a
// real server without the manager's cooperation; the e2e tests do that).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "manager/records.h"
#include "state/config.h"
#include "support/clock.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Set on the manager's record in SetUp. The known_hosts checks expect this exact text after the
// host, so a change in how holt copies the key fails them.
const std::string kHostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
const std::string kRefused = "PTY allocation request failed on channel 0";
// Compared as a whole line, newline included, because the tests check both how often it appears
// and where it falls among ssh's own lines.
const std::string kRenewal = "当前 SSH Certificate 不允许交互终端，正在刷新证书…\n";

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = writeLoggedInConfig(home, mgr.url());
    record.ID = "srv-1";
    record.Name = "web1";
    record.Hostname = "203.0.113.7";
    record.Port = 22;
    record.DefaultUser = "root";
    record.HostKey = kHostKey;
    // Keeps the certificate each call was given.
    bin.add("ssh", {"CertificateFile"});
    // The handler holds mu while it touches the fixture's members. Tests set those members before
    // ssh() and read issued after it has returned.
    mgr.onRequest([this](const recordedRequest& r) -> reply {
      std::lock_guard lock(mu);
      if (r.method == "GET" && r.target.starts_with("/api/servers/")) {
        // Both spellings answer with the same record, whose Name is web1. That lets a test tell
        // the name the user typed from the name the record carries.
        if (r.target == "/api/servers/web1" || r.target == "/api/servers/my%20server") {
          return {200, encodeJSON(record)};
        }
        return {404, R"({"error":"server not found"})"};
      }
      if (r.method == "POST" && r.target == "/api/certificates") {
        // Refusing before the counter moves keeps issued a count of certificates really handed
        // out.
        if (refuseIssue) {
          return {403, R"j({"error":"no access rule of dana covers server web1 (rules: r1)"})j"};
        }
        // The number goes into the certificate text, so "cert-2" in a file given to ssh proves
        // that it came from the second issue.
        ++issued;
        certificate c;
        c.Certificate = "cert-" + std::to_string(issued);
        c.Principal = "root";
        // An hour ahead, so a certificate issued in a test is still valid for the later runs of
        // that test.
        c.ExpiresAt = holt::unixNow() + 3600;
        return {200, encodeJSON(c)};
      }
      // Matched by its ending, so a report under any server name is answered; targets() shows
      // which name was used.
      if (r.method == "POST" && r.target.ends_with("/connected")) return connectedReply;
      return {404, R"({"error":"not found"})"};
    });
  }

  void saveConfig() { writeConfig(home, cfg); }
  // The script the stand-in runs on its n-th call.
  void onSSHCall(int n, const std::string& body) { bin.onCall("ssh", n, body); }
  int sshCalls() const { return bin.calls("ssh"); }
  // Calls count from 1, as in onSSHCall: sshArgs(1) belongs to the first run.
  std::vector<std::string> sshArgs(int n) const { return bin.args("ssh", n); }
  std::string sshCert(int n) const { return bin.callFile("ssh", n, "CertificateFile"); }
  // Joins method and target in the order of arrival. Comparing the whole list checks order, number
  // and the absence of extra requests at once. Targets stay percent-encoded, as in "GET
  // /api/servers/my%20server".
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : mgr.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  runResult ssh(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), "ssh");
    return holt(words, {.home = home.path(), .input = input, .pathPrefix = {bin.path()}});
  }

  std::string stateDir() const { return home.file(".holtwarden"); }

  tempDir home;
  standinTools bin;
  fakeManager mgr;
  // A copy in memory: changes to it reach holt only after saveConfig().
  cliConfig cfg;
  std::mutex mu;
  server record;
  int issued = 0;
  bool refuseIssue = false;
  // What the manager answers to the report of a successful session; a test replaces it to make
  // that report fail.
  reply connectedReply{200, "{}"};
};

TEST_F(Connect, UsageNeedsNoConfiguration) {
  // An unreadable configuration proves nothing was loaded.
  writeFile(stateDir() + "/config.json", "{not json", 0600);
  auto r = ssh({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "holt: usage: holt ssh SERVER [-- COMMAND ...]\n");
  EXPECT_EQ(sshCalls(), 0);
  EXPECT_TRUE(mgr.requests().empty());
}

TEST_F(Connect, NotLoggedIn) {
  // Only the token is emptied and the manager's address stays, so the absence of requests shows
  // that holt decides this before it contacts anyone.
  cfg.DeviceToken.clear();
  saveConfig();
  auto r = ssh({"web1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "holt: not logged in; run holt login first\n");
  EXPECT_TRUE(mgr.requests().empty());
}

TEST_F(Connect, UnknownServerIsTheManagersError) {
  saveConfig();
  auto r = ssh({"db9", "--", "uptime"});
  EXPECT_EQ(r.status, 1);
  // The manager's own words first, then the name asked for and where to
  // look for the right one.
  EXPECT_EQ(r.err,
            "holt: server not found: the manager holds no server named \"db9\"; list the "
            "servers with holt ls, or search with holt find TEXT\n");
  EXPECT_EQ(sshCalls(), 0);
  // The failed lookup is the only request: no certificate is asked for a server without a record.
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /api/servers/db9"});
}

TEST_F(Connect, ARefusalByARuleSaysWhoCanChangeIt) {
  saveConfig();
  // The record lookup still succeeds, so the 403 comes from the certificate request and the advice
  // can name both web1 and the login user root.
  refuseIssue = true;
  auto r = ssh({"web1", "--", "uptime"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "holt: no access rule of dana covers server web1 (rules: r1); access is decided by "
            "the manager: ask its admin for a rule that lets you log in to web1 as root, or ask "
            "for temporary access: holt request web1 --login root --for 1h --reason TEXT\n");
  EXPECT_EQ(sshCalls(), 0);
}

TEST_F(Connect, AnOptionAfterTheNameIsRefusedWithTheRightForm) {
  // Nothing is loaded: the words alone decide.
  writeFile(stateDir() + "/config.json", "{not json", 0600);
  struct row {
    std::vector<std::string> words;
    std::string err;
  } rows[] = {
      {{"web1", "-l", "root"},
       "holt: holt ssh takes no ssh options (\"-l\"): it logs in as the user the manager holds "
       "for the server; to run a remote command that begins with \"-\", put -- before it: holt "
       "ssh web1 -- -l root\n"},
      {{"web1", "-v"},
       "holt: holt ssh takes no ssh options (\"-v\"): it logs in as the user the manager holds "
       "for the server; to run a remote command that begins with \"-\", put -- before it: holt "
       "ssh web1 -- -v\n"},
  };
  for (const auto& r : rows) {
    auto res = ssh(r.words);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, r.err);
  }
  EXPECT_EQ(sshCalls(), 0);
  EXPECT_TRUE(mgr.requests().empty());
}

TEST_F(Connect, FailuresOfSSHItselfEndWith255AndOneLine) {
  saveConfig();
  // The advice follows from what ssh wrote on stderr, while names and ports come from the record:
  // the third script speaks of host "x", yet the expected line names 203.0.113.7.
  struct row {
    std::string script;
    std::string line;
  } rows[] = {
      {"echo 'ssh: connect to host 203.0.113.7 port 22: Connection refused' >&2; exit 255\n",
       "holt: could not connect to web1 (root@203.0.113.7:22) (ssh: exit status 255); nothing "
       "listens on port 22 of 203.0.113.7: check that sshd runs there and that the manager's "
       "record has the right port\n"},
      {"echo 'ssh: connect to host 203.0.113.7 port 22: No route to host' >&2; exit 255\n",
       "holt: could not connect to web1 (root@203.0.113.7:22) (ssh: exit status 255); there is "
       "no route to 203.0.113.7 from here: check your network or VPN\n"},
      {"echo 'ssh: Could not resolve hostname x: Name or service not known' >&2; exit 255\n",
       "holt: could not connect to web1 (root@203.0.113.7:22) (ssh: exit status 255); the name "
       "203.0.113.7 does not resolve here: check your DNS or VPN\n"},
      {"echo 'ssh: connect to host 203.0.113.7 port 22: Connection timed out' >&2; exit 255\n",
       "holt: could not connect to web1 (root@203.0.113.7:22): no answer in time (ssh: exit "
       "status 255); the host may be down, or a firewall drops the connection: check that it "
       "runs and that port 22 is open to you\n"},
      {"echo 'root@203.0.113.7: Permission denied (publickey).' >&2; exit 255\n",
       "holt: web1 (root@203.0.113.7:22) refused the certificate login (ssh: exit status 255); "
       "check that the server still trusts the manager's CA (holt add web1 sets that up)\n"},
      {"echo 'something else' >&2; exit 255\n",
       "holt: ssh to web1 (root@203.0.113.7:22) failed (ssh: exit status 255)\n"},
      {"kill -TERM $$\n",
       "holt: ssh to web1 (root@203.0.113.7:22) failed (ssh: signal: terminated)\n"},
  };
  int call = 0;
  for (const auto& r : rows) {
    onSSHCall(++call, r.script);
    auto res = ssh({"web1", "--", "uptime"});
    EXPECT_EQ(res.status, 255);
    // ssh's own words once, as it wrote them, then holt's one line.
    EXPECT_TRUE(res.err.ends_with(r.line)) << res.err;
    EXPECT_EQ(countOf(res.err, "holt:"), 1u) << res.err;
  }
}

TEST_F(Connect, ArgumentFormsAndFullArgumentList) {
  saveConfig();
  const std::string kh = stateDir() + "/known_hosts";
  const std::string cert = stateDir() + "/cert/web1-root-cert.pub";
  // Options shared by every run, in order, since the whole vector is compared. With
  // StrictHostKeyChecking=yes ssh accepts only hosts already listed, so holt has to write the
  // record's key into its known_hosts before it starts ssh.
  const std::vector<std::string> head = {"-p", "22",
                                         "-o", "IdentitiesOnly=yes",
                                         "-o", "StrictHostKeyChecking=yes",
                                         "-o", "UserKnownHostsFile=" + kh,
                                         "-o", "IdentityFile=" + cfg.PrivateKey,
                                         "-o", "CertificateFile=" + cert};
  // Without a command, -tt forces a terminal; with one it is absent. Only the first "--" directly
  // after the name is dropped: {"web1", "--", "--", "ls"} still passes "--", "ls" on. Later words
  // go through unchanged, the empty one included.
  struct row {
    std::vector<std::string> words;
    std::vector<std::string> tail;
  } rows[] = {
      {{"web1"}, {"-tt", "--", "root@203.0.113.7"}},
      {{"web1", "--"}, {"-tt", "--", "root@203.0.113.7"}},
      {{"web1", "uptime"}, {"--", "root@203.0.113.7", "uptime"}},
      {{"web1", "--", "uptime"}, {"--", "root@203.0.113.7", "uptime"}},
      {{"web1", "--", "--", "ls"}, {"--", "root@203.0.113.7", "--", "ls"}},
      {{"web1", "uptime", "-a", ""}, {"--", "root@203.0.113.7", "uptime", "-a", ""}},
      {{"web1", "ls", "--", "x y"}, {"--", "root@203.0.113.7", "ls", "--", "x y"}},
  };
  int call = 0;
  for (const auto& r : rows) {
    auto res = ssh(r.words);
    ++call;
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out, "");
    auto want = head;
    want.insert(want.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(sshArgs(call), want) << r.words.size();
    EXPECT_EQ(sshCert(call), "cert-1") << "the cached certificate serves every later run";
  }
  // One issue for all runs; the record fetch and the report on every run.
  std::vector<std::string> want;
  // Seven rows give 15 requests: a fetch and a report for each, plus the single issue in the first
  // run.
  for (size_t i = 0; i < std::size(rows); ++i) {
    want.push_back("GET /api/servers/web1");
    if (i == 0) want.push_back("POST /api/certificates");
    want.push_back("POST /api/servers/web1/connected");
  }
  EXPECT_EQ(targets(), want);
  EXPECT_EQ(readFile(kh), "203.0.113.7 " + kHostKey + "\n") << "the line is added once";
  EXPECT_EQ(fileMode(kh), 0600);
}

TEST_F(Connect, TypedNameFetchesRecordNameKeysCacheAndReport) {
  saveConfig();
  // A port other than 22 changes the known_hosts entry to the bracketed form "[host]:port"; with
  // port 22 the bare host is written.
  record.Port = 2222;
  auto r = ssh({"my server", "--", "true"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"GET /api/servers/my%20server", "POST /api/certificates",
                                      "POST /api/servers/web1/connected"}));
  // Request 1 is the certificate request, as the list above has just shown. Its body carries the
  // record's name, not "my server".
  EXPECT_EQ(mgr.requests()[1].body, R"({"server":"web1"})");
  EXPECT_EQ(readFile(stateDir() + "/known_hosts"), "[203.0.113.7]:2222 " + kHostKey + "\n");
  // The value that follows "-p".
  EXPECT_EQ(sshArgs(1).at(1), "2222");
  auto saved = decodeCLIConfig(readFile(stateDir() + "/config.json"));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->Certs.contains("web1"));
  EXPECT_EQ(saved->Certs.at("web1").Path, stateDir() + "/cert/web1-root-cert.pub");
}

TEST_F(Connect, ValidCachedCertificateIsUsedWithoutIssue) {
  ASSERT_EQ(::mkdir((stateDir() + "/cert").c_str(), 0700), 0);
  // This file name differs from web1-root-cert.pub, the one holt gives its own certificates, so a
  // match proves that the path was taken from the cache entry.
  const std::string cached = stateDir() + "/cert/cached-cert.pub";
  writeFile(cached, "cached", 0600);
  cfg.Certs["web1"] = certCache{cached, "root", holt::unixNow() + 3600};
  saveConfig();
  const std::string before = readFile(stateDir() + "/config.json");
  auto r = ssh({"web1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sshCert(1), "cached");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/servers/web1",
                                                 "POST /api/servers/web1/connected"}));
  // Byte for byte the same: a run that issues nothing leaves the configuration as it was.
  EXPECT_EQ(readFile(stateDir() + "/config.json"), before);
}

TEST_F(Connect, RefusedTerminalRenewsOnce) {
  ASSERT_EQ(::mkdir((stateDir() + "/cert").c_str(), 0700), 0);
  // Here the path is the one holt writes to, so the renewal replaces this file in place.
  const std::string cached = stateDir() + "/cert/web1-root-cert.pub";
  writeFile(cached, "cached without pty", 0600);
  cfg.Certs["web1"] = certCache{cached, "root", holt::unixNow() + 3600};
  saveConfig();
  // The refusal comes after another line, so holt has to find it within the output. Call 2 has no
  // script and succeeds.
  onSSHCall(1, "echo 'Welcome' >&2; echo '" + kRefused + "' >&2; exit 1\n");
  auto r = ssh({"web1", "--"});
  EXPECT_EQ(r.status, 0) << r.err;
  // ssh's own lines reach the console, then the one renewal line.
  EXPECT_EQ(r.err, "Welcome\n" + kRefused + "\n" + kRenewal);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sshCalls(), 2);
  EXPECT_EQ(sshCert(1), "cached without pty");
  EXPECT_EQ(sshCert(2), "cert-1");
  EXPECT_EQ(sshArgs(2), sshArgs(1)) << "the second run is the same interactive login";
  // The renewal reuses the record already fetched, and the one report is sent after the run that
  // succeeded.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/servers/web1", "POST /api/certificates",
                                                 "POST /api/servers/web1/connected"}));
  auto saved = decodeCLIConfig(readFile(stateDir() + "/config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Certs.at("web1").Path, cached);
  EXPECT_EQ(readFile(cached), "cert-1");
}

TEST_F(Connect, SecondRefusalIsReturnedWithoutThirdAttempt) {
  saveConfig();
  // Nothing is cached, so this run already uses the new cert-1 and the renewal brings cert-2.
  onSSHCall(1, "echo '" + kRefused + "' >&2; exit 1\n");
  onSSHCall(2, "echo 'debug1: x' >&2; echo '" + kRefused + "' >&2; exit 255\n");
  // Would turn the status into 0 if holt tried a third time.
  onSSHCall(3, "echo 'third attempt' >&2; exit 0\n");
  auto r = ssh({"web1"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(sshCalls(), 2);
  EXPECT_EQ(countOf(r.err, kRenewal), 1u);
  EXPECT_TRUE(r.err.ends_with("debug1: x\n" + kRefused +
                              "\nholt: web1 (root@203.0.113.7:22) refused an interactive "
                              "terminal, also with a fresh certificate (ssh: exit status 255)\n"))
      << r.err;
  // Two issues and no report, since no session succeeded.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/servers/web1", "POST /api/certificates",
                                                 "POST /api/certificates"}));
  EXPECT_EQ(sshCert(2), "cert-2");
}

TEST_F(Connect, RenewalStopsWhenTheCacheCannotBeSaved) {
  ASSERT_EQ(::mkdir((stateDir() + "/cert").c_str(), 0700), 0);
  const std::string cached = stateDir() + "/cert/web1-root-cert.pub";
  writeFile(cached, "cached without pty", 0600);
  cfg.Certs["web1"] = certCache{cached, "root", holt::unixNow() + 3600};
  saveConfig();
  // While the first session runs, config.json turns into a non-empty
  // directory, so nothing can be renamed over it.
  const std::string conf = stateDir() + "/config.json";
  onSSHCall(1, "rm -f '" + conf + "'; mkdir '" + conf + "'; touch '" + conf +
                   "/x'\n"
                   "echo '" +
                   kRefused + "' >&2; exit 1\n");
  auto r = ssh({"web1"});
  EXPECT_EQ(r.status, 1);
  const std::string prefix = kRefused + "\nholt: 刷新 SSH Certificate 缓存失败：";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  // The + 1 accounts for the closing newline: more than that has to follow the prefix.
  EXPECT_GT(r.err.size(), prefix.size() + 1) << "the save error follows";
  EXPECT_EQ(r.err.find(kRenewal), std::string::npos);
  EXPECT_EQ(sshCalls(), 1);
  // The cache is saved before a new certificate is requested, so a failed save leaves nothing
  // issued and ssh is not run again.
  EXPECT_EQ(issued, 0);
}

TEST_F(Connect, NoRenewalWithCommandWordsOrOtherFailures) {
  saveConfig();
  // A remote command or shell that ends with its own status: holt ends
  // with that status and adds no line to what the remote side wrote.
  struct row {
    std::vector<std::string> words;
    std::string script;
    int status;
    std::string wantErr;
  } rows[] = {
      // The refusal text with a command: returned at once.
      {{"web1", "--", "uptime"}, "echo '" + kRefused + "' >&2; exit 1\n", 1, kRefused + "\n"},
      // A remote shell ending with status 3: its status, no report.
      {{"web1"}, "exit 3\n", 3, ""},
      {{"web1", "false"}, "printf '  \\n\\n' >&2; exit 1\n", 1, "  \n\n"},
      {{"web1", "--", "exit 254"}, "exit 254\n", 254, ""},
  };
  int call = 0;
  for (const auto& r : rows) {
    // Leaves only this row's requests for the check on reports below.
    mgr.clear();
    onSSHCall(++call, r.script);
    auto res = ssh(r.words);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.err, r.wantErr);
    EXPECT_EQ(sshCalls(), call) << "no second attempt";
    for (const auto& t : targets()) {
      EXPECT_FALSE(t.ends_with("/connected")) << "no report after a failed session";
    }
  }
  // The first row's certificate serves the other three, even though its session failed. The count
  // is the fixture's own, so mgr.clear() does not reset it.
  EXPECT_EQ(issued, 1);
}

TEST_F(Connect, FailedReportIsIgnored) {
  saveConfig();
  connectedReply = {500, R"({"error":"database locked"})"};
  onSSHCall(1, "echo remote-output; echo 'warning: something' >&2; exit 0\n");
  auto r = ssh({"web1", "--", "uptime"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "remote-output\n");
  EXPECT_EQ(r.err, "warning: something\n");
  // The report was sent, as the last request; it is the manager's 500 that changes neither status
  // nor output.
  EXPECT_EQ(targets().back(), "POST /api/servers/web1/connected");
}

TEST_F(Connect, KnownHostsErrorStopsBeforeAnyCertificate) {
  // known_hosts is a directory here, so the append cannot open it.
  saveConfig();
  ASSERT_EQ(::mkdir((stateDir() + "/known_hosts").c_str(), 0700), 0);
  auto r = ssh({"web1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("holt: ")) << r.err;
  EXPECT_NE(r.err.find("known_hosts"), std::string::npos) << r.err;
  EXPECT_EQ(sshCalls(), 0);
  // The host key is stored before a certificate is requested, so this failure costs no issue.
  EXPECT_EQ(issued, 0);
}

}  // namespace
}  // namespace holt::test
