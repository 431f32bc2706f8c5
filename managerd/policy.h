// The admin's policy for certificates, kept as settings in the store
// (`holt-manager set KEY VALUE`) and read on every request:
//   allowed-users  the login users a server may be registered with and a
//                  certificate may name: a comma-separated list, or "*"
//                  (the default) for any plain user name;
//   extensions     what certificates permit: a comma-separated list of
//                  knownExtensions, or "none"; the default fits
//                  interactive use and port forwarding, with agent and
//                  X11 forwarding off;
//   permit-pty     "false" takes permit-pty away whatever extensions says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace holt::managerd {

inline constexpr std::string_view defaultExtensions = "permit-pty,permit-port-forwarding";

struct userPolicy {
  bool any = true;  // any plain user name
  std::vector<std::string> users;

  bool allows(std::string_view user) const;
  // "deploy, admin" or "any plain user name".
  std::string describe() const;
};

// A setting's value checked and read; the errors name the setting.
Result<userPolicy> parseAllowedUsers(std::string_view value);
Result<std::vector<std::string>> parseExtensions(std::string_view value);
Status checkPermitPTY(std::string_view value);

// The effective extensions from the stored settings (absent: defaults).
Result<std::vector<std::string>> effectiveExtensions(const std::optional<std::string>& extensions,
                                                     const std::optional<std::string>& permitPTY);

}  // namespace holt::managerd
