// Running holt-manager as a service: the systemd unit as systemd-analyze
// judges it, the TLS the real openssl client gets, the data directory's
// mode, PostgreSQL connections that the server closed, and moving a SQLite
// store into PostgreSQL with `holt-manager migrate`.
#include <gtest/gtest.h>
#include <cstring>
#include <sys/un.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "managerd/database.h"
#include "managerd/store.h"
#include "testlib/json_view.h"
#include "testlib/raw_http.h"
#include "testlib/postgres_cluster.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::callManager;
using holt::test::certificateRequestBody;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::pairingStartBody;
using holt::test::readFile;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::tempDir;

bool onPath(const std::string& tool) {
  return holt::test::run("sh", {"-c", "command -v " + tool}).status == 0;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// ---- the systemd unit
// -----------------------------------------------------------

// The unit as the package installs it, with the freshly built binary.
std::string writeUnit(const tempDir& dir) {
  std::string unit = readFile(std::string(HOLT_SOURCE_DIR) + "/managerd/holt-manager.service.in");
  unit = std::regex_replace(unit, std::regex("@HOLT_MANAGER_PATH@"), HOLT_MANAGER_BINARY);
  unit = std::regex_replace(unit, std::regex("@HOLT_MANAGER_DATA@"), "/var/lib/holt-manager");
  std::string path = dir.file("holt-manager.service");
  holt::test::writeFile(path, unit);
  return path;
}

TEST(ManagerUnit, PassesVerifyAndScoresAtMostOnePointFive) {
  if (!onPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  tempDir dir;
  std::string unit = writeUnit(dir);

  auto verify = holt::test::run("systemd-analyze", {"verify", "--man=no", unit});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "");

  auto security = holt::test::run("systemd-analyze", {"security", "--offline=yes", unit});
  ASSERT_EQ(security.status, 0) << security.out << security.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(security.out, m,
                                std::regex("Overall exposure level for holt-manager.service: "
                                           "([0-9]+\\.[0-9])")))
      << security.out;
  EXPECT_LE(std::stod(m[1]), 1.5) << security.out;
  // What a network service without privileges can give up.
  for (const char* setting :
       {"SystemCallFilter=", "MemoryDenyWriteExecute=", "ProtectProc=", "RemoveIPC=",
        "RestrictAddressFamilies=~AF_PACKET", "CapabilityBoundingSet=~CAP_NET_ADMIN",
        "PrivateUsers=", "ProtectSystem="}) {
    std::regex passed("\\n\\S+ " +
                      std::regex_replace(setting, std::regex("[\\[\\]()|*+?.]"), "\\$&"));
    std::smatch found;
    ASSERT_TRUE(std::regex_search(security.out, found, passed)) << setting;
    EXPECT_TRUE(found.str().find("✓") != std::string::npos) << setting << "\n" << security.out;
  }

  // Options come from the configuration file the admin commands read too,
  // so ExecStart is never overridden.
  std::string text = readFile(unit);
  EXPECT_NE(text.find(" serve --config /etc/holt-manager/holt-manager.conf\n"), std::string::npos);
  EXPECT_EQ(text.find("EnvironmentFile="), std::string::npos);
  // systemctl reload sends the SIGHUP that rereads it, and only once the
  // manager has said it serves.
  EXPECT_NE(text.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos);
}

// ---- TLS
// --------------------------------------------------------------------------

// A manager serving https with a fresh self-signed RSA certificate (RSA, so
// that a key exchange without forward secrecy could be offered at all).
struct httpsManager {
  tempDir files;
  managerService manager;
  std::string port;

  std::string start() {
    auto made = holt::test::run(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    files.file("key.pem"), "-out", files.file("cert.pem"), "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.status != 0) return "openssl req: " + made.err;
    if (auto e = manager.start(
            {"--tls-cert", files.file("cert.pem"), "--tls-key", files.file("key.pem")});
        !e.empty()) {
      return e;
    }
    port = manager.url().substr(manager.url().rfind(':') + 1);
    return "";
  }
};

// One `openssl s_client` handshake with the given options, nothing sent.
runResult handshake(const std::string& port, std::vector<std::string> options) {
  std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + port};
  args.insert(args.end(), options.begin(), options.end());
  runOptions o;
  o.closedStdin = true;
  o.timeoutSeconds = 60;
  return holt::test::run("openssl", args, o);
}

TEST(ManagerTLS, OffersOnlyForwardSecretAEADSuitesInItsOwnOrder) {
  if (!onPath("openssl")) GTEST_SKIP() << "openssl is not installed";
  httpsManager m;
  ASSERT_EQ(m.start(), "");

  struct attempt {
    std::vector<std::string> options;
    bool succeeds;
    const char* cipher;  // what the server picks, when it succeeds
  };
  const attempt attempts[] = {
      {{"-tls1_3"}, true, "TLS_AES_256_GCM_SHA384"},
      // The client prefers AES-128; the server's order wins.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"},
       true,
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true, "ECDHE-RSA-CHACHA20-POLY1305"},
      // RSA key exchange: no forward secrecy.
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"}, false, nullptr},
      // Finite-field Diffie-Hellman.
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"}, false, nullptr},
      // CBC.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:@SECLEVEL=0"},
       false,
       nullptr},
      {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, nullptr},
      {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, nullptr},
  };
  for (const auto& a : attempts) {
    std::string what = a.options[0] + (a.options.size() > 2 ? " " + a.options[2] : "");
    auto r = handshake(m.port, a.options);
    if (a.succeeds) {
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(std::string("Cipher is ") + a.cipher), std::string::npos) << what << "\n"
                                                                                     << r.out;
    } else {
      EXPECT_NE(r.status, 0) << what << "\n" << r.out;
      EXPECT_NE(r.out.find("Cipher is (NONE)"), std::string::npos) << what << "\n" << r.out;
    }
  }
}

// A request sent after `first` (an s_client command line such as "R" for
// renegotiation, or nothing), with pauses so s_client reads each on its own.
runResult requestAfter(const std::string& port, const std::string& first) {
  std::string script = "(sleep 1; " + (first.empty() ? "" : "echo " + first + "; sleep 2; ") +
                       "printf 'GET /api/status HTTP/1.1\\r\\nHost: localhost\\r\\n"
                       "Connection: close\\r\\n\\r\\n'; sleep 6) | openssl s_client -connect "
                       "127.0.0.1:" +
                       port + " -tls1_2 2>&1";
  runOptions o;
  o.closedStdin = true;
  o.timeoutSeconds = 60;
  return holt::test::run("sh", {"-c", script}, o);
}

TEST(ManagerTLS, RefusesRenegotiationAndSendsHSTS) {
  if (!onPath("openssl")) GTEST_SKIP() << "openssl is not installed";
  httpsManager m;
  ASSERT_EQ(m.start(), "");

  auto plain = requestAfter(m.port, "");
  EXPECT_NE(plain.out.find("HTTP/1.1 401"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos)
      << plain.out;

  auto renegotiated = requestAfter(m.port, "R");
  EXPECT_NE(renegotiated.out.find("RENEGOTIATING"), std::string::npos) << renegotiated.out;
  EXPECT_EQ(renegotiated.out.find("HTTP/1.1"), std::string::npos) << renegotiated.out;

  // Plain http (loopback only) has nothing to pin.
  managerService local;
  ASSERT_EQ(local.start(), "");
  auto r =
      holt::test::run("curl", {"-s", "-D", "-", "-o", "/dev/null", local.url() + "/api/status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 401"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Strict-Transport-Security"), std::string::npos) << r.out;
}

// ---- reload on SIGHUP
// ---------------------------------------------------------------

// A self-signed certificate for 127.0.0.1 with common name `name`, written
// to NAME.crt and NAME.key in `dir`.
std::string makeCertificate(const tempDir& dir, const std::string& name) {
  auto made = holt::test::run(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".crt"), "-days", "2",
                  "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1"});
  return made.status == 0 ? "" : "openssl req: " + made.err;
}

// The subject of the certificate a new TLS connection gets.
std::string servedSubject(const std::string& port) {
  auto r = handshake(port, {});
  auto at = r.out.find("subject=");
  if (r.status != 0 || at == std::string::npos) return "(no handshake: " + r.out + r.err + ")";
  return r.out.substr(at, r.out.find('\n', at) - at);
}

// Waits until the manager's standard error holds `count` times `text`.
bool logHolds(const holt::test::managerProcess& p, const std::string& text, size_t count) {
  for (int i = 0; i < 600; ++i) {
    if (holt::test::countOf(p.log(), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// SIGHUP rereads the TLS files and the configuration file's reloadable
// options: new connections get the new certificate, a file that does not
// load keeps the old one (and the manager serving), and a new head-timeout
// applies to the next connection; an option that needs a restart is named.
TEST(ManagerReload, RereadsTLSFilesAndReloadableOptionsOnSIGHUP) {
  if (!onPath("openssl")) GTEST_SKIP() << "openssl is not installed";
  tempDir files;
  ASSERT_EQ(makeCertificate(files, "holt-reload-first"), "");
  ASSERT_EQ(makeCertificate(files, "holt-reload-second"), "");
  const std::string cert = files.file("tls.crt");
  const std::string key = files.file("tls.key");
  holt::test::writeFile(cert, readFile(files.file("holt-reload-first.crt")));
  holt::test::writeFile(key, readFile(files.file("holt-reload-first.key")), 0600);
  const std::string conf = files.file("holt-manager.conf");
  const std::string tlsLines = "tls-cert = " + cert + "\ntls-key = " + key + "\n";
  holt::test::writeFile(conf, tlsLines + "head-timeout = 300\n");

  holt::test::managerProcess p;
  ASSERT_EQ(
      p.start({"serve", "--config", conf, "--data", files.file("data"), "--listen", "127.0.0.1:0"}),
      "");
  const std::string port = std::to_string(p.port());
  EXPECT_NE(servedSubject(port).find("holt-reload-first"), std::string::npos);

  // Renewed files at the same paths, a shorter head-timeout and a public
  // URL, which only a restart changes.
  holt::test::writeFile(cert, readFile(files.file("holt-reload-second.crt")));
  holt::test::writeFile(key, readFile(files.file("holt-reload-second.key")), 0600);
  holt::test::writeFile(conf, tlsLines + "head-timeout = 2\npublic-url = https://m.example\n");
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
  ASSERT_TRUE(logHolds(p, "holt-manager: reloaded: ", 1)) << p.log();
  std::string log = p.log();
  std::string line = log.substr(log.find("holt-manager: reloaded: "));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find("TLS certificate " + cert), std::string::npos) << line;
  EXPECT_NE(line.find("head-timeout 300 -> 2"), std::string::npos) << line;
  EXPECT_NE(line.find("applied only at the next start: public-url"), std::string::npos) << line;
  EXPECT_NE(servedSubject(port).find("holt-reload-second"), std::string::npos);
  {
    // Silent since it connected: cut off at the new head deadline, long
    // before the library's own 30 seconds of idleness.
    holt::test::rawConnection quiet("127.0.0.1", p.port());
    EXPECT_TRUE(quiet.closedByPeer(20));
  }

  // Files that do not load: the error is logged, the second certificate
  // stays, and the manager goes on answering.
  struct brokenCase {
    const char* what;
    std::string certText;
    std::string keyText;
  };
  const brokenCase broken[] = {
      {"a certificate that is no PEM", "not a certificate\n",
       readFile(files.file("holt-reload-second.key"))},
      {"a key that is not the certificate's", readFile(files.file("holt-reload-first.crt")),
       readFile(files.file("holt-reload-second.key"))},
      {"an empty key", readFile(files.file("holt-reload-first.crt")), ""},
  };
  size_t failures = 0;
  for (const auto& b : broken) {
    holt::test::writeFile(cert, b.certText);
    holt::test::writeFile(key, b.keyText, 0600);
    ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
    ASSERT_TRUE(logHolds(p, "holt-manager: reload failed, nothing changed: ", ++failures))
        << b.what << "\n"
        << p.log();
    EXPECT_NE(servedSubject(port).find("holt-reload-second"), std::string::npos) << b.what;
  }
  ::unlink(key.c_str());
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
  ASSERT_TRUE(logHolds(p, "holt-manager: reload failed, nothing changed: TLS key", 1)) << p.log();
  auto answered = requestAfter(port, "");
  EXPECT_NE(answered.out.find("HTTP/1.1 401"), std::string::npos) << answered.out;
  EXPECT_NE(answered.out.find("holt-reload-second"), std::string::npos) << answered.out;
  // A SIGHUP never ends it; SIGTERM still does, cleanly.
  auto end = p.stop();
  EXPECT_EQ(end.status, 0) << end.err;
}

// ---- the data directory
// -------------------------------------------------------------

// The manager tells the service manager that it serves, once it listens:
// "READY=1" on the datagram socket $NOTIFY_SOCKET names.
TEST(ManagerUnit, SaysReadyOnTheNotifySocketOnceItListens) {
  tempDir dir;
  const std::string path = dir.file("notify");
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  holt::test::managerProcess p;
  holt::test::runOptions opts;
  opts.env["NOTIFY_SOCKET"] = path;
  ASSERT_EQ(p.start({"serve", "--data", dir.file("data"), "--listen", "127.0.0.1:0"}, opts), "");
  pollfd ready{sock, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << p.log();
  char got[64] = {};
  const ssize_t n = ::recv(sock, got, sizeof got, 0);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  // A reload right after it is one more reload, not an end.
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
  ASSERT_TRUE(logHolds(p, "holt-manager: reloaded", 1)) << p.log();
  EXPECT_EQ(p.stop().status, 0);
  ::close(sock);
}

TEST(ManagerDataDir, IsMadePrivateWhenItExistsAlready) {
  managerService m;
  ASSERT_EQ(::mkdir(m.dataDir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(m.dataDir().c_str(), 0755), 0);
  ASSERT_EQ(m.start(), "");
  EXPECT_EQ(holt::test::fileMode(m.dataDir()), 0700);

  tempDir other;
  std::string dir = other.file("data");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  auto set = holt::test::runManager({"set", "--data", dir, "permit-pty", "false"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(holt::test::fileMode(dir), 0700);
}

// ---- PostgreSQL connections the server closed
// -------------------------------------

holt::test::postgresCluster* clusterOrSkip(std::string& whyNot) {
  return holt::test::postgresCluster::shared(whyNot);
}

const char* terminateOthers =
    "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
    "WHERE datname = current_database() AND pid <> pg_backend_pid()";

// Ends every other connection to the database of `url` and waits until
// their server processes are gone; how many there were.
std::string terminateOthersOf(holt::test::postgresCluster& cluster, const std::string& url) {
  std::string n = trimmed(cluster.sql(url, terminateOthers));
  for (int i = 0; i < 600; ++i) {
    std::string left = trimmed(cluster.sql(url,
                                           "SELECT count(*) FROM pg_stat_activity WHERE "
                                           "datname = current_database() AND pid <> "
                                           "pg_backend_pid()"));
    if (left == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return n;
}

std::string startPairing(const std::string& url, const std::string& publicKey) {
  auto r =
      callManager(url, "POST", "/api/pairings/start", "", pairingStartBody("laptop", publicKey));
  return std::to_string(r.status) + " " + r.body;
}

std::string newPublicKey(const tempDir& dir, const std::string& name) {
  auto gen = holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir.file(name)});
  if (gen.status != 0) return "";
  return trimmed(readFile(dir.file(name + ".pub")));
}

TEST(ManagerOnPostgres, ServesTheFirstRequestAfterTheServerRestarts) {
  std::string whyNot;
  auto* cluster = clusterOrSkip(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();
  managerService m;
  ASSERT_EQ(m.start({"--db", db}), "");
  tempDir keys;
  std::string key = newPublicKey(keys, "k");
  ASSERT_FALSE(key.empty());

  EXPECT_EQ(startPairing(m.url(), key).substr(0, 4), "200 ");
  ASSERT_EQ(cluster->restart(), "");
  EXPECT_EQ(startPairing(m.url(), key).substr(0, 4), "200 ");
  EXPECT_NE(terminateOthersOf(*cluster, db), "0");
  EXPECT_EQ(startPairing(m.url(), key).substr(0, 4), "200 ");
  auto status = callManager(m.url(), "GET", "/api/pairings/status?id=none", "");
  EXPECT_EQ(status.status, 404) << status.body;
}

// Ends the first statement of another connection whose text holds `marker`
// once it runs.
class statementKiller {
 public:
  statementKiller(holt::test::postgresCluster& c, std::string url, std::string marker)
      : thread_([&c, url, marker, this] {
          for (int i = 0; i < 1200 && !done_; ++i) {
            std::string n = c.sql(url,
                                  "SELECT count(pg_terminate_backend(pid)) FROM "
                                  "pg_stat_activity WHERE query LIKE '%" +
                                      marker + "%' AND pid <> pg_backend_pid()");
            if (trimmed(n) != "0") {
              killed_ = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~statementKiller() {
    done_ = true;
    thread_.join();
  }
  bool killed() {
    done_ = true;
    thread_.join();
    thread_ = std::thread([] {});
    return killed_;
  }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<bool> killed_ = false;
  std::thread thread_;
};

TEST(ManagerOnPostgres, SendsAStatementAgainOnlyWhenItCannotHaveRunTwice) {
  std::string whyNot;
  auto* cluster = clusterOrSkip(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string url = cluster->newDatabase();
  auto opened = holt::managerd::openPostgres(url);
  ASSERT_TRUE(opened) << opened.error().text;
  auto& db = **opened;
  ASSERT_TRUE(db.run("CREATE TABLE t (n BIGINT)"));

  // Closed while idle: found before the write is sent, which then runs once.
  EXPECT_NE(terminateOthersOf(*cluster, url), "0");
  auto inserted = db.run("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(inserted) << inserted.error().text;
  EXPECT_EQ(trimmed(cluster->sql(url, "SELECT count(*) FROM t")), "1");

  // Broken while a read runs: read again on a new connection.
  {
    statementKiller killer(*cluster, url, "pg_sleep(5)");
    auto r = db.run("SELECT 7 FROM pg_sleep(5)");
    EXPECT_TRUE(killer.killed());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->rows.at(0).integer(0), 7);
  }

  // Broken while a write runs: it may have committed, so it fails and is
  // not sent again; the next statement gets a new connection.
  {
    statementKiller killer(*cluster, url, "pg_sleep(5.1)");
    auto r = db.run("INSERT INTO t SELECT 2 FROM pg_sleep(5.1)");
    EXPECT_TRUE(killer.killed());
    EXPECT_FALSE(r);
    EXPECT_EQ(trimmed(cluster->sql(url, "SELECT count(*) FROM t")), "1");
  }

  // Closed inside a transaction: its statements and its commit fail rather
  // than run on a new connection without the transaction.
  ASSERT_TRUE(db.beginWrite());
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (3)"));
  EXPECT_NE(terminateOthersOf(*cluster, url), "0");
  EXPECT_FALSE(db.run("INSERT INTO t VALUES (4)"));
  EXPECT_FALSE(db.commit());
  db.rollback();
  EXPECT_EQ(trimmed(cluster->sql(url, "SELECT count(*) FROM t")), "1");
  auto after = db.run("SELECT count(*) FROM t");
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->rows.at(0).integer(0), 1);
}

// ---- migrate
// ------------------------------------------------------------------------

runResult migrate(const std::string& dataDir, const std::string& db) {
  runOptions o;
  o.closedStdin = true;
  o.timeoutSeconds = 120;
  return holt::test::runManager({"migrate", "--data", dataDir, "--db", db}, o);
}

TEST(ManagerMigrate, CopiesASQLiteStoreThatThenServesFromPostgres) {
  std::string whyNot;
  auto* cluster = clusterOrSkip(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();

  managerService a;
  ASSERT_EQ(a.start(), "");
  tempDir keys;
  std::string key = newPublicKey(keys, "k");
  ASSERT_FALSE(key.empty());
  auto start =
      callManager(a.url(), "POST", "/api/pairings/start", "", pairingStartBody("laptop", key));
  ASSERT_EQ(start.status, 200) << start.body;
  auto started = jsonView::parse(start.body);
  ASSERT_EQ(a.admin("approve", {started.value("code", "")}).status, 0);
  auto status =
      callManager(a.url(), "GET", "/api/pairings/status?id=" + started.value("pairing_id", ""), "");
  std::string token = jsonView::parse(status.body).value("device_token", "");
  ASSERT_FALSE(token.empty()) << status.body;
  auto reg = callManager(
      a.url(), "POST", "/api/servers", token,
      holt::test::registrationBody(
          "web1",
          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN",
          std::vector<std::string>{"prod"}));
  ASSERT_EQ(reg.status, 201) << reg.body;
  for (uint64_t serial : {1u, 2u}) {
    auto cert =
        callManager(a.url(), "POST", "/api/certificates", token, certificateRequestBody("web1"));
    ASSERT_EQ(cert.status, 200) << cert.body;
    EXPECT_EQ(jsonView::parse(cert.body).value("serial", -1), static_cast<int64_t>(serial))
        << cert.body;
  }
  ASSERT_EQ(a.admin("set", {"allowed-users", "deploy,admin"}).status, 0);
  // A pairing still waiting for approval moves with the store.
  std::string key2 = newPublicKey(keys, "k2");
  auto waiting =
      callManager(a.url(), "POST", "/api/pairings/start", "", pairingStartBody("desktop", key2));
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  std::string waitingCode = jsonView::parse(waiting.body).value("code", "");

  // A store a manager still serves from is refused, and nothing is copied.
  auto busy = migrate(a.dataDir(), db);
  EXPECT_EQ(busy.status, 1) << busy.out;
  EXPECT_NE(busy.err.find("is in use"), std::string::npos) << busy.err;
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(trimmed(cluster->sql(db, "SELECT count(*) FROM devices")), "0");

  a.stop();
  auto moved = migrate(a.dataDir(), db);
  ASSERT_EQ(moved.status, 0) << moved.err;
  for (const char* line :
       {"copied settings: ", "copied devices: 1\n", "copied servers: 1\n", "copied pairings: 2\n",
        "copied certificates: 2\n", "certificate serials continue after 2\n"}) {
    EXPECT_NE(moved.out.find(line), std::string::npos) << line << "\n" << moved.out;
  }
  // The source's note of when a manager last served it stays behind: no
  // manager serves the copy yet.
  EXPECT_EQ(trimmed(cluster->sql(db, "SELECT count(*) FROM settings WHERE key = 'served-at'")),
            "0");

  // The moved store says so and is not copied again; a target that holds
  // anything is refused.
  auto again = migrate(a.dataDir(), db);
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.err.find("was moved to postgresql:"), std::string::npos) << again.err;
  tempDir other;
  holt::test::runManager({"set", "--data", other.path(), "allowed-users", "root"});
  auto full = migrate(other.path(), db);
  EXPECT_EQ(full.status, 1) << full.out;
  EXPECT_NE(full.err.find("not empty"), std::string::npos) << full.err;
  EXPECT_EQ(trimmed(cluster->sql(db, "SELECT count(*) FROM devices")), "1");

  // The copy serves: same device, inventory, policy; serials continue.
  managerService b;
  ASSERT_EQ(::mkdir(b.dataDir().c_str(), 0700), 0);
  for (const char* f : {"user_ca", "user_ca.pub", "admin-token"}) {
    holt::test::writeFile(b.dataDir() + "/" + f, readFile(a.dataDir() + "/" + f), 0600);
  }
  ASSERT_EQ(b.start({"--db", db}), "");
  auto servers = callManager(b.url(), "GET", "/api/servers", token);
  ASSERT_EQ(servers.status, 200) << servers.body;
  auto list = jsonView::parse(servers.body);
  ASSERT_EQ(list.size(), 1u) << servers.body;
  EXPECT_EQ(list[0].value("name", ""), "web1");
  EXPECT_EQ(list[0]["tags"].dump(), R"(["prod"])");
  auto cert =
      callManager(b.url(), "POST", "/api/certificates", token, certificateRequestBody("web1"));
  ASSERT_EQ(cert.status, 200) << cert.body;
  EXPECT_EQ(jsonView::parse(cert.body).value("serial", -1), 3) << cert.body;
  auto approved = b.admin("approve", {"--db", db, waitingCode});
  EXPECT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out.rfind("approved device desktop (", 0), 0u) << approved.out;

  auto store = holt::managerd::Store::open(db);
  ASSERT_TRUE(store) << store.error().text;
  auto users = (*store)->setting("allowed-users");
  ASSERT_TRUE(users && *users);
  EXPECT_EQ(**users, "deploy,admin");
  auto devices = (*store)->listDevices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Name, "laptop");
  EXPECT_EQ((*devices)[1].Name, "desktop");
}

TEST(ManagerMigrate, NeedsAStoreAndAPostgresTarget) {
  tempDir dir;
  auto none = migrate(dir.file("nothing"), "postgresql:///x?host=/nonexistent");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no manager database at "), std::string::npos) << none.err;
  auto file = migrate(dir.path(), dir.file("other.db"));
  EXPECT_EQ(file.status, 2);
  EXPECT_NE(file.err.find("migrate needs --db with a postgresql:// URL"), std::string::npos)
      << file.err;
}

// Without public-url the approval address is built on the address the
// listener got: a pairing started the moment the port is known, before
// anything else reached the manager, still gets an absolute address.
TEST(ManagerStart, FirstPairingGetsAnAbsoluteApprovalAddress) {
  tempDir tmp;
  const std::string key = newPublicKey(tmp, "k");
  ASSERT_FALSE(key.empty());
  const std::string body = pairingStartBody("early", key);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    holt::test::managerProcess m;
    ASSERT_EQ(m.start(holt::test::serveArgs(tmp.file("data-" + std::to_string(round)))), "");
    auto start = callManager(m.url(), "POST", "/api/pairings/start", "", body);
    ASSERT_EQ(start.status, 200) << start.body << start.error;
    const std::string url = jsonView::parse(start.body).value("url", "");
    EXPECT_TRUE(url.starts_with("http")) << url;
    EXPECT_EQ(url.rfind(m.url() + "/pair/", 0), 0u) << url;
  }
}

}  // namespace
