// What an admin person does over the API with its own device's token:
// approving and refusing pairings, people, access rules and settings. The
// router lets only a device whose owner is an admin reach these handlers
// (managerd/service.cpp); every change is audited as that person and
// device, as the admin commands audit theirs as the OS user.
#include <string>
#include <vector>

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/pages.h"
#include "managerd/replies.h"
#include "managerd/routes.h"
#include "manager/record_fields.h"
#include "manager/validate.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt::managerd::api {

namespace {

// The body of both decisions on a pairing. A refusal decodes Person as well but makes no use of
// it.
struct pairingDecision {
  std::string Code;
  std::string Person;
};
// Absent and null members stay empty strings, so the handlers judge a missing code by its
// emptiness.
inline constexpr fieldSpec<pairingDecision> pairingDecisionFields[] = {
    {"code", &pairingDecision::Code}, {"person", &pairingDecision::Person}};

// Shared by two routes: adding a person reads both members, while changing a role takes the name
// from the route and ignores Name.
struct personChange {
  std::string Name;
  std::string Role;
};
inline constexpr fieldSpec<personChange> personChangeFields[] = {{"name", &personChange::Name},
                                                                 {"role", &personChange::Role}};

// Servers and Logins are raw text here; rulesAdd puts them through parseServerSelector and
// parseLogins before a rule is made of them.
struct ruleRequest {
  std::string Person;
  std::string Servers;
  std::string Logins;
};
inline constexpr fieldSpec<ruleRequest> ruleRequestFields[] = {{"person", &ruleRequest::Person},
                                                               {"servers", &ruleRequest::Servers},
                                                               {"logins", &ruleRequest::Logins}};

// Text for every setting, whatever its kind; the setting's own normalize judges it in settingsSet.
struct settingValue {
  std::string Value;
};
inline constexpr fieldSpec<settingValue> settingValueFields[] = {{"value", &settingValue::Value}};

// Pairing codes are short; anything longer names no pairing.
constexpr size_t maxCodeLength = 16;

// The pairing code of a decision, checked: present and short.
Result<std::string> decisionCode(const pairingDecision& d) {
  // Refuses an absent or blank code, so the trimmed text below is not empty.
  HOLT_TRY(requireText("code", d.Code));
  std::string code(trimSpace(d.Code));
  // The code is repeated in error replies and in an audit event, so overlong or hidden text is
  // stopped here, before the store is asked.
  if (code.size() > maxCodeLength || hasHiddenText(code)) {
    return fail(ErrorKind::invalidInput, "code is not a pairing code");
  }
  return code;
}

// "[a,b]" of the objects' JSON.
std::string jsonArray(std::vector<json::objectWriter>& items) {
  // An empty list gives "[]", which is still a valid array for the client.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i].str();
  }
  return out + "]";
}

// Used for the list and for the reply to an added rule, so that both show a rule with the same
// members.
json::objectWriter ruleJSON(const accessRule& r) {
  json::objectWriter w;
  w.text("id", r.id);
  w.text("person", r.person);
  w.text("servers", r.servers);
  w.text("logins", r.logins);
  w.integer("created_at", r.createdAt);
  return w;
}

}  // namespace

// Checks the body, lets the store approve by code and answers by the outcome. Bad input ends in
// 400 before the store is touched, and the states of a pairing become 404, 410 or 409.
httpResponse pairingsApprove(env& e, const call& c) {
  pairingDecision d;
  if (auto s = decodeBody(c.req.body, "pairing approval", pairingDecisionFields, d); !s) {
    return jsonError(400, s.error().text);
  }
  auto code = decisionCode(d);
  if (!code) return jsonError(400, code.error().text);
  std::string owner(trimSpace(d.Person));
  // validPersonName also refuses the names reserved for actors that are
  // not people ("admin", "anonymous", device ids).
  if (!owner.empty()) {
    // An empty owner skips this check and goes to the store as it is, which is why the event and
    // the reply take the name from the store's result and not from this text.
    if (auto s = checkPersonName(owner); !s) return jsonError(400, s.error().text);
  }
  int64_t now = unixTime();
  auditRecord audit;
  // The owner and the device are known only inside the store's call, so the event is built by a
  // callback. It captures by reference and fills `audit`, which is logged further down. The same
  // `now` serves the store and the event, so their times agree.
  auto result =
      e.store.approveByCode(*code, now, owner,
                            auditFrom<approval>(
                                audit,
                                [&](const approval& a) {
                                  return auditEvent{"pairing.approved", actorOf(c), a.owner, {}}
                                      .with("by", "api")
                                      .with("peer", c.req.peer)
                                      .with("device", a.dev.ID)
                                      .with("device_name", a.dev.Name)
                                      .with("fingerprint", a.dev.Fingerprint)
                                      .with("new_person", int64_t{a.newPerson});
                                },
                                now));
  if (!result) return internalError(result.error());
  // Each outcome but approved returns from this switch, so the code below it can count on a device
  // and an owner in the result.
  switch (result->outcome) {
    case approveOutcome::notFound: return jsonError(404, "no pairing with code " + *code);
    case approveOutcome::expired: return jsonError(410, "pairing " + *code + " has expired");
    case approveOutcome::alreadyDone:
      return jsonError(409, "pairing " + *code + " is already approved");
    case approveOutcome::keyTaken:
      // The callback above describes an approval only, so a key clash is recorded as an event of
      // its own. No owner is named in it, because nobody was given the device.
      recordAudit(e.store,
                  auditEvent{"pairing.refused", actorOf(c), {}, {}}
                      .with("code", *code)
                      .with("device_name", result->dev.Name)
                      .with("reason", "the public key already belongs to a device"),
                  now);
      return jsonError(409, "pairing " + *code +
                                " is for a public key that another device already holds; holt "
                                "login on the device makes a new key pair");
    case approveOutcome::approved: break;
  }
  // Comes after the switch, so that no approval is logged for a pairing that was missing, expired
  // or already done.
  logAudit(audit);
  json::objectWriter w;
  w.text("device_id", result->dev.ID);
  w.text("device_name", result->dev.Name);
  w.text("person", result->owner);
  w.boolean("new_person", result->newPerson);
  // What a new person reaches, as the page and approve say it.
  std::string reach;
  // The default applies to people without rules, so it is looked up for a new person only; for
  // someone already known `reach` stays empty. The setting is read from the store at this moment,
  // so the text follows its current value.
  if (result->newPerson) {
    auto stored = e.store.setting("default-access");
    if (!stored) return internalError(stored.error());
    auto withoutRules = defaultAccessOf(*stored);
    if (!withoutRules) return internalError(withoutRules.error());
    reach = newPersonReach(*withoutRules);
  }
  w.text("reach", reach);
  return jsonReply(200, w.str());
}

// The counterpart of pairingsApprove, with the same checks of the code and the same statuses for a
// pairing that is missing, expired or already approved. An approved pairing cannot be refused
// here: it answers 409.
httpResponse pairingsRefuse(env& e, const call& c) {
  pairingDecision d;
  if (auto s = decodeBody(c.req.body, "pairing refusal", pairingDecisionFields, d); !s) {
    return jsonError(400, s.error().text);
  }
  auto code = decisionCode(d);
  if (!code) return jsonError(400, code.error().text);
  int64_t now = unixTime();
  auditRecord audit;
  auto result = e.store.refuseByCode(*code, now,
                                     auditFrom<pairing>(
                                         audit,
                                         [&](const pairing& p) {
                                           // Shares its name with the event of a key clash in
                                           // pairingsApprove; the "reason" tells the two apart.
                                           // The code comes from the stored pairing, not from what
                                           // was typed.
                                           return auditEvent{"pairing.refused", actorOf(c), {}, {}}
                                               .with("by", "api")
                                               .with("code", p.code)
                                               .with("device_name", p.deviceName)
                                               .with("fingerprint", p.fingerprint)
                                               .with("reason", "refused by an admin");
                                         },
                                         now));
  if (!result) return internalError(result.error());
  switch (result->outcome) {
    case refuseOutcome::notFound: return jsonError(404, "no pairing with code " + *code);
    case refuseOutcome::expired: return jsonError(410, "pairing " + *code + " has expired");
    case refuseOutcome::alreadyDone:
      return jsonError(409, "pairing " + *code + " is already approved");
    case refuseOutcome::refused: break;
  }
  logAudit(audit);
  json::objectWriter w;
  // Code and device name are those of the refused pairing, so the admin sees which device was
  // turned away.
  w.text("code", result->refused.code);
  w.text("device_name", result->refused.deviceName);
  w.text("status", "refused");
  return jsonReply(200, w.str());
}

// Gives the people in the order the store lists them, all in one reply.
httpResponse peopleList(env& e, const call&) {
  auto people = e.store.listPeople();
  if (!people) return internalError(people.error());
  std::vector<json::objectWriter> out;
  for (const auto& p : *people) {
    json::objectWriter w;
    w.text("name", p.name);
    w.text("role", p.role);
    w.integer("created_at", p.createdAt);
    out.push_back(std::move(w));
  }
  return jsonReply(200, jsonArray(out));
}

// Adds a person by name, without any device. A name already in use is a conflict and leaves the
// existing person's role alone; peopleSetRole is the way to change that.
httpResponse peopleAdd(env& e, const call& c) {
  personChange p;
  if (auto s = decodeBody(c.req.body, "person", personChangeFields, p); !s) {
    return jsonError(400, s.error().text);
  }
  if (auto s = checkPersonName(p.Name); !s) return jsonError(400, s.error().text);
  // Without a role the person becomes a member. The default passes through checkRole like a role
  // that was sent.
  std::string role = p.Role.empty() ? std::string(roleMember) : p.Role;
  if (auto s = checkRole(role); !s) return jsonError(400, s.error().text);
  int64_t now = unixTime();
  // Everything the event says is known beforehand, so no callback is needed. If the record cannot
  // be built, the request ends before anything is changed.
  auto audit = auditRecordOf(
      auditEvent{"person.added", actorOf(c), p.Name, {}}.with("by", "api").with("role", role), now);
  if (!audit) return internalError(audit.error());
  auto added = e.store.addPerson({p.Name, role, now}, *audit);
  if (!added) return internalError(added.error());
  if (!*added) return jsonError(409, "person " + p.Name + " exists");
  logAudit(*audit);
  json::objectWriter w;
  w.text("name", p.Name);
  w.text("role", role);
  // The same `now` went into the stored person and the audit record, so the reply agrees with
  // both.
  w.integer("created_at", now);
  return jsonReply(201, w.str());
}

// Changes the role of the person named in the route. Unlike peopleAdd there is no default: an
// absent role reaches checkRole as an empty string, so that a forgotten member is not silently
// read as a demotion to member.
httpResponse peopleSetRole(env& e, const call& c) {
  // The first "*" segment of the route; the handler relies on the router having matched one.
  const std::string& name = c.params[0];
  personChange p;
  if (auto s = decodeBody(c.req.body, "person", personChangeFields, p); !s) {
    return jsonError(400, s.error().text);
  }
  if (auto s = checkRole(p.Role); !s) return jsonError(400, s.error().text);
  auto audit = auditRecordOf(
      auditEvent{"person.changed", actorOf(c), name, {}}.with("by", "api").with("role", p.Role),
      unixTime());
  if (!audit) return internalError(audit.error());
  auto done = e.store.setRole(name, p.Role, *audit);
  if (!done) return internalError(done.error());
  // False is the store's word that no such person exists. It is answered before logAudit, so no
  // change is logged for it.
  if (!*done) return jsonError(404, "no person " + name);
  logAudit(*audit);
  json::objectWriter w;
  w.text("name", name);
  w.text("role", p.Role);
  return jsonReply(200, w.str());
}

// Removes a person and reports the devices revoked along with it, whose ids only the store's call
// can tell. The event therefore comes from a callback, as in pairingsApprove.
httpResponse peopleRemove(env& e, const call& c) {
  const std::string& name = c.params[0];
  int64_t now = unixTime();
  auditRecord audit;
  auto gone = e.store.removePerson(name, now,
                                   auditFrom<personRemoved>(
                                       audit,
                                       [&](const personRemoved& r) {
                                         return auditEvent{"person.removed", actorOf(c), name, {}}
                                             .with("by", "api")
                                             .with("revoked_devices", join(r.revokedDevices, ","));
                                       },
                                       now));
  if (!gone) return internalError(gone.error());
  // A missing person is not a store failure: the call succeeds with `found` unset, so both have to
  // be tested, in this order.
  if (!gone->found) return jsonError(404, "no person " + name);
  logAudit(audit);
  json::objectWriter w;
  w.text("name", name);
  // A JSON array here, while the audit event holds the same devices joined by commas.
  w.textList("revoked_devices", gone->revokedDevices);
  return jsonReply(200, w.str());
}

httpResponse rulesList(env& e, const call& c) {
  auto person = c.query.find("person");
  // What counts is whether the key is present, not its value: "?person=" asks for the rules of the
  // empty name and does not fall back to all rules.
  auto rules = person != c.query.end() ? e.store.rulesOf(person->second) : e.store.listRules();
  if (!rules) return internalError(rules.error());
  std::vector<json::objectWriter> out;
  for (const auto& r : *rules) out.push_back(ruleJSON(r));
  return jsonReply(200, jsonArray(out));
}

// Checks the three texts, then lets the store add the rule. Whether the person exists is left to
// addRule, whose false becomes 404.
httpResponse rulesAdd(env& e, const call& c) {
  ruleRequest req;
  if (auto s = decodeBody(c.req.body, "rule", ruleRequestFields, req); !s) {
    return jsonError(400, s.error().text);
  }
  if (auto s = requireText("person", req.Person); !s) return jsonError(400, s.error().text);
  // The parsed selector and logins go into the rule, not the request's text, so the audit event
  // shows them in the form the rule was given.
  auto servers = parseServerSelector(req.Servers);
  if (!servers) return jsonError(400, servers.error().text);
  auto logins = parseLogins(req.Logins);
  if (!logins) return jsonError(400, logins.error().text);
  int64_t now = unixTime();
  // The id is left empty at this point; the event reads it from the rule that addRule hands to the
  // callback.
  accessRule r{{}, req.Person, *servers, *logins, now};
  auditRecord audit;
  auto added = e.store.addRule(r, auditFrom<accessRule>(
                                      audit,
                                      [&](const accessRule& a) {
                                        return auditEvent{"rule.added", actorOf(c), a.person, {}}
                                            .with("by", "api")
                                            .with("rule", a.id)
                                            .with("servers", a.servers)
                                            .with("logins", a.logins);
                                      },
                                      now));
  if (!added) return internalError(added.error());
  if (!*added) return jsonError(404, "no person " + r.person);
  logAudit(audit);
  return jsonReply(201, ruleJSON(r).str());
}

// Removes one rule by its id. The request does not say whose rule it is, so the event takes the
// person from the rule the store hands back.
httpResponse rulesRemove(env& e, const call& c) {
  const std::string& id = c.params[0];
  auditRecord audit;
  auto gone =
      e.store.removeRule(id, auditFrom<accessRule>(
                                 audit,
                                 [&](const accessRule& r) {
                                   return auditEvent{"rule.removed", actorOf(c), r.person, {}}
                                       .with("by", "api")
                                       .with("rule", r.id);
                                 },
                                 unixTime()));
  if (!gone) return internalError(gone.error());
  if (!*gone) return jsonError(404, "no rule " + id);
  logAudit(audit);
  // The id was in the route and the rule is gone, so there is nothing left to tell the client.
  return noContent();
}

httpResponse settingsList(env& e, const call&) {
  auto stored = e.store.settings();
  if (!stored) return internalError(stored.error());
  std::vector<json::objectWriter> out;
  // Walks the table of known settings, not the stored ones, so a setting never stored is listed
  // with its built-in value, and a stored key outside the table does not appear.
  for (const auto& s : storeSettings()) {
    auto value = stored->get(s.name);
    json::objectWriter w;
    w.text("name", s.name);
    w.text("value", value ? *value : std::string(s.builtIn));
    // Tells a stored value that happens to equal the built-in one from a setting that was never
    // stored.
    w.text("source", value ? "store" : "default");
    out.push_back(std::move(w));
  }
  return jsonReply(200, jsonArray(out));
}

// Changes one setting. The key is looked up before the body is read, so an unknown key answers 404
// even when the body is malformed.
httpResponse settingsSet(env& e, const call& c) {
  const std::string& key = c.params[0];
  const storeSetting* setting = findStoreSetting(key);
  if (setting == nullptr) return jsonError(404, "unknown setting " + key);
  settingValue v;
  if (auto s = decodeBody(c.req.body, "setting", settingValueFields, v); !s) {
    return jsonError(400, s.error().text);
  }
  // Checks the value and gives the form to keep: that result, not v.Value, is what gets stored,
  // audited and returned.
  auto value = setting->normalize(v.Value);
  if (!value) return jsonError(400, value.error().text);
  auto audit = auditRecordOf(auditEvent{"setting.changed", actorOf(c), {}, {}}
                                 .with("by", "api")
                                 .with("key", key)
                                 .with("value", *value),
                             unixTime());
  if (!audit) return internalError(audit.error());
  // The value and its audit record are handed over in one call; the event is logged only after
  // that call has succeeded.
  if (auto s = e.store.setSetting(key, *value, *audit); !s) return internalError(s.error());
  logAudit(*audit);
  json::objectWriter w;
  w.text("name", key);
  w.text("value", *value);
  return jsonReply(200, w.str());
}

}  // namespace holt::managerd::api
