// https to the manager through an HTTP proxy named by the environment: the
// proxy gets a CONNECT for the manager's host and port and nothing of the
// requests; no_proxy and loopback managers go direct.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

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
       {"manager.example", ".example", "example", "*", "x.test,MANAGER.Example"}) {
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
  for (const std::string setting :
       {"socks5://127.0.0.1:1080", "https://proxy.example:3128", "http://"}) {
    SCOPED_TRACE(setting);
    auto r = holt({"ls"}, {.home = home.dir.path(), .env = proxyEnv({{"https_proxy", setting}})});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "holt: GET https://manager.example/api/servers: Unsupported proxy setting \"" +
                         setting +
                         "\" (only http://[user:password@]host[:port] proxies are used)\n");
  }
}

}  // namespace
}  // namespace holt::test
