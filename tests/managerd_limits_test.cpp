// The keys clients are counted under, and limits that count a client twice:
// under its address and under its network.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "managerd/limits.h"

namespace {

using namespace holt::managerd;

TEST(ClientKeys, AddressesAndNetworks) {
  struct {
    std::string peer, address, network;
  } cases[] = {
      {"192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.0/24"},
      {"127.1.0.1", "127.1.0.1", "127.1.0.0/24"},
      {"::ffff:192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
      {"2001:db8:1:2ff:5:6:7:8", "2001:db8:1:2ff::/64", "2001:db8:1:200::/56"},
      {"2001:db8:1:2ff::1", "2001:db8:1:2ff::/64", "2001:db8:1:200::/56"},
      {"::1", "::/64", "::/56"},
      {"not an address", "not an address", "not an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressKey(c.peer), c.address) << c.peer;
    EXPECT_EQ(networkKey(c.peer), c.network) << c.peer;
  }
}

TEST(ClientLimit, AnAddressAndItsNetworkRunOutApart) {
  using verdict = clientLimit::verdict;
  const auto t = clientLimit::clock::now();
  // 2 per address and 3 per network at once, then one a minute.
  clientLimit limit(2, std::chrono::minutes(1), 3, std::chrono::minutes(1));
  EXPECT_EQ(limit.take("10.0.0.1", t), verdict::allowed);
  EXPECT_EQ(limit.take("10.0.0.1", t), verdict::allowed);
  EXPECT_EQ(limit.take("10.0.0.1", t), verdict::address);
  EXPECT_EQ(limit.take("10.0.0.2", t), verdict::allowed);
  // The network is used up for every address in it, however new.
  EXPECT_EQ(limit.take("10.0.0.3", t), verdict::network);
  EXPECT_EQ(limit.allows("10.0.0.200", t), verdict::network);
  EXPECT_GE(limit.retryAfter("10.0.0.200", t), 59);
  // A refusal takes nothing: once the network has refilled, 10.0.0.3 still
  // has both of its own.
  const auto later = t + std::chrono::minutes(1);
  EXPECT_EQ(limit.take("10.0.0.3", later), verdict::allowed);
  // Other networks never noticed.
  EXPECT_EQ(limit.take("10.0.1.1", t), verdict::allowed);
  EXPECT_EQ(limit.take("10.0.1.1", t), verdict::allowed);
}

}  // namespace
