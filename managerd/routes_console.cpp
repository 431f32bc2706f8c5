// The console: the manager's state in a browser, for admin people, signed
// in from their own enrolled device. `holt console` asks for a one-time
// link (POST /api/console/link, an admin person's device token); the link
// starts a session kept as a digest and carried by a cookie the page's
// scripts cannot read and other sites cannot send. Every page and form
// goes through admitConsole, which checks the session on each request;
// every action goes through the same handler the API route of that action
// runs, as the session's admin person and device, so it changes the store
// and writes the audit trail exactly as that route does.
#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "managerd/audit.h"
#include "managerd/clock.h"
#include "managerd/digest.h"
#include "managerd/pages.h"
#include "managerd/random.h"
#include "managerd/replies.h"
#include "managerd/routes.h"
#include "managerd/webtext.h"
#include "manager/escape.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/text.h"

namespace holt::managerd::api {

namespace {

// The cookie: "__Host-" keeps it to this host, https and the path "/".
constexpr std::string_view cookieName = "__Host-holt-console";
// Lines on one page of a paged list.
constexpr size_t pageSize = 100;
// Sign-in codes are 22 characters; anything much longer is none.
constexpr size_t maxCodeLength = 64;

// The form token of a session: derived from the session's secret, so it is
// kept nowhere and means nothing without the cookie.
std::string formTokenOf(std::string_view sessionID) {
  // The fixed first line keeps this hash apart from sha256Hex(id), the digest that admitConsole
  // looks sessions up by, so having that digest does not give the form token. Changing the text
  // makes the forms in pages already open fail the token check.
  return sha256Hex("holt console form\n" + std::string(sessionID));
}

// The value of cookie `name` in a Cookie header, or "".
std::string cookieValue(std::string_view header, std::string_view name) {
  // Takes one pair per turn and returns the first whose name matches. For "a=1; b=2" and the name
  // "b", the first turn reads "a=1", and the second trims " b=2" and returns "2". A pair without
  // "=" is skipped.
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = trimASCIISpace(header.substr(0, semi));
    // After the last pair there is no semicolon left; the header becomes empty, which ends the
    // loop.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
  }
  return {};
}

// Browsers take a "__Host-" cookie only with Secure, Path=/ and no Domain, so these attributes
// must stay as they are. Sign-out passes an empty value and an age of 0, which makes the browser
// drop the cookie at once.
std::string sessionCookie(std::string_view value, int64_t maxAge) {
  return std::string(cookieName) + "=" + std::string(value) + "; Path=/; Max-Age=" + itoa(maxAge) +
         "; Secure; HttpOnly; SameSite=Strict";
}

// The console's frame: the approval page's headers with the styles from
// our own stylesheet, no inline style at all.
httpResponse page(int status, const std::string& title, const std::string& content,
                  const consoleAccess* session = nullptr) {
  // What is kept from htmlPage is its status and headers; the body it builds is replaced further
  // down. The content goes into that body unescaped, so each caller must escape every value it
  // puts there, while the title is escaped here.
  httpResponse r = htmlPage(status, title, content);
  // The policy is rewritten in place, so this relies on htmlPage having set the header. The new
  // policy allows our stylesheet and forms that post to this host, and blocks scripts, images and
  // framing.
  for (auto& [k, v] : r.headers) {
    if (k == "Content-Security-Policy") {
      v = "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; "
          "base-uri 'none'";
    }
  }
  std::string nav;
  // Without a session there is no form token for the sign-out button, so pages for someone not
  // signed in, and those that leave the session out, have no navigation.
  if (session != nullptr) {
    nav =
        "<nav><a href=\"/console\">Overview</a> <a href=\"/console/people\">People</a> "
        "<a href=\"/console/devices\">Devices</a> <a href=\"/console/servers\">Servers</a> "
        "<a href=\"/console/rules\">Rules</a> <a href=\"/console/pairings\">Pairings</a> "
        "<a href=\"/console/audit\">Audit</a> <form method=\"post\" "
        "action=\"/console/signout\" class=\"inline\"><input type=\"hidden\" name=\"csrf\" "
        "value=\"" +
        htmlEscape(session->formToken) +
        "\"><button type=\"submit\">Sign out</button></form></nav>\n";
  }
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      htmlEscape(title) +
      " - holt-manager console</title><link rel=\"stylesheet\" "
      "href=\"/console/style.css\"></head><body>" +
      nav + "<h1>" + htmlEscape(title) + "</h1>\n" + content + "\n</body></html>\n";
  return r;
}

// A 303 makes the browser fetch the location with GET, so reloading the page reached after a form
// does not send the form a second time.
httpResponse seeOther(const std::string& location) {
  httpResponse r;
  r.status = 303;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", location);
  return r;
}

// Goes into each form the console posts: admitConsole refuses a form whose "csrf" field is missing
// or differs from the session's token.
std::string hiddenToken(const call& c) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + htmlEscape(c.console.formToken) + "\">";
}

// A time of zero or below stands for something that has not happened, such as a device not yet
// seen.
std::string timeText(int64_t t) { return t > 0 ? utcText(t) + " UTC" : std::string("never"); }

// One reply for a missing cookie, an unknown session, a device that is gone and a person who is
// not an admin, so the page does not tell which of them it was.
httpResponse notSignedIn() {
  return page(401, "Sign in to the console",
              "<p>Your console session has ended or this browser has none. Run <code>holt "
              "console</code> on your enrolled device (its person must be an admin) and open "
              "the link it prints.</p>");
}

// A form refused before it did anything: audited, 403.
httpResponse formRefused(env& e, const call& c, const auditActor& actor, const std::string& why) {
  // The request target comes from the client and can be long, so the record keeps its first 200
  // bytes. The same reason is recorded as it is and escaped for the page, which adds the full
  // stop; reasons are therefore written without one.
  recordAudit(e.store,
              auditEvent{"console.refused", actor, c.who.personName(), {}}
                  .with("peer", c.req.peer)
                  .with("request", c.req.method + " " + c.req.target.substr(0, 200))
                  .with("reason", why),
              unixTime());
  return page(403, "Form refused", "<p>" + htmlEscape(why) + ". Nothing was changed.</p>");
}

// The "error" member of an API reply.
std::string errorText(const httpResponse& r) {
  // A reply that is not the expected JSON, or whose error is empty, still gives the page a
  // sentence to show.
  std::string text;
  const json::field fields[] = {{"error", &text}};
  if (!json::readObject(r.body, "error", fields) || text.empty()) return "the action failed";
  return text;
}

// Runs the API's handler `fn` for the session's caller with `params` and
// the JSON `body`: the same checks, store calls and audit records as the
// API route. Success goes back to `back`; a refusal shows its text.
httpResponse throughAPI(env& e, const call& c, httpResponse (*fn)(env&, const call&),
                        std::vector<std::string> params, std::string body,
                        const std::string& back) {
  // The copy keeps the rest of the request, such as the peer, while the form text is replaced by
  // the JSON the API handler expects. The handler is given an empty query and no console session,
  // and the caller that admitConsole loaded.
  httpRequest req = c.req;
  req.body = std::move(body);
  call api{req, std::move(params), {}, c.who, {}};
  httpResponse r = fn(e, api);
  // Any other status is kept on the page, so a 404 from the handler is a 404 here too. The back
  // link is escaped as an attribute; callers have already escaped the names inside it as path
  // parts.
  if (r.status >= 200 && r.status < 300) return seeOther(back);
  return page(r.status, "Not done",
              "<p>" + htmlEscape(errorText(r)) + ".</p><p><a href=\"" + htmlEscape(back) +
                  "\">Back</a></p>",
              &c.console);
}

// 00:00 UTC of a date written YYYY-MM-DD.
std::optional<int64_t> dayStart(std::string_view text) {
  // "2026-12-01" gives 1796083200, which is 20788 days of 86400 seconds after 1970-01-01. The
  // length and both dashes are checked first, so the fixed offsets used below lie within the text.
  int y = 0;
  unsigned m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // A part counts only if all its characters were read: "1x" as a month stops after the "1" and is
  // refused.
  auto num = [&](size_t at, size_t n, auto& out) {
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + n, out);
    return ec == std::errc() && end == text.data() + at + n;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(m),
                                        std::chrono::day(d)};
  // Refuses numbers that name no day of the calendar, such as 2026-02-30.
  if (!day.ok()) return std::nullopt;
  // Dividing one duration by another gives a plain number, here the count of seconds.
  return std::chrono::sys_days(day).time_since_epoch() / std::chrono::seconds(1);
}

// The whole text must be one number that fits in 64 bits. Empty text, "12x" and a value out of
// range all give nullopt.
std::optional<int64_t> integerOf(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A field that is missing and one left empty or blank both come back as "", so the callers cannot
// tell them apart.
std::string field(const call& c, std::string_view key) {
  return std::string(trimSpace(formValue(c.req.body, key).value_or("")));
}

// Gives "" both for a key that is absent and for one without a value; the pages treat either as
// not asked for.
std::string queryValue(const call& c, const std::string& key) {
  auto it = c.query.find(key);
  return it == c.query.end() ? std::string() : it->second;
}

}  // namespace

// Returns nullopt to let the request through, with c.who and c.console filled in for the handler;
// otherwise returns the reply to send instead. The order matters: the form's origin is judged
// before the cookie is read, and the form's token last, since it can be worked out only from the
// session's cookie.
std::optional<httpResponse> admitConsole(env& e, call& c, bool form) {
  // A form from another site is refused whether or not the browser sent
  // the cookie along. Browsers send Origin with every form POST, so one
  // without it is refused as well.
  if (form && (c.req.origin.empty() || !sameOrigin(c.req, e.cfg.publicURL) ||
               (!c.req.fetchSite.empty() && c.req.fetchSite != "same-origin"))) {
    // No session has been looked up at this point, so the record names an anonymous actor even if
    // a cookie came along.
    return formRefused(e, c, auditActor::anonymous(), "the form was not sent from the console");
  }
  // The length is checked before any hashing or store call. A session id is made from 32 random
  // bytes; at the rate of 22 characters for a code's 16 bytes that is about 43 characters, under
  // the limit of 64. A longer id would need a higher limit.
  const std::string id = cookieValue(c.req.cookie, cookieName);
  if (id.empty() || id.size() > maxCodeLength) return notSignedIn();
  // The lookup uses the same digest that consoleSignInGet hands to the store, so both must hash
  // the id in the same way.
  const std::string digest = sha256Hex(id);
  auto session = e.store.consoleSession(digest, unixTime());
  if (!session) return internalError(session.error());
  if (!*session) return notSignedIn();
  // The device and its person are loaded on each request and the admin role is checked again, so
  // having been an admin at sign-in is not enough. A store failure gives an internal error, not
  // the signed-out page, so that a fault does not look like an ended session.
  auto dev = e.store.deviceByID((*session)->deviceID);
  if (!dev) return internalError(dev.error());
  if (!*dev) return notSignedIn();
  auto who = loadCaller(e.store, ownedDevice{std::move(**dev), (*session)->person});
  if (!who) return internalError(who.error());
  if (!who->isAdmin()) return notSignedIn();
  // Set before the token check, because a form refused there is recorded under this person and
  // device.
  c.who = std::move(*who);
  c.console = {digest, formTokenOf(id)};
  if (form) {
    // The expected token is derived from the cookie sent with this same request, so a token copied
    // from another session does not match. The comparison takes constant time so that its duration
    // does not show how much of a guess was right.
    auto given = formValue(c.req.body, "csrf");
    if (!given || !constantTimeEqual(*given, c.console.formToken)) {
      return formRefused(e, c, actorOf(c), "the form's token does not match this session");
    }
  }
  return std::nullopt;
}

// The code itself leaves only in the URL of the reply; the grant given to the store holds its
// digest, the person, the device and the end time.
httpResponse consoleLinkCreate(env& e, const call& c) {
  auto code = randomToken(16);  // 128 bits
  if (!code) return internalError(code.error());
  const int64_t now = unixTime();
  consoleGrant link{sha256Hex(*code), c.who.personName(), c.who.dev.ID, now,
                    now + consoleLinkLifetime};
  // Built before the store is touched, so a record that cannot be made stops the link from being
  // added. Grant and record go to the store in one call, and the record is logged only after that
  // call succeeds.
  auto audit = auditRecordOf(auditEvent{"console.link", actorOf(c), link.person, {}}
                                 .with("device", link.deviceID)
                                 .with("peer", c.req.peer)
                                 .with("expires_at", link.expiresAt),
                             now);
  if (!audit) return internalError(audit.error());
  if (auto s = e.store.addConsoleLink(link, *audit); !s) return internalError(s.error());
  logAudit(*audit);
  json::objectWriter w;
  w.text("url", e.cfg.publicURL + "/console/signin?code=" + *code);
  w.integer("expires_at", link.expiresAt);
  return jsonReply(200, w.str());
}

// Runs for a browser that has no session yet: the code in the link is all it has to show. The code
// is exchanged for a new session id, and that id is what the browser keeps.
httpResponse consoleSignInGet(env& e, const call& c) {
  const std::string code = queryValue(c, "code");
  const std::string again =
      "Run <code>holt console</code> again on your enrolled device for a new link.";
  if (code.empty() || code.size() > maxCodeLength) {
    return page(400, "Sign-in link not valid",
                "<p>This link holds no sign-in code. " + again + "</p>");
  }
  // Made before the store call because signInConsole takes the digest of the new id along with the
  // digest of the code. If the link is then refused, the id is simply dropped.
  auto id = randomToken(32);
  if (!id) return internalError(id.error());
  const int64_t now = unixTime();
  auditRecord audit;
  // The audit event is built from the grant passed to the callback, since this request carries
  // only a code and does not itself say which person or device asked for the link.
  auto result = e.store.signInConsole(
      sha256Hex(code), sha256Hex(*id), now,
      auditFrom<consoleGrant>(
          audit,
          [&](const consoleGrant& s) {
            return auditEvent{
                "console.signin", auditActor::ofDevice(s.person, s.deviceID), s.person, {}}
                .with("device", s.deviceID)
                .with("peer", c.req.peer)
                .with("expires_at", s.expiresAt);
          },
          now));
  if (!result) return internalError(result.error());
  // Each refusal returns from inside the switch, so the lines after it, which log the record and
  // set the cookie, run only for signedIn.
  switch (result->outcome) {
    case signInOutcome::unknown:
      return page(404, "Sign-in link not valid",
                  "<p>This link was used already or never existed. Each link signs in once. " +
                      again + "</p>");
    case signInOutcome::expired:
      return page(410, "Sign-in link expired",
                  "<p>This link was valid for a minute. " + again + "</p>");
    case signInOutcome::notAdmin:
      return page(403, "Not an admin",
                  "<p>The device that asked for this link is revoked, or its person is no longer "
                  "an admin.</p>");
    case signInOutcome::signedIn: break;
  }
  logAudit(audit);
  // The cookie carries the id itself, of which the store was given just the digest. The redirect
  // also moves the browser from the address that holds the code to the plain console address.
  httpResponse r = seeOther("/console");
  r.headers.emplace_back("Set-Cookie", sessionCookie(*id, consoleSessionLifetime));
  return r;
}

// The styles need an address of their own because the policy set in page() allows no inline style.
// The classes "inline" and "line" are used by the forms and table cells of the pages here.
httpResponse consoleStyleGet(env&, const call&) {
  httpResponse r;
  r.contentType = "text/css; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body =
      "body{font-family:sans-serif;max-width:70em;margin:2em auto;padding:0 1em;color:#222}"
      "nav a{margin-right:.8em}nav{margin-bottom:1em}form.inline{display:inline}"
      "table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #ddd;"
      "padding:.3em;text-align:left;vertical-align:top;word-break:break-word}"
      "input,button,select{font-size:1em;padding:.2em;margin:.2em 0}"
      "code,.line{font-family:monospace}.line{font-size:.85em}";
  return r;
}

httpResponse consoleOverview(env& e, const call& c) {
  const int64_t now = unixTime();
  auto counts = e.store.consoleCounts(now);
  if (!counts) return internalError(counts.error());
  // Three hours are 10800 seconds. The page text says "not in the last 3 hours", so the two must
  // change together.
  auto fetched = e.store.countRevocationFetches(now - 3 * 3600);
  if (!fetched) return internalError(fetched.error());
  auto& n = *counts;
  std::string content =
      "<p>Signed in as <strong>" + htmlEscape(c.who.personName()) + "</strong> from device " +
      htmlEscape(c.who.dev.Name) + " (" + htmlEscape(c.who.dev.ID) +
      ").</p><table><tr><th>People</th><td>" + itoa(n["people"]) + " (" + itoa(n["admins"]) +
      " admins)</td></tr><tr><th>Active devices</th><td>" + itoa(n["devices"]) +
      "</td></tr><tr><th>Servers</th><td>" + itoa(n["servers"]) + " (" + itoa(fetched->fetched) +
      " fetch the revocation list, " + itoa(fetched->stale) +
      " not in the last 3 hours)</td></tr><tr><th>Access rules</th><td>" + itoa(n["rules"]) +
      "</td></tr><tr><th>Pairings waiting</th><td><a href=\"/console/pairings\">" +
      itoa(n["pairings"]) + "</a></td></tr></table>";
  return page(200, "Console", content, &c.console);
}

httpResponse consolePeople(env& e, const call& c) {
  auto people = e.store.listPeople();
  if (!people) return internalError(people.error());
  auto devices = e.store.listOwnedDevices();
  if (!devices) return internalError(devices.error());
  // Counts devices that are not revoked under their owner's name. The lookup in the table below
  // yields 0 for a person who has none.
  std::map<std::string, int> active;
  for (const auto& d : *devices) {
    if (!d.dev.RevokedAt) ++active[d.owner];
  }
  std::string rows;
  for (const auto& p : *people) {
    rows += "<tr><td>" + htmlEscape(p.name) + "</td><td>" + htmlEscape(p.role) + "</td><td>" +
            itoa(active[p.name]) + "</td><td>" + htmlEscape(timeText(p.createdAt)) + "</td></tr>";
  }
  return page(200, "People",
              "<table><tr><th>Person</th><th>Role</th><th>Active devices</th><th>Since</th></tr>" +
                  rows + "</table>",
              &c.console);
}

httpResponse consoleDevices(env& e, const call& c) {
  auto devices = e.store.listOwnedDevices();
  if (!devices) return internalError(devices.error());
  std::string rows;
  for (const auto& d : *devices) {
    std::string action;
    // A revoked device keeps its row, with the time of revocation, but gets no button. In the
    // form's address the id is escaped first as a path part and then for HTML, as the path is what
    // goes into the attribute.
    if (!d.dev.RevokedAt) {
      action = "<form method=\"post\" action=\"/console/devices/" +
               htmlEscape(pathEscape(d.dev.ID)) + "/revoke\" class=\"inline\">" + hiddenToken(c) +
               "<button type=\"submit\">Revoke " + htmlEscape(d.dev.Name) + "</button></form>";
    }
    rows += "<tr><td>" + htmlEscape(d.dev.Name) + "<br><code>" + htmlEscape(d.dev.ID) +
            "</code></td><td>" + htmlEscape(d.owner.empty() ? "(none)" : d.owner) + "</td><td>" +
            (d.dev.RevokedAt ? "revoked " + htmlEscape(timeText(*d.dev.RevokedAt)) : "active") +
            "</td><td>" + htmlEscape(timeText(d.dev.LastSeenAt)) + "</td><td>" + action +
            "</td></tr>";
  }
  return page(200, "Devices",
              "<table><tr><th>Device</th><th>Person</th><th>Status</th><th>Last seen</th>"
              "<th></th></tr>" +
                  rows + "</table>",
              &c.console);
}

httpResponse consoleServers(env& e, const call& c) {
  const std::string after = queryValue(c, "after");
  // Asks for 101 rows to show 100: if the extra one comes back there is a next page, and the row
  // is cut off again. No separate count is needed. An empty "after" asks for the first page.
  auto list = e.store.serversAfter(after, pageSize + 1);
  if (!list) return internalError(list.error());
  auto fetches = e.store.revocationFetchTimes();
  if (!fetches) return internalError(fetches.error());
  const bool more = list->size() > pageSize;
  if (more) list->resize(pageSize);
  std::string rows;
  for (const auto& s : *list) {
    auto f = fetches->find(s.Name);
    std::string tags;
    for (const auto& t : s.Tags) tags += (tags.empty() ? "" : ", ") + t;
    rows += "<tr><td><a href=\"/console/servers/" + htmlEscape(pathEscape(s.Name)) + "\">" +
            htmlEscape(s.Name) + "</a></td><td>" + htmlEscape(s.Hostname) + ":" + itoa(s.Port) +
            "</td><td>" + htmlEscape(s.DefaultUser) + "</td><td>" + htmlEscape(tags) + "</td><td>" +
            htmlEscape(s.Region) + "</td><td>" + (s.Binding.empty() ? "unbound" : "bound") +
            "</td><td>" +
            htmlEscape(f == fetches->end() ? std::string("never") : timeText(f->second)) +
            "</td></tr>";
  }
  std::string next;
  if (more) {
    // The list has been cut by now, so back() is the last row shown, the 100th and not the 101st,
    // and the next page continues from there.
    next = "<p><a href=\"/console/servers?after=" + htmlEscape(queryEscape(list->back().Name)) +
           "\">Next page</a></p>";
  }
  return page(200, "Servers",
              "<table><tr><th>Name</th><th>Address</th><th>Login</th><th>Tags</th>"
              "<th>Region</th><th>Binding</th><th>Revocation list fetched</th></tr>" +
                  rows + "</table>" + next,
              &c.console);
}

httpResponse consoleServerEdit(env& e, const call& c) {
  auto found = e.store.serverByName(c.params[0]);
  if (!found) return internalError(found.error());
  if (!*found) return page(404, "Server not found", "<p>No server has this name.</p>", &c.console);
  // Refers into found, which lives until the page is built.
  const server& s = **found;
  std::string tags;
  for (const auto& t : s.Tags) tags += (tags.empty() ? "" : ", ") + t;
  // Field names and labels are fixed text from the calls below and go in as they are; the value
  // comes from the store and is escaped.
  auto input = [](const char* name, const char* label, const std::string& value) {
    return std::string("<label>") + label + "<br><input type=\"text\" name=\"" + name +
           "\" value=\"" + htmlEscape(value) + "\"></label><br>";
  };
  std::string content =
      "<p>" + htmlEscape(s.Hostname) + ":" + itoa(s.Port) + ", host key <code>" +
      htmlEscape(s.HostKey) + "</code> (a new host key: <code>holt-manager server rekey</code>)" +
      "</p><form method=\"post\" action=\"/console/servers/" + htmlEscape(pathEscape(s.Name)) +
      "\">" + hiddenToken(c) + input("tags", "Tags (separated by commas)", tags) +
      input("region", "Region", s.Region) + input("description", "Description", s.Description) +
      input("default_user", "Login user", s.DefaultUser) +
      "<button type=\"submit\">Save</button></form>";
  return page(200, "Server " + s.Name, content, &c.console);
}

httpResponse consoleServerUpdate(env& e, const call& c) {
  std::vector<std::string> tags;
  const std::string given = field(c, "tags");
  // Running while at equals the size lets the last piece be read and still ends. For "web, db,"
  // the pieces are "web", " db" and, at position 8, an empty one that is dropped; then at becomes
  // 9 and the loop stops. Empty text gives no tags at all.
  for (size_t at = 0; at <= given.size();) {
    size_t comma = given.find(',', at);
    if (comma == std::string::npos) comma = given.size();
    std::string tag(trimSpace(std::string_view(given).substr(at, comma - at)));
    if (!tag.empty()) tags.push_back(std::move(tag));
    at = comma + 1;
  }
  // The array is written by hand and the other members are joined on after it, giving
  // {"tags":["web","db"],"region":...}. appendQuoted does the quoting, so a quote inside a tag
  // cannot end its string early.
  std::string body = "{\"tags\":[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) body += ",";
    json::appendQuoted(body, tags[i]);
  }
  json::objectWriter rest;
  // All three are sent even when empty, so clearing a field on the page reaches the handler as ""
  // and not as a member left out.
  rest.text("region", field(c, "region"));
  rest.text("description", field(c, "description"));
  rest.text("default_user", field(c, "default_user"));
  // The rest's members after the tags: "{...}" without its "{".
  body += "]," + rest.str().substr(1);
  return throughAPI(e, c, serversUpdate, {c.params[0]}, body,
                    "/console/servers/" + pathEscape(c.params[0]));
}

httpResponse consoleRules(env& e, const call& c) {
  auto rules = e.store.listRules();
  if (!rules) return internalError(rules.error());
  std::string rows;
  for (const auto& r : *rules) {
    rows += "<tr><td>" + htmlEscape(r.person) + "</td><td><code>" + htmlEscape(r.servers) +
            "</code></td><td><code>" + htmlEscape(r.logins) + "</code></td><td><code>" +
            htmlEscape(r.id) + "</code></td><td><form method=\"post\" action=\"/console/rules/" +
            htmlEscape(pathEscape(r.id)) + "/remove\" class=\"inline\">" + hiddenToken(c) +
            "<button type=\"submit\">Remove</button></form></td></tr>";
  }
  // The required and maxlength attributes only guide the browser. The values go on to rulesAdd as
  // typed, apart from trimming, and it is that handler's refusal that the person sees.
  std::string add =
      "<h2>Add a rule</h2><form method=\"post\" action=\"/console/rules\">" + hiddenToken(c) +
      "<label>Person <input type=\"text\" name=\"person\" required maxlength=\"64\"></label> "
      "<label>Servers <input type=\"text\" name=\"servers\" required placeholder=\"tag=web\">"
      "</label> <label>Logins <input type=\"text\" name=\"logins\" required "
      "placeholder=\"deploy\"></label> <button type=\"submit\">Add</button></form>";
  return page(200, "Access rules",
              "<table><tr><th>Person</th><th>Servers</th><th>Logins</th><th>Id</th><th></th></tr>" +
                  rows + "</table>" + add,
              &c.console);
}

httpResponse consolePairings(env& e, const call& c) {
  // Lists up to 100 pairings and has no next page; as those shown are approved, refused or expire,
  // others can take their place.
  auto pending = e.store.pendingPairings(unixTime(), pageSize);
  if (!pending) return internalError(pending.error());
  std::string rows;
  for (const auto& p : *pending) {
    // Both forms of a row carry its own code in a hidden field, so a button acts on the pairing it
    // stands beside even if the list has changed since. The approve button repeats the code for
    // comparing with the device.
    rows += "<tr><td class=\"line\">" + htmlEscape(p.code) + "</td><td>" +
            htmlEscape(p.deviceName) + "</td><td><code>" + htmlEscape(p.fingerprint) +
            "</code></td><td>" + htmlEscape(timeText(p.expiresAt)) +
            "</td><td><form method=\"post\" action=\"/console/pairings/approve\">" +
            hiddenToken(c) + "<input type=\"hidden\" name=\"code\" value=\"" + htmlEscape(p.code) +
            "\"><label>Person <input type=\"text\" name=\"person\" maxlength=\"64\" "
            "autocomplete=\"off\"></label> <button type=\"submit\">Approve " +
            htmlEscape(p.code) +
            "</button></form><form method=\"post\" action=\"/console/pairings/refuse\">" +
            hiddenToken(c) + "<input type=\"hidden\" name=\"code\" value=\"" + htmlEscape(p.code) +
            "\"><button type=\"submit\">Refuse</button></form></td></tr>";
  }
  if (rows.empty()) rows = "<tr><td colspan=\"5\">No pairing is waiting.</td></tr>";
  return page(200, "Pending pairings",
              "<p>Approve a device only when its code is the one the device shows. With the "
              "person empty, a new member is named after the device.</p><table><tr><th>Code"
              "</th><th>Device</th><th>Key</th><th>Expires</th><th></th></tr>" +
                  rows + "</table>",
              &c.console);
}

httpResponse consoleAudit(env& e, const call& c) {
  auditQuery q;
  q.person = queryValue(c, "person");
  q.event = queryValue(c, "event");
  q.server = queryValue(c, "server");
  std::string bad;
  // A date left out sets no limit and is no error. One that cannot be read leaves its message in
  // bad, which is looked at once, before the store is asked; if several values are wrong, the last
  // message is the one shown.
  auto time = [&](const std::string& key) -> std::optional<int64_t> {
    const std::string v = queryValue(c, key);
    if (v.empty()) return std::nullopt;
    auto t = dayStart(v);
    if (!t) bad = key + " is not a date such as 2026-12-01";
    return t;
  };
  q.since = time("since");
  q.until = time("until");
  // Moves the limit from the start of the named day to the start of the next: 2026-12-01 becomes
  // 1796083200 + 86400 = 1796169600. Without this the records of that day itself would be left
  // out.
  if (auto t = q.until) q.until = *t + 86400;  // the whole day
  // A page key is a time, a dot and a record id: "1796083200.abc" gives beforeAt 1796083200 and
  // beforeID "abc". The id is there because several records can share one second. The split is at
  // the first dot, so the id may hold further dots, but the time may not.
  if (const std::string before = queryValue(c, "before"); !before.empty()) {
    size_t dot = before.find('.');
    auto at = dot == std::string::npos ? std::nullopt
                                       : integerOf(std::string_view(before).substr(0, dot));
    if (!at) {
      bad = "before is not a page key";
    } else {
      q.beforeAt = *at;
      q.beforeID = before.substr(dot + 1);
    }
  }
  if (!bad.empty()) return page(400, "Audit", "<p>" + htmlEscape(bad) + ".</p>", &c.console);
  // One record more than is shown, as in the server list, tells whether there are older ones.
  auto records = e.store.auditPage(q, pageSize + 1);
  if (!records) return internalError(records.error());
  const bool more = records->size() > pageSize;
  if (more) records->resize(pageSize);
  // Shows the filter's current values again, escaped. The page key is not among the inputs, so a
  // new filter starts from its first page.
  auto input = [&](const char* name, const char* label, const char* hint) {
    return std::string("<label>") + label + " <input type=\"text\" name=\"" + name + "\" value=\"" +
           htmlEscape(queryValue(c, name)) + "\" placeholder=\"" + hint + "\"></label> ";
  };
  std::string content = "<form method=\"get\" action=\"/console/audit\">" +
                        input("person", "Person", "maria") + input("server", "Server", "web1") +
                        input("event", "Event", "device.revoked") +
                        input("since", "From", "2026-12-01") + input("until", "To", "2026-12-31") +
                        "<button type=\"submit\">Filter</button></form><table><tr><th>Time"
                        "</th><th>Event</th><th>Actor</th><th>Person</th><th>Record</th></tr>";
  for (const auto& r : *records) {
    content += "<tr><td>" + htmlEscape(timeText(r.at)) + "</td><td>" + htmlEscape(r.event) +
               "</td><td>" + htmlEscape(r.actor) + "</td><td>" + htmlEscape(r.person) +
               "</td><td class=\"line\">" + htmlEscape(r.line) + "</td></tr>";
  }
  content += "</table>";
  if (more) {
    // Built from the last record shown, after the cut, in the form that the "before" parameter is
    // read back in.
    std::string next =
        "/console/audit?before=" + queryEscape(itoa(records->back().at) + "." + records->back().id);
    // Without these the older page would drop the filter. The names must match the inputs of the
    // form and the keys read at the top. Each value is escaped for the query here, and the whole
    // address for HTML when the link is written.
    for (const char* key : {"person", "server", "event", "since", "until"}) {
      if (auto v = queryValue(c, key); !v.empty()) {
        next += std::string("&") + key + "=" + queryEscape(v);
      }
    }
    content += "<p><a href=\"" + htmlEscape(next) + "\">Older records</a></p>";
  }
  return page(200, "Audit", content, &c.console);
}

// The device id comes from the form's address, so the handler gets it as its parameter and an
// empty body.
httpResponse consoleRevoke(env& e, const call& c) {
  return throughAPI(e, c, devicesRevoke, {c.params[0]}, "", "/console/devices");
}

// An empty person is passed on as "" and not refused here, as the page lets the admin leave it
// empty.
httpResponse consoleApprove(env& e, const call& c) {
  json::objectWriter w;
  w.text("code", field(c, "code"));
  w.text("person", field(c, "person"));
  return throughAPI(e, c, pairingsApprove, {}, w.str(), "/console/pairings");
}

httpResponse consoleRefuse(env& e, const call& c) {
  json::objectWriter w;
  w.text("code", field(c, "code"));
  return throughAPI(e, c, pairingsRefuse, {}, w.str(), "/console/pairings");
}

// The three texts are passed on without being parsed, so what counts as a rule is decided in one
// place for the console and the API.
httpResponse consoleRuleAdd(env& e, const call& c) {
  json::objectWriter w;
  w.text("person", field(c, "person"));
  w.text("servers", field(c, "servers"));
  w.text("logins", field(c, "logins"));
  return throughAPI(e, c, rulesAdd, {}, w.str(), "/console/rules");
}

httpResponse consoleRuleRemove(env& e, const call& c) {
  return throughAPI(e, c, rulesRemove, {c.params[0]}, "", "/console/rules");
}

// Reached with the session that admitConsole found, whose digest names the one to end; other
// sessions of the same person are not named in the call.
httpResponse consoleSignOut(env& e, const call& c) {
  const int64_t now = unixTime();
  auto audit = auditRecordOf(auditEvent{"console.signout", actorOf(c), c.who.personName(), {}}
                                 .with("device", c.who.dev.ID)
                                 .with("peer", c.req.peer),
                             now);
  if (!audit) return internalError(audit.error());
  auto ended = e.store.endConsoleSession(c.console.sessionDigest, *audit);
  if (!ended) return internalError(ended.error());
  // If the store had no such session left to end, say after a second click, nothing is logged, but
  // the browser still gets the same page and loses its cookie.
  if (*ended) logAudit(*audit);
  // The session is not passed to page(), so the navigation, whose sign-out form would carry a
  // token that no longer works, is left out.
  httpResponse r = page(200, "Signed out",
                        "<p>You have signed out of the console. <code>holt console</code> signs "
                        "you in again.</p>");
  r.headers.emplace_back("Set-Cookie", sessionCookie("", 0));
  return r;
}

}  // namespace holt::managerd::api
