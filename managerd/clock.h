// The manager's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace holt::managerd {

// Seconds added to this machine's clock: where a database that several
// managers share keeps the time (PostgreSQL), its clock minus ours, as the
// clock watch last measured it; 0 elsewhere.
inline std::atomic<int64_t> clockOffsetSeconds{0};

// This machine's clock in milliseconds since the epoch.
inline int64_t localMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The current Unix time in seconds, on the shared database's clock where
// there is one (certificate validity, pairing deadlines, audit times).
inline int64_t unixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clockOffsetSeconds.load(std::memory_order_relaxed);
}

// How far this machine's clock is from the database's, beyond which the
// manager warns (the log, /metrics, /healthz).
inline constexpr int64_t clockSkewWarning = 30;

// The last skew measured against the database, in milliseconds (the
// database's clock minus ours); none when there is no shared clock or it
// could not be read.
inline std::atomic<int64_t> measuredSkewMillis{0};
inline std::atomic<bool> skewKnown{false};
std::optional<int64_t> lastClockSkewMillis();
// Applies a measured skew: keeps it for /metrics and /healthz and makes
// unixTime() follow the database's clock (whole seconds; within a second,
// this machine's). Returns whether the skew is beyond clockSkewWarning.
bool applyClockSkew(int64_t skewMillis);

// A Unix time as UTC text for people, "2026-01-02 03:04:05", as the admin
// commands and the approval page show it.
std::string utcText(int64_t t);

}  // namespace holt::managerd
