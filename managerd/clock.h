// The manager's clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace holt::managerd {

// The current Unix time in seconds.
inline int64_t unixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace holt::managerd
