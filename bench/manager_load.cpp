// holt-manager under load, run by bench/manager.sh: two manager processes
// share one database, first SQLite (one data directory), then PostgreSQL
// (a cluster of its own in /tmp, run as uid 65534 when we are root).
//
//   manager_load [REQUESTS [CLIENTS]]     defaults 1000 and 50
//
// Per engine: CLIENTS devices pair at the same time (started on one manager,
// approved with `holt-manager approve`, collected on the other), then the
// clients share REQUESTS certificate requests (store and ssh-keygen
// signing), then REQUESTS server reads (token check with its last-seen
// write, one read), alternating between the two managers, one connection
// per request as holt makes them; then REQUESTS times the store calls of a
// certificate request made in process on two stores of the same database
// (no HTTP, no signing: the database alone). Prints three rows per engine:
// wall time, requests per second, p50 and p99 latency, and the checks:
// serials handed out twice, devices lost (paired but missing from the
// device list), failed requests, and connections the manager dropped
// without an answer (tried again, at most three times). Exits 1 when a
// check fails.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "managerd/store.h"
#include "managerd/util.h"
#include "testlib/postgres_cluster.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::managerd::sha256Hex;
using holt::managerd::Store;
using holt::managerd::unixTime;
using holt::test::callManager;
using holt::test::childProcess;
using holt::test::readFile;
using holt::test::tempDir;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

const std::string managerBinary = HOLT_MANAGER_BINARY;

struct manager {
  childProcess proc;
  std::string url;
};

// Starts `holt-manager serve` on a free loopback port; "" or an error.
std::string startManager(manager& m, const std::string& dataDir, const std::string& db) {
  // Every request comes from 127.0.0.1 here, where a team's clients would
  // each have an address of their own: the per-address cap must not count
  // them as one.
  std::vector<std::string> args = {"serve", "--data", dataDir, "--listen", "127.0.0.1:0",
                                   "--max-connections-per-address", "4096"};
  if (!db.empty()) args.insert(args.end(), {"--db", db});
  if (auto e = m.proc.start(managerBinary, args); !e.empty()) return e;
  bool up = m.proc.waitForOutput(
      [](const std::string& out) { return out.find('\n') != std::string::npos; }, 60);
  const std::string prefix = "holt-manager listening on ";
  std::string out = m.proc.out();
  if (!up || out.rfind(prefix, 0) != 0) return "manager did not start: " + m.proc.err();
  m.url = out.substr(prefix.size(), out.find('\n') - prefix.size());
  return "";
}

// Connections the manager dropped before answering, tried again (the
// first three times); shown as "retried".
std::atomic<size_t> retried{0};

holt::test::httpReply call(const std::string& base, const std::string& method,
                           const std::string& path, const std::string& token,
                           const std::string& body = "") {
  for (int attempt = 0;; ++attempt) {
    auto r = callManager(base, method, path, token, body);
    if (r.status != 0 || attempt == 3) return r;
    ++retried;
  }
}

// One kind of request, REQUESTS times.
struct timing {
  double seconds = 0;
  double perSecond = 0;
  double p50 = 0, p99 = 0;  // milliseconds
};

struct outcome {
  timing certificates;  // POST /api/certificates: the store, ssh-keygen signing
  timing reads;         // GET /api/servers/NAME: the store alone (token check, read)
  timing store;         // a certificate's store calls, in process, no HTTP, no signing
  size_t duplicates = 0;
  size_t lost = 0;
  size_t failed = 0;
  size_t retried = 0;
  std::string error;  // set when the run could not happen
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The key pair of client c in the key directory.
std::string keyName(int c) {
  std::string name = "k";
  name += std::to_string(c);
  return name;
}

// `approve` with the database of the managers.
std::vector<std::string> approveArgs(const std::string& dataDir, const std::string& db,
                                     const std::string& code) {
  if (db.empty()) return {"approve", "--data", dataDir, code};
  return {"approve", "--db", db, code};
}

outcome runLoad(const std::string& dataA, const std::string& dataB, const std::string& db,
                int requests, int clients, const tempDir& keys) {
  outcome out;
  manager a, b;
  if (auto e = startManager(a, dataA, db); !e.empty()) return {.error = e};
  if (auto e = startManager(b, dataB, db); !e.empty()) return {.error = e};
  const std::string* urls[2] = {&a.url, &b.url};

  // Every client pairs a device at the same time.
  std::vector<std::string> tokens(static_cast<size_t>(clients));
  std::vector<std::string> deviceIDs(static_cast<size_t>(clients));
  std::atomic<size_t> pairFailures{0};
  std::mutex errMu;
  std::string firstError;
  auto noteError = [&](const std::string& e) {
    std::lock_guard lock(errMu);
    if (firstError.empty()) firstError = e;
  };
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::string pub = readFile(keys.file(keyName(c) + ".pub"));
        // Each client from a loopback address of its own, as clients on
        // their own machines: pairing starts are limited per address.
        std::string from = "127.0." + std::to_string(1 + c / 250) + "." +
                           std::to_string(2 + c % 250);
        auto start = holt::test::rawRequest(
            from, holt::test::portOf(*urls[c % 2]), "POST", "/api/pairings/start",
            "Content-Type: application/json\r\n",
            json{{"device_name", "client" + std::to_string(c)}, {"public_key", pub}}.dump());
        if (start.status != 200) {
          ++pairFailures;
          noteError(std::string("pairing start: ") + start.body + start.error);
          return;
        }
        auto started = json::parse(start.body);
        auto ok = holt::test::run(
            managerBinary, approveArgs(dataA, db, started["code"].get<std::string>()));
        if (ok.status != 0) {
          ++pairFailures;
          noteError(std::string("approve: ") + ok.err);
          return;
        }
        auto st = call(*urls[(c + 1) % 2], "GET",
                              "/api/pairings/status?id=" + started["pairing_id"].get<std::string>(),
                              "");
        auto reply = json::parse(st.body, nullptr, false);
        if (st.status != 200 || !reply.is_object() || !reply.contains("device_token")) {
          ++pairFailures;
          noteError(std::string("pairing status: ") + st.body + st.error);
          return;
        }
        tokens[static_cast<size_t>(c)] = reply["device_token"];
        deviceIDs[static_cast<size_t>(c)] = reply["device_id"];
      });
    }
    for (auto& t : threads) t.join();
  }
  if (pairFailures > 0) {
    return {.error = "pairing failed: " + firstError + "\nmanager logs:\n" + a.proc.err() +
                     b.proc.err()};
  }

  const std::string hostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  auto reg = call(a.url, "POST", "/api/servers", tokens[0],
                         json{{"name", "web1"}, {"hostname", "10.0.0.1"}, {"port", 22},
                              {"default_user", "deploy"}, {"host_key", hostKey}}
                             .dump());
  if (reg.status / 100 != 2) return {.error = "register: " + reg.body + reg.error};

  // Each client takes the next request until REQUESTS are done; request i
  // goes to manager i % 2. `check` looks at each reply and says whether it
  // is right.
  std::atomic<size_t> failed{0};
  auto phase = [&](const std::string& method, const std::string& path, const std::string& body,
                   const std::function<bool(const json&)>& check) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int> next{0};
    auto begin = clock_type::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i; (i = next++) < requests;) {
          auto t = clock_type::now();
          auto r = call(*urls[i % 2], method, path, tokens[static_cast<size_t>(c)], body);
          double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
          auto reply = json::parse(r.body, nullptr, false);
          if (r.status != 200 || !reply.is_object() || !check(reply)) {
            ++failed;
            noteError(std::string(path) + ": " + r.body + r.error);
            continue;
          }
          latencies[static_cast<size_t>(c)].push_back(ms);
        }
      });
    }
    for (auto& t : threads) t.join();
    timing result;
    result.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    result.perSecond = static_cast<double>(all.size()) / result.seconds;
    result.p50 = percentile(all, 0.50);
    result.p99 = percentile(all, 0.99);
    return result;
  };

  std::mutex serialMu;
  std::set<uint64_t> seen;
  out.certificates = phase("POST", "/api/certificates", R"({"server":"web1"})",
                           [&](const json& reply) {
                             if (!reply.contains("serial")) return false;
                             std::lock_guard lock(serialMu);
                             if (!seen.insert(reply["serial"].get<uint64_t>()).second) {
                               ++out.duplicates;
                             }
                             return true;
                           });
  out.reads = phase("GET", "/api/servers/web1", "",
                    [](const json& reply) { return reply.value("name", "") == "web1"; });

  // What a certificate request asks of the store, from two stores of our
  // own on the same database (two processes' worth of connections): token
  // check, server, setting, serial, record.
  auto storeA = Store::open(db.empty() ? dataA + "/holt-manager.db" : db);
  auto storeB = Store::open(db.empty() ? dataA + "/holt-manager.db" : db);
  if (!storeA || !storeB) {
    out.error = "open store: " + (storeA ? storeB.error().text : storeA.error().text);
    return out;
  }
  Store* stores[2] = {storeA->get(), storeB->get()};
  {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int> nextCall{0};
    auto begin = clock_type::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        const std::string hash = sha256Hex(tokens[static_cast<size_t>(c)]);
        for (int i; (i = nextCall++) < requests;) {
          Store& st = *stores[i % 2];
          auto t = clock_type::now();
          int64_t now = unixTime();
          auto dev = st.authenticate(hash, now);
          auto srv = st.serverByName("web1");
          auto pty = st.setting("permit-pty");
          auto serial = st.nextSerial();
          bool ok = dev && *dev && srv && *srv && pty && serial;
          if (ok) {
            ok = static_cast<bool>(
                st.recordCertificate(*serial, (*dev)->ID, "web1", "deploy", now, now + 3600));
            std::lock_guard lock(serialMu);
            if (!seen.insert(*serial).second) ++out.duplicates;
          }
          double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
          if (!ok) {
            ++failed;
            noteError("store calls failed");
            continue;
          }
          latencies[static_cast<size_t>(c)].push_back(ms);
        }
      });
    }
    for (auto& t : threads) t.join();
    out.store.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    out.store.perSecond = static_cast<double>(all.size()) / out.store.seconds;
    out.store.p50 = percentile(all, 0.50);
    out.store.p99 = percentile(all, 0.99);
  }
  out.failed = failed;
  out.retried = retried.exchange(0);

  for (const std::string* url : urls) {
    auto list = call(*url, "GET", "/api/devices", tokens[0]);
    auto devices = json::parse(list.body, nullptr, false);
    std::set<std::string> listed;
    if (devices.is_array()) {
      for (const auto& d : devices) listed.insert(d.value("id", ""));
    }
    size_t lost = 0;
    for (const auto& id : deviceIDs) {
      if (!listed.contains(id)) ++lost;
    }
    out.lost = std::max(out.lost, lost);
  }
  if (out.failed > 0) {
    out.error = "first failure: " + firstError + "\nmanager logs:\n" + a.proc.err() +
                b.proc.err();
  }
  return out;
}

void printRows(const char* engine, const outcome& o) {
  if (o.failed == 0 && !o.error.empty()) {
    std::printf("%-20s  %s\n", engine, o.error.c_str());
    return;
  }
  for (auto [what, t] : {std::pair{"certificates", &o.certificates},
                         std::pair{"server reads", &o.reads},
                         std::pair{"store alone", &o.store}}) {
    std::printf("%-20s  %-13s  %7.2f  %8.1f  %7.1f  %7.1f  %10zu  %5zu  %6zu  %7zu\n", engine,
                what, t->seconds, t->perSecond, t->p50, t->p99, o.duplicates, o.lost, o.failed,
                o.retried);
  }
  if (!o.error.empty()) std::printf("    %s\n", o.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  if (requests < 1 || clients < 1) {
    std::fprintf(stderr, "usage: manager_load [REQUESTS [CLIENTS]]\n");
    return 2;
  }

  tempDir work;
  for (int c = 0; c < clients; ++c) {
    auto r = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f",
                                            work.file(keyName(c))});
    if (r.status != 0) {
      std::fprintf(stderr, "ssh-keygen: %s\n", r.err.c_str());
      return 1;
    }
  }

  std::printf("%d requests of each kind from %d clients, two holt-manager processes\n\n",
              requests, clients);
  std::printf("%-20s  %-13s  %7s  %8s  %7s  %7s  %10s  %5s  %6s  %7s\n", "database",
              "requests", "seconds", "req/s", "p50 ms", "p99 ms", "dup serial", "lost", "failed",
              "retried");

  // SQLite: both managers on one data directory, so on one database file.
  outcome lite = runLoad(work.file("sqlite"), work.file("sqlite"), "", requests, clients, work);
  printRows("SQLite (one file)", lite);

  // PostgreSQL: a data directory each, with the CA and admin token copied.
  outcome pg;
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) {
    pg.error = "skipped: " + whyNot;
  } else {
    std::string db = cluster->newDatabase();
    // The first manager makes the CA; the second gets copies.
    {
      manager first;
      if (auto e = startManager(first, work.file("pg-a"), db); !e.empty()) pg.error = e;
    }
    if (pg.error.empty()) {
      ::mkdir(work.file("pg-b").c_str(), 0700);
      for (const char* f : {"user_ca", "user_ca.pub", "admin-token"}) {
        holt::test::writeFile(work.file("pg-b/") + f, readFile(work.file("pg-a/") + f), 0600);
      }
      pg = runLoad(work.file("pg-a"), work.file("pg-b"), db, requests, clients, work);
    }
  }
  printRows("PostgreSQL (shared)", pg);

  auto checksFail = [](const outcome& o) { return o.duplicates + o.lost + o.failed > 0; };
  bool bad = checksFail(lite) || !lite.error.empty() || checksFail(pg) ||
             (!pg.error.empty() && !pg.error.starts_with("skipped"));
  return bad ? 1 : 0;
}
