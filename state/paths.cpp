/*
 * Joins the names of the state directory and its files onto the home directory, and fails when
 * homeDir does. It creates nothing: saveCLIConfig makes the directory before it writes.
 */
#include "state/paths.h"

#include "platform/fs.h"
#include "platform/system.h"

namespace holt {

Result<statePaths> paths() {
  HOLT_TRY_ASSIGN(auto home, homeDir());
  statePaths p;
  p.stateDir = joinPath(home, ".holtwarden");
  p.configFile = joinPath(p.stateDir, "config.json");
  p.privateKey = joinPath(p.stateDir, "device_ed25519");
  p.publicKey = joinPath(p.stateDir, "device_ed25519.pub");
  p.certDir = joinPath(p.stateDir, "cert");
  p.knownHosts = joinPath(p.stateDir, "known_hosts");
  p.lastRecords = joinPath(p.stateDir, "servers.json");
  return p;
}

}  // namespace holt
