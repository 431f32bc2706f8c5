/*
 * Judges server records, registrations, tokens and access requests by character set, range and
 * format, and converts durations to and from text. checkServerForSSH and checkRegistration share
 * checkSSHFields, so both kinds of input meet the same rules for host, port, login and host key.
 * checkServerRecord adds the server's name to the error, and checkServer builds on it to trim the
 * host key and wrap the record as a checkedServer. A check stops at its first failure, so the
 * order of the tests decides which error the caller sees.
 */
#include "manager/validate.h"

#include <algorithm>
#include <array>
#include <string>
#include <memory>

#include "support/sshkey.h"
#include "support/text.h"

namespace holt {

namespace {

constexpr size_t kMaxHostLength = 253;

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHostNameChar(char c) { return isASCIIAlnum(c) || c == '-' || c == '_' || c == '.'; }

bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > kMaxHostLength) return false;
  if (s.front() == '-' || s.front() == '.') return false;
  for (char c : s) {
    if (!isHostNameChar(c)) return false;
  }
  return true;
}

// Dotted quad, each part 0..255 in at most three decimal digits.
bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // Each turn reads one part and the dot after it. "1.2.3" ends with three parts and fails;
  // "1.2.3." fails because the next part has no digits; in "1234.1.1.1" the digit limit stops
  // after 123, and the 4 is not a dot.
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// RFC 4291 text form: eight groups of 1..4 hex digits, one "::" standing
// for one or more zero groups, an IPv4 dotted quad in place of the last two.
bool isIPv6(std::string_view s) {
  if (s.size() < 2) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s.front() == ':') {
    return false;
  }
  while (i < s.size()) {
    // The scan takes up to five digits, one more than a group may have, so that a group that is
    // too long is caught by the length test below.
    size_t start = i;
    while (i < s.size() && isHexDigit(s[i]) && i - start < 5) ++i;
    if (i < s.size() && s[i] == '.') {
      // Trailing IPv4 part.
      if (!isIPv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    size_t len = i - start;
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing ":"
    }
  }
  // "::" stands for at least one group, so at most 7 may be written beside it; without it all 8
  // must be there.
  return compressed ? groups < 8 : groups == 8;
}

bool isZone(std::string_view z) {
  if (z.empty()) return false;
  for (char c : z) {
    if (!isHostNameChar(c)) return false;
  }
  return true;
}

std::string describe(std::string_view field, std::string_view value, std::string_view why) {
  return "invalid " + std::string(field) + " " + quote(value) + ": " + std::string(why);
}

// A host key may have white space around it (a manager may store it with a
// trailing line break); the trimmed text must be the canonical line, which
// is what goes on into known-hosts lines and the manager's store.
Status checkSSHFields(std::string_view hostname, int64_t port, std::string_view user,
                      std::string_view hostKey) {
  if (!isValidHost(hostname)) {
    return fail(describe("hostname", hostname, "not a host name or IP address"));
  }
  if (!isValidPort(port)) {
    return fail("invalid port " + itoa(port) + ": not in 1-65535");
  }
  if (!isValidLoginUser(user)) {
    return fail(describe("default_user", user, "not a plain user name"));
  }
  const std::string_view line = trimSpace(hostKey);
  auto key = parseAuthorizedKey(line);
  // The tests run left to right, so key is dereferenced only once parsing has succeeded. The last
  // one rebuilds the line from the parsed key and compares it with the trimmed text, which refuses
  // a line that parses but is written another way.
  if (!key || key->rest || isCertificateType(key->key.type) || canonicalKeyLine(key->key) != line) {
    return fail(describe("host_key", hostKey, "not a public key line of an accepted type"));
  }
  return {};
}

}  // namespace

bool isValidHost(std::string_view host) {
  if (isHostName(host)) return true;
  // isHostName refuses ':' and '%', so IPv6 literals get this far. "fe80::1%eth0" splits into
  // "fe80::1" and "eth0". The split is at the first '%'; isZone refuses a second one, and an empty
  // zone.
  auto percent = host.find('%');
  if (percent == std::string_view::npos) return isIPv6(host);
  return isIPv6(host.substr(0, percent)) && isZone(host.substr(percent + 1));
}

bool isValidPort(int64_t port) { return port >= 1 && port <= 65535; }

bool isValidLoginUser(std::string_view user) {
  if (user.empty() || user.front() == '-') return false;
  for (size_t i = 0; i < user.size();) {
    size_t len = 0;
    char32_t r = decodeRune(user, i, len);
    // A byte that is not valid UTF-8 comes back as U+FFFD with length 1. A real U+FFFD takes three
    // bytes, so it does not fail this test.
    if (r == 0xFFFD && len == 1) return false;
    if (isTerminalControl(r) || isUnicodeSpace(r)) return false;
    // A comma would make one certificate name several principals.
    if (r == '\'' || r == '"' || r == '`' || r == '%' || r == ',') return false;
    i += len;
  }
  return true;
}

bool hasHiddenText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t r = decodeRune(text, i, len);
    if ((r == 0xFFFD && len == 1) || isTerminalControl(r)) return true;
    i += len;
  }
  return false;
}

Status checkServerForSSH(const server& s) {
  return checkSSHFields(s.Hostname, s.Port, s.DefaultUser, s.HostKey);
}

Status checkServerRecord(const server& s) {
  auto st = checkServerForSSH(s);
  if (st) return st;
  // The error's text is copied here before the next statement moves the error into inner; the two
  // cannot change places.
  std::string text = "server " + quote(s.Name) + ": " + st.error().text;
  auto inner = std::make_shared<const Error>(std::move(st.error()));
  return std::unexpected(Error{std::move(text), std::move(inner)});
}

Result<checkedServer> checkServer(server s) {
  HOLT_TRY(checkServerRecord(s));
  // The trimmed view points into s.HostKey itself, so a separate string is built from it before
  // the assignment overwrites the member.
  s.HostKey = std::string(trimSpace(s.HostKey));
  return checkedServer(std::move(s));
}

bool nameCanShadowHost(std::string_view name) {
  if (name.find_first_of(".:%") != std::string_view::npos) return true;
  if (equalFoldASCII(name, "localhost")) return true;
  // One number, as inet_aton reads it: decimal, or hex after "0x" (octal
  // after "0" is decimal digits too).
  std::string_view digits = name;
  // More than two characters are required, so "0x" alone is not taken as hex and its 'x' fails the
  // decimal test. "0x0a000005" is tested as "0a000005".
  bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  if (hex) digits.remove_prefix(2);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!(hex ? isHexDigit(c) : (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Status checkRegistration(const registration& r) {
  // The host key is judged in trimmed form, but r is const and keeps the text as it was sent;
  // storing the canonical line is left to the caller.
  HOLT_TRY(checkSSHFields(r.Hostname, r.Port, r.DefaultUser, r.HostKey));
  const std::array<std::pair<std::string_view, const std::string*>, 4> texts{{
      {"name", &r.Name},
      {"provider", &r.Provider},
      {"region", &r.Region},
      {"description", &r.Description},
  }};
  for (const auto& [key, value] : texts) {
    if (hasHiddenText(*value)) {
      return fail(describe(key, *value, "holds control characters"));
    }
  }
  for (const auto& tag : r.Tags) {
    if (hasHiddenText(tag)) return fail(describe("tags", tag, "holds control characters"));
  }
  if (!r.Binding.empty() && !isValidBinding(r.Binding)) {
    return fail(describe("binding", r.Binding, "is not 32 lowercase hexadecimal digits"));
  }
  return {};
}

bool isValidBinding(std::string_view binding) {
  if (binding.size() != bindingLength) return false;
  for (char c : binding) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isValidDeviceToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
    // below 0x21, otherwise they lie above 0x7E.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool isValidRequestID(std::string_view id) {
  // The prefix of 4 and 16 digits make 20. Testing the size first also keeps begin() + 4 inside
  // the text.
  if (id.size() != 20 || id.substr(0, 4) != "req_") return false;
  return std::all_of(id.begin() + 4, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<int64_t> parseDuration(std::string_view text) {
  auto bad = [&] {
    return fail(
        ErrorKind::invalidInput,
        "duration " + quote(text) + " is not a number with s, m, h or d (such as 30m or 8h)");
  };
  if (text.empty()) return bad();
  int64_t unit = 1;
  std::string_view digits = text;
  switch (text.back()) {
    case 's':
      unit = 1;
      digits.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      digits.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      digits.remove_suffix(1);
      break;
    case 'd':
      unit = 86400;
      digits.remove_suffix(1);
      break;
    default: break;
  }
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  // The limit of nine digits keeps this product in range: 999999999 days are about 8.6e13 seconds,
  // far below the int64_t maximum. "8h" gives 8 * 3600 = 28800; "400d" gives 34560000, more than
  // the 31622400 allowed.
  n *= unit;
  if (n < 1 || n > 366 * 86400) {
    return fail(ErrorKind::invalidInput,
                "duration " + quote(text) + " is not between 1 second and 366 days");
  }
  return n;
}

std::string compactDuration(int64_t seconds) {
  // The largest unit that divides evenly wins: 172800 gives "2d", while 5400 is no whole number of
  // hours and gives "90m". Zero would divide evenly by each unit, so the test for > 0 sends it on
  // to "0s".
  if (seconds > 0 && seconds % 86400 == 0) return std::to_string(seconds / 86400) + "d";
  if (seconds > 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  if (seconds > 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds) + "s";
}

Status checkRequestReason(std::string_view reason) {
  if (trimSpace(reason).empty()) {
    return fail(ErrorKind::invalidInput, "a reason is required: say why you need the access");
  }
  if (reason.size() > maxRequestReason) {
    return fail(ErrorKind::invalidInput,
                "the reason is longer than " + std::to_string(maxRequestReason) + " bytes");
  }
  if (hasHiddenText(reason)) {
    return fail(ErrorKind::invalidInput, "the reason holds control characters");
  }
  return {};
}

Status checkAccessRequest(const accessRequest& r) {
  // The id is tested first because the later errors put it into their text without quote.
  if (!isValidRequestID(r.ID)) {
    return fail(ErrorKind::invalidInput, "the manager sent an invalid request id " + quote(r.ID));
  }
  if (r.State != "pending" && r.State != "approved" && r.State != "denied" && r.State != "ended") {
    return fail(ErrorKind::invalidInput,
                "the manager sent request " + r.ID + " in an unknown state " + quote(r.State));
  }
  if (!isValidLoginUser(r.Login) || r.Server.empty() || r.Server.size() > 255 ||
      hasHiddenText(r.Server) || hasHiddenText(r.Person) || hasHiddenText(r.DecidedBy) ||
      hasHiddenText(r.Reason) || r.Duration < 0 || r.EndsAt < 0) {
    return fail(ErrorKind::invalidInput, "the manager sent an invalid record for request " + r.ID);
  }
  return {};
}

}  // namespace holt
