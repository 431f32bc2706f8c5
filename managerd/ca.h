// The user certificate authority: an ed25519 key pair in the data directory
// (user_ca, mode 0600, and user_ca.pub), made and used with the system's
// ssh-keygen.
#pragma once

#include <cstdint>
#include <string>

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
  bool permitPTY = true;
};

// Signs in a private temporary directory under the data directory and
// returns the certificate file's content.
Result<std::string> signUserKey(const std::string& dataDir, const signRequest& req);

}  // namespace holt::managerd
