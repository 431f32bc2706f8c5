// The key parser of the Windows build (libgcrypt for mingw) against keys
// made by the real ssh-keygen on Linux and the fingerprints it printed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/sshkey.h"
#include "winlib.h"

namespace holt::wintest {
namespace {

TEST(SSHKeyWin, FingerprintsMatchSSHKeygen) {
  std::istringstream list(readFile(HOLT_KEY_FINGERPRINTS));
  std::string name, want;
  int checked = 0;
  while (list >> name >> want) {
    if (name.find("-cert") != std::string::npos || name == "key_dsa.pub") continue;
    SCOPED_TRACE(name);
    const std::string text = readFile(std::string(HOLT_KEY_FIXTURES) + "\\" + name);
    auto parsed = parseAuthorizedKey(text);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(fingerprintSHA256(parsed->key), want);
    EXPECT_EQ(canonicalKeyLine(parsed->key) + " " + parsed->comment + "\n", text);
    ++checked;
  }
  EXPECT_GE(checked, 7);  // ed25519, three ECDSA curves, RSA sizes
}

TEST(SSHKeyWin, PointsOffTheirCurveAreRefused) {
  for (const char* curve : {"256", "384", "521"}) {
    SCOPED_TRACE(curve);
    const std::string text =
        readFile(std::string(HOLT_KEY_FIXTURES) + "\\key_ecdsa" + curve + ".pub");
    auto parsed = parseAuthorizedKey(text);
    ASSERT_TRUE(parsed) << parsed.error().text;
    // The wire format ends with the point; change the last byte of y.
    std::string wire = parsed->key.wire;
    wire.back() = static_cast<char>(wire.back() ^ 1);
    auto bad = parseAuthorizedKey(parsed->key.type + " " + base64Encode(wire));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "invalid SSH public key");
  }
}

}  // namespace
}  // namespace holt::wintest
