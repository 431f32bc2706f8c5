// Certificates that open only the server and login they were issued for,
// enforced by sshd itself: real holt-manager, real `holt add` onboarding
// real sshd hosts (each in its own namespace, at its own loopback address,
// with a `deploy` login beside root), and plain `ssh -i KEY -o
// CertificateFile=CERT` as an attacker holding a certificate would use it.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/json_write.h"
#include "testlib/json_view.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using e2e::describe;
using holt::test::callManager;
using holt::test::jsonView;
using holt::test::managerService;
using holt::test::readFile;
using holt::test::runOptions;
using holt::test::runResult;
using holt::test::sshdHost;
using holt::test::sshdHostOptions;
using holt::test::tempDir;

// A device of the manager: its home, and what plain ssh needs of it.
struct member {
  tempDir home, tmp;
  runOptions opts;
  std::string token;

  std::string state() const { return home.path() + "/.holtwarden"; }
  std::string key() const { return state() + "/device_ed25519"; }
  std::string knownHosts() const { return state() + "/known_hosts"; }
  std::string cachedCert(const std::string& server, const std::string& login) const {
    return state() + "/cert/" + server + "-" + login + "-cert.pub";
  }
};

// A fresh binding for registrations the test makes itself.
std::string testBinding(char digit) { return std::string(32, digit); }

class BindingFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(manager.start(), "");
  }

  // Starts a host at `address` with the deploy login.
  std::unique_ptr<sshdHost> startHost(const std::string& address, sshdHostOptions o = {}) {
    o.address = address;
    o.deployLogin = true;
    auto host = std::make_unique<sshdHost>(o);
    std::string started = host->start();
    EXPECT_EQ(started, "");
    if (!started.empty()) return nullptr;
    return host;
  }

  // Pairs a device named `name` (its person has the same name).
  void pair(member& m, const std::string& name) {
    m.opts.home = m.home.path();
    m.opts.env["TMPDIR"] = m.tmp.path();
    m.opts.closedStdin = true;
    m.opts.timeoutSeconds = 120;
    auto login = holt::test::pairDevice(manager, m.home.path(), name, m.opts);
    ASSERT_EQ(login.status, 0) << describe(login);
    m.token = holt::test::deviceToken(m.home.path());
  }

  runResult holt(const member& m, const std::vector<std::string>& args) {
    return holt::test::holt(args, m.opts);
  }

  runResult add(const member& m, const sshdHost& host, const std::string& name,
                const std::string& tags) {
    return holt(
        m, {"add", "root@" + host.address(), "--name", name, "--port", std::to_string(host.port()),
            "--tags", tags, "--yes", "--identity", host.bootstrapKey()});
  }

  // The binding the manager holds for `name`.
  std::string bindingOf(const member& m, const std::string& name) {
    auto r = callManager(manager.url(), "GET", "/api/servers/" + name, m.token);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    return r.status == 200 ? jsonView::parse(r.body).value("binding", "") : "";
  }

  // A certificate for `server` as the manager issues it to device `m`,
  // written to a file; empty when refused (the status in *status).
  std::string certificate(const member& m, const std::string& server, int* status = nullptr) {
    auto r = callManager(manager.url(), "POST", "/api/certificates", m.token,
                         holt::test::certificateRequestBody(server));
    if (status != nullptr) *status = r.status;
    if (r.status != 200) return "";
    const std::string path = m.tmp.path() + "/" + server + "-" + std::to_string(++certs) + ".pub";
    holt::test::writeFile(path, jsonView::parse(r.body).value("certificate", ""), 0644);
    return path;
  }

  // A certificate the manager's CA signs for any principal, by hand.
  std::string signedByCA(const member& m, const std::string& principal) {
    const std::string path = m.tmp.path() + "/hand-" + std::to_string(++certs);
    holt::test::writeFile(path + ".pub", readFile(m.key() + ".pub"), 0644);
    auto r =
        holt::test::run("ssh-keygen", {"-q", "-s", manager.dataDir() + "/user_ca", "-I", "by-hand",
                                       "-n", principal, "-V", "-5m:+1h", path + ".pub"});
    EXPECT_EQ(r.status, 0) << describe(r);
    return path + "-cert.pub";
  }

  // Plain ssh with a key and a certificate, as anyone holding them could:
  // its exit status (0: logged in and ran true; 255: refused).
  int plainSSH(const member& m, const std::string& cert, const sshdHost& host,
               const std::string& login) {
    runOptions o;
    o.closedStdin = true;
    o.timeoutSeconds = 60;
    auto r =
        holt::test::run("ssh",
                        {"-F", "/dev/null", "-i", m.key(), "-o", "CertificateFile=" + cert, "-o",
                         "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                         "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + m.knownHosts(),
                         "-p", std::to_string(host.port()), login + "@" + host.address(), "true"},
                        o);
    return r.status;
  }

  std::string dropIn(const sshdHost& host) const {
    return readFile(host.etcSSH() + "/sshd_config.d/90-holtwarden.conf");
  }

  managerService manager;
  int certs = 0;
};

const std::string kLegacyDropIn =
    "TrustedUserCAKeys /etc/ssh/holtwarden/trusted_user_ca_keys\n"
    "PubkeyAuthentication yes\n"
    "PermitTTY yes\n";

std::string boundDropIn(const std::string& binding) {
  return kLegacyDropIn + "AuthorizedPrincipalsCommand /usr/bin/echo %u@" + binding +
         "\nAuthorizedPrincipalsCommandUser nobody\n";
}

TEST_F(BindingFlow, ACertificateOpensOnlyItsServerAsItsLogin) {
  auto web1 = startHost("127.0.0.11");
  auto db1 = startHost("127.0.0.12");
  ASSERT_TRUE(web1 && db1);
  member ops, mallory;
  ASSERT_NO_FATAL_FAILURE(pair(ops, "ops"));
  ASSERT_NO_FATAL_FAILURE(pair(mallory, "mallory"));
  ASSERT_EQ(manager.admin("user", {"set", "ops", "--role", "admin"}).status, 0);
  auto rule =
      manager.admin("rule", {"add", "mallory", "--servers", "tag=web", "--logins", "root,deploy"});
  ASSERT_EQ(rule.status, 0) << describe(rule);

  for (auto [host, name, tags] :
       {std::tuple{web1.get(), "web1", "web"}, std::tuple{db1.get(), "db1", "db"}}) {
    auto added = add(ops, *host, name, tags);
    ASSERT_EQ(added.status, 0) << describe(added) << "\n--- sshd ---\n" << host->log();
  }
  const std::string webBinding = bindingOf(ops, "web1");
  const std::string dbBinding = bindingOf(ops, "db1");
  ASSERT_EQ(webBinding.size(), 32u);
  ASSERT_NE(webBinding, dbBinding);
  EXPECT_EQ(dropIn(*web1), boundDropIn(webBinding));
  EXPECT_EQ(dropIn(*db1), boundDropIn(dbBinding));
  // The certificate names the bound principal; the reply still names the login.
  auto keygen = holt::test::run("ssh-keygen", {"-L", "-f", ops.cachedCert("web1", "root")});
  EXPECT_NE(keygen.out.find("Principals: \n                root@" + webBinding + "\n"),
            std::string::npos)
      << keygen.out;

  // Mallory, whose rule covers tag=web only, registers a server of her own
  // with tag web at db1's address and key (she has no login there, so she
  // only asks the manager): it gets a binding of its own. db1's binding,
  // had she learnt it, is never given twice.
  const std::string db1Key = e2e::keyLine(db1->hostPublicKey("ed25519"));
  auto evilBody = [&](const std::string& binding) {
    holt::json::objectWriter w;
    w.text("binding", binding);
    w.text("default_user", "root");
    w.text("host_key", db1Key);
    w.text("hostname", db1->address());
    w.text("name", "evil");
    w.integer("port", db1->port());
    w.textList("tags", {"web"});
    return w.str();
  };
  auto stolen =
      callManager(manager.url(), "POST", "/api/servers", mallory.token, evilBody(dbBinding));
  EXPECT_EQ(stolen.status, 409) << stolen.body;
  auto evil =
      callManager(manager.url(), "POST", "/api/servers", mallory.token, evilBody(testBinding('e')));
  ASSERT_EQ(evil.status, 201) << evil.body;
  int refusedStatus = 0;
  EXPECT_EQ(certificate(mallory, "db1", &refusedStatus), "");
  EXPECT_EQ(refusedStatus, 403);
  // She pins the hosts' keys as any client would.
  holt::test::writeFile(mallory.knownHosts(), readFile(ops.knownHosts()), 0600);

  const std::string opsWeb = ops.cachedCert("web1", "root");
  const std::string opsDb = ops.cachedCert("db1", "root");
  const std::string malloryWeb = certificate(mallory, "web1");
  const std::string malloryEvil = certificate(mallory, "evil");
  ASSERT_FALSE(malloryWeb.empty());
  ASSERT_FALSE(malloryEvil.empty());
  struct row {
    std::string what;
    const member* who;
    std::string cert;
    const sshdHost* host;
    std::string login;
    int status;
  };
  const std::vector<row> rows = {
      {"web1's certificate on web1", &ops, opsWeb, web1.get(), "root", 0},
      {"db1's certificate on db1", &ops, opsDb, db1.get(), "root", 0},
      {"web1's certificate on db1, same login", &ops, opsWeb, db1.get(), "root", 255},
      {"db1's certificate on web1, same login", &ops, opsDb, web1.get(), "root", 255},
      {"web1's root certificate as deploy", &ops, opsWeb, web1.get(), "deploy", 255},
      {"the CA's deploy@web1 principal as deploy", &ops, signedByCA(ops, "deploy@" + webBinding),
       web1.get(), "deploy", 0},
      {"the bare login on a bound server", &ops, signedByCA(ops, "root"), web1.get(), "root", 255},
      {"mallory's web1 certificate on web1", &mallory, malloryWeb, web1.get(), "root", 0},
      {"mallory's web1 certificate on db1", &mallory, malloryWeb, db1.get(), "root", 255},
      {"mallory's own server's certificate on db1", &mallory, malloryEvil, db1.get(), "root", 255},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(plainSSH(*r.who, r.cert, *r.host, r.login), r.status);
  }

  // A deleted server gets no further certificates, and its binding is
  // never registered again.
  auto removed = callManager(manager.url(), "DELETE", "/api/servers/web1", ops.token);
  ASSERT_EQ(removed.status, 204) << removed.body;
  int afterDelete = 0;
  EXPECT_EQ(certificate(ops, "web1", &afterDelete), "");
  EXPECT_EQ(afterDelete, 404);
  auto again =
      callManager(manager.url(), "POST", "/api/servers/check", mallory.token, evilBody(webBinding));
  EXPECT_EQ(again.status, 409) << again.body;
}

TEST_F(BindingFlow, ALegacyServerWorksUntilARepeatedAddBringsItOver) {
  auto old = startHost("127.0.0.13");
  ASSERT_TRUE(old);
  member ops;
  ASSERT_NO_FATAL_FAILURE(pair(ops, "ops"));

  // A server set up before bindings: the three-line drop-in, and a
  // registration without a binding.
  auto ca = callManager(manager.url(), "GET", "/api/ca/public-key", ops.token);
  ASSERT_EQ(ca.status, 200);
  ::mkdir((old->etcSSH() + "/holtwarden").c_str(), 0755);
  holt::test::writeFile(old->etcSSH() + "/holtwarden/trusted_user_ca_keys",
                        jsonView::parse(ca.body).value("public_key", ""), 0644);
  holt::test::writeFile(old->etcSSH() + "/sshd_config.d/90-holtwarden.conf", kLegacyDropIn, 0644);
  ASSERT_EQ(old->reload(), "");
  holt::json::objectWriter w;
  w.text("default_user", "root");
  w.text("host_key", e2e::keyLine(old->hostPublicKey("ed25519")));
  w.text("hostname", old->address());
  w.text("name", "old");
  w.integer("port", old->port());
  auto registered = callManager(manager.url(), "POST", "/api/servers", ops.token, w.str());
  ASSERT_EQ(registered.status, 201) << registered.body;
  holt::test::writeFile(ops.knownHosts(),
                        "[" + old->address() + "]:" + std::to_string(old->port()) + " " +
                            e2e::keyLine(old->hostPublicKey("ed25519")) + "\n",
                        0600);

  // It still takes its certificates, which name the bare login, and the
  // admin sees it unbound.
  const std::string bare = certificate(ops, "old");
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ(plainSSH(ops, bare, *old, "root"), 0);
  auto listed = manager.admin("server", {"ls"});
  ASSERT_EQ(listed.status, 0) << describe(listed);
  EXPECT_TRUE(listed.out.ends_with("  unbound\n")) << listed.out;

  // holt add again: the same record, now bound, and sshd refuses the
  // bare login.
  auto added = add(ops, *old, "old", "");
  ASSERT_EQ(added.status, 0) << describe(added) << "\n--- sshd ---\n" << old->log();
  const std::string binding = bindingOf(ops, "old");
  ASSERT_EQ(binding.size(), 32u);
  EXPECT_EQ(dropIn(*old), boundDropIn(binding));
  listed = manager.admin("server", {"ls"});
  EXPECT_EQ(listed.out.find("unbound"), std::string::npos) << listed.out;
  EXPECT_EQ(plainSSH(ops, bare, *old, "root"), 255);
  EXPECT_EQ(plainSSH(ops, certificate(ops, "old"), *old, "root"), 0);
  // A binding never changes once given.
  auto rebind = callManager(manager.url(), "POST", "/api/servers/old/binding", ops.token,
                            R"({"binding":")" + testBinding('a') + R"("})");
  EXPECT_EQ(rebind.status, 409) << rebind.body;
}

TEST_F(BindingFlow, TheProbeWaitsWhileSshdReloads) {
  // The reload leaves sshd deaf for two seconds after the script ends.
  auto host = startHost("127.0.0.14", {.slowReload = true});
  ASSERT_TRUE(host);
  member ops;
  ASSERT_NO_FATAL_FAILURE(pair(ops, "ops"));
  auto added = add(ops, *host, "web1", "");
  EXPECT_EQ(added.status, 0) << describe(added) << "\n--- sshd ---\n" << host->log();
  EXPECT_TRUE(added.out.ends_with("已纳管 web1，可执行：holt ssh web1\n")) << added.out;
}

TEST_F(BindingFlow, MemberServersFalseRefusesBeforeTheServerChanges) {
  auto host = startHost("127.0.0.15");
  ASSERT_TRUE(host);
  member m;
  ASSERT_NO_FATAL_FAILURE(pair(m, "member"));
  ASSERT_EQ(manager.admin("set", {"member-servers", "false"}).status, 0);
  auto added = add(m, *host, "web1", "");
  EXPECT_EQ(added.status, 1) << describe(added);
  EXPECT_NE(added.err.find("member-servers is false"), std::string::npos) << added.err;
  EXPECT_NE(added.err.find("nothing was changed on " + host->address()), std::string::npos)
      << added.err;
  EXPECT_FALSE(holt::test::exists(host->etcSSH() + "/holtwarden"));
  EXPECT_FALSE(holt::test::exists(host->etcSSH() + "/sshd_config.d/90-holtwarden.conf"));
}

}  // namespace
