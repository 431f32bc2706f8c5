// Appending inventory-sized batches of known-hosts lines to a file that
// already holds 10,000 lines: the appender reads the file once, so a batch
// costs one read plus one write per new line. The one-by-one variant
// rereads the file for every line and is shown for comparison.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "openssh/knownhosts.h"
#include "tests/testlib/raw_known_hosts.h"

namespace {

constexpr int existingLines = 10000;
const std::string key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHc0bVbmFk3ykM2yVv3fE7n9p6b0C3bS2e1nQkq0m8xZ";

std::string lineFor(int i) {
  return holt::knownHostsText("host-" + std::to_string(i) + ".example", 2200 + i % 7, key);
}

class scratchFile {
 public:
  scratchFile() {
    const char* base = std::getenv("TMPDIR");
    dir_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/holt-bench-XXXXXX";
    if (::mkdtemp(dir_.data()) == nullptr) dir_.clear();
    path_ = dir_ + "/known_hosts";
    for (int i = 0; i < existingLines; ++i) initial_ += lineFor(i) + "\n";
  }
  ~scratchFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  scratchFile(const scratchFile&) = delete;
  scratchFile& operator=(const scratchFile&) = delete;

  // Puts the 10,000 existing lines back.
  bool reset() const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok =
        ::write(fd, initial_.data(), initial_.size()) == static_cast<ssize_t>(initial_.size());
    ::close(fd);
    return ok;
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  std::string initial_;
};

// Half of the batch is already in the file, half is new, interleaved, as
// after a sync of a grown inventory.
std::vector<std::string> batch(int n) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) lines.push_back(lineFor(i % 2 == 0 ? i : existingLines + i));
  return lines;
}

void BM_AppenderBatch(benchmark::State& state) {
  scratchFile file;
  const auto lines = batch(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    if (!file.reset()) {
      state.SkipWithError("cannot write the scratch file");
      break;
    }
    state.ResumeTiming();
    holt::knownHostsAppender appender(file.path());
    for (const auto& l : lines) {
      if (!appender.append(holt::rawLine(l))) {
        state.SkipWithError("append failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppenderBatch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OneByOneBatch(benchmark::State& state) {
  scratchFile file;
  const auto lines = batch(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    if (!file.reset()) {
      state.SkipWithError("cannot write the scratch file");
      break;
    }
    state.ResumeTiming();
    for (const auto& l : lines) {
      if (!holt::appendKnownHost(file.path(), holt::rawLine(l))) {
        state.SkipWithError("append failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OneByOneBatch)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
