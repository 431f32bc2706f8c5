// The pieces of `add`: target and tag arguments, host-key scanning and
// picking, key normalisation, and the remote bootstrap script, run against
// stand-in tools in a sandbox that mirrors the server's paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "commands/onboard.h"
#include "openssh/tools.h"
#include "support/sshkey.h"
#include "support/text.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

using strings = std::vector<std::string>;

// This is the suffix expected after an ssh-keyscan failure that yielded no key. It tells the user,
// in Chinese, to check the server's SSH port, the firewall and network connectivity. The
// missing-program error must not carry it.
const std::string kAdvice = "; 请检查目标 VPS 的 SSH 端口、防火墙和本机到目标的网络连通性";

// The search resumes after the inserted text, so `to` may contain `from`. The sandbox relies on
// this: it turns "/etc/ssh/" into a longer path that ends in "/etc/ssh/", and rescanning that
// would never finish. `from` must not be empty, since an empty string matches at each position and
// the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// ---------------------------------------------------------------- targets

TEST(ExtractTarget, PicksTheFirstPositionalArgument) {
  struct tc {
    strings args;
    std::string target;
    strings rest;
  };
  // An option that takes a value swallows the next argument whatever it looks like, so in `--tags
  // --name web1` the word `--name` is the value of `--tags` and web1 is the target. `--name=web1`
  // swallows nothing, and neither do `-name`, `--Name` or `--`, so the word after them can be the
  // target. Empty arguments are dropped while the target is still being sought, but kept after it
  // or as an option's value: {"", "root@web1", ""} leaves {""}.
  const std::vector<tc> cases = {
      {{"root@web1", "--name", "web1"}, "root@web1", {"--name", "web1"}},
      {{"--name", "web1", "root@web1", "--port", "2222"},
       "root@web1",
       {"--name", "web1", "--port", "2222"}},
      {{"--name", "root@x", "web1"}, "web1", {"--name", "root@x"}},
      {{"--port", "-1", "web1"}, "web1", {"--port", "-1"}},
      {{"--yes", "root@web1", "--name", "web1"}, "root@web1", {"--yes", "--name", "web1"}},
      {{"--name=web1", "root@web1"}, "root@web1", {"--name=web1"}},
      {{"-name", "web1", "root@web1"}, "web1", {"-name", "root@web1"}},
      {{"root@a", "root@b", "--name", "x"}, "root@a", {"root@b", "--name", "x"}},
      {{"", "root@web1", ""}, "root@web1", {""}},
      {{"", ""}, "", {}},
      {{"--name", "", "web1"}, "web1", {"--name", ""}},
      {{"--name", "web1", "--port", "22"}, "", {"--name", "web1", "--port", "22"}},
      {{"web1", "--name"}, "web1", {"--name"}},
      {{"--tags", "--name", "web1"}, "web1", {"--tags", "--name"}},
      {{"--", "web1"}, "web1", {"--"}},
      {{"--identity", "key", "--description", "d", "--provider", "p", "--region", "r", "--user",
        "u", "h"},
       "h",
       {"--identity", "key", "--description", "d", "--provider", "p", "--region", "r", "--user",
        "u"}},
      {{"--Name", "web1"}, "web1", {"--Name"}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = extractTarget(c.args);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(SplitTarget, UserAndHost) {
  struct tc {
    std::string target, user, host;
  };
  // The split is at the last @, so "a@b@c" gives user "a@b" and host "c". An @ in first position
  // does not separate anything and stays in the host. Outer white space, Unicode spaces included,
  // is trimmed, while a vertical tab or no-break space inside the host is kept. Ports and brackets
  // are not interpreted here: "web1:2222" comes back whole as the host.
  const std::vector<tc> cases = {
      {"root@web1", "root", "web1"},
      {"  root@web1 \n", "root", "web1"},
      {"\t\r\nroot@web1\xc2\xa0", "root", "web1"},
      {"web1", "", "web1"},
      {"a@b@c", "a@b", "c"},
      {"@web1", "", "@web1"},
      {"@", "", "@"},
      {"root@[2001:db8::1]", "root", "[2001:db8::1]"},
      {"root@web1:2222", "root", "web1:2222"},
      {"root@we\vb1", "root", "we\vb1"},
      {"root@we\xc2\xa0"
       "b1",
       "root",
       "we\xc2\xa0"
       "b1"},
      {"-x@web1", "-x", "web1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.target));
    auto r = splitTarget(c.target);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->host, c.host);
  }
}

TEST(SplitTarget, Refusals) {
  struct tc {
    std::string target, message;
  };
  // The two messages mark two stages. An empty target, or one with an inner space, tab, CR, LF or
  // slash, is refused as a target. After that the host part must be non-empty and must not start
  // with a dash, because ssh would read such a word as an option. Trimming comes before the dash
  // check, so "  -web1 " is refused too, and "root@@-x" fails because the last @ leaves "-x" as
  // the host.
  const std::vector<tc> cases = {
      {"", "invalid SSH target"},
      {" \t\n", "invalid SSH target"},
      {"root@web 1", "invalid SSH target"},
      {"root@host/x", "invalid SSH target"},
      {"root@we\tb1", "invalid SSH target"},
      {"root@we\rb1", "invalid SSH target"},
      {"root@we\nb1", "invalid SSH target"},
      {"root@", "invalid SSH host"},
      {"a@b@", "invalid SSH host"},
      {"-oProxyCommand=x", "invalid SSH host"},
      {"root@-oProxyCommand=x", "invalid SSH host"},
      {"root@-", "invalid SSH host"},
      {"root@@-x", "invalid SSH host"},
      {"  -web1 ", "invalid SSH host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.target));
    auto r = splitTarget(c.target);
    ASSERT_FALSE(r) << r->user << " " << r->host;
    EXPECT_EQ(r.error().text, c.message);
  }
}

TEST(SplitTags, PiecesBetweenCommas) {
  struct tc {
    std::string text;
    strings tags;
  };
  // Each piece is trimmed at its ends, Unicode spaces included, and dropped if nothing remains.
  // Inner spaces survive, and duplicates are kept, so a caller that needs distinct tags has to
  // remove them itself.
  const std::vector<tc> cases = {
      {"", {}},
      {" , ,", {}},
      {"a , ,b , ", {"a", "b"}},
      {"a,a", {"a", "a"}},
      {"x y,z", {"x y", "z"}},
      {"\xe3\x80\x80prod\t,\xc2\xa0"
       "db\n",
       {"prod", "db"}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(splitTags(c.text), c.tags);
  }
}

// ---------------------------------------------------------------- host keys

TEST(PickHostKey, PreferenceOrderAndLineRules) {
  struct tc {
    std::string label, output, key;
  };
  // A line counts as host, type and key blob, and the result is the type and blob joined by one
  // space, with the host and any comment left out. The type's rank decides first and the position
  // in the output only breaks ties, so a later ed25519 key beats an earlier rsa one, while P1
  // beats P2 among equal types.
  const std::vector<tc> cases = {
      {"ed25519 beats an earlier rsa", "h ssh-rsa RSA1\nh ssh-ed25519 ED1\n", "ssh-ed25519 ED1"},
      {"first of two nistp256", "h ecdsa-sha2-nistp256 P1\nh ecdsa-sha2-nistp256 P2\nh ssh-rsa R\n",
       "ecdsa-sha2-nistp256 P1"},
      {"nistp256 beats nistp384 and nistp521",
       "h ecdsa-sha2-nistp521 C\nh ecdsa-sha2-nistp384 B\nh ecdsa-sha2-nistp256 A\n",
       "ecdsa-sha2-nistp256 A"},
      {"nistp384 beats nistp521 and rsa",
       "h ssh-rsa R\nh ecdsa-sha2-nistp521 C\nh ecdsa-sha2-nistp384 B", "ecdsa-sha2-nistp384 B"},
      {"rsa alone", "[h]:2222 ssh-rsa R", "ssh-rsa R"},
      {"crlf lines", "h ssh-rsa R\r\nh ssh-ed25519 E\r\n", "ssh-ed25519 E"},
      {"comment dropped", "h ssh-ed25519 E my comment\n", "ssh-ed25519 E"},
      {"two-field line skipped", "h ssh-ed25519\nh ssh-rsa R\n", "ssh-rsa R"},
      {"scanner comment lines ignored", "# h:22 SSH-2.0-OpenSSH_9.2\nh ssh-ed25519 E\n",
       "ssh-ed25519 E"},
      {"unicode spaces separate fields",
       "h\xc2\xa0ssh-ed25519\xe3\x80\x80"
       "E\n",
       "ssh-ed25519 E"},
      {"runs of spaces and tabs", "  h \t ssh-ed25519\t\tE  \n", "ssh-ed25519 E"},
      {"type compared byte for byte", "h SSH-ED25519 X\nh ssh-rsa R\n", "ssh-rsa R"},
      {"no final newline", "h ssh-ed25519 E", "ssh-ed25519 E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = pickHostKey(c.output);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.key);
  }
}

// Each output lacks a line with three fields whose second is an accepted type. "ssh-ed25519 E"
// fails because the host is missing, which shifts the type into the host's place. The certificate
// type fails although it begins with an accepted name, so types must match in full.
TEST(PickHostKey, NothingUsable) {
  for (std::string output : {"", "\n\n", "h ssh-dss D\n", "h ssh-ed25519-cert-v01@openssh.com C\n",
                             "h ssh-ed25519\n", "# only a comment\n", "ssh-ed25519 E\n"}) {
    SCOPED_TRACE(testing::PrintToString(output));
    auto r = pickHostKey(output);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().text, "没有获取到 SSH Host Key");
  }
}

TEST(ScanHostKey, StandInScanners) {
  tempDir dir;
  const std::string bin = dir.file("bin");
  std::filesystem::create_directory(bin);
  const std::string argsFile = dir.file("args");
  struct tc {
    std::string label, body, key, error;
  };
  // A usable key wins over the exit status, since the scanner can fail on one connection after
  // printing a key from another. Without a key, status 0 gives the plain "no host key" message,
  // and a non-zero status gives the failure text with the trimmed stderr in parentheses, or no
  // parentheses when stderr is blank. The percent-sign case checks that stderr is never treated as
  // a format string: the script's printf turns `50%%w %%s` into `50%w %s`, which must appear
  // unchanged.
  const std::vector<tc> cases = {
      {"status 1 after printing a key",
       "echo 'h ssh-ed25519 AAAAkey'\necho 'h: Connection closed' >&2\nexit 1\n",
       "ssh-ed25519 AAAAkey", ""},
      {"status 0 and no output", "exit 0\n", "", "没有获取到 SSH Host Key"},
      {"status 0 with only a foreign type", "echo 'h ssh-dss AAAA'\n", "",
       "没有获取到 SSH Host Key"},
      {"status 1 with a message", "echo '  boom  ' >&2\nexit 1\n", "",
       "ssh-keyscan failed: exit status 1 (boom)" + kAdvice},
      {"status 1 with a message holding a percent sign", "printf ' 50%%w %%s\\n\\n' >&2\nexit 1\n",
       "", "ssh-keyscan failed: exit status 1 (50%w %s)" + kAdvice},
      {"status 255 with white space only", "printf ' \\n\\t' >&2\nexit 255\n", "",
       "ssh-keyscan failed: exit status 255" + kAdvice},
      {"status 2 silent", "exit 2\n", "", "ssh-keyscan failed: exit status 2" + kAdvice},
  };
  scopedEnv path("PATH", pathWithFirst(bin));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeScript(bin + "/ssh-keyscan", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " +
                                          shellQuote(argsFile) + "\n" + c.body);
    auto r = scanHostKey("web1.example", 2222);
    EXPECT_EQ(splitNUL(readFile(argsFile)),
              (strings{"-4", "-T", "10", "-p", "2222", "-t", "ed25519,ecdsa,rsa", "web1.example"}));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.key);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().text, c.error);
      // Only failures of the scanner itself wrap an inner error. The "no host key" cases come from
      // a scan that ended with status 0, so there is no exit status to carry.
      if (c.error.starts_with("ssh-keyscan failed: ")) {
        ASSERT_NE(r.error().inner, nullptr);
        EXPECT_TRUE(r.error().inner->text.starts_with("exit status "));
      }
    }
  }
}

TEST(ScanHostKey, MissingTool) {
  tempDir dir;
  std::string failure;
  {
    // The directory is empty, so no ssh-keyscan can be found through PATH. The lower-level call is
    // made first to capture its message, which the higher-level call is then compared with.
    scopedEnv path("PATH", dir.path());
    auto direct = scanHostKeys("web1", 22);
    ASSERT_FALSE(direct.status);
    failure = direct.status.error().text;
  }
  ASSERT_FALSE(failure.empty());
  // The OpenSSH client is missing, which says how to add it: nothing about
  // the server's port or firewall.
  EXPECT_TRUE(failure.starts_with("the OpenSSH client is not installed (")) << failure;
  scopedEnv path("PATH", dir.path());
  auto r = scanHostKey("web1", 22);
  ASSERT_FALSE(r);
  // Full equality shows that scanHostKey passes this error through as it is, without the
  // "ssh-keyscan failed: " prefix or the network advice. The error kind has to survive as well, so
  // that callers can tell a missing program from a failed scan.
  EXPECT_EQ(r.error().text, failure);
  EXPECT_TRUE(r.error().is(ErrorKind::missingProgram));
}

// The fixture makes a real host key and a real CA key with ssh-keygen, so the tests compare
// against OpenSSH's own output instead of fixed samples. The empty `-N` passphrase keeps
// ssh-keygen from prompting.
class NormalizeKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("ssh-keygen",
                  {"-q", "-t", "ed25519", "-N", "", "-C", "host@example", "-f", dir_.file("host")})
                  .status,
              0);
    ASSERT_EQ(
        run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "ca", "-f", dir_.file("ca")})
            .status,
        0);
    pub_ = readFile(dir_.file("host.pub"));
    std::istringstream in(pub_);
    std::string type, blob;
    in >> type >> blob;
    // The public key file reads "type blob comment". Taking only the first two fields gives the
    // canonical form that normalizeSSHKey should return.
    line_ = type + " " + blob;
  }

  // ssh-keygen names its output after its input, so signing hcert.pub writes hcert-cert.pub.
  // Copying the public key to a separate base name for each kind keeps the two certificates from
  // overwriting each other. Only `-h` makes the result a host certificate; without it the same
  // command signs a user certificate.
  std::string certificate(bool host) {
    std::string base = dir_.file(host ? "hcert" : "ucert");
    writeFile(base + ".pub", pub_);
    strings args = {"-q", "-s", dir_.file("ca"), "-I", "id", "-n", "web1"};
    if (host) args.push_back("-h");
    args.push_back(base + ".pub");
    auto r = run("ssh-keygen", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(base + "-cert.pub");
  }

  tempDir dir_;
  std::string pub_;
  std::string line_;
};

TEST_F(NormalizeKey, CanonicalLineTypeAndFingerprint) {
  auto listed = run("ssh-keygen", {"-lf", dir_.file("host.pub")});
  ASSERT_EQ(listed.status, 0);
  std::istringstream in(listed.out);
  std::string bits, fingerprint;
  in >> bits >> fingerprint;

  // All these spellings must reduce to the same line: surrounding white space and blank lines,
  // CRLF, a trailing comment, Unicode spaces, and a leading authorized_keys option such as
  // `no-pty`.
  for (const std::string& text :
       {line_, pub_, "  " + line_ + "  comment here\n\n", "\n" + line_ + "\r\n",
        "\xe3\x80\x80" + line_ + "\xc2\xa0", "no-pty " + line_}) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto r = normalizeSSHKey(text);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->line, line_);
    EXPECT_EQ(r->type, "ssh-ed25519");
    EXPECT_EQ(r->fingerprint, fingerprint);
    // The length is 7 characters for "SHA256:" plus 43 for the 32-byte digest in base64 without
    // its padding character.
    EXPECT_EQ(r->fingerprint.size(), 50u);
  }
}

TEST_F(NormalizeKey, Refusals) {
  struct tc {
    std::string label, text, message;
  };
  // Blank lines after the key are tolerated, but a later line with any text is refused, even a
  // comment or a repeat of the same key. For the broken blob, an ed25519 blob is 51 bytes, or 68
  // base64 characters. Cutting 4 leaves 64, which still decode, but to 48 bytes, so the key field
  // promises 32 bytes and holds 29. The check therefore has to look inside the blob.
  const std::vector<tc> cases = {
      {"empty", "", "invalid SSH public key"},
      {"white space", " \n\t ", "invalid SSH public key"},
      {"not a key", "hello there", "invalid SSH public key"},
      {"second line with a key", line_ + "\n" + line_, "invalid SSH public key"},
      {"second line with a comment", line_ + "\n# note", "invalid SSH public key"},
      {"empty line then text", line_ + "\n\nx", "invalid SSH public key"},
      {"key with a broken blob", line_.substr(0, line_.size() - 4), "invalid SSH public key"},
      {"user certificate", certificate(false), "SSH certificate is not a host key"},
      {"host certificate", certificate(true), "SSH certificate is not a host key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = normalizeSSHKey(c.text);
    ASSERT_FALSE(r) << r->line;
    EXPECT_EQ(r.error().text, c.message);
  }
}

// ---------------------------------------------------------------- bootstrap

const std::string kAwkwardCA =
    "ssh-ed25519 AAAAC3Nza it's $HOME `id` \"q\" 100%s %%\nsecond line\\n";
const std::string kBindingText = "0123456789abcdef0123456789abcdef";

// EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
serverBinding testBinding() {
  auto b = serverBinding::from(kBindingText);
  EXPECT_TRUE(b);
  return *b;
}

TEST(ServerBinding, OnlyLowercaseHexOfTheRightLength) {
  // The binding is placed inside single quotes in the bootstrap script and then in an sshd option
  // where % starts a token, so anything but lowercase hex could change the meaning of either. The
  // upper-case, quote and space entries are 32 characters long, so the length check alone would
  // let them through.
  const std::vector<std::string> refused = {
      "",
      "0123456789abcdef0123456789abcde",    // 31
      "0123456789abcdef0123456789abcdef0",  // 33
      "0123456789ABCDEF0123456789ABCDEF",   // upper case
      "0123456789abcdef0123456789abcde'",   // a quote
      "0123456789abcdef 123456789abcdef",   // a space
      "%u@0123456789abcdef0123456789abcd",  // an sshd token
      "0123456789abcdef0123456789abcd\n",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    auto b = serverBinding::from(text);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().is(ErrorKind::invalidInput));
  }
  EXPECT_EQ(serverBinding::from(kBindingText)->text(), kBindingText);
  auto one = serverBinding::fresh();
  auto two = serverBinding::fresh();
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(serverBinding::from(one->text())) << one->text();
  EXPECT_NE(one->text(), two->text());
}

TEST(RemoteScript, ExactBytes) {
  // The base64 comes from the system's own encoder.
  auto b64 = run("base64", {"-w0"}, {.input = kAwkwardCA});
  // `-w0` matters because base64 otherwise wraps at 76 columns. The 64-byte key text encodes to 88
  // characters, and a wrapped copy would not match the single line in the script.
  ASSERT_EQ(b64.status, 0);
  // Base64 lets any CA text sit between single quotes, as its alphabet has no quote, dollar or
  // backslash. The order of steps counts: `set -eu` stops at the first failure, both files are
  // installed before `sshd -t` checks them, and the reload comes last. In the printf format `%%u`
  // becomes `%u`, which sshd replaces with the login name, so the principals command prints
  // `user@binding`.
  const std::string expected =
      "set -eu\n"
      "ca_b64='" +
      b64.out +
      "'\n"
      "binding='" +
      kBindingText +
      "'\n"
      "tmp=\"$(mktemp)\"\n"
      "printf '%s' \"$ca_b64\" | base64 -d > \"$tmp\"\n"
      "if [ \"$(id -u)\" -eq 0 ]; then sudo_cmd=\"\"; else sudo_cmd=\"sudo\"; fi\n"
      "echo_cmd=/usr/bin/echo\n"
      "[ -x \"$echo_cmd\" ] || echo_cmd=/bin/echo\n"
      "$sudo_cmd install -d -m 755 /etc/ssh/holtwarden\n"
      "$sudo_cmd install -m 644 \"$tmp\" /etc/ssh/holtwarden/trusted_user_ca_keys\n"
      "rm -f \"$tmp\"\n"
      "conf=/etc/ssh/sshd_config.d/90-holtwarden.conf\n"
      "printf 'TrustedUserCAKeys /etc/ssh/holtwarden/trusted_user_ca_keys\\nPubkeyAuthentication "
      "yes\\n"
      "PermitTTY yes\\nAuthorizedPrincipalsCommand %s %%u@%s\\nAuthorizedPrincipalsCommandUser "
      "nobody\\n' \"$echo_cmd\" \"$binding\" | $sudo_cmd tee \"$conf\" >/dev/null\n"
      "$sudo_cmd sshd -t\n"
      "if command -v systemctl >/dev/null 2>&1; then\n"
      "  ($sudo_cmd systemctl reload ssh 2>/dev/null || $sudo_cmd systemctl reload sshd "
      "2>/dev/null || true)\n"
      "fi\n";
  const std::string script = remoteScript(kAwkwardCA, testBinding());
  EXPECT_EQ(script, expected);
  // The `\\n` pairs inside the printf format are a backslash and an n in the script, not line
  // ends, so they do not count here.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 17);

  // The embedded base64 decodes back to the key with the system's decoder.
  auto start = script.find("ca_b64='") + 8;
  auto end = script.find('\'', start);
  auto decoded = run("base64", {"-d"}, {.input = script.substr(start, end - start)});
  ASSERT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, kAwkwardCA);
}

TEST(RemoteScript, ArgumentQuoting) {
  const std::string script = remoteScript(kAwkwardCA, testBinding());
  const std::string arg = remoteScriptArgument(kAwkwardCA, testBinding());
  ASSERT_TRUE(arg.starts_with("bash -c '"));
  ASSERT_TRUE(arg.ends_with("'"));
  // A single quote cannot be escaped inside single quotes, so each one becomes `'\''`: close the
  // word, add an escaped quote, open it again.
  EXPECT_NE(arg.find("ca_b64='\\''"), std::string::npos);
  // "set -eu" has 7 characters, so the first newline follows it directly. This shows that newlines
  // travel raw inside the quoted word.
  EXPECT_EQ(arg.find('\n'), arg.find("set -eu\n") + 7);
  // A shell reading the argument's quoted word gets the script back whole.
  auto echoed = run("/bin/sh", {"-c", "printf %s " + arg.substr(8)});
  ASSERT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_EQ(echoed.out, script);
}

// A sandbox standing in for a server: the script's /etc/ssh paths point
// into a temporary directory, and PATH holds only the tools the script
// needs, with stand-ins for id, sudo, sshd and (optionally) systemctl that
// log their calls.
class RemoteScriptSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(root_.file("etc/ssh/sshd_config.d"));
    fs::create_directories(root_.file("tmp"));
    fs::create_directories(bin_);
    // Each tool is found through the test machine's own PATH and linked into the sandbox.
    // systemctl is left out on purpose: unless a test calls withSystemctl, the script's `command
    // -v systemctl` finds nothing.
    for (const char* tool : {"bash", "mktemp", "base64", "install", "rm", "tee", "cat"}) {
      auto r = run("/bin/sh", {"-c", std::string("command -v ") + tool});
      ASSERT_EQ(r.status, 0) << tool;
      std::string target = r.out.substr(0, r.out.find('\n'));
      fs::create_symlink(target, bin_ + "/" + tool);
    }
    writeScript(bin_ + "/id", "echo \"$FAKE_UID\"\n");
    writeScript(bin_ + "/sudo", "echo \"sudo $*\" >> \"$LOG\"\nexec \"$@\"\n");
    writeScript(bin_ + "/sshd", "echo \"sshd $*\" >> \"$LOG\"\nexit \"${SSHD_STATUS:-0}\"\n");
  }

  void withSystemctl() {
    // The second argument is the unit name, so the ssh and sshd reloads can be made to fail
    // separately. The line on stderr lets the tests check that the script hides reload errors.
    writeScript(
        bin_ + "/systemctl",
        "echo \"systemctl $*\" >> \"$LOG\"\n"
        "echo \"reload noise\" >&2\n"
        "case \"$2\" in ssh) exit \"${RELOAD_SSH:-0}\";; sshd) exit \"${RELOAD_SSHD:-0}\";; esac\n"
        "exit 9\n");
  }

  // Runs the argument as the remote login shell would: sh -c ARGUMENT.
  runResult runScript(const std::string& ca, std::map<std::string, std::string> env) {
    // Paths are swapped in the finished argument, so the quoting under test is what
    // remoteScriptArgument really produced. The user id defaults to 1000, which makes the script
    // choose sudo; tests for root pass FAKE_UID as 0.
    std::string arg = sandboxed(remoteScriptArgument(ca, testBinding()));
    env["PATH"] = bin_;
    env["LOG"] = log_;
    env["TMPDIR"] = root_.file("tmp");
    if (!env.contains("FAKE_UID")) env["FAKE_UID"] = "1000";
    return run("/bin/sh", {"-c", arg}, {.env = env});
  }

  // The text as the sandbox's copy of the script writes it.
  std::string sandboxed(const std::string& text) const {
    return replaceAll(text, "/etc/ssh/", root_.file("etc/ssh/"));
  }
  std::string log() const { return exists(log_) ? readFile(log_) : ""; }
  std::string caFile() const { return root_.file("etc/ssh/holtwarden/trusted_user_ca_keys"); }
  std::string dropIn() const { return root_.file("etc/ssh/sshd_config.d/90-holtwarden.conf"); }

  // root_ must stay declared before bin_ and log_, because members are initialised in declaration
  // order and both call root_.file.
  tempDir root_;
  std::string bin_ = root_.file("bin");
  std::string log_ = root_.file("log");
};

// The expected text holds /usr/bin/echo because the script falls back to /bin/echo only when the
// first is not executable on the machine running the tests. Compare it through sandboxed(), since
// the script under test writes the sandbox path.
const std::string kDropIn =
    "TrustedUserCAKeys /etc/ssh/holtwarden/trusted_user_ca_keys\nPubkeyAuthentication "
    "yes\nPermitTTY yes\nAuthorizedPrincipalsCommand /usr/bin/echo %u@" +
    kBindingText + "\nAuthorizedPrincipalsCommandUser nobody\n";

TEST_F(RemoteScriptSandbox, InstallsBothFilesThroughSudo) {
  withSystemctl();
  auto r = runScript(kAwkwardCA, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(caFile()), kAwkwardCA);
  EXPECT_EQ(fileMode(caFile()), 0644);
  EXPECT_EQ(fileMode(root_.file("etc/ssh/holtwarden")), 0755);
  EXPECT_EQ(readFile(dropIn()), sandboxed(kDropIn));
  EXPECT_TRUE(std::filesystem::is_empty(root_.file("tmp")));  // the temporary file is gone
  auto l = log();
  // The seven lines are sudo for the two installs and for tee, then a sudo line and a command line
  // each for `sshd -t` and for the ssh reload: 3 + 2 + 2.
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 7) << l;
  EXPECT_TRUE(l.starts_with("sudo install -d -m 755 ")) << l;
  EXPECT_NE(l.find("sudo tee "), std::string::npos) << l;
  EXPECT_NE(l.find("sudo sshd -t\nsshd -t\nsudo systemctl reload ssh\nsystemctl reload ssh\n"),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find("reload sshd"), std::string::npos) << l;
  EXPECT_EQ(r.err.find("reload noise"), std::string::npos);
}

TEST_F(RemoteScriptSandbox, RootRunsWithoutSudoAndKeyWithoutFinalNewline) {
  withSystemctl();
  const std::string ca = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 ca";
  auto r = runScript(ca, {{"FAKE_UID", "0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(caFile()), ca);
  // As root, sudo_cmd is empty and unquoted, so it expands to no word at all and the commands run
  // directly. An exact match of the log proves that sudo was not called.
  EXPECT_EQ(log(), "sshd -t\nsystemctl reload ssh\n");
}

TEST_F(RemoteScriptSandbox, ReloadFallbacks) {
  struct tc {
    std::string ssh, sshd, log;
  };
  withSystemctl();
  // When the ssh unit fails to reload, sshd is tried. The second case fails both, and `|| true`
  // still gives status 0, because a failed reload is not meant to fail the bootstrap.
  const std::vector<tc> cases = {
      {"1", "0", "sshd -t\nsystemctl reload ssh\nsystemctl reload sshd\n"},
      {"1", "5", "sshd -t\nsystemctl reload ssh\nsystemctl reload sshd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssh + "/" + c.sshd);
    std::filesystem::remove(log_);
    auto r =
        runScript(kAwkwardCA, {{"FAKE_UID", "0"}, {"RELOAD_SSH", c.ssh}, {"RELOAD_SSHD", c.sshd}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(RemoteScriptSandbox, WithoutSystemctlNothingIsReloaded) {
  auto r = runScript(kAwkwardCA, {{"FAKE_UID", "0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log(), "sshd -t\n");
  EXPECT_EQ(readFile(caFile()), kAwkwardCA);
  EXPECT_EQ(readFile(dropIn()), sandboxed(kDropIn));
}

TEST_F(RemoteScriptSandbox, FailedConfigurationTestStopsBeforeReload) {
  withSystemctl();
  auto r = runScript(kAwkwardCA, {{"SSHD_STATUS", "3"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(readFile(dropIn()), sandboxed(kDropIn));
  EXPECT_EQ(readFile(caFile()), kAwkwardCA);
  EXPECT_EQ(log().find("systemctl"), std::string::npos) << log();
}

TEST_F(RemoteScriptSandbox, SecondRunReplacesTheFiles) {
  ASSERT_EQ(runScript("first key, rather long text\n", {{"FAKE_UID", "0"}}).status, 0);
  // The second key is shorter than the first, so leftover bytes would show up if the file were
  // overwritten without being truncated or replaced.
  ASSERT_EQ(runScript("second\n", {{"FAKE_UID", "0"}}).status, 0);
  EXPECT_EQ(readFile(caFile()), "second\n");
  EXPECT_EQ(readFile(dropIn()), sandboxed(kDropIn));
}

TEST(BootstrapRemote, SessionArgumentsAndStatus) {
  tempDir dir;
  const std::string argsFile = dir.file("args");
  writeScript(dir.file("ssh"), "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " +
                                   shellQuote(argsFile) + "\nexit \"${FAKE_SSH_STATUS:-0}\"\n");
  scopedEnv path("PATH", pathWithFirst(dir.path()));
  const std::string ca = "ssh-ed25519 AAAA ca's key\n";
  // `-tt` forces a terminal even when a command is given, which lets a remote sudo ask for a
  // password. The known-hosts path carries its own double quotes because ssh splits that option's
  // value at spaces, and strict checking makes ssh refuse a host key that is not in that file.
  const strings common = {"-tt", "-x",
                          "-p",  "2222",
                          "-o",  "ConnectTimeout=10",
                          "-o",  "StrictHostKeyChecking=yes",
                          "-o",  "UserKnownHostsFile=\"/tmp/kh file\""};

  auto st = bootstrapRemote("root@web1", 2222, "", ca, testBinding(), "/tmp/kh file");
  ASSERT_TRUE(st) << st.error().text;
  strings expected = common;
  // An empty identity must add no `-i` at all. The `--` ends ssh's options, so the target cannot
  // be taken for one.
  expected.insert(expected.end(), {"--", "root@web1", remoteScriptArgument(ca, testBinding())});
  EXPECT_EQ(splitNUL(readFile(argsFile)), expected);

  st = bootstrapRemote("root@web1", 2222, "/home/u/.ssh/id ed", ca, testBinding(), "/tmp/kh file");
  ASSERT_TRUE(st) << st.error().text;
  expected = common;
  // Unlike the known-hosts path, the identity path needs no inner quotes: it is an argument of its
  // own, and its space reaches ssh unchanged.
  expected.insert(expected.end(), {"-i", "/home/u/.ssh/id ed", "--", "root@web1",
                                   remoteScriptArgument(ca, testBinding())});
  EXPECT_EQ(splitNUL(readFile(argsFile)), expected);

  {
    scopedEnv status("FAKE_SSH_STATUS", "3");
    st = bootstrapRemote("root@web1", 2222, "", ca, testBinding(), "/tmp/kh file");
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "exit status 3");
}

}  // namespace
}  // namespace holt::test
