/*
 * Parses PEM certificates and keys into GnuTLS objects and gives the newest pair to handshakes
 * through a C callback. replace builds and checks an identity before taking the lock, then appends
 * it to loaded_. The callback finds the installed object through one process-wide atomic pointer
 * and asks current for the last entry. Entries stay in loaded_ until the object is destroyed, so
 * the raw pointers handed out outlive the lock.
 */
#include "managerd/tls_identity.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <cstring>

namespace holt::managerd {

class tlsIdentity {
 public:
  // Also runs on half-built identities when replace fails: count is still 0 if the import failed,
  // and key is null until its init.
  ~tlsIdentity() {
    for (unsigned int i = 0; i < count; ++i) gnutls_pcert_deinit(&chain[i]);
    if (key != nullptr) gnutls_privkey_deinit(key);
  }
  static constexpr unsigned int maxChain = 16;
  gnutls_pcert_st chain[maxChain] = {};
  unsigned int count = 0;
  gnutls_privkey_t key = nullptr;
};

namespace {

std::atomic<tlsIdentities*> installed{nullptr};

gnutls_datum_t datumOf(const std::string& s) {
  // The datum borrows the string's bytes, so the string must outlive it. The const_cast is there
  // because the datum's pointer field is not const.
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                        static_cast<unsigned int>(s.size())};
}

// The SHA-256 key id of a public key, empty when it cannot be had.
std::string keyID(gnutls_pubkey_t pub) {
  unsigned char id[64];
  size_t size = sizeof id;
  if (gnutls_pubkey_get_key_id(pub, GNUTLS_KEYID_USE_SHA256, id, &size) != 0) return {};
  return std::string(reinterpret_cast<char*>(id), size);
}

extern "C" int retrieveCertificate(gnutls_session_t, const gnutls_datum_t*, int,
                                   const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** chain,
                                   unsigned int* count, gnutls_privkey_t* key) {
  tlsIdentities* ids = installed.load();
  void* c = nullptr;
  void* k = nullptr;
  // A nonzero return makes GnuTLS abort the handshake, which is the outcome when nothing is
  // installed or no identity has been loaded yet.
  if (ids == nullptr || !ids->current(&c, count, &k)) return -1;
  *chain = static_cast<gnutls_pcert_st*>(c);
  *key = static_cast<gnutls_privkey_t>(k);
  return 0;
}

}  // namespace

tlsIdentities::tlsIdentities() = default;

tlsIdentities::~tlsIdentities() {
  tlsIdentities* self = this;
  // Clears the pointer only if it still names this object, so destroying an older one leaves a
  // newer installation in place. The exchange overwrites its first argument on mismatch, hence the
  // local copy.
  installed.compare_exchange_strong(self, nullptr);
}

void tlsIdentities::install() { installed.store(this); }

bool tlsIdentities::current(void** chain, unsigned int* count, void** key) {
  std::lock_guard lock(mu_);
  if (loaded_.empty()) return false;
  tlsIdentity& id = *loaded_.back();
  *chain = id.chain;
  *count = id.count;
  *key = id.key;
  return true;
}

Status tlsIdentities::replace(const std::string& certPEM, const std::string& keyPEM,
                              const std::string& certName, const std::string& keyName) {
  auto id = std::make_unique<tlsIdentity>();
  gnutls_datum_t certData = datumOf(certPEM);
  // Goes in as the capacity of the array and comes out as the number of certificates parsed.
  unsigned int count = tlsIdentity::maxChain;
  if (int rc =
          gnutls_pcert_list_import_x509_raw(id->chain, &count, &certData, GNUTLS_X509_FMT_PEM, 0);
      rc < 0 || count == 0) {
    return fail("TLS certificate " + certName + ": " +
                (rc < 0 ? gnutls_strerror(rc) : "no certificate in it"));
  }
  id->count = count;
  if (int rc = gnutls_privkey_init(&id->key); rc < 0) {
    return fail(std::string("TLS key: ") + gnutls_strerror(rc));
  }
  gnutls_datum_t keyData = datumOf(keyPEM);
  if (int rc = gnutls_privkey_import_x509_raw(id->key, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rc < 0) {
    return fail("TLS key " + keyName + ": " + gnutls_strerror(rc));
  }
  // The key must be the certificate's.
  gnutls_pubkey_t pub = nullptr;
  std::string fromKey;
  if (gnutls_pubkey_init(&pub) == 0) {
    if (gnutls_pubkey_import_privkey(pub, id->key, 0, 0) == 0) fromKey = keyID(pub);
    gnutls_pubkey_deinit(pub);
  }
  std::string fromCert = keyID(id->chain[0].pubkey);
  // Failed derivations leave empty ids, so the empty check stops two failures from passing as a
  // match. Only chain[0], the server's own certificate, has to fit the key.
  if (fromKey.empty() || fromKey != fromCert) {
    return fail("TLS key " + keyName + " is not the key of the certificate " + certName);
  }
  std::lock_guard lock(mu_);
  loaded_.push_back(std::move(id));
  return {};
}

void* tlsCertificateCallback() { return reinterpret_cast<void*>(&retrieveCertificate); }

}  // namespace holt::managerd
