// The paths of the state directory ~/.holtwarden. Computed afresh on
// every call; nothing is created.
#pragma once

#include <string>

#include "support/error.h"

namespace holt {

struct statePaths {
  std::string stateDir;     // ~/.holtwarden
  std::string configFile;   // config.json
  std::string privateKey;   // device_ed25519
  std::string publicKey;    // device_ed25519.pub
  std::string certDir;      // cert
  std::string knownHosts;   // known_hosts
  std::string lastRecords;  // servers.json: each server as holt ssh last fetched it
};

Result<statePaths> paths();

}  // namespace holt
