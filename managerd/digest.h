// Digests and encodings of the manager service: SHA-256, hex, base64url,
// and a comparison that does not leak where two secrets differ.
#pragma once

#include <string>
#include <string_view>

namespace holt::managerd {

std::string hexEncode(std::string_view data);
std::string base64URL(std::string_view data);
// Lower-case hex of SHA-256(data).
std::string sha256Hex(std::string_view data);
// Equality that takes the same time wherever the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace holt::managerd
