// Small helpers of the manager service: randomness and digests (libcrypto),
// percent-decoding and HTML escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

std::string hexEncode(std::string_view data);
std::string base64URL(std::string_view data);
// Lower-case hex of SHA-256(data).
std::string sha256Hex(std::string_view data);
// Equality that takes the same time wherever the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Decodes %XX sequences; with `plusIsSpace`, "+" becomes a space (form and
// query encoding). Malformed escapes yield std::nullopt.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
// The value of `key` in an application/x-www-form-urlencoded body.
std::optional<std::string> formValue(std::string_view body, std::string_view key);

// Text made safe for HTML element content and quoted attribute values.
std::string htmlEscape(std::string_view s);

// "YYYYMMDDHHMMSSZ" for a Unix time, the absolute UTC form ssh-keygen -V
// takes.
std::string sshTimestamp(int64_t unixSeconds);

// Whether an error comes from a full disk: its kind, set by either database
// engine (SQLITE_FULL, SQLSTATE 53100) and by file operations (ENOSPC,
// EDQUOT).
bool isStorageFull(const Error& e);

// The data directory: created with mode 0700, or set to 0700 when it
// exists (it holds the user CA's private key and the admin token).
Status makeDataDir(const std::string& path);

// The current Unix time in seconds.
int64_t unixTime();

}  // namespace holt::managerd
