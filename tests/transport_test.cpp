// The HTTP transport against real servers on 127.0.0.1: https verified
// against a private CA (trusted through SSL_CERT_FILE, which OpenSSL's
// default verify paths honour) with a real holt-manager and openssl
// s_server, in this process and in the holt binary; the one connection
// kept for the next call, when it is given up and when a request is sent
// on again; and reply framings that end without a body or after a trailer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "testlib/fault_support.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Declared after a server: closes the kept connection before the server
// stops.
struct dropConnection {
  dropConnection() = default;
  dropConnection(const dropConnection&) = delete;
  dropConnection& operator=(const dropConnection&) = delete;
  ~dropConnection() { httpCloseConnections(); }
};

Result<holt::httpReply> exchange(std::string_view method, const std::string& url,
                                 const std::string* body = nullptr) {
  return httpExchange({.method = method, .url = url, .body = body, .maxBody = 1 << 20});
}

// ---- a private CA -------------------------------------------------------------

bool haveOpenSSL() { return run("sh", {"-c", "command -v openssl"}).status == 0; }

// A CA made with the openssl tool, trusted by this process: SSL_CERT_FILE
// names its certificate. The transport reads the trusted roots once, on
// its first https call, so there is one CA for the whole process, made
// before that call.
class privateCA {
 public:
  static const privateCA& get() {
    static privateCA ca;
    return ca;
  }

  const std::string& error() const { return error_; }
  const std::string& certFile() const { return cert_; }

  // A certificate signed by the CA for `altName` ("IP:127.0.0.1",
  // "DNS:localhost"), valid for `days` from now (-1: expired yesterday).
  tlsIdentity issue(const std::string& altName, int days = 2) const {
    const std::string base = dir_.file("leaf-" + std::to_string(++issued_));
    tlsIdentity id{base + ".pem", base + ".key"};
    writeFile(base + ".ext", "subjectAltName=" + altName + "\n");
    auto req =
        run("openssl",
            {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", id.keyFile, "-out", base + ".csr", "-subj", "/CN=holt test server"},
            {.timeoutSeconds = 30});
    EXPECT_EQ(req.status, 0) << req.err;
    auto sign = run("openssl",
                    {"x509", "-req", "-in", base + ".csr", "-CA", cert_, "-CAkey",
                     dir_.file("ca.key"), "-CAcreateserial", "-days", std::to_string(days),
                     "-extfile", base + ".ext", "-out", id.certFile},
                    {.timeoutSeconds = 30});
    EXPECT_EQ(sign.status, 0) << sign.err;
    return id;
  }

 private:
  privateCA() : cert_(dir_.file("ca.pem")) {
    auto made = run(
        "openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_.file("ca.key"), "-out", cert_, "-days", "2", "-subj", "/CN=holt test CA"},
        {.timeoutSeconds = 30});
    if (made.status != 0) {
      error_ = "openssl req: " + made.err;
      return;
    }
    ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
  }

  tempDir dir_;
  std::string cert_;
  std::string error_;
  mutable int issued_ = 0;
};

// Forwards every connection to 127.0.0.1:`upstream` and counts them. As a
// tunnelling proxy it first reads a CONNECT request's head (kept for the
// test) and answers 200, wherever the request asks to go.
class countingProxy {
 public:
  explicit countingProxy(int upstream, bool tunnel = false) : upstream_(upstream), tunnel_(tunnel) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0) {
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~countingProxy() {
    char c = 'x';
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  countingProxy(const countingProxy&) = delete;
  countingProxy& operator=(const countingProxy&) = delete;

  int port() const { return port_; }
  int connections() const { return accepted_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void loop() {
    std::vector<std::pair<int, int>> pairs;  // client side, server side; -1 once closed
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      for (size_t i = 0; i < pairs.size(); ++i) {
        auto& [a, b] = pairs[i];
        for (int side = 0; side < 2 && a >= 0; ++side) {
          if (fds[2 + 2 * i + side].revents == 0) continue;
          int from = side == 0 ? a : b, to = side == 0 ? b : a;
          char buf[16384];
          ssize_t n = ::read(from, buf, sizeof buf);
          if (n > 0) {
            sendAll(to, std::string(buf, static_cast<size_t>(n)));
          } else if (n == 0 || errno != EINTR) {
            ::close(a);
            ::close(b);
            a = b = -1;
          }
        }
      }
      std::erase_if(pairs, [](const auto& p) { return p.first < 0; });
      if (fds[1].revents != 0) {
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++accepted_;
        if (tunnel_) {
          std::string head;
          char c;
          while (!head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head += c;
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        }
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(upstream_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(client);
          ::close(server);
          continue;
        }
        pairs.emplace_back(client, server);
      }
    }
    for (auto& [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
  }

  int upstream_;
  bool tunnel_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// ---- https ----------------------------------------------------------------------

// A real holt-manager serving https with a certificate from the private CA,
// reached by address and by name (resolved, sent as SNI and checked against
// the certificate). Two calls in a row share one connection.
TEST(TLSTransport, TrustedCertificateByAddressAndByName) {
  if (!HOLT_WITH_MANAGER) GTEST_SKIP() << "built without holt-manager";
  if (!haveOpenSSL()) GTEST_SKIP() << "the openssl tool is missing";
  const auto& ca = privateCA::get();
  ASSERT_EQ(ca.error(), "");
  struct trustCase {
    std::string altName;
    std::string host;  // as the URL names the manager
  };
  const std::vector<trustCase> cases = {
      {"IP:127.0.0.1", "127.0.0.1"},
      {"DNS:localhost", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.altName + " at " + c.host);
    auto id = ca.issue(c.altName);
    managerService manager;
    ASSERT_EQ(manager.start({"--tls-cert", id.certFile, "--tls-key", id.keyFile}), "");
    ASSERT_TRUE(manager.url().starts_with("https://127.0.0.1:")) << manager.url();
    countingProxy proxy(portOf(manager.url()));
    dropConnection drop;
    const std::string base = "https://" + c.host + ":" + std::to_string(proxy.port());

    // Without a device token the manager refuses both calls: its replies,
    // read over TLS.
    for (const char* path : {"/api/status", "/api/servers"}) {
      auto r = exchange("GET", base + path);
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 401) << path;
      EXPECT_EQ(r->statusText, "401 Unauthorized");
      EXPECT_NE(r->body.find("\"error\""), std::string::npos) << r->body;
    }
    EXPECT_EQ(proxy.connections(), 1) << "the second call did not reuse the connection";
  }
}

// Certificates from the trusted CA that do not fit the URL, or have
// expired, end the handshake before a byte of the request is sent.
TEST(TLSTransport, CertificatesThatDoNotFitAreRefusedBeforeAnyRequest) {
  if (!haveOpenSSL()) GTEST_SKIP() << "the openssl tool is missing";
  const auto& ca = privateCA::get();
  ASSERT_EQ(ca.error(), "");
  struct refusedCase {
    std::string name;
    std::string altName;
    int days;
    std::string host;
    std::string why;  // OpenSSL's reason
  };
  const std::vector<refusedCase> cases = {
      {"another name, asked by address", "DNS:manager.example", 2, "127.0.0.1",
       "IP address mismatch"},
      {"another name, asked by name", "DNS:manager.example", 2, "localhost", "hostname mismatch"},
      {"the name, asked by address", "DNS:localhost", 2, "127.0.0.1", "IP address mismatch"},
      {"the address, asked by name", "IP:127.0.0.1", 2, "localhost", "hostname mismatch"},
      {"expired", "IP:127.0.0.1", -1, "127.0.0.1", "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    tlsServer srv(dir.path(), ca.issue(c.altName, c.days));
    ASSERT_TRUE(srv.ok()) << srv.log();
    const std::string url =
        "https://" + c.host + ":" + std::to_string(portOf(srv.url())) + "/api/servers";
    const std::string body = R"({"server":"web1"})";
    for (const auto& method : {std::string_view("GET"), std::string_view("POST")}) {
      auto r = exchange(method, url, method == "POST" ? &body : nullptr);
      ASSERT_FALSE(r) << method << " got a reply";
      EXPECT_EQ(r.error().text,
                std::string(method) + " " + url + ": SSL certificate problem: " + c.why);
      EXPECT_TRUE(r.error().is(ErrorKind::tls));
    }
    srv.stop();
    EXPECT_EQ(srv.received(), "") << "application data reached the server";
  }

  // The detector works: a client that trusts the certificate gets its
  // request logged by the server.
  tempDir dir;
  tlsServer srv(dir.path(), ca.issue("IP:127.0.0.1"));
  ASSERT_TRUE(srv.ok()) << srv.log();
  auto probe = run("sh",
                   {"-c",
                    "(printf 'GET /probe HTTP/1.0\\r\\n\\r\\n'; sleep 0.5) | openssl s_client "
                    "-verify_return_error -CAfile " +
                        ca.certFile() + " -connect 127.0.0.1:" + std::to_string(portOf(srv.url())) +
                        " >/dev/null 2>&1"},
                   {.timeoutSeconds = 20});
  EXPECT_EQ(probe.status, 0) << probe.err;
  srv.stop();
  EXPECT_NE(srv.received().find("GET /probe"), std::string::npos) << srv.log();
}

// The name goes to the server (SNI): a server that holds a certificate
// for localhost and another for every other name shows the right one only
// to a client that names localhost. It answers in HTTP/1.0, the body
// ending with the connection.
TEST(TLSTransport, TheServerLearnsTheNameItIsAskedBy) {
  if (!haveOpenSSL()) GTEST_SKIP() << "the openssl tool is missing";
  const auto& ca = privateCA::get();
  ASSERT_EQ(ca.error(), "");
  tempDir dir;
  const auto named = ca.issue("DNS:localhost");
  writeFile(dir.file("hello.txt"), "hello over TLS\n");
  tlsServer srv(
      dir.path(), ca.issue("DNS:manager.example"),
      {"-servername", "localhost", "-cert2", named.certFile, "-key2", named.keyFile, "-WWW"});
  ASSERT_TRUE(srv.ok()) << srv.log();
  dropConnection drop;
  const std::string base = "https://localhost:" + std::to_string(portOf(srv.url()));
  for (int call = 0; call < 2; ++call) {
    auto r = exchange("GET", base + "/hello.txt");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello over TLS\n");
  }
}

// Through a tunnelling proxy named by https_proxy: the proxy learns the
// host and port and nothing else, and the name is checked against the
// certificate at the far end. (The server ends each connection after its
// reply, so every call asks for a tunnel of its own.)
TEST(TLSTransport, ThroughAConnectProxy) {
  if (!haveOpenSSL()) GTEST_SKIP() << "the openssl tool is missing";
  const auto& ca = privateCA::get();
  ASSERT_EQ(ca.error(), "");
  tempDir dir;
  writeFile(dir.file("hello.txt"), "hello through the tunnel\n");
  tlsServer srv(dir.path(), ca.issue("DNS:manager.test"), {"-WWW"});
  ASSERT_TRUE(srv.ok()) << srv.log();
  countingProxy proxy(portOf(srv.url()), /*tunnel=*/true);
  dropConnection drop;
  // Only the proxy knows where manager.test is.
  scopedEnv viaProxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  for (int call = 0; call < 2; ++call) {
    auto r = exchange("GET", "https://manager.test/hello.txt");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello through the tunnel\n");
  }
  // The far end must prove the name the client asked for.
  auto wrong = exchange("GET", "https://other.test/hello.txt");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text,
            "GET https://other.test/hello.txt: SSL certificate problem: hostname mismatch");
  const auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(
        heads[i],
        "CONNECT manager.test:443 HTTP/1.1\r\nHost: manager.test:443\r\nUser-Agent: holt\r\n\r\n");
  }
  EXPECT_TRUE(heads[2].starts_with("CONNECT other.test:443 HTTP/1.1\r\n")) << heads[2];
}

// The holt binary trusts the same way: login and ls against an https
// holt-manager whose CA only SSL_CERT_FILE names, and a refusal once it
// names none.
TEST(TLSTransport, HoltLogsInAndListsOverHTTPS) {
  if (!HOLT_WITH_MANAGER) GTEST_SKIP() << "built without holt-manager";
  if (!haveOpenSSL()) GTEST_SKIP() << "the openssl tool is missing";
  const auto& ca = privateCA::get();
  ASSERT_EQ(ca.error(), "");
  auto id = ca.issue("IP:127.0.0.1");
  managerService manager;
  ASSERT_EQ(manager.start({"--tls-cert", id.certFile, "--tls-key", id.keyFile}), "");
  tempDir home;
  runOptions opts{.home = home.path(),
                  .closedStdin = true,
                  .env = {{"SSL_CERT_FILE", ca.certFile()}},
                  .timeoutSeconds = 60};
  auto login = pairDevice(manager, home.path(), "tls", opts);
  ASSERT_EQ(login.status, 0) << login.out << login.err;

  auto ls = holt({"ls"}, opts);
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "暂无纳管服务器\n");
  EXPECT_EQ(ls.err, "");

  opts.env["SSL_CERT_FILE"] = "/dev/null";
  ls = holt({"ls"}, opts);
  EXPECT_EQ(ls.status, 1);
  EXPECT_EQ(ls.out, "");
  EXPECT_TRUE(
      ls.err.starts_with("holt: GET " + manager.url() + "/api/servers: SSL certificate problem: "))
      << ls.err;
  // The line says how to trust a private CA.
  EXPECT_NE(ls.err.find("to trust a private CA, set SSL_CERT_FILE to the file of its certificate"),
            std::string::npos)
      << ls.err;
}

// ---- a scripted HTTP/1.1 server ---------------------------------------------------

// One request as the server read it, with the number of the connection it
// came on (0 for the first the server accepted).
struct seenRequest {
  int connection = 0;
  std::string target;
  std::string body;
  bool operator==(const seenRequest&) const = default;
};

std::ostream& operator<<(std::ostream& o, const seenRequest& r) {
  return o << "{" << r.connection << " " << r.target << " " << r.body << "}";
}

// What the server does with a request: writes `bytes`, then reads the next
// request on the connection, or closes it without another word.
struct step {
  std::string bytes;
  bool close = false;
};

// Answers each request by a script of the connection number, the number
// of the request on that connection and the request. Connections are served
// one after the other, as many requests on each as the client sends.
class scriptedServer {
 public:
  using script = std::function<step(int connection, int index, const seenRequest& request)>;
  explicit scriptedServer(script s)
      : script_(std::move(s)),
        raw_([this](int fd, const std::string& head, int stopFd) { serve(fd, head, stopFd); }) {}

  std::string url() const { return raw_.url(); }
  std::vector<seenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until the server has answered `n` requests, closing the
  // connection where the script says so, and no request is being handled.
  void waitForSteps(int n) const {
    std::unique_lock lock(mu_);
    settledCv_.wait_for(lock, std::chrono::seconds(20), [&] { return settled_ >= n; });
  }

 private:
  void serve(int fd, std::string buffered, int stopFd) {
    const int connection = connections_++;
    for (int index = 0;; ++index) {
      auto request = readRequest(fd, buffered, stopFd);
      if (!request) return;
      request->connection = connection;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*request);
      }
      step s = script_(connection, index, *request);
      sendAll(fd, s.bytes);
      if (s.close) ::shutdown(fd, SHUT_RDWR);
      {
        std::lock_guard lock(mu_);
        ++settled_;
      }
      settledCv_.notify_all();
      if (s.close) return;
    }
  }

  // The next request (head and a Content-Length body) from `buffered` and
  // the connection; nothing once the client closes or the server stops.
  static std::optional<seenRequest> readRequest(int fd, std::string& buffered, int stopFd) {
    auto more = [&]() {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) return false;
      }
      if (fds[1].revents != 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return std::nullopt;
    }
    std::string head = buffered.substr(0, end + 4);
    seenRequest r;
    const size_t sp = head.find(' ');
    r.target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    size_t length = 0;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    }
    while (buffered.size() < head.size() + length) {
      if (!more()) return std::nullopt;
    }
    r.body = buffered.substr(head.size(), length);
    buffered.erase(0, head.size() + length);
    return r;
  }

  script script_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable settledCv_;
  int settled_ = 0;
  std::vector<seenRequest> seen_;
  rawServer raw_;  // last: its thread stops before the rest goes
};

std::string okReply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The default answers: "one" to /first, "two" to /second, on a connection
// kept open.
step answer(const seenRequest& r) { return {okReply(r.target == "/first" ? "one" : "two")}; }

// ---- the kept connection over plain http -------------------------------------------

// A GET, then a POST with a body: when the second goes on the connection
// the first used, when on a new one, and when it is sent a second time.
TEST(KeptConnection, ReusedOnlyWhenFitAndSentAgainOnlyBeforeAnyReply) {
  struct reuseCase {
    std::string name;
    scriptedServer::script script;
    std::string wantError;  // empty: the second call gets "two"; a prefix
    std::vector<std::pair<int, std::string>> wantSeen;  // connection and target, in order
  };
  const std::vector<reuseCase> cases = {
      {"kept alive",
       [](int, int, const seenRequest& r) { return answer(r); },
       "",
       {{0, "/first"}, {0, "/second"}}},
      {"kept alive, then closed without a word",
       [](int conn, int, const seenRequest& r) {
         return step{answer(r).bytes, conn == 0};
       },
       "",
       {{0, "/first"}, {1, "/second"}}},
      // The server read the whole POST and may have acted on it: it is
      // never sent again.
      {"kept alive, then closed after reading the whole POST",
       [](int conn, int index, const seenRequest& r) {
         return conn == 0 && index == 1 ? step{"", true} : answer(r);
       },
       "Server returned nothing (no headers, no data)",
       {{0, "/first"}, {0, "/second"}}},
      {"reply cut off on the kept connection",
       [](int conn, int index, const seenRequest& r) {
         return conn == 0 && index == 1 ? step{"HTTP/1.1 200 OK\r\nContent-Le", true} : answer(r);
       },
       "Failure when receiving data from the peer",
       {{0, "/first"}, {0, "/second"}}},
      {"Connection: close, left open",
       [](int, int, const seenRequest& r) {
         return r.target == "/first" ? step{okReply("one", "Connection: close\r\n")} : answer(r);
       },
       "",
       {{0, "/first"}, {1, "/second"}}},
      {"HTTP/1.0 reply, left open",
       [](int, int, const seenRequest& r) {
         return r.target == "/first" ? step{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none"}
                                     : answer(r);
       },
       "",
       {{0, "/first"}, {1, "/second"}}},
      {"a second reply after the first",
       [](int, int, const seenRequest& r) {
         return r.target == "/first" ? step{okReply("one") + okReply("bogus!")} : answer(r);
       },
       "",
       {{0, "/first"}, {1, "/second"}}},
      {"a body longer than its length",
       [](int, int, const seenRequest& r) {
         return r.target == "/first"
                    ? step{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none, and more"}
                    : answer(r);
       },
       "",
       {{0, "/first"}, {1, "/second"}}},
  };
  const std::string body = R"({"server":"web1"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer srv(c.script);
    dropConnection drop;
    auto first = exchange("GET", srv.url() + "/first");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "one");
    // Whatever the server does after its reply (close, or not) is done
    // before the next call looks at the connection.
    srv.waitForSteps(1);

    auto second = exchange("POST", srv.url() + "/second", &body);
    if (c.wantError.empty()) {
      ASSERT_TRUE(second) << second.error().text;
      EXPECT_EQ(second->status, 200);
      EXPECT_EQ(second->body, "two");
    } else {
      ASSERT_FALSE(second) << second->body;
      const std::string prefix = "POST " + srv.url() + "/second: " + c.wantError;
      EXPECT_TRUE(second.error().text.starts_with(prefix))
          << second.error().text << "\nwanted " << prefix;
      EXPECT_TRUE(second.error().is(ErrorKind::cutOff)) << errorKindName(second.error().kind);
    }
    httpCloseConnections();

    std::vector<seenRequest> want;
    for (const auto& [conn, target] : c.wantSeen)
      want.push_back({conn, target, target == "/second" ? body : ""});
    EXPECT_EQ(srv.seen(), want);
  }
}

// A connection serves only the server it was opened to.
TEST(KeptConnection, OnlyForTheSameServer) {
  auto script = [](int, int, const seenRequest& r) { return answer(r); };
  scriptedServer a(script), b(script);
  dropConnection drop;
  for (const auto& url : {a.url() + "/first", b.url() + "/first", a.url() + "/second"}) {
    auto r = exchange("GET", url);
    ASSERT_TRUE(r) << url << ": " << r.error().text;
  }
  httpCloseConnections();
  EXPECT_EQ(a.seen(), (std::vector<seenRequest>{{0, "/first", ""}, {1, "/second", ""}}));
  EXPECT_EQ(b.seen(), (std::vector<seenRequest>{{0, "/first", ""}}));
}

// ---- reply framings -----------------------------------------------------------------

// Replies that end without a body, after interim replies or after a
// trailer. Each is read to its last byte and no further: the connection
// stays open for the next call, whose reply is its own.
TEST(ReplyFraming, EndsWhereTheReplyEnds) {
  struct framingCase {
    std::string name;
    std::string reply;
    long status;
    std::string statusText;
    std::string body;
  };
  const std::vector<framingCase> cases = {
      {"204 without a length",
       "HTTP/1.1 204 No Content\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n", 204,
       "204 No Content", ""},
      {"304 with the length of what it stands for",
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 1234\r\n\r\n", 304,
       "304 Not Modified", ""},
      {"chunked with extensions and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
       "5;name=value\r\nhello\r\n7\r\n, world\r\n0\r\nX-Checksum: 1234\r\n\r\n",
       200, "200 OK", "hello, world"},
      {"chunked, empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200,
       "200 OK", ""},
      {"100 Continue first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
       "201 Created", "ok"},
      {"204 with a stray length", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", 204,
       "204 No Content", ""},
      {"100 Continue with a stray length first",
       "HTTP/1.1 100 Continue\r\nContent-Length: 17\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\nok",
       200, "200 OK", "ok"},
      {"103 Early Hints with headers first",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 404 Missing\r\nContent-Length: 5\r\n\r\nnope!",
       404, "404 Missing", "nope!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer srv([&](int, int, const seenRequest& r) {
      return r.target == "/first" ? step{c.reply} : answer(r);
    });
    dropConnection drop;
    auto first = exchange("GET", srv.url() + "/first");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->status, c.status);
    EXPECT_EQ(first->statusText, c.statusText);
    EXPECT_EQ(first->body, c.body);
    auto second = exchange("GET", srv.url() + "/second");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->body, "two");
    httpCloseConnections();
    EXPECT_EQ(srv.seen(), (std::vector<seenRequest>{{0, "/first", ""}, {0, "/second", ""}}));
  }
}

// ---- what a failure is --------------------------------------------------------------

// Failures carry what is known about them, for callers that decide on it
// (a login that keeps polling through a restart, a hint for the user); the
// texts stay the transport's own.
TEST(TransportErrors, CarryTheirKind) {
  // A port nothing listens on: bound, never listening.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  scriptedServer cut([](int, int, const seenRequest&) {
    return step{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true};
  });
  scriptedServer notHTTP([](int, int, const seenRequest&) {
    return step{"SSH-2.0-OpenSSH_9.2\r\n", true};
  });
  dropConnection drop;
  struct kindCase {
    std::string url;
    ErrorKind kind;
    std::string text;  // after "GET URL: "
  };
  const std::vector<kindCase> cases = {
      {refusedURL, ErrorKind::unreachable, "Couldn't connect to server (127.0.0.1 port "},
      {cut.url() + "/x", ErrorKind::cutOff, "Transferred a partial file"},
      {notHTTP.url() + "/x", ErrorKind::cutOff, "Weird server reply ("},
      {"http://127.0.0.1:80 /x", ErrorKind::invalidInput, "URL using bad/illegal format"},
      {"http://[::1/x", ErrorKind::invalidInput, "URL using bad/illegal format"},
      {"http://127.0.0.1:65536/x", ErrorKind::invalidInput, "URL using bad/illegal format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = exchange("GET", c.url);
    ASSERT_FALSE(r) << r->statusText;
    EXPECT_TRUE(r.error().text.starts_with("GET " + c.url + ": " + c.text)) << r.error().text;
    EXPECT_EQ(r.error().kind, c.kind) << errorKindName(r.error().kind);
  }
  ::close(closed);
}

// A manager URL that points at the wrong thing gets the next step, in the
// same words on every system: nothing listening, an https URL on a plain
// HTTP port, an http URL on an HTTPS port. A reply that began as HTTP gets
// none.
TEST(TransportErrors, WrongURLsNameTheNextStep) {
  if (!HOLT_WITH_MANAGER) GTEST_SKIP() << "built without holt-manager";
  if (!haveOpenSSL()) GTEST_SKIP() << "the openssl tool is missing";
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closedPort = std::to_string(ntohs(addr.sin_port));

  // A real HTTP server answers the bytes of a TLS handshake with 400.
  managerService plain;
  ASSERT_EQ(plain.start(), "");
  const std::string plainPort = std::to_string(portOf(plain.url()));
  scriptedServer cut([](int, int, const seenRequest&) {
    return step{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true};
  });
  tempDir dir;
  tlsServer tls(dir.path(), privateCA::get().issue("IP:127.0.0.1"));
  ASSERT_TRUE(tls.ok()) << tls.log();
  const std::string tlsAsHTTP = "http://127.0.0.1:" + std::to_string(portOf(tls.url())) + "/x";

  const std::string httpsStep = "; if the manager serves HTTPS, its URL begins with https://";
  struct stepCase {
    std::string url;
    std::string text;  // after "GET URL: "; a prefix when `ends` is set
    std::string ends;
  };
  const std::vector<stepCase> cases = {
      {"http://127.0.0.1:" + closedPort + "/x",
       "Couldn't connect to server (127.0.0.1 port " + closedPort +
           ": Connection refused; nothing accepts connections there: check that the manager runs "
           "and that the manager URL names its port)",
       ""},
      {"https://127.0.0.1:" + plainPort + "/x",
       "SSL connect error (wrong version number: 127.0.0.1 port " + plainPort +
           " answers plain HTTP, not HTTPS; check the port of the manager URL)",
       ""},
      {tlsAsHTTP, "", httpsStep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = exchange("GET", c.url);
    ASSERT_FALSE(r) << r->statusText;
    if (c.ends.empty()) {
      EXPECT_EQ(r.error().text, "GET " + c.url + ": " + c.text);
    } else {
      EXPECT_TRUE(r.error().text.ends_with(c.ends)) << r.error().text;
    }
  }
  auto partial = exchange("GET", cut.url() + "/x");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text.find("https://"), std::string::npos) << partial.error().text;
  ::close(closed);
}

}  // namespace
}  // namespace holt::test
