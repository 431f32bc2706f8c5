// Decoding a large "GET /api/servers" reply: the inventory that `holt ls`,
// `sync` and `export` read whole.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "manager/records.h"

namespace {

// About 2 MiB of realistic servers, as a manager writes them.
std::string inventoryReply(size_t count) {
  static const char* const regions[] = {"eu-west-1", "us-east-2", "ap-southeast-1", "cn-north-1"};
  static const char* const providers[] = {"aws", "hetzner", "ovh", "aliyun", "on-prem"};
  std::vector<holt::server> list;
  list.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    holt::server s;
    std::string n = std::to_string(i);
    // Zeros pad the counter to 22 digits, which makes each ID 30 characters long: server 37 gets
    // 20 zeros and then 37. The host key and fingerprint below keep a fixed width the same way.
    s.ID = "srv_01HV" + std::string(22 - n.size(), '0') + n;
    s.Name = "web-" + n + ".prod";
    // Spreads the counter over the last three octets, so server 3999 becomes 10.0.15.159.
    // Addresses repeat only after 16,777,216 servers.
    s.Hostname = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                 "." + std::to_string(i % 256);
    s.Port = i % 7 == 0 ? 2222 : 22;
    s.DefaultUser = i % 3 == 0 ? "root" : "ubuntu";
    s.Provider = providers[i % 5];
    s.Region = regions[i % 4];
    s.Description = "application server " + n + " behind the <edge> load balancer & cache";
    s.HostKeyAlgorithm = "ssh-ed25519";
    s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::string(43 - n.size(), 'Q') + n;
    s.HostKeyFingerprint = "SHA256:" + std::string(43 - n.size(), 'x') + n;
    s.Tags = {"prod", "web", "team-" + std::to_string(i % 12)};
    s.CreatedAt = 1700000000 + static_cast<int64_t>(i);
    s.UpdatedAt = 1710000000 + static_cast<int64_t>(i);
    // Odd-numbered servers keep the field's default, so the reply mixes both kinds of record.
    if (i % 2 == 0) s.LastConnectedAt = 1720000000 + static_cast<int64_t>(i);
    list.push_back(std::move(s));
  }
  return holt::encodeJSON(list);
}

void BM_DecodeServerList(benchmark::State& state) {
  // Built once before the loop, so neither generating nor encoding the inventory counts towards
  // the measured time.
  const std::string body = inventoryReply(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A new vector for each pass makes decoding start without spare capacity; its growth and
    // destruction are part of the time.
    std::vector<holt::server> out;
    auto st = holt::decodeJSON(body, out);
    if (!st) {
      state.SkipWithError(st.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["reply_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeServerList)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_EncodeServerList(benchmark::State& state) {
  std::vector<holt::server> list;
  // The input is prepared outside the timed loop, and a failure here ends the benchmark before the
  // loop starts.
  if (!holt::decodeJSON(inventoryReply(static_cast<size_t>(state.range(0))), list)) {
    state.SkipWithError("decode");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = holt::encodeJSON(list);
    // The list stays the same throughout the loop, so the last size stands for each pass in the
    // throughput below.
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeServerList)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
