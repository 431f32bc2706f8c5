// Times as people read them: the admin commands' lines and the approval
// page show a Unix time as UTC text, whatever the machine's time zone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "managerd/clock.h"
#include "managerd/pages.h"

namespace {

using namespace holt::managerd;

TEST(UTCText, Table) {
  struct {
    int64_t t;
    std::string text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},          {-1, "1969-12-31 23:59:59"},
      {951782400, "2000-02-29 00:00:00"},  {1767323045, "2026-01-02 03:04:05"},
      {4102444799, "2099-12-31 23:59:59"}, {253402300800, "10000-01-01 00:00:00"},
  };
  // A zone far from UTC on both sides of the date line changes nothing.
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Adak"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const auto& c : cases) EXPECT_EQ(utcText(c.t), c.text) << c.t << " in " << zone;
  }
  ::unsetenv("TZ");
  ::tzset();
}

// The approval page names the pairing's end in UTC.
TEST(UTCText, OnTheApprovalPage) {
  pairing p;
  p.pageID = "page";
  p.code = "ABCD-1234";
  p.deviceName = "laptop";
  p.fingerprint = "SHA256:x";
  p.status = "approved";
  p.expiresAt = 1767323045;
  auto page = approvalPage(p, defaultAccess::all);
  EXPECT_NE(page.body.find("<dt>Expires</dt><dd>2026-01-02 03:04:05 UTC</dd>"), std::string::npos)
      << page.body;
}

}  // namespace
