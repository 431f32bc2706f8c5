// https to the manager through an HTTP proxy named by the environment: the
// proxy gets a CONNECT for the manager's host and port and nothing of the
// requests; no_proxy and loopback managers go direct. The rules themselves
// are table-tested on the proxy settings unit, the whole road with the holt
// binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/http_proxy.h"
#include "state/config.h"
#include "testlib/fault_support.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

const std::string kToken = "proxy-token-2b7d41c9e0";

// The variables every case starts from: none of the host's own settings.
std::map<std::string, std::string> proxyEnv(std::map<std::string, std::string> set) {
  std::map<std::string, std::string> env = {
      {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""},
      {"http_proxy", ""},  {"no_proxy", ""},    {"NO_PROXY", ""},
  };
  for (auto& [k, v] : set) env[k] = v;
  return env;
}

// A proxy that refuses every tunnel until credentials it does not know.
struct refusingProxy {
  rawServer srv{[](int fd, const std::string&, int) {
    sendAll(fd,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
            "Content-Length: 0\r\n\r\n");
  }};
  std::string address() const { return "127.0.0.1:" + std::to_string(srv.port()); }
};

TEST(Proxy, HttpsGoesThroughTheProxyWithConnectOnly) {
  refusingProxy proxy;
  loggedInHome home("https://manager.example", kToken);
  struct proxyCase {
    std::string name;
    std::map<std::string, std::string> env;
    std::string authorization;  // expected Proxy-Authorization value, "" none
  };
  const std::vector<proxyCase> cases = {
      {"https_proxy with credentials",
       {{"https_proxy", "http://ana:p%40ss@" + proxy.address()}},
       "Basic YW5hOnBAc3M="},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://" + proxy.address() + "/"}}, ""},
      {"all_proxy without a scheme", {{"all_proxy", proxy.address()}}, ""},
      {"no_proxy naming other hosts",
       {{"https_proxy", "http://" + proxy.address()},
        {"no_proxy", "other.example, xample,.manager.example.org"}},
       ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = holt({"ls"}, {.home = home.dir.path(), .env = proxyEnv(c.env), .timeoutSeconds = 60});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "holt: GET https://manager.example/api/servers: Received HTTP code 407 from proxy "
              "after CONNECT\n");
    auto heads = proxy.srv.heads();
    ASSERT_EQ(heads.size(), seen + 1);
    const std::string& head = heads.back();
    seen = heads.size();
    EXPECT_TRUE(
        head.starts_with("CONNECT manager.example:443 HTTP/1.1\r\nHost: manager.example:443\r\n"))
        << head;
    if (c.authorization.empty()) {
      EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find("\r\nProxy-Authorization: " + c.authorization + "\r\n"),
                std::string::npos)
          << head;
    }
    expectNoSecret(kToken, head, "the proxy");
    EXPECT_EQ(head.find("/api/"), std::string::npos) << head;
  }
}

TEST(Proxy, NoProxyAndLoopbackGoDirect) {
  refusingProxy proxy;
  const std::string via = "http://" + proxy.address();
  // Exempt by name: the direct attempt fails one way or another here (no
  // such host), but never at the proxy.
  loggedInHome remote("https://manager.example", kToken);
  for (const std::string exempt :
       {"manager.example", ".example", "example", "*", "x.test,MANAGER.Example",
        "manager.example:443", "*.example", "other.test:8443 *.manager.example"}) {
    SCOPED_TRACE(exempt);
    auto r = holt({"ls"}, {.home = remote.dir.path(),
                           .env = proxyEnv({{"https_proxy", via}, {"no_proxy", exempt}}),
                           .timeoutSeconds = 60});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("from proxy"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(proxy.srv.heads().empty());

  // A manager on loopback is reached directly whatever the settings say.
  rawServer manager([](int fd, const std::string&, int) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
  });
  loggedInHome local(manager.url(), kToken);
  auto r = holt({"ls"},
                {.home = local.dir.path(),
                 .env = proxyEnv({{"https_proxy", via}, {"http_proxy", via}, {"all_proxy", via}}),
                 .timeoutSeconds = 60});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(manager.heads().size(), 1u);
  EXPECT_TRUE(proxy.srv.heads().empty());
}

TEST(Proxy, UnusableSettingIsAnError) {
  loggedInHome home("https://manager.example", kToken);
  struct settingCase {
    std::string setting;
    std::string shown;  // in the error: never a password
  };
  const std::vector<settingCase> cases = {
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"https://proxy.example:3128", "https://proxy.example:3128"},
      {"http://", "http://"},
      {"https://ana:s3cret-pw@proxy.example:3128", "https://ana:***@proxy.example:3128"},
      {"socks5h://ana:pa/ss@w@proxy.example", "socks5h://ana:***@proxy.example"},
      {"http://ana:s3cret-pw@proxy.example:99999", "http://ana:***@proxy.example:99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto r = holt({"ls"}, {.home = home.dir.path(), .env = proxyEnv({{"https_proxy", c.setting}})});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "holt: GET https://manager.example/api/servers: Unsupported proxy setting \"" +
                         c.shown +
                         "\" (only http://[user:password@]host[:port] proxies are used)\n");
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

// ---- the rules, on the proxy settings unit ----------------------------------------

TEST(ProxyRules, WhichServersGoDirect) {
  struct bypassCase {
    std::string noProxy;
    std::string host;
    std::string port;
    bool direct;
  };
  const std::vector<bypassCase> cases = {
      // Loopback, whatever no_proxy says.
      {"", "localhost", "443", true},
      {"", "LocalHost", "443", true},
      {"", "127.8.9.10", "443", true},
      {"", "::1", "443", true},
      {"", "manager.localhost", "443", false},
      {"", "manager.example", "443", false},
      // Names: the name and the names under it, any letter case.
      {"*", "manager.example", "443", true},
      {"manager.example", "MANAGER.example", "443", true},
      {"example", "manager.example", "443", true},
      {".example", "example", "443", true},
      {"*.example", "manager.example", "443", true},
      {"*.example", "example", "443", true},
      {"xample", "manager.example", "443", false},
      {"manager.example.org", "manager.example", "443", false},
      {"a.test,, b.test  manager.example", "manager.example", "443", true},
      // A port limits the entry to that port.
      {"manager.example:443", "manager.example", "443", true},
      {"manager.example:18443", "manager.example", "18443", true},
      {"manager.example:18443", "manager.example", "443", false},
      {"*.example:18443", "mgr.example", "18443", true},
      {"*.example:18443", "mgr.example", "443", false},
      {"manager.example:0x1bb", "manager.example", "443", false},
      // Addresses and networks, with or without brackets and ports.
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"10.0.0.0/33", "10.1.2.3", "443", false},
      {"192.0.2.7", "192.0.2.7", "443", true},
      {"192.0.2.7:8443", "192.0.2.7", "443", false},
      {"192.0.2.0/24:443", "192.0.2.9", "443", true},
      {"fd00::/8", "fd12::1", "443", true},
      {"[fd00::/8]", "fd12::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "8443", false},
      {"2001:db8::1", "2001:db8::1", "443", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.host, c.port, c.noProxy), c.direct)
        << "no_proxy=" << c.noProxy << " host=" << c.host << " port=" << c.port;
  }
}

TEST(ProxyRules, TheProxyOfASetting) {
  struct specCase {
    proxySettings settings;
    bool secure;
    std::optional<proxySpec> want;
  };
  const std::vector<specCase> cases = {
      {{"http://proxy.example:3128", "", ""}, true, proxySpec{"proxy.example", "3128", ""}},
      {{"", "proxy.example", ""}, true, proxySpec{"proxy.example", "1080", ""}},
      {{"http://[fd00::3]:03128/", "", ""}, true, proxySpec{"fd00::3", "3128", ""}},
      {{"http://ana:p%40ss@proxy.example", "", ""},
       true,
       proxySpec{"proxy.example", "1080", "Basic YW5hOnBAc3M="}},
      {{"http://ana@proxy.example", "other.example", ""},
       true,
       proxySpec{"proxy.example", "1080", "Basic YW5hOg=="}},
      {{"http://proxy.example:3128", "", "manager.example"}, true, std::nullopt},
      {{"http://proxy.example:3128", "", ""}, false, std::nullopt},
      {{"", "", ""}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.httpsProxy + " / " + c.settings.allProxy);
    auto got = proxyFor(c.settings, c.secure, "manager.example", "443");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
  for (const std::string bad : {"http://proxy.example:0", "http://proxy.example:65536",
                                "http://a:b:3128", "ftp://proxy.example", "http://:3128"}) {
    SCOPED_TRACE(bad);
    auto got = proxyFor({bad, "", ""}, true, "manager.example", "443");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrorKind::invalidInput));
  }
}

}  // namespace
}  // namespace holt::test
