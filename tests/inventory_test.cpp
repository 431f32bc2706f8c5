// The inventory commands run as the real binary against a fake manager:
// ls/list, find, info, remove/rm and sync.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory_fixture.h"
#include "manager/records.h"
#include "state/config.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Runs the holt binary against a fakeManager and a temporary home directory, then compares exit
// status, both output streams, the requests the manager recorded and the files left behind. A test
// first sets the manager's answers and writes a configuration that points at its address, since
// the command reads both when it starts. The Find and Sync fixtures do the configuration part in
// SetUp and hold the expected lines their tests share. Expected tables are padded with spaces(),
// so column widths show up as plain numbers.
std::string spaces(size_t n) { return std::string(n, ' '); }

// ---- usage and login checks common to every command ----

TEST(Inventory, UsageErrorsComeBeforeTheConfigurationIsLoaded) {
  tempDir home;
  // A command that loaded the configuration first would report the broken file, so the usage text
  // proves which check comes first.
  writeBrokenConfig(home);  // loading it would fail with "invalid ..."
  struct usageCase {
    std::vector<std::string> args;
    std::string message;
  };
  // rm is an alias, and its usage text names remove.
  const std::vector<usageCase> cases = {
      {{"find"}, "usage: holt find TEXT"},
      {{"find", "a", "b"}, "usage: holt find TEXT"},
      {{"info"}, "usage: holt info SERVER"},
      {{"info", "web1", "web2"}, "usage: holt info SERVER"},
      {{"remove"}, "usage: holt remove SERVER"},
      {{"rm", "a", "b"}, "usage: holt remove SERVER"},
      {{"rm"}, "usage: holt remove SERVER"},
  };
  for (const auto& c : cases) {
    auto r = holt(c.args, {.home = home.path()});
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, "holt: " + c.message + "\n") << c.args[0];
  }
}

TEST(Inventory, CommandsNeedALoggedInDevice) {
  fakeManager manager;
  tempDir empty;  // no state directory at all
  tempDir noToken;
  auto cfg = writeLoggedInConfig(noToken, manager.url());
  // The second home has a valid configuration with the manager's address but an empty token, which
  // must count as not logged in just like a missing file.
  cfg.DeviceToken.clear();
  writeFile(configPath(noToken), encodeCLIConfig(cfg), 0600);
  for (const tempDir* home : {&empty, &noToken}) {
    // The first element spells out its type because the element type of a braced list cannot be
    // deduced from bare inner braces; the others then convert to it.
    for (std::vector<std::string> args : {std::vector<std::string>{"ls"},
                                          {"list", "--tag", "x"},
                                          {"find", "x"},
                                          {"info", "x"},
                                          {"remove", "x"},
                                          {"rm", "x"},
                                          {"sync"}}) {
      auto r = holt(args, {.home = home->path()});
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "holt: not logged in; run holt login first\n") << args[0];
    }
  }
  // The login check comes before any request, and a refused command does not create the state
  // directory as a side effect.
  EXPECT_TRUE(manager.requests().empty());
  EXPECT_FALSE(exists(stateDir(empty)));
}

TEST(Inventory, ConfigurationErrorsEndTheCommand) {
  tempDir home;
  writeBrokenConfig(home);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"ls"}, {"find", "x"}, {"info", "x"}, {"rm", "x"}, {"sync"}}) {
    auto r = holt(args, {.home = home.path()});
    EXPECT_EQ(r.status, 1);
    // Just the start is compared; what follows the path is the detail of the parse error.
    EXPECT_TRUE(r.err.starts_with("holt: invalid " + configPath(home) + ": ")) << r.err;
  }
}

// ---- ls / list ----

TEST(List, EmptyInventoryPrintsOnlyTheNotice) {
  fakeManager manager;
  manager.onRequest(routes({{"GET /api/servers", {200, "[]"}}}));
  tempDir home;
  // The extra slashes test how the address is joined to the path: the request must still go to
  // /api/servers, not ///api/servers.
  writeLoggedInConfig(home, manager.url() + "//");
  auto r = holt({"ls"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "暂无纳管服务器\n");
  EXPECT_EQ(r.err, "");
  auto reqs = manager.requests();
  // An ASSERT, because reqs[0] below would be out of bounds if nothing had been sent.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/servers");
  EXPECT_EQ(header(reqs[0], "authorization"), std::string("Bearer ") + testToken);
  EXPECT_EQ(header(reqs[0], "accept"), "application/json");
  EXPECT_EQ(reqs[0].body, "");
}

TEST(List, TableHasFixedCharacterWidthsAndReplyOrder) {
  fakeManager manager;
  std::vector<server> list = {
      makeServer("zeta", "10.0.0.9", 22, "root", {"web", "prod"}),
      makeServer("网站服务器", "2001:db8::1", 2222, "管理员", {}),
      makeServer("a-very-long-server-name-1", "h", 1, "u", {"x"}),
  };
  // The third server keeps an empty region, which must still fill its column with 12 blanks.
  list[0].Region = "US-CA";
  list[1].Region = "中国";
  manager.onRequest(routes({{"GET /api/servers", {200, encodeJSON(list)}}}));
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  // The columns are 20, 28, 16 and 12 characters wide with one space between them, and TAGS is not
  // padded. Width counts characters, not bytes or screen cells: the five-character Chinese name
  // gets 15 spaces although it takes 15 bytes in UTF-8. A 25-character name is not cut but pushes
  // the rest of its row to the right. An IPv6 address gets its port without brackets, and a row
  // without tags ends in a space.
  std::string want = "NAME" + spaces(16) + " ADDRESS" + spaces(21) + " USER" + spaces(12) +
                     " REGION" + spaces(6) + " TAGS\n" + "zeta" + spaces(16) + " 10.0.0.9:22" +
                     spaces(17) + " root" + spaces(12) + " US-CA" + spaces(7) + " web,prod\n" +
                     "网站服务器" + spaces(15) + " 2001:db8::1:2222" + spaces(12) + " 管理员" +
                     spaces(13) + " 中国" + spaces(10) + " \n" + "a-very-long-server-name-1 h:1" +
                     spaces(25) + " u" + spaces(15) + " " + spaces(12) + " x\n";
  for (const char* alias : {"ls", "list"}) {
    auto r = holt({alias}, {.home = home.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want) << alias;
  }
}

TEST(List, FiltersAreSentSortedAndEscaped) {
  fakeManager manager;
  // Answers whatever the target is, since a routes() table matches the query string too and would
  // need an entry for each case.
  manager.onRequest([](const recordedRequest&) { return reply{200, "[]"}; });
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  struct filterCase {
    std::vector<std::string> args;
    std::string target;
  };
  // Empty values are left out of the query, and region comes before tag whatever the order on the
  // command line. An option takes the next word as its value even if that looks like an option, so
  // "--tag --region" searches for the tag "--region". In the last case the second --tag wins, and
  // "extra" ends option parsing, so the region after it is not sent.
  const std::vector<filterCase> cases = {
      {{"ls"}, "/api/servers"},
      {{"ls", "--tag", "", "--region="}, "/api/servers"},
      {{"ls", "--tag", "web", "--region", "us-ca"}, "/api/servers?region=us-ca&tag=web"},
      {{"list", "-region=us-ca", "-tag=web"}, "/api/servers?region=us-ca&tag=web"},
      {{"ls", "--tag", "blue team"}, "/api/servers?tag=blue+team"},
      {{"ls", "--region", "a&b=c/é"}, "/api/servers?region=a%26b%3Dc%2F%C3%A9"},
      {{"ls", "--tag", "--region"}, "/api/servers?tag=--region"},
      {{"ls", "--tag", "x", "--tag", "y", "extra", "--region", "z"}, "/api/servers?tag=y"},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous case, so the comparison below sees one command's traffic.
    manager.clear();
    auto r = holt(c.args, {.home = home.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(requestLines(manager), std::vector<std::string>{"GET " + c.target});
  }
}

TEST(List, OptionErrorsSendNothing) {
  fakeManager manager;
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  struct optionCase {
    std::vector<std::string> args;
    std::string err;
  };
  // Option names are reported with a single dash however they were typed. Asking for help with -h
  // takes the same path as an error: status 1, text on stderr and no request.
  const std::vector<optionCase> cases = {
      {{"ls", "--tag"}, "holt: flag needs an argument: -tag\n"},
      {{"ls", "--foo"}, "holt: flag provided but not defined: -foo\n"},
      {{"list", "-h"}, "holt: flag: help requested\n"},
  };
  for (const auto& c : cases) {
    auto r = holt(c.args, {.home = home.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(manager.requests().empty());
}

TEST(List, ManagerErrorsPrintNothing) {
  fakeManager manager;
  // The first reply carries an error text in JSON, which is shown. The second is HTML, so the
  // message falls back to the status line, "502 Bad Gateway".
  manager.onRequest(routes({{"GET /api/servers", {500, R"({"error":"database down"})"}},
                            {"GET /api/servers?tag=x", {502, "<html>bad</html>", "text/html"}}}));
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  auto r = holt({"ls"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "holt: database down (the manager failed to answer this request; try again, and if it "
            "keeps failing, ask the manager's admin)\n");
  r = holt({"ls", "--tag", "x"}, {.home = home.path()});
  EXPECT_EQ(r.err,
            "holt: 502 Bad Gateway (the manager failed to answer this request; try again, and if "
            "it keeps failing, ask the manager's admin)\n");
}

// ---- find ----

class Find : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<server> list = {
        makeServer("web1", "10.0.0.1", 22, "root", {"web", "prod"}),
        makeServer("Ärger-DB", "db.example.org", 5432, "postgres", {}),
        makeServer("cache", "10.0.0.3", 2200, "redis", {"blue team"}),
    };
    // Provider, region and description do not appear in the output of find, so a match on them can
    // be told from a match on the printed text. Each is set on a different server.
    list[0].Provider = "Hetzner";
    list[1].Region = "ÉU-Nord";
    list[2].Description = "Сервер кэша";
    manager.onRequest(routes({{"GET /api/servers", {200, encodeJSON(list)}}}));
    writeLoggedInConfig(home, manager.url());
  }
  runResult find(const std::string& text) { return holt({"find", text}, {.home = home.path()}); }

  fakeManager manager;
  tempDir home;
  // Names are padded to 20 characters, as in ls: 4 + 16 here, and 8 + 12 for "Ärger-DB", where the
  // Ä counts once although it is two bytes.
  const std::string web1 = "web1" + spaces(16) + " root@10.0.0.1:22 [web,prod]\n";
  const std::string db = "Ärger-DB" + spaces(12) + " postgres@db.example.org:5432 []\n";
  const std::string cache = "cache" + spaces(15) + " redis@10.0.0.3:2200 [blue team]\n";
};

TEST_F(Find, MatchesAcrossFieldsCaseInsensitively) {
  struct findCase {
    std::string text;
    std::string out;
  };
  // The text is one substring looked up in the fields joined by spaces, not a list of words. So
  // "web1 10.0.0" matches across the end of the name and the start of the host, and "web,prod"
  // finds nothing even though the row prints its tags that way.
  const std::vector<findCase> cases = {
      {"", web1 + db + cache},  // the empty text matches everything
      {"WEB", web1},            // name and tag, printed once
      {"hetzner", web1},        // provider, not printed
      {"äRGER", db},            // non-ASCII lower-casing of both sides
      {"éu-nord", db},          // region
      {"сервер КЭША", cache},   // Cyrillic description
      {"web1 10.0.0", web1},    // across name and host name
      {"prod", web1},           // tags in search form
      {"web prod", web1},       // tags joined with a space
      {"web,prod", ""},         // ... not with a comma
      {"10.0.0.", web1 + cache},
      {"nothing-like-this", ""},
  };
  for (const auto& c : cases) {
    auto r = find(c.text);
    EXPECT_EQ(r.status, 0) << c.text << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.text;
    EXPECT_EQ(r.err, "");
  }
  // Every search fetched the whole inventory without a query.
  for (const auto& line : requestLines(manager)) EXPECT_EQ(line, "GET /api/servers");
  // The loop above would pass on an empty list, so the count is what proves that each search sent
  // one request.
  EXPECT_EQ(manager.requests().size(), cases.size());
}

// ---- info ----

TEST(Info, PrintsTheBlock) {
  fakeManager manager;
  auto s = makeServer("web/1 a", "2001:db8::5", 2022, "deploy", {"web", "prod", "东京"});
  s.Provider = "Vultr";
  s.Region = "JP-13";
  s.Description = "not shown";
  // The name is one path segment, so its slash must become %2F or the manager would see two
  // segments. A space is %20 here, while the query string of ls uses a plus sign.
  manager.onRequest(routes({{"GET /api/servers/web%2F1%20a", {200, encodeJSON(s)}}}));
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  auto r = holt({"info", "web/1 a"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Tags are joined with a comma and a space, unlike the bare comma in ls.
  EXPECT_EQ(r.out,
            "名称: web/1 a\n地址: 2001:db8::5:2022\n用户: deploy\nProvider: Vultr\n"
            "Region: JP-13\n标签: web, prod, 东京\nHost Key: ssh-ed25519\n"
            "Fingerprint: SHA256:fp-id-web/1 a\n");
  EXPECT_EQ(requestLines(manager), std::vector<std::string>{"GET /api/servers/web%2F1%20a"});
}

TEST(Info, EscapesPathCharactersAndReportsTheManagersMessage) {
  fakeManager manager;
  manager.onRequest([](const recordedRequest&) {
    return reply{404, R"({"error":"server not found"})"};
  });
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  // The characters ; , ? and # are all escaped in the path. Left bare, ? would start a query and #
  // a fragment, cutting the name short. The error message shows the name as it was typed.
  auto r = holt({"info", "a;b,c?d#e"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "holt: server not found: the manager holds no server named \"a;b,c?d#e\"; list the "
            "servers with holt ls, or search with holt find TEXT\n");
  EXPECT_EQ(requestLines(manager), std::vector<std::string>{"GET /api/servers/a%3Bb%2Cc%3Fd%23e"});
}

TEST(Info, EmptyTagsLeaveAnEmptyValue) {
  fakeManager manager;
  manager.onRequest(
      routes({{"GET /api/servers/x", {200, encodeJSON(makeServer("x", "h", 22, "u"))}}}));
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  auto r = holt({"info", "x"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The label stays, with its trailing space, when there are no tags. The search runs on to the
  // next label to show that nothing stands between the two.
  EXPECT_NE(r.out.find("\n标签: \nHost Key: "), std::string::npos) << r.out;
}

// ---- remove / rm ----

std::map<std::string, certCache> twoCerts() {
  // Two entries, so that removing one can be told from emptying the whole cache.
  return {{"web/1", {"/c/web_1-root-cert.pub", "root", 100}},
          {"db", {"/c/db-pg-cert.pub", "pg", 200}}};
}

TEST(Remove, DeletesTheRecordAndOnlyItsCacheEntry) {
  // Each alias gets its own manager and home, because a successful run changes the configuration
  // it started from.
  for (const char* alias : {"remove", "rm"}) {
    fakeManager manager;
    manager.onRequest(routes({{"DELETE /api/servers/web%2F1", {204, ""}}}));
    tempDir home;
    auto cfg = writeLoggedInConfig(home, manager.url(), twoCerts());
    auto r = holt({alias, "web/1"}, {.home = home.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "已删除平台记录；远端 VPS 未修改。\n");
    EXPECT_EQ(r.err, "");
    auto reqs = manager.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, "/api/servers/web%2F1");
    EXPECT_EQ(header(reqs[0], "authorization"), std::string("Bearer ") + testToken);
    // Makes the same change in the copy that was written at the start. Comparing the encoded bytes
    // then shows that the other entry, the token and the address came through unchanged.
    cfg.Certs.erase("web/1");
    EXPECT_EQ(readFile(configPath(home)), encodeCLIConfig(cfg)) << alias;
  }
}

TEST(Remove, MissingCacheEntryStillSavesTheConfiguration) {
  fakeManager manager;
  // A 200 with a body counts as success just as the 204 without one does in the test above.
  manager.onRequest(routes({{"DELETE /api/servers/WEB%201", {200, R"({"ok":true})"}}}));
  tempDir home;
  auto cfg = writeLoggedInConfig(home, manager.url(), twoCerts());
  // A hand-edited file: wider mode and an unknown member. The save rewrites it.
  writeFile(configPath(home),
            R"({"manager_url":")" + manager.url() + R"(","device_token":")" + testToken +
                R"(","extra":1})",
            0644);
  auto r = holt({"rm", "WEB 1"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已删除平台记录；远端 VPS 未修改。\n");
  // Built from nothing but address and token, so it equals the saved file only if the unknown
  // member is gone and no cache entry was added. The mode must also go back from 0644 to 0600.
  cliConfig want;
  want.ManagerURL = manager.url();
  want.DeviceToken = testToken;
  EXPECT_EQ(readFile(configPath(home)), encodeCLIConfig(want));
  EXPECT_EQ(fileMode(configPath(home)), 0600);
}

TEST(Remove, CacheKeyIsCaseSensitive) {
  fakeManager manager;
  manager.onRequest([](const recordedRequest&) { return reply{204, ""}; });
  tempDir home;
  auto cfg = writeLoggedInConfig(home, manager.url(), twoCerts());
  // The manager accepts the deletion of "DB", but the cache entry "db" is a different key and must
  // survive, so the file has to equal the one first written.
  auto r = holt({"rm", "DB"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configPath(home)), encodeCLIConfig(cfg));
}

TEST(Remove, ManagerErrorLeavesTheConfigurationUntouched) {
  fakeManager manager;
  manager.onRequest([](const recordedRequest&) {
    return reply{404, R"({"error":"server not found"})"};
  });
  tempDir home;
  writeLoggedInConfig(home, manager.url(), twoCerts());
  // Taken as raw bytes before the run. "db" is in the cache, so a command that dropped the entry
  // before hearing the manager's answer would change them.
  const std::string before = readFile(configPath(home));
  auto r = holt({"remove", "db"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "holt: server not found: the manager holds no server named \"db\"; list the servers "
            "with holt ls, or search with holt find TEXT\n");
  EXPECT_EQ(readFile(configPath(home)), before);
}

TEST(Remove, FailedSaveIsNotReported) {
  fakeManager manager;
  manager.onRequest([](const recordedRequest&) { return reply{204, ""}; });
  tempDir home;
  writeLoggedInConfig(home, manager.url(), twoCerts());
  const std::string before = readFile(configPath(home));
  // No file may grow beyond 0 bytes, so the save cannot write anything.
  auto r =
      run("sh", {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", HOLT_BINARY, "rm", "db"},
          {.home = home.path()});
  // The record is already gone at the manager when the save fails, so the command still reports
  // success and stays silent about its local file.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已删除平台记录；远端 VPS 未修改。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(requestLines(manager), std::vector<std::string>{"DELETE /api/servers/db"});
  // Truncating the file in place and then failing to write would leave it empty. Finding the old
  // contents shows that the save does not work that way.
  EXPECT_EQ(readFile(configPath(home)), before);
}

// ---- sync ----

class Sync : public ::testing::Test {
 protected:
  // Also creates the state directory, which tests that put a known_hosts file there beforehand
  // rely on.
  void SetUp() override { writeLoggedInConfig(home, manager.url()); }
  // May be called again within a test; later requests then get the new list.
  void serve(const std::vector<server>& list) {
    manager.onRequest(routes({{"GET /api/servers", {200, encodeJSON(list)}}}));
  }
  std::string knownHosts() const { return stateDir(home) + "/known_hosts"; }

  fakeManager manager;
  tempDir home;
  // Must stay above the three lines, whose initializers read its host keys: members are
  // initialized in the order they are declared.
  std::vector<server> three = {makeServer("a", "10.0.0.1", 22, "root"),
                               makeServer("b", "b.example", 2222, "root"),
                               makeServer("c", "2001:db8::3", 22, "root")};
  // Port 22 gives the bare host, and another port gives "[host]:port", as for b.example on 2222.
  // An IPv6 address on port 22 has no brackets.
  std::string lineA = "10.0.0.1 " + three[0].HostKey + "\n";
  std::string lineB = "[b.example]:2222 " + three[1].HostKey + "\n";
  std::string lineC = "2001:db8::3 " + three[2].HostKey + "\n";
};

TEST_F(Sync, AppendsEachLineOnceAndIsIdempotent) {
  serve(three);
  // Server b is already known, with blanks around its line. sync must recognise the line despite
  // them, neither adding it again nor tidying it.
  writeFile(knownHosts(), "  " + lineB.substr(0, lineB.size() - 1) + "  \n", 0600);
  // The second round finds all three lines present and must leave the file alone.
  for (int round = 0; round < 2; ++round) {
    auto r = holt({"sync", "extra", "--words"}, {.home = home.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The number is the size of the inventory, not of what was added, so it is 3 in both rounds.
    EXPECT_EQ(r.out, "已同步 3 台服务器和 Host Identity。\n");
    EXPECT_EQ(r.err, "");
  }
  // The existing line stays first and the missing ones follow in the manager's order.
  EXPECT_EQ(readFile(knownHosts()),
            "  " + lineB.substr(0, lineB.size() - 1) + "  \n" + lineA + lineC);
  EXPECT_EQ(fileMode(knownHosts()), 0600);
  for (const auto& r : manager.requests()) {
    EXPECT_EQ(r.target, "/api/servers");
    EXPECT_EQ(header(r, "authorization"), std::string("Bearer ") + testToken);
  }
}

// A server that has left the inventory leaves the certificate cache (so
// status and completion stop naming it) at the next sync or full ls; a
// filtered ls sees only part of the inventory and drops nothing.
TEST_F(Sync, ServersThatLeftTheInventoryLeaveTheCache) {
  auto cfg = writeLoggedInConfig(home, manager.url());
  for (const char* name : {"a", "gone", "c"}) {
    cfg.Certs[name] = certCache{"/c/" + std::string(name), "root", 4102444800};
  }
  writeConfig(home, cfg);
  // Matches the start of the target, so the filtered ls gets the same three servers, again without
  // "gone". Keeping that entry must therefore follow from the filter on the command line, not from
  // the reply.
  manager.onRequest([this](const recordedRequest& r) -> reply {
    if (r.target.starts_with("/api/servers")) return {200, encodeJSON(three)};
    return {404, R"({"error":"not found"})"};
  });
  auto filtered = holt({"ls", "--tag", "x"}, {.home = home.path()});
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_TRUE(readFile(configPath(home)).find("\"gone\"") != std::string::npos);
  for (std::vector<std::string> words : {std::vector<std::string>{"ls"}, {"sync"}}) {
    // Puts "gone" back before each command; otherwise sync would start from the cache that ls had
    // already cleaned.
    writeConfig(home, cfg);
    auto r = holt(words, {.home = home.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto names = holt({"completion", "names"}, {.home = home.path()});
    // Server b is in the inventory but had no cache entry, and its absence here shows that the
    // commands drop entries without adding new ones.
    EXPECT_EQ(names.out, "a\nc\n") << words[0];
    auto status = holt({"status", "--json"}, {.home = home.path()});
    EXPECT_EQ(status.out.find("gone"), std::string::npos) << words[0] << status.out;
  }
}

TEST_F(Sync, HandEditedLastLineWithoutNewlineStaysItsOwnLine) {
  serve(three);
  // The last line lacks its newline. Appending straight after it would run the first new entry
  // into the old key, so a newline has to be written first.
  writeFile(knownHosts(), "# mine\nold.example ssh-rsa AAAA", 0600);
  auto r = holt({"sync"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(knownHosts()), "# mine\nold.example ssh-rsa AAAA\n" + lineA + lineB + lineC);
}

// A server given a new key (its record rekeyed at the manager): the host's
// old line gives way to the new one; the other lines stay as they were.
TEST_F(Sync, ChangedHostKeyTakesThePlaceOfTheOldOne) {
  serve(three);
  ASSERT_EQ(holt({"sync"}, {.home = home.path()}).status, 0);
  auto changed = three;
  changed[0].HostKey = testHostKey("new");
  // Server c leaves the inventory as well, yet its line in known_hosts must stay: a changed key
  // replaces a line, a missing server does not remove one.
  changed.pop_back();
  serve(changed);
  auto r = holt({"sync"}, {.home = home.path()});
  EXPECT_EQ(r.out, "已同步 2 台服务器和 Host Identity。\n");
  EXPECT_EQ(readFile(knownHosts()), lineB + lineC + "10.0.0.1 " + testHostKey("new") + "\n");
}

TEST_F(Sync, EmptyInventoryCountsZeroAndWritesNothing) {
  // A JSON null instead of a list is read as an empty inventory, not as an error.
  manager.onRequest(routes({{"GET /api/servers", {200, "null"}}}));
  auto r = holt({"sync"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已同步 0 台服务器和 Host Identity。\n");
  EXPECT_FALSE(exists(knownHosts()));
}

TEST_F(Sync, FailureOnTheThirdServerKeepsTheFirstTwoLines) {
  serve(three);
  // Fill the file so that after the first two lines it is exactly 512 bytes,
  // then forbid files larger than that: the third append cannot write.
  const size_t pad = 512 - lineA.size() - lineB.size();
  // The # and the newline are the 2 bytes taken off, so the filler is exactly pad bytes long and
  // is a comment line in known_hosts.
  std::string filler = "#" + std::string(pad - 2, 'x') + "\n";
  writeFile(knownHosts(), filler, 0600);
  // In sh -c the word after the script becomes $0, so exec starts the holt binary with the
  // remaining words. The limit counts in blocks of 512 bytes. Ignoring XFSZ is inherited across
  // exec and makes the write fail with "File too large" instead of the signal killing the process.
  auto r = run("sh", {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", HOLT_BINARY, "sync"},
               {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("holt: ")) << r.err;
  EXPECT_NE(r.err.find(knownHosts()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  // Lines written before the failure are kept, not rolled back. Because the file is exactly full
  // by then, the failing append cannot leave part of a line behind.
  EXPECT_EQ(readFile(knownHosts()), filler + lineA + lineB);
}

TEST_F(Sync, KnownHostsThatIsADirectoryFailsWithoutSummary) {
  serve(three);
  // A directory at this path makes opening it for writing fail, even for root, which a mode
  // without write permission would not.
  ASSERT_EQ(::mkdir(knownHosts().c_str(), 0700), 0);
  auto r = holt({"sync"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "holt: open " + knownHosts() + ": Is a directory\n");
}

TEST_F(Sync, ManagerErrorEndsTheCommand) {
  manager.onRequest([](const recordedRequest&) {
    return reply{401, R"({"error":"device revoked"})"};
  });
  // A refused token: log in again, with status 2.
  auto r = holt({"sync"}, {.home = home.path()});
  // Status 2 sets a refused token apart from the other failures here, which end with 1. The
  // manager's own words appear in parentheses.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "holt: the manager does not accept this device's token (device revoked); run holt "
            "login\n");
  // The list is fetched before known_hosts is opened, so a refused request does not leave an empty
  // file.
  EXPECT_FALSE(exists(knownHosts()));
}

}  // namespace
}  // namespace holt::test
