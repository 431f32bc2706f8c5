// holt request against a hostile manager on loopback: every record it sends
// is checked before any of it is shown or used, and a terminal never sees
// its control characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/records.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Runs the request command against a fake manager whose replies come from local variables, and
// checks exit status, output and the number of requests received. Each scenario starts from the
// valid record built here and changes one thing, so a refusal can be put down to that change. The
// record fits the command used below: server db1, login root, and 3600 seconds for --for 1h.
accessRequest goodRecord() {
  accessRequest r;
  r.ID = "req_0123456789abcdef";
  r.Person = "dana";
  r.DeviceID = "dev_1";
  r.Server = "db1";
  r.Login = "root";
  r.Duration = 3600;
  r.Reason = "on call";
  r.State = "pending";
  r.CreatedAt = 1;
  return r;
}

TEST(RequestClient, RecordsFromTheManagerAreCheckedFirst) {
  tempDir home;
  fakeManager mgr;
  writeLoggedInConfig(home, mgr.url());
  std::vector<accessRequest> list;
  accessRequest created;
  // Captures list and created by reference, so assigning them before a run decides what the
  // manager answers next.
  mgr.onRequest([&](const recordedRequest& r) -> reply {
    if (r.method == "GET" && r.target == "/api/requests") return {200, encodeJSON(list)};
    if (r.method == "POST" && r.target == "/api/requests") return {201, encodeJSON(created)};
    return {404, R"({"error":"not found"})"};
  });
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "request");
    return holt(args, {.home = home.path()});
  };

  // A good list prints; the reason's controls never reach the terminal.
  list = {goodRecord()};
  list[0].Reason = "ok";
  auto ok = run({"ls"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("req_0123456789abcdef  db1"), std::string::npos) << ok.out;

  struct {
    const char* what;
    void (*spoil)(accessRequest&);
  } bad[] = {
      {"id", [](accessRequest& r) { r.ID = "../../etc"; }},
      {"state", [](accessRequest& r) { r.State = "granted"; }},
      {"login", [](accessRequest& r) { r.Login = "-oProxyCommand=x"; }},
      {"reason", [](accessRequest& r) { r.Reason = "fine\x1b]0;owned\x07"; }},
      {"server", [](accessRequest& r) { r.Server = "db1\x1b[2J"; }},
  };
  for (const auto& b : bad) {
    // A fresh record for each row, so that one spoiled field does not carry over into the next.
    list = {goodRecord()};
    b.spoil(list[0]);
    auto r = run({"ls"});
    // A single bad field refuses the whole list: nothing on standard output, and no escape byte in
    // the error message either.
    EXPECT_EQ(r.status, 1) << b.what;
    EXPECT_EQ(r.out, "") << b.what;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << b.what;
  }

  // The record made must be the one asked for.
  created = goodRecord();
  // The command asks for db1, so a reply for db2 must be refused before its ID is printed.
  created.Server = "db2";
  auto other = run({"db1", "--login", "root", "--for", "1h", "--reason", "x", "--no-wait"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "holt: the manager sent a request for another server or login\n");
  EXPECT_EQ(other.out, "");
  created = goodRecord();
  auto made = run({"db1", "--login", "root", "--for", "1h", "--reason", "x", "--no-wait"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "req_0123456789abcdef\n");

  // Asked wrongly, nothing reaches the manager.
  const size_t before = mgr.requests().size();
  for (std::vector<std::string> args :
       {std::vector<std::string>{"db1", "--for", "1h", "--reason", "x"},
        {"db1", "--login", "root", "--reason", "x"},
        {"db1", "--login", "root", "--for", "1h"},
        {"db1", "--login", "root", "--for", "0s", "--reason", "x"},
        {"db1", "--login", "root", "--for", "1h", "--reason", "bad\tcontrol"},
        {"db1", "db2", "--login", "root", "--for", "1h", "--reason", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[1];
  }
  EXPECT_EQ(mgr.requests().size(), before);
}

}  // namespace
}  // namespace holt::test
