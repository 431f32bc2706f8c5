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

}  // namespace holt
