// The key revocation list that servers fetch: OpenSSH's KRL format, built
// by the system's ssh-keygen -k from the store's revocations (the public
// keys of revoked devices, which covers every certificate issued to them,
// and the serials of certificates revoked one by one, such as those issued
// for a deleted server). sshd reads it at every login through its
// RevokedKeys setting, so a newly fetched list takes effect at once.
//
// It holds public keys and serial numbers only, so the manager serves it
// without a token (GET /api/revoked-keys): a server fetches it with no
// credentials of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "managerd/store.h"
#include "support/error.h"

namespace holt::managerd {

// The first bytes of every KRL file.
inline constexpr std::string_view krlMagic{"SSHKRL\n\0", 8};

// How often servers fetch the list unless the "revocation-refresh"
// setting says otherwise, and the range that setting takes (seconds).
inline constexpr int64_t defaultRevocationRefresh = 300;
inline constexpr int64_t minRevocationRefresh = 60;
inline constexpr int64_t maxRevocationRefresh = 86400;

// What ssh-keygen -k reads to build a list: "key: ..." and "serial: N"
// lines.
std::string krlInput(const revocationList& list);

// Builds the KRL file's bytes in a private directory under
// `scratchParent`; serials are revoked for the CA whose public key file is
// `caPublicKeyPath`. Refuses (ErrorKind::conflict) a list that names that
// CA's own key, however the store came to hold it: served, it would make
// every server refuse every certificate.
Result<std::string> buildKRL(const revocationList& list, const std::string& caPublicKeyPath,
                             const std::string& scratchParent);

// The last list built, kept while the revocations stay the same, so that
// many servers fetching at once cost one ssh-keygen run per change.
class krlCache {
 public:
  Result<std::string> get(Store& store, const std::string& caPublicKeyPath,
                          const std::string& scratchParent, int64_t now);

 private:
  std::mutex mu_;
  std::string input_;
  std::string bytes_;
  bool built_ = false;
};

// The refresh interval a stored "revocation-refresh" value gives: the
// value when it is a number in range, else the default.
int64_t revocationRefresh(const std::optional<std::string>& stored);

// A server whose last fetch is older than this many refresh intervals is
// counted as stale.
inline constexpr int64_t staleRefreshes = 3;

// What the fetch on a server trusts for an https manager URL: the
// certificates of `pem` (the CA the admin names with the revocation-ca
// option, else the chain the manager serves), and with `systemRoots` the
// server's own trusted roots as well. An empty `pem`: the system's roots
// alone.
struct fetchTrust {
  std::string pem;
  bool systemRoots = true;
};

// The trust the manager hands its servers, from its process options: the
// file of `revocationCA` when given (it alone is trusted, as holt trusts
// the file of SSL_CERT_FILE), else the certificates of `tlsCert` (the
// chain it serves) beside the system's roots, so that a manager on a
// public CA keeps working when its certificate is renewed. Only the
// certificate blocks of a file are kept: a file that also holds the
// private key never hands it out.
Result<fetchTrust> fetchTrustOf(const std::string& revocationCA, const std::string& tlsCert);

// The "-----BEGIN CERTIFICATE-----" blocks of PEM text, one after the
// other; an error when there is none or one is not closed.
Result<std::string> pemCertificates(std::string_view text, const std::string& what);

// Whether `name` could name a server: what a registration takes (not
// blank, at most 255 bytes, no control characters).
bool validServerName(std::string_view name);

// How often one process writes a server's fetch time at most, in seconds.
inline constexpr int64_t fetchRecordInterval = 30;

// Records when servers fetch the list (Store::recordRevocationFetch):
// once per server per fetchRecordInterval from this process, and the
// store's own check keeps it to about that across managers sharing it, so
// that many servers fetching do not turn the fetch into a write each.
class fetchRecorder {
 public:
  // A name that is no valid server name is left out; so is an unknown
  // one (the store records registered servers only). Failures are counted
  // as store errors, never passed on: the list is served regardless.
  void record(Store& store, std::string_view serverName, int64_t now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> recorded_;  // registered names only
};

// The shell script that brings a server under the list. It installs a
// fetch command in /etc/ssh/holtwarden (asking `managerURL`'s
// /api/revoked-keys, naming `serverName` when given, trusting `trust` for
// an https URL), fetches once, adds "RevokedKeys" to sshd through a
// drop-in and reloads sshd, and schedules the fetch every
// `refreshSeconds` (a systemd timer, else cron) unless run with the
// argument --no-schedule. When the first fetch fails the script says why
// and exits 1 having changed nothing: no fetch command, drop-in or
// schedule, and the list the server had (if any) stays. A
// fetch that fails, brings a damaged file, or brings a list that revokes
// the user CA the server trusts keeps the last good list and exits 1.
std::string revocationSetupScript(const std::string& managerURL, int64_t refreshSeconds,
                                  const std::string& serverName = {}, const fetchTrust& trust = {});

}  // namespace holt::managerd
