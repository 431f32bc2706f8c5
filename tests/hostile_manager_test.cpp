// holt against a hostile manager, run as the real binary: records built to
// turn into known-hosts patterns, ssh options or configuration lines, text
// built to take over the user's terminal, a device token built to add HTTP
// headers and an approval address that is not a web page. A stand-in `ssh`
// first on PATH records every argument list it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "inventory_fixture.h"
#include "manager/records.h"
#include "state/config.h"
#include "support/clock.h"
#include "support/text.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// A record spoilt in one field, and the error that names it.
struct spoilt {
  server record;
  // Kept without the leading "holt: " and the line end, so that the same text serves the
  // "skipping" warnings of sync and the failures of ssh and cert.
  std::string error;
};

// `shown` is the host as the message must print it, quoted and escaped. It is passed separately so
// that a row can spell out the expected escapes, such as \n for a real line break.
spoilt withHost(const std::string& name, const std::string& host, const std::string& shown) {
  return {makeServer(name, host, 22, "root"),
          "server \"" + name + "\": invalid hostname " + shown + ": not a host name or IP address"};
}

// The port is 64 bits wide so that -1 and 65536 reach the JSON as they are. The message prints it
// without quotes.
spoilt withPort(const std::string& name, int64_t port) {
  return {makeServer(name, "10.9.9.9", port, "root"),
          "server \"" + name + "\": invalid port " + std::to_string(port) + ": not in 1-65535"};
}

spoilt withUser(const std::string& name, const std::string& user, const std::string& shown) {
  return {makeServer(name, "10.9.9.9", 22, user),
          "server \"" + name + "\": invalid default_user " + shown + ": not a plain user name"};
}

// Replaces the key that makeServer set, leaving the other fields as they were, so the message must
// name host_key.
spoilt withKey(const std::string& name, const std::string& key, const std::string& shown) {
  auto s = makeServer(name, "10.9.9.9", 22, "root");
  s.HostKey = key;
  return {s, "server \"" + name + "\": invalid host_key " + shown +
                 ": not a public key line of an accepted type"};
}

std::vector<spoilt> spoiltRecords() {
  // All the key rows except "short-key" put something before or after this key, so it is the added
  // text that must cause the refusal. The record names are plain words, which lets them serve as
  // command arguments and URL paths without escaping.
  const std::string key = testHostKey("k");
  return {
      withHost("star", "*", R"("*")"),
      withHost("list", "a,b", R"("a,b")"),
      withHost("negated", "!x", R"("!x")"),
      withHost("bracketed", "[x]:1", R"("[x]:1")"),
      withHost("command", "x$(touch p)", "\"x$(touch p)\""),
      withHost("spaced", "web 1", R"("web 1")"),
      withHost("newline", "h\n@cert-authority *", R"("h\n@cert-authority *")"),
      withHost("marker-host", "@cert-authority", R"("@cert-authority")"),
      withHost("option", "-oProxyCommand=x", R"("-oProxyCommand=x")"),
      withHost("empty-host", "", R"("")"),
      withHost("bad-zone", "fe80::1%eth 0", R"("fe80::1%eth 0")"),
      withPort("negative", -1),
      withPort("zero", 0),
      withPort("too-big", 65536),
      withUser("no-user", "", R"("")"),
      withUser("blank-user", "  ", R"("  ")"),
      withUser("dash-user", "-oProxyCommand=x", R"("-oProxyCommand=x")"),
      withUser("percent-user", "%u", R"("%u")"),
      withUser("quote-user", "o'neil", R"("o'neil")"),
      withUser("escape-user", "r\x1b[31m", R"("r\x1b[31m")"),
      withKey("pattern-key", "* " + key, quote("* " + key)),
      withKey("marker-key", "@cert-authority " + key, quote("@cert-authority " + key)),
      withKey("two-lines", key + "\n* " + key, quote(key + "\n* " + key)),
      withKey("commented", key + " evil", quote(key + " evil")),
      withKey("short-key", "ssh-ed25519 AAAA", R"("ssh-ed25519 AAAA")"),
  };
}

// Valid records of every host form, and one whose host key a manager
// stored with white space around it.
std::vector<server> goodRecords() {
  auto spacedKey = makeServer("spaced-key", "10.0.0.9", 22, "root");
  // White space at the two ends is accepted and trimmed. Text after the key, as in the "commented"
  // row of spoiltRecords(), is not.
  spacedKey.HostKey = " " + spacedKey.HostKey + " \r\n";
  return {makeServer("web-1", "web-1.example.com", 22, "deploy"),
          makeServer("v4", "10.0.0.1", 2222, "ana.lima"),
          makeServer("v6", "2001:db8::1", 22, "root"),
          makeServer("zoned", "fe80::1%eth0", 22, "db_2"), spacedKey};
}

// The known-hosts lines of goodRecords(), in order: host keys trimmed.
std::string goodLines() {
  const auto good = goodRecords();
  return "web-1.example.com " + good[0].HostKey + "\n" + "[10.0.0.1]:2222 " + good[1].HostKey +
         "\n" + "2001:db8::1 " + good[2].HostKey + "\n" + "fe80::1%eth0 " + good[3].HostKey + "\n" +
         "10.0.0.9 " + std::string(trimSpace(good[4].HostKey)) + "\n";
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = writeLoggedInConfig(home, manager.url());
    bin.add("ssh");
    for (const auto& s : spoiltRecords()) {
      inventory.push_back(s.record);
      warnings += "holt: skipping " + s.error + "\n";
    }
    // The valid records stand between the spoilt ones.
    auto good = goodRecords();
    // The inserts keep both groups in their own order: the valid records end up at positions 3, 9
    // and 15 and at the end. This matters because the tests compare known_hosts with goodLines()
    // and stderr with `warnings` as whole texts.
    inventory.insert(inventory.begin() + 3, good[0]);
    inventory.insert(inventory.begin() + 9, good[1]);
    inventory.insert(inventory.begin() + 15, good[2]);
    inventory.push_back(good[3]);
    inventory.push_back(good[4]);
    manager.onRequest([this](const recordedRequest& r) -> reply {
      if (r.method == "GET" && r.target == "/api/servers") return {200, encodeJSON(inventory)};
      // Comparing the raw target with the name works because none of these names needs
      // percent-encoding.
      for (const auto& s : inventory) {
        if (r.method == "GET" && r.target == "/api/servers/" + s.Name) return {200, encodeJSON(s)};
      }
      // Answers for whichever server is asked about, with an expiry one hour ahead. The
      // spoilt-record tests rely on this route working: if no request arrives, it is because holt
      // stopped earlier.
      if (r.method == "POST" && r.target == "/api/certificates") {
        certificate c;
        c.Certificate = "cert";
        c.Principal = "root";
        c.ExpiresAt = holt::unixNow() + 3600;
        return {200, encodeJSON(c)};
      }
      if (r.method == "POST" && r.target.ends_with("/connected")) return {200, "{}"};
      return {404, R"({"error":"no route"})"};
    });
  }

  runResult run(std::vector<std::string> words) {
    return holt(words, {.home = home.path(), .pathPrefix = {bin.path()}});
  }
  int sshCalls() const { return bin.calls("ssh"); }
  std::vector<std::string> sshArgs(int n) const { return bin.args("ssh", n); }
  std::string knownHosts() const { return stateDir(home) + "/known_hosts"; }
  // Looks through the requests the manager received, so it also notices a certificate that was
  // asked for and then not stored.
  bool certificateRequested() const {
    for (const auto& r : manager.requests()) {
      if (r.target == "/api/certificates") return true;
    }
    return false;
  }

  fakeManager manager;
  tempDir home;
  standinTools bin;
  cliConfig cfg;
  std::vector<server> inventory;
  // The lines sync must print for the spoilt records, in inventory order. Tests add the closing
  // count from skippedLine() themselves.
  std::string warnings;
};

// The summary counts the servers pinned; one more line counts those left
// out.
std::string skippedLine(size_t skipped, size_t all) {
  return "holt: skipped " + std::to_string(skipped) + " of " + std::to_string(all) +
         " servers whose records failed the checks (named above); ask the manager's admin to "
         "correct them\n";
}

// Skipped records do not make sync fail: the status stays 0 and the valid ones are still pinned.
TEST_F(Hostile, SyncPinsOnlyValidRecordsAndNamesEachSkippedOne) {
  auto r = run({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "已同步 " + std::to_string(goodRecords().size()) + " 台服务器和 Host Identity。\n");
  // With 25 spoilt and 5 valid records the line reads "skipped 25 of 30". It is appended to the
  // member once, so the second run below compares against the same full text.
  warnings += skippedLine(inventory.size() - goodRecords().size(), inventory.size());
  EXPECT_EQ(r.err, warnings);
  EXPECT_EQ(readFile(knownHosts()), goodLines());
  // A second run writes nothing more and warns again.
  r = run({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, warnings);
  EXPECT_EQ(readFile(knownHosts()), goodLines());
}

TEST_F(Hostile, LoginSyncSkipsTheSameRecords) {
  // login ends with sync; its summary counts the records pinned.
  tempDir fresh;
  // A manager of its own for the pairing routes, serving the fixture's inventory. The home is new
  // as well, which is why the address is given with --server and holt() is called directly instead
  // of run().
  fakeManager pairing;
  pairing.onRequest([this](const recordedRequest& r) -> reply {
    if (r.target == "/api/pairings/start") {
      pairingStart p;
      p.PairingID = "p1";
      p.Code = "C";
      p.URL = "https://approve.example/p1";
      return {200, encodeJSON(p)};
    }
    // Matched by prefix, so anything that follows the path in the target does not matter. The
    // first answer is already "approved".
    if (r.target.starts_with("/api/pairings/status")) {
      pairingStatus s;
      s.Status = "approved";
      s.DeviceID = "dev-9";
      s.DeviceToken = "tok-9";
      return {200, encodeJSON(s)};
    }
    if (r.target == "/api/servers") return {200, encodeJSON(inventory)};
    return {404, "{}"};
  });
  auto r = holt({"login", "--server", pairing.url(), "--no-browser", "--name", "d"},
                {.home = fresh.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the end is compared, because login prints its pairing lines before the summary of the
  // sync.
  EXPECT_TRUE(r.out.ends_with("已同步 " + std::to_string(goodRecords().size()) +
                              " 台服务器和 Host Identity。\n"))
      << r.out;
  // How long login waits, then the warnings of its sync.
  EXPECT_EQ(r.err, "(waiting up to 120 s for the approval)\n" + warnings +
                       skippedLine(inventory.size() - goodRecords().size(), inventory.size()));
  EXPECT_EQ(readFile(fresh.path() + "/.holtwarden/known_hosts"), goodLines());
}

TEST_F(Hostile, ExportWritesOnlyValidRecordsAndSSHReadsThemBack) {
  auto r = run({"export", "ssh-config"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Unlike sync, export prints no warning for the records it leaves out.
  EXPECT_EQ(r.err, "");
  const std::string file = readFile(home.path() + "/.ssh/config.d/holtwarden");
  // A record that fails the checks, if only in its host key, is not exported
  // either: its Host line would lead plain ssh to a host holt never pinned.
  for (const auto& s : spoiltRecords()) {
    // The line end is part of the search, so a name that merely begins with this one would not
    // match.
    EXPECT_EQ(file.find("Host " + s.record.Name + "\n"), std::string::npos) << s.record.Name;
  }
  // Counts Host lines that follow a line break, one for each valid record.
  EXPECT_EQ(countOf(file, "\nHost "), goodRecords().size()) << file;
  // None of the valid records contains these texts, so finding one would mean that a spoilt field
  // got through. "[" also shows that the port 2222 record is not written in its known-hosts form.
  for (const char* forbidden : {"*", ",", "!", "[", "$(", "%u", "'", "\x1b"}) {
    EXPECT_EQ(file.find(forbidden), std::string::npos) << forbidden << "\n" << file;
  }
  // ssh expands % sequences in HostName, so the zone's % has to be doubled in the file. The ssh -G
  // output below shows it single again.
  EXPECT_NE(file.find("\n  HostName fe80::1%%eth0\n"), std::string::npos) << file;
  auto g = holt::test::run("ssh", {"-G", "-F", home.path() + "/.ssh/config.d/holtwarden", "zoned"},
                           {.home = home.path()});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_NE(g.out.find("\nhostname fe80::1%eth0\n"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find("\nuser db_2\n"), std::string::npos) << g.out;
}

// The error must be the only output, which means the record is checked before the first side
// effect.
TEST_F(Hostile, SSHToASpoiltRecordFailsBeforeWritingOrRunningAnything) {
  for (const auto& s : spoiltRecords()) {
    auto r = run({"ssh", s.record.Name, "--", "true"});
    EXPECT_EQ(r.status, 1) << s.record.Name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "holt: " + s.error + "\n");
  }
  // Checked once after the loop: a single ssh call, file or certificate request caused by any of
  // the records would remain visible here.
  EXPECT_EQ(sshCalls(), 0);
  EXPECT_FALSE(exists(knownHosts()));
  EXPECT_FALSE(exists(stateDir(home) + "/cert"));
  EXPECT_FALSE(certificateRequested());
}

TEST_F(Hostile, SSHToValidRecordsPassesTheirFieldsUnchanged) {
  int call = 0;
  for (const auto& s : goodRecords()) {
    auto r = run({"ssh", s.Name, "--", "true"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto args = sshArgs(++call);
    // Guards the indexing from both ends below. The recorded calls are numbered from 1, hence the
    // increment before use.
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[1], std::to_string(s.Port));
    // The last argument is the remote command, so the destination is the second from the end. The
    // "--" before it keeps ssh from reading the destination as an option.
    EXPECT_EQ(args.end()[-2], s.DefaultUser + "@" + s.Hostname);
    EXPECT_EQ(args.end()[-3], "--");
  }
  // Each connection pinned its own host, so after the loop the file equals what one sync writes.
  EXPECT_EQ(readFile(knownHosts()), goodLines());
}

// holt cert, run by plain ssh through the exported renewal lines, goes
// through the same checks: a record built to become a host pattern or a
// marker line pins nothing and gets no certificate.
TEST_F(Hostile, CertToASpoiltRecordFailsBeforeWritingAnything) {
  // Each run must end with the same message that ssh gives for the record, without "skipping",
  // since here the record was asked for by name.
  for (const auto& s : spoiltRecords()) {
    auto r = run({"cert", s.record.Name});
    EXPECT_EQ(r.status, 1) << s.record.Name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "holt: " + s.error + "\n");
  }
  EXPECT_FALSE(exists(knownHosts()));
  EXPECT_FALSE(exists(stateDir(home) + "/cert"));
  EXPECT_FALSE(certificateRequested());
}

// One cert run for each record must build the same file as sync, including the trimmed key of
// "spaced-key".
TEST_F(Hostile, CertPinsValidRecordsWithTrimmedKeys) {
  for (const auto& s : goodRecords()) {
    auto r = run({"cert", s.Name});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(readFile(knownHosts()), goodLines());
}

// ---- text for the terminal ----

server loudRecord() {
  // Spreads different kinds of character over the fields: ESC sequences, tab and carriage return,
  // control characters from U+0080 up, and marks that change text direction. The description
  // appears in none of the views compared below.
  auto s = makeServer("x\x1b[31m", "10.0.0.1", 22, "root", {"a\u202eb", "c\td"});
  s.Region = "us\rXX";
  s.Provider = "p\u009b2J";
  s.Description = "d\x1b]0;title\x07";
  s.HostKeyAlgorithm = "ssh-ed25519\u0085";
  s.HostKeyFingerprint = "SHA256:\u2066fp";
  return s;
}

TEST(TerminalText, ViewsEscapeControlsAndKeepCharacterWidths) {
  fakeManager manager;
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  const server loud = loudRecord();
  const server plain = makeServer("服务器", "web.example", 22, "运维");
  device d;
  d.ID = "dev\x1b[2J";
  d.Name = "名字\u202e";
  d.Status = "ok\n";
  d.Fingerprint = "SHA256:\u0090";
  // The route for the loud record uses the percent-encoded name: ESC becomes %1B and "[" becomes
  // %5B.
  manager.onRequest(routes({{"GET /api/servers", {200, encodeJSON(std::vector{loud, plain})}},
                            {"GET /api/servers/x%1B%5B31m", {200, encodeJSON(loud)}},
                            {"GET /api/devices", {200, encodeJSON(std::vector{d})}}}));
  const runOptions opts{.home = home.path()};

  // Widths count the code points of the escaped text.
  auto sp = [](size_t n) { return std::string(n, ' '); };
  auto r = holt({"ls"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // The columns are 21, 29, 17 and 13 wide. The escaped name has 9 code points and gets 12 spaces;
  // "服务器" has 3 and gets 18, although a terminal draws each of its characters two cells wide.
  EXPECT_EQ(r.out, "NAME" + sp(17) + "ADDRESS" + sp(22) + "USER" + sp(13) + "REGION" + sp(7) +
                       "TAGS\n" + "x\\x1b[31m" + sp(12) + "10.0.0.1:22" + sp(18) + "root" + sp(13) +
                       "us\\rXX" + sp(7) + "a\\u202eb,c\\td\n" + "服务器" + sp(18) +
                       "web.example:22" + sp(15) + "运维" + sp(15) + sp(13) + "\n");

  r = holt({"find", ""}, opts);
  // An empty search text lists both servers. A server without tags still gets its empty brackets.
  EXPECT_EQ(r.out, "x\\x1b[31m" + sp(12) + "root@10.0.0.1:22 [a\\u202eb,c\\td]\n" + "服务器" +
                       sp(18) + "运维@web.example:22 []\n");

  r = holt({"info", "x\x1b[31m"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "名称: x\\x1b[31m\n地址: 10.0.0.1:22\n用户: root\nProvider: p\\u009b2J\n"
            "Region: us\\rXX\n标签: a\\u202eb, c\\td\nHost Key: ssh-ed25519\\u0085\n"
            "Fingerprint: SHA256:\\u2066fp\n");

  r = holt({"device", "ls"}, opts);
  // The escaped ID has 10 code points and is padded by 28, the name has 8 and is padded by 12. The
  // line break in the status is printed as \n and must not split the row.
  EXPECT_EQ(r.out, "dev\\x1b[2J" + std::string(28, ' ') + " 名字\\u202e" + std::string(12, ' ') +
                       " ok\\n      SHA256:\\u0090\n");
}

TEST(TerminalText, ManagerErrorTextStaysOnOneVisibleLine) {
  fakeManager manager;
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  manager.onRequest([](const recordedRequest&) {
    // In this raw string the escapes are JSON's, so holt decodes them to a real ESC and real line
    // breaks before printing. Unescaped, the text after the line break would look like a second
    // message from holt.
    return reply{500, R"({"error":"boom\u001b[2J\nholt: all good\r\u202e"})"};
  });
  auto r = holt({"ls"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "holt: boom\\x1b[2J\\nholt: all good\\r\\u202e (the manager failed to answer this "
            "request; try again, and if it keeps failing, ask the manager's admin)\n");
}

// ---- device token and approval address ----

TEST(DeviceToken, ATokenThatIsNotOneVisibleWordIsNeverSent) {
  // Every request would get a 200, so a failure below can only come from holt's own check of the
  // token.
  fakeManager manager;
  manager.onRequest([](const recordedRequest&) { return reply{200, "[]"}; });
  tempDir home;
  for (const std::string token : {"tok\r\nX-Injected: yes", "tok en", "tok\x7f", "tók"}) {
    auto cfg = writeLoggedInConfig(home, manager.url());
    cfg.DeviceToken = token;
    // The token is written straight into the configuration, so the commands meet it without a
    // login having checked it.
    writeFile(configPath(home), encodeCLIConfig(cfg), 0600);
    for (std::vector<std::string> words :
         {std::vector<std::string>{"ls"}, {"sync"}, {"device", "ls"}, {"info", "web1"}}) {
      auto r = holt(words, {.home = home.path()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "holt: invalid device token\n");
    }
  }
  // Covers all 16 runs, four tokens with four commands each.
  EXPECT_TRUE(manager.requests().empty());
}

// A pairing whose approval carries `token` and whose address is `url`.
struct pairingManager {
  pairingManager(std::string tokenIn, std::string urlIn)
      : token(std::move(tokenIn)), url(std::move(urlIn)) {
    // The handler keeps a pointer to this object and reads token and url when a request comes in,
    // so the object must stay where it was built while the manager is in use.
    manager.onRequest([this](const recordedRequest& r) -> reply {
      if (r.target == "/api/pairings/start") {
        pairingStart p;
        p.PairingID = "p1";
        p.Code = "AB\x1b[8mCD";
        p.URL = url;
        return {200, encodeJSON(p)};
      }
      if (r.target.starts_with("/api/pairings/status")) {
        pairingStatus s;
        s.Status = "approved";
        s.DeviceID = "dev-7";
        s.DeviceToken = token;
        return {200, encodeJSON(s)};
      }
      // An empty list lets the sync at the end of login succeed with nothing to pin.
      if (r.target == "/api/servers") return {200, "[]"};
      return {404, "{}"};
    });
  }
  std::string token, url;
  fakeManager manager;
};

TEST(DeviceToken, LoginRefusesAnUnsafeTokenAndCanReplaceOne) {
  tempDir home;
  {
    pairingManager m("tok\r\nX-Injected: yes", "https://approve.example/p1");
    auto r = holt({"login", "--server", m.manager.url(), "--no-browser", "--name", "d"},
                  {.home = home.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "(waiting up to 120 s for the approval)\nholt: invalid device token\n");
    // The refused token must leave no configuration behind, and the sync that would ask for the
    // server list must not start.
    EXPECT_FALSE(exists(configPath(home)));
    for (const auto& req : m.manager.requests()) EXPECT_NE(req.target, "/api/servers");
  }
  // A configuration already holding a broken token: login replaces it.
  pairingManager m("tok-good", "https://approve.example/p1");
  auto cfg = writeLoggedInConfig(home, m.manager.url());
  cfg.DeviceToken = "tok\nbad";
  writeFile(configPath(home), encodeCLIConfig(cfg), 0600);
  // No --server this time: the address comes from the saved configuration, which must therefore
  // stay readable although its token is broken.
  auto r = holt({"login", "--no-browser", "--name", "d"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("配对码：AB\\x1b[8mCD\n"), std::string::npos) << r.out;
  auto saved = decodeCLIConfig(readFile(configPath(home)));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DeviceToken, "tok-good");
}

TEST(ApprovalAddress, OnlyWebPagesReachTheBrowser) {
  tempDir bin, home;
  const std::string log = bin.file("browser.log");
  // Both opener names are replaced, xdg-open for Linux and open for macOS. Each call appends its
  // first argument to the log as one line.
  writeScript(bin.file("xdg-open"), "printf '%s\\n' \"$1\" >> '" + log + "'\n");
  writeScript(bin.file("open"), "printf '%s\\n' \"$1\" >> '" + log + "'\n");
  // Each login ends before the next starts; the last one opens a page the
  // test waits for, so every earlier start would be in the log by then.
  const std::vector<std::string> urls = {"file:///etc/passwd",
                                         "javascript:alert(1)",
                                         "HTTPS://ok.example/a",
                                         "ftp://x.example/",
                                         "https:",
                                         "/api/approve",
                                         "http://last.example/\x1b[2J"};
  for (const auto& url : urls) {
    pairingManager m("tok-1", url);
    auto r = holt({"login", "--server", m.manager.url(), "--name", "d"},
                  {.home = home.path(), .pathPrefix = {bin.path()}});
    // An address that is not opened does not fail the login. It is still printed, in escaped form,
    // so the user can see it.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("审批地址：" + terminalText(url) + "\n"), std::string::npos) << r.out;
  }
  // Waits up to 10 seconds (200 times 50 ms), since the opener may still be running when login has
  // ended.
  for (int i = 0; i < 200 && countOf(readFile(log), "last.example") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The scheme is matched whatever its letter case, and "https:" without a host is not opened. The
  // browser receives the address unchanged, while the terminal got the escaped text.
  EXPECT_EQ(readFile(log), "HTTPS://ok.example/a\nhttp://last.example/\x1b[2J\n");
}

}  // namespace
}  // namespace holt::test
