// `holt sync` in-process against a manager on 127.0.0.1 serving 1,000 or
// 10,000 servers, into a known_hosts file that already holds 10,000 lines
// (half of the inventory's lines are among them). The fetch-only variant
// measures the transfer and decoding floor of the same inventory, so the
// difference is what the known-hosts work costs.
//
// The reply carries only the members sync reads: full records for 10,000
// servers would not fit under the client's 2 MiB reply limit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "manager/api.h"
#include "manager/records.h"
#include "state/config.h"

namespace {

// Doubles as the offset that serverIndex adds to odd entries, so their host names start above the
// 0 to 9999 already in the file and cannot meet one of them.
constexpr int existingLines = 10000;
const std::string key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHc0bVbmFk3ykM2yVv3fE7n9p6b0C3bS2e1nQkq0m8xZ";

std::string hostFor(int i) { return "host-" + std::to_string(i) + ".example"; }
// Every third index gets the default port and the rest get 2200 to 2206, so both known_hosts
// spellings occur: 3 gives 22, 4 gives 2204.
int portFor(int i) { return i % 3 == 0 ? 22 : 2200 + i % 7; }
std::string lineFor(int i) {
  std::string host = hostFor(i);
  int port = portFor(i);
  return (port == 22 ? host : "[" + host + "]:" + std::to_string(port)) + " " + key;
}

// The inventory: even entries are already pinned, odd ones are new.
int serverIndex(int i) { return i % 2 == 0 ? i : existingLines + i; }

// An even entry is found in the file only while n is at most existingLines. For n = 10000 the odd
// entries run from index 10001 to 19999. The strings are joined without JSON escaping, which holds
// because the generated names and the key contain no quote or backslash.
std::string inventoryJSON(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    int k = serverIndex(i);
    if (i > 0) out += ',';
    out += "{\"hostname\":\"" + hostFor(k) + "\",\"port\":" + std::to_string(portFor(k)) +
           ",\"host_key\":\"" + key + "\"}";
  }
  return out + "]";
}

// A minimal manager on loopback: every request gets the current inventory,
// one request per connection.
class loopbackServer {
 public:
  // The zeroed address asks the kernel for a free port, and getsockname reads back which one it
  // chose. If a step fails, port_ stays 0 and no thread starts; syncSetup takes port 0 as the sign
  // of failure.
  loopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~loopbackServer() {
    // Set before the shutdown: that call makes the blocked accept4 fail, and serve() then has to
    // see the flag, or it would go round again. The descriptor is closed only after the join, so
    // the thread never uses a number that has been given to another file.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  loopbackServer(const loopbackServer&) = delete;
  loopbackServer& operator=(const loopbackServer&) = delete;

  int port() const { return port_; }
  // Keeps only the pointer: the string must stay alive and unchanged while the server runs. A body
  // must be set before the first request, since serve() dereferences it without a check.
  void setBody(const std::string* body) { body_ = body; }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::string request;
      char buf[4096];
      // The blank line that ends the headers may be split over two reads, so the whole text
      // received so far is searched. Anything after it is ignored.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Loaded once per request, so Content-Length and the bytes sent belong to the same inventory
      // even if setBody is called meanwhile.
      const std::string& body = *body_.load();
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      size_t off = 0;
      // A write may take only part of a large reply; off marks where the next one goes on.
      while (off < reply.size()) {
        ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<const std::string*> body_{nullptr};
  std::thread thread_;
};

// A manager on loopback, a home directory with a logged-in configuration
// and a 10,000-line known_hosts file that can be put back between runs.
class syncSetup {
 public:
  syncSetup() {
    const char* base = std::getenv("TMPDIR");
    home_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/holt-bench-XXXXXX";
    // mkdtemp replaces the X characters inside home_ itself, so from here on home_ is the real
    // path.
    if (::mkdtemp(home_.data()) == nullptr) return;
    ::mkdir((home_ + "/.holtwarden").c_str(), 0700);
    for (int i = 0; i < existingLines; ++i) initial_ += lineFor(i) + "\n";

    for (int n : {1000, 10000}) replies_[n] = inventoryJSON(n);
    // Gives the server a body before anything can send it a request.
    serve(1000);

    holt::cliConfig cfg;
    cfg.ManagerURL = url();
    cfg.DeviceToken = "bench-token";
    std::string text = holt::encodeCLIConfig(cfg);
    ok_ = server_.port() != 0 && writeWhole(home_ + "/.holtwarden/config.json", text);
    // Copied before HOME is replaced, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* h = std::getenv("HOME"); h != nullptr) oldHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~syncSetup() {
    ::setenv("HOME", oldHome_.c_str(), 1);
    // With an error_code, remove_all reports a file system error here instead of throwing it out
    // of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  syncSetup(const syncSetup&) = delete;
  syncSetup& operator=(const syncSetup&) = delete;

  bool ok() const { return ok_; }
  // The addresses of map values are stable, so the pointer stays good. Only 1000 and 10000 have a
  // reply; another n would insert an empty one.
  void serve(int n) { server_.setBody(&replies_[n]); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  bool resetKnownHosts() const { return writeWhole(home_ + "/.holtwarden/known_hosts", initial_); }

 private:
  static bool writeWhole(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as failure and is not continued.
    bool done = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return done;
  }

  std::string home_;
  std::string oldHome_;
  std::string initial_;
  std::map<int, std::string> replies_;
  // Declared after replies_ and so destroyed before it: the serving thread has been joined by the
  // time the bodies go away.
  loopbackServer server_;
  bool ok_ = false;
};

// Built on the first call and shared by both benchmarks, so its cost falls outside their timed
// loops.
syncSetup& setup() {
  static syncSetup s;
  return s;
}

void BM_Sync(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok()) {
    state.SkipWithError("cannot prepare the home directory");
    return;
  }
  s.serve(static_cast<int>(state.range(0)));
  std::ostringstream sink;
  // Keeps what the command prints out of the benchmark's report. The loop is left by break, not
  // return, so that the old buffer is always put back before sink is destroyed.
  auto* old = std::cout.rdbuf(sink.rdbuf());
  for (auto _ : state) {
    // Untimed: without the reset, the second iteration would find the odd entries already added
    // and measure a sync with nothing new. With 10,000 servers, each iteration starts with 5,000
    // unknown ones.
    state.PauseTiming();
    sink.str({});
    if (!s.resetKnownHosts()) {
      state.SkipWithError("cannot write known_hosts");
      break;
    }
    state.ResumeTiming();
    if (auto st = holt::commandSync({}); !st) {
      state.SkipWithError(st.error().text.c_str());
      break;
    }
  }
  std::cout.rdbuf(old);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FetchInventoryOnly(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok()) {
    state.SkipWithError("cannot prepare the home directory");
    return;
  }
  s.serve(static_cast<int>(state.range(0)));
  holt::apiClient client{s.url(), "bench-token"};
  for (auto _ : state) {
    std::vector<holt::server> list;
    if (auto st = client.request("GET", "/api/servers", nullptr, &list); !st) {
      state.SkipWithError(st.error().text.c_str());
      break;
    }
    // Keeps the compiler from dropping the decoded list as unused.
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FetchInventoryOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
