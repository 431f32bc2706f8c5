/*
 * Slows down clients that ask too often, with token buckets kept under text keys made from the
 * peer's address. clientLimit turns a peer into an address key and a network key and asks one
 * rateLimiter for each; every question to a rateLimiter goes through refill, which brings the
 * bucket up to date first. Each rateLimiter locks its own table, and clientLimit::take adds a lock
 * across both.
 */
#include "managerd/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace holt::managerd {

std::string addressKey(std::string_view peer) {
  std::string text(peer);
  in6_addr v6{};
  // Plain IPv4 text ends here too and is its own key.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  // Clears the last 8 of 16 bytes, leaving the 64 network bits.
  std::memset(&v6.s6_addr[8], 0, 8);
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

std::string networkKey(std::string_view peer) {
  std::string text(peer);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(reinterpret_cast<unsigned char*>(&v4.s_addr) + 3, 0, 1);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return text;
  } else if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4.s_addr, &v6.s6_addr[12], 3);
    std::memset(reinterpret_cast<unsigned char*>(&v4.s_addr) + 3, 0, 1);
  } else {
    // Clears bytes 7 to 15, leaving 7 bytes, which are the 56 network bits.
    std::memset(&v6.s6_addr[7], 0, 9);
    char buf[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf) + "/56";
  }
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  return std::string(buf) + "/24";
}

// An interval of 10 seconds gives 0.1 tokens per second. The interval is a divisor, so it must be
// above zero.
rateLimiter::rateLimiter(double burst, clock::duration interval, size_t maxKeys)
    : burst_(burst),
      perSecond_(1.0 / std::chrono::duration<double>(interval).count()),
      maxKeys_(maxKeys) {}

// The caller must hold `mu_`, and use the reference only while holding it: a later call may erase
// the bucket.
rateLimiter::bucket& rateLimiter::refill(const std::string& key, clock::time_point now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) {
      std::erase_if(buckets_, [&](const auto& kv) {
        const bucket& b = kv.second;
        // A bucket that would be full by now acts just like a new one, so forgetting it changes
        // nothing for its client.
        return b.tokens + std::chrono::duration<double>(now - b.at).count() * perSecond_ >= burst_;
      });
      if (buckets_.size() >= maxKeys_) buckets_.clear();
    }
    it = buckets_.emplace(key, bucket{burst_, now}).first;
  }
  bucket& b = it->second;
  double gained = std::chrono::duration<double>(now - b.at).count() * perSecond_;
  // Never above the burst, and a `now` earlier than the last one takes no tokens away.
  b.tokens = std::min(burst_, b.tokens + std::max(0.0, gained));
  b.at = now;
  return b;
}

bool rateLimiter::take(const std::string& key, clock::time_point now) {
  std::lock_guard lock(mu_);
  bucket& b = refill(key, now);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

bool rateLimiter::allows(const std::string& key, clock::time_point now) {
  std::lock_guard lock(mu_);
  return refill(key, now).tokens >= 1.0;
}

int rateLimiter::retryAfter(const std::string& key, clock::time_point now) {
  std::lock_guard lock(mu_);
  bucket& b = refill(key, now);
  // With 0.25 tokens at 0.1 per second the wait is 7.5 seconds, rounded up to 8. With a token
  // already there it is zero or less, and the result is 1.
  double wait = (1.0 - b.tokens) / perSecond_;
  return std::max(1, static_cast<int>(std::ceil(wait)));
}

clientLimit::clientLimit(double addressBurst, clock::duration addressInterval, double networkBurst,
                         clock::duration networkInterval)
    : address_(addressBurst, addressInterval), network_(networkBurst, networkInterval) {}

// The address is asked first, so it is the verdict when both are used up.
clientLimit::verdict clientLimit::allows(std::string_view peer, clock::time_point now) {
  if (!address_.allows(addressKey(peer), now)) return verdict::address;
  if (!network_.allows(networkKey(peer), now)) return verdict::network;
  return verdict::allowed;
}

clientLimit::verdict clientLimit::take(std::string_view peer, clock::time_point now) {
  // One taker at a time, so an event is taken from both buckets or neither.
  std::lock_guard lock(mu_);
  verdict v = allows(peer, now);
  if (v != verdict::allowed) return v;
  // The results can be ignored: both buckets were just seen to hold a token, and only this method
  // takes any, under `mu_`.
  address_.take(addressKey(peer), now);
  network_.take(networkKey(peer), now);
  return verdict::allowed;
}

// The longer of the two waits, since an event needs a token from both buckets.
int clientLimit::retryAfter(std::string_view peer, clock::time_point now) {
  int wait = 1;
  if (!address_.allows(addressKey(peer), now)) {
    wait = std::max(wait, address_.retryAfter(addressKey(peer), now));
  }
  if (!network_.allows(networkKey(peer), now)) {
    wait = std::max(wait, network_.retryAfter(networkKey(peer), now));
  }
  return wait;
}

}  // namespace holt::managerd
