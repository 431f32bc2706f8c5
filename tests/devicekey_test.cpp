// The device key pair, with the real ssh-keygen. Stand-in scripts first on
// PATH record the runs or play a failing tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "state/devicekey.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Calls ensureDeviceKey directly and checks the key files, the tool runs and the errors it leaves.
// Most tests put a script named ssh-keygen in bin and point PATH there, which has to happen before
// the call. This function searches fixed directories instead of PATH, so the tests and the
// recording script still reach the real tool while PATH is changed. It returns an empty string
// when there is none, and the fixture then skips its tests. What happens depends on which files
// exist: no private key means generation, a missing public key means derivation, and both present
// means no run.
std::string realKeygen() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/ssh-keygen";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A stand-in ssh-keygen that logs each run's arguments and hands over to the
// real tool.
void recordingKeygen(const tempDir& bin, const std::string& log) {
  // Each argument is written with a "|" after it and each run ends its line, so -y -f KEY is
  // logged as "-y|-f|KEY|" and an empty argument shows as "||". The exec uses the absolute path; a
  // bare name would find this script again through PATH.
  writeScript(bin.file("ssh-keygen"), "printf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log +
                                          "'\nexec '" + realKeygen() + "' \"$@\"\n");
}

// Nanoseconds make a quick rewrite with the same content visible. The seconds are widened to 64
// bits before multiplying: 2 s and 5 ns give 2000000005. A failed stat gives -1, so two missing
// files would compare as equal.
int64_t mtimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Gives the public key line that belongs to a private key, with its comment and final newline. It
// starts the real tool by path, so it adds nothing to the log of runs.
std::string derive(const std::string& key) {
  auto r = run(realKeygen(), {"-y", "-f", key});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Keys and scripts live in separate directories, so a test's tool files never mix with the key
// files it checks. The path members are built from state and bin and must stay declared after
// them, as members are initialised in declaration order.
class DeviceKey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (realKeygen().empty()) GTEST_SKIP() << "ssh-keygen is not installed";
  }
  tempDir state;
  tempDir bin;
  std::string priv = state.file("device_ed25519");
  std::string pub = state.file("device_ed25519.pub");
  std::string log = bin.file("runs");
};

TEST(DeviceKeyComment, Table) {
  struct tc {
    std::string name, want;
  };
  // White space is trimmed at both ends first, then each space or tab becomes one dash without
  // merging runs: "  my laptop\t2 " gives "my-laptop-2" and "a  b" gives "a--b". A name with
  // nothing left becomes "device".
  for (const auto& c : std::vector<tc>{
           {"  my laptop\t2 ", "holtwarden-my-laptop-2"},
           {"a  b", "holtwarden-a--b"},
           {"", "holtwarden-device"},
           {" \t \n", "holtwarden-device"},
           {"\xE3\x80\x80", "holtwarden-device"},  // U+3000 is white space too
           {"work-pc", "holtwarden-work-pc"},
           {"caf\xC3\xA9 \xE7\x94\xB5\xE8\x84\x91",
            "holtwarden-caf\xC3\xA9-\xE7\x94\xB5\xE8\x84\x91"},
           {"a\t\tb c", "holtwarden-a--b-c"},
           {"a\nb", "holtwarden-a\nb"},  // only spaces and tabs are replaced
       }) {
    EXPECT_EQ(deviceKeyComment(c.name), c.want) << c.name;
  }
}

TEST_F(DeviceKey, GeneratesPairWithComment) {
  recordingKeygen(bin, log);
  scopedEnv p("PATH", pathWithFirst(bin.path()));
  ASSERT_TRUE(ensureDeviceKey(priv, pub, " my  laptop "));
  // One run only: key generation writes the public key file itself.
  EXPECT_EQ(readFile(log), "-t|ed25519|-f|" + priv + "|-N||-C|holtwarden-my--laptop|\n");
  EXPECT_EQ(fileMode(priv), 0600);
  std::string line = readFile(pub);
  EXPECT_TRUE(line.starts_with("ssh-ed25519 AAAA")) << line;
  EXPECT_TRUE(line.ends_with(" holtwarden-my--laptop\n")) << line;
  // Shows that the two files are a pair and that the comment is stored in the private key as well.
  EXPECT_EQ(derive(priv), line);
}

TEST_F(DeviceKey, LostPrivateKeyGetsNewPair) {
  // A public key alone cannot be used to log in, so its presence must not prevent generation.
  writeFile(pub, "ssh-ed25519 AAAAstale old-key\n", 0644);
  recordingKeygen(bin, log);
  scopedEnv p("PATH", pathWithFirst(bin.path()));
  ASSERT_TRUE(ensureDeviceKey(priv, pub, ""));
  EXPECT_EQ(readFile(log), "-t|ed25519|-f|" + priv + "|-N||-C|holtwarden-device|\n");
  std::string line = readFile(pub);
  EXPECT_TRUE(line.ends_with(" holtwarden-device\n")) << line;
  EXPECT_EQ(line, derive(priv));  // the new key's line, the stale one is gone
}

TEST_F(DeviceKey, BothPresentRunsNothing) {
  ASSERT_EQ(run(realKeygen(), {"-q", "-t", "ed25519", "-f", priv, "-N", "", "-C", "old"}).status,
            0);
  // Text that is no key and an unusual mode make any rewrite, repair or chmod show up below.
  writeFile(pub, "kept as it is, not compared\n", 0640);
  const std::string privBefore = readFile(priv);
  // Taken after the last write to either file; the chmod that follows does not alter modification
  // times.
  const int64_t privTime = mtimeNanos(priv), pubTime = mtimeNanos(pub);
  ::chmod(priv.c_str(), 0640);

  recordingKeygen(bin, log);
  scopedEnv p("PATH", pathWithFirst(bin.path()));
  ASSERT_TRUE(ensureDeviceKey(priv, pub, "other name"));
  // The script creates the log on its first run, so a missing log means the tool was not started.
  EXPECT_FALSE(exists(log));
  EXPECT_EQ(readFile(priv), privBefore);
  EXPECT_EQ(readFile(pub), "kept as it is, not compared\n");
  EXPECT_EQ(mtimeNanos(priv), privTime);
  EXPECT_EQ(mtimeNanos(pub), pubTime);
  EXPECT_EQ(fileMode(priv), 0640);  // an existing key is used unchanged
  EXPECT_EQ(fileMode(pub), 0640);
}

TEST_F(DeviceKey, DerivesMissingPublicKey) {
  ASSERT_EQ(
      run(realKeygen(), {"-q", "-t", "ed25519", "-f", priv, "-N", "", "-C", "holtwarden-x"}).status,
      0);
  ::unlink(pub.c_str());
  recordingKeygen(bin, log);
  {
    scopedEnv p("PATH", pathWithFirst(bin.path()));
    ASSERT_TRUE(ensureDeviceKey(priv, pub, "ignored"));
  }
  // The name passed in does not appear: derivation takes the comment from the private key, here
  // holtwarden-x.
  EXPECT_EQ(readFile(log), "-y|-f|" + priv + "|\n");
  // The tool's output already ends in a newline and the stored file has one more, hence the two at
  // the end.
  const std::string want = derive(priv) + "\n";
  EXPECT_EQ(readFile(pub), want);
  EXPECT_TRUE(want.ends_with(" holtwarden-x\n\n")) << want;
  EXPECT_EQ(fileMode(pub), 0644);
}

TEST_F(DeviceKey, ToolFailures) {
  // Writes to both streams before failing, so the exact comparisons below would catch either text
  // leaking into the error.
  writeScript(bin.file("ssh-keygen"),
              "echo 'keygen: something broke' >&2\necho 'partial output'\nexit 3\n");
  scopedEnv p("PATH", pathWithFirst(bin.path()));

  auto gen = ensureDeviceKey(priv, pub, "");
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().text, "generate device key: exit status 3");
  // The outer text adds the step that failed, while the inner error keeps the bare cause.
  ASSERT_TRUE(gen.error().inner);
  EXPECT_EQ(gen.error().inner->text, "exit status 3");
  EXPECT_FALSE(exists(priv));
  EXPECT_FALSE(exists(pub));

  // The private key exists: only derivation runs, and its messages stay out
  // of the error.
  writeFile(priv, "not really a key", 0600);
  auto der = ensureDeviceKey(priv, pub, "");
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().text, "derive device public key: exit status 3");
  // The script did print "partial output", and none of it may be stored as a public key.
  EXPECT_FALSE(exists(pub));
}

TEST_F(DeviceKey, ToolMissing) {
  scopedEnv p("PATH", bin.path());  // no ssh-keygen anywhere on PATH
  auto r = ensureDeviceKey(priv, pub, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("generate device key: ")) << r.error().text;
  // A cause must follow the prefix; its wording is left open.
  EXPECT_NE(r.error().text, "generate device key: ");
  EXPECT_FALSE(exists(priv));
}

TEST_F(DeviceKey, LookupFailuresComeBackUnchanged) {
  // A symbolic link loop fails the lookup other than by absence, for root too.
  ASSERT_EQ(::symlink(priv.c_str(), priv.c_str()), 0);
  recordingKeygen(bin, log);
  scopedEnv p("PATH", pathWithFirst(bin.path()));
  auto r = ensureDeviceKey(priv, pub, "");
  ASSERT_FALSE(r);
  // No "generate device key: " in front: a lookup that fails is not treated as a missing key, so
  // generation is never tried.
  EXPECT_EQ(r.error().text, "stat " + priv + ": Too many levels of symbolic links");
  EXPECT_FALSE(exists(log));
  EXPECT_FALSE(exists(pub));

  ::unlink(priv.c_str());
  writeFile(priv, "present", 0600);
  // With a readable private key in place, the lookup gets as far as the public one.
  ASSERT_EQ(::symlink(pub.c_str(), pub.c_str()), 0);
  auto rp = ensureDeviceKey(priv, pub, "");
  ASSERT_FALSE(rp);
  EXPECT_EQ(rp.error().text, "stat " + pub + ": Too many levels of symbolic links");
  EXPECT_FALSE(exists(log));
}

TEST_F(DeviceKey, PublicKeyWriteErrorComesBackUnchanged) {
  ASSERT_EQ(run(realKeygen(), {"-q", "-t", "ed25519", "-f", priv, "-N", "", "-C", "c"}).status, 0);
  // The missing directory makes this path look like an absent public key, so derivation runs and
  // succeeds, and the failure comes from writing the file.
  std::string elsewhere = state.file("missing-dir/device_ed25519.pub");
  auto r = ensureDeviceKey(priv, elsewhere, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + elsewhere + ": No such file or directory");
}

}  // namespace
}  // namespace holt::test
