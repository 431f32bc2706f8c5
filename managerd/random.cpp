/*
 * Draws bytes from OpenSSL's generator and encodes them as hex, base64url or a pairing code. The
 * encoders get their bytes from randomBytes and pass its failure on, so a caller gets either a
 * whole secret or an error.
 */
#include "managerd/random.h"

#include <openssl/rand.h>

#include <climits>

#include "managerd/digest.h"

namespace holt::managerd {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int, so a larger n is refused before the cast could change it.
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
    // With 31 symbols the limit is 256 - 8 = 248: bytes 248 to 255 are drawn again, since folding
    // them in would favour the first eight symbols.
    size_t limit = 256 - 256 % codeAlphabet.size();
    if (v >= limit) continue;
    code += codeAlphabet[v % codeAlphabet.size()];
  }
  return code;
}

std::string normalizePairingCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

}  // namespace holt::managerd
