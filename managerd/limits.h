// Rate limits keyed by client address: token buckets that refill at a
// steady rate, kept in memory (each manager process counts on its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace holt::managerd {

// The key a client address is counted under: an IPv4 address as it is,
// an IPv6 address by its /64 network (one site gets a whole /64), an
// IPv4-mapped IPv6 address as the IPv4 address.
std::string addressKey(std::string_view peer);

class rateLimiter {
 public:
  using clock = std::chrono::steady_clock;

  // Up to `burst` events at once, then one every `interval`. At most
  // `maxKeys` addresses are tracked; when more come, full buckets are
  // forgotten first, then the whole table (an attacker with that many
  // addresses gains one burst each).
  rateLimiter(double burst, clock::duration interval, size_t maxKeys = 10000);

  // Takes one event for `key`; false when its bucket is empty.
  bool take(const std::string& key, clock::time_point now = clock::now());
  // Whether `key` could take an event now, without taking it.
  bool allows(const std::string& key, clock::time_point now = clock::now());
  // Seconds until `key` may take an event again (at least 1).
  int retryAfter(const std::string& key, clock::time_point now = clock::now());

 private:
  struct bucket {
    double tokens;
    clock::time_point at;
  };
  bucket& refill(const std::string& key, clock::time_point now);

  double burst_;
  double perSecond_;
  size_t maxKeys_;
  std::mutex mu_;
  std::unordered_map<std::string, bucket> buckets_;
};

}  // namespace holt::managerd
