// Which address a request comes from, when a reverse proxy or load balancer
// stands between the clients and the manager: the per-address limits, the
// audit's "peer" and the access log's "client" all count and name this one
// address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace holt::managerd {

// The proxies whose word on the client's address is taken (the process
// option trusted-proxies): addresses and networks, IPv4 or IPv6, such as
// "127.0.0.1, 10.0.0.0/24, 2001:db8::/48". Empty by default: nobody is
// trusted.
class trustedProxies {
 public:
  trustedProxies() = default;
  // A list separated by commas or spaces; the error names the entry that
  // is neither an address nor ADDRESS/PREFIX (without host bits set).
  static Result<trustedProxies> parse(std::string_view list);
  bool empty() const { return networks_.empty(); }
  // Whether `address` (text, as the network gives it) is one of them. An
  // IPv4-mapped IPv6 address counts as its IPv4 address.
  bool trusts(std::string_view address) const;

 private:
  struct network {
    std::array<uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };
  std::vector<network> networks_;
};

// The client's address of a request that arrived from `peer` (the TCP
// peer) with the X-Forwarded-For field values `forwardedFor` (every such
// field of the head, joined by commas in the order they came). From a peer
// that is not a trusted proxy the field is ignored: the peer is the
// client. From a trusted proxy, the field is read from the right, where
// each proxy appended the address it received from: the first address
// that is not a trusted proxy is the client; when every one is trusted,
// the leftmost. An entry that is not an address (a name, "unknown", an
// address with a port, garbage) ends the walk, and the last address taken
// stands. Addresses come back in their canonical text.
std::string clientAddress(const trustedProxies& proxies, std::string_view peer,
                          std::string_view forwardedFor);

}  // namespace holt::managerd
