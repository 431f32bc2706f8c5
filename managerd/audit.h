// The audit trail: every security event (pairing started, approved or
// refused, device revoked or assigned, person or rule changed, server
// registered or deleted, certificate issued, a request refused by policy)
// is written once, as one JSON object on one line, to the store (where
// `holt-manager audit` reads it, whichever manager sharing the database
// wrote it) and to the log on standard error.
//
// The line's members: "at" (Unix seconds), "event", "actor" (who caused
// it: a person's name, "admin" for the admin token or the command line,
// "anonymous" for a caller without credentials, or a device id for a
// device without owner), "actor_kind" (what the actor is: "device",
// "admin-token", "admin-command", "anonymous", or "manager" for what the
// manager does by itself on an admin's setting, named "admin"; a device's id is in
// "actor_device", the OS user who ran an admin command in "os_user"),
// "person" (whom it concerns, when that is a person), and the event's own
// details. Never a token. The names the non-person actors go by are
// reserved: no person is ever named so (managerd/access.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "managerd/store.h"
#include "support/error.h"

namespace holt::managerd {

// Who caused an event, typed: each kind is made by its own function, so a
// person's name never passes for the admin or an anonymous caller.
class auditActor {
 public:
  enum class kind { device, adminToken, adminCommand, anonymous, manager };

  // A device, by its owner's name ("" for a device without owner) and id.
  static auditActor ofDevice(std::string_view person, std::string_view deviceID);
  // The bearer of the admin token (the approval page, /metrics).
  static auditActor adminToken();
  // A holt-manager command, run by this OS user.
  static auditActor adminCommand(std::string_view osUser);
  // A caller without credentials (a pairing start, a wrong admin token).
  static auditActor anonymous();
  // The manager acting by itself on a setting the admins chose (pruning
  // the trail by audit-retention, a grant's end).
  static auditActor manager();

  kind what() const { return kind_; }
  // The "actor" member: the person's name (the device id for a device
  // without owner), "admin" or "anonymous".
  const std::string& name() const { return name_; }
  // "device", "admin-token", "admin-command", "anonymous" or "manager".
  std::string_view kindName() const;
  const std::string& deviceID() const { return detail_; }  // kind device
  const std::string& osUser() const { return detail_; }    // kind adminCommand

 private:
  auditActor(kind k, std::string name, std::string detail)
      : kind_(k), name_(std::move(name)), detail_(std::move(detail)) {}
  kind kind_;
  std::string name_;
  std::string detail_;
};

struct auditEvent {
  std::string event;
  auditActor actor;
  std::string person;
  std::vector<std::pair<std::string, std::variant<std::string, int64_t>>> details;

  auditEvent& with(std::string key, std::string value) {
    details.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  auditEvent& with(std::string key, int64_t value) {
    details.emplace_back(std::move(key), value);
    return *this;
  }
};

// The event as its JSON line (without the line break), members sorted by
// key.
std::string auditLine(const auditEvent& ev, int64_t at);

// Whether audit records also go to the log on standard error: on in the
// manager that serves, off (the default) in the admin commands, which
// print only their own results.
void logAuditRecords(bool on);

// Writes the event to the store and the log. A failure of the store is
// logged and returned; the log line is written either way.
Status recordAudit(Store& store, const auditEvent& ev, int64_t at);

// The event as the store keeps it, with an id of its own, for a caller
// that stores it together with other rows (Store::issueCertificate); the
// caller logs it with logAudit once it is stored.
Result<auditRecord> auditRecordOf(const auditEvent& ev, int64_t at);
void logAudit(const auditRecord& rec);

// For a store method that makes the record of what its change came to
// (auditOf<T>): the record of `event(outcome)`, kept in `kept` for logAudit
// once the change has committed.
template <class T, class F>
auditOf<T> auditFrom(auditRecord& kept, F event, int64_t at) {
  return [&kept, event = std::move(event), at](const T& outcome) -> Result<auditRecord> {
    HOLT_TRY_ASSIGN(kept, auditRecordOf(event(outcome), at));
    return kept;
  };
}

}  // namespace holt::managerd
