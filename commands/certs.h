// Certificate issue and cache.
#pragma once

#include <cstdint>
#include <string>

#include "manager/api.h"
#include "manager/records.h"
#include "state/config.h"
#include "support/error.h"

namespace holt {

struct issuedCert {
  std::string path;
  std::string principal;
  int64_t expiresAt = 0;
};

// Whether a cache entry may be used as it is: its path is not empty, its
// expiry lies more than 120 seconds ahead and its file can be found.
bool certificateUsable(const certCache& entry);

// NAME-USER-cert.pub with "/", "\" and ":" turned into "_".
std::string certFileName(const server& srv);

// The cached certificate while it stays valid for more than 120 seconds and
// its file exists; otherwise a new one from the manager, written to the
// certificate directory (temporary file and rename, 0600), recorded in
// cfg.Certs and saved.
Result<issuedCert> getCertificate(const apiClient& client, cliConfig& cfg, const server& srv);

}  // namespace holt
