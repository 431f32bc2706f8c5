// The commands an admin runs against the store that serves: approving
// pairings, settings, people, devices, servers, access rules, access
// requests and the audit trail. Every change goes to the audit trail as the API's do, with
// the actor "admin" of kind admin-command and the OS user that ran it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>

#include "manager/record_fields.h"
#include "managerd/access.h"
#include "managerd/access_report.h"
#include "managerd/audit.h"
#include "managerd/commands.h"
#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/grants.h"
#include "managerd/policy.h"
#include "manager/validate.h"
#include "managerd/digest.h"
#include "managerd/pages.h"
#include "managerd/policy.h"
#include "managerd/random.h"
#include "managerd/retention.h"
#include "managerd/server_records.h"
#include "managerd/service.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt::managerd {

namespace {

void printJSON(json::objectWriter& w) { std::printf("%s\n", w.str().c_str()); }

// Passes the whole line through terminalText and adds the newline itself, so callers give the text
// without one.
void printLine(const std::string& line) { std::printf("%s\n", terminalText(line).c_str()); }

// The actor of every change made here: an admin command, with the OS user
// that ran it.
auditActor commandActor() { return auditActor::adminCommand(osUserName()); }

}  // namespace

// Approves the pairing that shows this code. The store reports what became of it as an outcome,
// and only the approved one reaches the lines that log the event and print the device.
int commandApprove(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  // The reference is bound to the option before parsing and holds what the user typed only after
  // inv.parse has run. The other commands read their options in the same way.
  std::string& owner = inv.flags().String("user", "", "");
  if (int rc = inv.parse(args)) return rc;
  if (inv.args().size() != 1) return usageError("approve takes one pairing code");
  const std::string& code = inv.args()[0];
  // Asking whether the option was given, instead of whether it is empty, makes --user "" fail the
  // name check rather than pass for an approval without a person.
  if (inv.flags().given("user")) {
    if (auto s = checkPersonName(owner); !s) return usageError(s.error().text);
  }
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  int64_t now = unixTime();
  auditRecord audit;
  // The record cannot be written beforehand, because the device's id, its owner and whether a
  // person was made are known only once the store has approved. The callback builds it from the
  // approval, and `audit` keeps a copy for logAudit below.
  auto result = (*store)->approveByCode(code, now, owner,
                                        auditFrom<approval>(
                                            audit,
                                            [](const approval& a) {
                                              return auditEvent{
                                                  "pairing.approved", commandActor(), a.owner, {}}
                                                  .with("by", "command line")
                                                  .with("device", a.dev.ID)
                                                  .with("device_name", a.dev.Name)
                                                  .with("fingerprint", a.dev.Fingerprint)
                                                  .with("new_person", int64_t{a.newPerson});
                                            },
                                            now));
  if (!result) return failure(result.error());
  switch (result->outcome) {
    case approveOutcome::notFound: return failure(makeError("no pairing with code " + code));
    case approveOutcome::expired: return failure(makeError("pairing " + code + " has expired"));
    case approveOutcome::alreadyDone:
      return failure(makeError("pairing " + code + " is already approved"));
    case approveOutcome::keyTaken:
      // No approval took place, so its callback's event does not fit; the refusal gets an event of
      // its own, which holds the code and names no person.
      recordAudit(**store,
                  auditEvent{"pairing.refused", commandActor(), {}, {}}
                      .with("code", code)
                      .with("reason", "the public key already belongs to a device"),
                  now);
      return failure(makeError(ErrorKind::conflict,
                               "pairing " + code +
                                   " is for a public key that another device already holds; "
                                   "holt login on the device makes a new key pair"));
    case approveOutcome::approved: break;
  }
  logAudit(audit);
  std::printf("approved device %s (%s)\n", result->dev.Name.c_str(), result->dev.ID.c_str());
  // A new member has no rules yet, so default-access alone says what it reaches, and the admin is
  // told that at once. The approval already stands here; an error while reading the setting
  // changes the exit code and does not undo it.
  if (result->newPerson) {
    auto stored = (*store)->setting("default-access");
    if (!stored) return failure(stored.error());
    auto withoutRules = defaultAccessOf(*stored);
    if (!withoutRules) return failure(withoutRules.error());
    printLine("new member " + result->owner + " " + newPersonReach(*withoutRules));
  }
  return 0;
}

// Checks and normalizes one setting of the store, then writes it together with its audit record.
// Process options are refused, since they come from the configuration and not from the store.
int commandSet(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  if (int rc = inv.parse(args)) return rc;
  if (inv.args().size() != 2) return usageError("set takes KEY and VALUE");
  const std::string& key = inv.args()[0];
  const storeSetting* setting = findStoreSetting(key);
  if (setting == nullptr) {
    // The name is looked up among the process options only to give a more helpful message; both
    // ways end in a usage error.
    for (const auto& o : processOptions) {
      if (o.name == key) {
        return usageError(key + " is an option of the process, not a setting of the store: put " +
                          key + " = VALUE in the configuration file");
      }
    }
    return usageError("unknown setting " + key);
  }
  // The normalized text is what gets stored, audited and printed. The replay in accessStateAt
  // takes an old value from the event, so the event has to hold the same text as the store.
  auto val = setting->normalize(inv.args()[1]);
  if (!val) return usageError(val.error().text);
  auto store = openAdminStore(inv.config(), true);
  if (!store) return failure(store.error());
  // The record is built before the write, so a failure to build it leaves the setting as it was.
  auto audit = auditRecordOf(
      auditEvent{"setting.changed", commandActor(), {}, {}}.with("key", key).with("value", *val),
      unixTime());
  if (!audit) return failure(audit.error());
  if (auto s = (*store)->setSetting(key, *val, *audit); !s) return failure(s.error());
  logAudit(*audit);
  std::printf("%s = %s\n", key.c_str(), val->c_str());
  return 0;
}

// Shows settings with the place their value comes from: process options from the parsed
// configuration, store settings from the store or their built-in value. With a NAME only the
// matching ones are shown.
int commandGet(const std::vector<std::string>& args) {
  // No store is demanded here, because a process option can be shown without one. The check for
  // --data or --db follows further down, once a store setting is wanted.
  invocation inv({"data", "db"}, needs::nothing);
  bool& asJSON = inv.flags().Bool("json", false, "");
  if (int rc = inv.parse(args)) return rc;
  if (inv.args().size() > 1) return usageError("get takes at most one NAME");
  std::string only = inv.args().empty() ? "" : inv.args()[0];
  // Without a name both halves are shown. With one, each half is on only if its list holds the
  // name, and a name in neither is a usage error.
  bool wantProcess = only.empty();
  for (const auto& o : processOptions) wantProcess = wantProcess || o.name == only;
  bool wantStore = only.empty() || findStoreSetting(only) != nullptr;
  if (!wantProcess && !wantStore) return usageError("unknown setting " + only);

  const managerConfig& cfg = inv.config();
  // Prints one setting in either form. An empty value is kept as it is in JSON and shown as "-" in
  // the text form, where a blank column would be hard to see.
  auto show = [&](std::string_view name, const std::string& value, origin from,
                  const std::string& where) {
    if (asJSON) {
      json::objectWriter w;
      w.text("name", name);
      w.text("value", value);
      w.text("source", originName(from));
      if (!where.empty()) w.text("where", where);
      printJSON(w);
      return;
    }
    std::string source(originName(from));
    if (!where.empty()) source += " " + where;
    printLine(padRight(name, 28) + "  " + padRight(value.empty() ? "-" : value, 32) + "  (" +
              source + ")");
  };
  if (wantProcess) {
    for (const auto& o : processOptions) {
      if (!only.empty() && o.name != only) continue;
      const configValue& v = cfg.get(o.name);
      // The db option may be a URL that carries a password, so it is shown without it in both
      // forms.
      std::string value = o.name == "db" ? withoutPassword(v.value) : v.value;
      show(o.name, value, v.from, v.where);
    }
  }
  if (!wantStore) return 0;
  // Asking for everything without a store still prints the process options first, and then ends
  // with this error.
  if (cfg.value("data").empty() && cfg.value("db").empty()) {
    return usageError(
        "--data DIR or --db URL is required (or data = DIR in the configuration file)");
  }
  auto store = openAdminStore(cfg, false);
  if (!store) return failure(store.error());
  for (const auto& s : storeSettings()) {
    if (!only.empty() && s.name != only) continue;
    auto stored = (*store)->setting(s.name);
    if (!stored) return failure(stored.error());
    if (*stored) {
      show(s.name, **stored, origin::store, {});
    } else {
      // Nothing stored means the built-in value is in force, so that is shown, with its source
      // marked as such.
      show(s.name, std::string(s.builtIn), origin::builtIn, {});
    }
  }
  return 0;
}

// Lists, adds, changes and removes people. Listing returns early; the other verbs share the checks
// for exactly one valid name before they part.
int commandUser(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  std::string& role = inv.flags().String("role", "", "");
  bool& asJSON = inv.flags().Bool("json", false, "");
  if (int rc = inv.parse(args)) return rc;
  if (inv.args().empty()) return usageError("user needs add, set, rm or ls");
  const std::string verb = inv.args()[0];
  std::vector<std::string> rest(inv.args().begin() + 1, inv.args().end());
  auto store = openAdminStore(inv.config(), verb == "add");
  if (!store) return failure(store.error());
  int64_t now = unixTime();
  if (verb == "ls" || verb == "list") {
    if (!rest.empty()) return usageError("user ls takes no name");
    auto people = (*store)->listPeople();
    if (!people) return failure(people.error());
    auto devices = (*store)->listOwnedDevices();
    if (!devices) return failure(devices.error());
    for (const auto& who : *people) {
      int64_t active = 0;
      // The sum adds 1 for each device that is this person's and not revoked: three devices of
      // which one is revoked count as 2.
      for (const auto& d : *devices) active += d.owner == who.name && !d.dev.RevokedAt;
      if (asJSON) {
        json::objectWriter w;
        w.text("name", who.name);
        w.text("role", who.role);
        w.integer("created_at", who.createdAt);
        w.integer("active_devices", active);
        printJSON(w);
      } else {
        std::printf("%s  %s  %lld active device(s)\n", padRight(who.name, 20).c_str(),
                    padRight(who.role, 6).c_str(), static_cast<long long>(active));
      }
    }
    return 0;
  }
  if (rest.size() != 1) return usageError("user " + verb + " takes one NAME");
  const std::string& name = rest[0];
  if (auto s = checkPersonName(name); !s) return usageError(s.error().text);
  if (verb == "add") {
    // A person added without --role becomes a member, so nobody turns into an admin by leaving the
    // option out.
    std::string newRole = role.empty() ? std::string(roleMember) : role;
    if (auto s = checkRole(newRole); !s) return usageError(s.error().text);
    auto audit = auditRecordOf(
        auditEvent{"person.added", commandActor(), name, {}}.with("role", newRole), now);
    if (!audit) return failure(audit.error());
    auto added = (*store)->addPerson({name, newRole, now}, *audit);
    if (!added) return failure(added.error());
    // False means the name is taken. That person keeps its role, and changing it is the work of
    // user set.
    if (!*added) return failure(makeError("person " + name + " exists"));
    logAudit(*audit);
    std::printf("added %s (%s)\n", name.c_str(), newRole.c_str());
    return 0;
  }
  if (verb == "set") {
    // There is no default here as there is for add: the role goes to checkRole as given, so that a
    // forgotten option is refused instead of changing the person to member.
    if (auto s = checkRole(role); !s) return usageError("user set needs --role admin|member");
    auto audit = auditRecordOf(
        auditEvent{"person.changed", commandActor(), name, {}}.with("role", role), now);
    if (!audit) return failure(audit.error());
    auto done = (*store)->setRole(name, role, *audit);
    if (!done) return failure(done.error());
    if (!*done) return failure(makeError("no person " + name));
    logAudit(*audit);
    std::printf("%s is now %s\n", name.c_str(), role.c_str());
    return 0;
  }
  if (verb == "rm" || verb == "remove") {
    auditRecord audit;
    // Removing a person also revokes its devices, and the store finds out which. The event is
    // therefore built from the result, inside the call. The person's rules go with it without
    // events of their own, which accessStateAt allows for when it looks back.
    auto gone = (*store)->removePerson(
        name, now,
        auditFrom<personRemoved>(
            audit,
            [&](const personRemoved& r) {
              return auditEvent{"person.removed", commandActor(), name, {}}.with(
                  "revoked_devices", join(r.revokedDevices, ","));
            },
            now));
    if (!gone) return failure(gone.error());
    if (!gone->found) return failure(makeError("no person " + name));
    logAudit(audit);
    std::printf("removed %s; revoked %zu device(s)\n", name.c_str(), gone->revokedDevices.size());
    return 0;
  }
  return usageError("user needs add, set, rm or ls");
}

// Lists devices, gives one to a person or revokes one. The verb and the number of arguments are
// checked before the store is opened, so a mistyped command fails without touching it.
int commandDevice(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  bool& asJSON = inv.flags().Bool("json", false, "");
  if (int rc = inv.parse(args)) return rc;
  const auto& pos = inv.args();
  if (pos.empty()) return usageError("device needs ls, assign or revoke");
  const std::string verb = pos[0];
  if (verb == "assign" && pos.size() != 3) {
    return usageError("device assign takes DEVICE_ID and NAME");
  }
  if (verb == "revoke" && pos.size() != 2) return usageError("device revoke takes DEVICE_ID");
  if (verb != "ls" && verb != "list" && verb != "assign" && verb != "revoke") {
    return usageError("device needs ls, assign or revoke");
  }
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  int64_t now = unixTime();
  if (verb == "ls" || verb == "list") {
    auto devices = (*store)->listOwnedDevices();
    if (!devices) return failure(devices.error());
    auto people = (*store)->listPeople();
    if (!people) return failure(people.error());
    std::map<std::string, std::string> roles;
    // Collects the roles once, so that the loop below needs no query per device.
    for (const auto& who : *people) roles[who.name] = who.role;
    for (const auto& d : *devices) {
      // For an owner who is not in the list of people, the map yields an empty role, which the
      // text form shows as "-".
      std::string role = d.owner.empty() ? "" : roles[d.owner];
      if (asJSON) {
        json::objectWriter w;
        addRecord(w, deviceFields, d.dev);
        w.text("owner", d.owner);
        w.text("role", role);
        w.boolean("needs_owner", d.owner.empty());
        printJSON(w);
      } else {
        // A time of 0 stands for a device that has not been seen yet.
        std::string seen =
            d.dev.LastSeenAt > 0 ? "last seen " + utcText(d.dev.LastSeenAt) : "never seen";
        printLine(padRight(d.dev.ID, 20) + "  " + padRight(d.dev.Name, 20) + "  " +
                  padRight(d.owner.empty() ? "- (needs owner)" : d.owner, 20) + "  " +
                  padRight(d.dev.Status, 7) + "  " + padRight(role.empty() ? "-" : role, 6) + "  " +
                  seen);
      }
    }
    return 0;
  }
  const std::string& id = pos[1];
  if (verb == "assign") {
    const std::string& name = pos[2];
    // The event names both the device and its new owner. accessStateAt depends on that pair to
    // tell whose device it was at a past time.
    auto audit = auditRecordOf(
        auditEvent{"device.assigned", commandActor(), name, {}}.with("device", id), now);
    if (!audit) return failure(audit.error());
    auto done = (*store)->assignDevice(id, name, *audit);
    if (!done) return failure(done.error());
    // The store gives one answer for a missing device and a missing person, so the message names
    // both.
    if (!*done) return failure(makeError("no device " + id + " or no person " + name));
    logAudit(*audit);
    std::printf("device %s belongs to %s\n", id.c_str(), name.c_str());
    return 0;
  }
  // The device is read first for two reasons: its name and fingerprint go into the event, and a
  // device that was revoked before must be recognized.
  auto target = (*store)->deviceByID(id);
  if (!target) return failure(target.error());
  if (!*target) return failure(makeError(ErrorKind::notFound, "no device " + id));
  // Revoking twice counts as success and writes no second event, so the command can be repeated
  // and the first time of revocation stands.
  if ((*target)->RevokedAt) {
    std::printf("device %s (%s) was revoked already\n", (*target)->Name.c_str(), id.c_str());
    return 0;
  }
  auto owner = (*store)->ownerOf(id);
  if (!owner) return failure(owner.error());
  auto audit = auditRecordOf(auditEvent{"device.revoked", commandActor(), *owner, {}}
                                 .with("by", "command line")
                                 .with("device", id)
                                 .with("device_name", (*target)->Name)
                                 .with("fingerprint", (*target)->Fingerprint),
                             now);
  if (!audit) return failure(audit.error());
  auto done = (*store)->revokeDevice(id, now, *audit);
  if (!done) return failure(done.error());
  // The device was there when it was read above, so this covers one that went away between the
  // read and the write.
  if (!*done) return failure(makeError(ErrorKind::notFound, "no device " + id));
  logAudit(*audit);
  printLine("revoked device " + (*target)->Name + " (" + id + ")");
  return 0;
}

namespace {

// When server `name` last fetched the revocation list, if it ever did.
std::optional<int64_t> lastFetch(const std::map<std::string, int64_t>& times,
                                 const std::string& name) {
  auto it = times.find(name);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

// "never", or how long ago: "42s ago", "3m ago", "5h ago", "2d ago".
std::string fetchAge(std::optional<int64_t> at, int64_t now) {
  if (!at) return "never";
  // A fetch time ahead of this clock would give a negative age; it is shown as "0s ago" instead.
  int64_t s = std::max<int64_t>(0, now - *at);
  // A unit is kept until two of the next are full, so that little precision is lost: 119 gives
  // "119s ago", 120 gives "2m ago", 7199 gives "119m ago", 7200 gives "2h ago" and 172800 gives
  // "2d ago". Division rounds down.
  if (s < 120) return itoa(s) + "s ago";
  if (s < 7200) return itoa(s / 60) + "m ago";
  if (s < 172800) return itoa(s / 3600) + "h ago";
  return itoa(s / 86400) + "d ago";
}

}  // namespace

namespace {

// "a,b", or "-" for nothing.
std::string shownValue(const std::string& v) { return v.empty() ? "-" : v; }

// server set and server rekey: the change checked as a registration is,
// the login user against allowed-users, written and audited in one commit.
// An admin's new host key moves the other servers of the address along.
int changeServerCommand(Store& store, const std::string& name, serverChange change) {
  // One read supplies both settings the change is checked with, allowed-users and the default
  // region.
  auto stored = store.settings();
  if (!stored) return failure(stored.error());
  auto allowed = stored->get("allowed-users");
  auto users = parseAllowedUsers(allowed ? *allowed : "*");
  if (!users) return failure(users.error());
  auto owner = store.serverOwnerOf(name);
  if (!owner) return failure(owner.error());
  // A server without a recorded owner gets an event with an empty person.
  const std::string person = *owner ? (*owner)->person : "";
  const int64_t now = unixTime();
  auditRecord audit;
  // editFor turns the change and the settings into the edit the store applies, and takes `change`
  // over, so it must not be read afterwards. The event is built from the server before and after,
  // which only the store call knows.
  auto done = store.changeServer(
      name, now, editFor(std::move(change), defaultRegion(*stored), *users), true,
      auditFrom<serverChanged>(
          audit,
          [&](const serverChanged& c) {
            return changeEvent(c, commandActor(), person).with("by", "command line");
          },
          now));
  if (!done) return failure(done.error());
  switch (done->result) {
    case serverChanged::outcome::notFound:
      return failure(makeError(ErrorKind::notFound, "no server " + name));
    case serverChanged::outcome::refused:
      // A refusal for invalid input is the user's typing and is reported as a usage error; other
      // refusals are reported as failures.
      if (done->why->is(ErrorKind::invalidInput)) return usageLine(done->why->text);
      return failure(*done->why);
    case serverChanged::outcome::addressHeld:
      return failure(makeError(ErrorKind::conflict,
                               "server " + done->holder.Name + " also holds " +
                                   done->before.Hostname + " port " + itoa(done->before.Port) +
                                   " with a host key that is neither the old nor the new one"));
    // A change that alters nothing succeeds, and returns before logAudit because there is no event
    // to log.
    case serverChanged::outcome::unchanged: printLine("server " + name + " is unchanged"); return 0;
    case serverChanged::outcome::changed: break;
  }
  logAudit(audit);
  // The commands do not mix a new key with other fields: server set passes no key and server rekey
  // passes nothing else. A differing key therefore means rekey, and the list of differences below
  // can be skipped.
  if (done->before.HostKey != done->after.HostKey) {
    printLine("server " + name + " has host key " + done->after.HostKeyFingerprint + " (was " +
              done->before.HostKeyFingerprint + ")" +
              (done->moved.empty() ? "" : "; so have " + join(done->moved, ", ")));
    return 0;
  }
  std::string text = "changed server " + name + ":";
  std::string sep = " ";
  for (const auto& f : differences(done->before, done->after)) {
    // Yields for example "changed server web: FIELD old -> new; FIELD - -> new", where "-" stands
    // for an empty value.
    text += sep + f.field + " " + shownValue(f.before) + " -> " + shownValue(f.after);
    sep = "; ";
  }
  printLine(text);
  return 0;
}

}  // namespace

// Lists, changes, rekeys and removes servers. Options are declared for all verbs together, so the
// checks ahead of the store tie each group to its verb; otherwise server rm --tags x would quietly
// drop the option.
int commandServer(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  bool& asJSON = inv.flags().Bool("json", false, "");
  std::string& tagsOption = inv.flags().String("tags", "", "");
  std::string& regionOption = inv.flags().String("region", "", "");
  std::string& descriptionOption = inv.flags().String("description", "", "");
  std::string& userOption = inv.flags().String("user", "", "");
  std::string& keyOption = inv.flags().String("key", "", "");
  if (int rc = inv.parse(args)) return rc;
  const auto& pos = inv.args();
  if (pos.empty()) return usageError("server needs ls, set, rekey or rm");
  const std::string verb = pos[0];
  bool list = verb == "ls" || verb == "list";
  bool remove = verb == "rm" || verb == "remove";
  bool set = verb == "set";
  bool rekey = verb == "rekey";
  if (!list && !remove && !set && !rekey) return usageError("server needs ls, set, rekey or rm");
  if (list && pos.size() != 1) return usageError("server ls takes no name");
  if (!list && pos.size() != 2) return usageError("server " + verb + " takes one NAME");
  auto& flags = inv.flags();
  // What counts is whether an option was given, not its value, so --description "" is passed on as
  // a change to an empty text.
  bool changes = flags.given("tags") || flags.given("region") || flags.given("description") ||
                 flags.given("user");
  if (changes && !set) {
    return usageError("--tags, --region, --description and --user belong to server set");
  }
  if (flags.given("key") && !rekey) return usageError("--key belongs to server rekey");
  if (set && !changes) {
    return usageError("server set needs --tags, --region, --description or --user");
  }
  if (rekey && !flags.given("key")) return usageError("server rekey needs --key \"TYPE BASE64\"");
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  if (set || rekey) {
    // Fields whose option is absent stay unset, which is how the edit tells "leave it" from "make
    // it empty".
    serverChange change;
    if (flags.given("tags")) change.tags = tagsFromList(tagsOption);
    if (flags.given("region")) change.region = regionOption;
    if (flags.given("description")) change.description = descriptionOption;
    if (flags.given("user")) change.defaultUser = userOption;
    if (rekey) change.hostKey = keyOption;
    return changeServerCommand(**store, pos[1], std::move(change));
  }
  if (list) {
    auto servers = (*store)->listServers();
    if (!servers) return failure(servers.error());
    // The fetch times of all servers come in one read, ahead of the loop; the owner is read per
    // server.
    auto fetched = (*store)->revocationFetchTimes();
    if (!fetched) return failure(fetched.error());
    const int64_t now = unixTime();
    for (const auto& s : *servers) {
      auto owner = (*store)->serverOwnerOf(s.Name);
      if (!owner) return failure(owner.error());
      std::string person = *owner ? (*owner)->person : "";
      std::string byDevice = *owner ? (*owner)->deviceID : "";
      if (asJSON) {
        json::objectWriter w;
        addRecord(w, serverFields, s);
        w.text("registered_by", person);
        w.text("registered_by_device", byDevice);
        w.optionalInteger("revocation_fetched_at", lastFetch(*fetched, s.Name));
        printJSON(w);
        continue;
      }
      // The person comes first, then the device that registered the server when no person is
      // known, then "-".
      std::string by = !person.empty() ? person : !byDevice.empty() ? byDevice : "-";
      // The usual SSH port is left out: port 22 gives "deploy@host" and port 2222 gives
      // "deploy@host:2222".
      std::string address =
          s.DefaultUser + "@" + s.Hostname + (s.Port == 22 ? std::string() : ":" + itoa(s.Port));
      std::string used =
          s.LastConnectedAt ? "last used " + utcText(*s.LastConnectedAt) : "never used";
      // A server registered before bindings takes any certificate for its
      // login until a repeated holt add brings it over.
      std::string unbound = s.Binding.empty() ? "  unbound" : "";
      printLine(padRight(s.Name, 20) + "  " + padRight(address, 32) + "  by " + padRight(by, 20) +
                "  " + padRight(s.Region.empty() ? "-" : s.Region, 10) + "  " + used + "  list " +
                fetchAge(lastFetch(*fetched, s.Name), now) + unbound);
    }
    return 0;
  }
  const std::string& name = pos[1];
  auto srv = (*store)->serverByName(name);
  if (!srv) return failure(srv.error());
  if (!*srv) return failure(makeError(ErrorKind::notFound, "no server " + name));
  // The owner is read before the delete, because the event built during it names the person the
  // server belonged to.
  auto owner = (*store)->serverOwnerOf(name);
  if (!owner) return failure(owner.error());
  int64_t now = unixTime();
  auditRecord audit;
  // The event takes host name and port from the server the store hands over as it deletes, not
  // from the earlier read, which may be out of date by then.
  auto gone = (*store)->deleteServer(
      name, now,
      auditFrom<server>(
          audit,
          [&](const server& s) {
            return auditEvent{"server.deleted", commandActor(), *owner ? (*owner)->person : "", {}}
                .with("by", "command line")
                .with("server", s.Name)
                .with("hostname", s.Hostname)
                .with("port", s.Port);
          },
          now));
  if (!gone) return failure(gone.error());
  // Reached when the server was deleted by someone else after the check above; no event is logged
  // then.
  if (!*gone) return failure(makeError(ErrorKind::notFound, "no server " + name));
  logAudit(audit);
  printLine("removed server " + name);
  return 0;
}

// Adds, removes and lists access rules. The add branch opens the store itself, after checking its
// terms; the other verbs share the one opened below it.
int commandRule(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  std::string& serversOption = inv.flags().String("servers", "", "");
  std::string& loginsOption = inv.flags().String("logins", "", "");
  std::string& userOption = inv.flags().String("user", "", "");
  bool& asJSON = inv.flags().Bool("json", false, "");
  if (int rc = inv.parse(args)) return rc;
  const auto& pos = inv.args();
  if (pos.empty()) return usageError("rule needs add, rm or ls");
  const std::string verb = pos[0];
  int64_t now = unixTime();
  if (verb == "add") {
    if (pos.size() != 2) return usageError("rule add takes one NAME");
    // Both halves must be spelled out, so a rule for all servers or all logins takes a written "*"
    // and cannot come from a forgotten option.
    if (!inv.flags().given("servers") || !inv.flags().given("logins")) {
      return usageError("rule add needs --servers SELECTOR and --logins USERS");
    }
    // The canonical text is what gets stored and recorded, not what was typed. The rest of the
    // program, such as usesLabels with its search for "tag=", reads it in that form.
    auto servers = parseServerSelector(serversOption);
    if (!servers) return usageError(servers.error().text);
    auto logins = parseLogins(loginsOption);
    if (!logins) return usageError(logins.error().text);
    auto store = openAdminStore(inv.config(), false);
    if (!store) return failure(store.error());
    // The id starts out empty and is given when the store adds the rule. That is why the event is
    // built in a callback and the rule is described only afterwards.
    accessRule r{{}, pos[1], *servers, *logins, now};
    auditRecord audit;
    auto added =
        (*store)->addRule(r, auditFrom<accessRule>(
                                 audit,
                                 [](const accessRule& a) {
                                   // The full terms go into this event because the removal records
                                   // just the id. Without them accessStateAt could not rebuild a
                                   // rule that has been removed since.
                                   return auditEvent{"rule.added", commandActor(), a.person, {}}
                                       .with("rule", a.id)
                                       .with("servers", a.servers)
                                       .with("logins", a.logins);
                                 },
                                 now));
    if (!added) return failure(added.error());
    // A rule needs a person who exists; for an unknown name nothing is added or logged.
    if (!*added) return failure(makeError("no person " + r.person));
    logAudit(audit);
    std::printf("added %s for %s\n", describeRule(r).c_str(), r.person.c_str());
    return 0;
  }
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  if (verb == "rm" || verb == "remove") {
    if (pos.size() != 2) return usageError("rule rm takes one RULE_ID");
    const std::string& id = pos[1];
    auditRecord audit;
    auto gone = (*store)->removeRule(
        id,
        auditFrom<accessRule>(
            audit,
            [](const accessRule& r) {
              return auditEvent{"rule.removed", commandActor(), r.person, {}}.with("rule", r.id);
            },
            now));
    if (!gone) return failure(gone.error());
    if (!*gone) return failure(makeError("no rule " + id));
    logAudit(audit);
    std::printf("removed %s\n", id.c_str());
    return 0;
  }
  if (verb == "ls" || verb == "list") {
    // With --user the store returns that person's rules, otherwise those of everybody.
    auto rules = inv.flags().given("user") ? (*store)->rulesOf(userOption) : (*store)->listRules();
    if (!rules) return failure(rules.error());
    for (const auto& r : *rules) {
      if (asJSON) {
        json::objectWriter w;
        w.text("id", r.id);
        w.text("person", r.person);
        w.text("servers", r.servers);
        w.text("logins", r.logins);
        w.integer("created_at", r.createdAt);
        printJSON(w);
      } else {
        std::printf("%s  %s  servers %s  logins %s\n", padRight(r.id, 13).c_str(),
                    padRight(r.person, 20).c_str(), r.servers.c_str(), r.logins.c_str());
      }
    }
    return 0;
  }
  return usageError("rule needs add, rm or ls");
}

// Replaces the admin token or the metrics token with a new random one. The plain token exists here
// and in what this command prints or writes; the store receives its digest.
int commandToken(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  if (int rc = inv.parse(args)) return rc;
  const auto& pos = inv.args();
  if (pos.size() != 1 || (pos[0] != "rotate" && pos[0] != "metrics")) {
    return usageError("token needs rotate or metrics");
  }
  const bool admin = pos[0] == "rotate";
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  auto token = randomToken(32);
  if (!token) return failure(token.error());
  // The event says which of the two was replaced and holds neither the token nor its digest.
  auto audit = auditRecordOf(
      auditEvent{admin ? "admin-token.rotated" : "metrics-token.rotated", commandActor(), {}, {}},
      unixTime());
  if (!audit) return failure(audit.error());
  // Only the digest is stored; every manager of the store checks it per
  // request, so the old token stops working everywhere with this write.
  if (auto s =
          (*store)->setSetting(admin ? adminTokenKey : metricsTokenKey, sha256Hex(*token), *audit);
      !s) {
    return failure(s.error());
  }
  logAudit(*audit);
  std::string note;
  if (admin) {
    // The data directory's file follows, so that it names the token the
    // managers accept, as serve says; other managers' copies go stale.
    const std::string dataDir = inv.config().value("data");
    // A store reached by --db alone may have no data directory. Then, or when the directory does
    // not exist here, no file is written and the token is just printed.
    auto there = dataDir.empty() ? Result<lookup>(lookup::absent) : lookupPath(dataDir);
    if (there && *there == lookup::exists) {
      std::string path = joinPath(dataDir, "admin-token");
      // The file holds the token itself, not the digest, so mode 0600 keeps it readable by its
      // owner alone.
      if (auto s = writeFileAtomic(path, *token + "\n", 0600); !s) return failure(s.error());
      note = "; " + path + " holds it";
    }
    // Notes go to standard error, so that standard output carries nothing but the token and a
    // script can capture it.
    std::fprintf(stderr,
                 "holt-manager: a new admin token replaces the old one on every manager of "
                 "this store%s\n",
                 note.c_str());
  } else {
    std::fprintf(stderr,
                 "holt-manager: a new metrics token replaces the old one on every manager of "
                 "this store; it works only for GET /metrics and is shown only now\n");
  }
  std::printf("%s\n", token->c_str());
  return 0;
}

namespace {

// Unix seconds, YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ, an age (90s, 30m, 12h,
// 7d, 2w), today or yesterday (from 00:00 UTC).
Result<int64_t> parseSince(const std::string& text, int64_t now) {
  // Taking off the remainder leaves 00:00 UTC: for a now of 1000000 the remainder is 49600, so
  // today starts at 950400 and yesterday at 864000.
  if (text == "today") return now - now % 86400;
  if (text == "yesterday") return now - now % 86400 - 86400;
  int64_t n = 0;
  // Reads the leading digits and leaves `end` at the first other character. "7d" gives 7 and "d";
  // "2026-12-01" gives 2026 and "-12-01", which is no unit, so it falls through to the date
  // formats.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Up to about a hundred years, so that no product overflows.
  if (ec == std::errc() && n >= 0 && n <= int64_t{100} * 366 * 86400) {
    std::string_view unit(end, text.data() + text.size() - end);
    // A number without a unit is a point in time in Unix seconds, not an age: "90" is 90 seconds
    // after the epoch, while "90s" is 90 seconds before now.
    if (unit.empty()) return n;
    struct ageUnit {
      std::string_view name;
      int64_t seconds;
    };
    static constexpr ageUnit units[] = {
        {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 7 * 86400}};
    for (const auto& u : units) {
      if (unit == u.name) return now - n * u.seconds;
    }
  }
  std::tm tm{};
  const char* rest = nullptr;
  // A plain date has exactly ten characters, which chooses the format. The time fields start at
  // zero, so a date means its first second.
  if (text.size() == 10) {
    rest = ::strptime(text.c_str(), "%Y-%m-%d", &tm);
  } else {
    rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  }
  // The whole text must be used up, so "2026-12-01x" is refused. timegm reads the fields as UTC,
  // whatever the time zone of the machine.
  if (rest != nullptr && *rest == '\0') return static_cast<int64_t>(::timegm(&tm));
  return fail(ErrorKind::invalidInput,
              "--since " + quote(text) +
                  ": give an age such as 30m, 24h or 7d, a date such as 2026-12-01 (UTC), "
                  "YYYY-MM-DDTHH:MM:SSZ, Unix seconds, today or yesterday");
}

// A value of the audit's text view: bare when it is a plain word, else
// quoted with escapes, so that a name holding a space, "=" or a quote
// cannot pass for another field.
std::string auditValue(std::string_view v) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._:@/+-").find(c) != std::string_view::npos;
  };
  // An empty value is quoted as well, so that it stays visible after its "=".
  if (!v.empty() && std::all_of(v.begin(), v.end(), plain)) return std::string(v);
  return quote(v);
}

// " key=value" for each detail of an audit line (text or integer), in the
// line's order.
std::string auditDetails(const std::string& line) {
  auto keys = json::readObjectKeys(line);
  // A line that cannot be read as an object loses its details; the caller still prints its time,
  // event and actor.
  if (!keys) return {};
  std::string out;
  for (const auto& k : *keys) {
    // These four are printed at the head of the line by commandAudit already.
    if (k == "at" || k == "event" || k == "actor" || k == "person") continue;
    std::string text;
    json::field asText{k, &text};
    // The type of a detail is not known beforehand, so it is tried as text and then as an integer.
    // A value of another kind, such as a list, is left out of the text view; --json still shows
    // it.
    if (!json::readObject(line, "audit record", {&asText, 1})) {
      int64_t n = 0;
      json::field asNumber{k, &n};
      if (!json::readObject(line, "audit record", {&asNumber, 1})) continue;
      out += " " + k + "=" + itoa(n);
      continue;
    }
    out += " " + k + "=" + auditValue(text);
  }
  return out;
}

}  // namespace

// Prints the audit trail, optionally from a time on and for one person.
int commandAudit(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  std::string& sinceOption = inv.flags().String("since", "", "");
  std::string& userOption = inv.flags().String("user", "", "");
  bool& asJSON = inv.flags().Bool("json", false, "");
  if (int rc = inv.parse(args)) return rc;
  if (!inv.args().empty()) return usageError("unexpected argument " + inv.args()[0]);
  std::optional<int64_t> since;
  if (inv.flags().given("since")) {
    auto t = parseSince(sinceOption, unixTime());
    // The error from parseSince already begins with "--since", so it is passed on unchanged.
    if (!t) return usageLine(t.error().text);
    since = *t;
  }
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  auto records = (*store)->listAudit(since, userOption);
  if (!records) return failure(records.error());
  for (const auto& r : *records) {
    if (asJSON) {
      // The stored line goes out as it was written, which keeps members the text view leaves out.
      std::printf("%s\n", r.line.c_str());
      continue;
    }
    printLine(utcText(r.at) + "  " + padRight(r.event, 18) + "  by " + auditValue(r.actor) +
              (r.person.empty() ? "" : " for " + auditValue(r.person)) + ":" +
              auditDetails(r.line));
  }
  return 0;
}

}  // namespace holt::managerd

namespace holt::managerd {

namespace {

// The present state of what decides who reaches server `name`.
Result<accessState> presentAccess(Store& store, const std::string& name) {
  accessState st;
  // The first read that fails ends the function with its error. A server that does not exist is no
  // error here: srv stays empty, and the caller may still find an earlier one in the trail.
  HOLT_TRY_ASSIGN(st.srv, store.serverByName(name));
  HOLT_TRY_ASSIGN(st.people, store.listPeople());
  HOLT_TRY_ASSIGN(st.rules, store.listRules());
  HOLT_TRY_ASSIGN(st.devices, store.listOwnedDevices());
  HOLT_TRY_ASSIGN(st.allowedUsers, store.setting("allowed-users"));
  HOLT_TRY_ASSIGN(st.defaultAccess, store.setting("default-access"));
  // These grants are the ones live now. For a past time accessStateAt throws them away and
  // rebuilds the list from the trail.
  HOLT_TRY_ASSIGN(st.grants, store.liveGrantsFor(name, unixTime()));
  return st;
}

std::string deviceList(const std::vector<device>& devices) {
  if (devices.empty()) return "no live device";
  std::string out;
  for (const auto& d : devices) {
    out += (out.empty() ? "" : ", ") + auditValue(d.Name) + " (" + d.ID + ")";
  }
  return out;
}

// A member of an audit line, "" when absent or not text.
std::string memberOf(const std::string& line, std::string_view key) {
  std::string v;
  json::field f{key, &v};
  if (!json::readObject(line, "audit record", {&f, 1})) return {};
  return v;
}

}  // namespace

// Answers who reaches a server, now or at --at, and with --since also lists its certificates and
// connections from then on. The present state is read in both cases, because a past one is worked
// out backwards from it.
int commandAccess(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  std::string& atOption = inv.flags().String("at", "", "");
  std::string& sinceOption = inv.flags().String("since", "", "");
  bool& asJSON = inv.flags().Bool("json", false, "");
  if (int rc = inv.parse(args)) return rc;
  if (inv.args().size() != 1) return usageError("access takes one SERVER");
  const std::string& name = inv.args()[0];
  const int64_t now = unixTime();
  std::optional<int64_t> at;
  if (inv.flags().given("at")) {
    auto t = parseSince(atOption, now);
    // parseSince words its errors for --since. The first seven characters are cut off and "--at"
    // is put in their place, so its messages must keep beginning with "--since".
    if (!t) return usageLine("--at" + t.error().text.substr(std::string_view("--since").size()));
    at = *t;
  }
  std::optional<int64_t> since;
  if (inv.flags().given("since")) {
    auto t = parseSince(sinceOption, now);
    if (!t) return usageLine(t.error().text);
    since = *t;
  }
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  auto present = presentAccess(**store, name);
  if (!present) return failure(present.error());
  accessState st = std::move(*present);
  const std::string when = at ? "at " + utcText(*at) : std::string("now");
  if (at) {
    // The whole trail is needed, without limit of time or person: accessStateAt looks at what came
    // before the time asked as well as what came after.
    auto trail = (*store)->listAudit(std::nullopt, "");
    if (!trail) return failure(trail.error());
    auto pruned = (*store)->setting(auditPrunedBeforeKey);
    if (!pruned) return failure(pruned.error());
    std::optional<int64_t> prunedBefore;
    // The mark is stored as Unix seconds in decimal text. If it is absent, nothing was pruned, and
    // accessStateAt may take what the trail lacks as not having happened.
    if (*pruned) prunedBefore = std::atoll((*pruned)->c_str());
    st = accessStateAt(name, std::move(st), *trail, *at, prunedBefore);
  }
  // A plain "no server" is right only when nothing is unknown. Otherwise whoMayReach is left to
  // fail with the reasons, since the server may have existed.
  if (st.unknown.empty() && !st.srv) {
    return failure(makeError(ErrorKind::notFound,
                             at ? "no server " + name + " " + when : "no server " + name));
  }
  auto answer = whoMayReach(st, at.value_or(now));
  if (!answer) {
    return failure(makeError(answer.error().kind, "cannot tell who could reach " + name + " " +
                                                      when + ": " + answer.error().text));
  }
  if (asJSON) {
    // One object for each person or ownerless device that reaches the server. When nobody does,
    // JSON output has no line at all.
    for (const auto& g : answer->grants) {
      json::objectWriter w;
      w.text("server", name);
      if (at) w.integer("at", *at);
      w.text("login", answer->login);
      w.text("person", g.person);
      w.text("role", g.role);
      w.text("via", g.via);
      std::vector<std::string> ids;
      for (const auto& d : g.devices) ids.push_back(d.ID);
      w.textList("devices", ids);
      printJSON(w);
    }
  } else {
    printLine(name + " " + when + ": login " + answer->login + ", allowed-users " +
              answer->allowedUsers);
    // In this case whoMayReach returned no grants, so the loop below prints nothing and this line
    // is the whole answer.
    if (!answer->loginAllowed) {
      printLine("allowed-users does not allow login " + answer->login + ": nobody");
    } else if (answer->grants.empty()) {
      printLine("nobody");
    }
    for (const auto& g : answer->grants) {
      std::string who = g.person.empty() ? "- (no owner)" : g.person;
      std::string role = g.person.empty() ? "device" : g.role;
      printLine(padRight(who, 20) + "  " + padRight(role, 6) + "  " + padRight(g.via, 24) + "  " +
                deviceList(g.devices));
    }
  }
  if (!since) return 0;
  // This second read starts at --since and runs to the present, independent of --at, which applies
  // to the answer above alone.
  auto trail = (*store)->listAudit(since, "");
  if (!trail) return failure(trail.error());
  for (const auto& r : *trail) {
    if (r.event != "server.connected" && r.event != "certificate.issued") continue;
    // Events are matched by the server's name, so those of an earlier server that had the same
    // name are listed too.
    if (memberOf(r.line, "server") != name) continue;
    if (asJSON) {
      std::printf("%s\n", r.line.c_str());
      continue;
    }
    bool plain = memberOf(r.line, "use") == "plain-ssh";
    printLine(utcText(r.at) + "  " +
              padRight(r.event == "server.connected" ? "connected" : "certificate", 11) + "  " +
              padRight(auditValue(r.actor), 20) + "  device " + memberOf(r.line, "device") +
              "  as " + memberOf(r.line, "login") + (plain ? "  for plain ssh" : ""));
  }
  return 0;
}

}  // namespace holt::managerd

namespace holt::managerd {

namespace {

// "ends in 42m", "ended", or "" for a request that never had a grant.
std::string grantTime(const accessRequest& r, int64_t now) {
  // An approved request shows at least one second left, even if its end has come by now. Requests
  // in other states give an empty text, which printRequest turns into "-".
  if (r.State == "approved")
    return "ends in " + compactDuration(std::max<int64_t>(1, r.EndsAt - now));
  return "";
}

void printRequest(const accessRequest& r, int64_t now, bool asJSON) {
  if (asJSON) {
    json::objectWriter w;
    addRecord(w, accessRequestFields, r);
    printJSON(w);
    return;
  }
  std::string when = grantTime(r, now);
  // The reason is free text from the person who asked, so it is quoted and comes last, where its
  // length cannot shift the other columns.
  printLine(r.ID + "  " + padRight(r.Person, 20) + "  " + padRight(r.Server, 20) + "  " +
            padRight(r.Login, 12) + "  " + padRight(compactDuration(r.Duration), 5) + "  " +
            padRight(r.State, 8) + "  " + padRight(when.empty() ? "-" : when, 14) + "  " +
            quote(r.Reason));
}

}  // namespace

// Lists access requests, or approves, denies or revokes one. takeRequestStep carries out the three
// steps; this command checks its input beforehand and turns the outcome into a message.
int commandRequest(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::store);
  bool& asJSON = inv.flags().Bool("json", false, "");
  if (int rc = inv.parse(args)) return rc;
  const auto& pos = inv.args();
  static constexpr const char* needsVerb = "request needs ls, approve, deny or revoke";
  if (pos.empty()) return usageError(needsVerb);
  const std::string verb = pos[0];
  const bool list = verb == "ls" || verb == "list";
  // Stays empty for ls. A verb that sets neither this nor `list` is unknown, so past the checks
  // below exactly one of the two holds.
  std::optional<requestStep> step;
  if (verb == "approve") step = requestStep::approve;
  if (verb == "deny") step = requestStep::deny;
  if (verb == "revoke") step = requestStep::revoke;
  if (!list && !step) return usageError(needsVerb);
  if (list && pos.size() != 1) return usageError("request ls takes no arguments");
  if (step && pos.size() != 2) return usageError("request " + verb + " takes one REQUEST_ID");
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  int64_t now = unixTime();
  // Runs ahead of listing and deciding, so that both work on states that are up to date for `now`,
  // and a grant whose end has come is not treated as live.
  if (auto st = endPassedGrants(**store, now); !st) return failure(st.error());
  if (list) {
    auto requests = (*store)->listRequests({});
    if (!requests) return failure(requests.error());
    for (const auto& r : *requests) printRequest(r, now, asJSON);
    return 0;
  }
  const std::string& id = pos[1];
  // A malformed id cannot name a request, so it gets the same answer as a missing one without a
  // lookup.
  if (!isValidRequestID(id)) return failure(makeError("no request " + id));
  if (*step == requestStep::approve) {
    // A grant never reaches past the global policy.
    auto found = (*store)->requestByID(id);
    if (!found) return failure(found.error());
    // A request that is not found is passed over here; takeRequestStep reports it below in the
    // same way as for the other verbs.
    if (*found) {
      auto stored = (*store)->setting("allowed-users");
      if (!stored) return failure(stored.error());
      auto users = parseAllowedUsers(stored->value_or("*"));
      if (!users) return failure(users.error());
      if (!users->allows((*found)->Login)) {
        return failure(makeError("login user " + quote((*found)->Login) +
                                 " is not allowed (allowed: " + users->describe() +
                                 "); deny the request"));
      }
    }
  }
  auto done = takeRequestStep(**store, id, *step, commandActor(), now);
  if (!done) return failure(done.error());
  const accessRequest& r = done->record;
  switch (done->result) {
    case requestDecided::outcome::notFound: return failure(makeError("no request " + id));
    // The record holds the state the request really has, so approving a denied one answers that it
    // is denied and not pending. Revoking needs a live grant instead of a pending request, hence
    // the two endings.
    case requestDecided::outcome::wrongState:
      return failure(
          makeError("request " + id + " is " + r.State +
                    (*step == requestStep::revoke ? ", not a live grant" : ", not pending")));
    case requestDecided::outcome::done: break;
  }
  if (*step == requestStep::approve) {
    printLine("approved " + r.ID + ": " + r.Person + " may log in to " + r.Server + " as " +
              r.Login + " for " + compactDuration(r.Duration));
  } else if (*step == requestStep::deny) {
    printLine("denied " + r.ID);
  } else {
    printLine("ended " + r.ID);
  }
  return 0;
}

}  // namespace holt::managerd
