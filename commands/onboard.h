// The pieces of `add`: argument handling, host-key acquisition and the
// remote CA bootstrap.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace holt {

struct extractedTarget {
  std::string target;             // empty when none was found
  std::vector<std::string> rest;  // the other arguments, in order
};
extractedTarget extractTarget(std::span<const std::string> args);

struct splitTargetResult {
  std::string user;  // may be empty
  std::string host;  // never empty
};
// "invalid SSH target" / "invalid SSH host". A host beginning with "-" is
// rejected as "invalid SSH host" so it can never reach a tool as an option.
Result<splitTargetResult> splitTarget(std::string_view target);

std::vector<std::string> splitTags(std::string_view text);

// The best host key the scan printed, as "TYPE BASE64".
Result<std::string> scanHostKey(const std::string& host, int64_t port);
// Picks by preference order from the scanner's standard output.
Result<std::string> pickHostKey(std::string_view scanOutput);

struct normalizedKey {
  std::string line;         // canonical key line
  std::string type;         // key type name
  std::string fingerprint;  // SHA256:...
};
Result<normalizedKey> normalizeSSHKey(std::string_view text);

// A server's binding (manager/validate.h isValidBinding), checked: the one
// form in which a binding reaches the remote script, so nothing but hex
// digits ever stands in the server's sshd configuration.
class serverBinding {
 public:
  // Fails (invalidInput) on anything but 32 lowercase hex digits.
  static Result<serverBinding> from(std::string_view text);
  // 128 bits from libgcrypt's strong random generator.
  static Result<serverBinding> fresh();
  const std::string& text() const { return text_; }

 private:
  explicit serverBinding(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The remote script, filled with the base64 of the CA key and the binding.
std::string remoteScript(std::string_view caPublicKey, const serverBinding& binding);
// "bash -c '" + script with ' as '\'' + "'"
std::string remoteScriptArgument(std::string_view caPublicKey, const serverBinding& binding);
// With `sshStatus`, ssh's exit status is stored there (see
// runBootstrapSession).
Status bootstrapRemote(const std::string& destination, int64_t port, const std::string& identity,
                       std::string_view caPublicKey, const serverBinding& binding,
                       const std::string& knownHostsFile, int* sshStatus = nullptr);

// The command that runs the manager's revocation setup script on the
// server: as it is for root, through sudo for anyone else. Fails
// (invalidInput) on a script that is empty, holds a NUL or is over 64 KiB.
Result<std::string> revocationSetupArgument(std::string_view script);

}  // namespace holt
