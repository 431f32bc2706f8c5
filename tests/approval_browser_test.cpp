// The approval page in a real browser: headless Chromium, driven through
// chromedriver by tests/browser/approve_page.py, with JavaScript off and a
// phone's viewport, approves the device of a waiting `holt login`. A wrong
// admin token approves nothing; the right one lets the login finish. The
// person typed into the form owns the device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testlib/json_view.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::childProcess;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::tempDir;

// The system's Python with Debian's Selenium, not whatever python3 comes
// first on PATH.
const std::string python = "/usr/bin/python3";

// Why the browser cannot run here; empty when it can.
std::string browserSkipReason() {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  auto r = holt::test::run(python, {"-c", "import selenium"}, {.timeoutSeconds = 30});
  if (r.status != 0) return "python3-selenium is not installed: " + r.err;
  return "";
}

std::string afterMarker(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ApprovalPageInABrowser, ApprovesTheWaitingLoginOnlyWithTheAdminToken) {
  if (auto why = browserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  managerService manager;
  ASSERT_EQ(manager.start(), "");
  tempDir home, browser;

  childProcess login;
  ASSERT_EQ(login.start(HOLT_BINARY,
                        {"login", "--server", manager.url(), "--no-browser", "--name", "phone"},
                        {.home = home.path()}),
            "");
  const std::string marker = "审批地址：";
  ASSERT_TRUE(login.waitForOutput(
      [&](const std::string& out) { return !afterMarker(out, marker).empty(); }, 60))
      << login.out() << login.err();
  std::string url = afterMarker(login.out(), marker);
  std::string code = afterMarker(login.out(), "配对码：");
  std::string adminToken = holt::test::readFile(manager.dataDir() + "/admin-token");
  adminToken.erase(adminToken.find_last_not_of('\n') + 1);

  // First a wrong token, then the right one, each on a fresh load. The
  // options come first and "--" ends them: a token may start with "-".
  auto r = holt::test::run(python,
                           {std::string(HOLT_SOURCE_DIR) + "/tests/browser/approve_page.py",
                            "--shots", browser.path(), "--profile", browser.file("profile"),
                            "--user", "maria", "--", url, "not-the-token", adminToken},
                           {.home = browser.path(), .timeoutSeconds = 180});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<jsonView> attempts;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t end = r.out.find('\n', pos);
    attempts.push_back(jsonView::parse(r.out.substr(pos, end - pos)));
    pos = end == std::string::npos ? r.out.size() : end + 1;
  }
  ASSERT_EQ(attempts.size(), 2u) << r.out;

  for (const auto& a : attempts) {
    const jsonView page = a["before"];
    const jsonView after = a["after"];
    EXPECT_EQ(page.value("h1", ""), "Approve device");
    EXPECT_NE(page.value("text", "").find(code), std::string::npos) << page.dump();
    EXPECT_NE(page.value("text", "").find("phone"), std::string::npos);
    // Laid out for the phone: nothing wider than its 360-pixel screen, and
    // no script ran (or could run) in the page.
    for (const jsonView* p : {&page, &after}) {
      EXPECT_EQ(p->value("viewport_width", 0), 360) << p->dump();
      EXPECT_LE(p->value("scroll_width", 9999), 360) << p->dump();
      EXPECT_FALSE(p->value("page_scripts", true));
      EXPECT_FALSE(p->value("noscript_check", true));
    }
  }
  EXPECT_EQ(attempts[0]["after"].value("h1", ""), "Wrong admin token");
  EXPECT_NE(attempts[0]["after"].value("text", "").find("Nothing was approved"), std::string::npos);
  EXPECT_EQ(attempts[1]["after"].value("h1", ""), "Device approved");
  EXPECT_NE(attempts[1]["after"].value("text", "").find("approved for maria"), std::string::npos)
      << attempts[1]["after"].dump();

  // The login that waited finishes on its own.
  auto done = login.wait(60);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("设备已注册："), std::string::npos) << done.out;
  EXPECT_FALSE(holt::test::deviceToken(home.path()).empty());
  auto devices = manager.admin("device", {"ls", "--json"});
  EXPECT_EQ(devices.status, 0) << devices.err;
  const jsonView owned = jsonView::parse(devices.out);
  EXPECT_EQ(owned.value("name", ""), "phone") << devices.out;
  EXPECT_EQ(owned.value("owner", ""), "maria") << devices.out;
}

}  // namespace
