// Shared set-up for the enrolment, inventory, export and doctor tests: a
// logged-in home directory, a routed fake manager and server records.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "manager/records.h"
#include "state/config.h"
#include "support/sshkey.h"
#include "testlib/testlib.h"

namespace holt::test {

inline constexpr const char* testToken = "tok-5ecret-71e2";

inline std::string stateDir(const tempDir& home) { return home.path() + "/.holtwarden"; }
inline std::string configPath(const tempDir& home) { return stateDir(home) + "/config.json"; }

// Writes config.json as a logged-in device of `managerURL` would have it.
inline cliConfig writeLoggedInConfig(const tempDir& home, const std::string& managerURL,
                                     std::map<std::string, certCache> certs = {}) {
  ::mkdir(stateDir(home).c_str(), 0700);
  cliConfig cfg;
  cfg.ManagerURL = managerURL;
  cfg.DeviceID = "dev-1";
  cfg.DeviceToken = testToken;
  cfg.PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyKeyKeyKeyKeyKeyKeyKeyKeyKeyKeyKeyKeyKey";
  cfg.PrivateKey = stateDir(home) + "/device_ed25519";
  cfg.Certs = std::move(certs);
  writeFile(configPath(home), encodeCLIConfig(cfg), 0600);
  return cfg;
}

// A configuration file that cannot be parsed: a command that loads it fails.
inline void writeBrokenConfig(const tempDir& home) {
  ::mkdir(stateDir(home).c_str(), 0700);
  writeFile(configPath(home), "not json", 0600);
}

// A well-formed ed25519 public key line whose 32 key bytes are drawn from
// `seed`: a different seed gives a different key.
inline std::string testHostKey(const std::string& seed) {
  std::string wire("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  for (size_t i = 0; i < 32; ++i) wire.push_back(seed.empty() ? 'k' : seed[i % seed.size()]);
  return "ssh-ed25519 " + base64Encode(wire);
}

inline server makeServer(std::string name, std::string host, int64_t port, std::string user,
                         std::vector<std::string> tags = {}) {
  server s;
  s.ID = "id-" + name;
  s.Name = std::move(name);
  s.Hostname = std::move(host);
  s.Port = port;
  s.DefaultUser = std::move(user);
  s.Tags = std::move(tags);
  s.HostKeyAlgorithm = "ssh-ed25519";
  s.HostKey = testHostKey(s.ID);
  s.HostKeyFingerprint = "SHA256:fp-" + s.ID;
  return s;
}

// Answers "METHOD TARGET" from a table; anything else gets 404.
inline fakeManager::handler routes(std::map<std::string, reply> table) {
  return [table = std::move(table)](const recordedRequest& r) -> reply {
    auto it = table.find(r.method + " " + r.target);
    if (it == table.end()) return {404, R"({"error":"no route"})"};
    return it->second;
  };
}

inline std::vector<std::string> requestLines(const fakeManager& m) {
  std::vector<std::string> out;
  for (const auto& r : m.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

inline std::string header(const recordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<none>") : it->second;
}

}  // namespace holt::test
