/*
 * Lists devices, revokes one, and reports the manager's version. Listing and revoking share one
 * ownership rule: the list drops rows the caller may not manage, while a revocation of such a
 * device is refused. Revoking looks up the device and then its owner before the store is changed.
 */
#include "managerd/routes.h"

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/replies.h"
#include "manager/records.h"
#include "support/json_write.h"

namespace holt::managerd::api {

namespace {

// Whether the caller may see and revoke a device owned by `owner`: an
// admin any, a member its own person's, a device without owner itself.
bool mayManage(const caller& who, const std::string& deviceID, const std::string& owner) {
  if (who.isAdmin() || deviceID == who.dev.ID) return true;
  // A caller's device may have no owner, so who.owner is tested before it is read; such a caller
  // manages only its own device.
  return who.owner && owner == who.owner->name;
}

}  // namespace

httpResponse devicesList(env& e, const call& c) {
  auto list = e.store.listOwnedDevices();
  if (!list) return internalError(list.error());
  std::vector<device> out;
  for (auto& d : *list) {
    if (mayManage(c.who, d.dev.ID, d.owner)) out.push_back(std::move(d.dev));
  }
  return jsonReply(200, encodeJSON(out));
}

httpResponse devicesRevoke(env& e, const call& c) {
  const std::string& id = c.params[0];
  auto target = e.store.deviceByID(id);
  if (!target) return internalError(target.error());
  if (!*target) return jsonError(404, "device not found");
  auto owner = e.store.ownerOf(id);
  if (!owner) return internalError(owner.error());
  if (!mayManage(c.who, id, *owner)) {
    return refused(e, c, "revoke device " + id,
                   "device " + id + " belongs to another person; only an admin may revoke it");
  }
  int64_t now = unixTime();
  // The record is built first because revokeDevice takes it along with the change; logAudit runs
  // only once the store reports success.
  auto audit = auditRecordOf(auditEvent{"device.revoked", actorOf(c), *owner, {}}
                                 .with("by_device", c.who.dev.ID)
                                 .with("device", id)
                                 .with("device_name", (*target)->Name)
                                 .with("fingerprint", (*target)->Fingerprint),
                             now);
  if (!audit) return internalError(audit.error());
  auto done = e.store.revokeDevice(id, now, *audit);
  if (!done) return internalError(done.error());
  // The lookup and the revocation are separate store calls, so the device can still turn out not
  // to be there.
  if (!*done) return jsonError(404, "device not found");
  logAudit(*audit);
  return noContent();
}

httpResponse statusGet(env&, const call&) {
  json::objectWriter w;
  w.text("status", "ok");
  w.text("version", managerVersion);
  return jsonReply(200, w.str());
}

}  // namespace holt::managerd::api
