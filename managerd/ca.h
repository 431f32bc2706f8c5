// The user certificate authority: an ed25519 key pair in the data directory
// (user_ca, mode 0600, and user_ca.pub), made and used with the system's
// ssh-keygen.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace holt::managerd {

// Creates DATA/user_ca and DATA/user_ca.pub unless they exist.
Status ensureUserCA(const std::string& dataDir);

// The CA's public key line (user_ca.pub without surrounding white space).
Result<std::string> userCAPublicKey(const std::string& dataDir);

struct signRequest {
  std::string publicKey;  // the key line to certify
  std::string identity;   // key id, e.g. DEVICE@SERVER
  std::string principal;  // the one login name
  int64_t validFrom = 0;  // Unix seconds
  int64_t validTo = 0;
  uint64_t serial = 0;
  // The certificate's extensions, such as "permit-pty"; nothing else is
  // granted.
  std::vector<std::string> extensions;
};

// The extensions a certificate may carry.
inline constexpr std::array<std::string_view, 5> knownExtensions = {
    "permit-pty", "permit-port-forwarding", "permit-agent-forwarding",
    "permit-X11-forwarding", "permit-user-rc"};

// Where this process signs: DATA/signing/area-XXXXXX, locked (flock) for
// as long as the object lives and removed with it. Opening one first
// removes the areas whose owner has died (a killed process leaves its
// scratch files behind; a running one keeps its lock), and scratch
// directories that older versions made straight in the data directory.
class signingArea {
 public:
  static Result<std::unique_ptr<signingArea>> open(const std::string& dataDir);
  ~signingArea();
  signingArea(const signingArea&) = delete;
  signingArea& operator=(const signingArea&) = delete;
  const std::string& path() const { return path_; }

 private:
  signingArea(std::string path, int lockFd) : path_(std::move(path)), lockFd_(lockFd) {}
  std::string path_;
  int lockFd_;
};

// Signs in a private temporary directory under `scratchParent` and returns
// the certificate file's content.
Result<std::string> signUserKey(const std::string& dataDir, const std::string& scratchParent,
                                const signRequest& req);

}  // namespace holt::managerd
