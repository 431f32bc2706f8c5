/*
 * Enrols a device through a pairing that an admin approves in the browser. The device posts its
 * name and public key and gets back an id, a code and a page URL. It then polls with the id while
 * the admin opens the URL and submits the form with the admin token. Once the store holds the
 * approval, a poll returns the device's token. The handlers share no state except the store and
 * the rate limits in env, so each step finds its pairing again by id or page id.
 */
#include "managerd/routes.h"

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/digest.h"
#include "managerd/pages.h"
#include "managerd/replies.h"
#include "managerd/webtext.h"
#include "manager/escape.h"
#include "manager/records.h"
#include "manager/validate.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt::managerd::api {

namespace {

// The body of POST /api/pairings/start, checked: a device name without
// hidden text and one plain public key.
struct checkedPairingRequest {
  // Already trimmed, at most 200 bytes, and without control characters.
  std::string name;
  parsedAuthorizedKey key;
};

// Stops at the first problem, and the caller sends that error's text back as a 400. Both fields
// must hold text before either is examined more closely.
Result<checkedPairingRequest> readPairingRequest(std::string_view body) {
  pairingRequest req;
  HOLT_TRY(decodeBody(body, "pairing request", pairingRequestFields, req));
  HOLT_TRY(requireText("device_name", req.DeviceName));
  HOLT_TRY(requireText("public_key", req.PublicKey));
  std::string name(trimSpace(req.DeviceName));
  // Measured after trimming and in bytes, not characters: 200 ASCII letters followed by a newline
  // pass, while 101 two-byte letters make 202 bytes and fail.
  if (name.size() > 200) return fail("device_name is too long");
  if (hasHiddenText(name)) return fail("device_name must not hold control characters");
  HOLT_TRY_ASSIGN(auto key, parsePublicKey(req.PublicKey, "public_key"));
  return checkedPairingRequest{std::move(name), std::move(key)};
}

// {"status": status}, and the device's id once it has been collected.
std::string pairingState(std::string_view status, std::string_view deviceID = {}) {
  // Serves the states that carry no token; an approved pairing is answered through pairingStatus
  // in pairingsStatus instead.
  json::objectWriter w;
  w.text("status", status);
  if (!deviceID.empty()) w.text("device_id", deviceID);
  return w.str();
}

// Why a key cannot enrol a new device, or nothing when it can: the user
// CA's own key (a device holding it would have the CA revoked with it),
// and a key that a device holds, active or revoked (one key, one device,
// for good). The answer is 409, which `holt login` takes as its cue to
// make a new key pair.
Result<std::optional<std::string>> keyRefusal(env& e, const parsedAuthorizedKey& key) {
  // There are two layers of result: the outer error means the store failed, while an inner text is
  // the refusal to show the client. Callers must check them in that order.
  const std::string fingerprint = fingerprintSHA256(key.key);
  // The CA may be absent from the configuration, so the pointer is tested before its fingerprint
  // is compared.
  if (e.cfg.ca != nullptr && fingerprint == e.cfg.ca->fingerprint()) {
    return std::optional<std::string>(
        "public_key is the manager's user CA key; a device needs "
        "a key pair of its own");
  }
  HOLT_TRY_ASSIGN(auto use, e.store.keyUseOf(fingerprint));
  switch (use) {
    case keyUse::free: return std::optional<std::string>();
    case keyUse::active:
      return std::optional<std::string>(
          "public_key already belongs to an enrolled device; a new device needs a new key pair");
    case keyUse::revoked:
      return std::optional<std::string>(
          "public_key belongs to a revoked device and never enrols again; make a new key pair");
  }
  return std::optional<std::string>();
}

}  // namespace

// The checks run from cheap to costly: the body, the rate limit, the key, then room for one more
// pairing. Nothing is created until all of them pass, and a malformed body gets its 400 before the
// rate limit is touched.
httpResponse pairingsStart(env& e, const call& c) {
  auto req = readPairingRequest(c.req.body);
  if (!req) return jsonError(400, req.error().text);
  const std::string& name = req->name;
  const parsedAuthorizedKey& key = req->key;

  // Calling take counts this attempt as well as judging it, so it must run once per request. The
  // verdict tells whether the single address or its whole network ran out, and the message follows
  // it.
  if (auto v = e.limits.pairingStarts.take(c.req.peer); v != clientLimit::verdict::allowed) {
    return tooManyRequests(v == clientLimit::verdict::address
                               ? "too many pairing requests from this address; try again later"
                               : "too many pairing requests from this network; try again later",
                           e.limits.pairingStarts.retryAfter(c.req.peer), false);
  }
  int64_t now = unixTime();
  auto refusal = keyRefusal(e, key);
  if (!refusal) return internalError(refusal.error());
  if (*refusal) {
    // No pairing exists at this point, so the event names the peer, the device name and the
    // fingerprint, the only facts known about the attempt.
    recordAudit(e.store,
                auditEvent{"pairing.refused", auditActor::anonymous(), {}, {}}
                    .with("peer", c.req.peer)
                    .with("device_name", name)
                    .with("fingerprint", fingerprintSHA256(key.key))
                    .with("reason", **refusal),
                now);
    return jsonError(409, **refusal);
  }
  // Expired pairings are cleared before the count, so that they do not take up places under
  // maxPendingPairings.
  if (auto purged = e.store.purgeExpiredPairings(now); !purged)
    return internalError(purged.error());
  auto pending = e.store.countPendingPairings(now);
  if (!pending) return internalError(pending.error());
  // The limit itself is already full: when the count equals maxPendingPairings, the next start
  // gets 503.
  if (*pending >= maxPendingPairings) {
    httpResponse r = jsonError(503, "too many pairings are waiting for approval; try again later");
    r.headers.emplace_back("Retry-After", itoa(pairingLifetime));
    return r;
  }
  auditRecord audit;
  // The event is built in a callback because the code exists only once the store has made the
  // pairing. auditFrom fills the local audit record, which must therefore outlive the call and is
  // logged only after success.
  auto p = e.store.createPairing(name, canonicalKeyLine(key.key), fingerprintSHA256(key.key), now,
                                 auditFrom<pairing>(
                                     audit,
                                     [&](const pairing& made) {
                                       return auditEvent{
                                           "pairing.started", auditActor::anonymous(), {}, {}}
                                           .with("peer", c.req.peer)
                                           .with("device_name", name)
                                           .with("fingerprint", made.fingerprint)
                                           .with("code", made.code);
                                     },
                                     now));
  if (!p) return internalError(p.error());
  logAudit(audit);
  pairingStart out;
  out.PairingID = p->id;
  out.Code = p->code;
  out.ExpiresAt = p->expiresAt;
  // The link carries pageID, not id. The id is what pairingsStatus accepts for handing out the
  // token, so it goes only to the device that started the pairing.
  out.URL = e.cfg.publicURL + "/pair/" + pathEscape(p->pageID);
  return jsonReply(200, encodeJSON(out));
}

// Polled by the device with the id from pairingsStart. Expired and consumed are answered with 200
// and a status word, so the client reads the body to learn the outcome; only an unknown id is a
// 404.
httpResponse pairingsStatus(env& e, const call& c) {
  auto id = c.query.find("id");
  if (id == c.query.end() || id->second.empty()) return jsonError(400, "id is required");
  auto got = e.store.collect(id->second, unixTime());
  if (!got) return internalError(got.error());
  switch (got->st) {
    case collected::state::notFound: return jsonError(404, "pairing not found");
    case collected::state::pending: return jsonReply(200, pairingState("pending"));
    case collected::state::expired: return jsonReply(200, pairingState("expired"));
    case collected::state::consumed: return jsonReply(200, pairingState("consumed", got->deviceID));
    // The one state that leaves the switch, and the only answer with the token. A poll that finds
    // the pairing consumed gets just the device id.
    case collected::state::approved: break;
  }
  pairingStatus out;
  out.Status = "approved";
  out.DeviceID = got->deviceID;
  out.DeviceToken = got->token;
  return jsonReply(200, encodeJSON(out));
}

// Shows the pairing to the admin without changing it. The default-access setting is read as well,
// so the page can take into account what applies without rules.
httpResponse pairPage(env& e, const call& c) {
  auto found = e.store.pairingByPageID(c.params[0]);
  if (!found) return internalError(found.error());
  if (!*found) return pairNotFound();
  auto stored = e.store.setting("default-access");
  if (!stored) return internalError(stored.error());
  auto withoutRules = defaultAccessOf(*stored);
  if (!withoutRules) return internalError(withoutRules.error());
  return approvalPage(**found, *withoutRules);
}

// Checks the form's origin, then the token, then the person's name, and only then touches the
// pairing. Each early return leaves the pairing unapproved.
httpResponse pairApprove(env& e, const call& c) {
  if (!sameOrigin(c.req, e.cfg.publicURL)) {
    return htmlPage(403, "Form from another site",
                    "<p>This approval was not sent from the manager's own page. Nothing was "
                    "approved.</p>");
  }
  // The right token is always answered: it cannot be guessed, so a lockout
  // would only let an attacker on the same address (or behind the same
  // proxy) shut the admin out. Wrong ones are counted per address and per
  // network, and refused without comparing once the count runs out.
  auto given = formValue(c.req.body, "admin_token");
  // Three results are possible: an error when the check itself failed, false for a wrong token,
  // true for the right one. A form without the field is checked as an empty token.
  auto right = adminTokenUsed(e, c, given.value_or(""), "approval page");
  if (!right) return internalError(right.error());
  if (!*right) {
    auto& guesses = e.limits.tokenGuesses;
    // Called only on this branch, so a right token uses up none of the allowed guesses. The audit
    // event below is recorded whether or not the caller is slowed.
    const bool slowed = guesses.take(c.req.peer) != clientLimit::verdict::allowed;
    recordAudit(e.store,
                auditEvent{"pairing.refused", auditActor::anonymous(), {}, {}}
                    .with("peer", c.req.peer)
                    .with("reason", "wrong admin token on the approval page"),
                unixTime());
    if (slowed) {
      int wait = guesses.retryAfter(c.req.peer);
      return tooManyRequests("Too many wrong admin tokens. Wait " + itoa(wait) +
                                 " seconds and try again, or approve on the manager's machine "
                                 "with holt-manager approve.",
                             wait, true);
    }
    return htmlPage(403, "Wrong admin token",
                    "<p>The admin token does not match. Nothing was approved.</p>");
  }
  // A blank name is let through and handed to the store as it is; only a name that was filled in
  // must be valid.
  std::string owner(trimSpace(formValue(c.req.body, "user").value_or("")));
  // validPersonName also refuses the names reserved for actors that are
  // not people ("admin", "anonymous", device ids).
  if (!owner.empty() && !validPersonName(owner)) {
    return htmlPage(
        400, "Invalid person name",
        "<p>" + htmlEscape(checkPersonName(owner).error().text) + ". Nothing was approved.</p>");
  }
  int64_t now = unixTime();
  auditRecord audit;
  auto result = e.store.approveByPageID(
      c.params[0], now, owner,
      auditFrom<approval>(
          audit,
          [&](const approval& a) {
            // The owner comes from the approval the store made rather than from the form, whose
            // field may be blank.
            return auditEvent{"pairing.approved", auditActor::adminToken(), a.owner, {}}
                .with("by", "approval page")
                .with("peer", c.req.peer)
                .with("device", a.dev.ID)
                .with("device_name", a.dev.Name)
                .with("fingerprint", a.dev.Fingerprint)
                .with("new_person", int64_t{a.newPerson});
          },
          now));
  if (!result) return internalError(result.error());
  switch (result->outcome) {
    case approveOutcome::notFound: return pairNotFound();
    case approveOutcome::expired:
      return htmlPage(410, "Pairing expired",
                      "<p>This pairing has expired. Start again with <code>holt login</code>.</p>");
    case approveOutcome::alreadyDone:
      return htmlPage(409, "Already approved", "<p>This pairing has already been approved.</p>");
    case approveOutcome::keyTaken:
      // keyRefusal looked at the key when the pairing started, but a device may have gained that
      // key since, so the store can still refuse here. The approval's own audit record does not
      // apply, and a separate refusal is recorded.
      recordAudit(e.store,
                  auditEvent{"pairing.refused", auditActor::adminToken(), {}, {}}
                      .with("peer", c.req.peer)
                      .with("device_name", result->dev.Name)
                      .with("reason", "the public key already belongs to a device"),
                  now);
      return htmlPage(409, "Key already enrolled",
                      "<p>Another device already holds this device's public key. Nothing was "
                      "approved; <code>holt login</code> on the device makes a new key pair.</p>");
    case approveOutcome::approved: break;
  }
  // Reached only for an approved outcome, since the other cases return above; an approval that did
  // not happen is thus never logged as one.
  logAudit(audit);
  // The device name came from an unauthenticated request, so it is escaped before it goes into the
  // HTML, as are the id and the owner.
  return htmlPage(200, "Device approved",
                  "<p>The device <strong>" + htmlEscape(result->dev.Name) + "</strong> (" +
                      htmlEscape(result->dev.ID) + ") is approved for <strong>" +
                      htmlEscape(result->owner) +
                      "</strong>. It finishes enrolling on its own; you can close this "
                      "page.</p>");
}

}  // namespace holt::managerd::api
