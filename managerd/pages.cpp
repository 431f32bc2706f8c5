/*
 * Builds the HTML pages a person sees when opening a pairing link. approvalPage picks one of three
 * outcomes from the pairing's status and expiry, and passes a title and a fragment to htmlPage,
 * which adds the headers, style and frame. Text values are escaped where they are put into a
 * fragment, because htmlPage inserts the fragment unchanged.
 */
#include "managerd/pages.h"

#include "managerd/clock.h"
#include "managerd/webtext.h"
#include "manager/escape.h"

namespace holt::managerd {

namespace {

std::string pairingDetails(const pairing& p) {
  return "<dl><dt>Pairing code</dt><dd class=\"code\">" + htmlEscape(p.code) +
         "</dd><dt>Device name</dt><dd>" + htmlEscape(p.deviceName) +
         "</dd><dt>Key fingerprint</dt><dd><code>" + htmlEscape(p.fingerprint) +
         "</code></dd><dt>Expires</dt><dd>" + htmlEscape(utcText(p.expiresAt) + " UTC") +
         "</dd></dl>";
}

}  // namespace

// The title is plain text and is escaped here; `content` must already be HTML, with every value in
// it escaped by the caller.
httpResponse htmlPage(int status, const std::string& title, const std::string& content) {
  httpResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  // The policy blocks scripts, images and other loads, and forbids framing. 'unsafe-inline' is
  // needed for the style element in the head, and form-action 'self' for the approval form.
  r.headers = {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      // The form's POST must carry its Origin: "no-referrer" would make
      // browsers send "Origin: null".
      {"Referrer-Policy", "same-origin"},
  };
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      htmlEscape(title) +
      " - holt-manager</title><style>"
      "body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em;color:#222}"
      "dt{font-weight:bold;margin-top:.8em}dd{margin-left:0;word-break:break-all}"
      ".code{font-size:2em;font-family:monospace;letter-spacing:.1em}"
      "input,button{font-size:1em;padding:.3em;margin-top:.5em}"
      "</style></head><body><h1>" +
      htmlEscape(title) + "</h1>\n" + content + "\n</body></html>\n";
  return r;
}

httpResponse pairNotFound() {
  return htmlPage(404, "Pairing not found",
                  "<p>This pairing does not exist. Start again with <code>holt login</code>.</p>");
}

// Gives plain text, not HTML, worded to follow "who" in the approval form; callers escape it.
std::string newPersonReach(defaultAccess withoutRules) {
  return withoutRules == defaultAccess::all
             ? "reaches every server (default-access all)"
             : "reaches no server until an admin adds access rules (default-access none)";
}

httpResponse approvalPage(const pairing& p, defaultAccess withoutRules) {
  std::string content = pairingDetails(p);
  // Checked before the expiry, so an approved pairing still shows as approved once its time has
  // passed.
  if (p.status != "pending") {
    content = "<p>This device has been approved.</p>" + content;
    return htmlPage(200, "Device approved", content);
  }
  // The expiry moment itself counts as expired: with expiresAt 1000, time 999 still gets the form
  // and 1000 gets the 410 page.
  if (unixTime() >= p.expiresAt) {
    content =
        "<p>This pairing has expired. Start again with <code>holt login</code>.</p>" + content;
    return htmlPage(410, "Pairing expired", content);
  }
  // The form's action is relative: on /pair/abc, "abc/approve" resolves to /pair/abc/approve. The
  // page ID is escaped twice, first as a path segment, then for the attribute. An empty person
  // field passes the browser's pattern check, which skips empty values.
  content =
      "<p>A device asks to be enrolled with this manager. Approve it only if the code below "
      "is the one your device shows.</p>" +
      content + "<form method=\"post\" action=\"" + htmlEscape(pathEscape(p.pageID)) +
      "/approve\"><label>Person it belongs to<br><input type=\"text\" name=\"user\" "
      "autocomplete=\"off\" autocapitalize=\"none\" maxlength=\"64\" "
      "pattern=\"[A-Za-z0-9][A-Za-z0-9._@\\-]*\"></label><br><small>Empty: a new member "
      "named after the device, who " +
      htmlEscape(newPersonReach(withoutRules)) +
      ".</small><br><label>Admin token<br><input type=\"password\" "
      "name=\"admin_token\" autocomplete=\"off\" required></label><br><button "
      "type=\"submit\">Approve</button></form><p>The admin token is in the file "
      "<code>admin-token</code> of the manager's data "
      "directory. On the manager's machine you can also run <code>holt-manager approve " +
      htmlEscape(p.code) +
      "</code> as the manager's user; it reads the manager's "
      "configuration file.</p>";
  return htmlPage(200, "Approve device", content);
}

}  // namespace holt::managerd
