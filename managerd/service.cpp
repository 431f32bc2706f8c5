#include "managerd/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "managerd/access.h"
#include "managerd/audit.h"
#include "managerd/ca.h"
#include "managerd/policy.h"
#include "managerd/util.h"
#include "manager/escape.h"
#include "manager/hostaddr.h"
#include "manager/validate.h"
#include "platform/fs.h"
#include "support/sshkey.h"
#include "support/text.h"

namespace holt::managerd {

using json = nlohmann::json;

void logError(const std::string& text) {
  std::string line = "holt-manager: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

httpResponse jsonError(int status, const std::string& text) {
  httpResponse r;
  r.status = status;
  r.body = encodeJSON(apiError{text});
  return r;
}

namespace {

// ---- replies ----------------------------------------------------------

httpResponse htmlPage(int status, const std::string& title, const std::string& content);

httpResponse jsonReply(int status, std::string body) {
  httpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

httpResponse noContent() {
  httpResponse r;
  r.status = 204;
  r.contentType.clear();
  return r;
}

// A failure of the store or the file system: 503 when the disk is full
// (nothing was changed; reads go on working), else 500.
httpResponse internalError(const Error& e) {
  logError(e.text);
  if (isStorageFull(e)) {
    return jsonError(503, "the manager's disk is full: nothing was changed; try again later");
  }
  return jsonError(500, "internal error");
}

httpResponse tooManyRequests(std::string text, int retryAfter, bool html) {
  httpResponse r;
  if (html) {
    r = htmlPage(429, "Too many attempts", "<p>" + htmlEscape(text) + "</p>");
  } else {
    r = jsonError(429, text);
  }
  r.headers.emplace_back("Retry-After", itoa(retryAfter));
  return r;
}

std::string utcTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

httpResponse htmlPage(int status, const std::string& title, const std::string& content) {
  httpResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.headers = {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      // The form's POST must carry its Origin: "no-referrer" would make
      // browsers send "Origin: null".
      {"Referrer-Policy", "same-origin"},
  };
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      htmlEscape(title) +
      " - holt-manager</title><style>"
      "body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em;color:#222}"
      "dt{font-weight:bold;margin-top:.8em}dd{margin-left:0;word-break:break-all}"
      ".code{font-size:2em;font-family:monospace;letter-spacing:.1em}"
      "input,button{font-size:1em;padding:.3em;margin-top:.5em}"
      "</style></head><body><h1>" +
      htmlEscape(title) + "</h1>\n" + content + "\n</body></html>\n";
  return r;
}

// ---- request parts ------------------------------------------------------

using queryMap = std::map<std::string, std::string>;

// The first value of each key; malformed escapes fail.
std::optional<queryMap> parseQuery(std::string_view q) {
  queryMap out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                              : percentDecode(pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

// A body that must be a JSON object.
Result<json> parseObject(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("request body is not valid JSON");
  if (!j.is_object()) return fail("request body must be a JSON object");
  return j;
}

// A text member: absent or null leaves `out` unchanged (an error when
// required); any other type is an error.
Status getString(const json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return fail(std::string(key) + " is required");
    return {};
  }
  if (!it->is_string()) return fail(std::string(key) + " must be a string");
  out = it->get<std::string>();
  if (required && trimSpace(out).empty()) return fail(std::string(key) + " is required");
  return {};
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A single public key line, no certificate.
Result<parsedAuthorizedKey> parsePublicKey(const std::string& text, const char* what) {
  auto key = parseAuthorizedKey(text);
  if (!key) return fail(std::string(what) + " is not a valid SSH public key");
  if (key->rest) return fail(std::string(what) + " must hold exactly one key");
  if (isCertificateType(key->key.type)) {
    return fail(std::string(what) + " must be a plain key, not a certificate");
  }
  return key;
}

// The origin ("scheme://host[:port]", lower case) of a URL.
std::string originOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  return toLower(url.substr(0, end));
}

// Whether a form post comes from one of our own pages: its Origin names the
// public URL, or the host the browser asked for with the same scheme (the
// page was read there). Browsers always send Origin on a form POST; a
// request without it comes from another program, which holds no cookie or
// session we could be tricked into using.
bool sameOrigin(const httpRequest& req, const std::string& publicURL) {
  if (req.origin.empty()) return true;
  std::string origin = toLower(req.origin);
  std::string own = originOf(publicURL);
  if (origin == own) return true;
  std::string scheme = own.substr(0, own.find("://"));
  return !req.host.empty() && !scheme.empty() && origin == scheme + "://" + toLower(req.host);
}

// ---- routing ------------------------------------------------------------

struct env {
  Store& store;
  const serviceConfig& cfg;
  serviceLimits& limits;
  krlCache& krl;
};

struct call {
  const httpRequest& req;
  std::vector<std::string> params;  // the "*" segments of the route
  queryMap query;
  caller who;  // the caller, for routes that need a token
};

// Who caused an event: the device's person, else the device.
std::string actorOf(const call& c) { return c.who.owner ? c.who.owner->name : c.who.dev.ID; }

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

// A request the caller's role or rules refuse: audited, then 403.
httpResponse refused(env& e, const call& c, const std::string& what, const std::string& text) {
  recordAudit(e.store,
              auditEvent{"access.refused", actorOf(c), c.who.personName(), {}}
                  .with("device", c.who.dev.ID)
                  .with("request", what)
                  .with("reason", text),
              unixTime());
  return jsonError(403, text);
}

using handlerFn = httpResponse (*)(env&, const call&);

struct routeEntry {
  std::vector<std::string_view> pattern;  // "*" matches one non-empty segment
  std::string_view method;
  bool needsToken;
  handlerFn fn;
};

// ---- pairing -------------------------------------------------------------

httpResponse pairingsStart(env& e, const call& c) {
  auto body = parseObject(c.req.body);
  if (!body) return jsonError(400, body.error().text);
  std::string name, key;
  if (auto s = getString(*body, "device_name", name, true); !s)
    return jsonError(400, s.error().text);
  if (auto s = getString(*body, "public_key", key, true); !s) return jsonError(400, s.error().text);
  name = std::string(trimSpace(name));
  if (name.size() > 200) return jsonError(400, "device_name is too long");
  if (hasHiddenText(name)) return jsonError(400, "device_name must not hold control characters");
  auto parsed = parsePublicKey(key, "public_key");
  if (!parsed) return jsonError(400, parsed.error().text);

  if (auto v = e.limits.pairingStarts.take(c.req.peer); v != clientLimit::verdict::allowed) {
    return tooManyRequests(v == clientLimit::verdict::address
                               ? "too many pairing requests from this address; try again later"
                               : "too many pairing requests from this network; try again later",
                           e.limits.pairingStarts.retryAfter(c.req.peer), false);
  }
  int64_t now = unixTime();
  if (auto purged = e.store.purgeExpiredPairings(now); !purged)
    return internalError(purged.error());
  auto pending = e.store.countPendingPairings(now);
  if (!pending) return internalError(pending.error());
  if (*pending >= maxPendingPairings) {
    httpResponse r = jsonError(503, "too many pairings are waiting for approval; try again later");
    r.headers.emplace_back("Retry-After", itoa(pairingLifetime));
    return r;
  }
  auto p = e.store.createPairing(name, canonicalKeyLine(parsed->key),
                                 fingerprintSHA256(parsed->key), now);
  if (!p) return internalError(p.error());
  recordAudit(e.store,
              auditEvent{"pairing.started", "anonymous", {}, {}}
                  .with("peer", c.req.peer)
                  .with("device_name", name)
                  .with("fingerprint", p->fingerprint)
                  .with("code", p->code),
              now);
  pairingStart out;
  out.PairingID = p->id;
  out.Code = p->code;
  out.ExpiresAt = p->expiresAt;
  out.URL = e.cfg.publicURL + "/pair/" + pathEscape(p->pageID);
  return jsonReply(200, encodeJSON(out));
}

httpResponse pairingsStatus(env& e, const call& c) {
  auto id = c.query.find("id");
  if (id == c.query.end() || id->second.empty()) return jsonError(400, "id is required");
  auto got = e.store.collect(id->second, unixTime());
  if (!got) return internalError(got.error());
  switch (got->st) {
    case collected::state::notFound: return jsonError(404, "pairing not found");
    case collected::state::pending: return jsonReply(200, R"({"status":"pending"})");
    case collected::state::expired: return jsonReply(200, R"({"status":"expired"})");
    case collected::state::consumed:
      return jsonReply(200,
                       "{\"device_id\":" + jsonQuote(got->deviceID) + ",\"status\":\"consumed\"}");
    case collected::state::approved: break;
  }
  pairingStatus out;
  out.Status = "approved";
  out.DeviceID = got->deviceID;
  out.DeviceToken = got->token;
  return jsonReply(200, encodeJSON(out));
}

std::string pairingDetails(const pairing& p) {
  return "<dl><dt>Pairing code</dt><dd class=\"code\">" + htmlEscape(p.code) +
         "</dd><dt>Device name</dt><dd>" + htmlEscape(p.deviceName) +
         "</dd><dt>Key fingerprint</dt><dd><code>" + htmlEscape(p.fingerprint) +
         "</code></dd><dt>Expires</dt><dd>" + htmlEscape(utcTime(p.expiresAt)) + "</dd></dl>";
}

httpResponse pairNotFound() {
  return htmlPage(404, "Pairing not found",
                  "<p>This pairing does not exist. Start again with <code>holt login</code>.</p>");
}

httpResponse pairPage(env& e, const call& c) {
  auto found = e.store.pairingByPageID(c.params[0]);
  if (!found) return internalError(found.error());
  if (!*found) return pairNotFound();
  const pairing& p = **found;
  std::string content = pairingDetails(p);
  if (p.status != "pending") {
    content = "<p>This device has been approved.</p>" + content;
    return htmlPage(200, "Device approved", content);
  }
  if (unixTime() >= p.expiresAt) {
    content =
        "<p>This pairing has expired. Start again with <code>holt login</code>.</p>" + content;
    return htmlPage(410, "Pairing expired", content);
  }
  content =
      "<p>A device asks to be enrolled with this manager. Approve it only if the code below "
      "is the one your device shows.</p>" +
      content + "<form method=\"post\" action=\"" + htmlEscape(pathEscape(p.pageID)) +
      "/approve\"><label>Person it belongs to<br><input type=\"text\" name=\"user\" "
      "autocomplete=\"off\" autocapitalize=\"none\" maxlength=\"64\" "
      "pattern=\"[A-Za-z0-9][A-Za-z0-9._@\\-]*\"></label><br><small>Empty: a new member "
      "named after the device.</small><br><label>Admin token<br><input type=\"password\" "
      "name=\"admin_token\" autocomplete=\"off\" required></label><br><button "
      "type=\"submit\">Approve</button></form><p>The admin token is in the file "
      "<code>admin-token</code> of the manager's data "
      "directory. On the manager's machine you can also run <code>holt-manager approve --data "
      "DIR " +
      htmlEscape(p.code) + "</code>.</p>";
  return htmlPage(200, "Approve device", content);
}

httpResponse pairApprove(env& e, const call& c) {
  if (!sameOrigin(c.req, e.cfg.publicURL)) {
    return htmlPage(403, "Form from another site",
                    "<p>This approval was not sent from the manager's own page. Nothing was "
                    "approved.</p>");
  }
  // Wrong tokens are counted per address and per network; a right one is
  // not.
  auto& guesses = e.limits.tokenGuesses;
  if (guesses.allows(c.req.peer) != clientLimit::verdict::allowed) {
    int wait = guesses.retryAfter(c.req.peer);
    return tooManyRequests("Too many wrong admin tokens. Wait " + itoa(wait) +
                               " seconds and try again, or approve on the manager's machine "
                               "with holt-manager approve.",
                           wait, true);
  }
  auto given = formValue(c.req.body, "admin_token");
  if (!given || e.cfg.adminToken.empty() || !constantTimeEqual(*given, e.cfg.adminToken)) {
    guesses.take(c.req.peer);
    recordAudit(e.store,
                auditEvent{"pairing.refused", "anonymous", {}, {}}
                    .with("peer", c.req.peer)
                    .with("reason", "wrong admin token on the approval page"),
                unixTime());
    return htmlPage(403, "Wrong admin token",
                    "<p>The admin token does not match. Nothing was approved.</p>");
  }
  std::string owner(trimSpace(formValue(c.req.body, "user").value_or("")));
  if (!owner.empty() && !validPersonName(owner)) {
    return htmlPage(
        400, "Invalid person name",
        "<p>" + htmlEscape(checkPersonName(owner).error().text) + ". Nothing was approved.</p>");
  }
  int64_t now = unixTime();
  auto result = e.store.approveByPageID(c.params[0], now, owner);
  if (!result) return internalError(result.error());
  switch (result->outcome) {
    case approveOutcome::notFound: return pairNotFound();
    case approveOutcome::expired:
      return htmlPage(410, "Pairing expired",
                      "<p>This pairing has expired. Start again with <code>holt login</code>.</p>");
    case approveOutcome::alreadyDone:
      return htmlPage(409, "Already approved", "<p>This pairing has already been approved.</p>");
    case approveOutcome::approved: break;
  }
  recordAudit(e.store,
              auditEvent{"pairing.approved", "admin", result->owner, {}}
                  .with("by", "approval page")
                  .with("peer", c.req.peer)
                  .with("device", result->dev.ID)
                  .with("device_name", result->dev.Name)
                  .with("fingerprint", result->dev.Fingerprint)
                  .with("new_person", int64_t{result->newPerson}),
              now);
  return htmlPage(200, "Device approved",
                  "<p>The device <strong>" + htmlEscape(result->dev.Name) + "</strong> (" +
                      htmlEscape(result->dev.ID) + ") is approved for <strong>" +
                      htmlEscape(result->owner) +
                      "</strong>. It finishes enrolling on its own; you can close this "
                      "page.</p>");
}

// ---- servers -------------------------------------------------------------

Result<server> readRegistration(const std::string& text, const serviceConfig& cfg) {
  auto body = parseObject(text);
  if (!body) return fail(body.error());
  const json& j = *body;
  server s;
  std::string hostKey;
  if (auto st = getString(j, "name", s.Name, true); !st) return fail(st.error());
  if (auto st = getString(j, "hostname", s.Hostname, true); !st) return fail(st.error());
  if (auto st = getString(j, "host_key", hostKey, true); !st) return fail(st.error());
  for (auto [key, field] :
       {std::pair{"default_user", &s.DefaultUser}, std::pair{"provider", &s.Provider},
        std::pair{"region", &s.Region}, std::pair{"description", &s.Description}}) {
    if (auto st = getString(j, key, *field, false); !st) return fail(st.error());
  }
  if (s.Name.size() > 255) return fail("name must be at most 255 bytes");
  if (s.DefaultUser.empty()) return fail("default_user is required");
  if (s.DefaultUser.size() > 255) return fail("default_user must be at most 255 bytes");
  s.Port = 22;
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("port must be an integer");
    bool inRange = it->is_number_unsigned() ? it->get<uint64_t>() - 1 < 65535 : false;  // negative
    if (!inRange) return fail("port must be between 1 and 65535");
    s.Port = it->get<int64_t>();
  }
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("tags must be a list of strings");
    for (const auto& t : *it) {
      if (!t.is_string()) return fail("tags must be a list of strings");
      s.Tags.push_back(t.get<std::string>());
    }
  }
  auto key = parsePublicKey(hostKey, "host_key");
  if (!key) return fail(key.error());
  s.HostKey = canonicalKeyLine(key->key);
  s.HostKeyAlgorithm = key->key.type;
  s.HostKeyFingerprint = fingerprintSHA256(key->key);
  if (trimSpace(s.Region).empty()) s.Region = cfg.defaultRegion;

  // The client's own rules for what may reach OpenSSH.
  registration r;
  r.Name = s.Name;
  r.Hostname = s.Hostname;
  r.Port = s.Port;
  r.DefaultUser = s.DefaultUser;
  r.Provider = s.Provider;
  r.Region = s.Region;
  r.Description = s.Description;
  r.HostKey = s.HostKey;
  r.Tags = s.Tags;
  if (auto st = checkRegistration(r); !st) return fail(st.error());
  // Such a text names one machine to one program and another to the next,
  // so one-key-per-address could not hold for it.
  if (isLegacyIPv4Form(s.Hostname)) {
    return fail("invalid hostname " + quote(s.Hostname) +
                ": write an IPv4 address as four decimal numbers 0-255, without leading zeros "
                "or a trailing dot");
  }
  return s;
}

// The admin's login-user policy as stored.
Result<userPolicy> allowedUsers(Store& store) {
  auto value = store.setting("allowed-users");
  if (!value) return fail(value.error());
  return parseAllowedUsers(*value ? **value : "*");
}

// Whether members may register servers ("member-servers", default true).
Result<bool> membersRegister(Store& store) {
  HOLT_TRY_ASSIGN(auto value, store.setting("member-servers"));
  return !value || *value != "false";
}

httpResponse serversCreate(env& e, const call& c) {
  if (!c.who.isAdmin()) {
    auto open = membersRegister(e.store);
    if (!open) return internalError(open.error());
    if (!*open) {
      return refused(e, c, "register server",
                     "only an admin may register servers on this manager (setting "
                     "member-servers is false)");
    }
  }
  auto users = allowedUsers(e.store);
  if (!users) return internalError(users.error());
  auto s = readRegistration(c.req.body, e.cfg);
  if (!s) return jsonError(400, s.error().text);
  if (!users->allows(s->DefaultUser)) {
    return jsonError(403, "default_user " + quote(s->DefaultUser) +
                              " is not allowed on this manager (allowed: " + users->describe() +
                              ")");
  }
  s->CreatedAt = s->UpdatedAt = unixTime();

  // A host and port pinned to one key must not get a second key through
  // another record: every client's known-hosts file would accept it.
  auto added = e.store.insertServerUnlessHeld(*s);
  if (!added) return internalError(added.error());
  switch (added->result) {
    case serverAdded::outcome::addressHeld:
      return jsonError(409, "server " + added->holder.Name + " already holds " + s->Hostname +
                                " port " + itoa(s->Port) + " with a different host key");
    case serverAdded::outcome::nameTaken:
      return jsonError(409, "server " + s->Name + " already exists");
    case serverAdded::outcome::added: break;
  }
  if (auto st = e.store.setServerOwner(s->Name, {c.who.personName(), c.who.dev.ID}); !st) {
    return internalError(st.error());
  }
  recordAudit(e.store,
              auditEvent{"server.registered", actorOf(c), c.who.personName(), {}}
                  .with("device", c.who.dev.ID)
                  .with("server", s->Name)
                  .with("hostname", s->Hostname)
                  .with("port", s->Port)
                  .with("login", s->DefaultUser)
                  .with("host_key_fingerprint", s->HostKeyFingerprint),
              s->CreatedAt);
  return jsonReply(201, encodeJSON(*s));
}

// A region filter matches the same code ignoring case, or a subdivision of
// it: "US" matches "us" and "US-CA".
bool regionMatches(std::string_view region, std::string_view filter) {
  std::string r = asciiLower(region), f = asciiLower(filter);
  return r == f || r.starts_with(f + "-");
}

httpResponse serversList(env& e, const call& c) {
  auto all = e.store.listServers();
  if (!all) return internalError(all.error());
  std::string tag, region;
  if (auto it = c.query.find("tag"); it != c.query.end()) tag = it->second;
  if (auto it = c.query.find("region"); it != c.query.end()) region = it->second;
  std::vector<server> out;
  for (auto& s : *all) {
    if (!tag.empty() && std::find(s.Tags.begin(), s.Tags.end(), tag) == s.Tags.end()) continue;
    if (!region.empty() && !regionMatches(s.Region, region)) continue;
    if (!decideAccess(c.who, s, s.DefaultUser).allowed) continue;
    out.push_back(std::move(s));
  }
  return jsonReply(200, encodeJSON(out));
}

httpResponse serversGet(env& e, const call& c) {
  auto s = e.store.serverByName(c.params[0]);
  if (!s) return internalError(s.error());
  if (!*s) return jsonError(404, "server not found");
  if (auto d = decideAccess(c.who, **s, (*s)->DefaultUser); !d.allowed) {
    return refused(e, c, "read server " + (*s)->Name, d.refusal);
  }
  return jsonReply(200, encodeJSON(**s));
}

httpResponse serversDelete(env& e, const call& c) {
  const std::string& name = c.params[0];
  auto srv = e.store.serverByName(name);
  if (!srv) return internalError(srv.error());
  if (!*srv) return jsonError(404, "server not found");
  if (!c.who.isAdmin()) {
    auto owner = e.store.serverOwnerOf(name);
    if (!owner) return internalError(owner.error());
    bool own =
        *owner && (c.who.owner ? (*owner)->person == c.who.owner->name
                               : (*owner)->person.empty() && (*owner)->deviceID == c.who.dev.ID);
    if (!own) {
      return refused(e, c, "delete server " + name,
                     "server " + name +
                         " was registered by another person; only its registrant or an admin "
                         "may delete it");
    }
  }
  int64_t now = unixTime();
  auto gone = e.store.deleteServer(name, now);
  if (!gone) return internalError(gone.error());
  if (!*gone) return jsonError(404, "server not found");
  recordAudit(e.store,
              auditEvent{"server.deleted", actorOf(c), c.who.personName(), {}}
                  .with("device", c.who.dev.ID)
                  .with("server", name)
                  .with("hostname", (*srv)->Hostname)
                  .with("port", (*srv)->Port),
              now);
  return noContent();
}

httpResponse serversConnected(env& e, const call& c) {
  auto srv = e.store.serverByName(c.params[0]);
  if (!srv) return internalError(srv.error());
  if (!*srv) return jsonError(404, "server not found");
  if (auto d = decideAccess(c.who, **srv, (*srv)->DefaultUser); !d.allowed) {
    return jsonError(403, d.refusal);
  }
  auto done = e.store.markConnected(c.params[0], unixTime());
  if (!done) return internalError(done.error());
  if (!*done) return jsonError(404, "server not found");
  return noContent();
}

// ---- certificates ----------------------------------------------------------

httpResponse caPublicKeyGet(env& e, const call&) {
  auto key = userCAPublicKey(e.cfg.dataDir);
  if (!key) return internalError(key.error());
  return jsonReply(200, encodeJSON(caPublicKey{*key}));
}

httpResponse certificatesCreate(env& e, const call& c) {
  auto body = parseObject(c.req.body);
  if (!body) return jsonError(400, body.error().text);
  std::string name;
  if (auto s = getString(*body, "server", name, true); !s) return jsonError(400, s.error().text);
  auto srv = e.store.serverByName(name);
  if (!srv) return internalError(srv.error());
  if (!*srv) return jsonError(404, "server not found");
  // The policy may have changed since the server was registered.
  auto users = allowedUsers(e.store);
  if (!users) return internalError(users.error());
  if (!users->allows((*srv)->DefaultUser)) {
    return refused(e, c, "certificate for " + (*srv)->Name,
                   "login user " + quote((*srv)->DefaultUser) + " of server " + (*srv)->Name +
                       " is not allowed (allowed: " + users->describe() + ")");
  }
  if (auto d = decideAccess(c.who, **srv, (*srv)->DefaultUser); !d.allowed) {
    return refused(e, c, "certificate for " + (*srv)->Name, d.refusal);
  }
  auto extensionsSetting = e.store.setting("extensions");
  if (!extensionsSetting) return internalError(extensionsSetting.error());
  auto permit = e.store.setting("permit-pty");
  if (!permit) return internalError(permit.error());
  auto extensions = effectiveExtensions(*extensionsSetting, *permit);
  if (!extensions) return internalError(extensions.error());
  auto serial = e.store.nextSerial();
  if (!serial) return internalError(serial.error());

  int64_t now = unixTime();
  signRequest req;
  req.publicKey = c.who.dev.PublicKey;
  req.identity = c.who.dev.ID + "@" + (*srv)->Name;
  req.principal = (*srv)->DefaultUser;
  req.validFrom = now - 60;
  req.validTo = now + e.cfg.certValidity;
  req.serial = *serial;
  req.extensions = std::move(*extensions);
  auto cert = e.cfg.ca->sign(req);
  if (!cert) return internalError(cert.error());
  if (auto s = e.store.recordCertificate(req.serial, c.who.dev.ID, (*srv)->Name, req.principal, now,
                                         req.validTo);
      !s) {
    return internalError(s.error());
  }
  recordAudit(e.store,
              auditEvent{"certificate.issued", actorOf(c), c.who.personName(), {}}
                  .with("device", c.who.dev.ID)
                  .with("serial", static_cast<int64_t>(req.serial))
                  .with("server", (*srv)->Name)
                  .with("login", req.principal)
                  .with("valid_after", req.validFrom)
                  .with("valid_before", req.validTo),
              now);
  certificate out;
  out.Certificate = std::move(*cert);
  out.Serial = req.serial;
  out.IssuedAt = now;
  out.ExpiresAt = req.validTo;
  out.Principal = req.principal;
  return jsonReply(200, encodeJSON(out));
}

// ---- devices and status ------------------------------------------------------

// Whether the caller may see and revoke a device owned by `owner`: an
// admin any, a member its own person's, a device without owner itself.
bool mayManage(const caller& who, const std::string& deviceID, const std::string& owner) {
  if (who.isAdmin() || deviceID == who.dev.ID) return true;
  return who.owner && owner == who.owner->name;
}

httpResponse devicesList(env& e, const call& c) {
  auto list = e.store.listOwnedDevices();
  if (!list) return internalError(list.error());
  std::vector<device> out;
  for (auto& d : *list) {
    if (mayManage(c.who, d.dev.ID, d.owner)) out.push_back(std::move(d.dev));
  }
  return jsonReply(200, encodeJSON(out));
}

httpResponse devicesRevoke(env& e, const call& c) {
  const std::string& id = c.params[0];
  auto target = e.store.deviceByID(id);
  if (!target) return internalError(target.error());
  if (!*target) return jsonError(404, "device not found");
  auto owner = e.store.ownerOf(id);
  if (!owner) return internalError(owner.error());
  if (!mayManage(c.who, id, *owner)) {
    return refused(e, c, "revoke device " + id,
                   "device " + id + " belongs to another person; only an admin may revoke it");
  }
  int64_t now = unixTime();
  auto done = e.store.revokeDevice(id, now);
  if (!done) return internalError(done.error());
  if (!*done) return jsonError(404, "device not found");
  recordAudit(e.store,
              auditEvent{"device.revoked", actorOf(c), *owner, {}}
                  .with("by_device", c.who.dev.ID)
                  .with("device", id)
                  .with("device_name", (*target)->Name)
                  .with("fingerprint", (*target)->Fingerprint),
              now);
  return noContent();
}

httpResponse revokedKeysGet(env& e, const call&) {
  auto krl = e.krl.get(e.store, joinPath(e.cfg.dataDir, "user_ca.pub"), e.cfg.dataDir, unixTime());
  if (!krl) return internalError(krl.error());
  httpResponse r;
  r.status = 200;
  r.contentType = "application/octet-stream";
  r.body = std::move(*krl);
  return r;
}

// The script that brings a server under the revocation list, as
// `holt-manager revocation-script` prints it for the manager's public URL.
httpResponse revocationScriptGet(env& e, const call&) {
  if (e.cfg.publicURL.empty()) return jsonError(503, "the manager has no public URL");
  int64_t seconds = defaultRevocationRefresh;
  auto refresh = e.store.setting("revocation-refresh");
  if (!refresh) return internalError(refresh.error());
  if (*refresh) {
    int64_t n = 0;
    const std::string& text = **refresh;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n >= minRevocationRefresh &&
        n <= maxRevocationRefresh) {
      seconds = n;
    }
  }
  httpResponse r;
  r.status = 200;
  r.contentType = "text/x-shellscript";
  r.body = revocationSetupScript(e.cfg.publicURL, seconds);
  return r;
}

httpResponse statusGet(env&, const call&) {
  return jsonReply(200, "{\"status\":\"ok\",\"version\":" + jsonQuote(managerVersion) + "}");
}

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
