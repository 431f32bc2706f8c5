#include "state/devicekey.h"

#include "openssh/tools.h"
#include "platform/fs.h"
#include "support/text.h"

namespace holt {

std::string deviceKeyComment(std::string_view deviceName) {
  std::string_view name = trimSpace(deviceName);
  if (name.empty()) return "holtwarden-device";
  std::string comment = "holtwarden-";
  for (char c : name) comment.push_back(c == ' ' || c == '\t' ? '-' : c);
  return comment;
}

Status ensureDeviceKey(const std::string& privateKeyPath, const std::string& publicKeyPath,
                       const std::string& deviceName) {
  HOLT_TRY_ASSIGN(auto priv, lookupPath(privateKeyPath));
  if (priv == lookup::absent) {
    if (auto ok = generateKey(privateKeyPath, deviceKeyComment(deviceName)); !ok) {
      return std::unexpected(wrap("generate device key: ", ok.error()));
    }
    // The tool already writes the key owner-only; this only makes sure.
    (void)changeMode(privateKeyPath, 0600);
  }

  HOLT_TRY_ASSIGN(auto pub, lookupPath(publicKeyPath));
  if (pub == lookup::exists) return {};

  processOutcome derived = derivePublicKey(privateKeyPath);
  if (!derived.status) {
    return std::unexpected(wrap("derive device public key: ", derived.status.error()));
  }
  // Unchanged output plus one newline: the line's own "\n" stays, so the
  // file ends with an empty line.
  return writeFile(publicKeyPath, derived.out + "\n", 0644);
}

Result<stagedDeviceKey> stageNewDeviceKey(const std::string& privateKeyPath,
                                          const std::string& deviceName) {
  stagedDeviceKey staged{privateKeyPath + ".new", privateKeyPath + ".new.pub", {}};
  HOLT_TRY(removeFile(staged.privateKey));
  HOLT_TRY(removeFile(staged.publicKey));
  if (auto ok = generateKeyQuietly(staged.privateKey, deviceKeyComment(deviceName)); !ok) {
    return std::unexpected(wrap("generate device key: ", ok.error()));
  }
  (void)changeMode(staged.privateKey, 0600);
  HOLT_TRY_ASSIGN(auto text, readFile(staged.publicKey));
  staged.publicKeyText = std::string(trimSpace(text));
  return staged;
}

Status installStagedDeviceKey(const stagedDeviceKey& staged, const std::string& privateKeyPath,
                              const std::string& publicKeyPath) {
  HOLT_TRY_ASSIGN(auto priv, readFile(staged.privateKey));
  HOLT_TRY_ASSIGN(auto pub, readFile(staged.publicKey));
  // The private key first. Should the public one fail, it is removed, so
  // the next login derives it again from the new private key.
  HOLT_TRY(writeFileAtomic(privateKeyPath, priv, 0600));
  if (auto st = writeFileAtomic(publicKeyPath, pub, 0644); !st) {
    (void)removeFile(publicKeyPath);
    return st;
  }
  (void)removeFile(staged.privateKey);
  (void)removeFile(staged.publicKey);
  return {};
}

Result<bool> retireDeviceKey(const std::string& privateKeyPath, const std::string& publicKeyPath) {
  HOLT_TRY_ASSIGN(bool priv, removeFile(privateKeyPath));
  HOLT_TRY_ASSIGN(bool pub, removeFile(publicKeyPath));
  return priv || pub;
}

}  // namespace holt
