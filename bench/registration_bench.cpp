// Registering a server as the inventory grows: the store's check that no
// other server holds the new one's address with another host key, and the
// insertion, under the database's write lock (Store::insertServerUnlessHeld,
// what POST /api/servers costs in the store). The inventory is filled with
// N servers, all on port 22, before timing; each timed registration adds one
// more. SQLite in a temporary directory, and PostgreSQL in a cluster of the
// run's own when one can be started.
//
//   ninja -C build-bench registration_bench && build-bench/bench/registration_bench
//
// The time should not grow with N: the address is an indexed column.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "manager/hostaddr.h"
#include "managerd/database.h"
#include "managerd/store.h"
#include "testlib/postgres_cluster.h"
#include "testlib/testlib.h"

namespace {

using namespace holt::managerd;

holt::server sampleServer(int64_t i) {
  holt::server s;
  s.Name = "srv-" + std::to_string(i);
  s.Hostname = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
               "." + std::to_string(i & 255);
  s.Port = 22;
  s.DefaultUser = "deploy";
  s.Region = "eu-west";
  s.HostKeyAlgorithm = "ssh-ed25519";
  s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::to_string(i);
  s.HostKeyFingerprint = "SHA256:" + std::to_string(i);
  s.CreatedAt = s.UpdatedAt = 1'700'000'000;
  return s;
}

// A store at `location` holding `count` servers, written in one transaction.
std::unique_ptr<Store> filled(const std::string& location, int64_t count, std::string& error) {
  auto st = Store::open(location);
  if (!st) {
    error = st.error().text;
    return nullptr;
  }
  auto db = isPostgresLocation(location) ? openPostgres(location) : openSQLite(location);
  if (!db) {
    error = db.error().text;
    return nullptr;
  }
  auto check = [&](const holt::Result<sqlResult>& r) {
    if (!r && error.empty()) error = r.error().text;
    return static_cast<bool>(r);
  };
  if (!check((*db)->run("BEGIN"))) return nullptr;
  for (int64_t i = 0; i < count; ++i) {
    holt::server s = sampleServer(i);
    if (!check((*db)->run("INSERT INTO servers (id, name, hostname, port, default_user, "
                          "provider, region, description, host_key_algorithm, host_key, "
                          "host_key_fingerprint, tags, created_at, updated_at, host_address) "
                          "VALUES (?, ?, ?, ?, ?, '', ?, '', ?, ?, ?, '[]', ?, ?, ?)",
                          {"srv_" + std::to_string(i), s.Name, s.Hostname, s.Port, s.DefaultUser,
                           s.Region, s.HostKeyAlgorithm, s.HostKey, s.HostKeyFingerprint,
                           s.CreatedAt, s.UpdatedAt, holt::canonicalHost(s.Hostname)}))) {
      return nullptr;
    }
  }
  if (!check((*db)->run("COMMIT"))) return nullptr;
  if (!check((*db)->run("ANALYZE"))) return nullptr;
  return std::move(*st);
}

void registerServer(benchmark::State& state, bool postgres) {
  holt::test::tempDir tmp;
  std::string location;
  if (postgres) {
    std::string whyNot;
    auto* cluster = holt::test::postgresCluster::shared(whyNot);
    if (cluster == nullptr) {
      state.SkipWithError(("no PostgreSQL: " + whyNot).c_str());
      return;
    }
    location = cluster->newDatabase();
  } else {
    location = tmp.file("holt-manager.db");
  }
  const int64_t count = state.range(0);
  std::string error;
  auto st = filled(location, count, error);
  if (!st) {
    state.SkipWithError(error.c_str());
    return;
  }
  int64_t next = count;
  for (auto _ : state) {
    holt::server s = sampleServer(next++);
    auto r = st->insertServerUnlessHeld(s);
    if (!r || r->result != serverAdded::outcome::added) {
      state.SkipWithError(r ? "not added" : r.error().text.c_str());
      return;
    }
  }
}

void sqlite(benchmark::State& state) { registerServer(state, false); }
void postgres(benchmark::State& state) { registerServer(state, true); }

BENCHMARK(sqlite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(postgres)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
