#include "managerd/sshcert.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "managerd/random.h"
#include "support/sshkey.h"
#include "support/sshwire.h"

namespace holt::managerd {

namespace {

constexpr std::string_view certSuffix = "-cert-v01@openssh.com";
constexpr uint32_t userCertType = 1;
constexpr size_t nonceSize = 32;

// ---- the SSH wire format (RFC 4251 section 5) ----------------------------

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Name-value pairs as OpenSSH wants them: sorted by name, each name once.
Result<std::string> encodeOptions(std::vector<std::pair<std::string, std::string>> options,
                                  std::string_view what) {
  std::sort(options.begin(), options.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& [name, value] = options[i];
    if (name.empty()) return fail(ErrorKind::invalidInput, std::string(what) + " without a name");
    if (i > 0 && options[i - 1].first == name) {
      return fail(ErrorKind::invalidInput, std::string(what) + " " + name + " given twice");
    }
    putString(out, name);
    std::string data;
    if (!value.empty()) putString(data, value);
    putString(out, data);
  }
  return out;
}

struct pkeyOwner {
  EVP_PKEY* p = nullptr;
  ~pkeyOwner() { EVP_PKEY_free(p); }
};

struct mdOwner {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~mdOwner() { EVP_MD_CTX_free(p); }
};

// Clears a copy of secret bytes when it goes.
struct secretBytes {
  std::string bytes;
  ~secretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Result<std::unique_ptr<ed25519Signer>> ed25519Signer::fromOpenSSHPrivateKey(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
  auto invalid = [](std::string why) {
    return fail(ErrorKind::invalidInput, "not an OpenSSH ed25519 private key: " + why);
  };
  auto from = text.find(begin);
  auto to = text.find(end);
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) {
    return invalid("no OPENSSH PRIVATE KEY block");
  }
  secretBytes b64;
  for (char c : text.substr(from + begin.size(), to - from - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.bytes.push_back(c);
  }
  auto decoded = base64Decode(b64.bytes);
  if (!decoded) return invalid("bad base64");
  secretBytes blob{std::move(*decoded)};

  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  if (!std::string_view(blob.bytes).starts_with(magic)) return invalid("unknown format");
  wireReader r(std::string_view(blob.bytes).substr(magic.size()));
  auto cipher = r.string();
  auto kdf = r.string();
  auto kdfOptions = r.string();
  auto count = r.u32();
  if (!cipher || !kdf || !kdfOptions || !count) return invalid("truncated");
  if (*cipher != "none" || *kdf != "none") {
    return fail(ErrorKind::invalidInput,
                "the user CA key is protected by a passphrase; the manager "
                "needs it without one");
  }
  if (*count != 1) return invalid("it must hold exactly one key");
  auto publicBlob = r.string();
  auto privateBlock = r.string();
  if (!publicBlob || !privateBlock) return invalid("truncated");

  wireReader pr(*privateBlock);
  auto check1 = pr.u32();
  auto check2 = pr.u32();
  auto type = pr.string();
  auto pub = pr.string();
  auto priv = pr.string();
  if (!check1 || !check2 || !type || !pub || !priv) return invalid("truncated");
  if (*check1 != *check2) return invalid("damaged private section");
  if (*type != "ssh-ed25519") {
    return fail(ErrorKind::invalidInput,
                "the user CA key must be an ed25519 key, not " + std::string(*type));
  }
  // The private field is the 32-byte seed followed by the public key.
  if (pub->size() != 32 || priv->size() != 64 || priv->substr(32) != *pub) {
    return invalid("damaged ed25519 key");
  }
  std::string wire;
  putString(wire, "ssh-ed25519");
  putString(wire, *pub);
  if (*publicBlob != wire) return invalid("its public and private halves differ");

  pkeyOwner key;
  key.p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(priv->data()), 32);
  if (key.p == nullptr) return invalid("libcrypto refused the key");
  // The key derived from the seed must be the one the file names.
  unsigned char derived[32];
  size_t derivedLen = sizeof derived;
  if (EVP_PKEY_get_raw_public_key(key.p, derived, &derivedLen) != 1 || derivedLen != 32 ||
      std::string_view(reinterpret_cast<const char*>(derived), 32) != *pub) {
    return invalid("its public and private halves differ");
  }
  auto* signer = new ed25519Signer(key.p, std::move(wire));
  key.p = nullptr;
  return std::unique_ptr<ed25519Signer>(signer);
}

ed25519Signer::~ed25519Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string ed25519Signer::publicKeyLine() const {
  return "ssh-ed25519 " + base64Encode(publicWire_);
}

Result<std::string> ed25519Signer::sign(std::string_view data) const {
  mdOwner md;
  if (md.p == nullptr ||
      EVP_DigestSignInit(md.p, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1) {
    return fail("ed25519 signature: libcrypto could not start");
  }
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  if (EVP_DigestSign(md.p, sig, &sigLen, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      sigLen != sizeof sig) {
    return fail("ed25519 signature: libcrypto failed");
  }
  std::string blob;
  putString(blob, "ssh-ed25519");
  putString(blob, std::string_view(reinterpret_cast<const char*>(sig), sigLen));
  return blob;
}

Result<std::string> signUserCertificate(const ed25519Signer& ca, const userCertificateFields& f) {
  auto subject = parseAuthorizedKey(f.subjectKey);
  if (!subject || subject->rest || isCertificateType(subject->key.type)) {
    return fail(ErrorKind::invalidInput, "the key to certify is not a plain SSH public key");
  }
  if (f.principals.empty()) {
    return fail(ErrorKind::invalidInput, "a certificate needs at least one principal");
  }
  for (const auto& p : f.principals) {
    if (p.empty()) return fail(ErrorKind::invalidInput, "a principal must not be empty");
  }
  if (f.validAfter >= f.validBefore) {
    return fail(ErrorKind::invalidInput, "a certificate's validity must not be empty");
  }
  HOLT_TRY_ASSIGN(std::string critical, encodeOptions(f.criticalOptions, "critical option"));
  std::vector<std::pair<std::string, std::string>> flags;
  for (const auto& e : f.extensions) flags.emplace_back(e, "");
  HOLT_TRY_ASSIGN(std::string extensions, encodeOptions(std::move(flags), "extension"));
  HOLT_TRY_ASSIGN(std::string nonce, randomBytes(nonceSize));

  // The subject's wire format is its type name followed by the key's own
  // fields, which the certificate carries as they are.
  wireReader keyWire(subject->key.wire);
  if (!keyWire.string()) return fail(ErrorKind::invalidInput, "the key to certify is damaged");
  std::string type = subject->key.type + std::string(certSuffix);

  std::string principals;
  for (const auto& p : f.principals) putString(principals, p);

  std::string cert;
  cert.reserve(512 + subject->key.wire.size());
  putString(cert, type);
  putString(cert, nonce);
  cert.append(keyWire.rest());
  putU64(cert, f.serial);
  putU32(cert, userCertType);
  putString(cert, f.keyID);
  putString(cert, principals);
  putU64(cert, f.validAfter);
  putU64(cert, f.validBefore);
  putString(cert, critical);
  putString(cert, extensions);
  putString(cert, "");  // reserved
  putString(cert, ca.publicWire());
  HOLT_TRY_ASSIGN(std::string signature, ca.sign(cert));
  putString(cert, signature);

  std::string line = type + " " + base64Encode(cert);
  if (!f.comment.empty()) line += " " + f.comment;
  line += "\n";
  return line;
}

}  // namespace holt::managerd
