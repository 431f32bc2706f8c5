// Certificate issue and cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// How long before its expiry a certificate is renewed: a third of the
// validity its line states, at most 120 seconds (120 when the line cannot
// be read).
int64_t renewalMargin(std::string_view certificateLine);

// Whether a cache entry may be used as it is: its path is not empty, its
// file can be read, and its expiry lies more than the certificate's
// renewal margin ahead.
bool certificateUsable(const certCache& entry);

// NAME-USER-cert.pub with "/", "\" and ":" turned into "_".
std::string certFileName(const server& srv);

// The cached certificate while certificateUsable says so; otherwise a new one from the manager,
// written to the certificate directory (temporary file and rename, 0600), recorded in cfg.Certs and
// saved. `use` goes with the request for the manager's audit trail.
Result<issuedCert> getCertificate(const apiClient& client, cliConfig& cfg, const server& srv,
                                  certificateUse use = certificateUse::holtCommand);

}  // namespace holt
