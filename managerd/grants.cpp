/*
 * Builds the audit events of access requests and hands them to the store through callbacks that
 * take the request concerned. Records are also kept aside here and logged after the store call has
 * succeeded, so the log does not announce a step that failed to be stored.
 */
#include "managerd/grants.h"

#include <string>
#include <vector>

namespace holt::managerd {

auditEvent requestEvent(std::string_view event, const auditActor& actor, const accessRequest& r,
                        std::string_view how) {
  auditEvent ev{std::string(event), actor, r.Person, {}};
  ev.with("request", r.ID)
      .with("device", r.DeviceID)
      .with("server", r.Server)
      .with("login", r.Login);
  // A zero Duration or EndsAt is left out of the event rather than written as 0.
  if (r.Duration != 0) ev.with("duration", r.Duration);
  if (event == "request.created") ev.with("reason", r.Reason);
  if (r.EndsAt != 0) ev.with("ends_at", r.EndsAt);
  if (!how.empty()) ev.with("how", std::string(how));
  return ev;
}

Status endPassedGrants(Store& store, int64_t now) {
  std::vector<auditRecord> records;
  auditOf<accessRequest> audit = [&](const accessRequest& r) -> Result<auditRecord> {
    HOLT_TRY_ASSIGN(
        auto rec,
        auditRecordOf(requestEvent("request.ended", auditActor::manager(), r, "deadline"), now));
    records.push_back(rec);
    return rec;
  };
  auto ended = store.endPassedGrants(now, audit);
  // Records collected before a failure are dropped unlogged.
  if (!ended) return std::unexpected(std::move(ended.error()));
  for (const auto& rec : records) logAudit(rec);
  return {};
}

Result<requestDecided> takeRequestStep(Store& store, std::string_view id, requestStep step,
                                       const auditActor& actor, int64_t now) {
  std::string_view event = step == requestStep::approve ? "request.approved"
                           : step == requestStep::deny  ? "request.denied"
                                                        : "request.ended";
  // A revoke and a passed deadline both give request.ended; this field tells them apart.
  std::string_view how = step == requestStep::revoke ? "revoked" : "";
  auditRecord kept;
  auto out = store.decideRequest(
      id, step, actor.name(), now,
      auditFrom<accessRequest>(
          kept, [&](const accessRequest& r) { return requestEvent(event, actor, r, how); }, now));
  // The call can succeed with an outcome other than done, and then nothing is logged.
  if (out && out->result == requestDecided::outcome::done) logAudit(kept);
  return out;
}

}  // namespace holt::managerd
