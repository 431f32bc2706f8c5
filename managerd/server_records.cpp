/*
 * Turns a client's registration into a checked server record, applies later changes to a stored
 * record, and describes those changes for the audit log. New and changed records pass the same
 * checks, because a change is first laid over a registration rebuilt from the stored record. The
 * route gives the store an edit function made here, so a change is worked out from the record
 * passed to that function. The audit event is then built by comparing the records before and
 * after. No state is kept between calls.
 */
#include "managerd/server_records.h"

#include <type_traits>
#include <variant>

#include "manager/hostaddr.h"
#include "manager/record_fields.h"
#include "manager/validate.h"
#include "managerd/request.h"
#include "support/sshkey.h"
#include "support/text.h"

namespace holt::managerd {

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
// Only this direction is required: a server field without a twin in the registration is left
// behind when changedServer copies back.
static_assert(fieldsHaveTwins(registrationFields, serverFields),
              "every field of a registration must be a field of the server record");

// Copies each field of table `from` to the field of the same name of table
// `to`.
template <class A, size_t N, class B, size_t M>
void copyTwins(const fieldSpec<A> (&from)[N], const A& a, const fieldSpec<B> (&to)[M], B& b) {
  for (const auto& f : from) {
    for (const auto& t : to) {
      if (t.name != f.name) continue;
      std::visit(
          [&](auto src, auto dst) {
            // std::visit compiles this lambda for every pair of member types, including pairs that
            // cannot be assigned, so the test must be made at compile time.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(a.*src)>,
                                         std::remove_cvref_t<decltype(b.*dst)>>) {
              b.*dst = a.*src;
            }
          },
          f.member, t.member);
    }
  }
}

}  // namespace

Result<server> serverFromRegistration(registration r, const std::string& regionIfNone) {
  HOLT_TRY(requireText("name", r.Name));
  HOLT_TRY(requireText("hostname", r.Hostname));
  HOLT_TRY(requireText("host_key", r.HostKey));
  // The limit counts bytes: 128 two-byte UTF-8 characters make 256 and are refused.
  if (r.Name.size() > 255) return fail(ErrorKind::invalidInput, "name must be at most 255 bytes");
  if (r.DefaultUser.empty()) return fail(ErrorKind::invalidInput, "default_user is required");
  if (r.DefaultUser.size() > 255) {
    return fail(ErrorKind::invalidInput, "default_user must be at most 255 bytes");
  }
  if (r.Port < 1 || r.Port > 65535) {
    return fail(ErrorKind::invalidInput, "port must be between 1 and 65535");
  }
  HOLT_TRY_ASSIGN(auto key, parsePublicKey(r.HostKey, "host_key"));
  // The record keeps the line rebuilt from the parsed key, not the client's text; changeEvent
  // compares these lines to recognise a new key.
  r.HostKey = canonicalKeyLine(key.key);
  // A region of blanks counts as none, so a change that sets region to "" puts the server back in
  // the default region.
  if (trimSpace(r.Region).empty()) r.Region = regionIfNone;

  // The client's own rules for what may reach OpenSSH.
  HOLT_TRY(checkRegistration(r));
  // Such a text names one machine to one program and another to the next,
  // so one-key-per-address could not hold for it.
  if (isLegacyIPv4Form(r.Hostname)) {
    return fail(ErrorKind::invalidInput,
                "invalid hostname " + quote(r.Hostname) +
                    ": write an IPv4 address as four decimal numbers 0-255, without leading "
                    "zeros or a trailing dot");
  }
  server s;
  copyTwins(registrationFields, r, serverFields, s);
  // Both values come from the parsed key and are set after the copy, so they always describe the
  // key stored beside them.
  s.HostKeyAlgorithm = key.key.type;
  s.HostKeyFingerprint = fingerprintSHA256(key.key);
  return s;
}

std::vector<std::string> tagsFromList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "a, b,," the starts are 0, 2, 5 and 6, giving "a" and "b"; the last two pieces are empty
  // and dropped. Order and duplicates are kept.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto tag = trimSpace(text.substr(start, comma - start));
    if (!tag.empty()) out.emplace_back(tag);
    start = comma + 1;
  }
  return out;
}

// The whole record is checked again, not just the changed members, so a stored value that no
// longer passes blocks any change that leaves it in place.
Result<server> changedServer(const server& stored, const serverChange& change,
                             const std::string& regionIfNone) {
  registration r;
  copyTwins(serverFields, stored, registrationFields, r);
  // The binding is the stored one, already claimed: it is not checked
  // again as a new claim would be.
  if (change.tags) r.Tags = *change.tags;
  if (change.region) r.Region = *change.region;
  if (change.description) r.Description = *change.description;
  if (change.defaultUser) r.DefaultUser = *change.defaultUser;
  if (change.hostKey) r.HostKey = *change.hostKey;
  HOLT_TRY_ASSIGN(server checked, serverFromRegistration(std::move(r), regionIfNone));
  // Starting from the stored record keeps its name, address, binding and timestamps; only values a
  // change can affect are taken over.
  server out = stored;
  out.Tags = std::move(checked.Tags);
  out.Region = std::move(checked.Region);
  out.Description = std::move(checked.Description);
  out.DefaultUser = std::move(checked.DefaultUser);
  out.HostKey = std::move(checked.HostKey);
  out.HostKeyAlgorithm = std::move(checked.HostKeyAlgorithm);
  out.HostKeyFingerprint = std::move(checked.HostKeyFingerprint);
  return out;
}

// The error kind matters to changeServer: forbidden becomes a refusal, anything else a 400. The
// settings are held by value, but whatever mayHold refers to must outlive the edit.
serverEdit editFor(serverChange change, std::string regionIfNone, userPolicy users,
                   std::function<Status(const server&)> mayHold) {
  return
      [change = std::move(change), regionIfNone = std::move(regionIfNone), users = std::move(users),
       mayHold = std::move(mayHold)](const server& stored) -> Result<server> {
        auto after = changedServer(stored, change, regionIfNone);
        if (!after) return fail(ErrorKind::invalidInput, after.error().text);
        // An unchanged login user is not held against the list, so a server whose user was since
        // disallowed can still get new tags.
        if (after->DefaultUser != stored.DefaultUser && !users.allows(after->DefaultUser)) {
          return fail(ErrorKind::forbidden,
                      "default_user " + quote(after->DefaultUser) +
                          " is not allowed on this manager (allowed: " + users.describe() + ")");
        }
        if (mayHold) {
          if (auto s = mayHold(*after); !s) return fail(ErrorKind::forbidden, s.error().text);
        }
        return after;
      };
}

std::vector<fieldChange> differences(const server& before, const server& after) {
  std::vector<fieldChange> out;
  auto add = [&](std::string field, const std::string& a, const std::string& b) {
    if (a != b) out.push_back({std::move(field), a, b});
  };
  // Tags compare in order, so "a,b" to "b,a" is a change.
  if (before.Tags != after.Tags) {
    out.push_back({"tags", join(before.Tags, ","), join(after.Tags, ",")});
  }
  add("region", before.Region, after.Region);
  add("description", before.Description, after.Description);
  add("default_user", before.DefaultUser, after.DefaultUser);
  add("host_key_fingerprint", before.HostKeyFingerprint, after.HostKeyFingerprint);
  return out;
}

auditEvent changeEvent(const serverChanged& c, auditActor actor, std::string person) {
  const bool rekeyed = c.before.HostKey != c.after.HostKey;
  auditEvent ev{
      rekeyed ? "server.rekeyed" : "server.updated", std::move(actor), std::move(person), {}};
  ev.with("server", c.after.Name).with("hostname", c.after.Hostname).with("port", c.after.Port);
  if (rekeyed) {
    ev.with("old_fingerprint", c.before.HostKeyFingerprint)
        .with("new_fingerprint", c.after.HostKeyFingerprint);
    if (!c.moved.empty()) ev.with("moved", join(c.moved, ","));
    return ev;
  }
  auto changed = differences(c.before, c.after);
  std::vector<std::string> names;
  for (const auto& f : changed) names.push_back(f.field);
  // Moving region from "us" to "us-CA" gives changed=region, old_region=us and new_region=us-CA.
  ev.with("changed", join(names, ","));
  for (const auto& f : changed) ev.with("old_" + f.field, f.before).with("new_" + f.field, f.after);
  return ev;
}

}  // namespace holt::managerd
