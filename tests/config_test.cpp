// config.json: the exact bytes written, the reading rules, and loading and
// saving under a temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "state/config.h"
#include "state/paths.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Points HOME at a temporary directory for one test and restores it.
class tempHome {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string stateDir() const { return dir_.path() + "/.holtwarden"; }
  std::string configFile() const { return stateDir() + "/config.json"; }
  // The result of mkdir is ignored because the directory may already exist, as it does when a test
  // calls this repeatedly or has set its own directory mode.
  void writeConfig(const std::string& data, int mode = 0600) const {
    ::mkdir(stateDir().c_str(), 0700);
    writeFile(configFile(), data, mode);
  }
  // Sorted because directory iteration has no fixed order. Dot files are included, so a leftover
  // .config.json.tmp- file makes a comparison with just config.json fail. The state directory has
  // to exist, or the iterator throws.
  std::vector<std::string> stateEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(stateDir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Has to stay above home_: members are initialised in declaration order, and home_ needs this
  // path. Destruction runs the other way, so HOME is restored before the directory goes.
  tempDir dir_;
  scopedEnv home_{"HOME", dir_.path()};
};

// A config with the five plain members set and no certificates. The private key path is mere text
// here; no such file is created.
cliConfig paired() {
  cliConfig c;
  c.ManagerURL = "https://manager.example/base";
  c.DeviceID = "dev_01";
  c.DeviceToken = "tok_secret";
  c.PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK holtwarden-device";
  c.PrivateKey = "/h/.holtwarden/device_ed25519";
  return c;
}

TEST(ConfigPaths, SixPathsUnderHome) {
  tempHome home;
  auto p = paths();
  ASSERT_TRUE(p) << p.error().text;
  const std::string s = home.path() + "/.holtwarden";
  EXPECT_EQ(p->stateDir, s);
  EXPECT_EQ(p->configFile, s + "/config.json");
  EXPECT_EQ(p->privateKey, s + "/device_ed25519");
  EXPECT_EQ(p->publicKey, s + "/device_ed25519.pub");
  EXPECT_EQ(p->certDir, s + "/cert");
  EXPECT_EQ(p->knownHosts, s + "/known_hosts");
  EXPECT_FALSE(exists(s));  // computing creates nothing

  // A home with a trailing separator and "." elements is normalised.
  scopedEnv dotted("HOME", home.path() + "/./");
  // The "/./" at the end of HOME must not show up in the result, so the path equals the one
  // computed from the plain directory.
  EXPECT_EQ(paths().value().configFile, s + "/config.json");
}

// Compares whole texts, so indentation, member order and the final newline are all part of the
// format. The five plain members are written even when empty, while "certificates" is left out
// when there are none.
TEST(ConfigEncode, ExactBytes) {
  struct tc {
    std::string name;
    cliConfig cfg;
    std::string want;
  };
  // web2 is added before db1, yet db1 is expected first: the order comes from the names, not from
  // insertion.
  cliConfig withCerts = paired();
  withCerts.Certs["web2"] = {"/h/.holtwarden/cert/web2-cert.pub", "deploy", 1700000600};
  withCerts.Certs["db1"] = {"/h/.holtwarden/cert/db1-cert.pub", "root", 1700000000};
  // Besides quotes, backslashes and control characters, the encoder escapes &, <, > and the line
  // separators U+2028 and U+2029, in names of certificates as well as in values.
  cliConfig escapes;
  escapes.ManagerURL = "https://m.example/?a=1&b=<2>";
  escapes.DeviceID = "line\u2028para\u2029end";
  escapes.DeviceToken = "quote\" back\\slash\ttab\nnl";
  escapes.Certs["a<b"] = {"p&q", "", -5};

  for (const auto& c : std::vector<tc>{
           {"empty", cliConfig{},
            "{\n"
            "  \"manager_url\": \"\",\n"
            "  \"device_id\": \"\",\n"
            "  \"device_token\": \"\",\n"
            "  \"public_key\": \"\",\n"
            "  \"private_key\": \"\"\n"
            "}\n"},
           {"paired without certificates", paired(),
            "{\n"
            "  \"manager_url\": \"https://manager.example/base\",\n"
            "  \"device_id\": \"dev_01\",\n"
            "  \"device_token\": \"tok_secret\",\n"
            "  \"public_key\": \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK holtwarden-device\",\n"
            "  \"private_key\": \"/h/.holtwarden/device_ed25519\"\n"
            "}\n"},
           {"certificates in byte order of names", withCerts,
            "{\n"
            "  \"manager_url\": \"https://manager.example/base\",\n"
            "  \"device_id\": \"dev_01\",\n"
            "  \"device_token\": \"tok_secret\",\n"
            "  \"public_key\": \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK holtwarden-device\",\n"
            "  \"private_key\": \"/h/.holtwarden/device_ed25519\",\n"
            "  \"certificates\": {\n"
            "    \"db1\": {\n"
            "      \"path\": \"/h/.holtwarden/cert/db1-cert.pub\",\n"
            "      \"principal\": \"root\",\n"
            "      \"expires_at\": 1700000000\n"
            "    },\n"
            "    \"web2\": {\n"
            "      \"path\": \"/h/.holtwarden/cert/web2-cert.pub\",\n"
            "      \"principal\": \"deploy\",\n"
            "      \"expires_at\": 1700000600\n"
            "    }\n"
            "  }\n"
            "}\n"},
           {"escapes", escapes,
            "{\n"
            "  \"manager_url\": \"https://m.example/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"device_id\": \"line\\u2028para\\u2029end\",\n"
            "  \"device_token\": \"quote\\\" back\\\\slash\\ttab\\nnl\",\n"
            "  \"public_key\": \"\",\n"
            "  \"private_key\": \"\",\n"
            "  \"certificates\": {\n"
            "    \"a\\u003cb\": {\n"
            "      \"path\": \"p\\u0026q\",\n"
            "      \"principal\": \"\",\n"
            "      \"expires_at\": -5\n"
            "    }\n"
            "  }\n"
            "}\n"},
       }) {
    EXPECT_EQ(encodeCLIConfig(c.cfg), c.want) << c.name;
  }
}

TEST(ConfigEncode, RoundTrip) {
  cliConfig c = paired();
  // Mixes characters the encoder escapes, a raw control byte and, as the last three bytes, one
  // non-ASCII UTF-8 character, so both escaping and plain copying have to be undone exactly.
  c.DeviceToken = "a<b>&c\u2028\u2029\"\\\x01 \xE4\xB8\xAD";
  // The extreme values would change if the number passed through a floating-point type on the way,
  // since a double cannot hold INT64_MAX exactly.
  c.Certs["web1"] = {"/p/web1", "ubuntu", INT64_MAX};
  c.Certs["web0"] = {"/p/web0", "root", INT64_MIN};
  // An empty server name with a default entry is still an entry and must not vanish on the way
  // back.
  c.Certs[""] = {};
  auto back = decodeCLIConfig(encodeCLIConfig(c));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, c);
}

TEST(ConfigDecode, ReadingRules) {
  // Unknown members are ignored, keys match exactly or without regard to
  // ASCII case, null leaves a field empty.
  auto r = decodeCLIConfig(R"({
    "Manager_URL": "https://m",
    "DEVICE_ID": "d1",
    "device_token": null,
    "unknown": {"nested": [1, 2, 3]},
    "Certificates": {
      "web1": {"PATH": "/c/web1", "Principal": "root", "Expires_At": 42, "extra": true},
      "web2": null
    }
  })");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->ManagerURL, "https://m");
  EXPECT_EQ(r->DeviceID, "d1");
  EXPECT_EQ(r->DeviceToken, "");
  ASSERT_EQ(r->Certs.size(), 2u);
  EXPECT_EQ(r->Certs["web1"], (certCache{"/c/web1", "root", 42}));
  // A null entry keeps its name and yields a default certCache, which is why the size above is 2
  // and not 1.
  EXPECT_EQ(r->Certs["web2"], certCache{});

  // Names of servers are map keys: their case is kept as written.
  auto names = decodeCLIConfig(R"({"certificates": {"Web1": {}, "web1": {"expires_at": 1}}})");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->Certs.size(), 2u);

  // Keys that only look alike are not folded onto a field.
  auto near = decodeCLIConfig(R"({"device-id": "x", "deviceid": "y", "device_id ": "z"})");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->DeviceID, "");
}

// A bare null counts as an empty configuration, whereas empty text is an error, as the failure
// table below shows.
TEST(ConfigDecode, EmptyForms) {
  for (std::string text :
       {"{}", R"({"certificates": null})", R"({"certificates": {}})", "null", " \n{ }\n"}) {
    auto r = decodeCLIConfig(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text;
    EXPECT_EQ(*r, cliConfig{}) << text;
  }
}

// Messages use the field's own spelling, not the file's: "Device_Token" is reported as
// "device_token". Fields inside a certificate appear without their path, while an entry of the
// wrong type is named "certificates.w". Numbers written as 42.0 or 1e3 are refused although their
// values are whole. 9223372036854775808 is INT64_MAX + 1, the first value out of range.
TEST(ConfigDecode, Failures) {
  struct tc {
    std::string text, error;
  };
  for (const auto& c : std::vector<tc>{
           {"", "json: unexpected end of JSON input"},
           {" \n", "json: unexpected end of JSON input"},
           {R"({"manager_url": 1})",
            R"(json: cannot decode number into "manager_url" of type string)"},
           {R"({"Device_Token": true})",
            R"(json: cannot decode boolean into "device_token" of type string)"},
           {R"({"public_key": {}})",
            R"(json: cannot decode object into "public_key" of type string)"},
           {R"({"certificates": []})",
            R"(json: cannot decode array into "certificates" of type object)"},
           {R"({"certificates": "db1"})",
            R"(json: cannot decode string into "certificates" of type object)"},
           {R"({"certificates": {"w": "x"}})",
            R"(json: cannot decode string into "certificates.w" of type object)"},
           {R"({"certificates": {"w": {"expires_at": "42"}}})",
            R"(json: cannot decode string into "expires_at" of type integer)"},
           {R"({"certificates": {"w": {"expires_at": 42.0}}})",
            R"(json: number 42.0 is not an integer for "expires_at")"},
           {R"({"certificates": {"w": {"expires_at": 1e3}}})",
            R"(json: number 1000.0 is not an integer for "expires_at")"},
           {R"({"certificates": {"w": {"expires_at": 9223372036854775808}}})",
            R"(json: number 9223372036854775808 is out of range for "expires_at" of type integer)"},
           {R"({"certificates": {"w": {"path": 5}}})",
            R"(json: cannot decode number into "path" of type string)"},
           {"[]", "json: cannot decode array into configuration"},
           {R"("text")", "json: cannot decode string into configuration"},
       }) {
    auto r = decodeCLIConfig(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  // Syntax errors carry the reader's text; only their presence is fixed.
  for (std::string text : {"{", R"({"manager_url": "x",})", "{} trailing", "{'a': 1}",
                           R"({"certificates": {"w": {"expires_at": 99999999999999999999999}}})"}) {
    auto r = decodeCLIConfig(text);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().text.empty()) << text;
  }
  // Limits of the integer range are accepted.
  auto lim = decodeCLIConfig(
      R"({"certificates": {"a": {"expires_at": 9223372036854775807}, "b": {"expires_at": -9223372036854775808}}})");
  // Both ends of the int64 range are read exactly; one step above the upper end is a failure in
  // the table above.
  ASSERT_TRUE(lim) << lim.error().text;
  EXPECT_EQ(lim->Certs["a"].ExpiresAt, INT64_MAX);
  EXPECT_EQ(lim->Certs["b"].ExpiresAt, INT64_MIN);
}

// A missing file is the normal state before the first save, so it loads as an empty config and not
// as an error.
TEST(ConfigLoad, MissingStateDirIsEmptyAndCreatesNothing) {
  tempHome home;
  auto r = loadCLIConfig();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->config, cliConfig{});
  EXPECT_TRUE(r->config.Certs.empty());
  // The path is filled in even though no file exists there.
  EXPECT_EQ(r->path, home.configFile());
  EXPECT_FALSE(exists(home.stateDir()));

  // A state directory without config.json: the same.
  ::mkdir(home.stateDir().c_str(), 0700);
  auto again = loadCLIConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config, cliConfig{});
  EXPECT_TRUE(home.stateEntries().empty());
}

TEST(ConfigLoad, FileForms) {
  tempHome home;
  home.writeConfig("{}");
  auto r = loadCLIConfig();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->config, cliConfig{});

  home.writeConfig(R"({"manager_url": "https://m", "certificates": null})");
  r = loadCLIConfig();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->config.ManagerURL, "https://m");
  EXPECT_TRUE(r->config.Certs.empty());
}

TEST(ConfigLoad, UnparsableFileFailsAndIsKept) {
  tempHome home;
  for (std::string text : {"", "{\"manager_url\": ", R"({"device_id": 7})"}) {
    home.writeConfig(text);
    auto r = loadCLIConfig();
    ASSERT_FALSE(r) << text;
    // Decoding the same text directly gives the reader's message, so the expected error is built
    // from it instead of being repeated here. loadCLIConfig puts "invalid" and the path in front
    // and keeps the original error as inner.
    auto reader = decodeCLIConfig(text);
    ASSERT_FALSE(reader);
    EXPECT_EQ(r.error().text, "invalid " + home.configFile() + ": " + reader.error().text);
    ASSERT_TRUE(r.error().inner);
    EXPECT_EQ(r.error().inner->text, reader.error().text);
    // A file that cannot be parsed may still hold a user's token, so loading must not replace or
    // empty it.
    EXPECT_EQ(readFile(home.configFile()), text);
  }
  home.writeConfig("");
  EXPECT_EQ(loadCLIConfig().error().text,
            "invalid " + home.configFile() + ": json: unexpected end of JSON input");
}

// A directory in place of config.json can be opened but not read, even by root. The error keeps
// its "read" wording and does not get the "invalid" prefix, which is for content that fails to
// parse.
TEST(ConfigLoad, ReadErrorsComeBackUnchanged) {
  tempHome home;
  ::mkdir(home.stateDir().c_str(), 0700);
  ::mkdir(home.configFile().c_str(), 0700);
  auto r = loadCLIConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "read " + home.configFile() + ": Is a directory");
}

TEST(ConfigSave, WritesStateDirAndFile) {
  tempHome home;
  cliConfig c = paired();
  c.Certs["web2"] = {"/c/web2", "deploy", 2};
  c.Certs["db1"] = {"/c/db1", "root", 1};
  ASSERT_TRUE(saveCLIConfig(c));
  EXPECT_EQ(fileMode(home.stateDir()), 0700);
  EXPECT_EQ(fileMode(home.configFile()), 0600);
  std::string saved = readFile(home.configFile());
  EXPECT_EQ(saved, encodeCLIConfig(c));
  // Exactly one newline ends the file.
  EXPECT_TRUE(saved.ends_with("}\n") && !saved.ends_with("}\n\n"));
  EXPECT_LT(saved.find("\"db1\""), saved.find("\"web2\""));
  // The listing includes dot files, so this also shows that no temporary file is left after a
  // successful save.
  EXPECT_EQ(home.stateEntries(), std::vector<std::string>{"config.json"});

  auto back = loadCLIConfig();
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->config, c);

  // Deleting the last entry drops the member; the rest stays.
  c.Certs.clear();
  ASSERT_TRUE(saveCLIConfig(c));
  EXPECT_EQ(readFile(home.configFile()).find("certificates"), std::string::npos);
  // Loading again proves that dropping the member loses nothing: a missing "certificates" reads
  // back as an empty map.
  EXPECT_EQ(loadCLIConfig().value().config, c);
}

TEST(ConfigSave, EmptyFileObjectSavesFiveMembers) {
  tempHome home;
  home.writeConfig("{}");
  auto r = loadCLIConfig();
  ASSERT_TRUE(r);
  ASSERT_TRUE(saveCLIConfig(r->config));
  EXPECT_EQ(readFile(home.configFile()),
            "{\n  \"manager_url\": \"\",\n  \"device_id\": \"\",\n  \"device_token\": \"\",\n"
            "  \"public_key\": \"\",\n  \"private_key\": \"\"\n}\n");
}

// The directory is created and then given its mode by chmod, because the umask could narrow what
// mkdir was asked for. Saving tightens the file from 0644 to 0600 but does not touch a directory
// that already exists.
TEST(ConfigSave, NarrowsModeAndKeepsStateDirMode) {
  tempHome home;
  ::mkdir(home.stateDir().c_str(), 0755);
  ::chmod(home.stateDir().c_str(), 0755);
  home.writeConfig("{}", 0644);
  ASSERT_EQ(fileMode(home.configFile()), 0644);
  ASSERT_TRUE(saveCLIConfig(paired()));
  EXPECT_EQ(fileMode(home.configFile()), 0600);
  EXPECT_EQ(fileMode(home.stateDir()), 0755);  // an existing directory is left alone
}

TEST(ConfigSave, MissingParentsAreCreated) {
  tempHome home;
  // HOME itself does not exist here, so the save has to create "not", "yet" and the state
  // directory, all with mode 0700.
  std::string deeper = home.path() + "/not/yet";
  // Nested inside the override held by home; it is destroyed first, so the two restore HOME in the
  // right order.
  scopedEnv deeperHome("HOME", deeper);
  ASSERT_TRUE(saveCLIConfig(paired()));
  EXPECT_EQ(fileMode(home.path() + "/not"), 0700);
  EXPECT_EQ(fileMode(deeper + "/.holtwarden"), 0700);
  EXPECT_EQ(fileMode(deeper + "/.holtwarden/config.json"), 0600);
}

// mkdir reports that the path exists, but what exists is no directory. The save has to notice this
// and leave the file as it was.
TEST(ConfigSave, StateDirThatIsAFileFails) {
  tempHome home;
  writeFile(home.stateDir(), "not a directory");
  auto r = saveCLIConfig(paired());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "mkdir " + home.stateDir() + ": Not a directory");
  EXPECT_EQ(readFile(home.stateDir()), "not a directory");
}

TEST(ConfigSave, ConfigThatIsADirectoryFailsAndLosesNothing) {
  tempHome home;
  ::mkdir(home.stateDir().c_str(), 0700);
  ::mkdir(home.configFile().c_str(), 0700);
  writeFile(home.configFile() + "/inside", "kept");
  auto r = saveCLIConfig(paired());
  ASSERT_FALSE(r);
  // The failure comes from rename, the last step: the new content has already been written to a
  // temporary file, and a file cannot be renamed over a directory. The listing below shows that
  // the temporary file was removed afterwards.
  EXPECT_EQ(r.error().text, "rename " + home.configFile() + ": Is a directory");
  EXPECT_EQ(home.stateEntries(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(readFile(home.configFile() + "/inside"), "kept");
}

TEST(ConfigSave, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  tempHome home;
  cliConfig old = paired();
  ASSERT_TRUE(saveCLIConfig(old));
  const std::string before = readFile(home.configFile());

  // A file-size limit below the new content makes the write fail, also for
  // root (who is not stopped by a read-only directory).
  cliConfig bigger = old;
  // A path of 4096 characters makes the new text far larger than the limit set below, which leaves
  // room for just ten bytes more than the old file.
  bigger.Certs["web1"] = {std::string(4096, 'p'), "root", 1};
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &lim), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit fails
  // with EFBIG and the save can report it.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = lim;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored right after this call, before the first assertion:
  // ASSERT_FALSE returns on failure and would otherwise leave the small limit in force for the
  // rest of the process.
  auto r = saveCLIConfig(bigger);
  ::setrlimit(RLIMIT_FSIZE, &lim);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.ends_with(": File too large")) << r.error().text;
  // The old content survives because the write that failed went to a separate file, not to
  // config.json.
  EXPECT_EQ(readFile(home.configFile()), before);
  EXPECT_EQ(home.stateEntries(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(loadCLIConfig().value().config, old);
}

TEST(ConfigSave, ReadOnlyStateDirFailsWithoutTouchingConfig) {
  tempHome home;
  ASSERT_TRUE(saveCLIConfig(paired()));
  const std::string before = readFile(home.configFile());
  ::chmod(home.path().c_str(), 0755);
  ::chmod(home.configFile().c_str(), 0644);
  ::chmod(home.stateDir().c_str(), 0555);
  // Root is not held back by mode 0555, so the save below runs unprivileged. Handing the directory
  // to uid 65534 changes nothing about writing: mode 0555 has no write bit for the owner either.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.stateDir().c_str(), 65534, 65534), 0);
  }
  // The checks run inside the callback, which reports by number: 1 means the save succeeded, 2
  // that something other than the temporary file was refused, 3 that the cause was not a
  // permission error, and 0 that all is as expected.
  int status = asUnprivileged([&] {
    auto r = saveCLIConfig(cliConfig{});
    if (r) return 1;
    // The temporary file lives in the state directory itself, so that renaming it stays within one
    // file system; creating it is therefore the step a read-only directory stops.
    if (!r.error().text.starts_with("open " + home.stateDir() + "/.config.json.tmp-")) return 2;
    if (!r.error().text.ends_with(": Permission denied")) return 3;
    return 0;
  });
  ::chmod(home.stateDir().c_str(), 0700);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(home.configFile()), before);
  // A successful save would have narrowed the mode to 0600, so 0644 shows that the file was not
  // replaced.
  EXPECT_EQ(fileMode(home.configFile()), 0644);
  EXPECT_EQ(home.stateEntries(), std::vector<std::string>{"config.json"});
}

// Both outcomes are accepted because the password database of the machine running the test may or
// may not supply a home directory. If it does, the path has to be absolute; if not, the error is
// fixed. Nothing is saved, so a real home stays untouched.
TEST(ConfigSave, NoHomeFails) {
  scopedEnv noHome("HOME", "");
  // With HOME empty the password database decides; either way nothing is
  // written relative to the working directory.
  auto p = paths();
  if (p) {
    EXPECT_TRUE(p->stateDir.starts_with("/")) << p->stateDir;
  } else {
    EXPECT_EQ(p.error().text, "$HOME is not defined");
  }
}

}  // namespace
}  // namespace holt::test
