// holt.exe end to end under wine: its own profile directory (USERPROFILE
// with a space and Chinese letters), a scripted manager on 127.0.0.1 and
// stand-ins for the OpenSSH tools and rundll32.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/escape.h"
#include "manager/records.h"
#include "openssh/sshconfig.h"
#include "openssh/tools.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/sshkey.h"
#include "support/text.h"
#include "testlib/common.h"
#include "winlib.h"

namespace holt::wintest {
namespace {

using holt::test::makeServer;

// The approved pairing status in login() hands this to holt, which must send it back as the Bearer
// value when it fetches the server list.
constexpr const char* token = "tok-w1nd0ws-4711";

// Reads a key file from the directory that HOLT_KEY_FIXTURES names at build time.
std::string fixture(const std::string& name) {
  return readFile(std::string(HOLT_KEY_FIXTURES) + "\\" + name);
}

// A manager answering "METHOD TARGET" from a table (404 otherwise) and
// recording the request lines.
class routedManager {
 public:
  routedManager()
      : server_([this](const std::string& req) -> scriptedReply {
          // Cuts the request at its second space: "GET /api/servers HTTP/1.1" has spaces at 3 and
          // 16, which leaves "GET /api/servers". A query string stays part of the target.
          std::string line = req.substr(0, req.find(' ', req.find(' ') + 1));
          // Held until the reply is built, because route() and lines() touch the same tables from
          // the test's side.
          std::lock_guard lock(mu_);
          // Recorded before the lookup, so a request that ends in 404 is listed too.
          lines_.push_back(line);
          auto it = routes_.find(line);
          if (it == routes_.end()) return {rawReply("404 Not Found", R"({"error":"no route"})")};
          // A reply may carry the binding the request sent, as a manager's
          // record of a new server does.
          std::string body = it->second.second;
          const std::string marker = "{{binding}}";
          // The marker is replaced in a copy of the body, so the stored route keeps it and can
          // serve a later request with another binding. The first marker found is the one
          // replaced.
          if (auto at = body.find(marker); at != std::string::npos) {
            const std::string key = "\"binding\":\"";
            // Takes the text between the quotes after the key: "binding":"b-9" gives b-9. A
            // request without the key leaves the binding empty.
            auto from = req.find(key);
            std::string binding;
            if (from != std::string::npos) {
              from += key.size();
              binding = req.substr(from, req.find('"', from) - from);
            }
            body.replace(at, marker.size(), binding);
          }
          return {rawReply(it->second.first, body, "Content-Type: application/json\r\n")};
        }) {}
  // The line must equal the request's method and target exactly. Routing the same line again
  // replaces its reply, so a test may change answers between two runs of holt.
  void route(const std::string& line, const std::string& status, const std::string& body) {
    std::lock_guard lock(mu_);
    routes_[line] = {status, body};
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string url() const { return server_.url(); }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::vector<std::string> lines_;
  // Declared last: members are built in order and destroyed in reverse, so the lock and tables its
  // reply function uses exist for the server's whole life.
  scriptedServer server_;
};

// The "-o" argument holt gives ssh for a file path.
std::string option(std::string_view keyword, const std::string& path) {
  // When sshOption gives no value, the returned text cannot match a real argument, and the failed
  // comparison shows the path.
  auto o = sshOption(keyword, path);
  return o ? *o : "unwritable " + path;
}

// status is the exit code of the program, or -1 when the run failed in some other way, for example
// because it could not be started.
struct runResult {
  int status = 0;
  std::string out, err;
};

// Runs the real holt.exe against a manager and tools that belong to the test. gtest builds a new
// fixture for each test, so the profile, routes and logged calls start afresh.
class CommandsWin : public ::testing::Test {
 protected:
  // The key pair that HOLT_STANDIN_KEY points the tools to. The private half is plain text; the
  // public half is a real key line, because the login test compares the device key with it.
  void SetUp() override {
    writeFile(keys_.file("device"), "PRIVATE KEY\n");
    writeFile(keys_.file("device.pub"), fixture("key_ed25519.pub"));
  }

  runResult holt(const std::vector<std::string>& args) { return run(holtExe(), args); }

  runResult run(const std::string& program, const std::vector<std::string>& args) {
    processSpec spec;
    spec.program = program;
    spec.args = args;
    // With no input to read, a prompt in the program cannot hold up the test. Output and errors
    // are captured apart, since the tests compare them separately.
    spec.in = streamMode::null;
    spec.out = streamMode::capture;
    spec.err = streamMode::capture;
    auto r = runProcess(spec);
    runResult out{0, std::move(r.out), std::move(r.err)};
    if (!r.status) {
      // A non-zero exit arrives as an error text: "exit status 3" loses its first 12 characters
      // and gives 3. Other errors become -1, which no test takes for a normal failure with status
      // 1.
      const std::string& t = r.status.error().text;
      out.status = t.starts_with("exit status ") ? std::stoi(t.substr(12)) : -1;
    }
    return out;
  }

  // The profile directory holt.exe runs with.
  std::string profile() const { return profile_.empty() ? home_.path() : profile_; }
  // Sets both the path the expectations are built from and the variable holt.exe inherits. Call it
  // before login(), or the state files land in the previous profile.
  void useProfile(const std::string& dir) {
    profile_ = dir;
    setEnv("USERPROFILE", dir.c_str());
  }

  // Worked out anew at each call, so it follows useProfile(). An empty name gives the state
  // directory itself.
  std::string state(const std::string& name = "") const {
    std::string dir = profile() + "\\.holtwarden";
    return name.empty() ? dir : dir + "\\" + name;
  }

  // Pairs the device and leaves holt with a config, a key and a known_hosts file for the commands
  // that follow. Callers wrap it in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT in a helper
  // returns from the helper and not from the test. inventory_ must hold two servers, as the
  // expected text counts them.
  void login() {
    pairingStart start{"p-1", "WXYZ-1234", 0, "http://approve.example/pair?c=WXYZ-1234"};
    manager_.route("POST /api/pairings/start", "201 Created", encodeJSON(start));
    // The first status request already finds the approval, so login does not have to sit out the
    // waiting time.
    manager_.route("GET /api/pairings/status?id=p-1", "200 OK",
                   encodeJSON(pairingStatus{"approved", "dev-42", token}));
    // The inventory is encoded at this point; a test that wants other servers has to change
    // inventory_ before calling login().
    manager_.route("GET /api/servers", "200 OK", encodeJSON(inventory_));
    auto r = holt({"login", "--server", manager_.url(), "--name", "李雷的 laptop"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string want =
        "请在浏览器中批准设备 \"李雷的 laptop\"。\n"
        "配对码：WXYZ-1234\n"
        "审批地址：http://approve.example/pair?c=WXYZ-1234\n"
        "等待审批…\n"
        "设备已注册：dev-42\n"
        "配置已保存到 " +
        state("config.json") +
        "\n"
        "已同步 2 台服务器和 Host Identity。\n";
    EXPECT_EQ(r.out, want);
    // The waiting note goes to the error stream, which keeps it out of the messages compared
    // above.
    EXPECT_EQ(r.err, "(waiting up to 120 s for the approval)\n");
  }

  tempDir home_;
  tempDir keys_;
  std::string profile_;
  // These two read paths from home_ and keys_, so they must stay declared after them.
  scopedEnv profileEnv_{"USERPROFILE", home_.path().c_str()};
  scopedEnv key_{"HOLT_STANDIN_KEY", keys_.file("device").c_str()};
  // ssh-keyscan and ssh answer for hosts that need not exist, and rundll32 takes the place of
  // opening a browser.
  standins tools_{{"ssh", "ssh-keygen", "ssh-keyscan", "rundll32"}};
  routedManager manager_;
  // One server on the default port and one on 2222, because known_hosts writes the two
  // differently.
  std::vector<server> inventory_ = {
      makeServer("web1", "203.0.113.7", 22, "root", {"web", "prod"}, "US-CA"),
      makeServer("db", "db.example", 2222, "pg", {"db"}, "EU-DE")};
};

// A certificate reply that runs for one hour from now, in seconds since the epoch. The fixture's
// text is sent as it is; the principal becomes part of the name of the file holt stores, as in
// web1-root-cert.pub.
certificate testCertificate(const std::string& principal) {
  certificate cert;
  cert.Certificate = fixture("key_ed25519-cert.pub");
  cert.Serial = 7;
  cert.IssuedAt = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  cert.ExpiresAt = cert.IssuedAt + 3600;
  cert.Principal = principal;
  return cert;
}

// cmd.exe's carets, as the renewal line writes them.
std::string carets(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The caret makes cmd.exe take an operator as text: "(x86) & co" becomes "^(x86^) ^& co".
    // Going byte by byte does not harm Chinese letters, since the bytes of a multi-byte UTF-8
    // character are all outside ASCII.
    if (std::string_view("&|<>()^").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

TEST_F(CommandsWin, LoginWithApprovalThenInventoryViews) {
  ASSERT_NO_FATAL_FAILURE(login());
  // The key pair came from ssh-keygen; the browser from rundll32, detached.
  auto calls = tools_.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "ssh-keygen");
  EXPECT_EQ(readFile(state("device_ed25519.pub")), fixture("key_ed25519.pub"));
  // Nothing waits for the detached rundll32, so its call may be logged after holt has ended. The
  // loop allows 200 * 50 ms, about 10 s, and stops as soon as the second call appears.
  for (int i = 0; i < 200 && tools_.calls().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  calls = tools_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler",
                                                "http://approve.example/pair?c=WXYZ-1234"}));
  // ssh looks up a host on port 22 by its bare name and on another port as [host]:port; the
  // entries must have that form or the pinned keys would not be found.
  EXPECT_EQ(readFile(state("known_hosts")), "203.0.113.7 " + inventory_[0].HostKey +
                                                "\n[db.example]:2222 " + inventory_[1].HostKey +
                                                "\n");
  auto requests = manager_.requests();
  // Pairing start, pairing status and the server list. The token exists only after the second, so
  // the third is the one that must carry it.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].find("Authorization: Bearer " + std::string(token) + "\r\n"),
            std::string::npos);

  auto ls = holt({"ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  // Padded columns are joined by one space, and the tags come last without padding, so the lines
  // have no trailing blanks.
  EXPECT_EQ(ls.out, padRight("NAME", 20) + " " + padRight("ADDRESS", 28) + " " +
                        padRight("USER", 16) + " " + padRight("REGION", 12) + " TAGS\n" +
                        padRight("web1", 20) + " " + padRight("203.0.113.7:22", 28) + " " +
                        padRight("root", 16) + " " + padRight("US-CA", 12) + " web,prod\n" +
                        padRight("db", 20) + " " + padRight("db.example:2222", 28) + " " +
                        padRight("pg", 16) + " " + padRight("EU-DE", 12) + " db\n");

  // The upper-case word has to match the tag prod of web1, which shows that the search covers tags
  // and ignores case.
  auto find = holt({"find", "PROD"});
  ASSERT_EQ(find.status, 0) << find.err;
  EXPECT_NE(find.out.find("web1"), std::string::npos) << find.out;
  EXPECT_EQ(find.out.find("db.example"), std::string::npos) << find.out;

  manager_.route("GET /api/servers/web1", "200 OK", encodeJSON(inventory_[0]));
  auto info = holt({"info", "web1"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("web, prod"), std::string::npos) << info.out;

  auto sync = holt({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(sync.out.find("2"), std::string::npos) << sync.out;

  auto exported = holt({"export", "ssh-config"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string config = readFile(profile() + "\\.ssh\\config.d\\holtwarden");
  EXPECT_NE(config.find("Host web1\n"), std::string::npos) << config;
  // The expected value is built with the same quoting function, because the profile path holds a
  // space.
  auto known = sshConfigValue("UserKnownHostsFile", state("known_hosts"));
  ASSERT_TRUE(known);
  EXPECT_NE(config.find("UserKnownHostsFile " + *known + "\n"), std::string::npos) << config;

  manager_.route("GET /api/status", "200 OK", "{}");
  auto doctor = holt({"doctor"});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(doctor.out, "本地配置: " + manager_.url() + "\n设备私钥: OK\nssh: " + tools_.dir() +
                            "\\ssh.exe\nssh-keygen: " + tools_.dir() +
                            "\\ssh-keygen.exe\nssh-keyscan: " + tools_.dir() +
                            "\\ssh-keyscan.exe\nControl Plane: OK\n服务器清单: 2 台\n");
}

TEST_F(CommandsWin, ProfileMissingIsTheWindowsError) {
  // A null value removes the variable for the rest of this test, overriding the one the fixture
  // has set.
  scopedEnv none("USERPROFILE", nullptr);
  auto r = holt({"ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "holt: %userprofile% is not defined\n");
}

TEST_F(CommandsWin, SSHAndAddWithStandInTools) {
  ASSERT_NO_FATAL_FAILURE(login());
  certificate cert;
  cert.Certificate = fixture("key_ed25519-cert.pub");
  cert.Serial = 7;
  cert.IssuedAt = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  cert.ExpiresAt = cert.IssuedAt + 3600;
  cert.Principal = "root";
  manager_.route("GET /api/servers/web1", "200 OK", encodeJSON(inventory_[0]));
  manager_.route("POST /api/certificates", "201 Created", encodeJSON(cert));
  manager_.route("POST /api/servers/web1/connected", "204 No Content", "");

  // A word with a space and a trailing empty word must reach ssh as separate arguments, neither
  // split nor dropped.
  auto r = holt({"ssh", "web1", "--", "echo", "两个 词", ""});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto calls = tools_.calls();
  // Refers into calls, so it is valid only until calls is assigned again for the add command
  // below.
  const auto& ssh = calls.back();
  // StrictHostKeyChecking=yes makes ssh refuse a host that is not in holt's own known_hosts, where
  // it might otherwise ask. The "--" ends the options, so the destination cannot be taken for one.
  const std::vector<std::string> want = {
      "ssh",
      "-p",
      "22",
      "-o",
      "IdentitiesOnly=yes",
      "-o",
      "StrictHostKeyChecking=yes",
      "-o",
      option("UserKnownHostsFile", state("known_hosts")),
      "-o",
      option("IdentityFile", state("device_ed25519")),
      "-o",
      option("CertificateFile", state("cert\\web1-root-cert.pub")),
      "--",
      "root@203.0.113.7",
      "echo",
      "两个 词",
      ""};
  EXPECT_EQ(ssh, want);
  EXPECT_EQ(readFile(state("cert\\web1-root-cert.pub")), cert.Certificate);

  // add: scan, confirm with --yes, bootstrap over ssh, register, pin, probe.
  const std::string hostKey = fixture("key_ecdsa256.pub");
  tools_.reply("ssh-keyscan", "new.example " + hostKey);
  server added = makeServer("new1", "new.example", 22, "admin", {}, "");
  // The manager puts the binding from holt's own request in place of the marker, so the reply
  // describes the registration just sent.
  added.Binding = "{{binding}}";
  manager_.route("GET /api/ca/public-key", "200 OK", R"({"public_key":"ssh-ed25519 AAAACA"})");
  manager_.route("POST /api/servers/check", "204 No Content", "");
  manager_.route("POST /api/servers", "201 Created", encodeJSON(added));
  manager_.route("POST /api/servers/new1/connected", "204 No Content", "");
  auto add = holt({"add", "admin@new.example", "--name", "new1", "--yes"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_TRUE(add.out.ends_with("已纳管 new1，可执行：holt ssh new1\n")) << add.out;
  calls = tools_.calls();
  ASSERT_GE(calls.size(), 3u);
  const auto& probe = calls.back();
  // Counted from the end, because the log also holds the calls of login and of the first ssh: the
  // probe is last and the bootstrap comes just before it.
  const auto& bootstrap = calls[calls.size() - 2];
  EXPECT_EQ(bootstrap[0], "ssh");
  EXPECT_EQ(probe[0], "ssh");
  // The bootstrap's temporary known-hosts file is gone.
  std::string tempKnown;
  for (const auto& a : bootstrap) {
    // "UserKnownHostsFile=" is 19 characters long; the rest is the path. If no argument matches,
    // the path stays empty and the next assertion stops the test.
    if (a.starts_with("UserKnownHostsFile=")) tempKnown = a.substr(19);
  }
  ASSERT_NE(tempKnown.find("holtwarden-known-"), std::string::npos);
  EXPECT_FALSE(exists(tempKnown));
  // Looks for the first 40 characters of the key line, so what stands at its end does not matter
  // here.
  EXPECT_NE(readFile(state("known_hosts"))
                .find("new.example " + std::string(trimSpace(hostKey)).substr(0, 40)),
            std::string::npos);
}

// What holt says when the OpenSSH client of Windows is missing.
std::string openSSHMissing(const std::string& tool) {
  // Comes without "holt: " and without a newline, so that a caller can put the failing step in
  // front, as login does with "generate device key: ".
  return "the OpenSSH client is not installed (exec: \"" + tool +
         "\": executable file not found in %PATH%); add the optional feature \"OpenSSH "
         "Client\" of Windows: in Settings → System → Optional features, or in PowerShell run "
         "as administrator: Add-WindowsCapability -Online -Name OpenSSH.Client~~~~0.0.1.0";
}

// Without the OpenSSH client every command that starts one of its tools
// ends with one line naming the optional feature, exit status 1; doctor
// lists the file each tool runs from and stops at the first missing one.
TEST_F(CommandsWin, MissingOpenSSHClientNamesTheOptionalFeature) {
  standins browserOnly{{"rundll32"}};
  {
    // Hides the fixture's OpenSSH tools until the end of this block; the login() after it needs
    // them again. The test also relies on the system's OpenSSH directory lacking these tools,
    // since that place is tried before PATH.
    scopedEnv path("PATH", browserOnly.dir().c_str());
    pairingStart start{"p-1", "WXYZ-1234", 0, "http://approve.example/pair?c=WXYZ-1234"};
    manager_.route("POST /api/pairings/start", "201 Created", encodeJSON(start));
    auto r = holt({"login", "--server", manager_.url(), "--no-browser"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "holt: generate device key: " + openSSHMissing("ssh-keygen") + "\n");
  }

  ASSERT_NO_FATAL_FAILURE(login());
  // From here to the end of the test the tools are gone, but the state written by login() remains.
  scopedEnv path("PATH", browserOnly.dir().c_str());
  auto doctor = holt({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  // The checks that passed before the missing tool are still printed; the error itself goes to the
  // other stream.
  EXPECT_EQ(doctor.out, "本地配置: " + manager_.url() + "\n设备私钥: OK\n");
  EXPECT_EQ(doctor.err, "holt: " + openSSHMissing("ssh") + "\n");

  // With the server and certificate requests answered, the missing program is what is left to make
  // ssh fail.
  manager_.route("GET /api/servers/web1", "200 OK", encodeJSON(inventory_[0]));
  manager_.route("POST /api/certificates", "201 Created", encodeJSON(testCertificate("root")));
  auto ssh = holt({"ssh", "web1", "--", "true"});
  EXPECT_EQ(ssh.status, 1);
  EXPECT_EQ(ssh.err, "holt: " + openSSHMissing("ssh") + "\n");

  // Not a matter of the server's port or firewall.
  auto add = holt({"add", "admin@new.example", "--name", "new1", "--yes"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "holt: " + openSSHMissing("ssh-keyscan") + "\n");
}

// The system's own OpenSSH (%SystemRoot%\System32\OpenSSH) runs even when
// another build comes first on PATH. A tool name no other test uses, so
// the system directory holds nothing another test could meet.
TEST(OpenSSHWin, SystemBuildIsPreferredToPath) {
  const std::string tool = "holt-probe-tool";
  const std::string sysDir = systemOpenSSHDirectory();
  // Stops before anything is created if the directory is not the expected one, since the test
  // writes a program into it.
  ASSERT_TRUE(sysDir.ends_with("\\OpenSSH")) << sysDir;
  standins onPath{{tool}};
  // While the system directory lacks the tool, toolProgram leaves the bare name for PATH to
  // resolve, whereas locateTool gives the full path of the file.
  EXPECT_EQ(toolProgram(tool), tool);
  auto found = locateTool(tool);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, onPath.dir() + "\\" + tool + ".exe");

  if (!exists(sysDir)) makeDir(sysDir);
  const std::string system = sysDir + "\\" + tool + ".exe";
  copyFile(programDir() + "\\standin.exe", system);
  // The copy on PATH is still there, so this shows the order of preference and also that an
  // earlier answer is not reused.
  EXPECT_EQ(toolProgram(tool), system);
  found = locateTool(tool);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, system);
  // The copy on PATH gone, the tool still runs: from the system directory.
  EXPECT_TRUE(removeFile(onPath.dir() + "\\" + tool + ".exe"));
  processSpec spec{.program = tool, .args = {"x"}, .in = streamMode::null};
  auto ran = runTool(spec);
  EXPECT_TRUE(ran.status) << (ran.status ? "" : ran.status.error().text);
  auto calls = onPath.calls();
  // The program started from the system directory still logs to the list of onPath, so the one
  // call seen here is that run.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{tool, "x"}));
  // A copy left behind would be found first by the next run and break its check that the bare name
  // is returned. The directory itself stays.
  EXPECT_TRUE(removeFile(system));
}

// The renewal lines run as OpenSSH for Windows runs a Match exec command:
// the text between the quotes handed to _wsystem (cmd.exe /c), here by the
// relay's --system mode. holt.exe lies in a directory whose name holds a
// space, Chinese letters and cmd.exe's operators.
TEST_F(CommandsWin, RenewalLinesRunUnderCmd) {
  ASSERT_NO_FATAL_FAILURE(login());
  tempDir install;
  const std::string dir = install.file("工具 (x86) & co");
  makeDir(dir);
  const std::string copy = dir + "\\holt.exe";
  copyFile(holtExe(), copy);
  // The export runs from the copy because the renewal line names the directory of the program that
  // wrote it.
  auto exported = run(copy, {"export", "ssh-config", "--renew"});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  const std::string config = readFile(profile() + "\\.ssh\\config.d\\holtwarden");
  // The command sits inside double quotes in the ssh config, so the path is written with carets
  // and no quotes of its own. Changing directory first lets the program be named as .\holt.exe,
  // and /d covers a change of drive. The && is left bare because here it is meant as an operator.
  // NUL on both sides keeps the command away from ssh's input and output.
  const std::string command = "cd /d " + carets(dir) + "&& .\\holt.exe cert web1 <NUL >NUL";
  EXPECT_NE(config.find("Match originalhost web1 exec \"" + command + "\"\n"), std::string::npos)
      << config;
  auto certFile = sshConfigValue("CertificateFile", state("cert\\web1-root-cert.pub"));
  ASSERT_TRUE(certFile);
  EXPECT_NE(config.find("  CertificateFile " + *certFile + "\n"), std::string::npos) << config;

  // The program the line starts, replaced by the stand-in that logs its
  // arguments and answers from a script.
  copyFile(programDir() + "\\standin.exe", copy);
  struct {
    // Match exec decides by whether the exit status is zero, so success and a failure such as 3
    // must both pass through cmd.exe unchanged.
    int exit;
  } cases[] = {{0}, {3}};
  for (const auto& c : cases) {
    tools_.reply("holt", "a path that must not reach ssh's output\n", "", c.exit);
    auto r = run(relayExe(), {"--system", command});
    EXPECT_EQ(r.status, c.exit) << r.err;
    EXPECT_EQ(r.out, "");
    auto calls = tools_.calls();
    ASSERT_FALSE(calls.empty());
    // The redirections are consumed by cmd.exe and do not show up as arguments.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"holt", "cert", "web1"}));
  }
}

// A profile whose name holds an apostrophe, C:\users\O'Brien, with holt.exe
// in it too: the renewal lines are written (the state directory never
// stands in the exec text; CertificateFile is quoted) and the exec text
// runs under cmd.exe as OpenSSH for Windows runs it.
TEST_F(CommandsWin, RenewalLinesInAnApostropheProfile) {
  const std::string obrien = "C:\\users\\O'Brien";
  // The profile needs this exact name, so it is a fixed directory that outlives the test. A second
  // run may find it, and the bin directory in it, already made.
  if (!exists(obrien)) makeDir(obrien);
  useProfile(obrien);
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string bin = obrien + "\\bin";
  if (!exists(bin)) makeDir(bin);
  const std::string copy = bin + "\\holt.exe";
  copyFile(holtExe(), copy);
  auto exported = run(copy, {"export", "ssh-config", "--renew"});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  EXPECT_EQ(exported.err, "");
  const std::string config = readFile(profile() + "\\.ssh\\config.d\\holtwarden");
  // No carets are needed: the path holds no operator, and an apostrophe is an ordinary character
  // to cmd.exe.
  const std::string command = "cd /d " + bin + "&& .\\holt.exe cert web1 <NUL >NUL";
  EXPECT_NE(config.find("Match originalhost web1 exec \"" + command + "\"\n"), std::string::npos)
      << config;
  auto certFile = sshConfigValue("CertificateFile", state("cert\\web1-root-cert.pub"));
  ASSERT_TRUE(certFile);
  // Makes sure the value compared next really contains the apostrophe, so the check covers the
  // case the test is named for.
  EXPECT_NE(certFile->find("O'Brien"), std::string::npos) << *certFile;
  EXPECT_NE(config.find("  CertificateFile " + *certFile + "\n"), std::string::npos) << config;

  copyFile(programDir() + "\\standin.exe", copy);
  tools_.reply("holt", "", "", 0);
  auto r = run(relayExe(), {"--system", command});
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = tools_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"holt", "cert", "web1"}));
}

// The daily commands with a profile of more than 300 characters holding
// spaces and Chinese letters, and a server with a Chinese name: logout
// removes every certificate file.
TEST_F(CommandsWin, DailyCommandsInALongUnicodeProfile) {
  std::string longProfile = home_.path();
  while (longProfile.size() < 300) {
    // Each round adds one directory and makes it at once, so the parent exists when the next level
    // is created.
    longProfile += "\\很长的 profile 目录";
    makeDir(longProfile);
  }
  useProfile(longProfile);
  // Replaced before login(), which encodes the inventory, and kept at two entries to suit its
  // expected text.
  inventory_[1] = makeServer("数据库", "db.example", 2222, "pg", {"db"}, "EU-DE");
  ASSERT_NO_FATAL_FAILURE(login());

  manager_.route("GET /api/servers/web1", "200 OK", encodeJSON(inventory_[0]));
  // The route must equal the target holt sends, so the path for the Chinese name is built by
  // endpoint::server and not typed by hand.
  manager_.route("GET " + endpoint::server("数据库"), "200 OK", encodeJSON(inventory_[1]));
  manager_.route("POST /api/certificates", "201 Created", encodeJSON(testCertificate("root")));
  manager_.route("POST /api/servers/web1/connected", "204 No Content", "");
  auto ssh = holt({"ssh", "web1", "--", "true"});
  ASSERT_EQ(ssh.status, 0) << ssh.out << ssh.err;
  auto cert = holt({"cert", "数据库"});
  ASSERT_EQ(cert.status, 0) << cert.out << cert.err;
  // The cert command prints the path of the certificate file; the line end is trimmed before the
  // file is looked up.
  EXPECT_TRUE(exists(std::string(trimSpace(cert.out)))) << cert.out;
  EXPECT_NE(cert.out.find("数据库"), std::string::npos) << cert.out;
  auto exported = holt({"export", "ssh-config", "--renew"});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  EXPECT_NE(readFile(profile() + "\\.ssh\\config.d\\holtwarden").find("Host 数据库\n"),
            std::string::npos);

  tools_.reply("ssh-keyscan", "new.example " + fixture("key_ecdsa256.pub"));
  server added = makeServer("new1", "new.example", 22, "admin", {}, "");
  added.Binding = "{{binding}}";
  manager_.route("GET /api/ca/public-key", "200 OK", R"({"public_key":"ssh-ed25519 AAAACA"})");
  manager_.route("POST /api/servers/check", "204 No Content", "");
  manager_.route("POST /api/servers", "201 Created", encodeJSON(added));
  manager_.route("POST /api/servers/new1/connected", "204 No Content", "");
  auto add = holt({"add", "admin@new.example", "--name", "new1", "--yes"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;

  // A certificate file the cache no longer names goes too.
  writeFile(state("cert\\old-root-cert.pub"), "old");
  auto certs = entries(state("cert"));
  // The count is taken from the directory and later compared with the number logout reports. At
  // least three are expected: one for web1, one for the Chinese name and the file planted above.
  size_t named = 0;
  for (const auto& f : certs) named += f.ends_with("-cert.pub") ? 1 : 0;
  ASSERT_GE(named, 3u) << ::testing::PrintToString(certs);
  auto logout = holt({"logout"});
  ASSERT_EQ(logout.status, 0) << logout.out << logout.err;
  EXPECT_EQ(logout.out, "logged out; " + std::to_string(named) +
                            " certificate file(s) removed; the device key stays in " +
                            state("device_ed25519") + "\n");
  // Other files may stay in the directory; the test asks only that no certificate file is left.
  for (const auto& f : entries(state("cert"))) {
    EXPECT_FALSE(f.ends_with("-cert.pub")) << f;
  }
}

}  // namespace
}  // namespace holt::wintest
