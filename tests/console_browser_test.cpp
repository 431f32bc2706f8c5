// The console in a real browser: headless Chromium with JavaScript off,
// driven through chromedriver by tests/browser/console_page.py, signs in
// with the link of a real `holt console --no-browser`, approves the pairing
// of a waiting `holt login` naming its person, revokes a device, and sends
// a form that a page of another origin holds, which is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testlib/json_view.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::callManager;
using holt::test::childProcess;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::tempDir;

const std::string python = "/usr/bin/python3";

// Returns the first thing that is missing, or an empty string when the test can run. Selenium is
// tried with a real import, because a working interpreter says nothing about its modules.
std::string browserSkipReason() {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  auto r = holt::test::run(python, {"-c", "import selenium"}, {.timeoutSeconds = 30});
  if (r.status != 0) return "python3-selenium is not installed: " + r.err;
  return "";
}

// Returns the rest of the line after the first marker: in "a=1\nb" the marker "a=" gives "1".
// Without a later newline the length is huge and substr stops at the end of the text. A missing
// marker gives an empty string.
std::string afterMarker(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return text.substr(at, text.find('\n', at) - at);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Holds a device's home for as long as the test runs, since later commands run from it.
struct enrolled {
  tempDir home;
  std::string token;
  std::string id;
};

// Returns void because the ASSERT macros leave the function with a plain return. The results go
// into d instead.
void enrol(const managerService& m, enrolled& d, const std::string& name) {
  auto login = holt::test::pairDevice(m, d.home.path(), name);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  d.token = holt::test::deviceToken(d.home.path());
  auto devices = callManager(m.url(), "GET", "/api/devices", d.token);
  ASSERT_EQ(devices.status, 200) << devices.body;
  // The marker leaves the rest of the line, such as abc","name":"x", and the next step cuts it at
  // the closing quote to abc.
  d.id = afterMarker(devices.body, "\"id\":\"");
  d.id = d.id.substr(0, d.id.find('"'));
}

TEST(ConsoleInABrowser, SignsInApprovesRevokesAndRefusesAForeignForm) {
  if (auto why = browserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  managerService manager;
  ASSERT_EQ(manager.start(), "");
  // ana signs in and acts, bo's device is the one to revoke, and cy's is the target of the forged
  // form.
  enrolled ana, bo, cy;
  enrol(manager, ana, "ana");
  enrol(manager, bo, "bo");
  enrol(manager, cy, "cy");
  ASSERT_EQ(manager.admin("user", {"set", "ana", "--role", "admin"}).status, 0);

  tempDir phone, browser;
  // Runs in the background, because this login does not finish until its pairing is approved in
  // the browser further down.
  childProcess login;
  ASSERT_EQ(login.start(HOLT_BINARY,
                        {"login", "--server", manager.url(), "--no-browser", "--name", "phone"},
                        {.home = phone.path()}),
            "");
  // The code has to be on the phone's output before the browser script can be given it.
  ASSERT_TRUE(login.waitForOutput(
      [&](const std::string& out) { return !afterMarker(out, "配对码：").empty(); }, 60))
      << login.out() << login.err();
  const std::string code = afterMarker(login.out(), "配对码：");

  auto link =
      holt::test::holt({"console", "--no-browser"}, {.home = ana.home.path(), .closedStdin = true});
  ASSERT_EQ(link.status, 0) << link.out << link.err;
  // With a newline as the marker, this is the second line of the output.
  const std::string url = afterMarker(link.out, "\n");
  ASSERT_TRUE(contains(url, "/console/signin?code=")) << link.out;

  auto r =
      holt::test::run(python,
                      {std::string(HOLT_SOURCE_DIR) + "/tests/browser/console_page.py", "--approve",
                       code, "--person", "dan", "--revoke", bo.id, "--forge", cy.id, "--profile",
                       browser.file("profile"), "--shots", browser.path(), "--", url},
                      {.home = browser.path(), .timeoutSeconds = 180});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const jsonView out = jsonView::parse(r.out);
  EXPECT_EQ(out["signin"].value("h1", ""), "Console") << r.out;
  EXPECT_TRUE(contains(out["signin"].value("text", ""), "Signed in as ana")) << r.out;
  // The fallback "x" makes a missing key fail, where an empty fallback would pass unnoticed.
  EXPECT_EQ(out.value("cookie_script", "x"), "") << r.out;
  EXPECT_EQ(out["approved"].value("h1", ""), "Pending pairings") << r.out;
  EXPECT_EQ(out["revoked"].value("h1", ""), "Devices") << r.out;
  EXPECT_EQ(out["forged"].value("h1", ""), "Form refused") << r.out;

  // The login that waited finishes, its device dan's; bo's device is
  // revoked; cy's, the forged form's target, is not.
  auto done = login.wait(60);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  auto devices = manager.admin("device", {"ls", "--json"});
  EXPECT_TRUE(contains(devices.out, "\"owner\":\"dan\"")) << devices.out;
  // The same request with two tokens: 401 shows that the revocation took effect, 200 that the
  // forged form did not.
  EXPECT_EQ(callManager(manager.url(), "GET", "/api/devices", bo.token).status, 401);
  EXPECT_EQ(callManager(manager.url(), "GET", "/api/devices", cy.token).status, 200);

  auto trail = manager.admin("audit", {"--json"});
  // Matched as plain text, so it relies on the two keys standing side by side without spaces.
  const std::string byAna = "\"actor\":\"ana\",\"actor_device\":\"" + ana.id + "\"";
  bool approved = false, revoked = false, refused = false;
  // Takes one audit entry per line, so that the event, actor and device must occur in the same
  // entry. A last line without a newline is still read, and then at moves to the end and stops the
  // loop.
  for (size_t at = 0; at < trail.out.size();) {
    size_t end = trail.out.find('\n', at);
    const std::string line = trail.out.substr(at, end - at);
    approved |= contains(line, "\"event\":\"pairing.approved\"") && contains(line, byAna);
    revoked |= contains(line, "\"event\":\"device.revoked\"") && contains(line, byAna) &&
               contains(line, bo.id);
    refused |= contains(line, "\"event\":\"console.refused\"");
    at = end == std::string::npos ? trail.out.size() : end + 1;
  }
  EXPECT_TRUE(approved && revoked && refused) << trail.out;
}

}  // namespace
