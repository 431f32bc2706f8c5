// Final error lines that name the next step: decided by the error's kind
// (a refused token, a manager that failed, a server the manager
// does not know), with the manager's own words kept and made safe for the
// terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "inventory_fixture.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

const std::string failedHint =
    " (the manager failed to answer this request; "
    "try again, and if it keeps failing, ask the "
    "manager's admin)";

TEST(Hints, EachKindNamesItsNextStep) {
  struct row {
    std::vector<std::string> words;
    std::string route;
    reply answer;
    int status;
    std::string err;
  } rows[] = {
      // A refused token: log in again, with a status of its own that a
      // script can tell from other failures.
      {{"ls"},
       "GET /api/servers",
       {401, R"({"error":"invalid token"})"},
       2,
       "the manager does not accept this device's token (invalid token); run "
       "holt login"},
      {{"device", "ls"},
       "GET /api/devices",
       {401, "", "text/plain"},
       2,
       "the manager does not accept this device's token (401 Unauthorized); "
       "run holt login"},
      {{"sync"},
       "GET /api/servers",
       {401, R"({"error":"device revoked"})"},
       2,
       "the manager does not accept this device's token (device revoked); run "
       "holt login"},
      // The manager failed; busy (503) is not a failure: its words alone.
      {{"ls"},
       "GET /api/servers",
       {500, R"({"error":"internal error"})"},
       1,
       "internal error" + failedHint},
      {{"info", "web1"},
       "GET /api/servers/web1",
       {502, "<html>bad</html>", "text/html"},
       1,
       "502 Bad Gateway" + failedHint},
      {{"ls"}, "GET /api/servers", {503, R"({"error":"starting"})"}, 1, "starting"},
      // A server the manager does not know: its name, and where to look.
      {{"info", "web9"},
       "GET /api/servers/web9",
       {404, R"({"error":"server not found"})"},
       1,
       "server not found: the manager holds no server named \"web9\"; list the "
       "servers with "
       "holt ls, or search with holt find TEXT"},
      {{"rm", "db 9"},
       "DELETE /api/servers/db%209",
       {404, R"({"error":"server not found"})"},
       1,
       "server not found: the manager holds no server named \"db 9\"; list the "
       "servers with "
       "holt ls, or search with holt find TEXT"},
      // Text that would hide or reorder what the line shows is escaped.
      {{"ls"},
       "GET /api/servers",
       {400, "{\"error\":\"bad\\u202e\\u200bname\"}"},
       1,
       "bad\\u202e\\u200bname"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.route);
    fakeManager manager;
    manager.onRequest(routes({{r.route, r.answer}}));
    tempDir home;
    writeLoggedInConfig(home, manager.url());
    auto res = holt(r.words, {.home = home.path()});
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "holt: " + r.err + "\n");
  }
}

TEST(Hints, ACommandThatChoseItsStatusKeepsItsLine) {
  // status explains a refused token itself: the line is not explained twice.
  fakeManager manager;
  manager.onRequest(routes({{"GET /api/devices", {401, R"({"error":"invalid token"})"}}}));
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  auto r = holt({"status"}, {.home = home.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(countOf(r.err, "run holt login"), 1u) << r.err;
}

TEST(WaitNotice, AManagerThatIsSlowToAnswerIsAnnounced) {
  // The manager answers after three seconds: holt says it is waiting and
  // for how long at most, then goes on as usual.
  fakeManager manager;
  manager.onRequest([](const recordedRequest& r) -> reply {
    if (r.target == "/api/status") std::this_thread::sleep_for(std::chrono::seconds(3));
    if (r.target == "/api/status") return {200, "{}"};
    if (r.target == "/api/servers") return {200, "[]"};
    return {404, R"({"error":"no route"})"};
  });
  tempDir home;
  writeLoggedInConfig(home, manager.url());
  writeFile(stateDir(home) + "/device_ed25519", "key", 0600);
  auto r = holt({"doctor"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "waiting for the manager at " + manager.url() + " (up to 30 s)\n");
  EXPECT_TRUE(r.out.ends_with("Control Plane: OK\n服务器清单: 0 台\n")) << r.out;
}

}  // namespace
}  // namespace holt::test
