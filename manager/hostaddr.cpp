/*
 * Reduces the different spellings of a host to one text, and detects number forms that programs
 * may read differently. canonicalHost tries IPv6 first, then the loose inet_aton reading, and
 * otherwise keeps the lower-cased name; both parsers yield bytes in network order, which the text
 * functions print in a single form. isLegacyIPv4Form does not parse the address: it looks at the
 * last label and compares against strict dotted decimal. Input that no parser accepts is not an
 * error, it is simply treated as a name.
 */
#include "manager/hostaddr.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

namespace holt {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Four decimal numbers 0-255 without leading zeros, separated by dots.
bool isDottedDecimal(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    // At most three digits are read per part, so value cannot overflow; in "1000" the fourth digit
    // then fails the test for a dot. A part like "05" is refused here, while a lone "0" passes.
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// A label a resolver may read as a number: decimal digits, or "0x" and hex
// digits.
bool isNumericLabel(std::string_view label) {
  if (label.empty()) return false;
  if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!isHexDigit(c)) return false;
    }
    return true;
  }
  for (char c : label) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::string withoutTrailingDot(std::string_view host) {
  // Only one dot goes, and a host that is just "." stays as it is.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

std::string ipv4Text(const uint8_t *b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

using ipv4 = std::array<uint8_t, 4>;
using ipv6 = std::array<uint8_t, 16>;

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  // Expects a hex digit. Setting bit 0x20 folds "A" to "a", so both cases give 10.
  return (c | 0x20) - 'a' + 10;
}

// A number text as inet_aton reads it: one to four parts separated by
// dots, each decimal, octal after a leading "0", or hex after "0x"; the last
// part fills the bytes the others left.
std::optional<ipv4> numericIPv4(std::string_view s) {
  std::array<uint64_t, 4> parts{};
  size_t count = 0;
  size_t i = 0;
  bool digit = false;
  while (true) {
    if (i == s.size() || !isDigit(s[i])) return std::nullopt;
    uint64_t value = 0;
    unsigned base = 10;
    // Tells whether the current part has a digit, so that "0x" alone is refused. The leading zero
    // of an octal part counts as one, which makes "0" valid.
    digit = false;
    if (s[i] == '0') {
      ++i;
      if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
      } else {
        base = 8;
        digit = true;
      }
    }
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (isDigit(c)) {
        if (base == 8 && c > '7') return std::nullopt;
      } else if (base != 16 || !isHexDigit(c)) {
        break;
      }
      value = value * base + static_cast<uint64_t>(hexValue(c));
      // Checking after each digit keeps value far below the 64-bit limit, however long the text
      // is.
      if (value > 0xFFFFFFFFu) return std::nullopt;
      digit = true;
    }
    if (i < s.size() && s[i] == '.') {
      // A part followed by a dot fills exactly one byte, and a fourth part may not be followed by
      // another.
      if (!digit || count == 3 || value > 0xFF) return std::nullopt;
      parts[count++] = value;
      ++i;
      continue;
    }
    if (i != s.size() || !digit) return std::nullopt;
    // The last part holds the remaining 4 - count bytes.
    uint64_t limit = count == 0 ? 0xFFFFFFFFu : (uint64_t{1} << (8 * (4 - count))) - 1;
    // In "10.1.258" two parts are stored, so the last may go up to 65535; 258 is 0x0102 and fills
    // two bytes, giving 10.1.1.2.
    if (value > limit) return std::nullopt;
    uint32_t whole = 0;
    for (size_t k = 0; k < count; ++k) whole |= static_cast<uint32_t>(parts[k]) << (24 - 8 * k);
    whole |= static_cast<uint32_t>(value);
    return ipv4{static_cast<uint8_t>(whole >> 24), static_cast<uint8_t>(whole >> 16),
                static_cast<uint8_t>(whole >> 8), static_cast<uint8_t>(whole)};
  }
}

// The text form of RFC 4291 section 2.2: eight groups of 1 to 4 hex digits,
// one "::" for one or more zero groups, and a dotted-decimal IPv4 address
// in place of the last two groups.
std::optional<ipv6> parseIPv6(std::string_view s) {
  ipv6 out{};
  std::array<uint16_t, 8> groups{};
  size_t count = 0;
  std::optional<size_t> gap;  // where "::" stands, in groups
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    // The scan takes up to five hex digits so that an overlong group shows up as length 5 and is
    // refused below. Decimal digits are hex digits too, so an IPv4 tail is noticed only at its
    // first dot and is then read again from start.
    size_t start = i;
    while (i < s.size() && isHexDigit(s[i]) && i - start < 5) ++i;
    if (i < s.size() && s[i] == '.') {
      // The tail needs two free groups. The strict check also guarantees that numericIPv4 succeeds
      // and reads each part as decimal, so v4 can be dereferenced without a test.
      if (count > 6 || !isDottedDecimal(s.substr(start))) return std::nullopt;
      auto v4 = numericIPv4(s.substr(start));
      groups[count++] = static_cast<uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      i = s.size();
      break;
    }
    size_t len = i - start;
    if (len == 0 || len > 4 || count == 8) return std::nullopt;
    uint16_t g = 0;
    for (size_t k = start; k < i; ++k) g = static_cast<uint16_t>((g << 4) | hexValue(s[k]));
    groups[count++] = g;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the number of zeros on each side undecided.
      if (gap) return std::nullopt;
      gap = count;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing ":"
    }
  }
  // With a "::" at most seven groups may be written, as it must stand for at least one; without it
  // all eight are required, which also refuses empty text.
  if (gap ? count > 7 : count != 8) return std::nullopt;
  std::array<uint16_t, 8> full{};
  // Groups after the gap are moved to the end and the middle stays zero. For "fe80::1:2", count is
  // 3 and the gap is at 1, so head is 1, tail is 2, and the last two groups land in full[6] and
  // full[7].
  size_t tail = gap ? count - *gap : 0;
  size_t head = gap ? *gap : count;
  for (size_t k = 0; k < head; ++k) full[k] = groups[k];
  for (size_t k = 0; k < tail; ++k) full[8 - tail + k] = groups[head + k];
  for (size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k]);
  }
  return out;
}

// RFC 5952 section 4.
std::string ipv6Text(const ipv6 &a) {
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = (a[2 * i] << 8) | a[2 * i + 1];
  size_t bestStart = 8, bestLen = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 1:0:0:2:0:0:3:4 prints as
    // "1::2:0:0:3:4".
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  // A single zero group is printed as "0"; index 8 is never reached by the loop below, so no "::"
  // appears.
  if (bestLen < 2) bestStart = 8;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[i] >> shift) & 0xF;
      // Skips leading zeros but always prints the last digit, so a zero group still yields "0".
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out += hex[digit];
    }
  }
  return out;
}

}  // namespace

std::string canonicalHost(std::string_view host) {
  std::string text = lowerCase(host);

  std::string_view address = text;
  std::string_view zone;
  if (auto percent = text.find('%'); percent != std::string::npos) {
    address = std::string_view(text).substr(0, percent);
    // Lower-casing keeps the length, so the offset found in text also fits host.
    zone = std::string_view(host).substr(percent);  // a zone keeps its letter case
  }
  if (auto v6 = parseIPv6(address)) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(std::begin(mapped), std::end(mapped), v6->begin())) {
      return ipv4Text(v6->data() + 12);
    }
    return ipv6Text(*v6) + std::string(zone);
  }

  // Starts again from the whole text, so a "%" part that did not follow an IPv6 address stays in
  // the name, in lower case.
  std::string name = withoutTrailingDot(text);
  if (auto v4 = numericIPv4(name)) return ipv4Text(v4->data());
  return name;
}

bool isLegacyIPv4Form(std::string_view host) {
  // An IPv6 literal, whose IPv4 tail is always read as dotted decimal.
  if (host.find(':') != std::string_view::npos) return false;
  std::string name = withoutTrailingDot(host);
  std::string_view last = name;
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
  // The strict check is made on host, not on name, so "10.0.0.5." with its trailing dot counts as
  // a legacy form. So does "web.10", although numericIPv4 would refuse it.
  return isNumericLabel(last) && !isDottedDecimal(host);
}

}  // namespace holt
