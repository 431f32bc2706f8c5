/*
 * Formats times and publishes the measured clock skew through the header's atomics, where unixTime
 * picks up the offset.
 */
#include "managerd/clock.h"

#include <ctime>

namespace holt::managerd {

std::string utcText(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> lastClockSkewMillis() {
  if (!skewKnown.load(std::memory_order_relaxed)) return std::nullopt;
  return measuredSkewMillis.load(std::memory_order_relaxed);
}

// Rounds to the nearest second, halves away from zero: 1500 stores 2 and -1499 stores -1, while
// 999 stores 0 by the magnitude test. A skew of exactly 30000 still returns false.
bool applyClockSkew(int64_t skewMillis) {
  measuredSkewMillis.store(skewMillis, std::memory_order_relaxed);
  skewKnown.store(true, std::memory_order_relaxed);
  const int64_t magnitude = skewMillis < 0 ? -skewMillis : skewMillis;
  const int64_t seconds = (magnitude + 500) / 1000;
  clockOffsetSeconds.store(magnitude < 1000 ? 0 : (skewMillis < 0 ? -seconds : seconds),
                           std::memory_order_relaxed);
  return magnitude > clockSkewWarning * 1000;
}

}  // namespace holt::managerd
