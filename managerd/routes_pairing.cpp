#include "managerd/routes.h"

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/digest.h"
#include "managerd/pages.h"
#include "managerd/replies.h"
#include "managerd/webtext.h"
#include "manager/escape.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "support/text.h"

namespace holt::managerd::api {

httpResponse pairingsStart(env& e, const call& c) {
  auto body = parseObject(c.req.body);
  if (!body) return jsonError(400, body.error().text);
  std::string name, key;
  if (auto s = getString(*body, "device_name", name, true); !s)
    return jsonError(400, s.error().text);
  if (auto s = getString(*body, "public_key", key, true); !s) return jsonError(400, s.error().text);
  name = std::string(trimSpace(name));
  if (name.size() > 200) return jsonError(400, "device_name is too long");
  if (hasHiddenText(name)) return jsonError(400, "device_name must not hold control characters");
  auto parsed = parsePublicKey(key, "public_key");
  if (!parsed) return jsonError(400, parsed.error().text);

  if (auto v = e.limits.pairingStarts.take(c.req.peer); v != clientLimit::verdict::allowed) {
    return tooManyRequests(v == clientLimit::verdict::address
                               ? "too many pairing requests from this address; try again later"
                               : "too many pairing requests from this network; try again later",
                           e.limits.pairingStarts.retryAfter(c.req.peer), false);
  }
  int64_t now = unixTime();
  if (auto purged = e.store.purgeExpiredPairings(now); !purged)
    return internalError(purged.error());
  auto pending = e.store.countPendingPairings(now);
  if (!pending) return internalError(pending.error());
  if (*pending >= maxPendingPairings) {
    httpResponse r = jsonError(503, "too many pairings are waiting for approval; try again later");
    r.headers.emplace_back("Retry-After", itoa(pairingLifetime));
    return r;
  }
  auto p = e.store.createPairing(name, canonicalKeyLine(parsed->key),
                                 fingerprintSHA256(parsed->key), now);
  if (!p) return internalError(p.error());
  recordAudit(e.store,
              auditEvent{"pairing.started", "anonymous", {}, {}}
                  .with("peer", c.req.peer)
                  .with("device_name", name)
                  .with("fingerprint", p->fingerprint)
                  .with("code", p->code),
              now);
  pairingStart out;
  out.PairingID = p->id;
  out.Code = p->code;
  out.ExpiresAt = p->expiresAt;
  out.URL = e.cfg.publicURL + "/pair/" + pathEscape(p->pageID);
  return jsonReply(200, encodeJSON(out));
}

httpResponse pairingsStatus(env& e, const call& c) {
  auto id = c.query.find("id");
  if (id == c.query.end() || id->second.empty()) return jsonError(400, "id is required");
  auto got = e.store.collect(id->second, unixTime());
  if (!got) return internalError(got.error());
  switch (got->st) {
    case collected::state::notFound: return jsonError(404, "pairing not found");
    case collected::state::pending: return jsonReply(200, R"({"status":"pending"})");
    case collected::state::expired: return jsonReply(200, R"({"status":"expired"})");
    case collected::state::consumed:
      return jsonReply(200,
                       "{\"device_id\":" + jsonQuote(got->deviceID) + ",\"status\":\"consumed\"}");
    case collected::state::approved: break;
  }
  pairingStatus out;
  out.Status = "approved";
  out.DeviceID = got->deviceID;
  out.DeviceToken = got->token;
  return jsonReply(200, encodeJSON(out));
}

httpResponse pairPage(env& e, const call& c) {
  auto found = e.store.pairingByPageID(c.params[0]);
  if (!found) return internalError(found.error());
  if (!*found) return pairNotFound();
  return approvalPage(**found);
}

httpResponse pairApprove(env& e, const call& c) {
  if (!sameOrigin(c.req, e.cfg.publicURL)) {
    return htmlPage(403, "Form from another site",
                    "<p>This approval was not sent from the manager's own page. Nothing was "
                    "approved.</p>");
  }
  // Wrong tokens are counted per address and per network; a right one is
  // not.
  auto& guesses = e.limits.tokenGuesses;
  if (guesses.allows(c.req.peer) != clientLimit::verdict::allowed) {
    int wait = guesses.retryAfter(c.req.peer);
    return tooManyRequests("Too many wrong admin tokens. Wait " + itoa(wait) +
                               " seconds and try again, or approve on the manager's machine "
                               "with holt-manager approve.",
                           wait, true);
  }
  auto given = formValue(c.req.body, "admin_token");
  if (!given || e.cfg.adminToken.empty() || !constantTimeEqual(*given, e.cfg.adminToken)) {
    guesses.take(c.req.peer);
    recordAudit(e.store,
                auditEvent{"pairing.refused", "anonymous", {}, {}}
                    .with("peer", c.req.peer)
                    .with("reason", "wrong admin token on the approval page"),
                unixTime());
    return htmlPage(403, "Wrong admin token",
                    "<p>The admin token does not match. Nothing was approved.</p>");
  }
  std::string owner(trimSpace(formValue(c.req.body, "user").value_or("")));
  if (!owner.empty() && !validPersonName(owner)) {
    return htmlPage(
        400, "Invalid person name",
        "<p>" + htmlEscape(checkPersonName(owner).error().text) + ". Nothing was approved.</p>");
  }
  int64_t now = unixTime();
  auto result = e.store.approveByPageID(c.params[0], now, owner);
  if (!result) return internalError(result.error());
  switch (result->outcome) {
    case approveOutcome::notFound: return pairNotFound();
    case approveOutcome::expired:
      return htmlPage(410, "Pairing expired",
                      "<p>This pairing has expired. Start again with <code>holt login</code>.</p>");
    case approveOutcome::alreadyDone:
      return htmlPage(409, "Already approved", "<p>This pairing has already been approved.</p>");
    case approveOutcome::approved: break;
  }
  recordAudit(e.store,
              auditEvent{"pairing.approved", "admin", result->owner, {}}
                  .with("by", "approval page")
                  .with("peer", c.req.peer)
                  .with("device", result->dev.ID)
                  .with("device_name", result->dev.Name)
                  .with("fingerprint", result->dev.Fingerprint)
                  .with("new_person", int64_t{result->newPerson}),
              now);
  return htmlPage(200, "Device approved",
                  "<p>The device <strong>" + htmlEscape(result->dev.Name) + "</strong> (" +
                      htmlEscape(result->dev.ID) + ") is approved for <strong>" +
                      htmlEscape(result->owner) +
                      "</strong>. It finishes enrolling on its own; you can close this "
                      "page.</p>");
}

}  // namespace holt::managerd::api
