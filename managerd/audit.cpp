/*
 * Turns an event into one JSON line and carries it to the store and, when a process-wide switch is
 * on, to standard error. recordAudit builds the record, logs it, then stores it; a caller that
 * stores the record itself calls auditRecordOf first and logAudit afterwards. Both paths format
 * through auditLine, so the log and the stored record carry the same text.
 */
#include "managerd/audit.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <string_view>
#include <type_traits>
#include <variant>

#include "managerd/random.h"
#include "support/json_write.h"

namespace holt::managerd {

auditActor auditActor::ofDevice(std::string_view person, std::string_view deviceID) {
  return {kind::device, std::string(person.empty() ? deviceID : person), std::string(deviceID)};
}
auditActor auditActor::adminToken() { return {kind::adminToken, "admin", {}}; }
auditActor auditActor::adminCommand(std::string_view osUser) {
  return {kind::adminCommand, "admin", std::string(osUser)};
}
auditActor auditActor::anonymous() { return {kind::anonymous, "anonymous", {}}; }
auditActor auditActor::manager() { return {kind::manager, "admin", {}}; }

std::string_view auditActor::kindName() const {
  switch (kind_) {
    case kind::device: return "device";
    case kind::adminToken: return "admin-token";
    case kind::adminCommand: return "admin-command";
    case kind::anonymous: return "anonymous";
    case kind::manager: return "manager";
  }
  return "anonymous";
}

std::string auditLine(const auditEvent& ev, int64_t at) {
  // A later detail of the same name replaces an earlier one, and the
  // event's own members replace details.
  std::map<std::string_view, const std::variant<std::string, int64_t>*> details;
  // The map holds views and pointers into ev.details, so it must not outlive the event. With
  // "peer" given twice, the second assignment moves the pointer and just the later value is
  // written.
  for (const auto& [key, value] : ev.details) details[key] = &value;
  // Erased whatever the actor's kind: a detail named "os_user" is dropped even on a device's
  // event, so it can't pose as a member written below.
  for (std::string_view own :
       {"at", "event", "actor", "actor_kind", "actor_device", "os_user", "person"}) {
    details.erase(own);
  }
  json::objectWriter w;
  for (const auto& [key, value] : details) {
    std::visit(
        [&, k = key](const auto& v) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, int64_t>) {
            w.integer(k, v);
          } else {
            w.text(k, v);
          }
        },
        *value);
  }
  w.integer("at", at);
  w.text("event", ev.event);
  w.text("actor", ev.actor.name());
  w.text("actor_kind", ev.actor.kindName());
  if (ev.actor.what() == auditActor::kind::device) w.text("actor_device", ev.actor.deviceID());
  if (ev.actor.what() == auditActor::kind::adminCommand) w.text("os_user", ev.actor.osUser());
  if (!ev.person.empty()) w.text("person", ev.person);
  return w.str();
}

Result<auditRecord> auditRecordOf(const auditEvent& ev, int64_t at) {
  auditRecord rec;
  HOLT_TRY_ASSIGN(rec.id, randomHex(12));
  rec.at = at;
  rec.event = ev.event;
  rec.person = ev.person;
  rec.actor = ev.actor.name();
  rec.line = auditLine(ev, at);
  return rec;
}

namespace {
std::atomic<bool> auditToLog{false};
}  // namespace

void logAuditRecords(bool on) { auditToLog = on; }

void logAudit(const auditRecord& rec) {
  if (!auditToLog) return;
  // Line and break go out in one fwrite, so records from several threads don't mix within a line.
  std::string logLine = rec.line + "\n";
  std::fwrite(logLine.data(), 1, logLine.size(), stderr);
}

Status recordAudit(Store& store, const auditEvent& ev, int64_t at) {
  HOLT_TRY_ASSIGN(auto rec, auditRecordOf(ev, at));
  logAudit(rec);
  // The log comes first, so a record the store refuses still reaches standard error when logging
  // is on.
  if (auto s = store.appendAudit(rec); !s) {
    std::string warn = "holt-manager: audit record not stored: " + s.error().text + "\n";
    std::fwrite(warn.data(), 1, warn.size(), stderr);
    return s;
  }
  return {};
}

}  // namespace holt::managerd
