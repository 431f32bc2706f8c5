// The console's session rules: a link from `holt console` (the real client
// against the real manager) signs in once, only for an admin person's
// device, and gives a cookie that scripts cannot read and other sites
// cannot send; the session ends when its device is revoked or its person
// stops being an admin; a form without the session's token or from another
// origin changes nothing and is audited. Link and session expiry are read
// against the store directly, at chosen times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "managerd/digest.h"
#include "managerd/store.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::callManager;
using holt::test::managerService;
using holt::test::rawReply;
using holt::test::rawRequest;
using holt::test::tempDir;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct person {
  tempDir home;
  std::string name;
  std::string token;
  std::string deviceID;
};

void enrol(const managerService& m, person& p, const std::string& name, const std::string& role) {
  p.name = name;
  auto login = holt::test::pairDevice(m, p.home.path(), name);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  p.token = holt::test::deviceToken(p.home.path());
  auto devices = callManager(m.url(), "GET", "/api/devices", p.token);
  ASSERT_EQ(devices.status, 200) << devices.body;
  size_t at = devices.body.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << devices.body;
  at += 6;
  p.deviceID = devices.body.substr(at, devices.body.find('"', at) - at);
  if (role == "admin") {
    auto set = m.admin("user", {"set", name, "--role", "admin"});
    ASSERT_EQ(set.status, 0) << set.err;
  }
}

holt::test::runResult console(const person& p) {
  holt::test::runOptions o;
  o.home = p.home.path();
  o.closedStdin = true;
  o.timeoutSeconds = 60;
  return holt::test::holt({"console", "--no-browser"}, o);
}

// The link `holt console --no-browser` prints, as path and query.
std::string linkOf(const managerService& m, const person& p) {
  auto r = console(p);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  size_t at = r.out.find(m.url() + "/console/signin?code=");
  if (at == std::string::npos) {
    ADD_FAILURE() << r.out;
    return "";
  }
  at += m.url().size();
  return r.out.substr(at, r.out.find('\n', at) - at);
}

rawReply get(const managerService& m, const std::string& target, const std::string& cookie = "") {
  std::string headers = "Host: " + m.url().substr(7) + "\r\n";
  if (!cookie.empty()) headers += "Cookie: " + cookie + "\r\n";
  return rawRequest("127.0.0.1", holt::test::portOf(m.url()), "GET", target, headers);
}

rawReply post(const managerService& m, const std::string& target, const std::string& cookie,
              const std::string& body, const std::string& origin,
              const std::string& fetchSite = "same-origin") {
  std::string headers =
      "Host: " + m.url().substr(7) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  if (!cookie.empty()) headers += "Cookie: " + cookie + "\r\n";
  if (!origin.empty()) headers += "Origin: " + origin + "\r\n";
  if (!fetchSite.empty()) headers += "Sec-Fetch-Site: " + fetchSite + "\r\n";
  return rawRequest("127.0.0.1", holt::test::portOf(m.url()), "POST", target, headers, body);
}

// Signs in with a fresh link; the "name=value" of the session cookie.
std::string signIn(const managerService& m, const person& p, std::string* setCookie = nullptr) {
  auto r = get(m, linkOf(m, p));
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.headers["location"], "/console");
  const std::string set = r.headers["set-cookie"];
  if (setCookie != nullptr) *setCookie = set;
  return set.substr(0, set.find(';'));
}

// The form token of the page's forms.
std::string formToken(const std::string& page) {
  const std::string marker = "name=\"csrf\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

std::string audit(const managerService& m) {
  auto trail = m.admin("audit", {"--json"});
  EXPECT_EQ(trail.status, 0) << trail.err;
  return trail.out;
}

TEST(ConsoleSession, ALinkSignsAnAdminInOnceWithAStrictCookie) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person admin;
  enrol(m, admin, "ana", "admin");
  const std::string link = linkOf(m, admin);
  auto first = get(m, link);
  ASSERT_EQ(first.status, 303) << first.body;
  const std::string set = first.headers["set-cookie"];
  for (const char* attr : {"__Host-holt-console=", "; Path=/", "; Secure", "; HttpOnly",
                           "; SameSite=Strict", "; Max-Age=43200"}) {
    EXPECT_TRUE(contains(set, attr)) << attr << " in " << set;
  }
  EXPECT_FALSE(contains(set, "Domain")) << set;
  const std::string cookie = set.substr(0, set.find(';'));

  auto page = get(m, "/console", cookie);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Signed in as <strong>ana</strong>")) << page.body;
  const std::string csp = page.headers["content-security-policy"];
  EXPECT_TRUE(contains(csp, "frame-ancestors 'none'")) << csp;
  EXPECT_TRUE(contains(csp, "form-action 'self'")) << csp;
  EXPECT_FALSE(contains(csp, "unsafe-inline")) << csp;

  // Spent: the same link again, and no cookie at all, sign nobody in.
  EXPECT_EQ(get(m, link).status, 404);
  EXPECT_EQ(get(m, "/console").status, 401);
  EXPECT_EQ(get(m, "/console", "__Host-holt-console=made-up").status, 401);

  // Signing out ends the session on the manager, not only in the browser.
  const std::string token = formToken(page.body);
  ASSERT_FALSE(token.empty()) << page.body;
  auto out = post(m, "/console/signout", cookie, "csrf=" + token, m.url());
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_TRUE(contains(out.headers["set-cookie"], "Max-Age=0"));
  EXPECT_EQ(get(m, "/console", cookie).status, 401);

  const std::string trail = audit(m);
  for (const char* event : {"console.link", "console.signin", "console.signout"}) {
    EXPECT_TRUE(contains(trail, std::string("\"event\":\"") + event + "\"")) << event << trail;
  }
  EXPECT_TRUE(contains(trail, "\"actor_device\":\"" + admin.deviceID + "\"")) << trail;
}

TEST(ConsoleSession, AMemberGetsNoLink) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person member;
  enrol(m, member, "bo", "member");
  auto r = console(member);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "/console/signin")) << r.out;
  auto direct = callManager(m.url(), "POST", "/api/console/link", member.token, "{}");
  EXPECT_EQ(direct.status, 403) << direct.body;
  const std::string trail = audit(m);
  EXPECT_TRUE(contains(trail, "\"event\":\"access.refused\"")) << trail;
  EXPECT_FALSE(contains(trail, "\"event\":\"console.link\"")) << trail;
}

TEST(ConsoleSession, EndsWhenTheDeviceIsRevokedOrThePersonIsNoLongerAdmin) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person ana, cy;
  enrol(m, ana, "ana", "admin");
  enrol(m, cy, "cy", "admin");
  const std::string anaCookie = signIn(m, ana);
  const std::string cyCookie = signIn(m, cy);
  ASSERT_EQ(get(m, "/console/devices", anaCookie).status, 200);
  ASSERT_EQ(get(m, "/console/devices", cyCookie).status, 200);

  ASSERT_EQ(m.admin("device", {"revoke", ana.deviceID}).status, 0);
  EXPECT_EQ(get(m, "/console/devices", anaCookie).status, 401);

  ASSERT_EQ(m.admin("user", {"set", "cy", "--role", "member"}).status, 0);
  EXPECT_EQ(get(m, "/console/devices", cyCookie).status, 401);
  // Admin again, the old session stays ended? No: it holds while its
  // device and role hold, so it comes back; a link is what a member lacks.
  ASSERT_EQ(m.admin("user", {"set", "cy", "--role", "admin"}).status, 0);
  EXPECT_EQ(get(m, "/console/devices", cyCookie).status, 200);
}

TEST(ConsoleSession, FormsWithoutTheTokenOrFromElsewhereChangeNothing) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person ana, bo;
  enrol(m, ana, "ana", "admin");
  enrol(m, bo, "bo", "member");
  const std::string cookie = signIn(m, ana);
  auto page = get(m, "/console/devices", cookie);
  ASSERT_EQ(page.status, 200);
  const std::string token = formToken(page.body);
  ASSERT_EQ(token.size(), 64u) << page.body;
  const std::string target = "/console/devices/" + bo.deviceID + "/revoke";

  struct refusedCase {
    const char* what;
    std::string body;
    std::string origin;
    std::string fetchSite;
  };
  const refusedCase cases[] = {
      {"no token", "", m.url(), "same-origin"},
      {"another session's token", "csrf=" + std::string(64, 'a'), m.url(), "same-origin"},
      {"another origin", "csrf=" + token, "http://evil.example", "cross-site"},
      {"no origin", "csrf=" + token, "", ""},
      {"a cross-site fetch with our origin", "csrf=" + token, m.url(), "cross-site"},
  };
  for (const auto& c : cases) {
    auto r = post(m, target, cookie, c.body, c.origin, c.fetchSite);
    EXPECT_EQ(r.status, 403) << c.what << ": " << r.body;
  }
  auto devices = callManager(m.url(), "GET", "/api/devices", bo.token);
  EXPECT_EQ(devices.status, 200) << "a refused form revoked the device";
  const std::string trail = audit(m);
  size_t refusals = 0;
  for (size_t at = 0; (at = trail.find("\"event\":\"console.refused\"", at)) != std::string::npos;
       ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, std::size(cases)) << trail;

  // The right form does it, audited as the API's revocation by ana's device.
  auto done = post(m, target, cookie, "csrf=" + token, m.url());
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(callManager(m.url(), "GET", "/api/devices", bo.token).status, 401);
  EXPECT_TRUE(contains(audit(m), "\"actor\":\"ana\",\"actor_device\":\"" + ana.deviceID +
                                     "\",\"actor_kind\":\"device\""))
      << audit(m);
}

// The edit form of a server changes it through the API's own change, as
// the admin's device.
TEST(ConsoleSession, TheServerFormChangesTheRecord) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  person ana;
  enrol(m, ana, "ana", "admin");
  tempDir keys;
  auto made =
      holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("host")});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string hostKey = holt::test::readFile(keys.file("host.pub"));
  hostKey.erase(hostKey.find_last_not_of('\n') + 1);
  auto added = callManager(m.url(), "POST", "/api/servers", ana.token,
                           holt::test::registrationBody("web1", hostKey));
  ASSERT_EQ(added.status, 201) << added.body;

  const std::string cookie = signIn(m, ana);
  auto page = get(m, "/console/servers/web1", cookie);
  ASSERT_EQ(page.status, 200) << page.body;
  auto saved = post(m, "/console/servers/web1", cookie,
                    "csrf=" + formToken(page.body) +
                        "&tags=web%2C+prod&region=eu-1&description=%3Cb%3Efront%3C%2Fb%3E"
                        "&default_user=deploy",
                    m.url());
  EXPECT_EQ(saved.status, 303) << saved.body;
  auto record = callManager(m.url(), "GET", "/api/servers/web1", ana.token);
  EXPECT_TRUE(contains(record.body, "\"tags\":[\"web\",\"prod\"]")) << record.body;
  EXPECT_TRUE(contains(record.body, "\"region\":\"eu-1\"")) << record.body;
  // Shown escaped on the console.
  auto shown = get(m, "/console/servers/web1", cookie);
  EXPECT_TRUE(contains(shown.body, "&lt;b&gt;front&lt;/b&gt;")) << shown.body;
  EXPECT_FALSE(contains(shown.body, "<b>front")) << shown.body;
}

// Expiry, at chosen times, against the store of a real data directory.
TEST(ConsoleSession, LinksAndSessionsExpire) {
  using namespace holt::managerd;
  tempDir dir;
  auto opened = Store::open(dir.file("holt-manager.db"));
  ASSERT_TRUE(opened) << opened.error().text;
  Store& store = **opened;
  holt::device d;
  d.ID = "dev_1";
  d.Name = "laptop";
  // An admin person's active device, as approval makes one.
  ASSERT_TRUE(store.addPerson({"ana", "admin", 1}));
  auto p = store.createPairing("laptop", "ssh-ed25519 AAAA", "SHA256:x", 1000);
  ASSERT_TRUE(p);
  auto a = store.approveByCode(p->code, 1000, "ana");
  ASSERT_TRUE(a && a->outcome == approveOutcome::approved);
  auto got = store.collect(p->id, 1001);
  ASSERT_TRUE(got && got->st == collected::state::approved);
  const std::string dev = got->deviceID;
  auto rec = auditRecord{"aud_1", 1000, "console.link", "ana", "ana", "{}"};

  const int64_t t = 2000;
  ASSERT_TRUE(
      store.addConsoleLink({sha256Hex("late"), "ana", dev, t, t + consoleLinkLifetime}, rec));
  auto late = store.signInConsole(sha256Hex("late"), sha256Hex("s1"), t + consoleLinkLifetime);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->outcome, signInOutcome::expired);
  // Spent by the late use.
  auto again = store.signInConsole(sha256Hex("late"), sha256Hex("s1"), t + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, signInOutcome::unknown);

  rec.id = "aud_2";
  ASSERT_TRUE(
      store.addConsoleLink({sha256Hex("fresh"), "ana", dev, t, t + consoleLinkLifetime}, rec));
  auto in = store.signInConsole(sha256Hex("fresh"), sha256Hex("s2"), t + 1);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->outcome, signInOutcome::signedIn);
  EXPECT_LE(in->session.expiresAt - in->session.createdAt, 86400);
  auto held = store.consoleSession(sha256Hex("s2"), in->session.expiresAt - 1);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->has_value());
  auto ended = store.consoleSession(sha256Hex("s2"), in->session.expiresAt);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value());
}

// The audit page's reading: filters by person (as person or actor), event,
// the event's server and time, newest first, continuing by key.
TEST(ConsoleSession, AuditPagesFilterAndContinueByKey) {
  using namespace holt::managerd;
  tempDir dir;
  auto opened = Store::open(dir.file("holt-manager.db"));
  ASSERT_TRUE(opened) << opened.error().text;
  Store& store = **opened;
  // 250 certificate issues for web1 by ana at 1000..1249, and odd ones
  // around them: web10 (a name that web1 begins), another person, a name
  // holding LIKE's wildcards.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(
        store.appendAudit({"a" + std::to_string(1000 + i), 1000 + i, "certificate.issued", "ana",
                           "ana", "{\"event\":\"certificate.issued\",\"server\":\"web1\"}"}));
  }
  ASSERT_TRUE(
      store.appendAudit({"b1", 1100, "certificate.issued", "bo", "bo", "{\"server\":\"web10\"}"}));
  ASSERT_TRUE(store.appendAudit({"b2", 1100, "device.revoked", "bo", "ana", "{}"}));
  ASSERT_TRUE(
      store.appendAudit({"b3", 1100, "certificate.issued", "bo", "bo", "{\"server\":\"w%b_1\"}"}));

  struct auditCase {
    const char* what;
    auditQuery q;
    size_t count;
  };
  const auditCase cases[] = {
      {"server web1", {.server = "web1"}, 250},
      {"server w%b_1 (wildcards are text)", {.server = "w%b_1"}, 1},
      {"person bo", {.person = "bo"}, 3},
      {"actor ana", {.person = "ana"}, 251},
      {"event", {.event = "device.revoked"}, 1},
      {"time", {.server = "web1", .since = 1200, .until = 1210}, 10},
  };
  for (const auto& c : cases) {
    auto got = store.auditPage(c.q, 1000);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->size(), c.count) << c.what;
  }

  // Pages of 100 by key: every web1 record once, newest first.
  auditQuery q{.server = "web1"};
  std::vector<std::string> seen;
  for (int page = 0; page < 5; ++page) {
    auto got = store.auditPage(q, 100);
    ASSERT_TRUE(got);
    if (got->empty()) break;
    for (const auto& r : *got) seen.push_back(r.id);
    q.beforeAt = got->back().at;
    q.beforeID = got->back().id;
  }
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.front(), "a1249");
  EXPECT_EQ(seen.back(), "a1000");
}

}  // namespace
