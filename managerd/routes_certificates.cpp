#include "managerd/routes.h"

#include <algorithm>

#include "managerd/audit.h"
#include "managerd/ca.h"
#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/replies.h"
#include "manager/records.h"
#include "platform/fs.h"
#include "support/text.h"

namespace holt::managerd::api {

namespace {

// The name of the server a certificate is asked for, and whether it is for
// plain ssh (the only use a request names; any other value is ignored).
struct wantedCertificate {
  std::string server;
  bool plainSSH = false;
};

Result<wantedCertificate> readCertificateRequest(std::string_view body) {
  certificateRequest req;
  HOLT_TRY(decodeBody(body, "certificate request", certificateRequestFields, req));
  HOLT_TRY(requireText("server", req.Server));
  return wantedCertificate{std::move(req.Server), req.Use == "plain-ssh"};
}

}  // namespace

httpResponse caPublicKeyGet(env& e, const call&) {
  auto key = userCAPublicKey(e.cfg.dataDir);
  if (!key) return internalError(key.error());
  return jsonReply(200, encodeJSON(caPublicKey{*key}));
}

httpResponse certificatesCreate(env& e, const call& c) {
  auto requested = readCertificateRequest(c.req.body);
  if (!requested) return jsonError(400, requested.error().text);
  const std::string& name = requested->server;
  auto srv = e.store.serverByName(name);
  if (!srv) return internalError(srv.error());
  if (!*srv) return jsonError(404, "server not found");
  auto stored = e.store.settings();
  if (!stored) return internalError(stored.error());
  // The policy may have changed since the server was registered.
  auto users = allowedUsers(*stored);
  if (!users) return internalError(users.error());
  if (!users->allows((*srv)->DefaultUser)) {
    managerMetrics().certificateRefused();
    return refused(e, c, "certificate for " + (*srv)->Name,
                   "login user " + quote((*srv)->DefaultUser) + " of server " + (*srv)->Name +
                       " is not allowed (allowed: " + users->describe() + ")");
  }
  auto decision = decideAccess(c.who, **srv, (*srv)->DefaultUser);
  if (!decision.allowed) {
    managerMetrics().certificateRefused();
    return refused(e, c, "certificate for " + (*srv)->Name, decision.refusal);
  }
  auto extensions = effectiveExtensions(stored->get("extensions"), stored->get("permit-pty"));
  if (!extensions) return internalError(extensions.error());
  auto validity = certValidity(*stored);
  if (!validity) return internalError(validity.error());

  int64_t now = unixTime();
  signRequest req;
  req.publicKey = c.who.dev.PublicKey;
  req.identity = c.who.dev.ID + "@" + (*srv)->Name;
  // A bound server's sshd accepts only "LOGIN@BINDING" for LOGIN, so the
  // certificate opens this server as this login and no other; the bare
  // login is never named (a server without the mapping would take it). A
  // server registered before bindings still gets the bare login until it
  // is brought over.
  const std::string& login = (*srv)->DefaultUser;
  req.principal = (*srv)->Binding.empty() ? login : login + "@" + (*srv)->Binding;
  req.validFrom = now - 60;
  req.validTo = now + *validity;
  // Under a grant, the certificate ends with it at the latest.
  if (decision.grantUsed) req.validTo = std::min(req.validTo, decision.grantUsed->endsAt);
  req.extensions = std::move(*extensions);
  // The serial, the certificate's record and its audit record commit
  // together; the certificate is handed out only once they have.
  std::string cert;
  auditRecord audit;
  certificateIssue issue{c.who.dev.ID, (*srv)->Name, req.principal, now, req.validTo, {}};
  auditRecord used;
  if (decision.grantUsed) {
    issue.alsoRecord = [&](uint64_t n) -> Result<auditRecord> {
      accessRequest r;
      r.ID = decision.grantUsed->requestID;
      r.Person = c.who.personName();
      r.DeviceID = c.who.dev.ID;
      r.Server = (*srv)->Name;
      r.Login = login;
      r.EndsAt = decision.grantUsed->endsAt;
      auditEvent ev = requestEvent("request.used", actorOf(c), r);
      ev.with("serial", static_cast<int64_t>(n)).with("valid_before", req.validTo);
      HOLT_TRY_ASSIGN(used, auditRecordOf(ev, now));
      return used;
    };
  }
  auto serial = e.store.issueCertificate(issue, [&](uint64_t n) -> Result<auditRecord> {
    // A client that has gone would never receive it: not issued.
    if (c.req.abandoned && c.req.abandoned()) {
      return fail(ErrorKind::unavailable, "the client closed its connection; not issued");
    }
    req.serial = n;
    HOLT_TRY_ASSIGN(cert, e.cfg.ca->sign(req));
    auto ev = auditEvent{"certificate.issued", actorOf(c), c.who.personName(), {}}
                  .with("device", c.who.dev.ID)
                  .with("serial", static_cast<int64_t>(n))
                  .with("server", (*srv)->Name)
                  .with("login", login)
                  .with("principal", req.principal)
                  .with("valid_after", req.validFrom)
                  .with("valid_before", req.validTo);
    // Fetched by holt cert for plain ssh, whose connections the manager
    // never hears of otherwise.
    if (requested->plainSSH) ev.with("use", "plain-ssh");
    HOLT_TRY_ASSIGN(audit, auditRecordOf(ev, now));
    return audit;
  });
  if (!serial) {
    // Its server deleted or its device revoked while it was being issued.
    if (serial.error().kind == ErrorKind::notFound) return jsonError(404, "server not found");
    if (serial.error().kind == ErrorKind::forbidden) return jsonError(403, "device is revoked");
    return internalError(serial.error());
  }
  logAudit(audit);
  if (decision.grantUsed) logAudit(used);
  certificate out;
  out.Certificate = std::move(cert);
  out.Serial = *serial;
  out.IssuedAt = now;
  out.ExpiresAt = req.validTo;
  out.Principal = login;
  managerMetrics().certificateIssued();
  return jsonReply(200, encodeJSON(out));
}

// The list, to anyone. A fetch that names a registered server
// (?server=NAME) records when that server last fetched: a health signal
// for `holt-manager server ls` and /metrics, not proof, as anyone may
// name any server.
httpResponse revokedKeysGet(env& e, const call& c) {
  int64_t now = unixTime();
  auto krl = e.krl.get(e.store, joinPath(e.cfg.dataDir, "user_ca.pub"), e.cfg.dataDir, now);
  if (!krl) return internalError(krl.error());
  if (auto it = c.query.find("server"); it != c.query.end()) {
    e.fetches.record(e.store, it->second, now);
  }
  httpResponse r;
  r.status = 200;
  r.contentType = "application/octet-stream";
  r.body = std::move(*krl);
  return r;
}

// The script that brings a server under the revocation list, as
// `holt-manager revocation-script` prints it for the manager's public URL;
// with ?server=NAME its fetch names that server.
httpResponse revocationScriptGet(env& e, const call& c) {
  if (e.cfg.publicURL.empty()) return jsonError(503, "the manager has no public URL");
  std::string serverName;
  if (auto it = c.query.find("server"); it != c.query.end()) {
    if (!validServerName(it->second)) return jsonError(400, "server must be a server name");
    serverName = it->second;
  }
  auto refresh = e.store.setting("revocation-refresh");
  if (!refresh) return internalError(refresh.error());
  httpResponse r;
  r.status = 200;
  r.contentType = "text/x-shellscript";
  r.body = revocationSetupScript(e.cfg.publicURL, revocationRefresh(*refresh), serverName,
                                 e.cfg.revocationTrust);
  return r;
}

}  // namespace holt::managerd::api
