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

// The key a client's network is counted under: an IPv4 address by its /24
// ("192.0.2.0/24"), an IPv6 address by its /56 (what a provider gives one
// site), an IPv4-mapped IPv6 address as its IPv4 address. Anything else is
// its own network.
std::string networkKey(std::string_view peer);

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

// Events from one client counted twice: under its address and under its
// network, each with a bucket of its own. An attacker with many addresses
// in one network is slowed down as one client; clients in other networks
// are not slowed down at all.
class clientLimit {
 public:
  using clock = rateLimiter::clock;
  enum class verdict { allowed, address, network };

  clientLimit(double addressBurst, clock::duration addressInterval, double networkBurst,
              clock::duration networkInterval);

  // Takes one event for the peer's address and network, or nothing when
  // either is used up (the verdict says which).
  verdict take(std::string_view peer, clock::time_point now = clock::now());
  // The same without taking anything.
  verdict allows(std::string_view peer, clock::time_point now = clock::now());
  // Seconds until the peer may take an event again (at least 1).
  int retryAfter(std::string_view peer, clock::time_point now = clock::now());

 private:
  std::mutex mu_;
  rateLimiter address_;
  rateLimiter network_;
};

}  // namespace holt::managerd
