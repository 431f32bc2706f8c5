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
#include <string>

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
// `caPublicKeyPath`.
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

// The shell script that brings a server under the list: it installs a
// fetch command in /etc/ssh/holtwarden, fetches once (starting from an
// empty list when the manager cannot be reached), adds "RevokedKeys" to
// sshd through a drop-in and reloads sshd, and schedules the fetch every
// `refreshSeconds` (a systemd timer, else cron) unless run with the
// argument --no-schedule. A fetch that fails or brings a damaged file
// keeps the last good list.
std::string revocationSetupScript(const std::string& managerURL, int64_t refreshSeconds);

}  // namespace holt::managerd
