// Certificate issue and cache, in process: a recording manager on loopback,
// HOME in a temporary directory and a clock the test sets.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "commands/certs.h"
#include "manager/api.h"
#include "manager/records.h"
#include "state/config.h"
#include "support/clock.h"
#include "support/sshkey.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Checks getCertificate against an in-process fake manager, following a certificate through the
// returned value, the cfg.Certs entry, the saved config and the file in the cert directory. SetUp
// gives a test an empty HOME, a frozen clock and a request handler that numbers the certificates
// it issues; the test then fills the cache, calls getCertificate and counts requests to
// /api/certificates to tell reuse from a new issue. The manager is shared by the suite and
// outlives the fixture, so its recorded requests are cleared on the way in and its handler is
// removed on the way out.
constexpr int64_t kNow = 1'700'000'000;

// One manager for the whole suite: the client keeps its connection open
// between calls, and a server stops only once an open connection has timed
// out, so a manager per test would cost that wait every time.
class Certs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new fakeManager(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    // Requests recorded by an earlier test would otherwise be counted by certRequests.
    mgr.clear();
    homeEnv_.emplace("HOME", home.path());
    // The hooks are copied before the next statement replaces now, so TearDown can put the real
    // clock back.
    savedClock_ = holt::clock();
    // Half a second into kNow: the validity rule works on whole seconds.
    holt::clock().now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) +
             std::chrono::milliseconds(500);
    };
    mgr.onRequest([this](const recordedRequest& r) -> reply {
      if (r.method == "POST" && r.target == "/api/certificates") {
        // The refusal comes before the counter moves, so a failed request uses up no number.
        if (failIssue) return {500, R"({"error":"signer unavailable"})"};
        ++issued;
        certificate c;
        c.Certificate = certText.empty() ? "cert-" + std::to_string(issued) : certText;
        c.Principal = "root";
        // The expiry moves with the counter: the first issue of a test ends at kNow + 3601, the
        // second at kNow + 3602. An expected expiry therefore also says which issue produced it.
        c.ExpiresAt = kNow + 3600 + issued;
        c.IssuedAt = kNow;
        return {200, encodeJSON(c)};
      }
      // A request to another endpoint gets an error reply instead of passing unnoticed as a
      // success.
      return {404, R"({"error":"not found"})"};
    });
    client.BaseURL = mgr.url();
    client.Token = "device-token";
  }
  void TearDown() override {
    // The handler captures this fixture, but the manager lives on until the suite ends, so the
    // handler has to go before the fixture does.
    mgr.onRequest({});
    holt::clock() = savedClock_;
    homeEnv_.reset();
  }

  std::string stateDir() const { return home.file(".holtwarden"); }
  std::string certDir() const { return stateDir() + "/cert"; }
  // Counts by target alone, whatever the method, so a stray GET on the same path would show up
  // too.
  int certRequests() const {
    int n = 0;
    for (const auto& r : mgr.requests()) n += r.target == "/api/certificates" ? 1 : 0;
    return n;
  }

  static server web1() {
    server s;
    s.Name = "web1";
    s.DefaultUser = "root";
    s.Hostname = "203.0.113.7";
    s.Port = 22;
    return s;
  }

  static inline fakeManager* shared_ = nullptr;
  tempDir home;
  // Bound when GoogleTest constructs the fixture for a test, which happens after SetUpTestSuite
  // has filled shared_, so the pointer is not null here.
  fakeManager& mgr = *shared_;
  apiClient client;
  cliConfig cfg;
  int issued = 0;
  bool failIssue = false;
  std::string certText;

 private:
  // Optional so that the override can start in SetUp, once home exists, and end in TearDown while
  // home still exists.
  std::optional<scopedEnv> homeEnv_;
  clockHooks savedClock_;
};

// Slash, backslash and colon each become one underscore: dom/u\s:r turns into dom_u_s_r. Dots and
// non-ASCII letters stay, and the fixed suffix makes even ".." an ordinary file name.
TEST(CertFileName, ReplacesSeparators) {
  struct row {
    std::string name, user, want;
  } rows[] = {
      {"web1", "root", "web1-root-cert.pub"}, {"web/1", "root", "web_1-root-cert.pub"},
      {"a\\b", "c:d", "a_b-c_d-cert.pub"},    {"x", "dom/u\\s:r", "x-dom_u_s_r-cert.pub"},
      {"..", "root", "..-root-cert.pub"},     {"名前", "root", "名前-root-cert.pub"},
  };
  for (const auto& r : rows) {
    server s;
    s.Name = r.name;
    s.DefaultUser = r.user;
    EXPECT_EQ(certFileName(s), r.want) << r.name << " " << r.user;
  }
}

// The cached file holds plain text, not a certificate, and the rows expect the full margin of 120
// seconds for it: an entry with 121 seconds left is reused, one with 120 is not. The half second
// on the test clock changes neither result.
TEST_F(Certs, ValidityBoundaryOnWholeSeconds) {
  struct row {
    int64_t expiresIn;
    bool reused;
  } rows[] = {{121, true}, {3600, true}, {120, false}, {119, false}, {0, false}, {-10, false}};
  ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(certDir().c_str(), 0700), 0);
  const std::string cached = certDir() + "/old-cert.pub";
  for (const auto& r : rows) {
    writeFile(cached, "old", 0600);
    cfg.Certs.clear();
    // The entry names old-cert.pub, not the web1-root-cert.pub a new issue would write, so the
    // returned path alone shows which way the call went.
    cfg.Certs["web1"] = certCache{cached, "old-principal", kNow + r.expiresIn};
    mgr.clear();
    auto got = getCertificate(client, cfg, web1());
    ASSERT_TRUE(got) << got.error().text;
    if (r.reused) {
      EXPECT_EQ(got->path, cached) << r.expiresIn;
      EXPECT_EQ(got->principal, "old-principal");
      EXPECT_EQ(got->expiresAt, kNow + r.expiresIn);
      EXPECT_EQ(certRequests(), 0) << r.expiresIn;
      // Reuse has to work without contacting the manager at all, not merely without asking for a
      // certificate.
      EXPECT_EQ(mgr.requests().size(), 0u);
    } else {
      EXPECT_EQ(got->path, certDir() + "/web1-root-cert.pub") << r.expiresIn;
      EXPECT_EQ(got->principal, "root");
      EXPECT_EQ(certRequests(), 1) << r.expiresIn;
      EXPECT_EQ(cfg.Certs["web1"].Path, got->path);
    }
    EXPECT_EQ(readFile(cached), "old") << "a cached file is never rewritten";
  }
}

// The renewal margin follows the certificate's own validity: a third of it,
// at most two minutes, read from certificates ssh-keygen signs.
TEST_F(Certs, RenewalMarginIsAThirdOfTheValidityAtMostTwoMinutes) {
  ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(certDir().c_str(), 0700), 0);
  const std::string ca = home.file("ca");
  const std::string key = home.file("key");
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", ca}).status, 0);
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ecdsa", "-N", "", "-f", key}).status, 0);
  // An entry is reused while expiresIn is greater than the smaller of validity / 3 and 120. For
  // 300 seconds the margin is 100, so 101 passes and 100 does not; for 3660 a third would be 1220,
  // so the cap of 120 decides.
  struct row {
    int64_t validity;  // seconds from valid-after to valid-before
    int64_t expiresIn;
    bool reused;
  } rows[] = {
      {120, 41, true},   {120, 40, false},    // a third of two minutes
      {3660, 121, true}, {3660, 120, false},  // capped at two minutes
      {300, 101, true},  {300, 100, false},
  };
  for (const auto& r : rows) {
    // Formats an instant the way the -V option takes absolute times; kNow becomes 20231114221320Z.
    auto utc = [](int64_t t) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ::gmtime_r(&tt, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
      return std::string(buf);
    };
    // Counts back from the wanted expiry, so the window has the row's length and has already begun
    // at kNow. The first row runs from kNow - 79 to kNow + 41.
    const std::string window = utc(kNow + r.expiresIn - r.validity) + ":" + utc(kNow + r.expiresIn);
    // With TZ set to UTC, a time that is read as local time still means the same instant.
    auto signedCert =
        run("ssh-keygen", {"-q", "-s", ca, "-I", "id", "-n", "root", "-V", window, key + ".pub"},
            {.env = {{"TZ", "UTC"}}});
    if (signedCert.status != 0) {
      GTEST_SKIP() << "ssh-keygen cannot sign with an absolute window: " << signedCert.err;
    }
    // ssh-keygen puts the signed certificate beside the public key, so key.pub yields
    // key-cert.pub, and each row replaces the one before.
    const std::string cached = key + "-cert.pub";
    auto window2 = certificateValidity(readFile(cached));
    ASSERT_TRUE(window2.has_value());
    // Confirms that the signed window has the length the row assumes; without that, the expected
    // margin would mean nothing.
    EXPECT_EQ(window2->validBefore - window2->validAfter, static_cast<uint64_t>(r.validity));
    cfg.Certs.clear();
    cfg.Certs["web1"] = certCache{cached, "root", kNow + r.expiresIn};
    mgr.clear();
    auto got = getCertificate(client, cfg, web1());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(certRequests(), r.reused ? 0 : 1) << r.validity << " " << r.expiresIn;
  }
  // A plain public key line has no validity window, so the result is empty rather than a zero
  // window.
  EXPECT_FALSE(certificateValidity("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA== x").has_value());
  EXPECT_FALSE(certificateValidity("garbage").has_value());
}

TEST_F(Certs, IssueWritesFileEntryAndConfig) {
  certText = "ssh-ed25519-cert-v01@openssh.com AAAAcert comment";  // no final newline
  auto got = getCertificate(client, cfg, web1());
  ASSERT_TRUE(got) << got.error().text;
  const std::string path = certDir() + "/web1-root-cert.pub";
  EXPECT_EQ(got->path, path);
  EXPECT_EQ(got->principal, "root");
  EXPECT_EQ(got->expiresAt, kNow + 3601);
  // The text is stored byte for byte; no final newline is added.
  EXPECT_EQ(readFile(path), certText);
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(fileMode(certDir()), 0700);
  EXPECT_EQ(entries(certDir()), std::vector<std::string>{"web1-root-cert.pub"})
      << "no temporary file may stay behind";

  auto reqs = mgr.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/certificates");
  EXPECT_EQ(reqs[0].body, R"({"server":"web1"})");

  certCache want{path, "root", kNow + 3601};
  EXPECT_EQ(cfg.Certs.at("web1"), want);
  // The test never saves the config itself, so finding the entry on disk shows that getCertificate
  // wrote it.
  auto saved = loadCLIConfig();
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->config.Certs.at("web1"), want);
}

TEST_F(Certs, ReplacesOlderFileAndEntry) {
  ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(certDir().c_str(), 0755), 0);
  const std::string path = certDir() + "/web1-root-cert.pub";
  // The old text is longer than "cert-1", so overwriting in place without truncating would leave a
  // tail, and mode 0644 would survive if the file were merely reused.
  writeFile(path, "stale certificate text that is longer\n", 0644);
  // Sixty seconds left is inside the renewal margin, which forces a new issue although the file
  // exists.
  cfg.Certs["web1"] = certCache{path, "old", kNow + 60};
  cfg.Certs["other"] = certCache{"/x", "y", 5};
  auto got = getCertificate(client, cfg, web1());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(readFile(path), "cert-1");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(cfg.Certs.at("web1"), (certCache{path, "root", kNow + 3601}));
  EXPECT_EQ(cfg.Certs.at("other"), (certCache{"/x", "y", 5})) << "other entries stay";
  EXPECT_EQ(entries(certDir()), std::vector<std::string>{"web1-root-cert.pub"});
}

TEST_F(Certs, UnusableEntriesLeadToNewIssue) {
  ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
  const std::string path = certDir() + "/web1-root-cert.pub";
  // The last row's file name has 300 characters, beyond the usual limit of 255 for one path
  // component, so the lookup fails with a "name too long" error instead of "not found". It has to
  // end in a new issue like the others.
  struct row {
    std::string name;
    certCache entry;
  } rows[] = {
      // The file was deleted: issued again under the same name.
      {"deleted file", {path, "root", kNow + 3600}},
      // No path at all, however far the expiry.
      {"empty path", {"", "root", kNow + 100000}},
      // A lookup that fails for another reason than absence.
      {"lookup error", {home.path() + "/" + std::string(300, 'x'), "root", kNow + 3600}},
  };
  // Rows share one target path, so the file is removed first; its existence at the end then proves
  // that this row's issue wrote it.
  for (const auto& r : rows) {
    ::unlink(path.c_str());
    cfg.Certs.clear();
    cfg.Certs["web1"] = r.entry;
    mgr.clear();
    auto got = getCertificate(client, cfg, web1());
    ASSERT_TRUE(got) << r.name << ": " << got.error().text;
    EXPECT_EQ(certRequests(), 1) << r.name;
    EXPECT_EQ(got->path, path) << r.name;
    EXPECT_TRUE(exists(path)) << r.name;
    EXPECT_EQ(cfg.Certs.at("web1").Path, path) << r.name;
  }
}

TEST_F(Certs, OddNamesStayInsideTheCertDirectory) {
  server s = web1();
  s.Name = "web/1";
  auto got = getCertificate(client, cfg, s);
  ASSERT_TRUE(got) << got.error().text;
  // Only the file name is altered. The request body and the cache key below keep the slash, since
  // the manager and the config know the server by its exact name.
  EXPECT_EQ(got->path, certDir() + "/web_1-root-cert.pub");
  EXPECT_TRUE(exists(got->path));
  EXPECT_EQ(mgr.requests().at(0).body, R"({"server":"web/1"})");
  EXPECT_TRUE(cfg.Certs.contains("web/1")) << "the cache key is the record's Name unchanged";
}

TEST_F(Certs, ManagerErrorChangesNothing) {
  failIssue = true;
  // Without any state yet: no directory may appear.
  auto got = getCertificate(client, cfg, web1());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "signer unavailable");
  EXPECT_FALSE(exists(stateDir()));
  EXPECT_TRUE(cfg.Certs.empty());

  // With an expired entry on disk: entry, file and config stay as they were.
  ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(certDir().c_str(), 0700), 0);
  const std::string path = certDir() + "/web1-root-cert.pub";
  writeFile(path, "expired", 0600);
  // One second past its expiry, the entry cannot be reused, so the call has to reach the failing
  // manager.
  cfg.Certs["web1"] = certCache{path, "root", kNow - 1};
  ASSERT_TRUE(saveCLIConfig(cfg));
  // Taken after the save, so the comparison at the end would reveal any rewrite that changed the
  // bytes.
  const std::string before = readFile(stateDir() + "/config.json");
  got = getCertificate(client, cfg, web1());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "signer unavailable");
  EXPECT_EQ(cfg.Certs.at("web1"), (certCache{path, "root", kNow - 1}));
  EXPECT_EQ(readFile(path), "expired");
  EXPECT_EQ(readFile(stateDir() + "/config.json"), before);
  EXPECT_EQ(entries(certDir()), std::vector<std::string>{"web1-root-cert.pub"});
}

}  // namespace
}  // namespace holt::test
