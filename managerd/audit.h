// The audit trail: every security event (pairing started, approved or
// refused, device revoked or assigned, person or rule changed, server
// registered or deleted, certificate issued, a request refused by policy)
// is written once, as one JSON object on one line, to the store (where
// `holt-manager audit` reads it, whichever manager sharing the database
// wrote it) and to the log on standard error.
//
// The line's members: "at" (Unix seconds), "event", "actor" (who caused
// it: a person's name, "admin" for the admin token or the command line, or
// a device id for a device without owner), "person" (whom it concerns,
// when that is a person), and the event's own details. Never a token.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "managerd/store.h"
#include "support/error.h"

namespace holt::managerd {

struct auditEvent {
  std::string event;
  std::string actor;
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

// Writes the event to the store and the log. A failure of the store is
// logged and returned; the log line is written either way.
Status recordAudit(Store& store, const auditEvent& ev, int64_t at);

// The event as the store keeps it, with an id of its own, for a caller
// that stores it together with other rows (Store::issueCertificate); the
// caller logs it with logAudit once it is stored.
Result<auditRecord> auditRecordOf(const auditEvent& ev, int64_t at);
void logAudit(const auditRecord& rec);

}  // namespace holt::managerd
