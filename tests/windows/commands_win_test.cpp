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

#include "manager/records.h"
#include "platform/process.h"
#include "support/text.h"
#include "winlib.h"

namespace holt::wintest {
namespace {

constexpr const char* token = "tok-w1nd0ws-4711";

std::string fixture(const std::string& name) {
  return readFile(std::string(HOLT_KEY_FIXTURES) + "\\" + name);
}

// A manager answering "METHOD TARGET" from a table (404 otherwise) and
// recording the request lines.
class routedManager {
 public:
  routedManager()
      : server_([this](const std::string& req) -> scriptedReply {
          std::string line = req.substr(0, req.find(' ', req.find(' ') + 1));
          std::lock_guard lock(mu_);
          lines_.push_back(line);
          auto it = routes_.find(line);
          if (it == routes_.end()) return {rawReply("404 Not Found", R"({"error":"no route"})")};
          return {rawReply(it->second.first, it->second.second,
                           "Content-Type: application/json\r\n")};
        }) {}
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
  scriptedServer server_;
};

struct runResult {
  int status = 0;
  std::string out, err;
};

server makeServer(std::string name, std::string host, int64_t port, std::string user,
                  std::vector<std::string> tags, std::string region) {
  server s;
  s.ID = "id-" + name;
  s.Name = std::move(name);
  s.Hostname = std::move(host);
  s.Port = port;
  s.DefaultUser = std::move(user);
  s.Tags = std::move(tags);
  s.Region = std::move(region);
  s.HostKeyAlgorithm = "ssh-ed25519";
  s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + s.ID;
  s.HostKeyFingerprint = "SHA256:fp-" + s.ID;
  return s;
}

class CommandsWin : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(keys_.file("device"), "PRIVATE KEY\n");
    writeFile(keys_.file("device.pub"), fixture("key_ed25519.pub"));
  }

  runResult holt(const std::vector<std::string>& args) {
    processSpec spec;
    spec.program = holtExe();
    spec.args = args;
    spec.in = streamMode::null;
    spec.out = streamMode::capture;
    spec.err = streamMode::capture;
    auto r = runProcess(spec);
    runResult out{0, std::move(r.out), std::move(r.err)};
    if (!r.status) {
      const std::string& t = r.status.error().text;
      out.status = t.starts_with("exit status ") ? std::stoi(t.substr(12)) : -1;
    }
    return out;
  }

  std::string state(const std::string& name = "") const {
    std::string dir = home_.path() + "\\.holtwarden";
    return name.empty() ? dir : dir + "\\" + name;
  }

  void login() {
    pairingStart start{"p-1", "WXYZ-1234", 0, "http://approve.example/pair?c=WXYZ-1234"};
    manager_.route("POST /api/pairings/start", "201 Created", encodeJSON(start));
    manager_.route("GET /api/pairings/status?id=p-1", "200 OK",
                   encodeJSON(pairingStatus{"approved", "dev-42", token}));
    manager_.route("GET /api/servers", "200 OK", encodeJSON(inventory_));
    auto r = holt({"login", "--server", manager_.url(), "--name", "李雷的 laptop"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string want =
        "请在浏览器中批准设备 \"李雷的 laptop\"。\n"
        "配对码：WXYZ-1234\n"
        "审批地址：http://approve.example/pair?c=WXYZ-1234\n"
        "等待审批…\n"
        "设备已注册：dev-42\n"
        "配置已保存到 " + state("config.json") + "\n"
        "已同步 2 台服务器和 Host Identity。\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }

  tempDir home_;
  tempDir keys_;
  scopedEnv profile_{"USERPROFILE", home_.path().c_str()};
  scopedEnv key_{"HOLT_STANDIN_KEY", keys_.file("device").c_str()};
  standins tools_{{"ssh", "ssh-keygen", "ssh-keyscan", "rundll32"}};
  routedManager manager_;
  std::vector<server> inventory_ = {
      makeServer("web1", "203.0.113.7", 22, "root", {"web", "prod"}, "US-CA"),
      makeServer("db", "db.example", 2222, "pg", {"db"}, "EU-DE")};
};

TEST_F(CommandsWin, LoginWithApprovalThenInventoryViews) {
  ASSERT_NO_FATAL_FAILURE(login());
  // The key pair came from ssh-keygen; the browser from rundll32, detached.
  auto calls = tools_.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "ssh-keygen");
  EXPECT_EQ(readFile(state("device_ed25519.pub")), fixture("key_ed25519.pub"));
  for (int i = 0; i < 200 && tools_.calls().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  calls = tools_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler",
                                                "http://approve.example/pair?c=WXYZ-1234"}));
  EXPECT_EQ(readFile(state("known_hosts")),
            "203.0.113.7 " + inventory_[0].HostKey + "\n[db.example]:2222 " +
                inventory_[1].HostKey + "\n");
  auto requests = manager_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].find("Authorization: Bearer " + std::string(token) + "\r\n"),
            std::string::npos);

  auto ls = holt({"ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, padRight("NAME", 20) + " " + padRight("ADDRESS", 28) + " " +
                        padRight("USER", 16) + " " + padRight("REGION", 12) + " TAGS\n" +
                        padRight("web1", 20) + " " + padRight("203.0.113.7:22", 28) + " " +
                        padRight("root", 16) + " " + padRight("US-CA", 12) + " web,prod\n" +
                        padRight("db", 20) + " " + padRight("db.example:2222", 28) + " " +
                        padRight("pg", 16) + " " + padRight("EU-DE", 12) + " db\n");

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
  const std::string config = readFile(home_.path() + "\\.ssh\\config.d\\holtwarden");
  EXPECT_NE(config.find("Host web1\n"), std::string::npos) << config;
  EXPECT_NE(config.find(state("known_hosts")), std::string::npos) << config;

  manager_.route("GET /api/status", "200 OK", "{}");
  auto doctor = holt({"doctor"});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(doctor.out, "本地配置: " + manager_.url() +
                            "\n设备私钥: OK\nControl Plane: OK\n服务器清单: 2 台\n");
}

TEST_F(CommandsWin, ProfileMissingIsTheWindowsError) {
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

  auto r = holt({"ssh", "web1", "--", "echo", "两个 词", ""});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto calls = tools_.calls();
  const auto& ssh = calls.back();
  const std::vector<std::string> want = {
      "ssh", "-p", "22", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes",
      "-o", "UserKnownHostsFile=" + state("known_hosts"),
      "-o", "IdentityFile=" + state("device_ed25519"),
      "-o", "CertificateFile=" + state("cert\\web1-root-cert.pub"),
      "--", "root@203.0.113.7", "echo", "两个 词", ""};
  EXPECT_EQ(ssh, want);
  EXPECT_EQ(readFile(state("cert\\web1-root-cert.pub")), cert.Certificate);

  // add: scan, confirm with --yes, bootstrap over ssh, register, pin, probe.
  const std::string hostKey = fixture("key_ecdsa256.pub");
  tools_.reply("ssh-keyscan", "new.example " + hostKey);
  server added = makeServer("new1", "new.example", 22, "admin", {}, "");
  manager_.route("GET /api/ca/public-key", "200 OK", R"({"public_key":"ssh-ed25519 AAAACA"})");
  manager_.route("POST /api/servers", "201 Created", encodeJSON(added));
  manager_.route("POST /api/servers/new1/connected", "204 No Content", "");
  auto add = holt({"add", "admin@new.example", "--name", "new1", "--yes"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_TRUE(add.out.ends_with("已纳管 new1，可执行：holt ssh new1\n")) << add.out;
  calls = tools_.calls();
  ASSERT_GE(calls.size(), 3u);
  const auto& probe = calls.back();
  const auto& bootstrap = calls[calls.size() - 2];
  EXPECT_EQ(bootstrap[0], "ssh");
  EXPECT_EQ(probe[0], "ssh");
  // The bootstrap's temporary known-hosts file is gone.
  std::string tempKnown;
  for (const auto& a : bootstrap) {
    if (a.starts_with("UserKnownHostsFile=")) tempKnown = a.substr(19);
  }
  ASSERT_NE(tempKnown.find("holtwarden-known-"), std::string::npos);
  EXPECT_FALSE(exists(tempKnown));
  EXPECT_NE(readFile(state("known_hosts")).find("new.example " + std::string(trimSpace(hostKey)).substr(0, 40)),
            std::string::npos);
}

}  // namespace
}  // namespace holt::wintest
