#include "support/sshkey.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/gcrypt.h"
#include "support/sshwire.h"

namespace holt {

namespace {

constexpr std::string_view kInvalidKey = "invalid SSH public key";
constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The plain key types this parser understands.
constexpr std::array<std::string_view, 5> kPlainTypes = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"};

std::optional<std::string_view> plainTypeOf(std::string_view type) {
  if (hasSuffix(type, kCertSuffix)) type.remove_suffix(kCertSuffix.size());
  for (auto t : kPlainTypes)
    if (t == type) return t;
  return std::nullopt;
}

bool knownType(std::string_view type) { return plainTypeOf(type).has_value(); }

bool validEd25519(wireReader& r) {
  auto pk = r.string();
  return pk && pk->size() == 32;
}

// Owners of the library's values, freed on every way out.
struct mpiOwner {
  gcry_mpi_t v = nullptr;
  ~mpiOwner() { gcrypt()->gcry_mpi_release(v); }
};
struct pointOwner {
  gcry_mpi_point_t v = nullptr;
  ~pointOwner() { gcrypt()->gcry_mpi_point_release(v); }
};
struct ecOwner {
  gcry_ctx_t v = nullptr;
  ~ecOwner() { gcrypt()->gcry_ctx_release(v); }
};

// Whether the affine point (x, y), big-endian bytes, lies on `curve`. Both
// coordinates must be reduced (below the field prime).
bool onCurve(const char* curve, std::string_view x, std::string_view y) {
  const gcryptAPI* g = gcrypt();
  if (g == nullptr) return false;
  ecOwner ctx;
  if (g->gcry_mpi_ec_new(&ctx.v, nullptr, curve) != 0) return false;
  mpiOwner mx, my, p;
  if (g->gcry_mpi_scan(&mx.v, GCRYMPI_FMT_USG, x.data(), x.size(), nullptr) != 0 ||
      g->gcry_mpi_scan(&my.v, GCRYMPI_FMT_USG, y.data(), y.size(), nullptr) != 0) {
    return false;
  }
  p.v = g->gcry_mpi_ec_get_mpi("p", ctx.v, 1);
  if (p.v == nullptr || g->gcry_mpi_cmp(mx.v, p.v) >= 0 || g->gcry_mpi_cmp(my.v, p.v) >= 0) {
    return false;
  }
  pointOwner point;
  point.v = g->gcry_mpi_point_set(nullptr, mx.v, my.v, g->_gcry_mpi_get_const(1));
  if (point.v == nullptr) return false;
  return g->gcry_mpi_ec_curve_point(point.v, ctx.v) != 0;
}

bool validECDSA(wireReader& r, std::string_view curve) {
  const char* name = nullptr;
  size_t fieldBytes = 0;
  if (curve == "nistp256") {
    name = "NIST P-256";
    fieldBytes = 32;
  } else if (curve == "nistp384") {
    name = "NIST P-384";
    fieldBytes = 48;
  } else if (curve == "nistp521") {
    name = "NIST P-521";
    fieldBytes = 66;
  } else {
    return false;
  }
  auto id = r.string();
  if (!id || *id != curve) return false;
  auto q = r.string();
  // Only the uncompressed form is used on the wire.
  if (!q || q->size() != 1 + 2 * fieldBytes || (*q)[0] != 4) return false;
  // An affine point is never the point at infinity.
  return onCurve(name, q->substr(1, fieldBytes), q->substr(1 + fieldBytes, fieldBytes));
}

size_t bitLength(std::string_view magnitude) {
  if (magnitude.empty()) return 0;
  auto first = static_cast<unsigned char>(magnitude[0]);
  size_t bits = 0;
  while (first != 0) {
    ++bits;
    first = static_cast<unsigned char>(first >> 1);
  }
  return (magnitude.size() - 1) * 8 + bits;
}

bool validRSA(wireReader& r) {
  auto e = r.positiveMpint();
  auto n = r.positiveMpint();
  if (!e || !n) return false;
  // e odd and at least 3.
  if (e->empty() || (static_cast<unsigned char>(e->back()) & 1) == 0) return false;
  if (e->size() == 1 && static_cast<unsigned char>((*e)[0]) < 3) return false;
  if (bitLength(*e) > bitLength(*n)) return false;
  // The modulus sizes OpenSSH accepts.
  auto bits = bitLength(*n);
  if (bits < 1024 || bits > 16384) return false;
  return (static_cast<unsigned char>(n->back()) & 1) != 0;
}

// The public part of a plain key of type `plain`, as it appears after the
// type name (and, in a certificate, after the nonce).
bool validKeyBody(wireReader& r, std::string_view plain) {
  if (plain == "ssh-ed25519") return validEd25519(r);
  if (plain == "ssh-rsa") return validRSA(r);
  if (plain.starts_with("ecdsa-sha2-")) return validECDSA(r, plain.substr(11));
  return false;
}

// An OpenSSH certificate (PROTOCOL.certkeys): nonce, the embedded public
// key, serial, type (1 user, 2 host), key id, principals, validity,
// critical options, extensions, reserved, signature key, signature. The
// signature itself is not verified: the parser reports the key as it is.
bool validCertificateBody(wireReader& r, std::string_view plain) {
  if (!r.string()) return false;  // nonce
  if (!validKeyBody(r, plain)) return false;
  if (!r.u64()) return false;  // serial
  auto certType = r.u32();
  if (!certType || (*certType != 1 && *certType != 2)) return false;
  if (!r.string() || !r.string()) return false;                 // key id, principals
  if (!r.u64() || !r.u64()) return false;                       // valid after, valid before
  if (!r.string() || !r.string() || !r.string()) return false;  // options, extensions, reserved
  auto signatureKey = r.string();
  if (!signatureKey || signatureKey->empty()) return false;
  auto signature = r.string();
  return signature && !signature->empty();
}

// Checks the wire format of a key whose type word is `type`.
bool validWire(std::string_view wire, std::string_view type) {
  auto plain = plainTypeOf(type);
  if (!plain) return false;
  wireReader r(wire);
  auto name = r.string();
  if (!name || *name != type) return false;
  bool ok =
      hasSuffix(type, kCertSuffix) ? validCertificateBody(r, *plain) : validKeyBody(r, *plain);
  return ok && r.done();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

// The next field, up to a blank or the end.
std::string_view nextField(std::string_view& s) {
  s = skipBlanks(s);
  size_t i = 0;
  while (i < s.size() && !isBlank(s[i])) ++i;
  auto f = s.substr(0, i);
  s.remove_prefix(i);
  return f;
}

// Skips an options prefix: everything up to the first blank outside double
// quotes; a backslash inside quotes escapes the next character. Returns
// false for an unterminated quote.
bool skipOptions(std::string_view& s) {
  bool quoted = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\' && i + 1 < s.size()) {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (isBlank(c)) {
      break;
    }
  }
  if (quoted) return false;
  s.remove_prefix(i);
  return true;
}

// One line of authorized-keys text (without its line feed).
std::optional<parsedAuthorizedKey> parseKeyLine(std::string_view line) {
  std::string_view s = skipBlanks(line);
  std::string_view probe = s;
  std::string_view type = nextField(probe);
  if (knownType(type)) {
    s = probe;
  } else {
    if (!skipOptions(s)) return std::nullopt;
    type = nextField(s);
    if (!knownType(type)) return std::nullopt;
  }
  std::string_view blob = nextField(s);
  if (blob.empty()) return std::nullopt;
  auto wire = base64Decode(blob);
  if (!wire || !validWire(*wire, type)) return std::nullopt;

  parsedAuthorizedKey parsed;
  parsed.key.type = std::string(type);
  parsed.key.wire = std::move(*wire);
  std::string_view comment = skipBlanks(s);
  while (!comment.empty() && isBlank(comment.back())) comment.remove_suffix(1);
  parsed.comment = std::string(comment);
  return parsed;
}

}  // namespace

// Strict standard base64: padded or unpadded, no white space, and the
// unused bits of the last character must be zero (one text per byte string).
Result<std::string> base64Decode(std::string_view text) {
  auto bad = [] { return fail("illegal base64 data"); };
  if (text.size() % 4 == 0 && !text.empty()) {
    if (text.back() == '=') text.remove_suffix(1);
    if (text.back() == '=') text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return bad();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0) return bad();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return bad();
  return out;
}

bool isCertificateType(std::string_view type) { return hasSuffix(type, kCertSuffix); }

Result<parsedAuthorizedKey> parseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    std::string_view after =
        nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string_view content = skipBlanks(line);
    if (content.empty() || content[0] == '#') {
      text = after;
      continue;
    }
    auto parsed = parseKeyLine(line);
    if (!parsed) break;
    parsed->rest = !after.empty();
    return std::move(*parsed);
  }
  return fail(std::string(kInvalidKey));
}

std::string canonicalKeyLine(const sshPublicKey& key) {
  return key.type + " " + base64Encode(key.wire);
}

std::string fingerprintSHA256(const sshPublicKey& key) {
  const gcryptAPI* g = gcrypt();
  if (g == nullptr) return "";
  unsigned char digest[32];
  g->gcry_md_hash_buffer(GCRY_MD_SHA256, digest, key.wire.data(), key.wire.size());
  return "SHA256:" +
         base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                      false);
}

namespace {

// Reads the SSH wire format front to back; any read past the end fails
// every later one.
class wireCursor {
 public:
  explicit wireCursor(std::string_view data) : rest_(data) {}
  bool ok() const { return ok_; }
  uint64_t number(size_t bytes) {
    if (!ok_ || rest_.size() < bytes) return fail();
    uint64_t n = 0;
    for (size_t i = 0; i < bytes; ++i) n = n << 8 | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(bytes);
    return n;
  }
  std::string_view text() {
    uint64_t n = number(4);
    if (!ok_ || rest_.size() < n) {
      fail();
      return {};
    }
    std::string_view t = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return t;
  }

 private:
  uint64_t fail() {
    ok_ = false;
    return 0;
  }
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

std::optional<certificateWindow> certificateValidity(std::string_view line) {
  line = trimSpace(line);
  size_t space = line.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = trimSpace(line.substr(space));
  auto wire = base64Decode(rest.substr(0, rest.find_first_of(" \t")));
  if (!wire) return std::nullopt;
  wireCursor c(*wire);
  std::string_view type = c.text();
  constexpr std::string_view suffix = "-cert-v01@openssh.com";
  if (!type.ends_with(suffix)) return std::nullopt;
  std::string_view base = type.substr(0, type.size() - suffix.size());
  c.text();  // nonce
  // The fields of the certified public key.
  size_t keyFields = 0;
  if (base == "ssh-ed25519") {
    keyFields = 1;
  } else if (base.starts_with("ecdsa-sha2-") || base == "ssh-rsa") {
    keyFields = 2;
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < keyFields; ++i) c.text();
  c.number(8);  // serial
  c.number(4);  // type
  c.text();     // key id
  c.text();     // principals
  certificateWindow w;
  w.validAfter = c.number(8);
  w.validBefore = c.number(8);
  if (!c.ok()) return std::nullopt;
  return w;
}

}  // namespace holt
