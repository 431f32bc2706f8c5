// SSH public keys: authorized-keys parsing, the canonical line, the
// fingerprint and the host-key normalisation of `add`, over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "commands/onboard.h"
#include "support/sshkey.h"

using namespace holt;
using holt::fuzz::startsWith;

namespace {

void checkFingerprint(const std::string& fp) {
  // "SHA256:" and 32 bytes in unpadded base64.
  FUZZ_CHECK(startsWith(fp, "SHA256:") && fp.size() == 7 + 43, fp);
  FUZZ_CHECK(fp.find('=') == std::string::npos, fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = holt::fuzz::bytes(data, size);

  auto parsed = parseAuthorizedKey(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().text == "invalid SSH public key", parsed.error().text);
  } else {
    const sshPublicKey& key = parsed->key;
    const std::string line = canonicalKeyLine(key);
    FUZZ_CHECK(line == key.type + " " + base64Encode(key.wire), line);
    checkFingerprint(fingerprintSHA256(key));

    // The canonical line parses to the same key, with nothing around it.
    auto again = parseAuthorizedKey(line);
    FUZZ_CHECK(again.has_value(), line);
    FUZZ_CHECK(again->key.type == key.type && again->key.wire == key.wire, line);
    FUZZ_CHECK(again->comment.empty() && !again->rest, line);
    FUZZ_CHECK(canonicalKeyLine(again->key) == line, line);

    auto norm = normalizeSSHKey(line);
    if (isCertificateType(key.type)) {
      FUZZ_CHECK(!norm && norm.error().text == "SSH certificate is not a host key", line);
    } else {
      FUZZ_CHECK(norm.has_value(), line + (norm ? "" : " -> " + norm.error().text));
      FUZZ_CHECK(norm->line == line, norm->line);
      FUZZ_CHECK(norm->type == key.type, norm->type);
      FUZZ_CHECK(norm->fingerprint == fingerprintSHA256(key), norm->fingerprint);
    }
  }

  auto norm = normalizeSSHKey(text);
  if (!norm) {
    const std::string& e = norm.error().text;
    FUZZ_CHECK(e == "invalid SSH public key" || e == "SSH certificate is not a host key", e);
  } else {
    // Normalising a canonical line returns the same line.
    checkFingerprint(norm->fingerprint);
    FUZZ_CHECK(startsWith(norm->line, norm->type + " "), norm->line);
    auto twice = normalizeSSHKey(norm->line);
    FUZZ_CHECK(twice.has_value(), norm->line);
    FUZZ_CHECK(twice->line == norm->line && twice->type == norm->type &&
                   twice->fingerprint == norm->fingerprint,
               norm->line);
  }

  // base64 both ways: any bytes survive encoding, padded or not.
  auto back = base64Decode(base64Encode(text));
  FUZZ_CHECK(back && *back == text, base64Encode(text));
  auto dec = base64Decode(text);
  if (dec) {
    auto redecoded = base64Decode(base64Encode(*dec));
    FUZZ_CHECK(redecoded && *redecoded == *dec, base64Encode(*dec));
  }
  return 0;
}
