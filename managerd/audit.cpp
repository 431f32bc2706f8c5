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

Status recordAudit(Store& store, const auditEvent& ev, int64_t at) {
  auditRecord rec;
  auto id = randomHex(12);
  if (!id) return fail(id.error());
  rec.id = *id;
  rec.at = at;
  rec.event = ev.event;
  rec.person = ev.person;
  rec.actor = ev.actor;
  rec.line = auditLine(ev, at);
  std::string logLine = rec.line + "\n";
  std::fwrite(logLine.data(), 1, logLine.size(), stderr);
  if (auto s = store.appendAudit(rec); !s) {
    std::string warn = "holt-manager: audit record not stored: " + s.error().text + "\n";
    std::fwrite(warn.data(), 1, warn.size(), stderr);
    return s;
  }
  return {};
}

}  // namespace holt::managerd
