// The manager's storage: a SQLite database file in the data directory (the
// default), or a PostgreSQL database that several manager processes share.
// The tables follow the record descriptions of manager/record_fields.h and
// are created on first open. Device tokens are kept only as SHA-256 hashes;
// a token exists in clear text only in the one status reply that hands it
// out.
//
// Every method holds one connection of the Store for its duration, so the
// service's worker threads may share a Store: it opens up to
// `sqliteConnections` or the PostgreSQL pool size as calls overlap (on
// SQLite reads run side by side and writes one at a time). Writes that must
// see what they read (pairing, approval, collection) hold the database's
// write lock, so they also run one at a time across processes.
//
// A method that makes a change the audit trail keeps takes the change's
// audit record (or a function that makes it from what the change came to)
// and inserts it in the change's own transaction: the change and its
// record commit together or not at all.
//
// A store that cannot be reached, has no connection free, or whose write
// lock stays taken past storeWaitBound fails with ErrorKind::unavailable;
// no call waits much longer than that bound.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "managerd/access.h"
#include "manager/records.h"
#include "support/error.h"

namespace holt::managerd {

class database;

// The most connections one store opens. A SQLite connection is cheap and
// every thread holds at most one, so the bound is above the front's
// worker threads: a read never waits for a connection held by a write
// that waits its turn.
inline constexpr size_t sqliteConnections = 64;
// The default of the `db-connections` option: the most connections one
// manager process opens to PostgreSQL.
inline constexpr size_t postgresConnections = 8;

// How long a call waits for a connection, for the write lock, or for its
// turn among the certificates issued together, each, before it fails as
// unavailable: together well below the 30 seconds a client waits for a
// reply.
inline constexpr int storeWaitSeconds = 5;

// How a store is opened: by `serve` and `migrate`, which bring the tables
// up to this manager's schema (once, at start), or by an admin command,
// which only checks that the schema is current (a fresh, empty store is
// created) and otherwise fails, telling to run serve or migrate.
enum class storeUse { serve, admin };

// The setting that holds the digest of the schema the tables were last
// brought up to (by serve or migrate).
inline constexpr std::string_view schemaKey = "schema";

// Every setting the store holds, read at once: what one request decides by.
class storedSettings {
 public:
  std::optional<std::string> get(std::string_view key) const;

 private:
  friend class Store;
  std::vector<std::pair<std::string, std::string>> values_;
};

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

// keyTaken: another device already holds the pairing's public key (see
// Store::keyUseOf); nothing was enrolled.
enum class approveOutcome { approved, notFound, expired, alreadyDone, keyTaken };

// The end of a refusal: refused, or why nothing was refused (no pending
// pairing has the code, its window has closed, it was approved already).
enum class refuseOutcome { refused, notFound, expired, alreadyDone };

struct refusal {
  refuseOutcome outcome = refuseOutcome::notFound;
  pairing refused;  // the pairing, when found
};

// What a public key is to the devices: one key belongs to one device for
// good, so a key that a device holds, active or revoked, never enrols
// another.
enum class keyUse { free, active, revoked };

struct approval {
  approveOutcome outcome = approveOutcome::notFound;
  device dev;              // the enrolled device when approved
  std::string owner;       // the person it belongs to
  bool newPerson = false;  // whether the approval created that person
};

// A device with the name of its owner ("" for a device enrolled before
// people existed, which needs one).
struct ownedDevice {
  device dev;
  std::string owner;
};

// Who registered a server (none for servers registered before that was
// kept).
struct serverOwner {
  std::string person;
  std::string deviceID;
};

// One event of the audit trail: the JSON line as written to the log, and
// the columns it is looked up by.
struct auditRecord {
  std::string id;
  int64_t at = 0;
  std::string event;
  std::string person;  // the person the event is about, if any
  std::string actor;   // who caused it: a person, "admin" or a device id
  std::string line;
};

// Makes a change's audit record from what the change came to; none (an
// empty function) records nothing.
template <class T>
using auditOf = std::function<Result<auditRecord>(const T&)>;

// What servers must refuse before it expires: the public keys of revoked
// devices and the serials of certificates revoked one by one.
struct revocationList {
  std::vector<std::string> keys;
  std::vector<int64_t> serials;
};

// Registered servers that have fetched the revocation list at least once,
// and of those the ones whose last fetch is older than asked.
struct revocationFetchCounts {
  int64_t fetched = 0;
  int64_t stale = 0;
};

// What removing a person came to.
struct personRemoved {
  bool found = false;
  std::vector<std::string> revokedDevices;
};

// What a status poll sees. `token` is set only for the one poll that hands
// it out (state "approved"); later polls see "consumed".
struct collected {
  enum class state { notFound, pending, expired, approved, consumed } st = state::notFound;
  std::string deviceID;
  std::string token;
};

// How often a device's last_seen_at is written at most, in seconds: a
// request within this time of the stored value reads and writes nothing.
inline constexpr int64_t lastSeenInterval = 60;

// A certificate being issued, as the store keeps it.
struct certificateIssue {
  std::string deviceID;
  std::string serverName;
  std::string principal;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  // A second audit record of the issue, made after the first and stored
  // with it (request.used, for a certificate issued under a grant).
  std::function<Result<auditRecord>(uint64_t serial)> alsoRecord;
};

// Makes the certificate for a serial and returns the audit record of its
// issue.
using certificateSigner = std::function<Result<auditRecord>(uint64_t serial)>;

// What adding a server came to. `holder` is the stored server that holds
// the new one's address with another host key.
struct serverAdded {
  enum class outcome { added, nameTaken, addressHeld, bindingTaken } result = outcome::added;
  server holder;
};

// What binding a stored server came to; `record` is the server as stored
// (with its new binding once bound).
struct serverBound {
  enum class outcome { bound, notFound, alreadyBound, bindingTaken } result = outcome::bound;
  server record;
};

// What changing a stored server came to (Store::changeServer). `before`
// and `after` are the record as it was and as it is now; `moved` names the
// other servers of the same address that took the new host key along;
// `holder` is a server of the same address that holds another host key;
// `why` is the edit's own refusal.
struct serverChanged {
  enum class outcome {
    changed,
    unchanged,
    notFound,
    refused,
    addressHeld
  } result = outcome::changed;
  server before;
  server after;
  std::vector<std::string> moved;
  server holder;
  std::optional<Error> why;
};

// A step of an access request's life that an admin takes: approving or
// denying a pending request, or ending a live grant before its time.
enum class requestStep { approve, deny, revoke };

// What such a step came to; `record` is the request as it is afterwards
// (as found, when the step did not apply to its state).
struct requestDecided {
  enum class outcome { done, notFound, wrongState } result = outcome::notFound;
  accessRequest record;
};

// The console's sign-in: a one-time link that an admin person's device
// asks for, and the session a browser gets for it. Both are kept by the
// SHA-256 of their secret only, never the secret itself.
inline constexpr int64_t consoleLinkLifetime = 60;
// A browser signs in again at least once a day.
inline constexpr int64_t consoleSessionLifetime = 12 * 3600;

// A link or a session: whose it is (the admin person and the device that
// asked for the link) and until when it holds.
struct consoleGrant {
  std::string digest;  // SHA-256 (hex) of the secret
  std::string person;
  std::string deviceID;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
};

// What using a sign-in link came to. Any use spends the link.
enum class signInOutcome { signedIn, unknown, expired, notAdmin };
struct consoleSignIn {
  signInOutcome outcome = signInOutcome::unknown;
  consoleGrant session;  // when signed in
};

// What the console's audit page reads: newest first, narrowed by the
// fields that are set, continuing before (beforeAt, beforeID) when paging.
struct auditQuery {
  std::string person;  // matched against person and actor
  std::string event;
  std::string server;  // the event's "server" member
  std::optional<int64_t> since;
  std::optional<int64_t> until;
  std::optional<int64_t> beforeAt;
  std::string beforeID;
};

class Store {
 public:
  // Opens (and on first use creates) the database at `location`: a SQLite
  // file path, or a "postgresql://" URL (see isPostgresLocation).
  // `postgresPool` is the most connections to PostgreSQL (db-connections).
  static Result<std::unique_ptr<Store>> open(const std::string& location,
                                             storeUse use = storeUse::serve,
                                             size_t postgresPool = postgresConnections);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Settings changed at run time (`holt-manager set`), one text per key;
  // a new setting needs no change of the schema.
  Result<std::optional<std::string>> setting(std::string_view key);
  Result<storedSettings> settings();
  // Without an audit record: the manager's own notes (served-at, moved-to).
  Status setSetting(std::string_view key, std::string_view value);
  Status setSetting(std::string_view key, std::string_view value, const auditRecord& audit);
  // Sets `key` to `value` unless it has a value; returns the value it has
  // then (the first writer's, when several processes race).
  Result<std::string> settingOnce(std::string_view key, std::string_view value);

  // Pairing: a new pending pairing with a fresh id and a code no other
  // pending pairing uses.
  Result<pairing> createPairing(std::string_view deviceName, std::string_view publicKey,
                                std::string_view fingerprint, int64_t now,
                                const auditOf<pairing>& audit = {});
  Result<std::optional<pairing>> pairingByID(std::string_view id);
  // Which device, if any, holds the key of this SHA-256 fingerprint.
  Result<keyUse> keyUseOf(std::string_view fingerprint);
  // Approval enrols the pairing's key unless a device holds it (checked
  // under the write lock, in the transaction that inserts the device, so
  // two pairings of one key never both enrol). It makes the device `owner`'s (created as a member
  // when new), or, with an empty owner, the device of a new member person of its own named after
  // the device.
  // The audit record is made of an approval that happened.
  Result<approval> approveByID(std::string_view id, int64_t now, std::string_view owner = {},
                               const auditOf<approval>& audit = {});
  Result<approval> approveByCode(std::string_view code, int64_t now, std::string_view owner = {},
                                 const auditOf<approval>& audit = {});
  // Refusal ends a pending pairing by its code before its window closes:
  // the device polling it learns it has expired and nothing is enrolled.
  // The audit record is made of a refusal that happened.
  Result<refusal> refuseByCode(std::string_view code, int64_t now,
                               const auditOf<pairing>& audit = {});
  Result<collected> collect(std::string_view id, int64_t now);
  // The approval page's view of a pairing: by its page id, never by the
  // id the device polls with.
  Result<std::optional<pairing>> pairingByPageID(std::string_view pageID);
  Result<approval> approveByPageID(std::string_view pageID, int64_t now,
                                   std::string_view owner = {},
                                   const auditOf<approval>& audit = {});
  // Pending pairings whose approval window is still open.
  Result<int64_t> countPendingPairings(int64_t now);
  // Removes pairings past their window and collection grace, and the
  // devices that were approved through them but never collected their
  // token. Returns the number of pairings removed.
  Result<int64_t> purgeExpiredPairings(int64_t now);

  // The active device whose token hashes to `tokenHash`. Marks it seen at
  // `now` when the time it was last seen is lastSeenInterval or more
  // before, and when it can (a full disk does not stop reads): most calls
  // only read.
  Result<std::optional<device>> authenticate(std::string_view tokenHash, int64_t now);
  // The same, with the name of the device's owner read along.
  Result<std::optional<ownedDevice>> authenticateOwned(std::string_view tokenHash, int64_t now);
  Result<std::vector<device>> listDevices();
  Result<std::optional<device>> deviceByID(std::string_view id);
  // False when no such device exists. Revoking twice keeps the first time.
  Result<bool> revokeDevice(std::string_view id, int64_t now,
                            const std::optional<auditRecord>& audit = std::nullopt);
  // Every device with its owner, in enrolment order.
  Result<std::vector<ownedDevice>> listOwnedDevices();
  // The owner of a device; "" when it has none.
  Result<std::string> ownerOf(std::string_view deviceID);
  // Makes a device `personName`'s; false when the device or the person
  // does not exist.
  Result<bool> assignDevice(std::string_view deviceID, std::string_view personName,
                            const std::optional<auditRecord>& audit = std::nullopt);

  // People. addPerson fails for a name checkPersonName refuses (a
  // reserved one included) and is false when the name is taken, setRole when there
  // is no such person. Removing a person revokes its devices and drops its
  // access rules.
  Result<bool> addPerson(const person& p, const std::optional<auditRecord>& audit = std::nullopt);
  Result<bool> setRole(std::string_view name, std::string_view role,
                       const std::optional<auditRecord>& audit = std::nullopt);
  Result<std::optional<person>> personByName(std::string_view name);
  Result<std::vector<person>> listPeople();  // by name
  Result<personRemoved> removePerson(std::string_view name, int64_t now,
                                     const auditOf<personRemoved>& audit = {});

  // Access rules. addRule fills in the id; false when the person does not
  // exist. removeRule is false when there is no such rule.
  Result<bool> addRule(accessRule& r, const auditOf<accessRule>& audit = {});
  // The audit record is made of the rule removed.
  Result<bool> removeRule(std::string_view id, const auditOf<accessRule>& audit = {});
  Result<std::vector<accessRule>> rulesOf(std::string_view personName);
  Result<std::vector<accessRule>> listRules();  // by person, then age

  // False when the name is taken. Fills in ID, CreatedAt and UpdatedAt.
  // A server with a binding is refused (invalidInput): bindings are
  // claimed only through insertServerUnlessHeld and bindServer.
  Result<bool> insertServer(server& s);
  // insertServer, unless a stored server with another name and another
  // host key has the same port and the same host by value (canonicalHost
  // of manager/hostaddr.h, kept in an indexed column). The check and the
  // insertion hold the database's write lock, so managers sharing a
  // database never both add a server for one address. With `owner`, who
  // registered it is recorded in the same commit: the server is stored
  // with its owner or not at all. So is its binding, when it has one; a
  // binding any server ever held is refused (bindingTaken).
  Result<serverAdded> insertServerUnlessHeld(
      server& s, const std::optional<serverOwner>& owner = std::nullopt,
      const std::optional<auditRecord>& audit = std::nullopt);
  // Adds many servers in one transaction (an imported inventory), as
  // insertServer adds one: a server whose name is taken is left out. Fills
  // in their IDs; returns how many were added.
  Result<size_t> insertServers(std::span<server> list);
  Result<std::optional<server>> serverByName(std::string_view name);
  // The stored server, by name, that insertServerUnlessHeld would find
  // holding the address of `s` with another host key; none when free.
  Result<std::optional<server>> addressHolder(const server& s);
  Result<std::vector<server>> listServers();  // by name
  // Up to `limit` servers whose names sort after `after` (from the first
  // when it is empty), by name: listServers a page at a time, each page a
  // short read of its own.
  Result<std::vector<server>> serversAfter(std::string_view after, size_t limit);
  // Gives server `name`, registered before bindings, its binding; refused
  // for a server that has one and for a binding that any server, live or
  // deleted, ever held (bindings outlive their servers).
  Result<serverBound> bindServer(std::string_view name, const std::string& binding, int64_t now);
  // Whether any server, live or deleted, ever held `binding`.
  Result<bool> bindingEverHeld(const std::string& binding);
  // Deleting a server revokes the certificates issued for it that have not
  // expired by `now`, in the same commit; a certificate is issued only
  // while its server exists (see issueCertificate), so every certificate
  // for the server is refused or revoked. The audit record is made of the
  // server deleted.
  Result<bool> deleteServer(std::string_view name, int64_t now, const auditOf<server>& audit = {});
  // Changes server `name` to what `edit` makes of the stored record, read
  // under the write lock; only its tags, region, description, login user
  // and host key (with its algorithm and fingerprint) are written, with
  // UpdatedAt `now`, and the audit record made of the outcome in the same
  // commit. An edit that fails refuses the change (outcome refused, with
  // its error); an edit that changes none of those fields writes nothing
  // (unchanged). A new host key must hold for the address: the other
  // servers of the same host and port hold it already, or, with
  // `moveAddress`, hold the old key and take the new one in the same
  // commit; else addressHeld names one of them.
  Result<serverChanged> changeServer(std::string_view name, int64_t now,
                                     const std::function<Result<server>(const server&)>& edit,
                                     bool moveAddress = false,
                                     const auditOf<serverChanged>& audit = {});
  Status setServerOwner(std::string_view name, const serverOwner& owner);
  Result<std::optional<serverOwner>> serverOwnerOf(std::string_view name);
  // Records that a device reported a connection to server `name` at
  // `now`, with its audit record in the same commit; false (and nothing
  // recorded) when no server has that name.
  Result<bool> markConnected(std::string_view name, int64_t now,
                             const std::optional<auditRecord>& audit = std::nullopt);

  // Issues one certificate: hands the next serial to `sign`, then records
  // the certificate and the audit record `sign` returns, with the serial,
  // in one commit. Returns the serial once all is committed, and only then
  // may the certificate be handed out; when `sign` or the commit fails,
  // nothing is recorded. Serials go 1, 2, 3, ... across restarts and never
  // repeat for one database, however many manager processes share it (on
  // PostgreSQL a serial whose issue failed is skipped).
  //
  // The certificate's record is written only while its server exists and
  // its device is not revoked, as the transaction that records it sees
  // them (on PostgreSQL it locks the two rows, so a deletion or revocation
  // either waits for it to commit, and then revokes what it issued, or is
  // committed before and refuses it): the issue fails with notFound when
  // the server is gone and forbidden when the device is revoked.
  //
  // On SQLite, the certificates that callers ask for while one commit is
  // under way are issued together in the next: one sync to disk for them
  // all, each with its own result. A caller that waits past
  // storeWaitSeconds for its turn fails as unavailable, and is not issued.
  Result<uint64_t> issueCertificate(const certificateIssue& c, const certificateSigner& sign);
  // How far this machine's clock is from the database server's, in
  // milliseconds (the database's minus ours, read halfway through the
  // query); none for a store without a clock of its own (SQLite).
  Result<std::optional<int64_t>> clockSkewMillis();

  // What servers must refuse at `now`.
  Result<revocationList> revocations(int64_t now);

  // When servers fetch the revocation list (GET /api/revoked-keys naming
  // one). Records that registered server `name` fetched at `now`, unless
  // its record is less than `interval` seconds old; false, and nothing
  // written, when no server has that name. Of managers sharing the
  // database that find the record old at once, one writes.
  Result<bool> recordRevocationFetch(std::string_view name, int64_t now, int64_t interval);
  // The time each registered server last fetched, by name; a server that
  // never did is left out.
  Result<std::map<std::string, int64_t>> revocationFetchTimes();
  // Servers that fetched at least once, and of those the ones that last
  // fetched before `staleBefore`.
  Result<revocationFetchCounts> countRevocationFetches(int64_t staleBefore);

  // Access requests (manager/records.h). createRequest fills in the id and
  // the state "pending"; false, and nothing stored, when the device has
  // maxPending pending requests already.
  Result<bool> createRequest(accessRequest& r, int64_t maxPending,
                             const auditOf<accessRequest>& audit = {});
  Result<std::optional<accessRequest>> requestByID(std::string_view id);
  // The requests asked from one device, or every request for an empty id,
  // oldest first.
  Result<std::vector<accessRequest>> listRequests(std::string_view deviceID);
  // The person's approved requests whose end is after `now`, for servers
  // that were registered when the request was made.
  Result<std::vector<liveGrant>> liveGrantsOf(std::string_view personName, int64_t now);
  // The grants live at `now` for server `serverName`, with their person.
  Result<std::vector<std::pair<std::string, liveGrant>>> liveGrantsFor(std::string_view serverName,
                                                                       int64_t now);
  // Approves or denies a pending request, or ends a live grant at `now`,
  // by actor `by`; the audit record is made of the request as changed. An
  // approval's grant ends `Duration` seconds from `now`.
  Result<requestDecided> decideRequest(std::string_view id, requestStep step, std::string_view by,
                                       int64_t now, const auditOf<accessRequest>& audit = {});
  // Marks the approved requests whose end has come by `now` ended, each
  // with its audit record, and returns them. A grant stops counting at its
  // end whether or not this has run (liveGrantsOf compares with the time);
  // this only writes the state and the record down, when requests are next
  // read.
  Result<std::vector<accessRequest>> endPassedGrants(int64_t now,
                                                     const auditOf<accessRequest>& audit = {});

  // The console (see consoleGrant). addConsoleLink drops the links and
  // sessions that have expired and stores the new link with its audit
  // record. signInConsole spends the link whose secret hashes to
  // `linkDigest` and, while it is fresh and its device is still an active
  // device of its person, who is still an admin, starts a session kept as
  // `sessionDigest` for consoleSessionLifetime, audited as the audit
  // function makes it. consoleSession is the session of `digest` while it
  // holds: unexpired, its device active and still its person's, its person
  // still an admin (checked in the one read every console request makes).
  Status addConsoleLink(const consoleGrant& link, const auditRecord& audit);
  Result<consoleSignIn> signInConsole(std::string_view linkDigest, const std::string& sessionDigest,
                                      int64_t now, const auditOf<consoleGrant>& audit = {});
  Result<std::optional<consoleGrant>> consoleSession(std::string_view digest, int64_t now);
  // False when there was no such session.
  Result<bool> endConsoleSession(std::string_view digest,
                                 const std::optional<auditRecord>& audit = std::nullopt);
  // Pending pairings whose window is open at `now`, oldest first.
  Result<std::vector<pairing>> pendingPairings(int64_t now, size_t limit);
  // People, devices, servers, pending pairings: counts for the overview.
  Result<std::map<std::string, int64_t>> consoleCounts(int64_t now);
  // Up to `limit` audit records that `q` selects, newest first.
  Result<std::vector<auditRecord>> auditPage(const auditQuery& q, size_t limit);

  // The audit trail: appended once per event, read oldest first. `since`
  // (Unix seconds) and `name` (matched against person and actor) narrow
  // the reading when given.
  Status appendAudit(const auditRecord& r);
  Result<std::vector<auditRecord>> listAudit(std::optional<int64_t> since, std::string_view name);
  // Deletes up to `limit` records older than `before` (Unix seconds), the
  // oldest first, in one short statement; returns how many went. A caller
  // prunes a long trail a batch at a time, so a write lock is never held
  // for long.
  Result<int64_t> pruneAudit(int64_t before, size_t limit);

 private:
  class pool;
  class lease;
  class issuer;
  Store(std::unique_ptr<pool> p, bool groupIssues);
  Result<uint64_t> issueNow(const certificateIssue& c, const certificateSigner& sign);
  // Why an issue failed: its server deleted or its device revoked, else `e`.
  Error whyNotIssued(const certificateIssue& c, Error e);
  Result<lease> acquire();
  Result<approval> approve(database& db, const pairing& p, int64_t now, std::string_view owner,
                           const auditOf<approval>& audit);
  std::unique_ptr<pool> pool_;
  std::unique_ptr<issuer> issuer_;  // null when every issue commits alone
};

}  // namespace holt::managerd
