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

// A new key pair beside the device key (PRIVATE.new and PRIVATE.new.pub),
// for a login whose manager refuses the current key: it replaces the
// device key only once the pairing is approved, so a login that is
// abandoned leaves the current enrolment working.
struct stagedDeviceKey {
  std::string privateKey;
  std::string publicKey;
  std::string publicKeyText;  // the public key line, trimmed
};

// Makes the staged pair (leftovers of an earlier attempt are replaced), with
// ssh-keygen's output captured ("generate device key: %w").
Result<stagedDeviceKey> stageNewDeviceKey(const std::string& privateKeyPath,
                                          const std::string& deviceName);
// Puts the staged pair in place of the device key, each file replaced
// whole, and removes the staged files.
Status installStagedDeviceKey(const stagedDeviceKey& staged, const std::string& privateKeyPath,
                              const std::string& publicKeyPath);

// Removes both key files of a device that was revoked: its key never
// serves again, and the next login makes a new pair. True when a file was
// removed.
Result<bool> retireDeviceKey(const std::string& privateKeyPath, const std::string& publicKeyPath);

}  // namespace holt
