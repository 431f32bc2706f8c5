/*
 * Collects helpers for random secrets, text encodings, form parsing, time and the data directory.
 * Tokens, hex strings and pairing codes all draw on randomBytes and pass its failure on as an
 * error instead of returning weaker output. The decoders report malformed input as an empty
 * optional, which is distinct from an empty string.
 */
#include "managerd/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <climits>
#include <ctime>

#include "managerd/database.h"
#include "platform/fs.h"
#include "support/sshkey.h"

namespace holt::managerd {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int, so the size is tested before the cast; a larger n fails without
  // reaching the generator.
  if (n > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("random number generator failed");
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return fail(bytes.error());
  return hexEncode(*bytes);
}

Result<std::string> randomToken(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return fail(bytes.error());
  return base64URL(*bytes);
}

namespace {
constexpr std::string_view codeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
}

// Builds three symbols, a dash and three symbols, seven characters in all. The dash is added when
// the size reaches 3.
Result<std::string> randomPairingCode() {
  std::string code;
  while (code.size() < 7) {
    if (code.size() == 3) {
      code += '-';
      continue;
    }
    auto b = randomBytes(1);
    if (!b) return fail(b.error());
    // Rejection sampling keeps every symbol equally likely.
    auto v = static_cast<unsigned char>((*b)[0]);
    // With 31 symbols the limit is 256 - 8 = 248, so each symbol owns exactly 8 byte values. Byte
    // 100 gives index 7, 'H'; bytes 248 to 255 are drawn again, since they would favour the first
    // eight symbols.
    size_t limit = 256 - 256 % codeAlphabet.size();
    if (v >= limit) continue;
    code += codeAlphabet[v % codeAlphabet.size()];
  }
  return code;
}

// Drops the dash too, so "abc-d2f" becomes "ABCD2F"; a generated code must be normalized as well
// before the two are compared. Characters outside the alphabet are kept.
std::string normalizePairingCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

std::string hexEncode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64URL(std::string_view data) {
  std::string s = base64Encode(data, false);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Comparing digests hides the length of the expected text as well.
  std::string da = sha256Hex(a), db = sha256Hex(b);
  // Both digests are 64 hex characters, so one length serves for both.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails because 0 + 2 reaches its size, while "%41" passes and
      // yields 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so escaped separators stay within a value: key "b" in
// "a=1&b=x%26y" gives "x&y". The first matching name wins.
std::optional<std::string> formValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), true);
    // A pair whose name is malformed is skipped, but a malformed value under the matching name
    // ends the search with no result.
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Not idempotent: escaping "&amp;" again gives "&amp;amp;", so apply it once, on output.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Formats in UTC, as the trailing Z says; 0 gives "19700101000000Z".
std::string sshTimestamp(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

bool isStorageFull(const Error& e) { return e.is(ErrorKind::storageFull); }

Status makeDataDir(const std::string& path) {
  HOLT_TRY(makeDirs(path, 0700));
  // Sets owner-only access on the final directory explicitly, in addition to the mode passed at
  // creation.
  return changeMode(path, 0700);
}

// Wall-clock time, which can step backwards when the system clock is adjusted.
int64_t unixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace holt::managerd
