// The device's ed25519 key pair in the state directory.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace holt {

// "holtwarden-device" for a blank name, else "holtwarden-" and the trimmed
// name with every space and tab turned into "-".
std::string deviceKeyComment(std::string_view deviceName);

// Makes sure both key files exist: generates the pair with ssh-keygen when
// the private key is missing ("generate device key: %w"), derives the
// public key file (0644) when only it is missing ("derive device public
// key: %w"). Never replaces an existing key. Creates no directory.
Status ensureDeviceKey(const std::string& privateKeyPath, const std::string& publicKeyPath,
                       const std::string& deviceName);

}  // namespace holt
