// The manager's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace holt::managerd {

// The current Unix time in seconds.
inline int64_t unixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A Unix time as UTC text for people, "2026-01-02 03:04:05", as the admin
// commands and the approval page show it.
std::string utcText(int64_t t);

}  // namespace holt::managerd
