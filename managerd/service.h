// The manager's HTTP API and approval pages as one request handler,
// independent of the HTTP library: a request in, a response out. Routing
// works on the raw request target, so a server name holding "/" (sent as
// %2F) stays one path segment.
//
// Routes (all replies JSON unless noted; errors are {"error": "..."}):
//   POST   /api/pairings/start           no token
//   GET    /api/pairings/status?id=ID    no token
//   GET    /api/status
//   GET    /api/servers[?tag=T&region=R]
//   POST   /api/servers
//   GET    /api/servers/NAME
//   DELETE /api/servers/NAME
//   POST   /api/servers/NAME/connected
//   GET    /api/ca/public-key
//   POST   /api/certificates
//   GET    /api/devices
//   POST   /api/devices/ID/revoke
//   GET    /api/revoked-keys             no token; the KRL (managerd/krl.h)
//   GET    /api/revocation-script        the setup script of that list (text)
//   GET    /pair/PAGE                    HTML approval page
//   POST   /pair/PAGE/approve            HTML; form field admin_token
// PAGE is the pairing's page id, which is not the id the device polls
// with: whoever sees the approval page cannot collect the device token.
// Every /api/ route but the two pairing calls and the revocation list needs
// "Authorization: Bearer TOKEN" of an active device. What a device sees and
// may do follows its owner's role and access rules (managerd/access.h);
// every security event goes to the audit trail (managerd/audit.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "managerd/ca.h"
#include "managerd/krl.h"
#include "managerd/limits.h"
#include "managerd/metrics.h"
#include "managerd/store.h"

namespace holt::managerd {

inline constexpr const char* managerVersion = "0.1.0";
// Request bodies beyond this size are refused with 413.
inline constexpr size_t maxBodySize = 1 << 20;

// Pairings waiting for approval at once; more starts get 503. A bound on
// the store's size, not a limit anyone reaches from a few networks: the
// limits of serviceLimits let one network hold at most 40 pairings, one
// address 20, within a pairing's lifetime.
inline constexpr int64_t maxPendingPairings = 20000;

struct serviceConfig {
  std::string dataDir;
  const userCA* ca = nullptr;  // signs the certificates
  std::string publicURL;       // base of approval links, without trailing "/"
  std::string adminToken;      // needed by the approval form
  // What servers' revocation fetch trusts (the revocation-ca option, else
  // the served chain), handed out in the setup script.
  fetchTrust revocationTrust;
};

struct httpRequest {
  std::string method;
  std::string target;  // raw path and query as sent
  std::string authorization;
  std::string body;
  std::string origin;  // the Origin header field, if any
  std::string host;    // the Host header field
  std::string peer;    // the client's address, e.g. "127.0.0.1" or "::1"
  // Whether the client has closed its connection, as far as the front can
  // tell while the handler runs (none when it cannot): a handler asks it
  // just before a change the client must learn of, such as a certificate.
  std::function<bool()> abandoned;
};

// The rest of a body too large to hold, made while it is sent: each call
// gives the next piece, an empty piece at the end. It runs on the HTTP
// front's threads after the handler has returned, one call at a time, so
// it owns what it reads from (the store excepted, which outlives the
// front). An error cuts the reply off.
using bodyStream = std::function<Result<std::string>()>;

struct httpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // When set, the body goes on with what it makes after `body`.
  bodyStream stream;
  std::vector<std::pair<std::string, std::string>> headers;
  // For the front's counters and access log, never sent: the route the
  // request matched, and the device whose token it carried.
  routeName route = routeName::other;
  std::string deviceID;
};

// Limits of the routes that need no device token, per client address and
// per network (see networkKey), counted by each process on its own. None
// is global: clients in other networks never wait for an attacker's.
struct serviceLimits {
  // Pairing starts: from one address 10 at once, then one every 12
  // seconds; from one network 20 at once, then one every 6 seconds.
  clientLimit pairingStarts{10, std::chrono::seconds(12), 20, std::chrono::seconds(6)};
  // Wrong admin tokens on the approval form: from one address 5 at once,
  // then one every 12 seconds; from one network 10 at once, then one every
  // 6 seconds.
  clientLimit tokenGuesses{5, std::chrono::seconds(12), 10, std::chrono::seconds(6)};
};

// "holt-manager: ..." on standard error for failures that become a 500.
void logError(const std::string& text);

class Service {
 public:
  Service(Store& store, serviceConfig config) : store_(store), config_(std::move(config)) {}
  const serviceConfig& config() const { return config_; }

  // Never throws; every failure becomes a response.
  httpResponse handle(const httpRequest& req);

 private:
  httpResponse route(const httpRequest& req);
  Store& store_;
  const serviceConfig config_;
  serviceLimits limits_;
  krlCache krl_;
  fetchRecorder fetches_;
};

// The JSON error reply {"error": text}.
httpResponse jsonError(int status, const std::string& text);

}  // namespace holt::managerd
