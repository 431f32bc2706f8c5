/*
 * Parses an address once into plain bytes and answers from those, so different spellings of one
 * IPv6 address compare equal. parseIP is the common step; the size it sets tells the families
 * apart and is checked before bytes are compared. No name is looked up: "localhost" is matched as
 * text, and other text that does not parse gives false.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/address.h"

namespace holt {

namespace {

// The address's bytes in network order: 4 for IPv4, 16 for IPv6.
struct ipAddress {
  unsigned char bytes[16] = {};
  size_t size = 0;
};

std::optional<ipAddress> parseIP(std::string_view text) {
  const std::string s(text);  // inet_pton wants a terminated string
  if (s.find('\0') != std::string::npos) return std::nullopt;
  ipAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.size = 4;
  } else if (::inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.size = 16;
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

bool isIPLiteral(std::string_view host) { return parseIP(host).has_value(); }

bool isLoopbackHost(std::string_view host) {
  if (host.size() == 9) {
    bool same = true;
    for (size_t i = 0; i < 9; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == "localhost"[i];
    }
    if (same) return true;
  }
  auto a = parseIP(host);
  if (!a) return false;
  if (a->size == 4) return a->bytes[0] == 127;
  static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->bytes, loopback6, 16) == 0;
}

bool inNetwork(std::string_view host, std::string_view network) {
  auto slash = network.find('/');
  int bits = -1;
  if (slash != std::string_view::npos) {
    auto digits = network.substr(slash + 1);
    // At most three digits keeps std::stoi within range.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    bits = std::stoi(std::string(digits));
  }
  auto a = parseIP(host);
  auto b = parseIP(network.substr(0, slash));
  if (!a || !b || a->size != b->size) return false;
  const int all = static_cast<int>(a->size * 8);
  if (bits < 0) bits = all;
  if (bits > all) return false;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    // With /12 the first byte is compared whole and the second under 0xF0, its top 4 bits. With /0
    // the loop never runs and the whole family matches.
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a->bytes[i] & mask) != (b->bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace holt
