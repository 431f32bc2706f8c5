// Latency of holt-manager's answers to an ordinary client on 127.0.0.1,
// first alone, then while hundreds of connections from 127.0.0.2 sit in the
// middle of their request heads and trickle a byte every two seconds. Each
// request is GET /api/status with a device token (token check and the
// last-seen update included), on a fresh connection and on one kept-alive
// connection. Last, a flood of idle connections beyond the connection cap
// (IDLE, by default 6,000 from 100 addresses against the cap of 4,096):
// a fresh client from another address is served while the quietest ones
// are closed to make room.
//
//   manager_front [SLOW_CONNECTIONS [REQUESTS [IDLE]]]     defaults 500, 400 and 6000
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "testlib/json_view.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::rawConnection;
using clock_type = std::chrono::steady_clock;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Latencies in milliseconds of the requests answered with 200, and the count of the others. The
// latencies stay 0 when no request succeeded.
struct figures {
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
};

// Takes the samples by value because it sorts them. With 400 samples the median is element 200,
// p99 is element 396 and the maximum is element 399; with 50 samples p99 is element 49, the
// maximum itself.
figures summarize(std::vector<double> v, int failed) {
  figures f;
  f.failed = failed;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.p50 = v[v.size() / 2];
  f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  f.max = v.back();
  return f;
}

std::string request(const std::string& token, bool close) {
  return "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Sends n requests one after another, each on a new connection. The clock starts before the
// connection is opened, so connecting is part of each latency.
figures freshConnections(int port, const std::string& token, int n) {
  std::vector<double> lat;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = clock_type::now();
    rawConnection c("127.0.0.1", port);
    // A failed send gives an empty reply, which is counted as a failure like a wrong status.
    // Failures leave no latency sample, so the percentiles describe successful requests only.
    auto r = c.send(request(token, true)) ? c.receive(30) : holt::test::rawReply{};
    if (r.status != 200) {
      ++failed;
      continue;
    }
    lat.push_back(ms(clock_type::now() - t0));
  }
  return summarize(lat, failed);
}

figures keptAlive(int port, const std::string& token, int n) {
  std::vector<double> lat;
  int failed = 0;
  // Opened before the first clock reading, so unlike in freshConnections no sample includes the
  // cost of connecting.
  auto c = std::make_unique<rawConnection>("127.0.0.1", port);
  for (int i = 0; i < n; ++i) {
    auto t0 = clock_type::now();
    auto r = c->send(request(token, false)) ? c->receive(30) : holt::test::rawReply{};
    if (r.status != 200) {
      ++failed;
      // The old connection may be broken or out of step after a failure, so the next request gets
      // a new one. The clock restarts after this, which keeps the reconnect out of the samples.
      c = std::make_unique<rawConnection>("127.0.0.1", port);
      continue;
    }
    lat.push_back(ms(clock_type::now() - t0));
  }
  return summarize(lat, failed);
}

void row(const char* what, const figures& f) {
  std::printf("%-44s %8.2f %8.2f %8.2f %6d\n", what, f.p50, f.p99, f.max, f.failed);
}

}  // namespace

int main(int argc, char** argv) {
  int slowCount = argc > 1 ? std::atoi(argv[1]) : 500;
  int requests = argc > 2 ? std::atoi(argv[2]) : 400;
  int idleCount = argc > 3 ? std::atoi(argv[3]) : 6000;
  // Thousands of sockets are held open at once, so the soft limit on open files is raised to the
  // hard limit. This comes before the manager starts because child processes inherit the limit.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  holt::test::managerService m;
  if (auto e = m.start({"--max-connections-per-address", std::to_string(slowCount + 100),
                        "--head-timeout", "300"});
      !e.empty()) {
    std::fprintf(stderr, "manager_front: %s\n", e.c_str());
    return 1;
  }
  int port = holt::test::portOf(m.url());

  // One enrolled device, approved from the command line.
  holt::test::tempDir keys;
  holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("k")});
  std::string key = holt::test::readFile(keys.file("k.pub"));
  // Keeps the first line only, without the newline that ssh-keygen writes at the end of the file.
  key = key.substr(0, key.find('\n'));
  auto start = holt::test::rawRequest("127.0.0.1", port, "POST", "/api/pairings/start",
                                      "Content-Type: application/json\r\n",
                                      holt::test::pairingStartBody("bench", key));
  auto s = holt::test::jsonView::parse(start.body);
  // Approval needs the code from the start reply, and the device token is fetched only afterwards,
  // so these three steps must stay in this order.
  if (start.status != 200 || m.admin("approve", {s.value("code", "")}).status != 0) {
    std::fprintf(stderr, "manager_front: cannot enrol a device: %s %s\n", start.body.c_str(),
                 start.error.c_str());
    return 1;
  }
  auto st = holt::test::rawRequest("127.0.0.1", port, "GET",
                                   "/api/pairings/status?id=" + s.value("pairing_id", ""));
  std::string token = holt::test::jsonView::parse(st.body).value("device_token", "");

  std::printf("%-44s %8s %8s %8s %6s\n", "GET /api/status from 127.0.0.1, ms", "p50", "p99", "max",
              "failed");
  row("fresh connection, alone", freshConnections(port, token, requests));
  row("kept-alive connection, alone", keptAlive(port, token, requests));

  std::vector<std::unique_ptr<rawConnection>> slow;
  for (int i = 0; i < slowCount; ++i) {
    auto c = std::make_unique<rawConnection>("127.0.0.2", port);
    // The head stops inside a header value, with no blank line to end it. Each byte sent later
    // only lengthens that value, so the request never completes.
    if (!c->connected() || !c->send("GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: ")) {
      std::fprintf(stderr, "manager_front: slow connection %d: %s\n", i, c->error().c_str());
      return 1;
    }
    slow.push_back(std::move(c));
  }
  std::atomic<bool> done{false};
  std::atomic<int> dropped{0};
  // Until the join below, only this thread touches the slow connections; the main thread shares
  // just the two atomics with it.
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) {
        if (c && !c->send("a")) {
          ++dropped;
          // An emptied pointer is skipped in later rounds, so each lost connection is counted
          // once.
          c.reset();
        }
      }
      // The two-second pause is cut into 20 naps of 100 ms, so the thread notices the end of the
      // run quickly and the join does not wait out a full pause.
      for (int i = 0; i < 20 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string label = "fresh connection, " + std::to_string(slowCount) + " trickling";
  row(label.c_str(), freshConnections(port, token, requests));
  label = "kept-alive connection, " + std::to_string(slowCount) + " trickling";
  row(label.c_str(), keptAlive(port, token, requests));
  done = true;
  trickle.join();
  std::printf("trickling connections closed by the server during the run: %d of %d\n",
              dropped.load(), slowCount);
  // Closes the remaining slow connections so that they do not take up room under the connection
  // cap in the idle phase.
  slow.clear();

  // Idle connections from 100 addresses, opened and left without a byte.
  std::vector<std::unique_ptr<rawConnection>> idle;
  auto t0 = clock_type::now();
  for (int i = 0; i < idleCount; ++i) {
    auto c = std::make_unique<rawConnection>("127.0.10." + std::to_string(1 + i % 100), port);
    if (!c->connected()) {
      std::fprintf(stderr, "manager_front: idle connection %d: %s\n", i, c->error().c_str());
      // Stops opening but keeps what was opened; the figures below use the real number of
      // connections, not the requested one.
      break;
    }
    idle.push_back(std::move(c));
  }
  std::printf("%zu idle connections opened in %.0f ms\n", idle.size(), ms(clock_type::now() - t0));
  std::vector<double> lat;
  int failed = 0;
  for (int i = 0; i < requests; ++i) {
    auto t1 = clock_type::now();
    rawConnection c("127.0.9." + std::to_string(1 + i % 200), port);
    auto r = c.send(request(token, true)) ? c.receive(30) : holt::test::rawReply{};
    if (r.status != 200) {
      ++failed;
      continue;
    }
    lat.push_back(ms(clock_type::now() - t1));
  }
  label = "fresh address, " + std::to_string(idle.size()) + " idle connections";
  row(label.c_str(), summarize(lat, failed));
  size_t closed = 0;
  // Counted after the last request and while the bench still holds its own ends open, so these are
  // closures made by the server.
  for (auto& c : idle) closed += c->closedByPeer(0) ? 1 : 0;
  std::printf("idle connections closed by the server to make room: %zu of %zu\n", closed,
              idle.size());
  return 0;
}
