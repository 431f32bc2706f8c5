// The manager's storage: one SQLite database in the data directory (WAL
// mode, so the `approve` command can write while the service runs). The
// schema is created on first open. Device tokens are kept only as SHA-256
// hashes; a token exists in clear text only in the one status reply that
// hands it out.
//
// One connection per Store; every method locks the Store, so the service's
// worker threads may share it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/records.h"
#include "support/error.h"

struct sqlite3;

namespace holt::managerd {

// How long a pairing waits for approval: as long as `holt login` polls,
// so nothing can be approved after the device has stopped waiting.
inline constexpr int64_t pairingLifetime = 120;
// How long after the end of its approval window an approved pairing still
// hands out its token (a poll already under way); after that the pairing
// is purged, and with it a device approved but never collected.
inline constexpr int64_t pairingCollectGrace = 30;

struct pairing {
  std::string id;      // what the device polls with
  std::string pageID;  // what the approval page is reached by
  std::string code;
  std::string deviceName;
  std::string publicKey;    // canonical key line
  std::string fingerprint;  // SHA256:...
  std::string status;       // "pending", "approved", "consumed"
  std::string deviceID;     // set on approval
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
};

enum class approveOutcome { approved, notFound, expired, alreadyDone };

struct approval {
  approveOutcome outcome = approveOutcome::notFound;
  device dev;  // the enrolled device when approved
};

// What a status poll sees. `token` is set only for the one poll that hands
// it out (state "approved"); later polls see "consumed".
struct collected {
  enum class state { notFound, pending, expired, approved, consumed } st = state::notFound;
  std::string deviceID;
  std::string token;
};

class Store {
 public:
  // Opens (and on first use creates) the database at `path`.
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Settings changed at run time (`holt-manager set`).
  Result<std::optional<std::string>> setting(std::string_view key);
  Status setSetting(std::string_view key, std::string_view value);

  // Pairing: a new pending pairing with a fresh id and a code no other
  // pending pairing uses.
  Result<pairing> createPairing(std::string_view deviceName, std::string_view publicKey,
                                std::string_view fingerprint, int64_t now);
  Result<std::optional<pairing>> pairingByID(std::string_view id);
  Result<approval> approveByID(std::string_view id, int64_t now);
  Result<approval> approveByCode(std::string_view code, int64_t now);
  Result<collected> collect(std::string_view id, int64_t now);
  // The approval page's view of a pairing: by its page id, never by the
  // id the device polls with.
  Result<std::optional<pairing>> pairingByPageID(std::string_view pageID);
  Result<approval> approveByPageID(std::string_view pageID, int64_t now);
  // Pending pairings whose approval window is still open.
  Result<int64_t> countPendingPairings(int64_t now);
  // Removes pairings past their window and collection grace, and the
  // devices that were approved through them but never collected their
  // token. Returns the number of pairings removed.
  Result<int64_t> purgeExpiredPairings(int64_t now);

  // The active device whose token hashes to `tokenHash`; marks it seen
  // when it can (a full disk does not stop reads).
  Result<std::optional<device>> authenticate(std::string_view tokenHash, int64_t now);
  Result<std::vector<device>> listDevices();
  Result<std::optional<device>> deviceByID(std::string_view id);
  // False when no such device exists. Revoking twice keeps the first time.
  Result<bool> revokeDevice(std::string_view id, int64_t now);

  // False when the name is taken. Fills in ID, CreatedAt and UpdatedAt.
  Result<bool> insertServer(server& s);
  Result<std::optional<server>> serverByName(std::string_view name);
  Result<std::vector<server>> listServers();  // by name
  Result<bool> deleteServer(std::string_view name);
  Result<bool> markConnected(std::string_view name, int64_t now);

  // Certificate serials: 1, 2, 3, ... across restarts.
  Result<uint64_t> nextSerial();
  Status recordCertificate(uint64_t serial, std::string_view deviceID,
                           std::string_view serverName, std::string_view principal,
                           int64_t issuedAt, int64_t expiresAt);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Result<approval> approve(const pairing& p, int64_t now);
  Result<std::optional<pairing>> pairingWhere(std::string_view column, std::string_view value);
  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace holt::managerd
