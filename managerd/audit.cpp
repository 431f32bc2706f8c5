#include "managerd/audit.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "managerd/random.h"

namespace holt::managerd {

std::string auditLine(const auditEvent& ev, int64_t at) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : ev.details) {
    std::visit([&](const auto& v) { j[key] = v; }, value);
  }
  j["at"] = at;
  j["event"] = ev.event;
  j["actor"] = ev.actor;
  if (!ev.person.empty()) j["person"] = ev.person;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<auditRecord> auditRecordOf(const auditEvent& ev, int64_t at) {
  auditRecord rec;
  HOLT_TRY_ASSIGN(rec.id, randomHex(12));
  rec.at = at;
  rec.event = ev.event;
  rec.person = ev.person;
  rec.actor = ev.actor;
  rec.line = auditLine(ev, at);
  return rec;
}

void logAudit(const auditRecord& rec) {
  std::string logLine = rec.line + "\n";
  std::fwrite(logLine.data(), 1, logLine.size(), stderr);
}

Status recordAudit(Store& store, const auditEvent& ev, int64_t at) {
  HOLT_TRY_ASSIGN(auto rec, auditRecordOf(ev, at));
  logAudit(rec);
  if (auto s = store.appendAudit(rec); !s) {
    std::string warn = "holt-manager: audit record not stored: " + s.error().text + "\n";
    std::fwrite(warn.data(), 1, warn.size(), stderr);
    return s;
  }
  return {};
}

}  // namespace holt::managerd
