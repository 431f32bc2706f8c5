#include "managerd/routes.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <variant>

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/replies.h"
#include "managerd/request.h"
#include "manager/hostaddr.h"
#include "manager/record_fields.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "support/text.h"

namespace holt::managerd::api {

namespace {

// Whether every field of table `a` has a field of the same name and type in
// table `b`.
template <class A, size_t N, class B, size_t M>
constexpr bool fieldsHaveTwins(const fieldSpec<A> (&a)[N], const fieldSpec<B> (&b)[M]) {
  for (const auto& fa : a) {
    bool found = false;
    for (const auto& fb : b)
      found = found || (fa.name == fb.name && fa.member.index() == fb.member.index());
    if (!found) return false;
  }
  return true;
}
static_assert(fieldsHaveTwins(registrationFields, serverFields),
              "every field of a registration must be a field of the server record");

// The server record of a registration: each field of the registration goes
// to the server's field of the same name.
server serverOf(const registration& r) {
  server s;
  for (const auto& from : registrationFields) {
    for (const auto& to : serverFields) {
      if (to.name != from.name) continue;
      std::visit(
          [&](auto src, auto dst) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.*src)>,
                                         std::remove_cvref_t<decltype(s.*dst)>>) {
              s.*dst = r.*src;
            }
          },
          from.member, to.member);
    }
  }
  return s;
}

Result<server> readRegistration(std::string_view body, const std::string& regionIfNone) {
  registration r;
  r.Port = 22;
  HOLT_TRY(decodeBody(body, "server registration", registrationFields, r));
  HOLT_TRY(requireText("name", r.Name));
  HOLT_TRY(requireText("hostname", r.Hostname));
  HOLT_TRY(requireText("host_key", r.HostKey));
  if (r.Name.size() > 255) return fail("name must be at most 255 bytes");
  if (r.DefaultUser.empty()) return fail("default_user is required");
  if (r.DefaultUser.size() > 255) return fail("default_user must be at most 255 bytes");
  if (r.Port < 1 || r.Port > 65535) return fail("port must be between 1 and 65535");
  HOLT_TRY_ASSIGN(auto key, parsePublicKey(r.HostKey, "host_key"));
  r.HostKey = canonicalKeyLine(key.key);
  if (trimSpace(r.Region).empty()) r.Region = regionIfNone;

  // The client's own rules for what may reach OpenSSH.
  HOLT_TRY(checkRegistration(r));
  // Such a text names one machine to one program and another to the next,
  // so one-key-per-address could not hold for it.
  if (isLegacyIPv4Form(r.Hostname)) {
    return fail("invalid hostname " + quote(r.Hostname) +
                ": write an IPv4 address as four decimal numbers 0-255, without leading zeros "
                "or a trailing dot");
  }
  server s = serverOf(r);
  s.HostKeyAlgorithm = key.key.type;
  s.HostKeyFingerprint = fingerprintSHA256(key.key);
  return s;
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
