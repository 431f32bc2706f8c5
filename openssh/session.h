// The certificate session runner.
#pragma once

#include <string>
#include <vector>

#include "manager/validate.h"
#include "support/error.h"

namespace holt {

// The status with which ssh reports a failure of its own.
inline constexpr int sshOwnFailure = 255;

// Runs ssh with the device key, the certificate and the known-hosts file as
// DefaultUser@Hostname:Port. Probe: remote command "true"; no words:
// interactive "-tt"; otherwise the words as the remote command. Standard
// error is tee'd to the console and kept; on failure the error is
// "%w: %s" with the trimmed kept text, or the bare failure when it is blank.
// A path that cannot be written as an ssh option (openssh/sshconfig.h) fails
// before ssh starts. The record is a checked one (checkServer,
// manager/validate.h).
//
// A failed session tells who ended it. When the remote command or shell
// ended with its own status N (1 to 254), the error's exitStatus is N and
// it is quiet (all there is to say is on the console already). When
// ssh itself failed (its status 255, a signal, or it could not start), the
// exitStatus is sshOwnFailure and the kind says what ssh reported: conflict
// (the host key does not match the pinned one), forbidden (the login was
// refused), unreachable or timeout (no connection), other.
Status runSSH(const std::string& keyPath, const std::string& certPath,
              const std::string& knownHostsPath, const std::vector<std::string>& words,
              const checkedServer& srv, bool probe);

}  // namespace holt
