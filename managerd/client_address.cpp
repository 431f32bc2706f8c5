/*
 * Decides which address a request is counted under. parse turns the configured list into networks,
 * trusts tests one address against them, and clientAddress applies that test to the peer and then
 * to the forwarded hops. Addresses are compared as 16 bytes, with IPv4 in its mapped IPv6 form, so
 * both families share one prefix match.
 */
#include "managerd/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "support/text.h"

namespace holt::managerd {

namespace {

// An address as 16 bytes (IPv4 mapped into IPv6), or none.
std::optional<std::array<uint8_t, 16>> addressBytes(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing NUL, so at most 45 characters pass. The copy below is
  // needed because inet_pton wants a terminated string, which a view need not be.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(&out[12], &v4.s_addr, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), v6.s6_addr, 16);
    return out;
  }
  return std::nullopt;
}

bool isMappedIPv4(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// The canonical text of an address: dotted IPv4 (also for an IPv4-mapped
// IPv6 address), else IPv6 as inet_ntop writes it.
std::string canonical(const std::array<uint8_t, 16>& b) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (isMappedIPv4(b)) {
    ::inet_ntop(AF_INET, &b[12], buf, sizeof buf);
  } else {
    in6_addr v6{};
    std::memcpy(v6.s6_addr, b.data(), 16);
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return buf;
}

bool within(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& net, int prefix) {
  int full = prefix / 8;
  if (std::memcmp(a.data(), net.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = prefix % 8;
  // Also keeps prefix 128 from reading a[16], past the end.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (net[full] & mask);
}

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

}  // namespace

Result<trustedProxies> trustedProxies::parse(std::string_view list) {
  trustedProxies out;
  size_t i = 0;
  while (i < list.size()) {
    if (isSeparator(list[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < list.size() && !isSeparator(list[end])) ++end;
    std::string_view entry = list.substr(i, end - i);
    i = end;
    auto bad = [&] {
      return fail(ErrorKind::invalidInput, "trusted-proxies: " + quote(entry) +
                                               " is not an address or a network ADDRESS/PREFIX");
    };
    std::string_view addressText = entry;
    std::optional<int> prefix;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      addressText = entry.substr(0, slash);
      std::string_view p = entry.substr(slash + 1);
      int v = -1;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // from_chars stops at the first character it can't use, so "24x" is caught by the pointer
      // test; "-1" parses and falls to the range check below.
      if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) return bad();
      prefix = v;
    }
    auto bytes = addressBytes(addressText);
    if (!bytes) return bad();
    const bool v4 = addressText.find(':') == std::string_view::npos;
    const int width = v4 ? 32 : 128;
    if (prefix && (*prefix < 0 || *prefix > width)) return bad();
    network n;
    n.bytes = *bytes;
    // IPv4 prefixes shift by the 96 bits of the mapped form: /24 becomes 120, a bare address 128.
    n.prefix = (v4 ? 96 : 0) + prefix.value_or(width);
    // A network whose address has host bits set is most likely a typo
    // ("10.0.0.1/8"): refused rather than guessed at.
    std::array<uint8_t, 16> masked{};
    for (int b = 0; b < n.prefix; ++b) {
      if ((n.bytes[b / 8] >> (7 - b % 8)) & 1)
        masked[b / 8] |= static_cast<uint8_t>(1 << (7 - b % 8));
    }
    if (masked != n.bytes) return bad();
    out.networks_.push_back(n);
  }
  return out;
}

bool trustedProxies::trusts(std::string_view address) const {
  if (networks_.empty()) return false;
  auto bytes = addressBytes(address);
  if (!bytes) return false;
  for (const auto& n : networks_) {
    if (within(*bytes, n.bytes, n.prefix)) return true;
  }
  return false;
}

std::string clientAddress(const trustedProxies& proxies, std::string_view peer,
                          std::string_view forwardedFor) {
  if (!proxies.trusts(peer)) return std::string(peer);
  std::string client(peer);
  std::string_view rest = forwardedFor;
  // With the field "A, B, P", P trusted and B not, P is taken first, then B, which ends the walk.
  // A is not looked at, since what stands left of an untrusted hop is merely that hop's claim.
  while (!rest.empty()) {
    auto comma = rest.rfind(',');
    std::string_view hop =
        trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto bytes = addressBytes(hop);
    if (!bytes) break;
    client = canonical(*bytes);
    if (!proxies.trusts(client)) break;
  }
  return client;
}

}  // namespace holt::managerd
