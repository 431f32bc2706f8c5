// Managers behind a reverse proxy: which peers' X-Forwarded-For names the
// client (a table of cases), and two real holt-manager processes on one
// real PostgreSQL database behind a real HAProxy on loopback, with the
// configuration the README shows: health checks on /healthz, pairing,
// certificates and revocation lists through the proxy while one manager is
// stopped, per-address limits that count the client instead of the proxy,
// and an X-Forwarded-For from anyone but the proxy ignored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "managerd/client_address.h"
#include "testlib/json_view.h"
#include "testlib/postgres_cluster.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::managerd::clientAddress;
using holt::managerd::trustedProxies;
using holt::test::jsonView;
using holt::test::managerProcess;
using holt::test::rawReply;
using holt::test::rawRequest;
using holt::test::readFile;
using holt::test::tempDir;

TEST(TrustedProxies, ListsOfAddressesAndNetworks) {
  struct {
    std::string list;
    bool valid;
  } cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {"10.0.0.5, 10.0.1.0/24 2001:db8::/48,::1", true},
      {"0.0.0.0/0", true},
      {"10.0.0.1/8", false},  // host bits set: a typo, not a network
      {"10.0.0.0/33", false},
      {"2001:db8::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/x", false},
      {"proxy.example", false},
      {"10.0.0.256", false},
      {"127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    auto parsed = trustedProxies::parse(c.list);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.list;
    if (!parsed) {
      EXPECT_NE(parsed.error().text.find("trusted-proxies: "), std::string::npos)
          << parsed.error().text;
    }
  }
}

TEST(TrustedProxies, TheClientIsTheRightmostAddressThatIsNoProxy) {
  auto proxies = trustedProxies::parse("127.0.0.1 10.0.1.0/24 2001:db8:1::/48");
  ASSERT_TRUE(proxies.has_value());
  struct {
    std::string peer, forwardedFor, client;
  } cases[] = {
      // Not a proxy: its header is its own word, ignored.
      {"192.0.2.7", "", "192.0.2.7"},
      {"192.0.2.7", "203.0.113.9", "192.0.2.7"},
      {"10.0.2.1", "203.0.113.9", "10.0.2.1"},
      // A proxy without the header, or with nothing usable in it.
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "unknown", "127.0.0.1"},
      {"127.0.0.1", "192.0.2.7:4711", "127.0.0.1"},
      {"127.0.0.1", ",", "127.0.0.1"},
      // The proxy appended the address it received from.
      {"127.0.0.1", "192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", " 192.0.2.7 ", "192.0.2.7"},
      {"::ffff:127.0.0.1", "192.0.2.7", "192.0.2.7"},
      // A client that forged an address before the proxy's: the proxy's
      // entry wins.
      {"127.0.0.1", "203.0.113.9, 192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "203.0.113.9,192.0.2.7", "192.0.2.7"},
      // Proxies behind proxies are skipped from the right.
      {"127.0.0.1", "203.0.113.9, 192.0.2.7, 10.0.1.20", "192.0.2.7"},
      {"2001:db8:1::5", "2001:DB8:2:0::7, 2001:db8:1:ff::1", "2001:db8:2::7"},
      // Garbage left of a trusted hop: the last trusted hop stands.
      {"127.0.0.1", "evil, 10.0.1.20", "10.0.1.20"},
      {"127.0.0.1", "10.0.1.9, 10.0.1.20", "10.0.1.9"},
      // IPv4-mapped addresses are read as IPv4.
      {"127.0.0.1", "::ffff:192.0.2.7", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientAddress(*proxies, c.peer, c.forwardedFor), c.client)
        << c.peer << " with " << c.forwardedFor;
  }
  // Nobody is trusted by default.
  EXPECT_EQ(clientAddress(trustedProxies{}, "127.0.0.1", "192.0.2.7"), "127.0.0.1");
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string findHAProxy() {
  for (const char* p : {"/usr/sbin/haproxy", "/usr/bin/haproxy"}) {
    if (holt::test::exists(p)) return p;
  }
  return "";
}

// The README's haproxy.cfg, with this test's addresses: the proxy listens
// on `port`, the managers on `ports`; it connects to them from 127.0.0.1.
std::string haproxyConfig(int port, const std::vector<int>& ports) {
  std::string cfg = readFile(std::string(HOLT_SOURCE_DIR) + "/packaging/haproxy/haproxy.cfg");
  auto from = cfg.find("\ndefaults");
  auto cut = cfg.find("\nfrontend holt_managers");
  if (from == std::string::npos || cut == std::string::npos) return "";
  // Its defaults (the forwarded address, the timeouts), without the
  // machine's global section (chroot, user, stats socket).
  std::string out = "global\n  maxconn 512\n" + cfg.substr(from, cut + 1 - from);
  // Plain http on loopback instead of TLS on both sides; checks every
  // 200 ms so that a stopped manager is seen soon.
  out += "frontend holt_managers\n  bind 127.0.0.1:" + std::to_string(port) +
         "\n  default_backend holt_managers\n\nbackend holt_managers\n"
         "  balance roundrobin\n  option httpchk\n  http-check send meth GET uri /healthz\n"
         "  http-check expect status 200\n  option redispatch\n  retries 3\n"
         "  default-server check inter 200ms fall 1 rise 1 maxconn 60 source 127.0.0.1\n";
  for (size_t i = 0; i < ports.size(); ++i) {
    out += "  server manager" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(ports[i]) +
           "\n";
  }
  return out;
}

// The access log lines (standard output) of a manager that name `client`.
std::vector<std::string> accessLines(const std::string& out, const std::string& client) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.starts_with("{") && line.find("\"client\":\"" + client + "\"") != std::string::npos) {
      lines.push_back(line);
    }
    pos = end + 1;
  }
  return lines;
}

std::string header(const std::string& name, const std::string& value) {
  return name + ": " + value + "\r\n";
}

TEST(ManagersBehindHAProxy, ServeThroughTheProxyWhileOneIsStopped) {
  const std::string haproxy = findHAProxy();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed";
  std::string whyNot;
  auto* cluster = holt::test::postgresCluster::shared(whyNot);
  if (cluster == nullptr) GTEST_SKIP() << whyNot;
  const std::string db = cluster->newDatabase();

  // Two managers on one database, trusting the proxy's address only.
  tempDir dirs;
  const std::vector<std::string> trust = {"--db", db, "--trusted-proxies", "127.0.0.1"};
  managerProcess a;
  ASSERT_EQ(a.start(holt::test::serveArgs(dirs.file("a"), trust)), "");
  ASSERT_EQ(::mkdir(dirs.file("b").c_str(), 0700), 0);
  for (const char* f : {"user_ca", "user_ca.pub", "admin-token"}) {
    holt::test::writeFile(dirs.file("b") + "/" + f, readFile(dirs.file("a") + "/" + f), 0600);
  }
  managerProcess b;
  ASSERT_EQ(b.start(holt::test::serveArgs(dirs.file("b"), trust)), "") << b.log();
  const std::string admin = readFile(dirs.file("a") + "/admin-token");

  // HAProxy in the foreground with its own configuration.
  holt::test::childProcess proxy;
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    int p = unusedPort();
    holt::test::writeFile(dirs.file("haproxy.cfg"), haproxyConfig(p, {a.port(), b.port()}), 0644);
    auto check = holt::test::run(haproxy, {"-c", "-f", dirs.file("haproxy.cfg")});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    ASSERT_EQ(proxy.start(haproxy, {"-db", "-f", dirs.file("haproxy.cfg")}), "");
    // Serving once a request through it is answered; when the port was
    // taken meanwhile, another one.
    for (int i = 0; i < 300; ++i) {
      if (rawRequest("127.0.0.1", p, "GET", "/healthz").status == 200) {
        port = p;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (port == 0) proxy.wait(5);
  }
  ASSERT_NE(port, 0) << proxy.err();

  // Its health checks reach both managers on /healthz.
  auto checked = [&](const managerProcess& m) {
    for (int i = 0; i < 300; ++i) {
      auto page = holt::test::callManager(m.url(), "GET", "/metrics", admin);
      if (page.body.find("{route=\"/healthz\",method=\"GET\",status=\"200\"}") !=
          std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(checked(a));
  EXPECT_TRUE(checked(b));

  // Requests from "clients" at 127.0.7.7 and 127.0.8.8 (other /24s than
  // the proxy's).
  const std::string alice = "127.0.7.7", bob = "127.0.8.8";
  auto through = [&](const std::string& from, const std::string& method, const std::string& target,
                     const std::string& headers = "", const std::string& body = "") {
    return rawRequest(from, port, method, target, headers, body);
  };
  const std::string json = header("Content-Type", "application/json");

  // Round robin: both managers see alice, none sees the proxy's address
  // as the client of her requests.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(through(alice, "GET", "/api/revoked-keys").status, 200);
  }
  auto names = [](const std::string& client) {
    return [client](const std::string& out) { return !accessLines(out, client).empty(); };
  };
  EXPECT_TRUE(a.waitForOutput(names(alice), 30)) << a.out();
  EXPECT_TRUE(b.waitForOutput(names(alice), 30)) << b.out();

  // A forged X-Forwarded-For: sent past the proxy it is ignored, sent
  // through it the proxy's own entry wins.
  const std::string forged = header("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(rawRequest(bob, a.port(), "GET", "/api/revoked-keys", forged).status, 200);
  EXPECT_EQ(through(alice, "GET", "/api/revoked-keys", forged).status, 200);
  EXPECT_TRUE(a.waitForOutput(names(bob), 30)) << a.out();

  // One manager stopped (its access log complete): everything goes on
  // through the proxy.
  auto ended = b.stop();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_TRUE(accessLines(b.out(), "203.0.113.9").empty()) << b.out();

  // Pairing through the proxy, approved from the command line.
  tempDir keys;
  ASSERT_EQ(
      holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("k")}).status,
      0);
  const std::string pub = readFile(keys.file("k.pub"));
  rawReply start = through(alice, "POST", "/api/pairings/start", json,
                           holt::test::pairingStartBody("laptop", pub));
  ASSERT_EQ(start.status, 200) << start.body;
  auto started = jsonView::parse(start.body);
  auto approved = holt::test::runManager(
      {"approve", "--data", dirs.file("a"), "--db", db, started.value("code", "")});
  ASSERT_EQ(approved.status, 0) << approved.err;
  rawReply status =
      through(alice, "GET", "/api/pairings/status?id=" + started.value("pairing_id", ""));
  ASSERT_EQ(status.status, 200) << status.body;
  const std::string token = jsonView::parse(status.body).value("device_token", "");
  ASSERT_FALSE(token.empty()) << status.body;
  const std::string bearer = header("Authorization", "Bearer " + token);

  // A server, a certificate for it, and its revocation list.
  const std::string hostKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
  rawReply reg = through(alice, "POST", "/api/servers", bearer + json,
                         holt::test::registrationBody("web1", hostKey));
  ASSERT_EQ(reg.status, 201) << reg.body;
  for (int i = 0; i < 3; ++i) {
    rawReply cert = through(alice, "POST", "/api/certificates", bearer + json,
                            holt::test::certificateRequestBody("web1"));
    ASSERT_EQ(cert.status, 200) << cert.body;
    EXPECT_NE(jsonView::parse(cert.body).value("certificate", "").find("-cert-v01@openssh.com "),
              std::string::npos)
        << cert.body;
  }
  rawReply krl = through(alice, "GET", "/api/revoked-keys?server=web1");
  EXPECT_EQ(krl.status, 200) << krl.body;

  // The audit names the client, not the proxy.
  EXPECT_NE(a.log().find("\"peer\":\"" + alice + "\""), std::string::npos) << a.log();
  // The limit on pairing starts counts alice, not the proxy: once she has
  // run out, bob still starts.
  ASSERT_EQ(holt::test::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys.file("k2")})
                .status,
            0);
  const std::string pub2 = readFile(keys.file("k2.pub"));
  int refusedAfter = 0;
  for (int i = 1; i <= 15 && refusedAfter == 0; ++i) {
    rawReply r = through(alice, "POST", "/api/pairings/start", json,
                         holt::test::pairingStartBody("again", pub2));
    if (r.status == 429)
      refusedAfter = i;
    else
      ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_NE(refusedAfter, 0);
  rawReply other =
      through(bob, "POST", "/api/pairings/start", json, holt::test::pairingStartBody("bobs", pub2));
  EXPECT_EQ(other.status, 200) << other.body;
  // Bob's second line is the last request: every line before it is in.
  EXPECT_TRUE(a.waitForOutput(
      [&](const std::string& out) { return accessLines(out, bob).size() == 2; }, 30))
      << a.out();
  EXPECT_TRUE(accessLines(a.out(), "203.0.113.9").empty()) << a.out();
  // The proxy's own address names no request of a client.
  for (const auto& line : accessLines(a.out(), "127.0.0.1")) {
    EXPECT_EQ(line.find("\"route\":\"/api/"), std::string::npos) << line;
  }

  proxy.signal(SIGTERM);
  proxy.wait(30);
}

}  // namespace
