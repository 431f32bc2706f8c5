#include "managerd/service.h"

#include <exception>
#include <string_view>
#include <vector>

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/digest.h"
#include "managerd/replies.h"
#include "managerd/routes.h"
#include "managerd/webtext.h"
#include "manager/records.h"
#include "support/text.h"

namespace holt::managerd {

namespace api {

std::string actorOf(const call& c) { return c.who.owner ? c.who.owner->name : c.who.dev.ID; }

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
Result<caller> loadCaller(Store& store, device dev) {
  caller out;
  out.dev = std::move(dev);
  HOLT_TRY_ASSIGN(auto owner, store.ownerOf(out.dev.ID));
  if (owner.empty()) return out;
  HOLT_TRY_ASSIGN(out.owner, store.personByName(owner));
  if (out.owner) {
    HOLT_TRY_ASSIGN(out.rules, store.rulesOf(owner));
  }
  return out;
}

using handlerFn = httpResponse (*)(env&, const call&);

struct routeEntry {
  std::vector<std::string_view> pattern;  // "*" matches one non-empty segment
  std::string_view method;
  bool needsToken;
  handlerFn fn;
};

const std::vector<routeEntry>& routes() {
  static const std::vector<routeEntry> table = {
      {{"api", "pairings", "start"}, "POST", false, pairingsStart},
      {{"api", "pairings", "status"}, "GET", false, pairingsStatus},
      {{"api", "status"}, "GET", true, statusGet},
      {{"api", "servers"}, "GET", true, serversList},
      {{"api", "servers"}, "POST", true, serversCreate},
      {{"api", "servers", "*"}, "GET", true, serversGet},
      {{"api", "servers", "*"}, "DELETE", true, serversDelete},
      {{"api", "servers", "*", "connected"}, "POST", true, serversConnected},
      {{"api", "ca", "public-key"}, "GET", true, caPublicKeyGet},
      {{"api", "certificates"}, "POST", true, certificatesCreate},
      {{"api", "devices"}, "GET", true, devicesList},
      {{"api", "devices", "*", "revoke"}, "POST", true, devicesRevoke},
      {{"api", "revoked-keys"}, "GET", false, revokedKeysGet},
      {{"api", "revocation-script"}, "GET", true, revocationScriptGet},
      {{"pair", "*"}, "GET", false, pairPage},
      {{"pair", "*", "approve"}, "POST", false, pairApprove},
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
  std::string allowed;
  for (const auto& r : routes()) {
    std::vector<std::string> p;
    if (!matches(r, segs, p)) continue;
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      found = &r;
      params = std::move(p);
      break;
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += r.method;
  }
  if (found == nullptr) {
    if (allowed.empty()) return jsonError(404, "not found");
    httpResponse r = jsonError(405, "method " + req.method + " not allowed");
    r.headers.emplace_back("Allow", allowed);
    return r;
  }

  auto query = parseQuery(rawQuery);
  if (!query) return jsonError(400, "malformed query");
  call c{req, std::move(params), std::move(*query), {}};
  if (found->needsToken) {
    std::string token = bearerToken(req.authorization);
    if (token.empty()) return jsonError(401, "unauthorized");
    auto dev = store_.authenticate(sha256Hex(token), unixTime());
    if (!dev) return internalError(dev.error());
    if (!*dev) return jsonError(401, "unauthorized");
    auto who = loadCaller(store_, std::move(**dev));
    if (!who) return internalError(who.error());
    c.who = std::move(*who);
  }
  env e{store_, config_, limits_, krl_};
  return found->fn(e, c);
}

}  // namespace holt::managerd
