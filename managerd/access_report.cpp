/*
 * Rebuilds who could reach one server at a past time, and decides who reaches it in a given state.
 * accessStateAt starts from the present state, splits the audit trail at the time asked, and looks
 * for the last event before and the first event after it to undo later changes. What it cannot
 * settle goes into `unknown` as a sentence. whoMayReach then runs decideAccess over the people and
 * ownerless devices of that state, and refuses to answer while `unknown` holds anything. For a
 * past time the two run in that order; for the present, whoMayReach takes the state as read from
 * the store.
 */
#include "managerd/access_report.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "managerd/clock.h"
#include "managerd/policy.h"
#include "support/json_read.h"
#include "support/text.h"

namespace holt::managerd {

namespace {

// The members of an audit record the replay reads.
struct trailEvent {
  // Members missing from a record keep these defaults, so an event without a rule or device
  // compares as empty text and one without ends_at as 0.
  int64_t at = 0;
  std::string event;
  std::string person;
  std::string role, rule, servers, logins, key, value, device, server, login, region, request;
  bool hasRegion = false;
  int64_t newPerson = 0;
  int64_t endsAt = 0;
};

trailEvent readEvent(const auditRecord& r) {
  trailEvent e;
  e.at = r.at;
  e.event = r.event;
  e.person = r.person;
  std::array<json::field, 13> fields = {{{"role", &e.role},
                                         {"rule", &e.rule},
                                         {"servers", &e.servers},
                                         {"logins", &e.logins},
                                         {"key", &e.key},
                                         {"value", &e.value},
                                         {"device", &e.device},
                                         {"server", &e.server},
                                         {"login", &e.login},
                                         {"region", &e.region},
                                         {"new_person", &e.newPerson},
                                         {"request", &e.request},
                                         {"ends_at", &e.endsAt}}};
  // A member of another type than expected spoils only itself.
  if (!json::readObject(r.line, "audit record", fields)) {
    // Reading the fields one at a time keeps the good ones. A record whose "value" is a number,
    // say, still yields its "key" and "person" here, where the joint read above fails as a whole.
    for (const auto& f : fields) (void)json::readObject(r.line, "audit record", {&f, 1});
  }
  if (auto keys = json::readObjectKeys(r.line)) {
    e.hasRegion = std::find(keys->begin(), keys->end(), "region") != keys->end();
  }
  return e;
}

using eventTest = std::function<bool(const trailEvent&)>;

// Returns the newest matching event, or null. This relies on the trail being oldest first, and the
// pointer goes into the vector passed in, so that vector must not grow while the result is in use.
const trailEvent* lastOf(const std::vector<trailEvent>& events, const eventTest& test) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (test(*it)) return &*it;
  }
  return nullptr;
}

const trailEvent* firstOf(const std::vector<trailEvent>& events, const eventTest& test) {
  for (const auto& e : events) {
    if (test(e)) return &e;
  }
  return nullptr;
}

// An approved pairing makes a person only when new_person is 1; otherwise the device went to
// somebody who existed already.
bool makesPerson(const trailEvent& e) {
  return e.event == "person.added" || (e.event == "pairing.approved" && e.newPerson == 1);
}

bool isPersonEvent(const trailEvent& e, const std::string& name) {
  return e.person == name &&
         (makesPerson(e) || e.event == "person.changed" || e.event == "person.removed");
}

// The end is exclusive: a device created at 50 and revoked at 100 is live at 50 and at 99, but not
// at 100. This agrees with the split of the trail, where an event at the time asked has already
// happened.
bool liveAt(const device& d, int64_t at) {
  return d.CreatedAt <= at && (!d.RevokedAt || *d.RevokedAt > at);
}

bool usesLabels(const accessRule& r) {
  return r.servers.find("tag=") != std::string::npos ||
         r.servers.find("region=") != std::string::npos;
}

}  // namespace

accessState accessStateAt(const std::string& name, accessState now,
                          const std::vector<auditRecord>& trail, int64_t at,
                          std::optional<int64_t> prunedBefore) {
  accessState st = std::move(now);
  st.unknown.clear();
  // The state is returned otherwise as it is now, which is not an answer for that time. The
  // sentence in `unknown` is what stops whoMayReach from using it.
  if (prunedBefore && at < *prunedBefore) {
    st.unknown.push_back("the audit trail was pruned before " + utcText(*prunedBefore) +
                         " (audit-retention), so what changed since " + utcText(at) +
                         " is not all known");
    return st;
  }
  // Without pruning, the trail holds every change: what it does not name
  // never happened.
  const bool whole = !prunedBefore;
  std::vector<trailEvent> before, after;
  // An event in the very second asked about counts as having happened. Both vectors keep the
  // trail's order and stay unchanged from here on, as the pointers from firstOf and lastOf need.
  for (const auto& r : trail) (r.at <= at ? before : after).push_back(readEvent(r));

  // Settings.
  for (auto [key, value] : {std::pair{"allowed-users", &st.allowedUsers},
                            std::pair{"default-access", &st.defaultAccess}}) {
    const std::string_view setting = key;  // a lambda cannot capture a binding in every compiler
    auto changes = [setting](const trailEvent& e) {
      return e.event == "setting.changed" && e.key == setting;
    };
    const trailEvent* later = firstOf(after, changes);
    if (later == nullptr) continue;
    // Example: default-access was set to "none" at 200 and the question is for 150. A change to
    // "all" at 100 gives "all"; with no earlier change and an unpruned trail the value becomes
    // empty, which whoMayReach reads as the built-in.
    if (const trailEvent* was = lastOf(before, changes)) {
      *value = was->value;
    } else if (whole) {
      *value = std::nullopt;
    } else {
      st.unknown.push_back(std::string("the value of ") + key + " before its change at " +
                           utcText(later->at) + " is no longer in the audit trail");
    }
  }

  // Grants: approved by then, ending after it, and not ended (revoked) by
  // then; for the server as registered then.
  st.grants.clear();
  for (const auto& e : before) {
    if (e.event != "request.approved" || e.server != name || e.endsAt <= at) continue;
    if (st.srv && st.srv->CreatedAt > e.at) continue;
    if (lastOf(before, [&e](const trailEvent& x) {
          return x.event == "request.ended" && x.request == e.request;
        }) != nullptr) {
      continue;
    }
    st.grants.push_back({e.person, liveGrant{e.request, e.server, e.login, e.endsAt}});
  }

  // People.
  std::set<std::string> names;
  for (const auto& p : st.people) names.insert(p.name);
  for (const auto& e : after) {
    // Passing the event's own person makes this a test of the event's kind alone. It brings in
    // people who were removed since and so are missing from the present list.
    if (isPersonEvent(e, e.person)) names.insert(e.person);
  }
  std::vector<person> people;
  for (const auto& n : names) {
    auto isHis = [&n](const trailEvent& e) { return isPersonEvent(e, n); };
    auto current = std::find_if(st.people.begin(), st.people.end(),
                                [&n](const person& p) { return p.name == n; });
    const trailEvent* later = firstOf(after, isHis);
    // Nothing happened to this person since, so the present record, or its absence, also holds for
    // the time asked.
    if (later == nullptr) {
      if (current != st.people.end()) people.push_back(*current);
      continue;
    }
    // The last event up to the time asked gives the role. For a person added as member at 10, made
    // admin at 20 and removed at 40, a question for 30 finds the change at 20 and answers admin.
    // createdAt then holds 20, the time of that event.
    if (const trailEvent* was = lastOf(before, isHis)) {
      if (was->event == "person.removed") continue;
      // The pairing event carries no role, and a person made by a pairing starts as a member.
      std::string role = was->event == "pairing.approved" ? std::string(roleMember) : was->role;
      people.push_back({n, role, was->at});
      continue;
    }
    if (makesPerson(*later)) continue;  // came after
    st.unknown.push_back("the role of " + n + " before " + utcText(later->at) +
                         " is not in the audit trail");
  }
  st.people = std::move(people);
  auto personAt = [&st](const std::string& n) {
    return std::any_of(st.people.begin(), st.people.end(),
                       [&n](const person& p) { return p.name == n; });
  };

  // Rules: those of now that are older, and those removed since.
  auto addedAs = [](const std::string& id) {
    return [id](const trailEvent& e) { return e.event == "rule.added" && e.rule == id; };
  };
  std::vector<accessRule> rules;
  for (const auto& r : st.rules) {
    // A rule whose rule.added event lies after the time asked did not exist then.
    if (firstOf(after, addedAs(r.id)) == nullptr) rules.push_back(r);
  }
  std::set<std::string> known;
  for (const auto& r : rules) known.insert(r.id);
  for (const auto& e : after) {
    if (e.event == "rule.removed") {
      // `known` keeps a rule from being listed twice, and a rule that was both added and removed
      // since was not there at the time asked.
      if (known.contains(e.rule) || firstOf(after, addedAs(e.rule)) != nullptr) continue;
      // The removal event names the rule but not its terms, so those come from the event that
      // added it.
      if (const trailEvent* a = lastOf(before, addedAs(e.rule))) {
        rules.push_back({e.rule, a->person, a->servers, a->logins, a->at});
        known.insert(e.rule);
      } else if (personAt(e.person)) {
        st.unknown.push_back("the terms of rule " + e.rule + " of " + e.person + ", removed at " +
                             utcText(e.at) + ", are not in the audit trail");
      }
    } else if (e.event == "person.removed" && personAt(e.person)) {
      // Its rules went with it, unrecorded one by one: those added before
      // the time asked and after any earlier removal of the same name.
      if (!whole) {
        st.unknown.push_back("the rules " + e.person + " had before its removal at " +
                             utcText(e.at) + " may be older than the audit trail");
        continue;
      }
      const trailEvent* gone = lastOf(before, [&e](const trailEvent& x) {
        return x.event == "person.removed" && x.person == e.person;
      });
      for (const auto& a : before) {
        if (a.event != "rule.added" || a.person != e.person || known.contains(a.rule)) continue;
        // Rules added up to an earlier removal of the same name belonged to that earlier person
        // and went with it. With a removal at 100, a rule added at 90 is skipped and one added at
        // 120 is kept.
        if (gone != nullptr && a.at <= gone->at) continue;
        bool removed = std::any_of(before.begin(), before.end(), [&a](const trailEvent& x) {
          return x.event == "rule.removed" && x.rule == a.rule;
        });
        if (removed) continue;
        rules.push_back({a.rule, a.person, a.servers, a.logins, a.at});
        known.insert(a.rule);
      }
    }
  }
  st.rules = std::move(rules);

  // Devices: their own records say when they came and went; an owner
  // changed since is the one the trail names last.
  for (auto& d : st.devices) {
    const std::string id = d.dev.ID;
    auto assigned = [&id](const trailEvent& e) {
      return e.device == id && (e.event == "device.assigned" || e.event == "pairing.approved");
    };
    const trailEvent* later = firstOf(after, [&id](const trailEvent& e) {
      return e.device == id && e.event == "device.assigned";
    });
    // Without a later assignment the present owner stands. A device that was not live then is
    // passed over too, because whoMayReach leaves it out and an unknown owner would block the
    // answer for no gain.
    if (later == nullptr || !liveAt(d.dev, at)) continue;
    if (const trailEvent* was = lastOf(before, assigned)) {
      d.owner = was->person;
    } else {
      st.unknown.push_back("the owner of device " + id + " before " + utcText(later->at) +
                           " is not in the audit trail");
    }
  }

  // The server: the present record when it is as old, else the one a
  // deletion since ended, as its registration recorded it.
  st.serverLabelsKnown = true;
  auto names_it = [&name](const trailEvent& e) { return e.server == name; };
  if (st.srv && st.srv->CreatedAt <= at) {
    const trailEvent* changed = firstOf(
        after, [&](const trailEvent& e) { return names_it(e) && e.event == "server.updated"; });
    if (changed != nullptr) {
      st.unknown.push_back("server " + name + " was changed at " + utcText(changed->at) +
                           "; its record before is not in the audit trail");
    }
    return st;
  }
  st.srv.reset();
  const trailEvent* next = firstOf(after, [&](const trailEvent& e) {
    return names_it(e) && (e.event == "server.registered" || e.event == "server.deleted");
  });
  // The first registration or deletion after the time tells what stood before it: a registration
  // means there was no server of that name, a deletion means there was one.
  if (next == nullptr || next->event == "server.registered") return st;  // none then
  const trailEvent* reg = lastOf(
      before, [&](const trailEvent& e) { return names_it(e) && e.event == "server.registered"; });
  if (reg == nullptr) {
    st.unknown.push_back("server " + name + ", deleted at " + utcText(next->at) +
                         ", was registered before the audit trail says");
    return st;
  }
  server s;
  s.Name = name;
  s.DefaultUser = reg->login;
  s.Region = reg->region;
  s.CreatedAt = reg->at;
  st.srv = std::move(s);
  // The registration's event yields no tags here, so whoMayReach must not judge rules that name
  // tags or regions against this record.
  st.serverLabelsKnown = false;
  return st;
}

Result<accessAnswer> whoMayReach(const accessState& st, int64_t at) {
  if (!st.unknown.empty()) return fail(ErrorKind::notFound, join(st.unknown, "; "));
  if (!st.srv) return fail(ErrorKind::notFound, "no such server");
  const server& srv = *st.srv;
  HOLT_TRY_ASSIGN(auto policy, parseAllowedUsers(st.allowedUsers.value_or("*")));
  HOLT_TRY_ASSIGN(auto withoutRules, parseDefaultAccess(st.defaultAccess.value_or("all")));
  accessAnswer out;
  out.login = srv.DefaultUser;
  out.loginAllowed = policy.allows(srv.DefaultUser);
  out.allowedUsers = policy.describe();
  // The global setting comes before all rules, so a login it refuses leaves the list of grants
  // empty, for admins as well.
  if (!out.loginAllowed) return out;
  std::vector<std::string> unknown;
  for (const auto& p : st.people) {
    caller who;
    who.owner = p;
    for (const auto& r : st.rules) {
      if (r.person == p.name) who.rules.push_back(r);
    }
    for (const auto& [owner, g] : st.grants) {
      if (owner == p.name) who.grants.push_back(g);
    }
    who.withoutRules = withoutRules;
    // Admins are reached by no rule, so missing labels do not matter for them. The loop goes on
    // after noting a person, so that the error at the end names all whose rules cannot be judged.
    if (!st.serverLabelsKnown && !who.isAdmin() &&
        std::any_of(who.rules.begin(), who.rules.end(), usesLabels)) {
      unknown.push_back("the rules of " + p.name + " name tags or regions, and the tags of " +
                        srv.Name + " at that time are not in the audit trail");
      continue;
    }
    auto d = decideAccess(who, srv, srv.DefaultUser);
    if (!d.allowed) continue;
    accessGrant g{p.name, p.role, d.grant, {}};
    // A person who may reach the server is listed even when none of its devices was live, with an
    // empty device list.
    for (const auto& od : st.devices) {
      if (od.owner == p.name && liveAt(od.dev, at)) g.devices.push_back(od.dev);
    }
    out.grants.push_back(std::move(g));
  }
  // Devices without owner (or whose owner is gone) reach what a member
  // without rules does.
  for (const auto& od : st.devices) {
    if (!liveAt(od.dev, at)) continue;
    bool owned = std::any_of(st.people.begin(), st.people.end(),
                             [&od](const person& p) { return p.name == od.owner; });
    if (owned) continue;
    // The caller gets no owner, so it is no admin and has neither rules nor grants; withoutRules
    // alone decides for it.
    caller who;
    who.dev = od.dev;
    who.withoutRules = withoutRules;
    auto d = decideAccess(who, srv, srv.DefaultUser);
    if (d.allowed) out.grants.push_back({"", "", d.grant, {od.dev}});
  }
  if (!unknown.empty()) return fail(ErrorKind::notFound, join(unknown, "; "));
  return out;
}

}  // namespace holt::managerd
