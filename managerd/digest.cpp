/*
 * Hashes with OpenSSL and turns bytes into text; constantTimeEqual builds on sha256Hex, which
 * builds on hexEncode.
 */
#include "managerd/digest.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "support/sshkey.h"

namespace holt::managerd {

std::string hexEncode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so that byte 0xAF gives indexes 10 and 15, hence "af"; a negative char would index
  // outside the table.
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
  // Both digests are 64 characters whatever the inputs' lengths, so da.size() bounds the read of
  // db too.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace holt::managerd
