// holt-manager at the machine's limit, run by bench/manager.sh. Prints one
// table: each figure of holt-manager beside the floor it cannot beat on
// this machine, measured in the same run, and their ratio.
//
//   manager_load [REQUESTS [CLIENTS [MANY_CLIENTS [IDLE]]]]
//                                    defaults 2000, 50, 200 and 1000
//
// Floors, measured first: ed25519 signatures per second in this process
// on every core (libcrypto, what signing a certificate costs at least),
// SQLite insert+commit per second (WAL, one row per transaction, as the
// manager's SQLite store runs), pgbench's simple-update transactions per
// second on the PostgreSQL cluster the managers use, and the HTTP front's
// no-op rate (GET /api/status without a token, CLIENTS kept-alive
// connections).
//
// Rows: certificates (POST /api/certificates, one connection per request as
// holt makes them, each client from a loopback address of its own) from
// CLIENTS clients on SQLite, on PostgreSQL with one manager and with two
// managers sharing the database (with how busy the machine's CPU was and
// the machine's CPU time per certificate, clients and database included:
// whether a second manager had CPU to use); server reads (GET
// /api/servers/NAME) from one client while CLIENTS clients take
// certificates; MANY_CLIENTS clients taking certificates, counting the
// connections that were reset or refused (a well-behaved client never sees
// one); the manager's resident memory with IDLE kept-alive connections
// open after one request each; and the store calls of a certificate made
// in process (no HTTP, no signing); and GET /api/servers of 100,000
// servers from a manager of its own on each engine (time, the reply's size,
// the manager's peak and resident memory after). Checks along the way: no
// serial handed out twice, every request answered, every server listed.
// Exits 1 when a check fails.
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "managerd/sshcert.h"
#include "managerd/store.h"
#include "managerd/digest.h"
#include "managerd/clock.h"
#include "testlib/json_view.h"
#include "testlib/postgres_cluster.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::managerd::auditRecord;
using holt::managerd::sha256Hex;
using holt::managerd::Store;
using holt::managerd::unixTime;
using holt::test::callManager;
using holt::test::jsonView;
using holt::test::managerProcess;
using holt::test::procStatusKiB;
using holt::test::rawConnection;
using holt::test::readFile;
using holt::test::tempDir;
using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(clock_type::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs `body(thread)` on `threads` threads until `budget` has passed;
// returns how many times it ran per second in all.
double ratePerSecond(unsigned threads, std::chrono::milliseconds budget,
                     const std::function<bool(unsigned)>& body) {
  std::atomic<size_t> count{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto begin = clock_type::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!stop) {
        if (!body(t)) return;
        ++count;
      }
    });
  }
  std::this_thread::sleep_for(budget);
  stop = true;
  for (auto& th : pool) th.join();
  return static_cast<double>(count) / seconds(clock_type::now() - begin);
}

// ---- floors ----------------------------------------------------------------

double ed25519Floor(const tempDir& work) {
  auto r =
      holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", work.file("floor-ca")});
  if (r.status != 0) return 0;
  auto signer =
      holt::managerd::ed25519Signer::fromOpenSSHPrivateKey(readFile(work.file("floor-ca")));
  if (!signer) return 0;
  std::string body(400, 'c');  // about a certificate's size
  return ratePerSecond(std::max(1u, std::thread::hardware_concurrency()),
                       std::chrono::milliseconds(2000),
                       [&](unsigned) { return static_cast<bool>((*signer)->sign(body)); });
}

double sqliteFloor(const tempDir& work) {
  sqlite3* db = nullptr;
  std::string path = work.file("floor.db");
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY "
               "KEY, v TEXT NOT "
               "NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES ('a certificate record of some length')", -1,
                     &insert, nullptr);
  double rate = ratePerSecond(1, std::chrono::milliseconds(2000), [&](unsigned) {
    bool ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return ok;
  });
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return rate;
}

// pgbench -N (simple update) with CLIENTS connections for 10 seconds.
double pgbenchFloor(const std::string& db, int clients) {
  const std::string pgbench = "/usr/lib/postgresql/15/bin/pgbench";
  auto init = holt::test::run(pgbench, {"-i", "-q", "-s", "1", db});
  if (init.status != 0) {
    std::fprintf(stderr, "pgbench -i: %s\n", init.err.c_str());
    return 0;
  }
  auto r =
      holt::test::run(pgbench, {"-N", "-c", std::to_string(clients), "-j", "2", "-T", "10", db});
  auto at = r.out.find("tps = ");
  if (r.status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "pgbench: %s\n", r.err.c_str());
    return 0;
  }
  return std::atof(r.out.c_str() + at + 6);
}

// The front's no-op rate: GET /api/status without a token (401) on
// `clients` kept-alive connections.
double noOpRate(int port, int clients) {
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<rawConnection>> conns;
  for (int c = 0; c < clients; ++c)
    conns.push_back(std::make_unique<rawConnection>("127.0.0.1", port));
  return ratePerSecond(static_cast<unsigned>(clients), std::chrono::milliseconds(3000),
                       [&](unsigned t) {
                         auto& c = conns[t];
                         if (!c->send(request) || c->receive(30).status != 401) {
                           c = std::make_unique<rawConnection>("127.0.0.1", port);
                         }
                         return true;
                       });
}

// ---- the managers ----------------------------------------------------------

// Starts `holt-manager serve` on a free loopback port; "" or an error.
std::string startManager(managerProcess& m, const std::string& dataDir, const std::string& db) {
  // Every request comes from 127.0.0.1 here, where a team's clients would
  // each have an address of their own: the per-address cap must not count
  // them as one. Idle connections are measured for longer than the head
  // deadline's default.
  std::vector<std::string> extra = {"--max-connections-per-address", "4096", "--head-timeout",
                                    "120"};
  if (!db.empty()) extra.insert(extra.end(), {"--db", db});
  return m.start(holt::test::serveArgs(dataDir, extra));
}

// The key pair of client c in the key directory.
std::string keyName(int c) { return "k" + std::to_string(c); }

std::vector<std::string> approveArgs(const std::string& dataDir, const std::string& db,
                                     const std::string& code) {
  if (db.empty()) return {"approve", "--data", dataDir, code};
  return {"approve", "--db", db, code};
}

std::mutex errMu;
std::string firstError;
void noteError(const std::string& e) {
  std::lock_guard lock(errMu);
  if (firstError.empty()) firstError = e;
}

// Pairs `clients` devices through the manager at `url` (each client from a
// loopback network of its own: pairing starts are limited per address and
// per network) and
// registers the server web1. Returns the device tokens; empty on failure.
std::vector<std::string> enrol(const std::string& url, const std::string& dataDir,
                               const std::string& db, int clients, const tempDir& keys) {
  std::vector<std::string> tokens(static_cast<size_t>(clients));
  std::atomic<int> next{0};
  std::atomic<size_t> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int c; (c = next++) < clients;) {
        std::string pub = readFile(keys.file(keyName(c) + ".pub"));
        // Pairing starts are limited per /24 network too: a network each.
        std::string from =
            "127." + std::to_string(1 + c / 250) + "." + std::to_string(c % 250) + ".2";
        auto start =
            holt::test::rawRequest(from, holt::test::portOf(url), "POST", "/api/pairings/start",
                                   "Content-Type: application/json\r\n",
                                   holt::test::pairingStartBody("client" + std::to_string(c), pub));
        auto started = jsonView::parse(start.body);
        if (start.status != 200 || !started.isObject()) {
          ++failures;
          noteError("pairing start: " + start.body + start.error);
          continue;
        }
        auto ok = holt::test::runManager(approveArgs(dataDir, db, started.value("code", "")));
        auto st = callManager(url, "GET",
                              "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
        auto reply = jsonView::parse(st.body);
        if (ok.status != 0 || !reply.isObject() || !reply.contains("device_token")) {
          ++failures;
          noteError("pairing: " + ok.err + st.body + st.error);
          continue;
        }
        tokens[static_cast<size_t>(c)] = reply.value("device_token", "");
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures > 0) return {};
  const std::string hostKey =
      "ssh-ed25519 "
      "AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  auto reg = callManager(url, "POST", "/api/servers", tokens[0],
                         holt::test::registrationBody("web1", hostKey));
  if (reg.status / 100 != 2) {
    noteError("register: " + reg.body + reg.error);
    return {};
  }
  return tokens;
}

struct timing {
  double perSecond = 0;
  double p50 = 0, p99 = 0;  // milliseconds
  size_t resets = 0;        // no answer at all: the connection was refused or reset
  size_t refused = 0;       // answered 503
  size_t failed = 0;        // any other wrong answer
  size_t duplicates = 0;    // serials handed out twice
  double cpuBusy = 0;       // the share of the machine's CPU time that was busy
  double cpuPerItem = 0;    // milliseconds of the machine's busy CPU time per answer
};

// The machine's CPU time so far, busy and all, in clock ticks (/proc/stat).
struct cpuTime {
  double busy = 0, total = 0;
  static cpuTime now() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    cpuTime t;
    double v = 0;
    for (int i = 0; i < 8 && in >> v; ++i) {
      t.total += v;
      if (i != 3 && i != 4) t.busy += v;  // idle and iowait
    }
    return t;
  }
};

std::mutex serialMu;
std::set<uint64_t> seenSerials;

// One request on a connection of its own, as each holt command makes its
// own, from client `client`'s own loopback address (the front caps the
// connections of one address). The client library keeps one connection
// per process and runs one request at a time: it would make every client
// of this bench wait for the others.
holt::test::rawReply oneRequest(const std::string& url, int client, const std::string& method,
                                const std::string& path, const std::string& token,
                                const std::string& body = "") {
  const std::string from =
      "127.0." + std::to_string(1 + client / 200) + "." + std::to_string(1 + client % 200);
  return holt::test::rawRequest(
      from, holt::test::portOf(url), method, path,
      "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n", body);
}

// `requests` certificate requests from `clients` clients, request i to
// urls[i % urls.size()]. Meanwhile, with `reads`, one more client reads
// web1 over and over; its figures go to *reads.
timing certificates(const std::vector<std::string>& urls, const std::vector<std::string>& tokens,
                    int requests, int clients, timing* reads = nullptr) {
  timing out;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> next{0};
  std::atomic<size_t> resets{0}, refused{0}, failed{0}, duplicates{0};
  std::atomic<bool> done{false};
  std::thread reader;
  std::vector<double> readLatencies;
  auto readBegin = clock_type::now();
  if (reads != nullptr) {
    reader = std::thread([&] {
      while (!done) {
        auto t = clock_type::now();
        auto r = oneRequest(urls[0], clients, "GET", "/api/servers/web1", tokens[0]);
        if (r.status == 200) readLatencies.push_back(millis(clock_type::now() - t));
      }
    });
  }
  auto begin = clock_type::now();
  const cpuTime cpuBegin = cpuTime::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string& token = tokens[static_cast<size_t>(c) % tokens.size()];
      for (int i; (i = next++) < requests;) {
        auto t = clock_type::now();
        auto r = oneRequest(urls[static_cast<size_t>(i) % urls.size()], c, "POST",
                            "/api/certificates", token, R"({"server":"web1"})");
        double ms = millis(clock_type::now() - t);
        if (r.status == 0) {
          ++resets;
          noteError("certificate: " + r.error);
          continue;
        }
        if (r.status == 503) {
          ++refused;
          continue;
        }
        auto reply = jsonView::parse(r.body);
        if (r.status != 200 || !reply.isObject() || !reply.contains("serial")) {
          ++failed;
          noteError("certificate: " + std::to_string(r.status) + " " + r.body);
          continue;
        }
        {
          std::lock_guard lock(serialMu);
          if (!seenSerials.insert(static_cast<uint64_t>(reply.value("serial", 0))).second)
            ++duplicates;
        }
        latencies[static_cast<size_t>(c)].push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  double wall = seconds(clock_type::now() - begin);
  const cpuTime cpuEnd = cpuTime::now();
  if (cpuEnd.total > cpuBegin.total) {
    out.cpuBusy = (cpuEnd.busy - cpuBegin.busy) / (cpuEnd.total - cpuBegin.total);
  }
  done = true;
  if (reader.joinable()) {
    reader.join();
    reads->perSecond =
        static_cast<double>(readLatencies.size()) / seconds(clock_type::now() - readBegin);
    reads->p50 = percentile(readLatencies, 0.5);
    reads->p99 = percentile(readLatencies, 0.99);
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  out.perSecond = static_cast<double>(all.size()) / wall;
  if (!all.empty()) {
    out.cpuPerItem = 1000 * (cpuEnd.busy - cpuBegin.busy) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK)) / static_cast<double>(all.size());
  }
  out.p50 = percentile(all, 0.5);
  out.p99 = percentile(all, 0.99);
  out.resets = resets;
  out.refused = refused;
  out.failed = failed;
  out.duplicates = duplicates;
  return out;
}

// Resident memory added by `count` kept-alive connections that have each
// made one request, in KiB per connection; *totalKiB gets the whole growth.
double idleConnectionCost(const managerProcess& m, int count, long* totalKiB) {
  int port = holt::test::portOf(m.url());
  // Warm up: the threads and buffers of a first few requests.
  for (int i = 0; i < 50; ++i) holt::test::rawRequest("127.0.0.1", port, "GET", "/api/status");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = procStatusKiB(m.pid(), "VmRSS");
  std::vector<std::unique_ptr<rawConnection>> idle;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<rawConnection>("127.0.0." + std::to_string(2 + i % 200), port);
    if (!c->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n") || c->receive(30).status != 401) {
      noteError("idle connection " + std::to_string(i) + ": " + c->error());
      return 0;
    }
    idle.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = procStatusKiB(m.pid(), "VmRSS");
  *totalKiB = after - before;
  return static_cast<double>(after - before) / count;
}

// The store calls of a certificate request, in process on two stores of
// the same database: token check, server, settings, and the serial with
// the certificate's record and audit record.
timing storeAlone(const std::string& db, const std::vector<std::string>& tokens, int requests,
                  int clients) {
  timing out;
  auto storeA = Store::open(db);
  auto storeB = Store::open(db);
  if (!storeA || !storeB) {
    noteError("open store: " + (storeA ? storeB.error().text : storeA.error().text));
    out.failed = 1;
    return out;
  }
  Store* stores[2] = {storeA->get(), storeB->get()};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> next{0};
  std::atomic<size_t> failed{0};
  auto begin = clock_type::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string hash = sha256Hex(tokens[static_cast<size_t>(c) % tokens.size()]);
      for (int i; (i = next++) < requests;) {
        Store& st = *stores[i % 2];
        auto t = clock_type::now();
        int64_t now = unixTime();
        auto dev = st.authenticate(hash, now);
        auto srv = st.serverByName("web1");
        auto ext = st.setting("extensions");
        auto pty = st.setting("permit-pty");
        bool ok = dev && *dev && srv && *srv && ext && pty &&
                  st.issueCertificate({(*dev)->ID, "web1", "deploy", now, now + 3600},
                                      [&](uint64_t serial) -> holt::Result<auditRecord> {
                                        return auditRecord{"bench-" + std::to_string(serial),
                                                           now,
                                                           "certificate.issued",
                                                           "",
                                                           "bench",
                                                           "{}"};
                                      });
        if (!ok) {
          ++failed;
          continue;
        }
        latencies[static_cast<size_t>(c)].push_back(millis(clock_type::now() - t));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  out.perSecond = static_cast<double>(all.size()) / seconds(clock_type::now() - begin);
  out.p50 = percentile(all, 0.5);
  out.p99 = percentile(all, 0.99);
  out.failed = failed;
  return out;
}

// Server i of a generated inventory, about 500 bytes of JSON each.
holt::server inventoryServer(int i) {
  static const char* const regions[] = {"eu-west-1", "us-east-2", "ap-southeast-1", "cn-north-1"};
  holt::server s;
  std::string n = std::to_string(i);
  s.Name = i % 7 == 0 ? "数据库-" + n + ".生产" : "web-" + n;
  s.Hostname = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
               "." + std::to_string(i & 255);
  s.Port = 22;
  s.DefaultUser = "deploy";
  s.Provider = "hetzner";
  s.Region = regions[i % 4];
  s.Description = "inventory server " + n;
  s.HostKeyAlgorithm = "ssh-ed25519";
  s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIV" + n;
  s.HostKeyFingerprint = "SHA256:fingerprint-of-server-" + n;
  s.Tags = {"prod", i % 2 == 0 ? "web" : "db"};
  s.CreatedAt = s.UpdatedAt = 1'700'000'000 + i;
  return s;
}

struct bigList {
  double seconds = 0;
  double megabytes = 0;  // the reply
  long peakKiB = 0;      // the manager's VmHWM after the reply
  long afterKiB = 0;     // its VmRSS after the reply
  bool ok = false;
};

// GET /api/servers of `count` servers from a manager of its own (its store
// at `db`, or SQLite in `dataDir` when db is empty), filled through the
// store in one transaction.
bigList serverList(const tempDir& work, const std::string& dataDir, const std::string& db,
                   int count) {
  bigList out;
  managerProcess m;
  if (auto e = startManager(m, dataDir, db); !e.empty()) {
    noteError("server list: " + e);
    return out;
  }
  auto tokens = enrol(m.url(), dataDir, db, 1, work);
  auto st = Store::open(db.empty() ? dataDir + "/holt-manager.db" : db);
  if (tokens.empty() || !st) {
    noteError("server list: " + (st ? firstError : st.error().text));
    return out;
  }
  std::vector<holt::server> list;
  list.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) list.push_back(inventoryServer(i));
  if (auto added = (*st)->insertServers(list); !added) {
    noteError("server list: " + added.error().text);
    return out;
  }
  list = {};
  auto t = clock_type::now();
  auto r = callManager(m.url(), "GET", "/api/servers", tokens[0]);
  out.seconds = seconds(clock_type::now() - t);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  out.peakKiB = procStatusKiB(m.pid(), "VmHWM");
  out.afterKiB = procStatusKiB(m.pid(), "VmRSS");
  out.megabytes = static_cast<double>(r.body.size()) / (1 << 20);
  // Every server and web1, which enrol registered: objects begin with
  // their first key in byte order.
  size_t objects = 0;
  for (size_t at = 0; (at = r.body.find("{\"created_at\":", at)) != std::string::npos; ++at) {
    ++objects;
  }
  out.ok = r.status == 200 && objects == static_cast<size_t>(count) + 1;
  if (!out.ok) noteError("server list: " + std::to_string(r.status) + " " + r.error);
  m.stop();
  return out;
}

// ---- the table -------------------------------------------------------------

bool checksFailed = false;

void header() {
  std::printf("%-48s %34s  %-30s %12s %7s\n", "measure", "holt-manager", "floor (same run)", "",
              "ratio");
}

// A rate beside its floor; the ratio is holt-manager / floor.
void rateRow(const std::string& what, const timing& t, const std::string& floorName, double floor) {
  char figure[64];
  std::snprintf(figure, sizeof figure, "%7.0f/s p50 %.1f p99 %.1f ms", t.perSecond, t.p50, t.p99);
  std::printf("%-48s %34s  %-30s %10.0f/s %7.3f\n", what.c_str(), figure, floorName.c_str(), floor,
              floor > 0 ? t.perSecond / floor : 0.0);
  if (t.resets + t.failed + t.duplicates > 0) {
    std::printf("%-48s   resets %zu, 503 %zu, failed %zu, serials twice %zu\n", "", t.resets,
                t.refused, t.failed, t.duplicates);
    checksFailed = checksFailed || t.failed + t.duplicates > 0;
  }
}

void textRow(const std::string& what, const std::string& figure, const std::string& floorName,
             const std::string& floor, const std::string& ratio) {
  std::printf("%-48s %34s  %-30s %12s %7s\n", what.c_str(), figure.c_str(), floorName.c_str(),
              floor.c_str(), ratio.c_str());
}

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  int many = argc > 3 ? std::atoi(argv[3]) : 200;
  int idleCount = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int listSize = 100'000;
  if (requests < 1 || clients < 1 || many < 1 || idleCount < 1) {
    std::fprintf(stderr, "usage: manager_load [REQUESTS [CLIENTS [MANY_CLIENTS [IDLE]]]]\n");
    return 2;
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  tempDir work;
  int keys = std::max(clients, many);
  for (int c = 0; c < keys; ++c) {
    auto r = holt::test::run("ssh-keygen",
                             {"-q", "-t", "ed25519", "-N", "", "-f", work.file(keyName(c))});
    if (r.status != 0) {
      std::fprintf(stderr, "ssh-keygen: %s\n", r.err.c_str());
      return 1;
    }
  }
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);

  std::fprintf(stderr, "== floors\n");
  double signFloor = ed25519Floor(work);
  double liteFloor = sqliteFloor(work);
  double pgFloor = cluster != nullptr ? pgbenchFloor(cluster->newDatabase(), clients) : 0;

  std::fprintf(stderr, "== SQLite\n");
  managerProcess lite;
  if (auto e = startManager(lite, work.file("sqlite"), ""); !e.empty()) {
    std::fprintf(stderr, "manager_load: %s\n", e.c_str());
    return 1;
  }
  double noOp = noOpRate(holt::test::portOf(lite.url()), clients);
  auto tokens = enrol(lite.url(), work.file("sqlite"), "", keys, work);
  if (tokens.empty()) {
    std::fprintf(stderr, "manager_load: %s\n", firstError.c_str());
    return 1;
  }
  timing liteCerts = certificates({lite.url()}, tokens, requests, clients);
  timing reads;
  timing underLoad = certificates({lite.url()}, tokens, requests, clients, &reads);
  timing manyCerts = certificates({lite.url()}, tokens, requests, many);
  long idleTotal = 0;
  double idleEach = idleConnectionCost(lite, idleCount, &idleTotal);
  timing liteStore = storeAlone(work.file("sqlite/holt-manager.db"), tokens, requests, clients);
  lite.stop();
  std::fprintf(stderr, "== %d servers\n", listSize);
  bigList liteList = serverList(work, work.file("list-sqlite"), "", listSize);

  timing pgOne, pgTwo, pgStore;
  bigList pgList;
  if (cluster != nullptr) {
    std::fprintf(stderr, "== PostgreSQL\n");
    std::string db = cluster->newDatabase();
    managerProcess a, b;
    std::string e = startManager(a, work.file("pg-a"), db);
    if (e.empty()) {
      ::mkdir(work.file("pg-b").c_str(), 0700);
      for (const char* f : {"user_ca", "user_ca.pub", "admin-token"}) {
        holt::test::writeFile(work.file("pg-b/") + f, readFile(work.file("pg-a/") + f), 0600);
      }
      e = startManager(b, work.file("pg-b"), db);
    }
    auto pgTokens = e.empty() ? enrol(a.url(), work.file("pg-a"), db, clients, work)
                              : std::vector<std::string>{};
    if (pgTokens.empty()) {
      std::fprintf(stderr, "manager_load: PostgreSQL: %s%s\n", e.c_str(), firstError.c_str());
      return 1;
    }
    seenSerials.clear();  // a database of its own, with serials of its own
    pgOne = certificates({a.url()}, pgTokens, requests, clients);
    pgTwo = certificates({a.url(), b.url()}, pgTokens, requests, clients);
    pgStore = storeAlone(db, pgTokens, requests, clients);
    pgList = serverList(work, work.file("list-pg"), cluster->newDatabase(), listSize);
  }

  std::printf(
      "holt-manager on %u cores: %d requests of each kind, %d clients "
      "(%d in the "
      "crowd row)\n\n",
      std::thread::hardware_concurrency(), requests, clients, many);
  header();
  rateRow("certificates, " + std::to_string(clients) + " clients, SQLite", liteCerts,
          "SQLite insert+commit", liteFloor);
  rateRow("  the same, against signing alone", liteCerts, "ed25519 signatures in process",
          signFloor);
  if (cluster != nullptr) {
    rateRow("certificates, PostgreSQL, one manager", pgOne, "pgbench simple-update", pgFloor);
    rateRow("certificates, PostgreSQL, two managers", pgTwo, "pgbench simple-update", pgFloor);
    textRow("  two managers against one", format("%.0f/s", pgTwo.perSecond), "one manager",
            format("%.0f/s", pgOne.perSecond),
            format("%.3f", pgOne.perSecond > 0 ? pgTwo.perSecond / pgOne.perSecond : 0));
    // Whether the machine had CPU to spare for a second manager, and what
    // a certificate costs the whole machine (clients, managers, PostgreSQL).
    textRow("  machine CPU busy, one / two managers",
            format("%.0f%% / ", 100 * pgOne.cpuBusy) + format("%.0f%%", 100 * pgTwo.cpuBusy), "",
            "", "");
    textRow("  machine CPU per certificate, one / two",
            format("%.2f ms / ", pgOne.cpuPerItem) + format("%.2f ms", pgTwo.cpuPerItem), "", "",
            "");
  } else {
    textRow("certificates, PostgreSQL", "skipped: " + whyNot, "", "", "");
  }
  rateRow("server reads while certificates are issued", reads, "HTTP no-op on this front", noOp);
  rateRow("  the certificates meanwhile", underLoad, "SQLite insert+commit", liteFloor);
  rateRow("certificates, " + std::to_string(many) + " clients, SQLite", manyCerts,
          "SQLite insert+commit", liteFloor);
  textRow("  resets / 503 among " + std::to_string(many) + " clients",
          std::to_string(manyCerts.resets) + " / " + std::to_string(manyCerts.refused), "none", "0",
          "");
  textRow(std::to_string(idleCount) + " idle kept-alive connections",
          format("%.1f MiB", static_cast<double>(idleTotal) / 1024) +
              format(", %.1f KiB each", idleEach),
          "", "", "");
  rateRow("store calls alone, SQLite (no HTTP, no signing)", liteStore, "SQLite insert+commit",
          liteFloor);
  if (cluster != nullptr) {
    rateRow("store calls alone, PostgreSQL, two stores", pgStore, "pgbench simple-update", pgFloor);
  }
  auto listRow = [&](const std::string& engine, const bigList& l) {
    textRow("GET of " + std::to_string(listSize) + " servers, " + engine,
            format("%.2f s, ", l.seconds) + format("%.1f MiB", l.megabytes) +
                format(", peak %.0f MiB", static_cast<double>(l.peakKiB) / 1024) +
                format(", after %.0f MiB", static_cast<double>(l.afterKiB) / 1024),
            "peak memory, target", "64 MiB",
            format("%.3f", static_cast<double>(l.peakKiB) / 1024 / 64));
    checksFailed = checksFailed || !l.ok;
  };
  listRow("SQLite", liteList);
  if (cluster != nullptr) listRow("PostgreSQL", pgList);
  if (!firstError.empty()) std::printf("\nfirst failure: %s\n", firstError.c_str());
  return checksFailed ? 1 : 0;
}
