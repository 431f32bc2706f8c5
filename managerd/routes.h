// The handlers of the manager's routes (managerd/service.h lists them),
// and what they share. Internal to the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "managerd/access.h"
#include "managerd/audit.h"
#include "managerd/grants.h"
#include "managerd/krl.h"
#include "managerd/policy.h"
#include "managerd/request.h"
#include "managerd/service.h"
#include "managerd/store.h"

namespace holt::managerd::api {

struct env {
  Store& store;
  const serviceConfig& cfg;
  serviceLimits& limits;
  krlCache& krl;
  fetchRecorder& fetches;
  tokenDigests& tokens;
};

// A console request's session, as admitConsole found it: set only there,
// after the session was found valid for this request.
struct consoleAccess {
  std::string sessionDigest;
  std::string formToken;  // what every form of the session carries
};

struct call {
  const httpRequest& req;
  std::vector<std::string> params;  // the "*" segments of the route
  queryMap query;
  caller who;                  // the caller, for routes that need a token
  consoleAccess console = {};  // for the console's routes
};

// The caller of a device found by its token: its owner, rules and what it
// reaches without rules.
Result<caller> loadCaller(Store& store, ownedDevice found);

// Who caused an event: the calling device, named by its person (by its id
// when it has none).
auditActor actorOf(const call& c);

// A request the caller's role or rules refuse: audited, then 403.
httpResponse refused(env& e, const call& c, const std::string& what, const std::string& text);

// Whether `token` is the admin token: the one whose digest the store keeps
// (adminTokenKey), so that a rotation holds for every manager sharing the
// store at once. Every use of the right token is audited here as
// "admin-token.used", naming `what` it was used for; a wrong one is not.
Result<bool> adminTokenUsed(env& e, const call& c, std::string_view token, std::string_view what);

// The admin's login-user policy as stored.
Result<userPolicy> allowedUsers(const storedSettings& stored);

// Pairing and approval (routes_pairing.cpp).
httpResponse pairingsStart(env& e, const call& c);
httpResponse pairingsStatus(env& e, const call& c);
httpResponse pairPage(env& e, const call& c);
httpResponse pairApprove(env& e, const call& c);

// What an admin person does with its own device's token
// (routes_admin.cpp); the router lets no other caller reach them.
httpResponse pairingsApprove(env& e, const call& c);
httpResponse pairingsRefuse(env& e, const call& c);
httpResponse peopleList(env& e, const call& c);
httpResponse peopleAdd(env& e, const call& c);
httpResponse peopleSetRole(env& e, const call& c);
httpResponse peopleRemove(env& e, const call& c);
httpResponse rulesList(env& e, const call& c);
httpResponse rulesAdd(env& e, const call& c);
httpResponse rulesRemove(env& e, const call& c);
httpResponse settingsList(env& e, const call& c);
httpResponse settingsSet(env& e, const call& c);

// The console (routes_console.cpp). admitConsole is the one check of the
// console's pages and forms: a session that holds now (its device and its
// person still an admin's) and, for a form, our own origin and the
// session's form token. It fills in the caller and the session, or gives
// the refusal to answer with (audited when a form is refused).
std::optional<httpResponse> admitConsole(env& e, call& c, bool form);
httpResponse consoleLinkCreate(env& e, const call& c);
httpResponse consoleSignInGet(env& e, const call& c);
httpResponse consoleStyleGet(env& e, const call& c);
httpResponse consoleOverview(env& e, const call& c);
httpResponse consolePeople(env& e, const call& c);
httpResponse consoleDevices(env& e, const call& c);
httpResponse consoleServers(env& e, const call& c);
httpResponse consoleServerEdit(env& e, const call& c);
httpResponse consoleServerUpdate(env& e, const call& c);
httpResponse consoleRules(env& e, const call& c);
httpResponse consolePairings(env& e, const call& c);
httpResponse consoleAudit(env& e, const call& c);
httpResponse consoleRevoke(env& e, const call& c);
httpResponse consoleApprove(env& e, const call& c);
httpResponse consoleRefuse(env& e, const call& c);
httpResponse consoleRuleAdd(env& e, const call& c);
httpResponse consoleRuleRemove(env& e, const call& c);
httpResponse consoleSignOut(env& e, const call& c);

// Servers (routes_servers.cpp).
httpResponse serversList(env& e, const call& c);
httpResponse serversCreate(env& e, const call& c);
// POST /api/servers/check: the registration's refusal, or 204, storing
// nothing; also whether a repeat of the add may bring a server over to a
// binding.
httpResponse serversCheck(env& e, const call& c);
// POST /api/servers/{name}/binding: the binding of a server registered
// before bindings, by its registrant or an admin, once.
httpResponse serversBind(env& e, const call& c);
httpResponse serversGet(env& e, const call& c);
httpResponse serversDelete(env& e, const call& c);
// PATCH /api/servers/{name}: tags, region, description and default_user,
// by the registrant or an admin.
httpResponse serversUpdate(env& e, const call& c);
// PUT /api/servers/{name}/host-key: a new host key after a rebuild, by the
// registrant or an admin.
httpResponse serversRekey(env& e, const call& c);
httpResponse serversConnected(env& e, const call& c);

// The CA, certificates and their revocation (routes_certificates.cpp).
httpResponse caPublicKeyGet(env& e, const call& c);
httpResponse certificatesCreate(env& e, const call& c);
httpResponse revokedKeysGet(env& e, const call& c);
httpResponse revocationScriptGet(env& e, const call& c);

// Devices and status (routes_devices.cpp).
httpResponse devicesList(env& e, const call& c);
httpResponse devicesRevoke(env& e, const call& c);
httpResponse statusGet(env& e, const call& c);

// Access requests (routes_requests.cpp).
httpResponse requestsList(env& e, const call& c);
httpResponse requestsCreate(env& e, const call& c);
httpResponse requestsGet(env& e, const call& c);
httpResponse requestsApprove(env& e, const call& c);
httpResponse requestsDeny(env& e, const call& c);
httpResponse requestsRevoke(env& e, const call& c);

// For those who run the manager (routes_monitoring.cpp): /healthz, and
// /metrics with the metrics token or the admin token.
httpResponse healthzGet(env& e, const call& c);
httpResponse metricsGet(env& e, const call& c);

}  // namespace holt::managerd::api
