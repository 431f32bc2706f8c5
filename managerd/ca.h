// The user certificate authority: an ed25519 key pair in the data directory
// (user_ca, mode 0600, and user_ca.pub), made once with the system's
// ssh-keygen and then used in the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "managerd/sshcert.h"
#include "support/error.h"
#include "support/sshkey.h"

namespace holt::managerd {

// Creates DATA/user_ca and DATA/user_ca.pub unless they exist.
Status ensureUserCA(const std::string& dataDir);

// The CA's public key line (user_ca.pub without surrounding white space).
Result<std::string> userCAPublicKey(const std::string& dataDir);

struct signRequest {
  std::string publicKey;  // the key line to certify
  std::string identity;   // key id, e.g. DEVICE@SERVER
  std::string principal;  // the one principal: "LOGIN@BINDING", or a bare login
  int64_t validFrom = 0;  // Unix seconds
  int64_t validTo = 0;
  uint64_t serial = 0;
  // The certificate's extensions, such as "permit-pty"; nothing else is
  // granted.
  std::vector<std::string> extensions;
};

// The extensions a certificate may carry.
inline constexpr std::array<std::string_view, 5> knownExtensions = {
    "permit-pty", "permit-port-forwarding", "permit-agent-forwarding", "permit-X11-forwarding",
    "permit-user-rc"};

// The CA's private key, read once from DATA/user_ca (mode 0600, an
// unencrypted OpenSSH ed25519 key) and kept in memory; certificates are
// built and signed in the process, with no file and no child.
class userCA {
 public:
  // Also removes the scratch directories that earlier versions signed in
  // (DATA/signing/area-*, DATA/sign-*), unless a running process still
  // holds one.
  static Result<std::unique_ptr<userCA>> load(const std::string& dataDir);

  // "ssh-ed25519 BASE64".
  std::string publicKeyLine() const { return signer_->publicKeyLine(); }
  // "SHA256:...", as a device's key is fingerprinted: what no device's key
  // may equal.
  std::string fingerprint() const {
    return fingerprintSHA256({"ssh-ed25519", signer_->publicWire()});
  }

  // The certificate line "TYPE-cert-v01@openssh.com BASE64 IDENTITY\n" for
  // one principal, with the request's extensions and no critical option.
  // Safe to call from several threads at once.
  Result<std::string> sign(const signRequest& req) const;

 private:
  explicit userCA(std::unique_ptr<ed25519Signer> signer) : signer_(std::move(signer)) {}
  std::unique_ptr<ed25519Signer> signer_;
};

}  // namespace holt::managerd
