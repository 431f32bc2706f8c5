// Certificate issue and cache.
//
// The cache entry of a server is trusted only while its expiry lies more
// than two minutes ahead and its file can still be found; anything else
// leads to a new issue. The certificate file is replaced whole through a
// temporary file and a rename, so a process killed mid-write or a second
// holt writing at the same moment never leaves half a certificate behind.
#include "commands/certs.h"

#include "manager/escape.h"
#include "state/paths.h"
#include "support/clock.h"
#include "platform/fs.h"

namespace holt {
namespace {

// A certificate must outlive the start of the session by this much.
constexpr int64_t minimumValiditySeconds = 120;

}  // namespace

bool certificateUsable(const certCache& entry) {
  if (entry.Path.empty()) return false;
  if (entry.ExpiresAt <= unixNow() + minimumValiditySeconds) return false;
  auto found = lookupPath(entry.Path);
  return found && *found == lookup::exists;
}

std::string certFileName(const server& srv) {
  std::string base = srv.Name + "-" + srv.DefaultUser;
  for (char& c : base) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return base + "-cert.pub";
}

Result<issuedCert> getCertificate(const apiClient& client, cliConfig& cfg, const server& srv) {
  if (auto it = cfg.Certs.find(srv.Name); it != cfg.Certs.end() && certificateUsable(it->second)) {
    return issuedCert{it->second.Path, it->second.Principal, it->second.ExpiresAt};
  }

  const std::string body = encodeCertificateRequest(srv.Name);
  certificate reply;
  HOLT_TRY(client.request("POST", endpoint::certificates, &body, &reply));

  HOLT_TRY_ASSIGN(auto state, paths());
  HOLT_TRY(makeDirs(state.certDir, 0700));

  std::string path = joinPath(state.certDir, certFileName(srv));
  HOLT_TRY(writeFileAtomic(path, reply.Certificate, 0600));

  cfg.Certs[srv.Name] = certCache{path, reply.Principal, reply.ExpiresAt};
  HOLT_TRY(saveCLIConfig(cfg));
  return issuedCert{std::move(path), reply.Principal, reply.ExpiresAt};
}

}  // namespace holt
