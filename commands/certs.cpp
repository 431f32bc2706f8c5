// Certificate issue and cache.
//
// The cache entry of a server is trusted only while its expiry lies more
// than its renewal margin ahead (a third of the certificate's validity, at
// most two minutes) and its file can still be found; anything else leads to
// a new issue. The certificate file is replaced whole through a
// temporary file and a rename, so a process killed mid-write or a second
// holt writing at the same moment never leaves half a certificate behind.
#include "commands/certs.h"

#include "manager/escape.h"
#include "state/paths.h"
#include "support/clock.h"
#include "support/sshkey.h"
#include "platform/fs.h"

namespace holt {
namespace {

// A certificate must outlive the start of the session by at most this
// much; a short-lived one by a third of its validity, so that a validity of
// a minute still serves more than one connection.
constexpr int64_t maximumRenewalMargin = 120;

}  // namespace

int64_t renewalMargin(std::string_view certificateLine) {
  auto window = certificateValidity(certificateLine);
  if (!window || window->validBefore <= window->validAfter) return maximumRenewalMargin;
  uint64_t third = (window->validBefore - window->validAfter) / 3;
  return third < static_cast<uint64_t>(maximumRenewalMargin) ? static_cast<int64_t>(third)
                                                             : maximumRenewalMargin;
}

bool certificateUsable(const certCache& entry) {
  if (entry.Path.empty()) return false;
  const int64_t now = unixNow();
  if (entry.ExpiresAt <= now) return false;
  auto file = readFileIfExists(entry.Path);
  if (!file || file->absent) return false;
  return entry.ExpiresAt > now + renewalMargin(file->data);
}

std::string certFileName(const server& srv) {
  std::string base = srv.Name + "-" + srv.DefaultUser;
  for (char& c : base) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return base + "-cert.pub";
}

Result<issuedCert> getCertificate(const apiClient& client, cliConfig& cfg, const server& srv,
                                  certificateUse use) {
  if (auto it = cfg.Certs.find(srv.Name); it != cfg.Certs.end() && certificateUsable(it->second)) {
    return issuedCert{it->second.Path, it->second.Principal, it->second.ExpiresAt};
  }

  const std::string body = encodeCertificateRequest(srv.Name, use);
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
