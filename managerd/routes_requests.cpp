// Access requests: a device asks for temporary access for its person, reads
// its own requests, and an admin person's device lists, approves, denies
// and ends them (managerd/grants.h).
#include <string>
#include <vector>

#include "managerd/clock.h"
#include "managerd/config.h"
#include "managerd/grants.h"
#include "managerd/replies.h"
#include "managerd/routes.h"
#include "manager/record_fields.h"
#include "manager/validate.h"
#include "support/text.h"

namespace holt::managerd::api {

namespace {

// Pending requests one device may have at once: asking more waits for a
// decision.
constexpr int64_t maxPendingRequests = 10;

// The request named by the route, as the caller may see it: its own
// device's, or any for an admin. None (404) for anything else, so that a
// request's existence is not told to others.
Result<std::optional<accessRequest>> visibleRequest(env& e, const call& c) {
  const std::string& id = c.params.at(0);
  // An id of the wrong form is answered like an unknown one, without asking the store.
  if (!isValidRequestID(id)) return std::optional<accessRequest>();
  HOLT_TRY_ASSIGN(auto r, e.store.requestByID(id));
  if (!r) return r;
  // Returns the same empty result as a missing request, so callers cannot give the two different
  // answers by mistake.
  if (!c.who.isAdmin() && r->DeviceID != c.who.dev.ID) return std::optional<accessRequest>();
  return r;
}

// Shared by approve, deny and revoke. It finds the request, applies the rules for the step, and
// lets takeRequestStep make the change; the checks before that only read.
httpResponse takeStep(env& e, const call& c, requestStep step) {
  int64_t now = unixTime();
  // Grants whose time has passed are ended first, so that the step below is judged against the
  // request's current state and a lapsed grant does not still count as live.
  if (auto st = endPassedGrants(e.store, now); !st) return internalError(st.error());
  auto found = visibleRequest(e, c);
  if (!found) return internalError(found.error());
  // Only an admin person's device gets here (the route's caller check).
  const std::string what = "decision on request " + c.params.at(0);
  if (!*found) return jsonError(404, "request not found");
  const accessRequest& r = **found;
  // Ending access needs neither the second-admin rule nor the login policy, so a revocation skips
  // both and still works after the settings have changed.
  if (step != requestStep::revoke) {
    auto stored = e.store.settings();
    if (!stored) return internalError(stored.error());
    auto second = requestSecondAdmin(*stored);
    if (!second) return internalError(second.error());
    auto people = e.store.listPeople();
    if (!people) return internalError(people.error());
    int64_t admins = 0;
    // Counts the people with the admin role for decisionRefusal: two admins and one member give 2.
    for (const auto& p : *people) admins += p.role == roleAdmin ? 1 : 0;
    if (auto why = decisionRefusal(c.who, r, admins, *second)) return refused(e, c, what, *why);
    if (step == requestStep::approve) {
      // A grant never reaches past the global policy: a login it no longer
      // allows is not granted (and would not be certified anyway).
      auto users = allowedUsers(*stored);
      if (!users) return internalError(users.error());
      // Checked for approval only. A request whose login has since been disallowed can still be
      // denied, which is what the message tells the admin to do.
      if (!users->allows(r.Login)) {
        return refused(e, c, what,
                       "login user " + quote(r.Login) + " is not allowed (allowed: " +
                           users->describe() + "); deny the request");
      }
    }
  }
  // r refers into found, which must stay alive until this call is over.
  auto done = takeRequestStep(e.store, r.ID, step, actorOf(c), now);
  if (!done) return internalError(done.error());
  switch (done->result) {
    case requestDecided::outcome::notFound: return jsonError(404, "request not found");
    case requestDecided::outcome::wrongState:
      // The state may have changed since the request was read above, so the message uses the
      // record returned with the decision, not r.
      return jsonError(409,
                       "request " + r.ID + " is " + done->record.State +
                           (step == requestStep::revoke ? ", not a live grant" : ", not pending"));
    case requestDecided::outcome::done: break;
  }
  return jsonReply(200, encodeJSON(done->record));
}

}  // namespace

// Checks the body, the caller's person, the duration, the server and the login in that order, and
// stores the request only at the end. Malformed values get a plain 400, while a caller without a
// person or a login outside the policy goes through refused.
httpResponse requestsCreate(env& e, const call& c) {
  accessAsk ask;
  if (auto st = decodeBody(c.req.body, "access request", accessAskFields, ask); !st) {
    return jsonError(400, st.error().text);
  }
  if (auto st = requireText("server", ask.Server); !st) return jsonError(400, st.error().text);
  if (!isValidLoginUser(ask.Login)) return jsonError(400, "login must be a plain user name");
  if (auto st = checkRequestReason(ask.Reason); !st) return jsonError(400, st.error().text);
  // A request is made in a person's name, stored in r.Person below, so a device without an owner
  // cannot ask.
  if (!c.who.owner) {
    return refused(e, c, "access request",
                   "device " + c.who.dev.ID +
                       " belongs to no person; an admin assigns it to one first (holt-manager "
                       "device assign)");
  }
  auto stored = e.store.settings();
  if (!stored) return internalError(stored.error());
  auto cap = requestMaxDuration(*stored);
  if (!cap) return internalError(cap.error());
  // Both bounds are inclusive: a duration equal to minRequestDuration or to the cap passes.
  if (ask.Duration < minRequestDuration) {
    return jsonError(400, "a request lasts at least " + compactDuration(minRequestDuration));
  }
  if (ask.Duration > *cap) {
    return jsonError(400, "a request lasts at most " + compactDuration(*cap) +
                              " (the manager's request-max-duration); ask for less");
  }
  auto srv = e.store.serverByName(ask.Server);
  if (!srv) return internalError(srv.error());
  if (!*srv) return jsonError(404, "server not found");
  auto users = allowedUsers(*stored);
  if (!users) return internalError(users.error());
  if (!users->allows(ask.Login)) {
    return refused(e, c, "access request for " + (*srv)->Name,
                   "login user " + quote(ask.Login) + " is not allowed (allowed: " +
                       users->describe() + "); no request can change that");
  }
  // Being allowed by the policy is not enough; the login must also be the server's own. With
  // "deploy" and "root" both allowed and a server whose DefaultUser is "root", asking for "deploy"
  // gets 400.
  if (ask.Login != (*srv)->DefaultUser) {
    return jsonError(400, "server " + (*srv)->Name + " is reached as login user " +
                              quote((*srv)->DefaultUser) + "; ask for that login");
  }
  int64_t now = unixTime();
  accessRequest r;
  r.Person = c.who.personName();
  r.DeviceID = c.who.dev.ID;
  // Takes the name from the stored server record, not the text the client sent.
  r.Server = (*srv)->Name;
  r.Login = ask.Login;
  r.Duration = ask.Duration;
  r.Reason = ask.Reason;
  r.CreatedAt = now;
  auditRecord kept;
  // The store gets the limit along with the request and answers with nothing when it is reached:
  // with 10 requests pending, the eleventh gets 409 and no audit line is logged.
  auto made = e.store.createRequest(
      r, maxPendingRequests,
      auditFrom<accessRequest>(
          kept,
          [&](const accessRequest& a) { return requestEvent("request.created", actorOf(c), a); },
          now));
  if (!made) return internalError(made.error());
  if (!*made) {
    return jsonError(409, "this device has " + itoa(maxPendingRequests) +
                              " pending requests already; wait for an admin's decision");
  }
  logAudit(kept);
  return jsonReply(201, encodeJSON(r));
}

httpResponse requestsList(env& e, const call& c) {
  // Passed grants are ended before the list is read, so it does not show them as live.
  if (auto st = endPassedGrants(e.store, unixTime()); !st) return internalError(st.error());
  bool all = false;
  if (auto it = c.query.find("all"); it != c.query.end()) {
    // Only these two exact words are accepted; "1" or "TRUE" gets 400 rather than being taken as
    // false.
    if (it->second != "true" && it->second != "false") {
      return jsonError(400, "all is true or false");
    }
    all = it->second == "true";
  }
  if (all && !c.who.isAdmin()) {
    return refused(e, c, "every access request", "only an admin lists every access request");
  }
  // An empty device id asks for the requests of all devices, so the admin check above must come
  // first. An admin who leaves out all=true sees just this device's own.
  auto list = e.store.listRequests(all ? std::string_view() : std::string_view(c.who.dev.ID));
  if (!list) return internalError(list.error());
  return jsonReply(200, encodeJSON(*list));
}

// Another device's request and an unknown id give a member the same 404, because visibleRequest
// returns nothing for both.
httpResponse requestsGet(env& e, const call& c) {
  if (auto st = endPassedGrants(e.store, unixTime()); !st) return internalError(st.error());
  auto found = visibleRequest(e, c);
  if (!found) return internalError(found.error());
  if (!*found) return jsonError(404, "request not found");
  return jsonReply(200, encodeJSON(**found));
}

httpResponse requestsApprove(env& e, const call& c) { return takeStep(e, c, requestStep::approve); }
httpResponse requestsDeny(env& e, const call& c) { return takeStep(e, c, requestStep::deny); }
httpResponse requestsRevoke(env& e, const call& c) { return takeStep(e, c, requestStep::revoke); }

}  // namespace holt::managerd::api
