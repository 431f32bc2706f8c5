// holt-manager: the command line of the manager service.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "managerd/audit.h"
#include "managerd/ca.h"
#include "managerd/clock.h"
#include "managerd/commands.h"
#include "managerd/config.h"
#include "managerd/database.h"
#include "managerd/http_front.h"
#include "managerd/krl.h"
#include "managerd/migrate.h"
#include "managerd/retention.h"
#include "managerd/service.h"
#include "managerd/store.h"
#include "managerd/random.h"
#include "managerd/readiness.h"
#include "managerd/datadir.h"
#include "managerd/digest.h"
#include "managerd/clock.h"
#include "platform/address.h"
#include "platform/fs.h"
#include "support/text.h"

using namespace holt;
using namespace holt::managerd;

namespace holt::managerd {

// Turns the command line into one command and returns that command's result as the exit status.
// main steps over the options that stand before the command name, takes the name out of the
// arguments and hands the rest to a command function; serve, revocation-script and migrate are
// written out here. Serving is a fixed sequence: options are checked first, then the data
// directory, the store, the user CA and the admin token are made ready, then the address is bound,
// and only then do the background threads and the HTTP front start. The objects of that sequence
// are locals of commandServe, so they go away in reverse order once the front has stopped. A store
// that migrate has copied carries a mark saying where it went, which serve and migrate both look
// for before they use it.
const char* const usageText =
    "usage:\n"
    "  holt-manager serve [--data DIR] [--db URL] [--listen HOST:PORT]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--public-url URL]\n"
    "                     [--revocation-ca FILE]\n"
    "                     [--max-connections-per-address N] [--trusted-proxies LIST]\n"
    "                     [--head-timeout SECONDS]\n"
    "                     [--request-timeout SECONDS] [--max-connections N]\n"
    "                     [--db-connections N]\n"
    "  holt-manager approve [--user NAME] CODE\n"
    "  holt-manager set KEY VALUE\n"
    "  holt-manager get [NAME] [--json]                    (also: settings)\n"
    "  holt-manager user add|set|rm|ls [NAME] [--role admin|member] [--json]\n"
    "  holt-manager device ls|assign|revoke [DEVICE_ID [NAME]] [--json]\n"
    "  holt-manager server ls|rm [NAME] [--json]\n"
    "  holt-manager server set NAME [--tags T] [--region R] [--description D]\n"
    "                          [--user LOGIN]\n"
    "  holt-manager server rekey NAME --key \"TYPE BASE64\"\n"
    "  holt-manager rule add NAME --servers SELECTOR --logins USERS\n"
    "  holt-manager rule rm|ls [RULE_ID] [--user NAME] [--json]\n"
    "  holt-manager audit [--since TIME] [--user NAME] [--json]\n"
    "  holt-manager token rotate|metrics\n"
    "  holt-manager access SERVER [--at TIME] [--since TIME] [--json]\n"
    "  holt-manager revocation-script [--manager-url URL] [--server NAME]\n"
    "  holt-manager migrate --data DIR --db URL\n"
    "  holt-manager help\n"
    "  Every command but help reads the configuration file (--config FILE, else\n"
    "  $HOLT_MANAGER_CONFIG, else /etc/holt-manager/holt-manager.conf when it exists)\n"
    "  and takes --data DIR and --db URL, which override it. These options (and\n"
    "  serve's) may come before the command or after it.\n"
    "\n"
    "The configuration file holds the options of the process, one \"key = value\"\n"
    "a line, named like the long options (data, db, listen, tls-cert, tls-key,\n"
    "public-url, revocation-ca, max-connections-per-address, trusted-proxies,\n"
    "head-timeout, request-timeout, max-connections, db-connections); \"#\" starts\n"
    "a comment.\n"
    "The manager that serves and the admin commands read the same file, so they act\n"
    "on the same store. Options on the command line override the file; a store\n"
    "named there replaces the file's choice: --data DIR alone means the SQLite\n"
    "store of DIR even when the file names a db.\n"
    "\n"
    "serve     runs the manager. The data directory (mode 0700, also when it existed\n"
    "          before) holds the database holt-manager.db, the user CA user_ca and\n"
    "          user_ca.pub and the admin token file admin-token that the browser\n"
    "          approval form asks for.\n"
    "          --db              keep the data in PostgreSQL instead of holt-manager.db:\n"
    "                            a URL such as postgresql://holt@db.example/holt\n"
    "                            (libpq's PGPASSWORD, PGPASSFILE and PGSSLMODE apply;\n"
    "                            never put a password in the URL or the file).\n"
    "                            Several managers may share one database; each needs a\n"
    "                            copy of the same user_ca, user_ca.pub and admin-token\n"
    "                            in its data directory (a manager whose CA differs from\n"
    "                            the one the database started with refuses to start).\n"
    "          --listen          address and port, default 127.0.0.1:8443; port 0 picks a\n"
    "                            free port. Plain http only on loopback addresses\n"
    "                            (127.0.0.0/8, ::1, localhost); other addresses need\n"
    "                            --tls-cert and --tls-key (PEM files) for https.\n"
    "          --tls-cert, --tls-key\n"
    "                            the server certificate (with its chain) and its\n"
    "                            unencrypted private key, PEM; read once at start\n"
    "          --public-url      base of the approval links, default the listen URL;\n"
    "                            set it when clients reach the manager by another name\n"
    "          --revocation-ca   PEM file of the CA servers' revocation fetches trust\n"
    "                            for the manager (a private CA, or a proxy's); without\n"
    "                            it they trust --tls-cert's certificates and their own\n"
    "                            roots\n"
    "          --max-connections-per-address\n"
    "                            open connections one client address may hold, default\n"
    "                            64; more are closed at once. Behind a reverse proxy\n"
    "                            every client has the proxy's address: raise it there.\n"
    "          --trusted-proxies addresses and networks (\"10.0.0.5, 10.0.1.0/24\") of\n"
    "                            reverse proxies: only from these peers is the client\n"
    "                            taken from X-Forwarded-For (its rightmost address that\n"
    "                            is not a proxy), for the per-address limits, the audit\n"
    "                            and the access log; from any other peer it is ignored.\n"
    "                            Default: none\n"
    "          --head-timeout    seconds a client has to send a request's header\n"
    "                            (default 10), counted from its first byte\n"
    "          --request-timeout seconds for a whole request, head, body and reply\n"
    "                            (default 60; the time its handler runs does not count)\n"
    "          --max-connections open connections at most, default 4096; beyond, the\n"
    "                            ones that have waited longest for a request are closed\n"
    "          --db-connections  connections this manager opens to PostgreSQL at most,\n"
    "                            default 8; the managers sharing a database together\n"
    "                            need fewer than its max_connections\n"
    "          Request headers above 6 KiB get 431, bodies above 1 MiB get 413.\n"
    "          The first line on standard output is \"holt-manager listening on URL\".\n"
    "          While it runs, it notes in the store every minute that it serves from\n"
    "          it. SIGTERM or SIGINT stops it.\n"
    "approve   approves the pending pairing with this code (as shown by holt login)\n"
    "          and prints \"approved device NAME (ID)\". Works while serve runs.\n"
    "          --user NAME makes the device that person's (a new person is a member);\n"
    "          without it the device gets a member person of its own, named after it.\n"
    "          A pairing can be approved for 120 seconds, as long as holt login waits.\n"
    "set       changes a setting of the store, the same for every manager serving\n"
    "          from it and read per request:\n"
    "          allowed-users LIST      login users that servers may be registered with\n"
    "                                  and that certificates may name: user names\n"
    "                                  separated by commas, or * for any plain user\n"
    "                                  name (the default)\n"
    "          extensions LIST         what certificates permit, separated by commas:\n"
    "                                  permit-pty, permit-port-forwarding,\n"
    "                                  permit-agent-forwarding, permit-X11-forwarding,\n"
    "                                  permit-user-rc; or none. Default\n"
    "                                  permit-pty,permit-port-forwarding\n"
    "          permit-pty true|false   false takes permit-pty away whatever extensions\n"
    "                                  says\n"
    "          member-servers true|false\n"
    "                                  whether members may register servers (default\n"
    "                                  true; admins always may)\n"
    "          revocation-refresh SECONDS\n"
    "                                  how often servers fetch the revocation list,\n"
    "                                  60 to 86400, default 300 (takes effect where\n"
    "                                  revocation-script is run again)\n"
    "          cert-validity SECONDS   lifetime of issued certificates, 1 to 31622400,\n"
    "                                  default 900\n"
    "          default-region REGION   region of servers registered without one\n"
    "                                  (default none; \"\" clears it)\n"
    "          default-access all|none what a member (or a device without owner)\n"
    "                                  without access rules reaches: every server\n"
    "                                  (all, the default) or none until rules are\n"
    "                                  added; approve says which applies to a new\n"
    "                                  person\n"
    "          audit-retention AGE     how long the audit trail keeps a record: 48h,\n"
    "                                  365d (the default), 52w, or forever (or 0);\n"
    "                                  serve prunes older records at start and then\n"
    "                                  hourly, and records each pruning\n"
    "          request-max-duration DURATION\n"
    "                                  the longest access request (holt request),\n"
    "                                  such as 30m, 8h or 2d; at least 1m, default 8h\n"
    "          request-second-admin true|false\n"
    "                                  whether an admin's own request needs another\n"
    "                                  admin when there are several (default true)\n"
    "get       shows every option and setting (or the one named) with its value and\n"
    "          where it came from: default, store, file (FILE:LINE) or command-line.\n"
    "user      people and their roles: add NAME [--role admin|member] (default member),\n"
    "          set NAME --role ROLE, rm NAME (revokes the person's devices and drops\n"
    "          its rules), ls [--json]. An admin sees and revokes every device, deletes\n"
    "          any server and reaches every server; a member only its own person's\n"
    "          devices, the servers its person registered and the servers its rules\n"
    "          allow.\n"
    "device    ls [--json] lists every device with its owner (\"-\" when it needs one),\n"
    "          the owner's role, its status and when it was last seen; assign\n"
    "          DEVICE_ID NAME gives a device to a person; revoke DEVICE_ID revokes it.\n"
    "server    ls [--json] lists every server with its login address, who registered\n"
    "          it, its region, when it was last used and when it last fetched the\n"
    "          revocation list (list 42s ago, list never); rm NAME deletes it and\n"
    "          revokes the certificates issued for it. set NAME changes its tags\n"
    "          (--tags a,b; \"\" for none), --region, --description or login user\n"
    "          (--user, held against allowed-users); rekey NAME --key \"TYPE BASE64\"\n"
    "          pins a new host key after the server was rebuilt (other servers of\n"
    "          the same address take it too). Both are checked as a registration\n"
    "          is and audited (server.updated, server.rekeyed); clients drop the\n"
    "          old key from their known-hosts file on their next run.\n"
    "rule      access rules of members: add NAME --servers SELECTOR --logins USERS,\n"
    "          rm RULE_ID, ls [--user NAME] [--json]. SELECTOR is * or terms joined by\n"
    "          commas that must all hold: name=GLOB, tag=GLOB, region=GLOB (GLOB with *\n"
    "          and ?); USERS is * or login users joined by commas. A member without\n"
    "          rules reaches every server, or none with set default-access none; with\n"
    "          rules, a server and its login user must match one rule. allowed-users\n"
    "          still applies.\n"
    "request   access requests of members (holt request): ls [--json] lists every\n"
    "          request with its state; approve REQUEST_ID grants it: its person\n"
    "          reaches its server as its login for the duration asked, from now;\n"
    "          deny REQUEST_ID refuses it; revoke REQUEST_ID ends a grant early. A\n"
    "          grant ends on its own; certificates issued under it end with it at the\n"
    "          latest; allowed-users still applies.\n"
    "audit     the security events, oldest first: --since TIME (an age such as\n"
    "          30m, 24h, 7d or 2w; YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ in UTC; today or\n"
    "          yesterday from 00:00 UTC; or Unix seconds),\n"
    "          --user NAME (events by or about that person), --json (the records as\n"
    "          JSON lines).\n"
    "          Admin commands on a store no manager has served from in the last 5\n"
    "          minutes warn on standard error; a SQLite store that migrate moved to\n"
    "          PostgreSQL is refused.\n"
    "token     rotate makes a new admin token: the old one stops working at once on\n"
    "          every manager of the store (only its SHA-256 is kept there); the data\n"
    "          directory's admin-token file, when there is one here, gets the new one.\n"
    "          metrics makes (or replaces) the metrics token, which works for GET\n"
    "          /metrics only: give it to the scraper instead of the admin token. Both\n"
    "          print the token once, on standard output, and are audited. Every use\n"
    "          of the admin token is audited as admin-token.used.\n"
    "access    who may reach SERVER and as which login: each person (role, the\n"
    "          rule, admin or default-access that grants it, live devices) and each\n"
    "          device without owner, by the decision certificates are issued by and\n"
    "          allowed-users. --at TIME (as audit --since) answers for a past time\n"
    "          from the audit trail, or says what the trail cannot tell; --since TIME\n"
    "          lists who reported a connection or got a certificate for it since;\n"
    "          --json prints JSON lines. Plain ssh on a cached certificate leaves no\n"
    "          trace here: the server's sshd log has every login.\n"
    "revocation-script\n"
    "          prints the shell script that puts a server under the manager's key\n"
    "          revocation list (GET URL/api/revoked-keys): run it as root on the\n"
    "          server, e.g. holt-manager revocation-script --manager-url URL\n"
    "          --server NAME | ssh root@server sh -s (the URL defaults to\n"
    "          public-url; with --server the fetch names that registered server, so\n"
    "          server ls shows when it last fetched). The script installs nothing\n"
    "          unless its first fetch succeeds. Revoked devices, removed people and\n"
    "          deleted servers then stop working there within revocation-refresh\n"
    "          seconds plus one fetch.\n"
    "migrate   copies the store of --data DIR (holt-manager.db) into the new, empty\n"
    "          PostgreSQL database --db URL: settings, devices, servers, pairings still\n"
    "          under way, issued certificates; certificate serials continue. Stop every\n"
    "          manager using DIR first (a store in use is refused, and so is a target\n"
    "          that holds any data). Then serve with --data DIR --db URL (put db = URL\n"
    "          in the configuration file); the user CA stays in DIR.\n"
    "\n"
    "Running it for a team, with /etc/holt-manager/holt-manager.conf holding\n"
    "  data = /var/lib/holt-manager\n"
    "  listen = 0.0.0.0:8443\n"
    "  tls-cert = /etc/holt-manager/tls.crt\n"
    "  tls-key = /etc/holt-manager/tls.key\n"
    "  public-url = https://manager.example.com:8443\n"
    "run holt-manager serve, then holt-manager set allowed-users deploy,admin.\n"
    "Users then run: holt login --server https://manager.example.com:8443\n"
    "With PostgreSQL, add db = postgresql://holt@db.example/holt to the file; each\n"
    "manager sharing the database needs the same user_ca, user_ca.pub and\n"
    "admin-token in its data directory.\n"
    "Under systemd, the holt-manager unit of the package runs serve as the user\n"
    "holt-manager with that file; give it TLS files that user (or its group) can\n"
    "read. Run the admin commands as that user (sudo -u holt-manager holt-manager\n"
    "approve CODE) so the files keep their owner.\n";

}  // namespace holt::managerd

namespace {

// The admin token of DATA/admin-token, made on first use.
Result<std::string> adminToken(const std::string& dataDir) {
  // The file can be missing, blank or filled. A missing or blank file gets a fresh token, while a
  // filled one is kept as it is, so a restart does not change the token.
  std::string path = joinPath(dataDir, "admin-token");
  HOLT_TRY_ASSIGN(auto have, readFileIfExists(path));
  if (!have.absent && !trimSpace(have.data).empty()) {
    // The mode is set again on a file that already existed, because it may have been copied here
    // with wider permissions.
    HOLT_TRY(changeMode(path, 0600));
    // The token is what remains without the surrounding white space. The newline written below, or
    // one left by an editor, must not count, since commandServe compares the SHA-256 of this exact
    // string with the store's.
    return std::string(trimSpace(have.data));
  }
  HOLT_TRY_ASSIGN(auto token, randomToken(32));
  // The token is handed out only after it has been written, so a failed write ends the start
  // instead of leaving a token in force that nobody can read from the file.
  HOLT_TRY(writeFileAtomic(path, token + "\n", 0600));
  return token;
}

// Managers that share a database must sign with the same CA: the database
// keeps the CA's public key of the first manager that served from it.
Status checkSharedCA(Store& store, const std::string& dataDir) {
  // This reads the public key from the data directory, so ensureUserCA has to run first.
  HOLT_TRY_ASSIGN(auto mine, userCAPublicKey(dataDir));
  // settingOnce gives back the value in force: our own key when none was stored before, otherwise
  // the key an earlier manager left. One call both claims a new database and checks an old one,
  // with no gap between reading and writing here.
  HOLT_TRY_ASSIGN(auto theirs, store.settingOnce("user-ca-public-key", mine));
  if (theirs != mine) {
    return fail("the user CA in " + dataDir +
                " is not the one this database was set up with; copy user_ca, user_ca.pub "
                "and admin-token from the data directory of the first manager");
  }
  return {};
}

// Notes in the store that a manager serves from it, now and every
// servedAtInterval seconds until it goes away, so that admin commands can
// tell a store in use from one no manager reads. A failed note is logged
// once and does not stop the manager. Each time, first, this machine's
// clock is compared with a shared database's: the manager then keeps the
// database's time (unixTime), and a skew beyond clockSkewWarning is logged
// when it begins and when it ends (and shown by /metrics and /healthz).
class servingNote {
 public:
  // The first note is made on the caller's thread, before the constructor returns. By then the
  // clock has been compared once and the store says that it is served, whatever the new thread
  // does next. The store is kept by reference and must outlive this object.
  explicit servingNote(Store& store) : store_(store) {
    note();
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // wait_for returns the value of done_: false when the interval has run out, which makes the
      // next note, and true when the destructor asks for the end. A spurious wakeup only checks
      // done_ again and does not cause an early note.
      while (!cv_.wait_for(lock, std::chrono::seconds(servedAtInterval), [&] { return done_; })) {
        // The lock is released while the store is used, so a slow database does not hold mu_. If
        // done_ is set during the note, the next wait_for tests it before sleeping and the loop
        // ends at once.
        lock.unlock();
        note();
        lock.lock();
      }
    });
  }
  // Stops the thread without waiting for the rest of the interval. A note already under way is
  // finished first, so the destructor can take as long as one call to the store.
  ~servingNote() {
    {
      // done_ changes under the mutex, so the change cannot fall between the thread's test of it
      // and its going to sleep. Without the lock that wakeup could be lost and the join would last
      // up to a whole interval.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Once the join returns nothing uses store_ any more, and the store may be closed.
    thread_.join();
  }
  // The thread works through a pointer to this object, so the object has to stay where it was
  // built.
  servingNote(const servingNote&) = delete;
  servingNote& operator=(const servingNote&) = delete;

 private:
  // Runs first in the constructor and after that only on the thread. Because the thread starts
  // after the first run has ended, logged_ and skewed_ need no lock.
  void note() {
    // The clock comes first so that the unixTime() written below already follows the database's
    // time.
    watchClock();
    auto s = store_.setSetting(servedAtKey, itoa(unixTime()));
    // logged_ is not reset by a later success, so one manager reports this at most once in its
    // life, while the notes themselves go on being tried.
    if (!s && !logged_) {
      logError("cannot note in the store that this manager serves: " + s.error().text);
      logged_ = true;
    }
  }

  // Logs changes of state, not states: if successive checks find the skew within, beyond, beyond
  // and within the limit, there are two lines, one for the second check and one for the fourth.
  void watchClock() {
    auto skew = store_.clockSkewMillis();
    // A failed query and a store that has no skew to report are treated alike: the correction in
    // force and skewed_ stay as they were, and the next note tries again.
    if (!skew || !*skew) return;
    // The skew is applied at each check, also when it is small and nothing is logged. The result
    // only says whether it is beyond the warning limit.
    const bool beyond = applyClockSkew(**skew);
    if (beyond != skewed_) {
      // Whole seconds, cut towards zero: 7400 ms is shown as 7 and -7400 ms as -7. A negative
      // number means this machine's clock is ahead of the database's.
      logError(beyond ? "warning: this machine's clock is " + itoa(**skew / 1000) +
                            " s off the database's (the database's minus ours); certificates, "
                            "pairings and the audit follow the database's clock: set this "
                            "machine's clock right (NTP)"
                      : "this machine's clock agrees with the database's again");
      skewed_ = beyond;
    }
  }

  // Not owned. commandServe declares the store before the note, so the note is destroyed first.
  Store& store_;
  // Guards done_ and nothing else; cv_ waits with it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Set once the failure to write the note has been logged.
  bool logged_ = false;
  // Whether the last known skew was beyond the limit, which is what the next check is compared
  // with.
  bool skewed_ = false;
  std::thread thread_;
};

// Options serve once took that are settings of the store now.
struct movedOption {
  // The option's name without the leading dashes, as the flag parser takes it.
  const char* option;
  // The command to run instead, put at the end of the error message.
  const char* instead;
};
// commandServe still registers these names, so that using one gets a message naming its
// replacement and not the parser's answer to an unknown option. An entry added here is registered
// as taking a value unless it is treated like no-pty there.
constexpr movedOption movedOptions[] = {
    {"cert-validity", "holt-manager set cert-validity SECONDS"},
    {"default-region", "holt-manager set default-region REGION"},
    {"no-pty", "holt-manager set permit-pty false"},
};

// The front's options of a configuration; errors name the option as
// "--NAME ...".
Result<listenOptions> frontOptions(const managerConfig& conf) {
  // The values were checked as they were read.
  auto addr = parseListen(conf.value("listen"));
  if (!addr) return fail("--" + addr.error().text);
  // Filled step by step but returned only when every value has passed. A reload uses this function
  // too, so one bad value in the file yields an error and no half-changed set of options.
  listenOptions lo;
  lo.host = addr->host;
  lo.port = addr->port;
  lo.tlsCert = conf.value("tls-cert");
  lo.tlsKey = conf.value("tls-key");
  // The two tests for emptiness differ exactly when one file is named without the other. Both
  // empty means plain http and both set means https.
  if (lo.tlsCert.empty() != lo.tlsKey.empty()) return fail("--tls-cert and --tls-key go together");
  auto perAddress = numberValue("max-connections-per-address",
                                conf.value("max-connections-per-address"), 1, 4096);
  if (!perAddress) return fail("--" + perAddress.error().text);
  // numberValue has already held the number to 1 to 4096, so narrowing it to int loses nothing.
  // The casts below rely on their own ranges in the same way.
  lo.maxConnectionsPerAddress = static_cast<int>(*perAddress);
  auto proxies = trustedProxies::parse(conf.value("trusted-proxies"));
  if (!proxies) return fail("--" + proxies.error().text);
  lo.proxies = std::move(*proxies);
  auto headTimeout = numberValue("head-timeout", conf.value("head-timeout"), 1, 300);
  if (!headTimeout) return fail("--" + headTimeout.error().text);
  lo.headTimeout = static_cast<int>(*headTimeout);
  auto requestTimeout = numberValue("request-timeout", conf.value("request-timeout"), 1, 3600);
  if (!requestTimeout) return fail("--" + requestTimeout.error().text);
  lo.requestTimeout = static_cast<int>(*requestTimeout);
  auto maxConnections = numberValue("max-connections", conf.value("max-connections"), 1, 65536);
  if (!maxConnections) return fail("--" + maxConnections.error().text);
  lo.maxConnections = static_cast<int>(*maxConnections);
  return lo;
}

// The options of the configuration a reload leaves as they were at the
// start (the front names its own: listen, max-connections-per-address).
constexpr std::string_view restartOnlyOptions[] = {
    "data", "db", "public-url", "revocation-ca", "db-connections", "trusted-proxies"};

// Returns the exit status, and on success only after the front has stopped. The steps below depend
// on each other: usage errors come before anything is written to disk, the CA must exist before it
// is compared or loaded, and the address is bound before the store is marked as served.
int commandServe(const std::vector<std::string>& args) {
  // A SIGHUP before the front handles it (systemctl reload while starting)
  // waits, blocked, instead of ending the process: the front unblocks it
  // once it reloads on it.
  sigset_t hangup;
  // The signal is blocked before any thread is started, because new threads inherit the mask of
  // the one that creates them.
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  // inv lives until the function returns. conf below refers into it, and the reload function calls
  // it again while the server runs.
  invocation inv({"data", "db", "listen", "tls-cert", "tls-key", "public-url", "revocation-ca",
                  "max-connections-per-address", "trusted-proxies", "head-timeout",
                  "request-timeout", "max-connections", "db-connections"},
                 needs::dataDir);
  for (const auto& m : movedOptions) {
    // This one is a switch and stands without a value. Registered as a string it would need one,
    // and a bare --no-pty would not reach the message below.
    if (std::string_view(m.option) == "no-pty") {
      inv.flags().Bool(m.option, false, "");
    } else {
      inv.flags().String(m.option, "", "");
    }
  }
  // A nonzero result ends the command with that status; zero means the options and the
  // configuration are ready to use.
  if (int rc = inv.parse(args)) return rc;
  for (const auto& m : movedOptions) {
    // The test is whether the option was given, not its value, so naming it with its default or an
    // empty value is refused as well.
    if (inv.flags().given(m.option)) {
      return usageError(std::string("--") + m.option +
                        " is a setting of the store now, the same for every manager: run " +
                        m.instead);
    }
  }
  if (!inv.args().empty()) return usageError("unexpected argument " + inv.args()[0]);
  const managerConfig& conf = inv.config();

  auto front = frontOptions(conf);
  if (!front) return usageError(front.error().text);
  listenOptions lo = std::move(*front);
  // Checked apart from the front's options because it belongs to the store, which is opened once;
  // a reload can only report that it changed.
  auto dbConnections = numberValue("db-connections", conf.value("db-connections"), 1, 1000);
  if (!dbConnections) return usageError("--" + dbConnections.error().text);
  if (lo.tlsCert.empty() && !isLoopbackHost(lo.host)) {
    return usageError("listening on " + lo.host +
                      " needs --tls-cert and --tls-key; plain http is only for loopback "
                      "addresses");
  }

  serviceConfig cfg;
  cfg.dataDir = conf.value("data");
  cfg.publicURL = conf.value("public-url");
  while (cfg.publicURL.ends_with("/")) cfg.publicURL.pop_back();
  // The certificate files are read before the data directory is touched, so a wrong path fails the
  // start with nothing created.
  auto trust = fetchTrustOf(conf.value("revocation-ca"), lo.tlsCert);
  if (!trust) return failure(trust.error());
  cfg.revocationTrust = std::move(*trust);

  // The directory has to exist before the store is opened, since without --db the database file
  // lies in it.
  if (auto s = makeDataDir(cfg.dataDir); !s) return failure(s.error());
  const std::string& db = conf.value("db");
  // An empty db means the SQLite file of the data directory; any other value is passed on as the
  // location of the store. The connection count was held to 1 to 1000 above.
  auto store = Store::open(db.empty() ? joinPath(cfg.dataDir, databaseName) : db, storeUse::serve,
                           static_cast<size_t>(*dbConnections));
  if (!store) return failure(store.error());
  // Two questions in turn: whether the setting could be read, and whether it is there at all. Its
  // presence alone marks a store that was moved, and its value is the new location shown to the
  // user. Serving on from the old store would split the data between the two.
  auto moved = (*store)->setting(movedToKey);
  if (!moved) return failure(moved.error());
  if (*moved) {
    return failure(makeError(ErrorKind::conflict,
                             "the store " + storeLocation(conf) + " was moved to " + **moved +
                                 " by holt-manager migrate; serve from that one (db = URL in "
                                 "the configuration file, or --db URL)"));
  }
  // Makes sure the CA files exist, so that the two steps after it can read them. A CA that differs
  // from the database's is refused before any certificate can be signed with it.
  if (auto s = ensureUserCA(cfg.dataDir); !s) return failure(s.error());
  if (auto s = checkSharedCA(**store, cfg.dataDir); !s) return failure(s.error());
  auto ca = userCA::load(cfg.dataDir);
  if (!ca) return failure(ca.error());
  // A plain pointer into ca, which keeps the ownership. ca is declared before the service and is
  // therefore destroyed after it.
  cfg.ca = ca->get();
  // Pairings that ran out while no manager was running are removed before the first request can
  // see them.
  if (auto purged = (*store)->purgeExpiredPairings(unixTime()); !purged) {
    return failure(purged.error());
  }
  auto token = adminToken(cfg.dataDir);
  if (!token) return failure(token.error());
  // The store keeps the digest of the admin token in force: the file's
  // token on first use, whatever `token rotate` made later.
  auto current = (*store)->settingOnce(adminTokenKey, sha256Hex(*token));
  if (!current) return failure(current.error());
  // True on first use, when the digest just stored is the file's own. False when the token was
  // rotated and this directory's file did not get the new one. The manager still serves then, and
  // says below that the file's token no longer works.
  const bool fileIsCurrent = *current == sha256Hex(*token);

  // The port is bound here but not served yet. A port already in use therefore ends the start
  // before the store is marked as served.
  auto listener = httpListener::open(lo);
  if (!listener) return failure(listener.error());
  // Asked after binding, because with port 0 the number is known only now.
  std::string url = listener->url();
  if (cfg.publicURL.empty()) cfg.publicURL = url;
  Service service(**store, cfg);
  // Declared after the store, so its thread is joined before the store is closed. Its constructor
  // also applies the database's clock before the pruner and the front start.
  servingNote note(**store);
  auditPruner pruner(**store);
  logAuditRecords(true);
  // SIGHUP: the configuration read again as at the start.
  auto reload = [&inv, started = conf]() -> Result<reloadedOptions> {
    HOLT_TRY_ASSIGN(managerConfig now, inv.reread());
    auto options = frontOptions(now);
    // A value that does not pass is returned as an error, with no new options beside it.
    if (!options) return fail(std::move(options.error()));
    reloadedOptions r{std::move(*options), {}};
    // Collects the names of changed options that need a restart. If the file now has another db
    // and another head-timeout, needRestart holds db, and the new timeout is in options. The
    // values are compared as text, so a list with the same entries in another order counts as
    // changed.
    for (std::string_view key : restartOnlyOptions) {
      if (now.value(key) != started.value(key)) r.needRestart.emplace_back(key);
    }
    return r;
  };
  // Blocks until the server has stopped. The two functions passed in refer to locals of this
  // command, which stay valid for that whole time.
  auto served = serveHTTP(
      service, std::move(*listener), lo,
      [&] {
        std::printf("holt-manager listening on %s\n", url.c_str());
        // Standard output is buffered in full when it is a pipe, so without the flush a program
        // waiting for this line would not see it while the manager runs.
        std::fflush(stdout);
        // A failure to report readiness is printed and the manager goes on serving.
        if (auto told = notifyReady(); !told) {
          std::fprintf(stderr, "holt-manager: %s\n", told.error().text.c_str());
        }
        // This goes to standard error, which leaves standard output to the one line that programs
        // read.
        std::fprintf(stderr,
                     "holt-manager: data in %s%s; the approval form asks for the admin token in "
                     "%s\n",
                     cfg.dataDir.c_str(), db.empty() ? "" : " and the --db database",
                     joinPath(cfg.dataDir, "admin-token").c_str());
        if (!fileIsCurrent) {
          std::fprintf(stderr,
                       "holt-manager: the admin token in %s was replaced by holt-manager token "
                       "rotate and no longer works\n",
                       joinPath(cfg.dataDir, "admin-token").c_str());
        }
      },
      reload);
  if (!served) return failure(served.error());
  return 0;
}

// Standard output carries the script and nothing else, because it is meant to be piped into a
// shell. The checks all come before the output, so a failed command prints no partial script.
int commandRevocationScript(const std::vector<std::string>& args) {
  invocation inv({"data", "db", "public-url", "tls-cert", "revocation-ca"}, needs::store);
  // The references are bound before parsing, and parse fills in the strings behind them.
  std::string& managerURL = inv.flags().String("manager-url", "", "");
  std::string& serverName = inv.flags().String("server", "", "");
  if (int rc = inv.parse(args)) return rc;
  if (!inv.args().empty()) return usageError("unexpected argument " + inv.args()[0]);
  // The option wins whenever it is given, even with an empty value, which the next check then
  // refuses. The configuration's public-url is used only when the option is absent.
  std::string url =
      inv.flags().given("manager-url") ? managerURL : inv.config().value("public-url");
  // Servers fetch from this URL, so it must be absolute; manager.example:8443 without a scheme is
  // refused.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return usageError("revocation-script needs --manager-url URL (the URL servers reach)");
  }
  // Tests that the option was given and not that the name is non-empty, so an explicit empty name
  // is checked too and not silently taken as no name.
  if (inv.flags().given("server") && !validServerName(serverName)) {
    return usageError("--server needs a server name");
  }
  auto trust = fetchTrustOf(inv.config().value("revocation-ca"), inv.config().value("tls-cert"));
  if (!trust) return failure(trust.error());
  auto store = openAdminStore(inv.config(), false);
  if (!store) return failure(store.error());
  // The name must belong to a registered server, since the script's fetches will carry it. A
  // failed lookup and an unknown name are told apart: the first passes on the store's error, the
  // second is reported as not found.
  if (!serverName.empty()) {
    auto srv = (*store)->serverByName(serverName);
    if (!srv) return failure(srv.error());
    if (!*srv) return failure(makeError(ErrorKind::notFound, "no server " + serverName));
  }
  // The interval is read now and written into the script. Changing the setting later does not
  // reach servers already set up until the script is run there again.
  auto refresh = (*store)->setting("revocation-refresh");
  if (!refresh) return failure(refresh.error());
  std::fputs(revocationSetupScript(url, revocationRefresh(*refresh), serverName, *trust).c_str(),
             stdout);
  return 0;
}

// Refuses to copy a store that was moved before: its copy would carry the
// mark and be refused everywhere.
Status checkNotMoved(const std::string& source) {
  // Looks whether the file is there before opening it, so that a wrong data directory is left for
  // migrateStore to report.
  HOLT_TRY_ASSIGN(auto have, lookupPath(source));
  if (have == lookup::absent) return {};  // migrate says what is missing
  // Opened only for this check and local to it, so it is gone before commandMigrate starts the
  // copy.
  HOLT_TRY_ASSIGN(auto store, Store::open(source));
  HOLT_TRY_ASSIGN(auto moved, store->setting(movedToKey));
  if (moved) {
    return fail(ErrorKind::conflict, "the store " + source + " was moved to " + *moved +
                                         " already by holt-manager migrate");
  }
  return {};
}

// The order protects the data: check that the source was not moved, copy it, report, and mark the
// source last. Until the mark is written the old store remains the one in use.
int commandMigrate(const std::vector<std::string>& args) {
  invocation inv({"data", "db"}, needs::dataDir);
  if (int rc = inv.parse(args)) return rc;
  if (!inv.args().empty()) return usageError("unexpected argument " + inv.args()[0]);
  const std::string& db = inv.config().value("db");
  // Checked before the source is opened. The target has to be named, on the command line or in the
  // configuration file.
  if (!isPostgresLocation(db)) return usageError("migrate needs --db with a postgresql:// URL");
  std::string source = joinPath(inv.config().value("data"), databaseName);
  if (auto s = checkNotMoved(source); !s) return failure(s.error());
  // The counts in the report are printed only after the whole copy has succeeded.
  auto report = migrateStore(source, db);
  if (!report) return failure(report.error());
  for (const auto& [table, rows] : report->copied) {
    // The casts make the arguments fit the format on platforms where the 64-bit types are not long
    // long.
    std::printf("copied %s: %lld\n", table.c_str(), static_cast<long long>(rows));
  }
  // Expired pairings are left out of the copy, and this line explains why the count of pairings
  // can be lower than in the source.
  if (report->expiredPairings > 0) {
    std::printf("dropped expired pairings: %lld\n",
                static_cast<long long>(report->expiredPairings));
  }
  std::printf("certificate serials continue after %llu\n",
              static_cast<unsigned long long>(report->lastSerial));
  // The old store says where its data went, so that no command goes on
  // using it by mistake.
  auto old = Store::open(source);
  // From here on the data is already in the target. An error now means that the source was not
  // marked, not that the copy failed.
  if (!old) return failure(old.error());
  // The mark is shown later in error messages and stored in plain text, so a password in the URL
  // is removed first. serve and a second migrate refuse the store once this is written.
  if (auto s = (*old)->setSetting(movedToKey, withoutPassword(db)); !s) return failure(s.error());
  std::printf("%s now refers to %s\n", source.c_str(), withoutPassword(db).c_str());
  return 0;
}

}  // namespace

namespace {

// Whether `name` is an option every command may take before its name: the
// configuration file and the process options, all of which take a value.
bool globalOption(std::string_view name) {
  // config names the file itself and is not one of the options the file can hold, so it is not in
  // processOptions.
  if (name == "config") return true;
  for (const auto& o : processOptions) {
    if (o.name == name) return true;
  }
  return false;
}

}  // namespace

// Finds the command name before any option is really parsed; the command's own parser sees the
// options again afterwards and judges their values.
int main(int argc, char** argv) {
  // Everything the manager writes is private to its user.
  ::umask(077);
  // The program's own name is left out, so index 0 is the first word the user typed.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options before the command are the command's: `holt-manager --config F
  // set KEY VALUE` is `holt-manager set --config F KEY VALUE`.
  size_t at = 0;
  // Stops at the first word that does not start with two dashes, which is taken as the command.
  // --help also stops the loop, because it is handled as a command below, and so does -h with its
  // single dash.
  while (at < args.size() && args[at].starts_with("--") && args[at] != "--help" &&
         args[at] != "--") {
    std::string_view option = std::string_view(args[at]).substr(2);
    bool joined = option.find('=') != std::string_view::npos;
    // Cuts the name off before the equals sign: data=/srv gives data. Without an equals sign find
    // returns npos, and the whole word is kept.
    option = option.substr(0, option.find('='));
    // Stepping over an option needs to know whether it takes a value. That is known only for the
    // global ones, which all do, so any other option here is refused instead of guessing which
    // word is the command.
    if (!globalOption(option)) {
      return usageError("--" + std::string(option) + " goes after the command");
    }
    // With --config F set KEY VALUE, at goes from 0 to 2 and points at set; with --config=F it
    // goes to 1.
    at += joined ? 1 : 2;
  }
  // at can lie beyond the end, not just on it: --data as the only word moves at to 2 while there
  // is one argument. Hence the comparison with >=.
  if (at >= args.size()) return usageError("missing command");
  // Copied, because the erase below removes the string from the vector.
  std::string cmd = args[at];
  // What stays is the options before the command followed by the words after it, in their old
  // order: --config F set KEY VALUE leaves --config F KEY VALUE for commandSet.
  args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
  if (cmd == "serve") return commandServe(args);
  if (cmd == "approve") return commandApprove(args);
  if (cmd == "set") return commandSet(args);
  if (cmd == "get" || cmd == "settings") return commandGet(args);
  if (cmd == "user") return commandUser(args);
  if (cmd == "device") return commandDevice(args);
  if (cmd == "server") return commandServer(args);
  if (cmd == "rule") return commandRule(args);
  if (cmd == "request") return commandRequest(args);
  if (cmd == "audit") return commandAudit(args);
  if (cmd == "token") return commandToken(args);
  if (cmd == "access") return commandAccess(args);
  if (cmd == "revocation-script") return commandRevocationScript(args);
  if (cmd == "migrate") return commandMigrate(args);
  // Answered here without reading a configuration or opening a store, so help works on a machine
  // where nothing is set up.
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::fputs(usageText, stdout);
    return 0;
  }
  return usageError("unknown command " + cmd);
}
