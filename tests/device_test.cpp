// `holt device ls|revoke` run as the real binary against a fake manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory_fixture.h"
#include "manager/records.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Each test runs the holt binary on a fresh home directory and compares exit status, standard
// output and standard error. The outcome depends on what the test puts in place first: a
// configuration file that is absent, broken or logged in, and the replies of a fakeManager. The
// manager is created before the configuration because its URL goes into that file. It also records
// requests, so a test can check what was sent or that a refused command sent nothing. Together the
// cases fix the order of checks: a missing sub-command, then the configuration, the login, and
// last the sub-command and its arguments.
const std::string deviceUsage = "holt: usage: holt device ls|revoke DEVICE_ID\n";
const std::string revokeUsage = "holt: usage: holt device revoke DEVICE_ID\n";

// The public key is one constant because no expected output contains it; the tests tell devices
// apart by the other four fields.
device makeDevice(std::string id, std::string name, std::string status, std::string fp) {
  device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Status = std::move(status);
  d.Fingerprint = std::move(fp);
  d.PublicKey = "ssh-ed25519 AAAA";
  return d;
}

TEST(Device, NoWordsIsAUsageErrorWithoutLoadingAnything) {
  tempDir home;
  // Loading this file would give an "invalid" error, so getting the usage text shows that the
  // missing sub-command is noticed first.
  writeBrokenConfig(home);
  auto r = holt({"device"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, deviceUsage);
}

TEST(Device, NotLoggedInComesBeforeTheSubCommand) {
  tempDir home;  // never logged in
  // The first element spells out its type because the bare braces after it give the compiler
  // nothing to deduce the list's type from. Valid, misspelled and incomplete commands are mixed on
  // purpose: all must give the same login error.
  for (std::vector<std::string> args : {std::vector<std::string>{"device", "ls"},
                                        {"device", "list"},
                                        {"device", "revoke"},
                                        {"device", "revoke", "x"},
                                        {"device", "revoke", "x", "y"},
                                        {"device", "lst"},
                                        {"device", "LS"}}) {
    auto r = holt(args, {.home = home.path()});
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "holt: not logged in; run holt login first\n") << args[1];
  }
  // A file that exists but cannot be parsed is reported as such, not as a missing login. The test
  // compares just the start of the message, since the parser's detail follows.
  tempDir broken;
  writeBrokenConfig(broken);
  auto r = holt({"device", "ls"}, {.home = broken.path()});
  EXPECT_TRUE(r.err.starts_with("holt: invalid " + configPath(broken) + ": ")) << r.err;
}

TEST(Device, UsageErrorsOfALoggedInDeviceSendNothing) {
  fakeManager manager;
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  struct usageCase {
    std::vector<std::string> args;
    std::string err;
  };
  // A wrong number of IDs after revoke gets the narrower revoke usage. An unknown, empty or
  // differently capitalised sub-command gets the general one, even when an ID follows, as in
  // "Revoke a".
  const std::vector<usageCase> cases = {
      {{"device", "revoke"}, revokeUsage},      {{"device", "revoke", "a", "b"}, revokeUsage},
      {{"device", "lst"}, deviceUsage},         {{"device", "LS"}, deviceUsage},
      {{"device", "Revoke", "a"}, deviceUsage}, {{"device", ""}, deviceUsage},
  };
  for (const auto& c : cases) {
    auto r = holt(c.args, {.home = home.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // One manager serves all the rows, so this single check covers every run above.
  EXPECT_TRUE(manager.requests().empty());
}

TEST(Device, ListPrintsOneLinePerDeviceWithCharacterWidths) {
  fakeManager manager;
  std::vector<device> list = {
      makeDevice("3f2a9c1e-0000-4000-8000-000000000001", "my-laptop", "active", "SHA256:abc"),
      makeDevice("d2", "张三的电脑", "revoked", "SHA256:def"),
      makeDevice("an-id-that-is-longer-than-thirty-eight-chars", "n", "pending-long", ""),
  };
  manager.onRequest(routes({{"GET /api/devices", {200, encodeJSON(list)}}}));
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  // Columns are padded to 38, 20 and 9 characters, each followed by one space. The 36-character ID
  // thus gets three spaces. The five-character Chinese name gets 16, counted in characters, not in
  // its 15 bytes. The 44-character ID and "pending-long" overflow: they are not cut and keep their
  // single space.
  const std::string want =
      "3f2a9c1e-0000-4000-8000-000000000001   my-laptop            active    SHA256:abc\n"
      "d2                                     张三的电脑                revoked   SHA256:def\n"
      "an-id-that-is-longer-than-thirty-eight-chars n                    pending-long \n";
  for (std::vector<std::string> args : {std::vector<std::string>{"device", "ls"},
                                        {"device", "list"},
                                        {"device", "ls", "extra", "--words"}}) {
    // Without this the second pass would find two recorded requests and fail the size check. The
    // routes set before the loop must still answer afterwards.
    manager.clear();
    auto r = holt(args, {.home = home.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    auto reqs = manager.requests();
    // An assertion, not an expectation, because reqs[0] is read next and must exist.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/devices");
    EXPECT_EQ(header(reqs[0], "authorization"), std::string("Bearer ") + testToken);
  }
}

TEST(Device, EmptyListPrintsNothing) {
  fakeManager manager;
  // An empty inventory is a success without a heading or notice, so scripts reading the output get
  // zero lines.
  manager.onRequest(routes({{"GET /api/devices", {200, "[]"}}}));
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  auto r = holt({"device", "ls"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Device, RevokeSendsOneEscapedSegmentWithoutBody) {
  fakeManager manager;
  // The routes are keyed by the escaped path: "a/b c" must arrive as a%2Fb%20c, since a bare slash
  // would split the ID into two segments. The replies differ so that both a 200 with an unrelated
  // body and an empty 204 count as success.
  manager.onRequest(routes({{"POST /api/devices/a%2Fb%20c/revoke", {200, R"({"whatever":1})"}},
                            {"POST /api/devices/dev-1/revoke", {204, ""}}}));
  tempDir home;
  // Keeps the configuration's text from before the revocations, to compare with the file after
  // dev-1 is revoked.
  const std::string before = encodeCLIConfig(writeLoggedInConfig(home, manager.url()));
  auto r = holt({"device", "revoke", "a/b c"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "设备已撤销。\n");
  EXPECT_EQ(r.err, "");
  // The device in use may revoke itself; the configuration stays.
  r = holt({"device", "revoke", "dev-1"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "设备已撤销。\n");
  EXPECT_EQ(readFile(configPath(home)), before);

  auto reqs = manager.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/devices/a%2Fb%20c/revoke");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(header(reqs[0], "authorization"), std::string("Bearer ") + testToken);
  EXPECT_EQ(header(reqs[0], "content-type"), "<none>");
}

TEST(Device, ManagerErrorsPrintNothing) {
  fakeManager manager;
  // Two kinds of failure: a JSON body whose error text becomes the message, and an empty body,
  // where the message falls back to the status code and its reason phrase.
  manager.onRequest(
      routes({{"POST /api/devices/nope/revoke", {404, R"({"error":"device not found"})"}},
              {"GET /api/devices", {503, ""}}}));
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  auto r = holt({"device", "revoke", "nope"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "holt: device not found\n");
  r = holt({"device", "ls"}, {.home = home.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "holt: 503 Service Unavailable\n");
}

}  // namespace
}  // namespace holt::test
