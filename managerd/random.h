// Secrets of the manager service from the OpenSSL CSPRNG: tokens, ids and
// pairing codes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace holt::managerd {

// `n` bytes from the OpenSSL CSPRNG.
Result<std::string> randomBytes(size_t n);
// Lower-case hex of `n` random bytes.
Result<std::string> randomHex(size_t n);
// Unpadded base64url of `n` random bytes.
Result<std::string> randomToken(size_t n);
// A pairing code such as "K7Q-4MZ" from letters and digits that cannot be
// mistaken for one another (no 0/O, 1/I/L).
Result<std::string> randomPairingCode();
// Upper case, "-" and white space removed: what people type for a code.
std::string normalizePairingCode(std::string_view code);

}  // namespace holt::managerd
