// SSH public keys against the real ssh-keygen: every key type it makes is
// parsed, printed back and fingerprinted exactly as ssh-keygen does, and
// broken keys of every kind are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <sstream>

#include "support/sshkey.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Splits at white space, and runs of it count as one separator. For a public key line, field 0 is
// the type word and field 1 the base64 blob.
std::vector<std::string> splitFields(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Writes one wire string: a four-byte length, highest byte first, then the bytes. "ssh-rsa"
// becomes 00 00 00 07 and its seven letters. The tests join such strings to build blobs by hand.
std::string sshString(std::string_view s) {
  std::string out;
  auto n = static_cast<uint32_t>(s.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(s);
  return out;
}

// Splits a wire blob into its length-prefixed strings (all key types but
// RSA's mpints are read the same way, and mpints are strings too).
std::vector<std::string> wireStrings(std::string_view wire) {
  // Stops quietly at a cut-off length or one that runs past the end, and returns what it has so
  // far. Callers must therefore check the number of parts.
  std::vector<std::string> out;
  while (wire.size() >= 4) {
    uint32_t n = 0;
    // Without the cast, a byte such as 0x81 could be sign-extended where char is signed and set
    // the upper bits of the length.
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(wire[i]);
    wire.remove_prefix(4);
    if (n > wire.size()) break;
    out.emplace_back(wire.substr(0, n));
    wire.remove_prefix(n);
  }
  return out;
}

struct generatedKey {
  std::string name;     // the test's own label
  std::string type;     // the key type ssh-keygen writes
  std::string file;     // private key path; FILE.pub is the public key
  std::string pubLine;  // contents of FILE.pub
};

// Keys are made once for the whole suite: RSA generation is slow.
class SSHKeyReal : public ::testing::Test {
 protected:
  // The keys live in static members that the tests share, so the tests should read them and not
  // change them.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<tempDir>();
    struct spec {
      std::string name, t, bits, type;
    };
    const std::vector<spec> specs = {
        {"ed25519", "ed25519", "", "ssh-ed25519"},
        {"ecdsa256", "ecdsa", "256", "ecdsa-sha2-nistp256"},
        {"ecdsa384", "ecdsa", "384", "ecdsa-sha2-nistp384"},
        {"ecdsa521", "ecdsa", "521", "ecdsa-sha2-nistp521"},
        {"rsa2048", "rsa", "2048", "ssh-rsa"},
    };
    for (const auto& s : specs) {
      std::string file = dir_->file(s.name);
      // The empty -N sets no passphrase, without which ssh-keygen would stop and prompt. The
      // comment, for example "rsa2048@test", is what the parser is later expected to return.
      std::vector<std::string> args = {"-q", "-t", s.t, "-N", "", "-C", s.name + "@test",
                                       "-f", file};
      // Only the types with a choice of size get -b; the ed25519 entry leaves bits empty.
      if (!s.bits.empty()) args.insert(args.end(), {"-b", s.bits});
      auto r = run("ssh-keygen", args);
      ASSERT_EQ(r.status, 0) << r.err;
      keys_.push_back({s.name, s.type, file, readFile(file + ".pub")});
    }
    // The signing key for the certificate test. It is left out of keys_, so loops over the
    // generated keys do not include it.
    auto ca =
        run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "ca", "-f", dir_->file("ca")});
    ASSERT_EQ(ca.status, 0) << ca.err;
  }
  static void TearDownTestSuite() {
    // Both statics are released here, while the test program is still running, instead of during
    // static destruction at exit.
    keys_.clear();
    dir_.reset();
  }

  // The reference points into keys_ and stays valid until the suite is torn down. A misspelt name
  // throws, which fails the test instead of returning some other key.
  static const generatedKey& key(const std::string& name) {
    for (const auto& k : keys_)
      if (k.name == name) return k;
    throw std::runtime_error("no key " + name);
  }

  // Returns the raw bytes behind the base64 field, the form the broken-key cases cut and rebuild.
  static std::string wireOf(const std::string& name) {
    auto wire = base64Decode(splitFields(key(name).pubLine).at(1));
    if (!wire) throw std::runtime_error("bad base64 in " + name);
    return *wire;
  }

  static inline std::unique_ptr<tempDir> dir_;
  static inline std::vector<generatedKey> keys_;
};

TEST_F(SSHKeyReal, EveryTypeMatchesSSHKeygen) {
  // Guards the loop below: if setup had failed part-way, a shorter list would let the test pass
  // with types unchecked.
  ASSERT_EQ(keys_.size(), 5u);
  for (const auto& k : keys_) {
    SCOPED_TRACE(k.name);
    auto parsed = parseAuthorizedKey(k.pubLine);
    ASSERT_TRUE(parsed) << parsed.error().text;
    auto f = splitFields(k.pubLine);
    EXPECT_EQ(parsed->key.type, k.type);
    EXPECT_EQ(parsed->comment, k.name + "@test");
    EXPECT_FALSE(parsed->rest);
    // The canonical line is the type word and the blob without the comment, and re-encoding must
    // give ssh-keygen's own base64 back.
    EXPECT_EQ(canonicalKeyLine(parsed->key), f.at(0) + " " + f.at(1));

    auto listed = run("ssh-keygen", {"-lf", k.file + ".pub"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto fp = fingerprintSHA256(parsed->key);
    // ssh-keygen -l prints the key size first and the fingerprint second, hence field 1.
    EXPECT_EQ(fp, splitFields(listed.out).at(1));
    // "SHA256:" is 7 characters and the 32-byte digest takes 43 in base64 without padding, so 7 +
    // 43 = 50.
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_FALSE(isCertificateType(parsed->key.type));
  }
}

TEST_F(SSHKeyReal, CertificatesOfEveryTypeAreRecognised) {
  for (const auto& k : keys_) {
    for (bool host : {false, true}) {
      SCOPED_TRACE(k.name + (host ? " host" : " user"));
      // A base name of its own for each key and kind, such as "rsa2048-h" and "rsa2048-u", keeps
      // one certificate from overwriting another.
      std::string certBase = dir_->file(k.name + (host ? "-h" : "-u"));
      // ssh-keygen writes NAME-cert.pub beside the public key it signs.
      writeFile(certBase + ".pub", k.pubLine);
      // The arguments shared by both kinds; a host certificate names a host where a user
      // certificate names login names.
      std::vector<std::string> args = {"-q",
                                       "-s",
                                       dir_->file("ca"),
                                       "-I",
                                       "id-" + k.name,
                                       "-n",
                                       host ? "web1.example" : "root,alice",
                                       "-V",
                                       "+1h"};
      // Turns the request into a host certificate. It has to be added before the file name, which
      // comes last.
      if (host) args.push_back("-h");
      args.push_back(certBase + ".pub");
      auto r = run("ssh-keygen", args);
      ASSERT_EQ(r.status, 0) << r.err;
      std::string certLine = readFile(certBase + "-cert.pub");

      auto parsed = parseAuthorizedKey(certLine);
      ASSERT_TRUE(parsed) << parsed.error().text;
      EXPECT_EQ(parsed->key.type, k.type + "-cert-v01@openssh.com");
      EXPECT_TRUE(isCertificateType(parsed->key.type));
      auto f = splitFields(certLine);
      EXPECT_EQ(canonicalKeyLine(parsed->key), f.at(0) + " " + f.at(1));

      // One byte cut off the signature, or one byte too many, breaks it.
      std::string wire = *base64Decode(f.at(1));
      // The cut is made in the decoded bytes and then encoded again, so the base64 itself is valid
      // and the refusal has to come from reading the blob.
      EXPECT_FALSE(
          parseAuthorizedKey(f.at(0) + " " + base64Encode(wire.substr(0, wire.size() - 1))));
      EXPECT_FALSE(parseAuthorizedKey(f.at(0) + " " + base64Encode(wire + "x")));
      // The certificate's blob under the plain type word is a mismatch.
      EXPECT_FALSE(parseAuthorizedKey(k.type + " " + f.at(1)));
    }
  }
}

TEST_F(SSHKeyReal, SurroundingTextAndOptions) {
  const auto& k = key("ed25519");
  auto f = splitFields(k.pubLine);
  std::string line = f.at(0) + " " + f.at(1);
  struct tc {
    std::string text;
    std::string comment;
    bool rest;
  };
  // rest tells whether something follows the key's line: one line end, "\n" or "\r\n", does not
  // count, but a second newline does. Comments lose their outer white space and keep the inner. In
  // the command case, the "ssh-rsa" inside the quotes must not be taken for the key's type, nor
  // the escaped quotes for the end of the option.
  const std::vector<tc> cases = {
      {line, "", false},
      {line + "\n", "", false},
      {line + "\r\n", "", false},
      {line + "\n\n", "", true},
      {line + "\n# trailing comment", "", true},
      {line + "\n" + line, "", true},
      {line + "  my  comment \t", "my  comment", false},
      {"\n\n# a comment\n   # indented comment\n\t\n" + line + " c\n", "c", false},
      {"  \t" + line, "", false},
      {"no-pty " + line + " c", "c", false},
      {"from=\"10.0.0.1,192.168.0.0/16\",no-agent-forwarding " + line, "", false},
      {"command=\"echo \\\"a b\\\" ssh-rsa\",no-pty " + line + " x y", "x y", false},
      {"environment=\"A=b c\"\t" + line, "", false},
  };
  for (const auto& c : cases) {
    // PrintToString shows tabs and line ends as escapes, so the failing case can be told from its
    // neighbours.
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto parsed = parseAuthorizedKey(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key.type, "ssh-ed25519");
    // Options, comment and surrounding lines leave no trace in the canonical form.
    EXPECT_EQ(canonicalKeyLine(parsed->key), line);
    EXPECT_EQ(parsed->comment, c.comment);
    EXPECT_EQ(parsed->rest, c.rest);
  }
}

TEST_F(SSHKeyReal, BrokenKeysAreRefused) {
  const std::string ed = wireOf("ed25519");
  const std::string ec = wireOf("ecdsa256");
  const std::string rsa = wireOf("rsa2048");
  auto edParts = wireStrings(ed);
  auto ecParts = wireStrings(ec);
  auto rsaParts = wireStrings(rsa);
  // The counts fix what the indexes below mean: ed25519 holds type and key; ECDSA holds type,
  // curve name and point; RSA holds type, exponent and modulus, so rsaParts[1] is the exponent and
  // rsaParts[2] the modulus.
  ASSERT_EQ(edParts.size(), 2u);
  ASSERT_EQ(ecParts.size(), 3u);
  ASSERT_EQ(rsaParts.size(), 3u);

  std::string qFlipped = ecParts[2];
  // Changes one bit of the Y coordinate and leaves the point's length and first byte as they were,
  // so a check of the format alone would not notice it.
  qFlipped.back() = static_cast<char>(qFlipped.back() ^ 0x01);
  // An uncompressed P-256 point is 0x04, 32 bytes of X and 32 of Y. This takes X from offset 1 and
  // puts 0x02 before it, giving the 33-byte compressed form.
  std::string qCompressed = std::string(1, '\x02') + ecParts[2].substr(1, 32);
  std::string overlong = ed;
  // The offset skips the first length (4 bytes) and "ssh-ed25519" (11 bytes), then goes to the
  // last of the four bytes of the second length (3 further).
  overlong[4 + 11 + 3] = '\x21';  // key length 33 with 32 bytes present
  // A 1023-bit odd modulus.
  std::string smallN = "\x7f" + std::string(126, '\x5a') + "\x5b";

  struct tc {
    std::string label;
    std::string text;
  };
  // Most entries start from a real key and spoil one thing. The exponent "\x81" has its top bit
  // set and so is a negative number; in 00 01 00 01 the zero is needless because the next byte's
  // top bit is clear. Strings with NUL bytes give their length, since a plain literal would stop
  // at the first. The small modulus is 128 bytes, but its first byte 0x7f leaves the top bit
  // unset: 1023 bits.
  const std::vector<tc> cases = {
      {"empty", ""},
      {"blank lines only", "\n \n\t\n"},
      {"comment only", "# ssh-ed25519 AAAA\n"},
      {"garbage", "hello world"},
      {"type word only", "ssh-ed25519"},
      {"bad base64 character", "ssh-ed25519 " + base64Encode(ed).replace(5, 1, "*")},
      {"bad base64 length", "ssh-ed25519 " + base64Encode(ed).substr(1)},
      {"base64 padding in the middle", "ssh-ed25519 AA==" + base64Encode(ed)},
      {"type word mismatch", "ssh-rsa " + base64Encode(ed)},
      {"type word mismatch ecdsa", "ecdsa-sha2-nistp384 " + base64Encode(ec)},
      {"truncated blob", "ssh-ed25519 " + base64Encode(ed.substr(0, ed.size() - 1))},
      {"only the type in the blob", "ssh-ed25519 " + base64Encode(sshString("ssh-ed25519"))},
      {"trailing bytes", "ssh-ed25519 " + base64Encode(ed + std::string(1, '\0'))},
      {"string length beyond the buffer", "ssh-ed25519 " + base64Encode(overlong)},
      {"ed25519 with 31 bytes", "ssh-ed25519 " + base64Encode(sshString("ssh-ed25519") +
                                                              sshString(edParts[1].substr(0, 31)))},
      {"ed25519 with 33 bytes",
       "ssh-ed25519 " + base64Encode(sshString("ssh-ed25519") + sshString(edParts[1] + "x"))},
      {"ecdsa wrong curve name",
       "ecdsa-sha2-nistp256 " + base64Encode(sshString("ecdsa-sha2-nistp256") +
                                             sshString("nistp384") + sshString(ecParts[2]))},
      {"ecdsa point not on curve",
       "ecdsa-sha2-nistp256 " + base64Encode(sshString("ecdsa-sha2-nistp256") +
                                             sshString("nistp256") + sshString(qFlipped))},
      {"ecdsa compressed point",
       "ecdsa-sha2-nistp256 " + base64Encode(sshString("ecdsa-sha2-nistp256") +
                                             sshString("nistp256") + sshString(qCompressed))},
      {"ecdsa point at infinity",
       "ecdsa-sha2-nistp256 " +
           base64Encode(sshString("ecdsa-sha2-nistp256") + sshString("nistp256") +
                        sshString(std::string(1, '\0')))},
      {"rsa negative exponent", "ssh-rsa " + base64Encode(sshString("ssh-rsa") + sshString("\x81") +
                                                          sshString(rsaParts[2]))},
      {"rsa needless leading zero",
       "ssh-rsa " +
           base64Encode(sshString("ssh-rsa") + sshString(std::string("\0\x01\x00\x01", 4)) +
                        sshString(rsaParts[2]))},
      {"rsa even exponent",
       "ssh-rsa " + base64Encode(sshString("ssh-rsa") + sshString(std::string("\x01\x00\x00", 3)) +
                                 sshString(rsaParts[2]))},
      {"rsa exponent 1", "ssh-rsa " + base64Encode(sshString("ssh-rsa") + sshString("\x01") +
                                                   sshString(rsaParts[2]))},
      {"rsa small modulus", "ssh-rsa " + base64Encode(sshString("ssh-rsa") +
                                                      sshString(rsaParts[1]) + sshString(smallN))},
      {"rsa n before e", "ssh-rsa " + base64Encode(sshString("ssh-rsa") + sshString(rsaParts[2]) +
                                                   sshString(rsaParts[1]))},
      {"unknown type", "ssh-foo " + base64Encode(sshString("ssh-foo") + sshString(edParts[1]))},
      {"dss is not supported",
       "ssh-dss " + base64Encode(sshString("ssh-dss") + sshString(edParts[1]))},
      {"unknown certificate type",
       "ssh-foo-cert-v01@openssh.com " + base64Encode(sshString("ssh-foo-cert-v01@openssh.com"))},
      {"options without a key", "no-pty,command=\"x\""},
      {"unterminated quote in options", "command=\"x " + base64Encode(ed)},
      {"garbage line before the key", "junk\nssh-ed25519 " + base64Encode(ed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parseAuthorizedKey(c.text);
    ASSERT_FALSE(parsed) << parsed->key.type;
    // All faults share one message, so the label in the trace is what tells which case failed.
    EXPECT_EQ(parsed.error().text, "invalid SSH public key");
  }

  // The unchanged parts are accepted, so each case above fails for its own
  // fault.
  EXPECT_TRUE(parseAuthorizedKey("ssh-ed25519 " +
                                 base64Encode(sshString("ssh-ed25519") + sshString(edParts[1]))));
  // Rebuilt the same way as the ECDSA cases above, with the point unchanged.
  EXPECT_TRUE(parseAuthorizedKey("ecdsa-sha2-nistp256 " +
                                 base64Encode(sshString("ecdsa-sha2-nistp256") +
                                              sshString("nistp256") + sshString(ecParts[2]))));
  EXPECT_TRUE(
      parseAuthorizedKey("ssh-rsa " + base64Encode(sshString("ssh-rsa") + sshString(rsaParts[1]) +
                                                   sshString(rsaParts[2]))));
}

// Runs each vector through four steps: encoding with and without padding, and decoding both
// spellings back to the same bytes.
TEST(Base64, EncodeAndDecodeKnownVectors) {
  struct tc {
    std::string plain, padded, unpadded;
  };
  // The vectors go through every remainder of the length modulo 3. The last one adds bytes above
  // 0x7f and a NUL, so its length is given, and its encoding uses "/".
  const std::vector<tc> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\0\x3e\x3f", 6), "//79AD4/", "//79AD4/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64Encode(c.plain), c.padded);
    // The second argument turns the "=" padding off.
    EXPECT_EQ(base64Encode(c.plain, false), c.unpadded);
    auto d1 = base64Decode(c.padded);
    ASSERT_TRUE(d1);
    EXPECT_EQ(*d1, c.plain);
    // Padding is optional when decoding, but the strict cases below show that a wrong amount of it
    // is refused.
    auto d2 = base64Decode(c.unpadded);
    ASSERT_TRUE(d2);
    EXPECT_EQ(*d2, c.plain);
  }
}

TEST(Base64, DecodeIsStrict) {
  // Besides wrong padding, stray white space and the URL alphabet's "-" and "_", unused bits must
  // be zero. "Zg" leaves four zero bits after the byte "f", but "h" is 33, binary 100001, so
  // "Zh==" carries a stray 1. A single left-over character, as in "Zm9vY", holds six bits and
  // cannot make a byte.
  for (std::string bad : {"Z", "Zg=", "Zg===", "=", "====", "Zm9v\n", " Zm9v", "Zm 9v", "Zm-v",
                          "Zm_v", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "Zm9vY"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad));
  }
}

}  // namespace
}  // namespace holt::test
