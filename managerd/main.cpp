// holt-manager: the command line of the manager service.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "managerd/ca.h"
#include "managerd/database.h"
#include "managerd/migrate.h"
#include "managerd/policy.h"
#include "managerd/http_front.h"
#include "managerd/service.h"
#include "managerd/store.h"
#include "managerd/util.h"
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
    "  holt-manager approve --data DIR CODE\n"
    "  holt-manager approve --db URL CODE\n"
    "  holt-manager set --data DIR KEY VALUE\n"
    "  holt-manager set --db URL KEY VALUE\n"
    "  holt-manager migrate --data DIR --db URL\n"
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
    "          --cert-validity   lifetime of issued certificates, default 3600 seconds\n"
    "          --no-pty          issue certificates without permit-pty (the same as\n"
    "                            'set permit-pty false'; kept in the database)\n"
    "          --max-connections-per-address\n"
    "                            open connections one client address may hold, default\n"
    "                            64; more are closed at once. Behind a reverse proxy\n"
    "                            every client has the proxy's address: raise it there.\n"
    "          --head-timeout    seconds a client has to send a request's header\n"
    "                            (default 10; a whole request gets 60)\n"
    "          Request headers above 64 KiB get 431, bodies above 1 MiB get 413.\n"
    "          The first line on standard output is \"holt-manager listening on URL\".\n"
    "          SIGTERM or SIGINT stops it.\n"
    "approve   approves the pending pairing with this code (as shown by holt login)\n"
    "          and prints \"approved device NAME (ID)\". Works while serve runs.\n"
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
                     {"data", "db", "listen", "tls-cert", "tls-key", "public-url",
                      "default-region", "cert-validity", "max-connections-per-address",
                      "head-timeout"},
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
  std::string validity = value("cert-validity", "3600");
  auto [end, ec] = std::from_chars(validity.data(), validity.data() + validity.size(),
                                   cfg.certValidity);
  if (ec != std::errc() || end != validity.data() + validity.size() || cfg.certValidity < 1 ||
      cfg.certValidity > 366 * 86400) {
    return usageError("--cert-validity must be a number of seconds from 1 to 31622400");
  }

  if (auto s = makeDataDir(cfg.dataDir); !s) return failure(s.error());
  auto store = Store::open(value("db", joinPath(cfg.dataDir, databaseName)));
  if (!store) return failure(store.error());
  if (auto s = ensureUserCA(cfg.dataDir); !s) return failure(s.error());
  if (auto s = checkSharedCA(**store, cfg.dataDir); !s) return failure(s.error());
  auto area = signingArea::open(cfg.dataDir);
  if (!area) return failure(area.error());
  cfg.scratchDir = (*area)->path();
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
  auto p = parseArgs(args, {"data", "db"}, {});
  if (!p) return usageError(p.error().text);
  if (auto s = needDatabase(*p); !s) return usageError(s.error().text);
  if (p->positional.size() != 1) return usageError("approve takes one pairing code");
  const std::string& code = p->positional[0];
  auto store = openNamed(*p, false);
  if (!store) return failure(store.error());
  auto result = (*store)->approveByCode(code, unixTime());
  if (!result) return failure(result.error());
  switch (result->outcome) {
    case approveOutcome::notFound:
      return failure(makeError("no pairing with code " + code));
    case approveOutcome::expired:
      return failure(makeError("pairing " + code + " has expired"));
    case approveOutcome::alreadyDone:
      return failure(makeError("pairing " + code + " is already approved"));
    case approveOutcome::approved:
      break;
  }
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
  } else {
    return usageError("unknown setting " + key);
  }
  auto store = openNamed(*p, true);
  if (!store) return failure(store.error());
  if (auto s = (*store)->setSetting(key, val); !s) return failure(s.error());
  std::printf("%s = %s\n", key.c_str(), val.c_str());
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
  if (cmd == "migrate") return commandMigrate(args);
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::fputs(usageText, stdout);
    return 0;
  }
  return usageError("unknown command " + cmd);
}
