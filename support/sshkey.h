// OpenSSH public keys: parsing authorized-keys text into the wire format,
// the canonical one-line form and the SHA-256 fingerprint. Built on
// libgcrypt for the hash and the algebra (ECDSA points must lie on their
// curve), on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/text.h"  // base64Encode

namespace holt {

struct sshPublicKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", ..., or a *-cert-v01@openssh.com type
  std::string wire;  // the key's SSH wire format (RFC 4253 6.6)
};

struct parsedAuthorizedKey {
  sshPublicKey key;
  std::string comment;
  bool rest = false;  // text follows the key's line
};

// Parses authorized-keys text: optional options prefix, the type word, the
// base64 wire format (which must decode completely and whose encoded type
// must equal the type word), an optional comment. Blank lines and "#"
// comment lines before the key are skipped. Fails with "invalid SSH public
// key" when no valid key is found.
Result<parsedAuthorizedKey> parseAuthorizedKey(std::string_view text);

// "TYPE BASE64" with standard padded base64.
std::string canonicalKeyLine(const sshPublicKey& key);
// "SHA256:" + unpadded base64 of SHA-256(wire).
std::string fingerprintSHA256(const sshPublicKey& key);

bool isCertificateType(std::string_view type);

Result<std::string> base64Decode(std::string_view text);

// The validity window an OpenSSH user or host certificate line states
// ("TYPE-cert-v01@openssh.com BASE64 ..."): valid after and valid before,
// in Unix seconds. None for a line this reader cannot take apart (a
// damaged file, a key type it does not know).
struct certificateWindow {
  uint64_t validAfter = 0;
  uint64_t validBefore = 0;
};
std::optional<certificateWindow> certificateValidity(std::string_view line);

}  // namespace holt
