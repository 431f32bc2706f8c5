// OpenSSH user certificates made in the process: the certificate's wire
// format (nonce, the subject's public key, serial, type, key id,
// principals, validity, critical options, extensions, reserved, signature
// key, signature) built by hand and signed with an ed25519 CA key held in
// memory (libcrypto). The subject key may be of any plain type the key
// parser accepts (ed25519, ECDSA P-256/384/521, RSA); the certificate type
// is that type with "-cert-v01@openssh.com".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace holt::managerd {

// The private half of an ed25519 CA, loaded once and kept in memory.
class ed25519Signer {
 public:
  // Reads the text of an unencrypted OpenSSH private key file holding one
  // ed25519 key ("-----BEGIN OPENSSH PRIVATE KEY-----"). Fails with
  // invalidInput for any other key, a passphrase-protected one, or a file
  // whose halves do not belong together.
  static Result<std::unique_ptr<ed25519Signer>> fromOpenSSHPrivateKey(std::string_view text);
  ~ed25519Signer();
  ed25519Signer(const ed25519Signer&) = delete;
  ed25519Signer& operator=(const ed25519Signer&) = delete;

  // The public key's SSH wire format: string "ssh-ed25519", string key.
  const std::string& publicWire() const { return publicWire_; }
  // "ssh-ed25519 BASE64".
  std::string publicKeyLine() const;
  // The SSH signature blob of `data`: string "ssh-ed25519", string the 64
  // signature bytes. Safe to call from several threads at once.
  Result<std::string> sign(std::string_view data) const;

 private:
  ed25519Signer(void* key, std::string publicWire)
      : key_(key), publicWire_(std::move(publicWire)) {}
  void* key_;  // EVP_PKEY
  std::string publicWire_;
};

// What a user certificate says.
struct userCertificateFields {
  std::string subjectKey;  // the key line "TYPE BASE64" of a plain key
  uint64_t serial = 0;
  std::string keyID;
  std::vector<std::string> principals;  // at least one
  uint64_t validAfter = 0;              // Unix seconds; 0 is "always"
  uint64_t validBefore = 0;             // UINT64_MAX is "forever"
  // Name and value; an empty value is a flag ("verify-required"), any
  // other is carried as a string ("force-command", "source-address").
  std::vector<std::pair<std::string, std::string>> criticalOptions;
  std::vector<std::string> extensions;  // flags such as "permit-pty"
  std::string comment;                  // after the key on its line; may be empty
};

// The signed certificate as one line: "TYPE-cert-v01@openssh.com BASE64",
// " COMMENT" unless the comment is empty, and "\n". Options and extensions
// go out sorted by name, as OpenSSH requires. Fails with invalidInput for a
// subject that is not a plain public key, no principals, an empty
// principal, a name given twice, or validAfter not before validBefore.
Result<std::string> signUserCertificate(const ed25519Signer& ca, const userCertificateFields& f);

}  // namespace holt::managerd
