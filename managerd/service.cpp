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

}  // namespace api

namespace {

using namespace api;

// The caller's owner and rules.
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
  }
  if (!out.isAdmin() && out.rules.empty()) {
    HOLT_TRY_ASSIGN(auto stored, store.setting("default-access"));
    HOLT_TRY_ASSIGN(out.withoutRules, defaultAccessOf(stored));
  }
  return out;
}

using handlerFn = httpResponse (*)(env&, const call&);

// Who may call a route: anyone, a device with its token, or the admin
// with the admin token (both as "Authorization: Bearer TOKEN").
enum class allowedCaller { anyone, device, admin };

struct routeEntry {
  std::vector<std::string_view> pattern;  // "*" matches one non-empty segment
  std::string_view method;
  allowedCaller who;
  routeName name;
  handlerFn fn;
};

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
      {{"api", "servers", "*", "connected"}, "POST", device, serverConnected, serversConnected},
      {{"api", "servers", "*", "binding"}, "POST", device, serverBinding, serversBind},
      {{"api", "ca", "public-key"}, "GET", device, caPublicKey, caPublicKeyGet},
      {{"api", "certificates"}, "POST", device, certificates, certificatesCreate},
      {{"api", "devices"}, "GET", device, devices, devicesList},
      {{"api", "devices", "*", "revoke"}, "POST", device, deviceRevoke, devicesRevoke},
      {{"api", "revoked-keys"}, "GET", anyone, revokedKeys, revokedKeysGet},
      {{"api", "revocation-script"}, "GET", device, revocationScript, revocationScriptGet},
      {{"pair", "*"}, "GET", anyone, approvalPage, pairPage},
      {{"pair", "*", "approve"}, "POST", anyone, approvalSubmit, pairApprove},
      {{"healthz"}, "GET", anyone, healthz, healthzGet},
      {{"metrics"}, "GET", admin, metrics, metricsGet},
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
  auto named = [&](httpResponse r, std::string deviceID = {}) {
    r.route = found->name;
    r.deviceID = std::move(deviceID);
    return r;
  };

  auto query = parseQuery(rawQuery);
  if (!query) return named(jsonError(400, "malformed query"));
  call c{req, std::move(params), std::move(*query), {}};
  if (found->who == allowedCaller::device) {
    std::string token = bearerToken(req.authorization);
    if (token.empty()) return named(jsonError(401, "unauthorized"));
    auto dev = store_.authenticateOwned(sha256Hex(token), unixTime());
    if (!dev) return named(internalError(dev.error()));
    if (!*dev) return named(jsonError(401, "unauthorized"));
    auto who = loadCaller(store_, std::move(**dev));
    if (!who) return named(internalError(who.error()));
    c.who = std::move(*who);
  } else if (found->who == allowedCaller::admin) {
    // The right admin token is always answered (see pairApprove); wrong
    // ones count against the approval form's limit and, once it runs out,
    // get 429 instead of 401.
    std::string token = bearerToken(req.authorization);
    if (token.empty() || config_.adminToken.empty() ||
        !constantTimeEqual(token, config_.adminToken)) {
      auto& guesses = limits_.tokenGuesses;
      if (!token.empty() && guesses.take(req.peer) != clientLimit::verdict::allowed) {
        int wait = guesses.retryAfter(req.peer);
        return named(tooManyRequests(
            "too many wrong admin tokens; try again in " + itoa(wait) + " seconds", wait, false));
      }
      return named(jsonError(401, "unauthorized"));
    }
  }
  env e{store_, config_, limits_, krl_, fetches_};
  return named(found->fn(e, c), c.who.dev.ID);
}

}  // namespace holt::managerd
