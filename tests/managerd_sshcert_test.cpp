// Certificates signed in the manager's process, held against ssh-keygen -s:
// for a table of requests both are read back with ssh-keygen -L and every
// field must match; a real sshd accepts an in-process certificate for a
// login. Also what the signer refuses, and the CA key it will not load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "managerd/ca.h"
#include "managerd/sshcert.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::ErrorKind;
using holt::managerd::ed25519Signer;
using holt::managerd::signUserCertificate;
using holt::managerd::userCertificateFields;
using holt::test::readFile;
using holt::test::run;
using holt::test::tempDir;
using holt::test::writeFile;

// The largest 64-bit value, which the certificate format reads as no end at all; reference() turns
// it into the word "forever" for ssh-keygen. The table also uses forever - 1, as a serial.
constexpr uint64_t forever = std::numeric_limits<uint64_t>::max();

// Strips trailing newlines, carriage returns and spaces, so that key files and command output,
// which end in a newline, can be compared with lines that have none. Leading blanks and trailing
// tabs stay; an empty string comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A CA made by ssh-keygen and subject keys of every type the manager takes
// for devices, made once for the whole suite.
class SignerTest : public ::testing::Test {
 protected:
  // Generating keys is slow, so the tests share one directory of them. The ASSERT in the lambda
  // returns from the lambda alone: after one failed key the next ones are still tried.
  static void SetUpTestSuite() {
    dir_ = new tempDir;
    auto keygen = [](const std::string& name, std::vector<std::string> typeArgs) {
      // An empty -N makes an unencrypted key without a prompt. The key comment "k" has to stay a
      // single word, because keyLine() cuts at the last space and a test below expects the public
      // line to end in " k".
      std::vector<std::string> args = {"-q", "-N", "", "-C", "k", "-f", dir_->file(name)};
      args.insert(args.begin(), typeArgs.begin(), typeArgs.end());
      auto r = run("ssh-keygen", args);
      ASSERT_EQ(r.status, 0) << r.err;
    };
    keygen("ca", {"-t", "ed25519"});
    keygen("ed25519", {"-t", "ed25519"});
    keygen("ecdsa256", {"-t", "ecdsa", "-b", "256"});
    keygen("ecdsa384", {"-t", "ecdsa", "-b", "384"});
    keygen("ecdsa521", {"-t", "ecdsa", "-b", "521"});
    keygen("rsa", {"-t", "rsa", "-b", "2048"});
  }
  // The suite owns dir_ through a raw pointer, so it is freed here, after the last test, when no
  // test can still read the keys.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Each test gets a signer of its own, loaded from the shared CA file. If loading fails, the
  // ASSERT ends the test before its body can dereference a null signer_.
  void SetUp() override {
    auto s = ed25519Signer::fromOpenSSHPrivateKey(readFile(dir_->file("ca")));
    ASSERT_TRUE(s) << s.error().text;
    signer_ = std::move(*s);
  }

  // The key line "TYPE BASE64" of a subject key.
  static std::string keyLine(const std::string& name) {
    std::string line = trimmed(readFile(dir_->file(name + ".pub")));
    // Drops the comment: "ssh-ed25519 AAAA k" becomes "ssh-ed25519 AAAA".
    return line.substr(0, line.rfind(' '));
  }

  // ssh-keygen -L of a certificate line, without the line naming the file.
  static std::string inspect(const std::string& certLine) {
    // Each call overwrites the same file, so calls must follow one another.
    std::string path = dir_->file("inspect-cert.pub");
    writeFile(path, certLine, 0600);
    holt::test::runOptions opts;
    // ssh-keygen -L prints validity in local time; a fixed zone keeps the text the same on every
    // machine.
    opts.env["TZ"] = "UTC";
    auto r = run("ssh-keygen", {"-L", "-f", path}, opts);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << certLine;
    // The first output line is the file's path and says nothing of the certificate. Output without
    // a newline is returned whole, so that a failure still shows it.
    auto nl = r.out.find('\n');
    return nl == std::string::npos ? r.out : r.out.substr(nl + 1);
  }

  // The certificate line ssh-keygen -s makes for the same request.
  static std::string reference(const userCertificateFields& f, const std::string& keyName) {
    // ssh-keygen -s names its output after its input: ref.pub gives ref-cert.pub, which is read
    // back at the end.
    std::string pub = dir_->file("ref.pub");
    writeFile(pub, f.subjectKey + " " + f.comment + "\n", 0600);
    // ssh-keygen -V takes seconds since the epoch when they are written in hex: 1765000000 becomes
    // 0x6933c340.
    auto hex = [](uint64_t v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
      return std::string(buf);
    };
    // Joins the names with commas, as -n wants them: root, deploy and ops give "root,deploy,ops".
    // A principal that itself holds a comma would come out as two here, so the table must not use
    // one.
    std::string principals;
    for (const auto& p : f.principals) principals += (principals.empty() ? "" : ",") + p;
    // The -V bounds 0 and forever have words of their own, "always" and "forever". "-O clear"
    // removes the permissions ssh-keygen grants by default, and it has to come before the
    // extensions added below, which it would otherwise wipe out too.
    std::vector<std::string> args = {
        "-q",
        "-s",
        dir_->file("ca"),
        "-I",
        f.keyID,
        "-n",
        principals,
        "-z",
        std::to_string(f.serial),
        "-V",
        (f.validAfter == 0 ? "always" : hex(f.validAfter)) + ":" +
            (f.validBefore == forever ? "forever" : hex(f.validBefore)),
        "-O",
        "clear"};
    // An option with an empty value is a flag and is passed by its bare name, as verify-required
    // is; others go as name=value, such as force-command=/usr/bin/uptime -p.
    for (const auto& [name, value] : f.criticalOptions) {
      args.insert(args.end(), {"-O", value.empty() ? name : name + "=" + value});
    }
    for (const auto& e : f.extensions) args.insert(args.end(), {"-O", e});
    args.push_back(pub);
    auto r = run("ssh-keygen", args);
    EXPECT_EQ(r.status, 0) << keyName << ": " << r.err;
    return readFile(dir_->file("ref-cert.pub"));
  }

  static tempDir* dir_;
  std::unique_ptr<ed25519Signer> signer_;
};

tempDir* SignerTest::dir_ = nullptr;

TEST_F(SignerTest, PublicKeyIsTheOneSshKeygenDerives) {
  auto r = run("ssh-keygen", {"-y", "-f", dir_->file("ca")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string derived = trimmed(r.out);
  // Keeps the type and the base64 by cutting at the second space. If the line has no comment, the
  // inner find gives npos and the whole line is kept, so the comparison holds either way.
  EXPECT_EQ(derived.substr(0, derived.find(' ', derived.find(' ') + 1)), signer_->publicKeyLine());
  EXPECT_EQ(signer_->publicKeyLine() + " k", trimmed(readFile(dir_->file("ca.pub"))));
}

// Each certificate carries a random nonce, so two of them cannot be compared byte by byte. Each
// row is therefore signed both ways and compared through what ssh-keygen -L prints, then by the
// shape of the line.
TEST_F(SignerTest, EveryFieldMatchesSshKeygen) {
  const uint64_t now = 1765000000;
  struct request {
    const char* name;
    const char* key;
    std::vector<std::string> principals;
    std::string keyID;
    uint64_t serial;
    uint64_t after, before;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::string, std::string>> critical;
  };
  // Neither list is in sorted order: "permit-port-forwarding" sorts before "permit-pty", and the
  // capital X of "permit-X11-forwarding" before both. The format wants options sorted by name, so
  // a signer that kept the caller's order would print differently from ssh-keygen.
  const std::vector<std::string> managerDefaults = {"permit-pty", "permit-port-forwarding"};
  const std::vector<std::string> allExtensions = {"permit-user-rc", "permit-X11-forwarding",
                                                  "permit-pty", "permit-agent-forwarding",
                                                  "permit-port-forwarding"};
  // The rows cover the edges of each field: a validity of one second, no start, no end, an empty
  // key id, and serials from 0 up. 9223372036854775809 is 2^63 + 1, which would turn negative if
  // it passed through a signed 64-bit integer.
  const std::vector<request> table = {
      {"what the manager issues",
       "ed25519",
       {"deploy"},
       "dev-1@web1",
       7,
       now - 60,
       now + 3600,
       managerDefaults,
       {}},
      {"no permit-pty",
       "ed25519",
       {"deploy"},
       "dev-1@web1",
       8,
       now - 60,
       now + 3600,
       {"permit-port-forwarding"},
       {}},
      {"no extension at all", "ed25519", {"root"}, "d@s", 9, now, now + 1, {}, {}},
      {"every extension, unsorted",
       "ed25519",
       {"root"},
       "d@s",
       10,
       now,
       now + 60,
       allExtensions,
       {}},
      {"ECDSA P-256 subject",
       "ecdsa256",
       {"deploy"},
       "a@b",
       11,
       now - 60,
       now + 3600,
       managerDefaults,
       {}},
      {"ECDSA P-384 subject",
       "ecdsa384",
       {"deploy"},
       "a@b",
       12,
       now - 60,
       now + 3600,
       managerDefaults,
       {}},
      {"ECDSA P-521 subject",
       "ecdsa521",
       {"deploy"},
       "a@b",
       13,
       now - 60,
       now + 3600,
       managerDefaults,
       {}},
      {"RSA subject", "rsa", {"deploy"}, "a@b", 14, now - 60, now + 3600, managerDefaults, {}},
      {"several principals",
       "ed25519",
       {"root", "deploy", "ops"},
       "k",
       15,
       now,
       now + 10,
       {"permit-pty"},
       {}},
      {"odd characters the record rules allow",
       "ed25519",
       {"d\xc3\xa9ploy", "a$b", "x@y", "back\\slash", "dash-dot.under_score", "#hash"},
       "d\xc3\xa9vice \"quoted\" @ web/1",
       16,
       now,
       now + 10,
       {"permit-pty"},
       {}},
      {"empty key id", "ed25519", {"u"}, "", 17, now, now + 10, {}, {}},
      {"serial 0, from always", "ed25519", {"u"}, "k", 0, 0, now, {}, {}},
      {"forever", "ed25519", {"u"}, "k", 18, now, forever, {"permit-pty"}, {}},
      {"always to forever", "ed25519", {"u"}, "k", 19, 0, forever, {}, {}},
      {"serial above 2^63", "ed25519", {"u"}, "k", 9223372036854775809ull, now, now + 10, {}, {}},
      {"largest serial ssh-keygen takes",
       "ed25519",
       {"u"},
       "k",
       forever - 1,
       now,
       now + 10,
       {},
       {}},
      {"critical options",
       "ed25519",
       {"u"},
       "k",
       20,
       now,
       now + 10,
       {"permit-pty"},
       {{"source-address", "10.0.0.0/8,127.0.0.1"}, {"force-command", "/usr/bin/uptime -p"}}},
      {"flag critical option",
       "ecdsa256",
       {"u"},
       "k",
       21,
       now,
       now + 10,
       {},
       {{"verify-required", ""}}},
  };
  for (const auto& req : table) {
    SCOPED_TRACE(req.name);
    userCertificateFields f;
    f.subjectKey = keyLine(req.key);
    f.principals = req.principals;
    f.keyID = req.keyID;
    f.serial = req.serial;
    f.validAfter = req.after;
    f.validBefore = req.before;
    f.extensions = req.extensions;
    f.criticalOptions = req.critical;
    f.comment = "the-comment";
    auto mine = signUserCertificate(*signer_, f);
    ASSERT_TRUE(mine) << mine.error().text;
    std::string theirs = reference(f, req.key);
    ASSERT_FALSE(theirs.empty());
    std::string shown = inspect(*mine);
    // Two empty outputs would compare equal below; finding the serial proves there is something to
    // compare. The closing newline keeps serial 7 from matching 70.
    EXPECT_NE(shown.find("Serial: " + std::to_string(req.serial) + "\n"), std::string::npos)
        << shown;
    EXPECT_EQ(shown, inspect(theirs));
    // The same line: type, base64 of the same length, comment, "\n".
    auto words = [](const std::string& line) {
      // Splits at the first two spaces and returns the type, the distance between the spaces, and
      // the rest with the comment and newline. Spaces at 32 and 533 give 501, that is 500 base64
      // characters and one space. at() throws if the line has fewer than two spaces.
      std::vector<size_t> cuts;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') cuts.push_back(i);
      }
      return std::make_tuple(line.substr(0, cuts.at(0)), cuts.at(1) - cuts.at(0),
                             line.substr(cuts.at(1)));
    };
    EXPECT_EQ(words(*mine), words(theirs)) << *mine << theirs;
  }
}

TEST_F(SignerTest, RefusesWhatOpenSSHWouldMisread) {
  const uint64_t now = 1765000000;
  userCertificateFields good;
  good.subjectKey = keyLine("ed25519");
  good.principals = {"deploy"};
  good.keyID = "k";
  good.validAfter = now;
  good.validBefore = now + 60;
  // The unchanged request must sign first; otherwise the refusals below could come from something
  // other than the one change each row makes.
  ASSERT_TRUE(signUserCertificate(*signer_, good));

  std::string certLine = trimmed(reference(good, "ed25519"));
  certLine = certLine.substr(0, certLine.rfind(' '));
  struct bad {
    const char* name;
    std::function<void(userCertificateFields&)> change;
  };
  const std::vector<bad> table = {
      {"no principal", [](auto& f) { f.principals.clear(); }},
      {"an empty principal",
       [](auto& f) {
         f.principals = {"a", ""};
       }},
      {"empty validity", [&](auto& f) { f.validBefore = f.validAfter; }},
      {"validity the wrong way round", [&](auto& f) { f.validBefore = f.validAfter - 1; }},
      {"extension twice",
       [](auto& f) {
         f.extensions = {"permit-pty", "permit-pty"};
       }},
      {"critical option twice",
       [](auto& f) {
         f.criticalOptions = {{"force-command", "a"}, {"force-command", "b"}};
       }},
      {"a certificate as subject", [&](auto& f) { f.subjectKey = certLine; }},
      {"no key", [](auto& f) { f.subjectKey = "ssh-ed25519 AAAA"; }},
      {"two keys", [&](auto& f) { f.subjectKey += "\n" + f.subjectKey; }},
  };
  for (const auto& b : table) {
    // A fresh copy for each row, so that no change carries over into the next.
    userCertificateFields f = good;
    b.change(f);
    auto r = signUserCertificate(*signer_, f);
    // An ASSERT, because error() may be read only when there is no value. The kind is checked too:
    // a failure of some other sort does not count as a refusal of the input.
    ASSERT_FALSE(r) << b.name;
    EXPECT_TRUE(r.error().is(ErrorKind::invalidInput)) << b.name << ": " << r.error().text;
  }
}

TEST_F(SignerTest, LoadsOnlyAnUnencryptedEd25519Key) {
  // Unlike the suite's helper, this one leaves -N to the caller, since one key needs a passphrase.
  // The names must not be taken in dir_, as ssh-keygen asks before it overwrites a key.
  auto keygen = [](const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"-q", "-C", "c", "-f", dir_->file(name)});
    auto r = run("ssh-keygen", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(dir_->file(name));
  };
  std::string plain = readFile(dir_->file("ca"));
  std::string damaged = plain;
  // Swaps the middle character for a different one: an 'A' becomes 'B', anything else becomes 'A'.
  // Writing 'A' unconditionally could leave the file unchanged.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  // The "cut short" row puts the end marker back after half the text, so the key has to be refused
  // for its body and not for a missing marker.
  const std::vector<std::pair<const char*, std::string>> table = {
      {"passphrase", keygen("locked", {"-t", "ed25519", "-N", "secret phrase"})},
      {"ECDSA", readFile(dir_->file("ecdsa256"))},
      {"RSA", readFile(dir_->file("rsa"))},
      {"PEM", keygen("pem", {"-t", "ecdsa", "-N", "", "-m", "PEM"})},
      {"public key", readFile(dir_->file("ca.pub"))},
      {"empty", ""},
      {"cut short", plain.substr(0, plain.size() / 2) + "\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"damaged", damaged},
  };
  for (const auto& [name, text] : table) {
    auto s = ed25519Signer::fromOpenSSHPrivateKey(text);
    EXPECT_FALSE(s) << name;
    if (!s) {
      EXPECT_TRUE(s.error().is(ErrorKind::invalidInput)) << name << ": " << s.error().text;
    }
  }
}

// The manager's own path, DATA/user_ca to a login: a real sshd that trusts
// the CA takes the certificate, for the principal it names only.
TEST_F(SignerTest, RealSshdAcceptsTheCertificate) {
  if (auto why = holt::test::sshdHost::skipReason(); !why.empty()) GTEST_SKIP() << why;
  tempDir data;
  // The file mode is checked both after the CA is created and after it is loaded, so neither step
  // may leave the private key open to others.
  ASSERT_TRUE(holt::managerd::ensureUserCA(data.path()));
  EXPECT_EQ(holt::test::fileMode(data.file("user_ca")), 0600);
  auto ca = holt::managerd::userCA::load(data.path());
  ASSERT_TRUE(ca) << ca.error().text;
  EXPECT_EQ(holt::test::fileMode(data.file("user_ca")), 0600);

  holt::test::sshdHost host;
  ASSERT_EQ(host.start(), "");
  // These files are written after sshd has started, so they take effect with the reload below. The
  // configuration names the key file by its /etc/ssh path, as sshd sees it.
  writeFile(host.etcSSH() + "/trusted_user_ca_keys", (*ca)->publicKeyLine() + "\n", 0644);
  writeFile(host.etcSSH() + "/sshd_config.d/ca.conf",
            "TrustedUserCAKeys /etc/ssh/trusted_user_ca_keys\n", 0644);
  ASSERT_EQ(host.reload(), "");

  // Signs a certificate for the key and principal, logs in as root with it, and returns the exit
  // status of ssh. A failed signing gives -1, which matches neither status expected below.
  auto login = [&](const std::string& key, const std::string& principal) {
    holt::managerd::signRequest req;
    req.publicKey = keyLine(key);
    req.identity = "dev@" + key;
    req.principal = principal;
    // Real time here, not a fixed one, because sshd checks the validity against its clock.
    // Starting a minute back leaves room for rounding and small clock differences.
    req.validFrom = ::time(nullptr) - 60;
    req.validTo = ::time(nullptr) + 600;
    req.serial = 42;
    req.extensions = {"permit-pty"};
    auto cert = (*ca)->sign(req);
    EXPECT_TRUE(cert) << cert.error().text;
    if (!cert) return -1;
    std::string certFile = dir_->file(key + "-cert.pub");
    writeFile(certFile, *cert, 0600);
    ::chmod(dir_->file(key).c_str(), 0600);
    // Keeps the login independent of the machine: no user configuration, no other keys from an
    // agent, no prompts, and a host key that is neither checked against nor added to the user's
    // known hosts.
    auto r = run("ssh", {"-F", "none", "-i", dir_->file(key), "-o", "CertificateFile=" + certFile,
                         "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-p",
                         std::to_string(host.port()), "root@127.0.0.1", "true"});
    // 0 is the status of the remote "true"; ssh itself returns 255 when it cannot connect or log
    // in.
    return r.status;
  };
  EXPECT_EQ(login("ed25519", "root"), 0) << host.log();
  EXPECT_EQ(login("ecdsa384", "root"), 0) << host.log();
  EXPECT_EQ(login("rsa", "root"), 0) << host.log();
  // The same key as the first login, but the certificate names deploy while the login is for root,
  // so sshd turns it down.
  EXPECT_EQ(login("ed25519", "deploy"), 255) << host.log();
}

}  // namespace
