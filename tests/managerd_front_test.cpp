// holt-manager's HTTP front under abuse: hundreds of connections that
// trickle bytes from one address while another client goes on being
// served, the deadline for a request head (counted from its first byte on
// a kept-alive connection), heads with a NUL in a value or conflicting
// lengths, a client that reads its reply too slowly, a flood of quiet
// connections at the cap, the cap on connections per
// address, a 1 MiB header block refused without the process growing,
// handlers that wait on the database while other connections are served,
// a full request queue answered with 503, and the memory of idle
// kept-alive connections.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "managerd/http_front.h"
#include "managerd/store.h"
#include "managerd/clock.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::managerService;
using holt::test::procStatusKiB;
using holt::test::rawConnection;
using holt::test::rawReply;

// The manager's SQLite database held by a write transaction of the test,
// as a long write of another process would: every handler that writes
// waits (up to the store's busy timeout) until it is released.
class writeLock {
 public:
  explicit writeLock(const std::string& dataDir) {
    std::string path = dataDir + "/holt-manager.db";
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "sqlite3_open failed";
    }
  }
  ~writeLock() { release(); }
  const std::string& error() const { return error_; }
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// A pairing start, which writes, on a connection left open for its reply.
std::unique_ptr<rawConnection> startPairing(const std::string& from, int port) {
  static const std::string body =
      R"({"device_name":"d","public_key":"ssh-ed25519 )"
      R"(AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN"})";
  auto c = std::make_unique<rawConnection>(from, port);
  c->send(
      "POST /api/pairings/start HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return c;
}

// An ordinary request on a fresh connection from 127.0.0.1.
rawReply statusCall(int port) {
  return holt::test::rawRequest("127.0.0.1", port, "GET", "/api/status");
}

TEST(ManagerFront, KeepsAnsweringWhileHundredsOfConnectionsTrickle) {
  managerService m;
  ASSERT_EQ(m.start({"--max-connections-per-address", "1000", "--head-timeout", "120"}), "");
  int port = holt::test::portOf(m.url());

  // 500 connections from 127.0.0.2, each begun and never finished.
  std::vector<std::unique_ptr<rawConnection>> slow;
  for (int i = 0; i < 500; ++i) {
    auto c = std::make_unique<rawConnection>("127.0.0.2", port);
    ASSERT_TRUE(c->connected()) << i << ": " << c->error();
    ASSERT_TRUE(c->send("GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: ")) << i;
    slow.push_back(std::move(c));
  }
  // Rounds of one byte on every slow connection, a request from 127.0.0.1
  // between them; every one is answered.
  for (int round = 0; round < 6; ++round) {
    for (auto& c : slow) EXPECT_TRUE(c->send("a"));
    for (int i = 0; i < 5; ++i) {
      auto r = statusCall(port);
      ASSERT_EQ(r.status, 401) << "round " << round << ": " << r.error;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The slow ones were held, not refused: each still gets its reply.
  for (size_t i = 0; i < slow.size(); i += 50) {
    ASSERT_TRUE(slow[i]->send("\r\n\r\n"));
    EXPECT_EQ(slow[i]->receive().status, 401) << i;
  }
  EXPECT_EQ(m.log().find("Sanitizer"), std::string::npos) << m.log();
}

TEST(ManagerFront, ClosesAConnectionWhoseHeadTakesTooLong) {
  managerService m;
  ASSERT_EQ(m.start({"--head-timeout", "2"}), "");
  int port = holt::test::portOf(m.url());
  rawConnection c("127.0.0.2", port);
  ASSERT_TRUE(c.connected()) << c.error();
  ASSERT_TRUE(c.send("GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  // A byte every half second keeps the connection busy, never idle; only
  // the deadline for the whole head ends it.
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    closed = !c.send("a") || c.closedByPeer(0);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(closed) << "the trickling connection is still open after 30 seconds";
  EXPECT_EQ(statusCall(port).status, 401);
}

TEST(ManagerFront, CountsTheHeadDeadlineFromTheHeadsFirstByte) {
  managerService m;
  ASSERT_EQ(m.start({"--head-timeout", "2"}), "");
  int port = holt::test::portOf(m.url());
  rawConnection kept("127.0.0.2", port);
  ASSERT_TRUE(kept.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(kept.receive().status, 401);
  // Waiting for the next request is not sending one: twice the head
  // deadline later the connection still serves.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_FALSE(kept.closedByPeer(0)) << "an idle kept-alive connection was closed";
  ASSERT_TRUE(kept.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(kept.receive().status, 401);

  // After another pause, a head that trickles in from its very first byte
  // (the request line too) is cut off at the deadline from that byte.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a');
  bool closed = false;
  size_t sent = 0;
  for (; sent < head.size() && !closed; ++sent) {
    closed = !kept.send(head.substr(sent, 1)) || kept.closedByPeer(0);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(closed) << "the trickled head was not cut off";
  // The request line alone took 13 seconds; the cut came long before.
  EXPECT_LT(sent, head.find("\r\n")) << "cut only after the request line";
}

TEST(ManagerFront, RefusesNULInAHeaderValueAndConflictingLengths) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  int port = holt::test::portOf(m.url());
  const std::string line = "GET /api/status HTTP/1.1\r\nHost: x\r\n";
  const std::string pairing = "POST /api/pairings/start HTTP/1.1\r\nHost: x\r\n";
  const std::string body = R"({"device_name":"d","public_key":"x"})";
  const std::string nul(1, '\0');
  const std::string small = std::to_string(body.size());
  const std::string large = std::to_string(body.size() + 500);
  struct testCase {
    const char* what;
    std::string request;
    int status;
  };
  const testCase cases[] = {
      {"a sound head", line + "X-A: abcd\r\nX-B: e\r\n\r\n", 401},
      {"a sound head with bare line feeds", "GET /api/status HTTP/1.1\nHost: x\nX-A: b\n\n", 401},
      {"NUL in a value", line + "X-A: ab" + nul + "cd\r\nX-B: e\r\n\r\n", 400},
      {"NUL in the last value", line + "X-B: e\r\nX-A: ab" + nul + "cd\r\n\r\n", 400},
      {"NUL at a value's start", line + "X-A: " + nul + "abcd\r\n\r\n", 400},
      {"NUL in the token", line + "Authorization: Bearer a" + nul + "b\r\n\r\n", 400},
      {"the smaller length first, body following",
       pairing + "Content-Length: " + small + "\r\nContent-Length: " + large + "\r\n\r\n" + body,
       400},
      {"the larger length first, body following",
       pairing + "Content-Length: " + large + "\r\nContent-Length: " + small + "\r\n\r\n" + body,
       400},
      {"a length that is no number", pairing + "Content-Length: 1x\r\n\r\n" + body, 400},
  };
  for (const testCase& c : cases) {
    rawConnection conn("127.0.0.3", port);
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    // Never a wait for more body: the answer comes at once.
    auto r = conn.receive(20);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.error << r.body;
  }
  EXPECT_EQ(statusCall(port).status, 401);
}

// How many replies `bytes` holds: status lines at the start or after a
// line end.
size_t statusLines(const std::string& bytes) {
  size_t n = bytes.starts_with("HTTP/1.") ? 1 : 0;
  return n + holt::test::countOf(bytes, "\nHTTP/1.");
}

// Heads that break HTTP's rules are refused with one 400, and nothing
// after it: white space before a field's colon, HTTP/1.1 without Host, a
// Content-Length that is no plain number (the library would answer those
// itself, its status line and fields twice over) and folded header lines
// (which the library would merge into the field before them).
TEST(ManagerFront, RefusesBrokenHeadsWithOne400) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  int port = holt::test::portOf(m.url());
  const std::string pairing = "POST /api/pairings/start HTTP/1.1\r\nHost: x\r\n";
  const std::string body = R"({"device_name":"d","public_key":"x"})";
  auto withLength = [&](const std::string& value) {
    return pairing + "Content-Length:" + value + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct testCase {
    const char* what;
    std::string request;
    int status;
  };
  const testCase cases[] = {
      {"a sound head", "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 401},
      {"HTTP/1.0 without Host", "GET /api/status HTTP/1.0\r\n\r\n", 401},
      {"a length with a blank after it", withLength(" " + std::to_string(body.size()) + " "), 400},
      {"white space before the colon", "GET /api/status HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"a tab before the colon", "GET /api/status HTTP/1.1\r\nHost: x\r\nX-A\t: b\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /api/status HTTP/1.1\r\n\r\n", 400},
      {"a negative length", withLength(" -1"), 400},
      {"a length with a letter after it", withLength(" 1x"), 400},
      {"a length with a sign", withLength(" +5"), 400},
      {"two numbers as the length", withLength("  5 5"), 400},
      {"an empty length", withLength(" "), 400},
      {"a length past 64 bits", withLength(" 99999999999999999999999"), 400},
      {"a bad length after a sound one",
       pairing + "Content-Length: 36\r\nContent-Length: -1\r\n\r\n" + body, 400},
      {"a folded line", "GET /api/status HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\nX-B: c\r\n\r\n",
       400},
      {"a folded last line", "GET /api/status HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 400},
      {"a folded Host", "GET /api/status HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", 400},
      {"a folded line after bare line feeds", "GET /api/status HTTP/1.1\nHost: x\nX-A: a\n b\n\n",
       400},
      {"a first field line that begins with a blank",
       "GET /api/status HTTP/1.1\r\n X: y\r\nHost: x\r\n\r\n", 400},
  };
  for (const testCase& c : cases) {
    rawConnection conn("127.0.0.3", port);
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    auto r = conn.receive(20);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.error << r.body;
    if (r.status == 400) {
      // One reply, then the end of the connection.
      bool closed = false;
      std::string rest = conn.readToEnd(20, closed);
      EXPECT_TRUE(closed) << c.what << ": the connection stayed open";
      EXPECT_EQ(statusLines(rest), 0u) << c.what << ": more after the reply: " << rest;
      EXPECT_EQ(statusLines(r.body), 0u) << c.what << ": a reply inside the reply: " << r.body;
    }
  }
  // A head that arrives in pieces is judged as a whole.
  {
    rawConnection conn("127.0.0.3", port);
    ASSERT_TRUE(conn.send("GET /api/status HTTP/1.1\r\nHost: x\r\nX-A: a\r\n"));
    EXPECT_EQ(conn.readSome(4096, 300), 0);
    ASSERT_TRUE(conn.send(" b\r\n\r\n"));
    EXPECT_EQ(conn.receive(20).status, 400);
  }
  EXPECT_EQ(statusCall(port).status, 401);
}

TEST(ManagerFront, CutsOffAClientThatReadsItsReplyTooSlowly) {
  managerService m;
  ASSERT_EQ(m.start({"--request-timeout", "3", "--head-timeout", "2"}), "");
  int port = holt::test::portOf(m.url());
  // A device and enough servers for a reply of about 2 MiB, straight into
  // the manager's store.
  std::string token;
  {
    auto st = holt::managerd::Store::open(m.dataDir() + "/holt-manager.db");
    ASSERT_TRUE(st) << st.error().text;
    int64_t now = holt::managerd::unixTime();
    auto p = (*st)->createPairing("reader", "ssh-ed25519 AAAAreader", "SHA256:reader", now);
    ASSERT_TRUE(p) << p.error().text;
    auto a = (*st)->approveByID(p->id, now);
    ASSERT_TRUE(a) << a.error().text;
    auto c = (*st)->collect(p->id, now);
    ASSERT_TRUE(c) << c.error().text;
    token = c->token;
    for (int i = 0; i < 500; ++i) {
      holt::server s;
      s.Name = "web-" + std::to_string(i);
      s.Hostname = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      s.Port = 22;
      s.HostKeyAlgorithm = "ssh-ed25519";
      s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::to_string(i);
      s.Description = std::string(4000, 'd');
      s.CreatedAt = now;
      ASSERT_TRUE((*st)->insertServer(s)) << i;
    }
  }
  ASSERT_FALSE(token.empty());
  const std::string request =
      "GET /api/servers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  auto whole = holt::test::rawRequest("127.0.0.1", port, "GET", "/api/servers",
                                      "Authorization: Bearer " + token + "\r\n");
  ASSERT_EQ(whole.status, 200) << whole.error << whole.body.substr(0, 200);
  ASSERT_GT(whole.body.size(), 1500000u);

  // A client with a small window that takes 64 bytes every 20 ms: the
  // whole reply would take ten minutes.
  rawConnection slow("127.0.0.4", port, 4096);
  ASSERT_TRUE(slow.connected()) << slow.error();
  ASSERT_TRUE(slow.send(request));
  size_t got = 0;
  bool closed = false;
  for (int i = 0; i < 3000 && !closed; ++i) {
    long n = slow.readSome(64, 20);
    if (n < 0) closed = true;
    if (n > 0) got += static_cast<size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed) << "still reading after a minute, " << got << " bytes in";
  EXPECT_LT(got, whole.body.size());
  // Meanwhile and afterwards, an ordinary client is served in full.
  auto again = holt::test::rawRequest("127.0.0.1", port, "GET", "/api/servers",
                                      "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.size(), whole.body.size());
  EXPECT_EQ(m.log().find("Sanitizer"), std::string::npos) << m.log();
}

TEST(ManagerFront, ClosesTheQuietestConnectionsToServeANewClient) {
  managerService m;
  ASSERT_EQ(m.start({"--max-connections", "40", "--head-timeout", "120"}), "");
  int port = holt::test::portOf(m.url());
  // The cap's worth of kept-alive connections from four addresses, each
  // quiet since its reply, the first one longest.
  const int cap = 40;
  std::vector<std::unique_ptr<rawConnection>> quiet;
  for (int i = 0; i < cap; ++i) {
    auto c = std::make_unique<rawConnection>("127.0.4." + std::to_string(1 + i % 4), port);
    ASSERT_TRUE(c->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_EQ(c->receive().status, 401) << i;
    quiet.push_back(std::move(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A new client from a fresh address is served...
  auto r = holt::test::rawRequest("127.0.5.1", port, "GET", "/api/status");
  EXPECT_EQ(r.status, 401) << r.error;
  // ...because the quietest ones were closed: the oldest surely, and no
  // connection was closed while an older one stayed.
  ASSERT_TRUE(quiet[0]->closedByPeer(10));
  size_t closedCount = 1;
  while (closedCount < quiet.size() && quiet[closedCount]->closedByPeer(0)) ++closedCount;
  EXPECT_LT(closedCount, quiet.size() / 2) << "more than half of the connections were closed";
  for (size_t i = closedCount; i < quiet.size(); ++i) {
    ASSERT_TRUE(quiet[i]->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    EXPECT_EQ(quiet[i]->receive().status, 401) << i;
  }
  EXPECT_EQ(m.log().find("Sanitizer"), std::string::npos) << m.log();
}

TEST(ManagerFront, CapsTheConnectionsOfOneAddress) {
  managerService m;
  ASSERT_EQ(m.start({"--max-connections-per-address", "4"}), "");
  int port = holt::test::portOf(m.url());
  std::vector<std::unique_ptr<rawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<rawConnection>("127.0.0.7", port));
    ASSERT_TRUE(held.back()->connected());
    // A connection the kernel took may still wait for the server's accept,
    // and two I/O threads accept in either order; a reply proves it is
    // counted, and keep-alive holds it open.
    ASSERT_TRUE(held.back()->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(held.back()->receive().status, 401) << i;
  }
  rawConnection extra("127.0.0.7", port);
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.closedByPeer(10)) << "a fifth connection from one address was kept";
  // Other addresses are not affected, and the four held ones are served.
  EXPECT_EQ(statusCall(port).status, 401);
  for (auto& c : held) {
    ASSERT_TRUE(c->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c->receive().status, 401);
  }
}

TEST(ManagerFront, RefusesHugeHeadsWithoutGrowing) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  int port = holt::test::portOf(m.url());
  ASSERT_EQ(statusCall(port).status, 401);
  long before = procStatusKiB(m.pid(), "VmHWM");
  ASSERT_GT(before, 0);

  // A head just within the cap is served; just over it, and far over it,
  // 431, and the service goes on.
  // (The request line and the other fields take about a hundred bytes.)
  const size_t cap = holt::managerd::maxHeadSize;
  for (auto [size, status] :
       {std::pair{cap - 200, 401}, std::pair{cap + 100, 431}, std::pair{size_t{65 * 1024}, 431}}) {
    auto r = holt::test::rawRequest("127.0.0.1", port, "GET", "/api/status",
                                    "X-Big: " + std::string(size, 'a') + "\r\n");
    EXPECT_EQ(r.status, status) << size << ": " << r.error;
  }

  // 1 MiB of header lines on ten connections at once.
  std::string block;
  while (block.size() < (1u << 20)) block += "X-Fill: " + std::string(1000, 'b') + "\r\n";
  std::vector<std::thread> senders;
  std::vector<int> statuses(10, 0);
  for (int i = 0; i < 10; ++i) {
    senders.emplace_back([&, i] {
      rawConnection c("127.0.0." + std::to_string(10 + i), port);
      if (!c.send("GET /api/status HTTP/1.1\r\nHost: x\r\n")) return;
      // The server may answer and close while the block is still going out.
      c.send(block + "\r\n");
      statuses[i] = c.receive().status;
    });
  }
  for (auto& t : senders) t.join();
  // 431, or a reset when the server closed with the rest of the block
  // unread; at least one client sees the 431.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(statuses[i] == 431 || statuses[i] == 0) << i << ": " << statuses[i];
  }
  EXPECT_GT(std::count(statuses.begin(), statuses.end(), 431), 0);
  long after = procStatusKiB(m.pid(), "VmHWM");
  // Ten whole blocks held in memory would be 10 MiB.
  EXPECT_LT(after - before, 4 * 1024)
      << "peak RSS grew from " << before << " to " << after << " KiB";
  EXPECT_EQ(statusCall(port).status, 401);
}

TEST(ManagerFront, IdleKeptAliveConnectionsCostLittleMemory) {
  managerService m;
  ASSERT_EQ(m.start({"--max-connections-per-address", "1000", "--head-timeout", "120"}), "");
  int port = holt::test::portOf(m.url());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(statusCall(port).status, 401);
  long before = procStatusKiB(m.pid(), "VmRSS");
  // Each has made a request, so the library has used and cleared its
  // buffer, and then sits waiting for the next one.
  const int count = 400;
  std::vector<std::unique_ptr<rawConnection>> idle;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<rawConnection>("127.0.0.2", port);
    ASSERT_TRUE(c->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_EQ(c->receive().status, 401) << i;
    idle.push_back(std::move(c));
  }
  long after = procStatusKiB(m.pid(), "VmRSS");
  // A few KiB each, somewhat more under the sanitizers.
  EXPECT_LT(after - before, count * 32L) << "RSS grew from " << before << " to " << after << " KiB";
}

TEST(ManagerFront, ServesOthersWhileHandlersWaitOnTheDatabase) {
  managerService m;
  ASSERT_EQ(m.start({"--head-timeout", "2"}), "");
  int port = holt::test::portOf(m.url());
  writeLock lock(m.dataDir());
  ASSERT_EQ(lock.error(), "");

  // Handlers that wait, as many as the front has connection threads (here
  // at most 4, and at least 8 workers).
  std::vector<std::unique_ptr<rawConnection>> writers;
  for (int i = 0; i < 6; ++i) {
    writers.push_back(startPairing("127.0.1." + std::to_string(1 + i), port));
    ASSERT_TRUE(writers.back()->connected()) << writers.back()->error();
  }
  // Other connections are answered at once, while every writer still waits
  // (the store gives up on the lock only after 10 seconds).
  for (int i = 0; i < 10; ++i) {
    auto r = statusCall(port);
    ASSERT_EQ(r.status, 401) << r.error;
  }
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i]->receive(0).status, 0) << "writer " << i << " was answered early";
  }
  // Longer than the head deadline: the time with a handler does not count
  // towards it, so every writer gets its answer once the lock goes.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  lock.release();
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i]->receive(60).status, 200) << "writer " << i;
  }
  EXPECT_EQ(m.log().find("Sanitizer"), std::string::npos) << m.log();
}

// The gauge of requests handed to the workers, read from /metrics with the
// metrics token (a scrape with the admin token writes its audit record);
// -1 when the page cannot be read.
long requestsInProgress(int port, const std::string& metricsToken) {
  auto r = holt::test::rawRequest("127.0.0.1", port, "GET", "/metrics",
                                  "Authorization: Bearer " + metricsToken + "\r\n");
  const std::string name = "\nholt_manager_http_requests_in_progress ";
  auto at = r.body.find(name);
  if (r.status != 200 || at == std::string::npos) return -1;
  return std::stol(r.body.substr(at + name.size()));
}

// Reads have workers of their own: while more writes than the front has
// workers wait for the database's write lock, reads that look their token
// up in the store are answered at once.
TEST(ManagerFront, AnswersReadsWhileEveryWorkerWaitsToWrite) {
  managerService m;
  ASSERT_EQ(m.start({"--head-timeout", "120"}), "");
  int port = holt::test::portOf(m.url());
  auto made = m.admin("token", {"metrics"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string metricsToken = made.out;
  while (!metricsToken.empty() && std::isspace(static_cast<unsigned char>(metricsToken.back()))) {
    metricsToken.pop_back();
  }
  writeLock lock(m.dataDir());
  ASSERT_EQ(lock.error(), "");

  // The front has twice as many workers as cores, at least 8, besides its
  // readers. Pairing starts are limited to ten at once per address.
  const int total = static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency())) + 4;
  std::vector<std::unique_ptr<rawConnection>> writers;
  for (int i = 0; i < total; ++i) {
    writers.push_back(startPairing("127.0." + std::to_string(10 + i / 10) + ".1", port));
    ASSERT_TRUE(writers.back()->connected()) << writers.back()->error();
  }
  // Every write is with the workers (the page's own request counts too).
  long inside = 0;
  for (int i = 0; i < 600 && inside < total + 1; ++i) {
    inside = requestsInProgress(port, metricsToken);
    if (inside < total + 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(inside, total + 1);
  for (int i = 0; i < 5; ++i) {
    auto r = holt::test::rawRequest("127.0.0.1", port, "GET", "/api/status",
                                    "Authorization: Bearer no-such-token\r\n");
    EXPECT_EQ(r.status, 401) << r.error;
  }
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i]->receive(0).status, 0) << "writer " << i << " was answered early";
  }
  lock.release();
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i]->receive(60).status, 200) << "writer " << i;
  }
  EXPECT_EQ(m.log().find("Sanitizer"), std::string::npos) << m.log();
}

TEST(ManagerFront, AnswersAFullQueueWith503AndRetryAfter) {
  // Over a thousand connections of our own.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 2048) GTEST_SKIP() << "needs 2048 descriptors, has " << rl.rlim_cur;

  managerService m;
  ASSERT_EQ(m.start({"--head-timeout", "120"}), "");
  int port = holt::test::portOf(m.url());
  writeLock lock(m.dataDir());
  ASSERT_EQ(lock.error(), "");

  // 1,100 writes that all wait, from 110 addresses (pairing starts are
  // limited to ten at once per address): 1,024 are taken in, the rest
  // are told to come back.
  const int total = 1100;
  std::vector<std::unique_ptr<rawConnection>> writers;
  for (int i = 0; i < total; ++i) {
    writers.push_back(startPairing(
        "127.0." + std::to_string(2 + i / 10 / 250) + "." + std::to_string(1 + (i / 10) % 250),
        port));
    ASSERT_TRUE(writers.back()->connected()) << i << ": " << writers.back()->error();
  }
  // A moment for the front to read them all; the refused ones are
  // answered at once, the others wait for the lock.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  lock.release();
  // No connection is reset: each one has its answer.
  int busy = 0;
  for (int i = 0; i < total; ++i) {
    auto r = writers[static_cast<size_t>(i)]->receive(120);
    ASSERT_NE(r.status, 0) << i << ": " << r.error;
    if (r.body.find("the manager is busy") == std::string::npos) continue;
    EXPECT_EQ(r.status, 503) << i;
    EXPECT_EQ(r.headers["retry-after"], "1") << i;
    ++busy;
  }
  EXPECT_GE(busy, total - 1024);
  EXPECT_EQ(statusCall(port).status, 401);
  EXPECT_EQ(m.log().find("Sanitizer"), std::string::npos) << m.log();
}

}  // namespace
