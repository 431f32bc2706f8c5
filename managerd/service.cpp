#include "managerd/service.h"

#include <exception>
#include <string_view>
#include <vector>

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/digest.h"
#include "managerd/replies.h"
#include "managerd/routes.h"
#include "managerd/webtext.h"
#include "manager/records.h"
#include "support/text.h"

namespace holt::managerd {

Result<std::optional<std::string>> tokenDigests::read(Store& store, std::string_view key) {
  auto now = store.setting(key);
  std::lock_guard lock(mutex_);
  if (now) {
    last_.insert_or_assign(std::string(key), *now);
    return *now;
  }
  if (auto it = last_.find(key); it != last_.end()) return it->second;
  return std::unexpected(now.error());
}

namespace api {

auditActor actorOf(const call& c) { return auditActor::ofDevice(c.who.personName(), c.who.dev.ID); }

httpResponse refused(env& e, const call& c, const std::string& what, const std::string& text) {
  recordAudit(e.store,
              auditEvent{"access.refused", actorOf(c), c.who.personName(), {}}
                  .with("device", c.who.dev.ID)
                  .with("request", what)
                  .with("reason", text),
              unixTime());
  return jsonError(403, text);
}

namespace {

// Whether `token` is the one whose digest the store keeps under `key`;
// never while it keeps none.
Result<bool> tokenMatches(env& e, std::string_view key, std::string_view token) {
  if (token.empty()) return false;
  HOLT_TRY_ASSIGN(auto stored, e.tokens.read(e.store, key));
  if (!stored || stored->empty()) return false;
  return constantTimeEqual(sha256Hex(token), *stored);
}

}  // namespace

Result<bool> adminTokenUsed(env& e, const call& c, std::string_view token, std::string_view what) {
  HOLT_TRY_ASSIGN(bool right, tokenMatches(e, adminTokenKey, token));
  if (!right) return false;
  recordAudit(e.store,
              auditEvent{"admin-token.used", auditActor::adminToken(), {}, {}}
                  .with("request", std::string(what))
                  .with("peer", c.req.peer),
              unixTime());
  return true;
}

// The caller's owner and rules, and for a caller without rules what the
// setting default-access gives it.
Result<caller> loadCaller(Store& store, ownedDevice found) {
  caller out;
  out.dev = std::move(found.dev);
  if (!found.owner.empty()) {
    HOLT_TRY_ASSIGN(out.owner, store.personByName(found.owner));
    if (out.owner) {
      HOLT_TRY_ASSIGN(out.rules, store.rulesOf(found.owner));
    }
    if (out.owner && !out.isAdmin()) {
      HOLT_TRY_ASSIGN(out.grants, store.liveGrantsOf(found.owner, unixTime()));
    }
  }
  if (!out.isAdmin() && out.rules.empty()) {
    HOLT_TRY_ASSIGN(auto stored, store.setting("default-access"));
    HOLT_TRY_ASSIGN(out.withoutRules, defaultAccessOf(stored));
  }
  return out;
}

}  // namespace api

namespace {

using namespace api;

using handlerFn = httpResponse (*)(env&, const call&);

// Who may call a route: anyone; a device with its token; an admin person's
// device with its token (other devices get 403, audited); or, for
// /metrics, the metrics token or the admin token (each as
// "Authorization: Bearer TOKEN").
// The console's pages need a console session, its forms the session and
// its form token (api::admitConsole).
enum class allowedCaller { anyone, device, adminDevice, scraper, signedIn, signedInForm };

struct routeEntry {
  std::vector<std::string_view> pattern;  // "*" matches one non-empty segment
  std::string_view method;
  allowedCaller who;
  routeName name;
  handlerFn fn;
};

// Whether a route's first "*" segment is a server's name (the per-server
// routes /api/servers/NAME...), which the access log then names.
bool namesServer(const routeEntry& r) {
  return r.pattern.size() >= 3 && r.pattern[0] == "api" && r.pattern[1] == "servers" &&
         r.pattern[2] == "*";
}

const std::vector<routeEntry>& routes() {
  using enum allowedCaller;
  using enum routeName;
  static const std::vector<routeEntry> table = {
      {{"api", "pairings", "start"}, "POST", anyone, pairingStart, pairingsStart},
      {{"api", "pairings", "status"}, "GET", anyone, pairingStatus, pairingsStatus},
      {{"api", "status"}, "GET", device, status, statusGet},
      {{"api", "servers"}, "GET", device, servers, serversList},
      {{"api", "servers"}, "POST", device, servers, serversCreate},
      {{"api", "servers", "check"}, "POST", device, serverCheck, serversCheck},
      {{"api", "servers", "*"}, "GET", device, server, serversGet},
      {{"api", "servers", "*"}, "DELETE", device, server, serversDelete},
      {{"api", "servers", "*"}, "PATCH", device, server, serversUpdate},
      {{"api", "servers", "*", "host-key"}, "PUT", device, serverHostKey, serversRekey},
      {{"api", "servers", "*", "connected"}, "POST", device, serverConnected, serversConnected},
      {{"api", "servers", "*", "binding"}, "POST", device, serverBinding, serversBind},
      {{"api", "ca", "public-key"}, "GET", device, caPublicKey, caPublicKeyGet},
      {{"api", "certificates"}, "POST", device, certificates, certificatesCreate},
      {{"api", "devices"}, "GET", device, devices, devicesList},
      {{"api", "devices", "*", "revoke"}, "POST", device, deviceRevoke, devicesRevoke},
      {{"api", "requests"}, "GET", device, requests, requestsList},
      {{"api", "requests"}, "POST", device, requests, requestsCreate},
      {{"api", "requests", "*"}, "GET", device, request, requestsGet},
      {{"api", "requests", "*", "approve"}, "POST", adminDevice, requestDecision, requestsApprove},
      {{"api", "requests", "*", "deny"}, "POST", adminDevice, requestDecision, requestsDeny},
      {{"api", "requests", "*", "revoke"}, "POST", adminDevice, requestDecision, requestsRevoke},
      {{"api", "revoked-keys"}, "GET", anyone, revokedKeys, revokedKeysGet},
      {{"api", "revocation-script"}, "GET", device, revocationScript, revocationScriptGet},
      {{"pair", "*"}, "GET", anyone, approvalPage, pairPage},
      {{"pair", "*", "approve"}, "POST", anyone, approvalSubmit, pairApprove},
      {{"healthz"}, "GET", anyone, healthz, healthzGet},
      {{"metrics"}, "GET", scraper, metrics, metricsGet},
      {{"api", "pairings", "approve"}, "POST", adminDevice, pairingApprove, pairingsApprove},
      {{"api", "pairings", "refuse"}, "POST", adminDevice, pairingRefuse, pairingsRefuse},
      {{"api", "people"}, "GET", adminDevice, people, peopleList},
      {{"api", "people"}, "POST", adminDevice, people, peopleAdd},
      {{"api", "people", "*"}, "DELETE", adminDevice, person, peopleRemove},
      {{"api", "people", "*", "role"}, "POST", adminDevice, personRole, peopleSetRole},
      {{"api", "rules"}, "GET", adminDevice, rules, rulesList},
      {{"api", "rules"}, "POST", adminDevice, rules, rulesAdd},
      {{"api", "rules", "*"}, "DELETE", adminDevice, rule, rulesRemove},
      {{"api", "settings"}, "GET", adminDevice, settings, settingsList},
      {{"api", "settings", "*"}, "POST", adminDevice, setting, settingsSet},
      {{"api", "console", "link"}, "POST", adminDevice, consoleLink, consoleLinkCreate},
      {{"console", "signin"}, "GET", anyone, consoleSignIn, consoleSignInGet},
      {{"console", "style.css"}, "GET", anyone, consoleStyle, consoleStyleGet},
      {{"console"}, "GET", signedIn, consolePage, consoleOverview},
      {{"console", "people"}, "GET", signedIn, consolePage, consolePeople},
      {{"console", "devices"}, "GET", signedIn, consolePage, consoleDevices},
      {{"console", "servers"}, "GET", signedIn, consolePage, consoleServers},
      {{"console", "servers", "*"}, "GET", signedIn, consolePage, consoleServerEdit},
      {{"console", "servers", "*"}, "POST", signedInForm, consoleForm, consoleServerUpdate},
      {{"console", "rules"}, "GET", signedIn, consolePage, consoleRules},
      {{"console", "pairings"}, "GET", signedIn, consolePage, consolePairings},
      {{"console", "audit"}, "GET", signedIn, consolePage, consoleAudit},
      {{"console", "devices", "*", "revoke"}, "POST", signedInForm, consoleForm, consoleRevoke},
      {{"console", "pairings", "approve"}, "POST", signedInForm, consoleForm, consoleApprove},
      {{"console", "pairings", "refuse"}, "POST", signedInForm, consoleForm, consoleRefuse},
      {{"console", "rules"}, "POST", signedInForm, consoleForm, consoleRuleAdd},
      {{"console", "rules", "*", "remove"}, "POST", signedInForm, consoleForm, consoleRuleRemove},
      {{"console", "signout"}, "POST", signedInForm, consoleForm, consoleSignOut},
  };
  return table;
}

bool matches(const routeEntry& r, const std::vector<std::string>& segs,
             std::vector<std::string>& params) {
  if (r.pattern.size() != segs.size()) return false;
  params.clear();
  for (size_t i = 0; i < segs.size(); ++i) {
    if (r.pattern[i] == "*") {
      if (segs[i].empty()) return false;
      params.push_back(segs[i]);
    } else if (r.pattern[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

// The token of "Authorization: Bearer TOKEN", or empty.
std::string bearerToken(std::string_view header) {
  header = trimASCIISpace(header);
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size() || !equalFoldASCII(header.substr(0, scheme.size()), scheme)) {
    return {};
  }
  return std::string(trimASCIISpace(header.substr(scheme.size())));
}

}  // namespace

httpResponse Service::handle(const httpRequest& req) {
  try {
    httpResponse r = route(req);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  } catch (const std::exception& ex) {
    logError(std::string("unexpected failure: ") + ex.what());
  } catch (...) {
    logError("unexpected failure");
  }
  return jsonError(500, "internal error");
}

httpResponse Service::route(const httpRequest& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery =
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (rawPath.empty() || rawPath[0] != '/') return jsonError(400, "malformed request target");

  // Split first, decode each segment after: "%2F" stays inside its segment.
  std::vector<std::string> segs;
  std::string_view rest = rawPath.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    auto seg = percentDecode(rest.substr(0, slash), false);
    if (!seg) return jsonError(400, "malformed path");
    segs.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }

  std::vector<std::string> params;
  const routeEntry* found = nullptr;
  routeName pathName = routeName::other;  // of the first route whose path matches
  std::string allowed;
  for (const auto& r : routes()) {
    std::vector<std::string> p;
    if (!matches(r, segs, p)) continue;
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      found = &r;
      params = std::move(p);
      break;
    }
    if (allowed.empty()) pathName = r.name;
    if (!allowed.empty()) allowed += ", ";
    allowed += r.method;
  }
  if (found == nullptr) {
    if (allowed.empty()) return jsonError(404, "not found");
    httpResponse r = jsonError(405, "method " + req.method + " not allowed");
    r.headers.emplace_back("Allow", allowed);
    r.route = pathName;
    return r;
  }
  // Every reply from here on names its route, and the device once its
  // token is checked.
  std::string serverParam = namesServer(*found) ? params[0] : std::string();
  auto named = [&](httpResponse r, std::string deviceID = {}) {
    r.route = found->name;
    r.deviceID = std::move(deviceID);
    r.server = serverParam;
    return r;
  };

  auto query = parseQuery(rawQuery);
  if (!query) return named(jsonError(400, "malformed query"));
  call c{req, std::move(params), std::move(*query), {}};
  env e{store_, config_, limits_, krl_, fetches_, tokens_};
  if (found->who == allowedCaller::device || found->who == allowedCaller::adminDevice) {
    std::string token = bearerToken(req.authorization);
    if (token.empty()) return named(jsonError(401, "unauthorized"));
    auto dev = store_.authenticateOwned(sha256Hex(token), unixTime());
    if (!dev) return named(internalError(dev.error()));
    if (!*dev) return named(jsonError(401, "unauthorized"));
    auto who = loadCaller(store_, std::move(**dev));
    if (!who) return named(internalError(who.error()));
    c.who = std::move(*who);
    // The one check of every admin route: the device's owner is an admin
    // now, as the store says at this request.
    if (found->who == allowedCaller::adminDevice && !c.who.isAdmin()) {
      return named(refused(e, c, req.method + " " + std::string(routeTemplate(found->name)),
                           "only a device of an admin person may do this"),
                   c.who.dev.ID);
    }
  } else if (found->who == allowedCaller::scraper) {
    // The right token is always answered (see pairApprove); wrong ones
    // count against the approval form's limit and, once it runs out, get
    // 429 instead of 401. The metrics token is tried first: it is what a
    // scraper should hold, and its use is not audited.
    std::string token = bearerToken(req.authorization);
    auto scraper = tokenMatches(e, metricsTokenKey, token);
    if (!scraper) return named(internalError(scraper.error()));
    auto admin = *scraper
                     ? Result<bool>(false)
                     : adminTokenUsed(e, c, token,
                                      req.method + " " + std::string(routeTemplate(found->name)));
    if (!admin) return named(internalError(admin.error()));
    if (!*scraper && !*admin) {
      auto& guesses = limits_.tokenGuesses;
      if (!token.empty() && guesses.take(req.peer) != clientLimit::verdict::allowed) {
        int wait = guesses.retryAfter(req.peer);
        return named(tooManyRequests(
            "too many wrong admin tokens; try again in " + itoa(wait) + " seconds", wait, false));
      }
      return named(jsonError(401, "unauthorized"));
    }
  }
  if (found->who == allowedCaller::signedIn || found->who == allowedCaller::signedInForm) {
    if (auto refusal = admitConsole(e, c, found->who == allowedCaller::signedInForm)) {
      return named(std::move(*refusal), c.who.dev.ID);
    }
  }
  return named(found->fn(e, c), c.who.dev.ID);
}

}  // namespace holt::managerd
