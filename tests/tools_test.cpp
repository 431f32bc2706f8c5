// The OpenSSH tool invocations: exact argument lists, and the operations
// run against the real ssh-keygen or, where a tool must misbehave, a stand-in
// script first on PATH that records how it was called.
#include "openssh/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testlib/checked_record.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

using args = std::vector<std::string>;

// Whole lists are compared, so order and empty arguments matter. The "" after -N is an empty
// passphrase, which keeps ssh-keygen from asking for one. The parentheses around args{...} stop
// the macro from splitting at the commas inside the braces.
TEST(ToolArguments, KeyGenerationDerivationAndScan) {
  EXPECT_EQ(keyGenerationArgs("/h/.holtwarden/device_ed25519", "holt@laptop"),
            (args{"-t", "ed25519", "-f", "/h/.holtwarden/device_ed25519", "-N", "", "-C",
                  "holt@laptop"}));
  EXPECT_EQ(keyGenerationArgs("k", ""), (args{"-t", "ed25519", "-f", "k", "-N", "", "-C", ""}));
  EXPECT_EQ(publicKeyDerivationArgs("/k"), (args{"-y", "-f", "/k"}));
  EXPECT_EQ(hostKeyScanArgs("web1.example", 22),
            (args{"-4", "-T", "10", "-p", "22", "-t", "ed25519,ecdsa,rsa", "web1.example"}));
  EXPECT_EQ(hostKeyScanArgs("10.0.0.1", 65535),
            (args{"-4", "-T", "10", "-p", "65535", "-t", "ed25519,ecdsa,rsa", "10.0.0.1"}));
}

TEST(ToolArguments, BootstrapSession) {
  // -tt forces a terminal even when standard input is not one. The identity is the only varying
  // part: with an empty path, -i is left out altogether. The "--" ends the options, so a target
  // starting with a dash cannot be taken for one.
  const args common = {"-tt", "-x",
                       "-p",  "2222",
                       "-o",  "ConnectTimeout=10",
                       "-o",  "StrictHostKeyChecking=yes",
                       "-o",  "UserKnownHostsFile=/tmp/kh"};
  args withIdentity = common;
  withIdentity.insert(withIdentity.end(), {"-i", "/id", "--", "root@web1", "bash -c 'x'"});
  args without = common;
  without.insert(without.end(), {"--", "root@web1", "bash -c 'x'"});
  EXPECT_EQ(bootstrapSessionArgs(2222, "/tmp/kh", "/id", "root@web1", "bash -c 'x'").value(),
            withIdentity);
  EXPECT_EQ(bootstrapSessionArgs(2222, "/tmp/kh", "", "root@web1", "bash -c 'x'").value(), without);
}

TEST(ToolArguments, CertificateSessionForms) {
  const args common = {"-p", "22",
                       "-o", "IdentitiesOnly=yes",
                       "-o", "StrictHostKeyChecking=yes",
                       "-o", "UserKnownHostsFile=/s/known_hosts",
                       "-o", "IdentityFile=/s/key",
                       "-o", "CertificateFile=/s/cert/web1-cert.pub"};
  struct tc {
    sessionForm form;
    args words;
    args tail;
  };
  // Only the command form uses the words, each passed on as its own argument, including "a b" and
  // the empty one. The interactive form drops them and asks for a terminal; the probe form always
  // runs "true".
  const tc cases[] = {
      {sessionForm::interactive, {}, {"-tt", "--", "u@h"}},
      {sessionForm::interactive, {"ignored"}, {"-tt", "--", "u@h"}},
      {sessionForm::command, {"uptime", "-a"}, {"--", "u@h", "uptime", "-a"}},
      {sessionForm::command, {"echo", "a b", ""}, {"--", "u@h", "echo", "a b", ""}},
      {sessionForm::probe, {}, {"--", "u@h", "true"}},
      {sessionForm::probe, {"uptime"}, {"--", "u@h", "true"}},
  };
  for (const auto& c : cases) {
    args want = common;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(certificateSessionArgs(checkedRecord("u", "h", 22), "/s/known_hosts", "/s/key",
                                     "/s/cert/web1-cert.pub", c.form, c.words)
                  .value(),
              want);
  }
}

// Runs the installed ssh-keygen, so the exit statuses and the key format checked here are its own.
TEST(ToolOperations, RealKeyGenerationAndDerivation) {
  tempDir dir;
  const std::string key = dir.file("device_ed25519");
  ASSERT_TRUE(generateKey(key, "holt test"));
  // ssh refuses a private key that others can read.
  EXPECT_EQ(fileMode(key), 0600);
  auto pub = derivePublicKey(key);
  ASSERT_TRUE(pub.status) << pub.status.error().text;
  EXPECT_TRUE(pub.out.starts_with("ssh-ed25519 AAAA")) << pub.out;
  EXPECT_TRUE(pub.out.ends_with("\n"));
  // A second generation would have to overwrite: ssh-keygen asks, reads end
  // of file from the null device and fails.
  auto again = generateKey(key, "holt test");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "exit status 1");

  // An absent key gives status 255, unlike the 1 of the refused overwrite, and the tool's message
  // is still delivered in err.
  auto missing = derivePublicKey(dir.file("absent"));
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().text, "exit status 255");
  EXPECT_EQ(missing.out, "");
  EXPECT_FALSE(missing.err.empty());
}

// Stand-in tools that record their arguments, one per line, and where their
// standard input comes from.
class ToolStandIn : public ::testing::Test {
 protected:
  // Recording comes before body, so an "exit 1" in body cannot prevent it. $$ is the script's own
  // process, so the link shows the script's standard input and not that of readlink. Each call
  // overwrites the files, so only the last one can be read back.
  void tool(const std::string& name, const std::string& body) {
    writeScript(bin_.file(name), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                     bin_.file("args") + "\nreadlink /proc/$$/fd/0 > " +
                                     bin_.file("stdin") + "\n" + body);
  }
  // Splits at newlines: "-N\n\n-C\n" gives "-N", "" and "-C", so empty arguments survive, while an
  // argument containing a newline would come back as two.
  args recordedArgs() const {
    args out;
    std::string text = readFile(bin_.file("args"));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  std::string recordedStdin() const { return readFile(bin_.file("stdin")); }

 private:
  // The order of these two members matters: path_ is initialised from bin_, and destruction in
  // reverse order restores PATH before the directory is removed.
  tempDir bin_;
  scopedEnv path_{"PATH", pathWithFirst(bin_.path())};
};

TEST_F(ToolStandIn, ScanCapturesBothStreamsEvenOnFailure) {
  tool("ssh-keyscan", "echo 'web1 ssh-ed25519 AAAA'\necho '# web1:22 SSH-2.0-Test' >&2\nexit 1\n");
  auto r = scanHostKeys("web1", 2200);
  EXPECT_EQ(recordedArgs(), hostKeyScanArgs("web1", 2200));
  EXPECT_EQ(recordedStdin(), "/dev/null\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "exit status 1");
  EXPECT_EQ(r.out, "web1 ssh-ed25519 AAAA\n");
  EXPECT_EQ(r.err, "# web1:22 SSH-2.0-Test\n");
}

TEST_F(ToolStandIn, BootstrapSessionPassesStatusThrough) {
  tool("ssh", "exit 255\n");
  // The shell quoting must arrive untouched as a single argument; any extra round of shell parsing
  // on the way would change the recorded line.
  const std::string script = "bash -c 'echo '\\''hi'\\'''";
  auto st = runBootstrapSession(22, "/tmp/kh", "", "root@web1", script);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "exit status 255");
  // The wanted list comes from the builder, whose exact output the ToolArguments tests check; here
  // it matters that the list reaches the program unchanged.
  EXPECT_EQ(recordedArgs(), bootstrapSessionArgs(22, "/tmp/kh", "", "root@web1", script).value());
}

TEST_F(ToolStandIn, KeyGenerationReadsFromTheNullDevice) {
  // No key is written, yet generateKey succeeds: it goes by the tool's exit status.
  tool("ssh-keygen", "exit 0\n");
  ASSERT_TRUE(generateKey("/k", "c"));
  EXPECT_EQ(recordedArgs(), keyGenerationArgs("/k", "c"));
  EXPECT_EQ(recordedStdin(), "/dev/null\n");
}

TEST(ToolOperations, MissingToolIsNotAnExitStatus) {
  tempDir empty;
  // PATH holds a single empty directory, so neither tool can be found.
  scopedEnv noTools("PATH", empty.path());
  auto r = scanHostKeys("web1", 22);
  auto g = generateKey("/k", "c");
  ASSERT_FALSE(r.status);
  // Separates a tool that never ran from one that ran and failed.
  EXPECT_FALSE(r.started);
  // The error names the OpenSSH client and how to install it.
  const std::string advice =
      "); install it: on Debian and Ubuntu the package openssh-client (sudo apt install "
      "openssh-client)";
  // The advice begins with the bracket that closes "(exec: ...", so the text must be joined in
  // this order.
  EXPECT_EQ(r.status.error().text,
            "the OpenSSH client is not installed (exec: \"ssh-keyscan\": executable file not "
            "found in $PATH" +
                advice);
  // The kind lets a caller recognise this case without comparing message text.
  EXPECT_TRUE(r.status.error().is(ErrorKind::missingProgram));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text,
            "the OpenSSH client is not installed (exec: \"ssh-keygen\": executable file not "
            "found in $PATH" +
                advice);
  EXPECT_TRUE(g.error().is(ErrorKind::missingProgram));
}

}  // namespace
}  // namespace holt::test
