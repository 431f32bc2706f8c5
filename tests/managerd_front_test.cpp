// holt-manager's HTTP front under abuse: hundreds of connections that
// trickle bytes from one address while another client goes on being
// served, the deadline for a request head, the cap on connections per
// address, a 1 MiB header block refused without the process growing,
// handlers that wait on the database while other connections are served,
// a full request queue answered with 503, and the memory of idle
// kept-alive connections.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "managerd/http_front.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"

namespace {

using holt::test::managerService;
using holt::test::rawConnection;
using holt::test::rawReply;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long procStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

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

TEST(managerFront, KeepsAnsweringWhileHundredsOfConnectionsTrickle) {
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

TEST(managerFront, ClosesAConnectionWhoseHeadTakesTooLong) {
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

  // A kept-alive connection that sits idle after its reply ends the same way.
  rawConnection idle("127.0.0.2", port);
  ASSERT_TRUE(idle.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.receive().status, 401);
  EXPECT_TRUE(idle.closedByPeer(30));
}

TEST(managerFront, CapsTheConnectionsOfOneAddress) {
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

TEST(managerFront, RefusesHugeHeadsWithoutGrowing) {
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

TEST(managerFront, IdleKeptAliveConnectionsCostLittleMemory) {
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

TEST(managerFront, ServesOthersWhileHandlersWaitOnTheDatabase) {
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

TEST(managerFront, AnswersAFullQueueWith503AndRetryAfter) {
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
