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
//   PATCH  /api/servers/NAME             tags, region, description, default_user
//   PUT    /api/servers/NAME/host-key    {"host_key": "..."} after a rebuild
//   POST   /api/servers/NAME/connected
//   GET    /api/ca/public-key
//   POST   /api/certificates
//   GET    /api/devices
//   POST   /api/devices/ID/revoke
//   GET    /api/requests[?all=true]      the device's access requests (all: an admin's)
//   POST   /api/requests                 asks for temporary access
//   GET    /api/requests/ID              the device's own request (an admin: any)
//   POST   /api/requests/ID/approve      an admin person's device
//   POST   /api/requests/ID/deny         an admin person's device
//   POST   /api/requests/ID/revoke       an admin person's device; ends a grant
//   GET    /api/revoked-keys             no token; the KRL (managerd/krl.h)
//   GET    /api/revocation-script        the setup script of that list (text)
//   GET    /pair/PAGE                    HTML approval page
//   POST   /pair/PAGE/approve            HTML; form field admin_token
//   GET    /healthz                      no token
//   GET    /metrics                      the metrics token or the admin token
// An admin person's device (its owner has the role admin; any other device
// gets 403, audited) also has:
//   POST   /api/pairings/approve         {"code", "person"}
//   POST   /api/pairings/refuse          {"code"}
//   GET    /api/people
//   POST   /api/people                   {"name", "role"}
//   POST   /api/people/NAME/role         {"role"}
//   DELETE /api/people/NAME
//   GET    /api/rules[?person=NAME]
//   POST   /api/rules                    {"person", "servers", "logins"}
//   DELETE /api/rules/ID
//   GET    /api/settings
//   POST   /api/settings/KEY             {"value"}
// The console, for admin people in a browser (managerd/console.h):
//   POST   /api/console/link             an admin person's device; a
//                                        one-time sign-in link
//   GET    /console/signin?code=CODE     no token; spends the link, starts
//                                        a session (cookie)
//   GET    /console/style.css            no token
//   GET    /console[/people|devices|servers|rules|pairings|audit]
//                                        HTML; a console session
//   GET    /console/servers/NAME         HTML; the edit form of a server
//   POST   /console/servers/NAME, /console/devices/ID/revoke, /console/pairings/approve,
//          /console/pairings/refuse, /console/rules,
//          /console/rules/ID/remove, /console/signout
//                                        HTML forms; a console session, its
//                                        form token, and our own origin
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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// Keys of the store's settings that hold the SHA-256 (hex) of the admin
// token and of the metrics token. Every manager sharing the store checks a
// token against them per request, so a new token replaces the old one for
// all of them at once. The admin token is the approval form's and works
// for /metrics; the metrics token works for GET /metrics and nothing else.
inline constexpr std::string_view adminTokenKey = "admin-token-sha256";
inline constexpr std::string_view metricsTokenKey = "metrics-token-sha256";

struct serviceConfig {
  std::string dataDir;
  const userCA* ca = nullptr;  // signs the certificates
  std::string publicURL;       // base of approval links, without trailing "/"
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
  std::string cookie;  // the Cookie header field
  // The Sec-Fetch-Site header field: where a browser says the request
  // comes from ("same-origin", "same-site", "cross-site", "none").
  std::string fetchSite;
  std::string peer;  // the client's address, e.g. "127.0.0.1" or "::1"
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
  // request matched, the device whose token it carried, and the server
  // named by the path of a per-server route (as sent, decoded).
  routeName route = routeName::other;
  std::string deviceID;
  std::string server;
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

// The digests of the admin and metrics tokens as this manager last read
// them from the store, for when the store does not answer: /metrics keeps
// answering its scraper through an outage of the store. A rotation is a
// write to the store, so none can be missed while it is down.
class tokenDigests {
 public:
  // The digest under `key` as read now, or the last one read when the
  // store fails (the failure when there is none).
  Result<std::optional<std::string>> read(Store& store, std::string_view key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> last_;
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
  tokenDigests tokens_;
};

// The JSON error reply {"error": text}.
httpResponse jsonError(int status, const std::string& text);

}  // namespace holt::managerd
