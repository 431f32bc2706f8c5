// Wall clock and sleep, replaceable by tests that must not wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace holt {

struct clockHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The hooks in force; by default the system clock and a real sleep.
clockHooks& clock();

inline std::chrono::system_clock::time_point now() { return clock().now(); }
inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}
inline void sleepFor(std::chrono::milliseconds d) { clock().sleep(d); }

}  // namespace holt
