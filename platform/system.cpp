// The user and machine calls that are the same on every platform.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/system.h"
#include "platform/system_parts.h"

namespace holt {

std::vector<bool> resolvableHostNames(std::span<const std::string> names,
                                      std::chrono::milliseconds budget) {
  std::vector<bool> found(names.size(), false);
  if (names.empty()) return found;
  // A few threads take the names in turn; at the deadline the caller takes
  // what has answered and leaves the rest to them. (glibc's getaddrinfo_a
  // runs its lookups on threads with a minimal stack, too small for some
  // resolver modules.)
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<char> found;
    size_t next = 0, done = 0;
  };
  auto st = std::make_shared<shared>();
  st->names.assign(names.begin(), names.end());
  st->found.assign(names.size(), 0);
  const size_t workers = std::min<size_t>(8, names.size());
  for (size_t w = 0; w < workers; ++w) {
    std::thread([st] {
      for (;;) {
        size_t i;
        {
          std::lock_guard lock(st->mu);
          if (st->next == st->names.size()) return;
          i = st->next++;
        }
        const bool ok = resolvesAsHost(st->names[i]);
        std::lock_guard lock(st->mu);
        st->found[i] = ok ? 1 : 0;
        ++st->done;
        st->cv.notify_all();
      }
    }).detach();
  }
  std::unique_lock lock(st->mu);
  st->cv.wait_for(lock, budget, [&] { return st->done == st->names.size(); });
  for (size_t i = 0; i < names.size(); ++i) found[i] = st->found[i] != 0;
  return found;
}

}  // namespace holt
