#include "managerd/routes.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>
#include <variant>

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/replies.h"
#include "managerd/request.h"
#include "managerd/server_records.h"
#include "support/json_read.h"
#include "manager/hostaddr.h"
#include "manager/record_fields.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "support/text.h"

namespace holt::managerd::api {

namespace {

Result<server> readRegistration(std::string_view body, const std::string& regionIfNone) {
  registration r;
  r.Port = 22;
  HOLT_TRY(decodeBody(body, "server registration", registrationFields, r));
  return serverFromRegistration(std::move(r), regionIfNone);
}

// Whether members may register servers ("member-servers", default true).
bool membersRegister(const storedSettings& stored) {
  auto value = stored.get("member-servers");
  return !value || *value != "false";
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A region filter matches the same code ignoring case, or a subdivision of
// it: "US" matches "us" and "US-CA".
bool regionMatches(std::string_view region, std::string_view filter) {
  std::string r = asciiLower(region), f = asciiLower(filter);
  return r == f || r.starts_with(f + "-");
}

}  // namespace

Result<userPolicy> allowedUsers(const storedSettings& stored) {
  auto value = stored.get("allowed-users");
  return parseAllowedUsers(value ? *value : "*");
}

namespace {

// Whether the caller registered server `name`: its person, or for a device
// without one the device itself.
Result<bool> registeredByCaller(env& e, const call& c, std::string_view name) {
  HOLT_TRY_ASSIGN(const std::optional<serverOwner> owner, e.store.serverOwnerOf(name));
  return owner && (c.who.owner ? owner->person == c.who.owner->name
                               : owner->person.empty() && owner->deviceID == c.who.dev.ID);
}

// A registration read and held against every rule the registration route
// applies before it stores anything: who may register, the record's form,
// the allowed login users, the caller's own access rules (a member
// registers only servers his rules let him reach), and a binding no server
// ever held. The first refusal is the reply.
std::variant<server, httpResponse> admissibleRegistration(env& e, const call& c) {
  auto stored = e.store.settings();
  if (!stored) return internalError(stored.error());
  if (!c.who.isAdmin()) {
    if (!membersRegister(*stored)) {
      return refused(e, c, "register server",
                     "only an admin may register servers on this manager (setting "
                     "member-servers is false)");
    }
  }
  auto users = allowedUsers(*stored);
  if (!users) return internalError(users.error());
  auto s = readRegistration(c.req.body, defaultRegion(*stored));
  if (!s) return jsonError(400, s.error().text);
  if (!users->allows(s->DefaultUser)) {
    return refused(e, c, "register server " + s->Name,
                   "default_user " + quote(s->DefaultUser) +
                       " is not allowed on this manager (allowed: " + users->describe() + ")");
  }
  if (auto d = decideAccess(c.who, *s, s->DefaultUser); !d.allowed) {
    return refused(e, c, "register server " + s->Name, d.refusal);
  }
  return std::move(*s);
}

httpResponse bindingTaken(const std::string& binding) {
  return jsonError(409, "binding " + binding +
                            " was held by a server before; a binding is never given twice "
                            "(holt add makes a fresh one)");
}

}  // namespace

httpResponse serversCreate(env& e, const call& c) {
  auto admitted = admissibleRegistration(e, c);
  if (auto* reply = std::get_if<httpResponse>(&admitted)) return std::move(*reply);
  server& s = std::get<server>(admitted);
  s.CreatedAt = s.UpdatedAt = unixTime();

  // A host and port pinned to one key must not get a second key through
  // another record: every client's known-hosts file would accept it.
  auto audit = auditRecordOf(auditEvent{"server.registered", actorOf(c), c.who.personName(), {}}
                                 .with("device", c.who.dev.ID)
                                 .with("server", s.Name)
                                 .with("hostname", s.Hostname)
                                 .with("port", s.Port)
                                 .with("login", s.DefaultUser)
                                 .with("host_key_fingerprint", s.HostKeyFingerprint)
                                 .with("binding", s.Binding.empty() ? "none" : s.Binding),
                             s.CreatedAt);
  if (!audit) return internalError(audit.error());
  auto added =
      e.store.insertServerUnlessHeld(s, serverOwner{c.who.personName(), c.who.dev.ID}, *audit);
  if (!added) return internalError(added.error());
  switch (added->result) {
    case serverAdded::outcome::addressHeld:
      return jsonError(409, "server " + added->holder.Name + " already holds " + s.Hostname +
                                " port " + itoa(s.Port) + " with a different host key");
    case serverAdded::outcome::nameTaken:
      return jsonError(409, "server " + s.Name + " already exists");
    case serverAdded::outcome::bindingTaken: return bindingTaken(s.Binding);
    case serverAdded::outcome::added: break;
  }
  logAudit(*audit);
  return jsonReply(201, encodeJSON(s));
}

httpResponse serversCheck(env& e, const call& c) {
  auto admitted = admissibleRegistration(e, c);
  if (auto* reply = std::get_if<httpResponse>(&admitted)) return std::move(*reply);
  const server& s = std::get<server>(admitted);
  auto held = e.store.serverByName(s.Name);
  if (!held) return internalError(held.error());
  if (*held) {
    // The name is taken: only a repeat of the add that registered it goes
    // on, to the same address and key, with the binding it holds or, for a
    // server without one, by whoever registered it.
    const server& h = **held;
    if (canonicalHost(h.Hostname) != canonicalHost(s.Hostname) || h.Port != s.Port ||
        h.HostKeyFingerprint != s.HostKeyFingerprint) {
      return jsonError(409, "server " + s.Name + " already exists");
    }
    if (auto d = decideAccess(c.who, h, h.DefaultUser); !d.allowed) {
      return refused(e, c, "register server " + s.Name, d.refusal);
    }
    if (!h.Binding.empty()) {
      if (h.Binding != s.Binding) {
        return jsonError(409, "server " + s.Name + " is bound to " + h.Binding + ", not to " +
                                  (s.Binding.empty() ? "none" : s.Binding));
      }
      return noContent();
    }
    if (!c.who.isAdmin()) {
      auto own = registeredByCaller(e, c, s.Name);
      if (!own) return internalError(own.error());
      if (!*own) {
        return refused(e, c, "bind server " + s.Name,
                       "server " + s.Name +
                           " was registered by another person; only its registrant or an admin "
                           "may bind it");
      }
    }
  } else {
    auto holder = e.store.addressHolder(s);
    if (!holder) return internalError(holder.error());
    if (*holder) {
      return jsonError(409, "server " + (*holder)->Name + " already holds " + s.Hostname +
                                " port " + itoa(s.Port) + " with a different host key");
    }
  }
  if (!s.Binding.empty()) {
    auto taken = e.store.bindingEverHeld(s.Binding);
    if (!taken) return internalError(taken.error());
    if (*taken) return bindingTaken(s.Binding);
  }
  return noContent();
}

httpResponse serversBind(env& e, const call& c) {
  const std::string& name = c.params[0];
  bindingRequest req;
  if (auto read = decodeBody(c.req.body, "binding request", bindingRequestFields, req); !read) {
    return jsonError(400, read.error().text);
  }
  if (!isValidBinding(req.Binding)) {
    return jsonError(400, "invalid binding " + quote(req.Binding) +
                              ": a binding is 32 lowercase hexadecimal digits");
  }
  auto srv = e.store.serverByName(name);
  if (!srv) return internalError(srv.error());
  if (!*srv) return jsonError(404, "server not found");
  if (auto d = decideAccess(c.who, **srv, (*srv)->DefaultUser); !d.allowed) {
    return refused(e, c, "bind server " + name, d.refusal);
  }
  if (!c.who.isAdmin()) {
    auto own = registeredByCaller(e, c, name);
    if (!own) return internalError(own.error());
    if (!*own) {
      return refused(e, c, "bind server " + name,
                     "server " + name +
                         " was registered by another person; only its registrant or an admin "
                         "may bind it");
    }
  }
  const int64_t now = unixTime();
  auto bound = e.store.bindServer(name, req.Binding, now);
  if (!bound) return internalError(bound.error());
  switch (bound->result) {
    case serverBound::outcome::notFound: return jsonError(404, "server not found");
    case serverBound::outcome::alreadyBound:
      return jsonError(409, "server " + name + " is bound already (to " + bound->record.Binding +
                                "); a binding never changes");
    case serverBound::outcome::bindingTaken: return bindingTaken(req.Binding);
    case serverBound::outcome::bound: break;
  }
  recordAudit(e.store,
              auditEvent{"server.bound", actorOf(c), c.who.personName(), {}}
                  .with("device", c.who.dev.ID)
                  .with("server", name)
                  .with("hostname", bound->record.Hostname)
                  .with("port", bound->record.Port)
                  .with("binding", req.Binding),
              now);
  return jsonReply(200, encodeJSON(bound->record));
}

namespace {

// The body of PATCH /api/servers/{name}: the members given change.
struct serverPatch {
  std::string DefaultUser;        // "default_user"
  std::string Description;        // "description"
  std::string Region;             // "region"
  std::vector<std::string> Tags;  // "tags"
};

inline constexpr fieldSpec<serverPatch> serverPatchFields[] = {
    {"default_user", &serverPatch::DefaultUser},
    {"description", &serverPatch::Description},
    {"region", &serverPatch::Region},
    {"tags", &serverPatch::Tags},
};

// The body of PUT /api/servers/{name}/host-key.
struct hostKeyRequest {
  std::string HostKey;  // "host_key"
};

inline constexpr fieldSpec<hostKeyRequest> hostKeyRequestFields[] = {
    {"host_key", &hostKeyRequest::HostKey}};

// The change a PATCH body asks for: each member given, matched by key as
// the reading rules match it. A member that names no changeable field is
// refused, not ignored: the caller would take the reply for its change.
Result<serverChange> readPatch(std::string_view body) {
  serverPatch p;
  HOLT_TRY(decodeBody(body, "server change", serverPatchFields, p));
  HOLT_TRY_ASSIGN(auto keys, json::readObjectKeys(body));
  serverChange change;
  for (const auto& key : keys) {
    auto is = [&](std::string_view name) { return key == name || equalFoldASCII(key, name); };
    if (is("tags")) {
      change.tags = p.Tags;
    } else if (is("region")) {
      change.region = p.Region;
    } else if (is("description")) {
      change.description = p.Description;
    } else if (is("default_user")) {
      change.defaultUser = p.DefaultUser;
    } else {
      return fail(ErrorKind::invalidInput,
                  quote(key) +
                      " cannot be changed: a server's tags, region, description and "
                      "default_user can, its host key through PUT /api/servers/NAME/host-key");
    }
  }
  if (keys.empty()) {
    return fail(ErrorKind::invalidInput,
                "nothing to change: give tags, region, description or default_user");
  }
  return change;
}

// Changes server `name` for its registrant or an admin: the record checked
// as a registration is, the login user against the allowed users, a
// member's new record against its own rules; audited in the change's
// commit. An admin's new host key moves the other servers of the address
// along.
httpResponse changeServer(env& e, const call& c, const std::string& name, serverChange change,
                          const std::string& what) {
  auto srv = e.store.serverByName(name);
  if (!srv) return internalError(srv.error());
  if (!*srv) return jsonError(404, "server not found");
  if (!c.who.isAdmin()) {
    auto own = registeredByCaller(e, c, name);
    if (!own) return internalError(own.error());
    if (!*own) {
      return refused(e, c, what + " " + name,
                     "server " + name +
                         " was registered by another person; only its registrant or an admin "
                         "may change it");
    }
  }
  auto stored = e.store.settings();
  if (!stored) return internalError(stored.error());
  auto users = allowedUsers(*stored);
  if (!users) return internalError(users.error());
  std::function<Status(const server&)> mayHold;
  if (!c.who.isAdmin()) {
    mayHold = [&c](const server& s) -> Status {
      if (auto d = decideAccess(c.who, s, s.DefaultUser); !d.allowed) return fail(d.refusal);
      return {};
    };
  }
  const int64_t now = unixTime();
  auditRecord audit;
  auto done = e.store.changeServer(
      name, now, editFor(std::move(change), defaultRegion(*stored), *users, mayHold),
      c.who.isAdmin(),
      auditFrom<serverChanged>(
          audit,
          [&](const serverChanged& ch) {
            return changeEvent(ch, actorOf(c), c.who.personName()).with("device", c.who.dev.ID);
          },
          now));
  if (!done) return internalError(done.error());
  switch (done->result) {
    case serverChanged::outcome::notFound: return jsonError(404, "server not found");
    case serverChanged::outcome::refused:
      if (done->why->is(ErrorKind::forbidden))
        return refused(e, c, what + " " + name, done->why->text);
      return jsonError(400, done->why->text);
    case serverChanged::outcome::addressHeld:
      return jsonError(409, "server " + done->holder.Name + " also holds " + done->before.Hostname +
                                " port " + itoa(done->before.Port) +
                                " with another host key; an admin changes the host key of every "
                                "server of one address together");
    case serverChanged::outcome::unchanged: return jsonReply(200, encodeJSON(done->before));
    case serverChanged::outcome::changed: break;
  }
  logAudit(audit);
  return jsonReply(200, encodeJSON(done->after));
}

}  // namespace

httpResponse serversUpdate(env& e, const call& c) {
  auto change = readPatch(c.req.body);
  if (!change) return jsonError(400, change.error().text);
  return changeServer(e, c, c.params[0], std::move(*change), "change server");
}

httpResponse serversRekey(env& e, const call& c) {
  hostKeyRequest req;
  if (auto read = decodeBody(c.req.body, "host key change", hostKeyRequestFields, req); !read) {
    return jsonError(400, read.error().text);
  }
  if (auto s = requireText("host_key", req.HostKey); !s) return jsonError(400, s.error().text);
  serverChange change;
  change.hostKey = req.HostKey;
  return changeServer(e, c, c.params[0], std::move(change), "change the host key of server");
}

namespace {

// Servers read from the store at a time for the server list.
constexpr size_t serverListPage = 500;

// The servers a caller may see, filtered, as the JSON array
// encodeJSON(std::vector<server>) writes, made a page of the store at a
// time: the list is never held whole, and each page is a short read of
// its own (the pieces after the first are made on the front's threads).
class serverListWriter {
 public:
  serverListWriter(Store& store, caller who, std::string tag, std::string region)
      : store_(store), who_(std::move(who)), tag_(std::move(tag)), region_(std::move(region)) {}

  // The next piece: "[" and the first visible servers, ... , "]" with the
  // last page; empty once all is written.
  Result<std::string> next() {
    if (closed_) return std::string();
    std::string out;
    if (!opened_) {
      out = "[";
      opened_ = true;
    }
    for (;;) {
      HOLT_TRY_ASSIGN(auto page, store_.serversAfter(after_, serverListPage));
      for (const auto& s : page) {
        if (!visible(s)) continue;
        if (written_) out += ',';
        written_ = true;
        out += encodeJSON(s);
      }
      if (page.size() < serverListPage) {
        out += ']';
        closed_ = true;
        return out;
      }
      after_ = page.back().Name;
      // A page of which nothing is visible makes no piece.
      if (!out.empty()) return out;
    }
  }

  bool done() const { return closed_; }

 private:
  bool visible(const server& s) const {
    if (!tag_.empty() && std::find(s.Tags.begin(), s.Tags.end(), tag_) == s.Tags.end()) {
      return false;
    }
    if (!region_.empty() && !regionMatches(s.Region, region_)) return false;
    return decideAccess(who_, s, s.DefaultUser).allowed;
  }

  Store& store_;
  const caller who_;
  const std::string tag_, region_;
  std::string after_;  // the name of the last server read
  bool opened_ = false, written_ = false, closed_ = false;
};

}  // namespace

httpResponse serversList(env& e, const call& c) {
  std::string tag, region;
  if (auto it = c.query.find("tag"); it != c.query.end()) tag = it->second;
  if (auto it = c.query.find("region"); it != c.query.end()) region = it->second;
  auto list = std::make_shared<serverListWriter>(e.store, c.who, tag, region);
  // The first page here, so that a failing store is a 500 and not a reply
  // cut off; a list of one page goes out whole.
  auto first = list->next();
  if (!first) return internalError(first.error());
  httpResponse r = jsonReply(200, std::move(*first));
  if (!list->done()) r.stream = [list] { return list->next(); };
  return r;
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
    auto own = registeredByCaller(e, c, name);
    if (!own) return internalError(own.error());
    if (!*own) {
      return refused(e, c, "delete server " + name,
                     "server " + name +
                         " was registered by another person; only its registrant or an admin "
                         "may delete it");
    }
  }
  int64_t now = unixTime();
  auditRecord audit;
  auto gone = e.store.deleteServer(name, now,
                                   auditFrom<server>(
                                       audit,
                                       [&](const server& deleted) {
                                         return auditEvent{
                                             "server.deleted", actorOf(c), c.who.personName(), {}}
                                             .with("device", c.who.dev.ID)
                                             .with("server", deleted.Name)
                                             .with("hostname", deleted.Hostname)
                                             .with("port", deleted.Port);
                                       },
                                       now));
  if (!gone) return internalError(gone.error());
  if (!*gone) return jsonError(404, "server not found");
  logAudit(audit);
  return noContent();
}

httpResponse serversConnected(env& e, const call& c) {
  auto srv = e.store.serverByName(c.params[0]);
  if (!srv) return internalError(srv.error());
  if (!*srv) return jsonError(404, "server not found");
  if (auto d = decideAccess(c.who, **srv, (*srv)->DefaultUser); !d.allowed) {
    return refused(e, c, "mark server " + (*srv)->Name + " connected", d.refusal);
  }
  // The client reports once its session has ended: the event says who
  // used which server as which login; "at" is when the report came.
  int64_t now = unixTime();
  auto audit = auditRecordOf(auditEvent{"server.connected", actorOf(c), c.who.personName(), {}}
                                 .with("device", c.who.dev.ID)
                                 .with("server", (*srv)->Name)
                                 .with("login", (*srv)->DefaultUser),
                             now);
  if (!audit) return internalError(audit.error());
  auto done = e.store.markConnected(c.params[0], now, *audit);
  if (!done) return internalError(done.error());
  if (!*done) return jsonError(404, "server not found");
  logAudit(*audit);
  return noContent();
}

}  // namespace holt::managerd::api
