// The certificate session runner.
#pragma once

#include <string>
#include <vector>

#include "manager/validate.h"
#include "support/error.h"

namespace holt {

// Runs ssh with the device key, the certificate and the known-hosts file as
// DefaultUser@Hostname:Port. Probe: remote command "true"; no words:
// interactive "-tt"; otherwise the words as the remote command. Standard
// error is tee'd to the console and kept; on failure the error is
// "%w: %s" with the trimmed kept text, or the bare failure when it is blank.
// A path that cannot be written as an ssh option (openssh/sshconfig.h) fails
// before ssh starts. The record is a checked one (checkServer,
// manager/validate.h).
Status runSSH(const std::string& keyPath, const std::string& certPath,
              const std::string& knownHostsPath, const std::vector<std::string>& words,
              const checkedServer& srv, bool probe);

}  // namespace holt
