// holt-manager: the command line of the manager service.
#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "managerd/access.h"
#include "managerd/audit.h"
#include "managerd/ca.h"
#include "managerd/krl.h"
#include "managerd/database.h"
#include "managerd/migrate.h"
#include "managerd/policy.h"
#include "managerd/http_front.h"
#include "managerd/service.h"
#include "managerd/store.h"
#include "managerd/random.h"
#include "managerd/datadir.h"
#include "managerd/clock.h"
#include "platform/address.h"
#include "platform/fs.h"
#include "support/text.h"

using namespace holt;
using namespace holt::managerd;

namespace {

constexpr const char* usageText =
    "usage:\n"
    "  holt-manager serve --data DIR [--db URL] [--listen HOST:PORT]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--public-url URL]\n"
    "                     [--default-region REGION] [--cert-validity SECONDS] [--no-pty]\n"
    "                     [--max-connections-per-address N] [--head-timeout SECONDS]\n"
    "  holt-manager approve --data DIR [--user NAME] CODE\n"
    "  holt-manager set --data DIR KEY VALUE\n"
    "  holt-manager user add|set|rm|ls --data DIR [NAME] [--role admin|member] [--json]\n"
    "  holt-manager device ls|assign --data DIR [DEVICE_ID NAME] [--json]\n"
    "  holt-manager rule add --data DIR NAME --servers SELECTOR --logins USERS\n"
    "  holt-manager rule rm|ls --data DIR [RULE_ID] [--user NAME] [--json]\n"
    "  holt-manager audit --data DIR [--since TIME] [--user NAME] [--json]\n"
    "  holt-manager revocation-script --data DIR --manager-url URL\n"
    "  holt-manager migrate --data DIR --db URL\n"
    "  (every command but serve and help takes --db URL instead of --data DIR)\n"
    "  holt-manager help\n"
    "\n"
    "serve     runs the manager. The data directory (mode 0700, also when it existed\n"
    "          before) holds the database holt-manager.db, the user CA user_ca and\n"
    "          user_ca.pub and the admin token file admin-token that the browser\n"
    "          approval form asks for.\n"
    "          --db              keep the data in PostgreSQL instead of holt-manager.db:\n"
    "                            a URL such as postgresql://holt@db.example/holt\n"
    "                            (libpq's PGPASSWORD, PGPASSFILE and PGSSLMODE apply).\n"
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
    "          --default-region  region of servers registered without one\n"
    "          --cert-validity   lifetime of issued certificates, default 900 seconds\n"
    "          --no-pty          issue certificates without permit-pty (the same as\n"
    "                            'set permit-pty false'; kept in the database)\n"
    "          --max-connections-per-address\n"
    "                            open connections one client address may hold, default\n"
    "                            64; more are closed at once. Behind a reverse proxy\n"
    "                            every client has the proxy's address: raise it there.\n"
    "          --head-timeout    seconds a client has to send a request's header\n"
    "                            (default 10; a whole request gets 60)\n"
    "          Request headers above 6 KiB get 431, bodies above 1 MiB get 413.\n"
    "          The first line on standard output is \"holt-manager listening on URL\".\n"
    "          SIGTERM or SIGINT stops it.\n"
    "approve   approves the pending pairing with this code (as shown by holt login)\n"
    "          and prints \"approved device NAME (ID)\". Works while serve runs.\n"
    "          --user NAME makes the device that person's (a new person is a member);\n"
    "          without it the device gets a member person of its own, named after it.\n"
    "          A pairing can be approved for 120 seconds, as long as holt login waits.\n"
    "          With --db, approves in that PostgreSQL database.\n"
    "set       changes a setting of a running or stopped manager (in --db when given;\n"
    "          read per request):\n"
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
    "user      people and their roles: add NAME [--role admin|member] (default member),\n"
    "          set NAME --role ROLE, rm NAME (revokes the person's devices and drops\n"
    "          its rules), ls [--json]. An admin sees and revokes every device, deletes\n"
    "          any server and reaches every server; a member only its own person's\n"
    "          devices, the servers its person registered and the servers its rules\n"
    "          allow.\n"
    "device    ls [--json] lists every device with its owner (\"-\" when it needs one);\n"
    "          assign DEVICE_ID NAME gives a device to a person.\n"
    "rule      access rules of members: add NAME --servers SELECTOR --logins USERS,\n"
    "          rm RULE_ID, ls [--user NAME] [--json]. SELECTOR is * or terms joined by\n"
    "          commas that must all hold: name=GLOB, tag=GLOB, region=GLOB (GLOB with *\n"
    "          and ?); USERS is * or login users joined by commas. A member without\n"
    "          rules reaches every server; with rules, a server and its login user must\n"
    "          match one rule. allowed-users still applies.\n"
    "audit     the security events, oldest first: --since TIME (Unix seconds,\n"
    "          YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ, or an age such as 30m, 12h, 7d),\n"
    "          --user NAME (events by or about that person), --json (the records as\n"
    "          JSON lines).\n"
    "revocation-script\n"
    "          prints the shell script that puts a server under the manager's key\n"
    "          revocation list (GET URL/api/revoked-keys): run it as root on the\n"
    "          server, e.g. holt-manager revocation-script --data DIR --manager-url URL\n"
    "          | ssh root@server sh -s. Revoked devices, removed people and deleted\n"
    "          servers then stop working there within revocation-refresh seconds.\n"
    "migrate   copies the store of --data DIR (holt-manager.db) into the new, empty\n"
    "          PostgreSQL database --db URL: settings, devices, servers, pairings still\n"
    "          under way, issued certificates; certificate serials continue. Stop every\n"
    "          manager using DIR first (a store in use is refused, and so is a target\n"
    "          that holds any data). Then serve with --data DIR --db URL; the user CA\n"
    "          stays in DIR.\n"
    "\n"
    "Running it for a team:\n"
    "  holt-manager serve --data /var/lib/holt-manager --listen 0.0.0.0:8443 \\\n"
    "      --tls-cert /etc/holt-manager/tls.crt --tls-key /etc/holt-manager/tls.key \\\n"
    "      --public-url https://manager.example.com:8443\n"
    "  holt-manager set --data /var/lib/holt-manager allowed-users deploy,admin\n"
    "  Users then run: holt login --server https://manager.example.com:8443\n"
    "With PostgreSQL, add --db postgresql://holt@db.example/holt to serve, approve\n"
    "and set; each manager sharing the database needs the same user_ca, user_ca.pub\n"
    "and admin-token in its data directory.\n"
    "Under systemd, the holt-manager unit of the package runs serve as the user\n"
    "holt-manager with its data in /var/lib/holt-manager and the options of\n"
    "HOLT_MANAGER_OPTIONS in /etc/holt-manager/holt-manager.conf; give it TLS files\n"
    "that user (or its group) can read. Run\n"
    "approve and set as that user (sudo -u holt-manager holt-manager approve --data\n"
    "/var/lib/holt-manager CODE) so the files keep their owner.\n";

constexpr const char* databaseName = "holt-manager.db";

int usageError(const std::string& text) {
  std::fprintf(stderr, "holt-manager: %s\n%s", text.c_str(), usageText);
  return 2;
}

int failure(const Error& e) {
  std::fprintf(stderr, "holt-manager: %s\n", e.text.c_str());
  return 1;
}

struct parsedArgs {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
};

// "--name value", "--name=value" and boolean "--name"; "--" ends options.
Result<parsedArgs> parseArgs(const std::vector<std::string>& args,
                             const std::set<std::string>& valueOptions,
                             const std::set<std::string>& boolOptions) {
  parsedArgs out;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> inlineValue;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    if (valueOptions.contains(name)) {
      if (inlineValue) {
        out.values[name] = *inlineValue;
      } else if (i + 1 < args.size()) {
        out.values[name] = args[++i];
      } else {
        return fail("option --" + name + " needs a value");
      }
    } else if (boolOptions.contains(name) && !inlineValue) {
      out.flags.insert(name);
    } else {
      return fail("unknown option " + a);
    }
  }
  return out;
}

Result<std::string> dataDirOf(const parsedArgs& p) {
  auto it = p.values.find("data");
  if (it == p.values.end() || it->second.empty()) return fail("--data DIR is required");
  return it->second;
}

// The admin token of DATA/admin-token, made on first use.
Result<std::string> adminToken(const std::string& dataDir) {
  std::string path = joinPath(dataDir, "admin-token");
  auto have = readFileIfExists(path);
  if (!have) return fail(have.error());
  if (!have->absent && !trimSpace(have->data).empty()) {
    if (auto s = changeMode(path, 0600); !s) return fail(s.error());
    return std::string(trimSpace(have->data));
  }
  auto token = randomToken(32);
  if (!token) return fail(token.error());
  if (auto s = writeFileAtomic(path, *token + "\n", 0600); !s) return fail(s.error());
  return *token;
}

struct listenAddress {
  std::string host;
  int port = 0;
};

Result<listenAddress> parseListen(std::string_view text) {
  listenAddress out;
  std::string_view portText;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return fail("--listen must be HOST:PORT");
    out.host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("--listen must be HOST:PORT");
    out.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), out.port);
  if (out.host.empty() || portText.empty() || ec != std::errc() ||
      end != portText.data() + portText.size() || out.port < 0 || out.port > 65535) {
    return fail("--listen must be HOST:PORT with a port from 0 to 65535");
  }
  return out;
}

// A whole number option from `low` to `high`.
Result<int64_t> numberOption(const std::string& name, const std::string& text, int64_t low,
                             int64_t high) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) {
    return fail("--" + name + " must be a number from " + itoa(low) + " to " + itoa(high));
  }
  return v;
}

// Managers that share a database must sign with the same CA: the database
// keeps the CA's public key of the first manager that served from it.
Status checkSharedCA(Store& store, const std::string& dataDir) {
  auto mine = userCAPublicKey(dataDir);
  if (!mine) return fail(mine.error());
  auto theirs = store.settingOnce("user-ca-public-key", *mine);
  if (!theirs) return fail(theirs.error());
  if (*theirs != *mine) {
    return fail("the user CA in " + dataDir +
                " is not the one this database was set up with; copy user_ca, user_ca.pub "
                "and admin-token from the data directory of the first manager");
  }
  return {};
}

int commandServe(const std::vector<std::string>& args) {
  auto p = parseArgs(args,
                     {"data", "db", "listen", "tls-cert", "tls-key", "public-url", "default-region",
                      "cert-validity", "max-connections-per-address", "head-timeout"},
                     {"no-pty"});
  if (!p) return usageError(p.error().text);
  if (!p->positional.empty()) return usageError("unexpected argument " + p->positional[0]);
  auto dataDir = dataDirOf(*p);
  if (!dataDir) return usageError(dataDir.error().text);
  auto value = [&](const char* name, std::string def = "") {
    auto it = p->values.find(name);
    return it == p->values.end() ? def : it->second;
  };

  auto addr = parseListen(value("listen", "127.0.0.1:8443"));
  if (!addr) return usageError(addr.error().text);
  listenOptions lo;
  lo.host = addr->host;
  lo.port = addr->port;
  lo.tlsCert = value("tls-cert");
  lo.tlsKey = value("tls-key");
  if (lo.tlsCert.empty() != lo.tlsKey.empty()) {
    return usageError("--tls-cert and --tls-key go together");
  }
  auto perAddress = numberOption("max-connections-per-address",
                                 value("max-connections-per-address", "64"), 1, 4096);
  if (!perAddress) return usageError(perAddress.error().text);
  lo.maxConnectionsPerAddress = static_cast<int>(*perAddress);
  auto headTimeout = numberOption("head-timeout", value("head-timeout", "10"), 1, 300);
  if (!headTimeout) return usageError(headTimeout.error().text);
  lo.headTimeout = static_cast<int>(*headTimeout);
  if (lo.tlsCert.empty() && !isLoopbackHost(lo.host)) {
    return usageError("listening on " + lo.host +
                      " needs --tls-cert and --tls-key; plain http is only for loopback "
                      "addresses");
  }

  serviceConfig cfg;
  cfg.dataDir = *dataDir;
  cfg.defaultRegion = value("default-region");
  cfg.publicURL = value("public-url");
  while (cfg.publicURL.ends_with("/")) cfg.publicURL.pop_back();
  std::string validity = value("cert-validity", itoa(defaultCertValidity));
  auto [end, ec] =
      std::from_chars(validity.data(), validity.data() + validity.size(), cfg.certValidity);
  if (ec != std::errc() || end != validity.data() + validity.size() || cfg.certValidity < 1 ||
      cfg.certValidity > 366 * 86400) {
    return usageError("--cert-validity must be a number of seconds from 1 to 31622400");
  }

  if (auto s = makeDataDir(cfg.dataDir); !s) return failure(s.error());
  auto store = Store::open(value("db", joinPath(cfg.dataDir, databaseName)));
  if (!store) return failure(store.error());
  if (auto s = ensureUserCA(cfg.dataDir); !s) return failure(s.error());
  if (auto s = checkSharedCA(**store, cfg.dataDir); !s) return failure(s.error());
  auto ca = userCA::load(cfg.dataDir);
  if (!ca) return failure(ca.error());
  cfg.ca = ca->get();
  if (auto purged = (*store)->purgeExpiredPairings(unixTime()); !purged) {
    return failure(purged.error());
  }
  auto token = adminToken(cfg.dataDir);
  if (!token) return failure(token.error());
  cfg.adminToken = *token;
  if (p->flags.contains("no-pty")) {
    if (auto s = (*store)->setSetting("permit-pty", "false"); !s) return failure(s.error());
  }

  Service service(**store, cfg);
  auto served = serveHTTP(service, lo, [&](const std::string& url) {
    if (service.config().publicURL.empty()) service.setPublicURL(url);
    std::printf("holt-manager listening on %s\n", url.c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "holt-manager: data in %s%s; the approval form asks for the admin token in "
                 "%s\n",
                 cfg.dataDir.c_str(), p->values.contains("db") ? " and the --db database" : "",
                 joinPath(cfg.dataDir, "admin-token").c_str());
  });
  if (!served) return failure(served.error());
  return 0;
}

// The database named by --db, else the one in --data DIR, which must exist
// unless `create` is set.
Result<std::unique_ptr<Store>> openNamed(const parsedArgs& p, bool create) {
  if (auto db = p.values.find("db"); db != p.values.end() && !db->second.empty()) {
    return Store::open(db->second);
  }
  auto dataDir = dataDirOf(p);
  if (!dataDir) return fail(dataDir.error());
  std::string path = joinPath(*dataDir, databaseName);
  if (create) {
    if (auto s = makeDataDir(*dataDir); !s) return fail(s.error());
    return Store::open(path);
  }
  auto have = lookupPath(path);
  if (!have) return fail(have.error());
  if (*have == lookup::absent) {
    return fail("no manager database in " + *dataDir + " (run holt-manager serve first)");
  }
  return Store::open(path);
}

// --data DIR or --db URL, as approve and set take them.
Status needDatabase(const parsedArgs& p) {
  if (p.values.contains("db") || p.values.contains("data")) return {};
  return fail("--data DIR or --db URL is required");
}

int commandApprove(const std::vector<std::string>& args) {
  auto p = parseArgs(args, {"data", "db", "user"}, {});
  if (!p) return usageError(p.error().text);
  if (auto s = needDatabase(*p); !s) return usageError(s.error().text);
  if (p->positional.size() != 1) return usageError("approve takes one pairing code");
  const std::string& code = p->positional[0];
  std::string owner = p->values.contains("user") ? p->values["user"] : "";
  if (p->values.contains("user")) {
    if (auto s = checkPersonName(owner); !s) return usageError(s.error().text);
  }
  auto store = openNamed(*p, false);
  if (!store) return failure(store.error());
  int64_t now = unixTime();
  auto result = (*store)->approveByCode(code, now, owner);
  if (!result) return failure(result.error());
  switch (result->outcome) {
    case approveOutcome::notFound: return failure(makeError("no pairing with code " + code));
    case approveOutcome::expired: return failure(makeError("pairing " + code + " has expired"));
    case approveOutcome::alreadyDone:
      return failure(makeError("pairing " + code + " is already approved"));
    case approveOutcome::approved: break;
  }
  recordAudit(**store,
              auditEvent{"pairing.approved", "admin", result->owner, {}}
                  .with("by", "command line")
                  .with("device", result->dev.ID)
                  .with("device_name", result->dev.Name)
                  .with("fingerprint", result->dev.Fingerprint)
                  .with("new_person", int64_t{result->newPerson}),
              now);
  std::printf("approved device %s (%s)\n", result->dev.Name.c_str(), result->dev.ID.c_str());
  return 0;
}

int commandSet(const std::vector<std::string>& args) {
  auto p = parseArgs(args, {"data", "db"}, {});
  if (!p) return usageError(p.error().text);
  if (auto s = needDatabase(*p); !s) return usageError(s.error().text);
  if (p->positional.size() != 2) return usageError("set takes KEY and VALUE");
  const std::string& key = p->positional[0];
  std::string val = p->positional[1];
  if (key == "permit-pty") {
    if (auto s = checkPermitPTY(val); !s) return usageError(s.error().text);
  } else if (key == "allowed-users") {
    auto users = parseAllowedUsers(val);
    if (!users) return usageError(users.error().text);
    val = users->any ? "*" : join(users->users, ",");
  } else if (key == "extensions") {
    auto list = parseExtensions(val);
    if (!list) return usageError(list.error().text);
    val = list->empty() ? "none" : join(*list, ",");
  } else if (key == "member-servers") {
    if (val != "true" && val != "false") return usageError("member-servers is true or false");
  } else if (key == "revocation-refresh") {
    auto n = numberOption("revocation-refresh", val, minRevocationRefresh, maxRevocationRefresh);
    if (!n) return usageError(n.error().text.substr(2));
    val = itoa(*n);
  } else {
    return usageError("unknown setting " + key);
  }
  auto store = openNamed(*p, true);
  if (!store) return failure(store.error());
  if (auto s = (*store)->setSetting(key, val); !s) return failure(s.error());
  recordAudit(**store,
              auditEvent{"setting.changed", "admin", {}, {}}.with("key", key).with("value", val),
              unixTime());
  std::printf("%s = %s\n", key.c_str(), val.c_str());
  return 0;
}

// The value of --NAME, or "".
std::string optionValue(const parsedArgs& p, const char* name) {
  auto it = p.values.find(name);
  return it == p.values.end() ? std::string() : it->second;
}

std::string utcText(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string jsonText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int commandUser(const std::vector<std::string>& args) {
  auto p = parseArgs(args, {"data", "db", "role"}, {"json"});
  if (!p) return usageError(p.error().text);
  if (auto s = needDatabase(*p); !s) return usageError(s.error().text);
  if (p->positional.empty()) return usageError("user needs add, set, rm or ls");
  const std::string verb = p->positional[0];
  std::vector<std::string> rest(p->positional.begin() + 1, p->positional.end());
  auto store = openNamed(*p, verb == "add");
  if (!store) return failure(store.error());
  int64_t now = unixTime();
  if (verb == "ls" || verb == "list") {
    if (!rest.empty()) return usageError("user ls takes no name");
    auto people = (*store)->listPeople();
    if (!people) return failure(people.error());
    auto devices = (*store)->listOwnedDevices();
    if (!devices) return failure(devices.error());
    for (const auto& who : *people) {
      int64_t active = 0;
      for (const auto& d : *devices) active += d.owner == who.name && !d.dev.RevokedAt;
      if (p->flags.contains("json")) {
        std::printf("%s\n", jsonText({{"name", who.name},
                                      {"role", who.role},
                                      {"created_at", who.createdAt},
                                      {"active_devices", active}})
                                .c_str());
      } else {
        std::printf("%s  %s  %lld active device(s)\n", padRight(who.name, 20).c_str(),
                    padRight(who.role, 6).c_str(), static_cast<long long>(active));
      }
    }
    return 0;
  }
  if (rest.size() != 1) return usageError("user " + verb + " takes one NAME");
  const std::string& name = rest[0];
  if (auto s = checkPersonName(name); !s) return usageError(s.error().text);
  std::string role = optionValue(*p, "role");
  if (verb == "add") {
    if (role.empty()) role = roleMember;
    if (auto s = checkRole(role); !s) return usageError(s.error().text);
    auto added = (*store)->addPerson({name, role, now});
    if (!added) return failure(added.error());
    if (!*added) return failure(makeError("person " + name + " exists"));
    recordAudit(**store, auditEvent{"person.added", "admin", name, {}}.with("role", role), now);
    std::printf("added %s (%s)\n", name.c_str(), role.c_str());
    return 0;
  }
  if (verb == "set") {
    if (auto s = checkRole(role); !s) return usageError("user set needs --role admin|member");
    auto done = (*store)->setRole(name, role);
    if (!done) return failure(done.error());
    if (!*done) return failure(makeError("no person " + name));
    recordAudit(**store, auditEvent{"person.changed", "admin", name, {}}.with("role", role), now);
    std::printf("%s is now %s\n", name.c_str(), role.c_str());
    return 0;
  }
  if (verb == "rm" || verb == "remove") {
    auto gone = (*store)->removePerson(name, now);
    if (!gone) return failure(gone.error());
    if (!gone->found) return failure(makeError("no person " + name));
    recordAudit(**store,
                auditEvent{"person.removed", "admin", name, {}}.with(
                    "revoked_devices", join(gone->revokedDevices, ",")),
                now);
    std::printf("removed %s; revoked %zu device(s)\n", name.c_str(), gone->revokedDevices.size());
    return 0;
  }
  return usageError("user needs add, set, rm or ls");
}

int commandDevice(const std::vector<std::string>& args) {
  auto p = parseArgs(args, {"data", "db"}, {"json"});
  if (!p) return usageError(p.error().text);
  if (auto s = needDatabase(*p); !s) return usageError(s.error().text);
  if (p->positional.empty()) return usageError("device needs ls or assign");
  const std::string verb = p->positional[0];
  auto store = openNamed(*p, false);
  if (!store) return failure(store.error());
  if (verb == "ls" || verb == "list") {
    auto devices = (*store)->listOwnedDevices();
    if (!devices) return failure(devices.error());
    for (const auto& d : *devices) {
      if (p->flags.contains("json")) {
        nlohmann::json j = {{"id", d.dev.ID},
                            {"name", d.dev.Name},
                            {"owner", d.owner},
                            {"status", d.dev.Status},
                            {"fingerprint", d.dev.Fingerprint},
                            {"needs_owner", d.owner.empty()}};
        std::printf("%s\n", jsonText(j).c_str());
      } else {
        std::printf("%s  %s  %s  %s\n", padRight(d.dev.ID, 20).c_str(),
                    padRight(terminalText(d.dev.Name), 20).c_str(),
                    padRight(d.owner.empty() ? "- (needs owner)" : d.owner, 20).c_str(),
                    d.dev.Status.c_str());
      }
    }
    return 0;
  }
  if (verb == "assign") {
    if (p->positional.size() != 3) return usageError("device assign takes DEVICE_ID and NAME");
    const std::string& id = p->positional[1];
    const std::string& name = p->positional[2];
    auto done = (*store)->assignDevice(id, name);
    if (!done) return failure(done.error());
    if (!*done) return failure(makeError("no device " + id + " or no person " + name));
    recordAudit(**store, auditEvent{"device.assigned", "admin", name, {}}.with("device", id),
                unixTime());
    std::printf("device %s belongs to %s\n", id.c_str(), name.c_str());
    return 0;
  }
  return usageError("device needs ls or assign");
}

int commandRule(const std::vector<std::string>& args) {
  auto p = parseArgs(args, {"data", "db", "servers", "logins", "user"}, {"json"});
  if (!p) return usageError(p.error().text);
  if (auto s = needDatabase(*p); !s) return usageError(s.error().text);
  if (p->positional.empty()) return usageError("rule needs add, rm or ls");
  const std::string verb = p->positional[0];
  int64_t now = unixTime();
  if (verb == "add") {
    if (p->positional.size() != 2) return usageError("rule add takes one NAME");
    if (!p->values.contains("servers") || !p->values.contains("logins")) {
      return usageError("rule add needs --servers SELECTOR and --logins USERS");
    }
    auto servers = parseServerSelector(p->values["servers"]);
    if (!servers) return usageError(servers.error().text);
    auto logins = parseLogins(p->values["logins"]);
    if (!logins) return usageError(logins.error().text);
    auto store = openNamed(*p, false);
    if (!store) return failure(store.error());
    accessRule r{{}, p->positional[1], *servers, *logins, now};
    auto added = (*store)->addRule(r);
    if (!added) return failure(added.error());
    if (!*added) return failure(makeError("no person " + r.person));
    recordAudit(**store,
                auditEvent{"rule.added", "admin", r.person, {}}
                    .with("rule", r.id)
                    .with("servers", r.servers)
                    .with("logins", r.logins),
                now);
    std::printf("added %s for %s\n", describeRule(r).c_str(), r.person.c_str());
    return 0;
  }
  auto store = openNamed(*p, false);
  if (!store) return failure(store.error());
  if (verb == "rm" || verb == "remove") {
    if (p->positional.size() != 2) return usageError("rule rm takes one RULE_ID");
    const std::string& id = p->positional[1];
    auto rules = (*store)->listRules();
    if (!rules) return failure(rules.error());
    std::string whose;
    for (const auto& r : *rules) {
      if (r.id == id) whose = r.person;
    }
    auto gone = (*store)->removeRule(id);
    if (!gone) return failure(gone.error());
    if (!*gone) return failure(makeError("no rule " + id));
    recordAudit(**store, auditEvent{"rule.removed", "admin", whose, {}}.with("rule", id), now);
    std::printf("removed %s\n", id.c_str());
    return 0;
  }
  if (verb == "ls" || verb == "list") {
    auto rules =
        p->values.contains("user") ? (*store)->rulesOf(p->values["user"]) : (*store)->listRules();
    if (!rules) return failure(rules.error());
    for (const auto& r : *rules) {
      if (p->flags.contains("json")) {
        std::printf("%s\n", jsonText({{"id", r.id},
                                      {"person", r.person},
                                      {"servers", r.servers},
                                      {"logins", r.logins},
                                      {"created_at", r.createdAt}})
                                .c_str());
      } else {
        std::printf("%s  %s  servers %s  logins %s\n", padRight(r.id, 13).c_str(),
                    padRight(r.person, 20).c_str(), r.servers.c_str(), r.logins.c_str());
      }
    }
    return 0;
  }
  return usageError("rule needs add, rm or ls");
}

// Unix seconds, YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ, or an age (30m, 12h, 7d).
Result<int64_t> parseSince(const std::string& text, int64_t now) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && n >= 0) {
    std::string_view unit(end, text.data() + text.size() - end);
    if (unit.empty()) return n;
    if (unit == "s") return now - n;
    if (unit == "m") return now - n * 60;
    if (unit == "h") return now - n * 3600;
    if (unit == "d") return now - n * 86400;
  }
  std::tm tm{};
  const char* rest = nullptr;
  if (text.size() == 10) {
    rest = ::strptime(text.c_str(), "%Y-%m-%d", &tm);
  } else {
    rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  }
  if (rest != nullptr && *rest == '\0') return static_cast<int64_t>(::timegm(&tm));
  return fail(ErrorKind::invalidInput,
              "--since takes Unix seconds, YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ or an age such as "
              "30m, 12h or 7d");
}

int commandAudit(const std::vector<std::string>& args) {
  auto p = parseArgs(args, {"data", "db", "since", "user"}, {"json"});
  if (!p) return usageError(p.error().text);
  if (auto s = needDatabase(*p); !s) return usageError(s.error().text);
  if (!p->positional.empty()) return usageError("unexpected argument " + p->positional[0]);
  std::optional<int64_t> since;
  if (p->values.contains("since")) {
    auto t = parseSince(p->values["since"], unixTime());
    if (!t) return usageError(t.error().text);
    since = *t;
  }
  auto store = openNamed(*p, false);
  if (!store) return failure(store.error());
  auto records = (*store)->listAudit(since, optionValue(*p, "user"));
  if (!records) return failure(records.error());
  for (const auto& r : *records) {
    if (p->flags.contains("json")) {
      std::printf("%s\n", r.line.c_str());
      continue;
    }
    std::string details;
    auto j = nlohmann::json::parse(r.line, nullptr, false);
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        if (k == "at" || k == "event" || k == "actor" || k == "person") continue;
        details += " " + k + "=" + (v.is_string() ? v.get<std::string>() : jsonText(v));
      }
    }
    std::string line = utcText(r.at) + "  " + padRight(r.event, 18) + "  by " + r.actor +
                       (r.person.empty() ? "" : " for " + r.person) + ":" + details;
    std::printf("%s\n", terminalText(line).c_str());
  }
  return 0;
}

int commandRevocationScript(const std::vector<std::string>& args) {
  auto p = parseArgs(args, {"data", "db", "manager-url"}, {});
  if (!p) return usageError(p.error().text);
  if (auto s = needDatabase(*p); !s) return usageError(s.error().text);
  std::string url = optionValue(*p, "manager-url");
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return usageError("revocation-script needs --manager-url URL (the URL servers reach)");
  }
  auto store = openNamed(*p, false);
  if (!store) return failure(store.error());
  auto refresh = (*store)->setting("revocation-refresh");
  if (!refresh) return failure(refresh.error());
  int64_t seconds = defaultRevocationRefresh;
  if (*refresh) {
    auto n =
        numberOption("revocation-refresh", **refresh, minRevocationRefresh, maxRevocationRefresh);
    if (n) seconds = *n;
  }
  std::fputs(revocationSetupScript(url, seconds).c_str(), stdout);
  return 0;
}

int commandMigrate(const std::vector<std::string>& args) {
  auto p = parseArgs(args, {"data", "db"}, {});
  if (!p) return usageError(p.error().text);
  if (!p->positional.empty()) return usageError("unexpected argument " + p->positional[0]);
  auto dataDir = dataDirOf(*p);
  if (!dataDir) return usageError(dataDir.error().text);
  auto db = p->values.find("db");
  if (db == p->values.end() || !isPostgresLocation(db->second)) {
    return usageError("migrate needs --db with a postgresql:// URL");
  }
  auto report = migrateStore(joinPath(*dataDir, databaseName), db->second);
  if (!report) return failure(report.error());
  for (const auto& [table, rows] : report->copied) {
    std::printf("copied %s: %lld\n", table.c_str(), static_cast<long long>(rows));
  }
  if (report->expiredPairings > 0) {
    std::printf("dropped expired pairings: %lld\n",
                static_cast<long long>(report->expiredPairings));
  }
  std::printf("certificate serials continue after %llu\n",
              static_cast<unsigned long long>(report->lastSerial));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the manager writes is private to its user.
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("missing command");
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "serve") return commandServe(args);
  if (cmd == "approve") return commandApprove(args);
  if (cmd == "set") return commandSet(args);
  if (cmd == "user") return commandUser(args);
  if (cmd == "device") return commandDevice(args);
  if (cmd == "rule") return commandRule(args);
  if (cmd == "audit") return commandAudit(args);
  if (cmd == "revocation-script") return commandRevocationScript(args);
  if (cmd == "migrate") return commandMigrate(args);
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::fputs(usageText, stdout);
    return 0;
  }
  return usageError("unknown command " + cmd);
}
