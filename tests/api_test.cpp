// The manager client against real HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "manager/api.h"
#include "manager/escape.h"
#include "platform/http.h"
#include "manager/records.h"
#include "testlib/testlib.h"

namespace holt {
namespace {

using test::fakeManager;
using test::recordedRequest;
using test::reply;

// The error texts in TransportErrors are searched for this value, so it has to be a string that no
// URL or transport message would contain by chance.
constexpr const char* token = "tok-SECRET-4711";

// Declared after a server: closes the client's kept-alive connection
// before the server stops, so the server does not wait out its keep-alive
// timeout.
struct dropConnection {
  dropConnection() = default;
  dropConnection(const dropConnection&) = delete;
  dropConnection& operator=(const dropConnection&) = delete;
  // Locals are destroyed in reverse order of declaration, so a guard declared after fakeManager
  // runs before the server's destructor. It also runs when a failed ASSERT_ returns early from the
  // test body.
  ~dropConnection() { httpCloseConnections(); }
};

// Header names are looked up as given, and the tests pass them in lower case. Use this for headers
// that may be absent, since headers.at() throws on a missing key.
bool has(const recordedRequest& r, const std::string& header) {
  return r.headers.count(header) > 0;
}

// Four calls cover the combinations of method and body. They run one after another, so the
// recorded requests can be checked by index: GET, POST with a body, POST without one, DELETE.
TEST(APIRequest, HeadersPathsAndBodies) {
  fakeManager m;
  dropConnection drop;
  m.onRequest([](const recordedRequest& r) {
    // Only the GET below passes a destination to decode into, so the other methods can be answered
    // with an empty body.
    if (r.method == "GET") return reply{200, R"({"name":"web1","port":22})"};
    return reply{200, ""};
  });
  // The path in the base URL has to stay in front of every endpoint path: "/prefix" and the server
  // name "web 1" give "/prefix/api/servers/web%201".
  apiClient c{m.url() + "/prefix", token};

  server s;
  ASSERT_TRUE(c.request("GET", endpoint::server("web 1"), nullptr, &s));
  EXPECT_EQ(s.Name, "web1");
  EXPECT_EQ(s.Port, 22);

  std::string body = encodeCertificateRequest("web1");
  ASSERT_TRUE(c.request("POST", endpoint::certificates, &body));
  ASSERT_TRUE(c.request("POST", endpoint::serverConnected("web1"), nullptr));
  ASSERT_TRUE(c.request("DELETE", endpoint::server("web1"), nullptr));

  auto reqs = m.requests();
  ASSERT_EQ(reqs.size(), 4u);

  const auto& get = reqs[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/prefix/api/servers/web%201");
  EXPECT_EQ(get.headers.at("accept"), "application/json");
  EXPECT_EQ(get.headers.at("authorization"), std::string("Bearer ") + token);
  EXPECT_FALSE(has(get, "content-type"));
  EXPECT_FALSE(has(get, "expect"));

  const auto& post = reqs[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/prefix/api/certificates");
  EXPECT_EQ(post.body, R"({"server":"web1"})");
  EXPECT_EQ(post.headers.at("content-type"), "application/json");
  EXPECT_EQ(post.headers.at("content-length"), std::to_string(body.size()));
  EXPECT_EQ(post.headers.at("accept"), "application/json");
  // With Expect: 100-continue a client may hold the body back until an interim reply arrives,
  // which would delay small requests like these.
  EXPECT_FALSE(has(post, "expect"));

  const auto& empty = reqs[2];
  EXPECT_EQ(empty.method, "POST");
  EXPECT_EQ(empty.target, "/prefix/api/servers/web1/connected");
  // A POST with a null body still states a length of zero, but has no Content-Type because there
  // is nothing to describe.
  EXPECT_EQ(empty.headers.at("content-length"), "0");
  EXPECT_FALSE(has(empty, "content-type"));
  EXPECT_EQ(empty.body, "");

  const auto& del = reqs[3];
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/prefix/api/servers/web1");
  EXPECT_FALSE(has(del, "content-type"));
  EXPECT_EQ(del.headers.at("authorization"), std::string("Bearer ") + token);
}

// Pairing calls are made with an empty token. The header must then be left out altogether, not
// sent as "Bearer " with nothing behind it.
TEST(APIRequest, EmptyTokenSendsNoAuthorization) {
  fakeManager m;
  dropConnection drop;
  m.onRequest([](const recordedRequest&) {
    return reply{200, R"({"pairing_id":"p1","code":"C","expires_at":1,"url":"u"})"};
  });
  apiClient c{m.url(), ""};
  std::string body = encodePairingRequest({"laptop", "ssh-ed25519 AAAA"});
  pairingStart ps;
  ASSERT_TRUE(c.request("POST", endpoint::pairingsStart, &body, &ps));
  EXPECT_EQ(ps.PairingID, "p1");
  pairingStatus st;
  // The handler gives the same reply to both calls. Here only the success of the call and the
  // request target matter; the decoded status is not looked at.
  ASSERT_TRUE(c.request("GET", endpoint::pairingStatus("p1"), nullptr, &st));
  auto reqs = m.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_FALSE(has(r, "authorization")) << r.target;
  // This compares the exact text, so it also fixes the key order and the absence of spaces in the
  // encoded body.
  EXPECT_EQ(reqs[0].body, R"({"device_name":"laptop","public_key":"ssh-ed25519 AAAA"})");
  EXPECT_EQ(reqs[1].target, "/api/pairings/status?id=p1");
}

TEST(APIRequest, NewAPIStripsTrailingSlashes) {
  fakeManager m;
  dropConnection drop;
  m.onRequest([](const recordedRequest&) { return reply{200, "[]"}; });
  cliConfig cfg;
  cfg.ManagerURL = m.url() + "///";
  cfg.DeviceToken = token;
  auto c = newAPI(cfg);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->BaseURL, m.url());
  EXPECT_EQ(c->Token, token);
  std::vector<server> list;
  ASSERT_TRUE(c->request("GET", endpoint::servers, nullptr, &list));
  EXPECT_TRUE(list.empty());
  // One recorded request also shows that newAPI sends nothing itself; it only checks the config
  // and builds the client.
  ASSERT_EQ(m.requests().size(), 1u);
  EXPECT_EQ(m.requests()[0].target, "/api/servers");

  // Only the slash at the end goes. The path before it is part of the base URL and is kept.
  cfg.ManagerURL = m.url() + "/base/";
  c = newAPI(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BaseURL, m.url() + "/base");
}

TEST(APIRequest, ReplyOutcomes) {
  // Spaces between brackets are valid JSON for an empty array, so a reply built from this can fail
  // only because of its size, never its syntax.
  const std::string big(3 * 1024 * 1024, ' ');
  fakeManager m;
  dropConnection drop;
  // The target selects the reply, so each path below stands for one outcome. An unlisted path gets
  // "not found", which makes a mistyped path show up in the error text.
  m.onRequest([&](const recordedRequest& r) -> reply {
    if (r.target == "/500") return {500, R"({"error":"boom"})"};
    if (r.target == "/502") return {502, "<html><body>Bad gateway</body></html>", "text/html"};
    if (r.target == "/404") return {404, R"({"error":""})"};
    if (r.target == "/400") return {400, R"({"Error":"bad name"})"};
    if (r.target == "/409") return {409, R"({"error":5})"};
    if (r.target == "/204") return {204, ""};
    if (r.target == "/blank") return {200, " \n"};
    if (r.target == "/decode") return {200, R"({"port":"22"})"};
    if (r.target == "/big") return {200, "[" + big + "]"};
    // The two brackets count too: 2097152 - 2 spaces plus 2 brackets is exactly the limit of
    // 2097152 bytes.
    if (r.target == "/exact") return {200, "[" + std::string(2 * 1024 * 1024 - 2, ' ') + "]"};
    if (r.target == "/big500") return {500, "[" + big + "]"};
    if (r.target == "/list") return {201, R"([{"name":"a"},{"name":"b"}])"};
    return {404, R"({"error":"not found"})"};
  });
  apiClient c{m.url(), token};

  struct errCase {
    std::string path;
    std::string want;
  };
  // For an error status the text comes from a non-empty string under "error", whatever the case of
  // the key ("/400" sends "Error"). HTML, an empty string or a number there falls back to the
  // status line. "/decode" is different: its status is 200, and the error comes from decoding the
  // body into a server.
  const std::vector<errCase> errors = {
      {"/500", "boom"},
      {"/502", "502 Bad Gateway"},
      {"/404", "404 Not Found"},
      {"/400", "bad name"},
      {"/409", "409 Conflict"},
      {"/decode", R"(json: cannot decode string into "port" of type integer)"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.path);
    server s;
    auto st = c.request("GET", e.path, nullptr, &s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, e.want);
  }

  // Empty bodies stand for any reply and leave the destination empty.
  for (const char* path : {"/204", "/blank"}) {
    SCOPED_TRACE(path);
    server s;
    ASSERT_TRUE(c.request("GET", path, nullptr, &s));
    EXPECT_EQ(s, server{});
  }

  std::vector<server> list;
  // The reply to "/list" has status 201, so success is not limited to 200.
  ASSERT_TRUE(c.request("GET", "/list", nullptr, &list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name, "b");

  // A 2xx body over 2 MiB is a size error, not a JSON error from the
  // first 2 MiB of it; a body of exactly 2 MiB is read whole.
  auto raw = c.send("GET", "/big", nullptr);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text,
            "GET " + m.url() + "/big: the reply is larger than 2 MiB (2097152 bytes)");
  EXPECT_TRUE(raw.error().is(ErrorKind::tooLarge));
  std::vector<server> cut;
  auto st = c.request("GET", "/big", nullptr, &cut);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::tooLarge)) << st.error().text;
  // The size check comes before decoding, so the destination stays as it was.
  EXPECT_TRUE(cut.empty());
  auto exact = c.send("GET", "/exact", nullptr);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->size(), 2u * 1024 * 1024);
  // Another status keeps its own error, read from the first 2 MiB.
  auto bigError = c.send("GET", "/big500", nullptr);
  ASSERT_FALSE(bigError);
  // The body is an array with no "error" key, so the text falls back to the status line. The size
  // limit must not hide the 500.
  EXPECT_EQ(bigError.error().text, "500 Internal Server Error");

  // The connection is still good after a cut transfer.
  ASSERT_TRUE(c.request("GET", "/204", nullptr));
}

// A server that answers every connection with one fixed reply.
class rawServer {
 public:
  // The port in addr is left at zero, so the kernel picks a free one and getsockname reads it
  // back. The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. The checks are EXPECT_ because gtest's fatal assertions cannot be used in
  // a constructor.
  explicit rawServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~rawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Destroying a std::thread that is still joinable ends the process, and serve() uses the
    // members until it returns.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int conn = ::accept(fd_, nullptr, nullptr);
      // A failed accept is the only way out of the loop. Shutting down the listening socket in the
      // destructor brings it about.
      if (conn < 0) return;
      std::string req;
      char buf[4096];
      // The blank line that ends the headers may be split over two reads, so the whole text so far
      // is searched, not just the last piece. Reading the request first matters because closing a
      // socket with unread input can reset the connection and lose the reply. A request body is
      // not waited for, so this suits calls without one.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(conn, response_.data(), response_.size());
      ::close(conn);
    }
  }
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The status line has to reach the client exactly as written here, with or without a reason
// phrase, so these cases use rawServer.
TEST(APIRequest, StatusTextWithoutReasonPhrase) {
  struct rcase {
    std::string statusLine;
    std::string want;
  };
  // A missing or blank phrase is filled in with the standard one, a phrase sent by the server is
  // kept, and a code without a standard phrase, such as 599, is shown as the bare number.
  const std::vector<rcase> cases = {
      {"HTTP/1.1 502", "502 Bad Gateway"},
      {"HTTP/1.1 404 ", "404 Not Found"},
      {"HTTP/1.1 503 Down For Maintenance", "503 Down For Maintenance"},
      {"HTTP/1.1 599", "599"},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.statusLine);
    // The empty body leaves no "error" field to take the text from. Connection: close tells the
    // client what serve() does after each reply, so it does not try to reuse the connection.
    rawServer srv(rc.statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    apiClient c{srv.url(), token};
    auto st = c.request("GET", "/api/status", nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, rc.want);
  }
}

TEST(APIRequest, RedirectsAreNotFollowedAndConnectionsReused) {
  fakeManager srv;
  srv.onRequest([](const recordedRequest& r) -> reply {
    // If the client followed this, "/new" would answer 200, the call would succeed, and the server
    // would record a fourth request.
    if (r.target == "/old") return {302, "", "application/json", {"Location: /new"}};
    return {200, R"({"ok":true})"};
  });

  apiClient c{srv.url(), token};
  jsonObject o;
  auto st = c.request("GET", "/old", nullptr, &o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "302 Found");
  ASSERT_TRUE(c.request("GET", "/a", nullptr, &o));
  EXPECT_EQ(o.keys, std::vector<std::string>{"ok"});
  ASSERT_TRUE(c.request("GET", "/b", nullptr));

  // Does the work of dropConnection by hand: the kept-alive connection has to be closed before srv
  // is destroyed.
  httpCloseConnections();
  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/old");
  EXPECT_EQ(requests[1].target, "/a");
  EXPECT_EQ(requests[2].target, "/b");
  // The peer port is the client's end of the TCP connection. A second connection open alongside
  // the first would come from another port.
  EXPECT_EQ(requests[1].peerPort, requests[0].peerPort);  // one connection for all calls
  EXPECT_EQ(requests[2].peerPort, requests[0].peerPort);
}

TEST(APIRequest, TransportErrors) {
  // A port that nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port zero makes the kernel choose a free port. The socket never listens and is
  // closed before the call, so the connection is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);

  std::string url = "http://127.0.0.1:" + std::to_string(port);
  apiClient c{url, token};
  auto st = c.request("GET", "/api/servers", nullptr);
  ASSERT_FALSE(st);
  // Transport errors begin with the method and full URL. Only the start is compared, since the
  // wording after it may carry details that vary.
  EXPECT_TRUE(
      st.error().text.starts_with("GET " + url + "/api/servers: Couldn't connect to server"))
      << st.error().text;
  EXPECT_EQ(st.error().text.find(token), std::string::npos);

  // Only http and https are spoken.
  apiClient file{"file:///etc", token};
  st = file.request("GET", "/passwd", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("GET file:///etc/passwd: ")) << st.error().text;

  // TLS is verified: a plain-text server behind https fails the handshake.
  fakeManager m;
  dropConnection drop;
  apiClient tls{"https://127.0.0.1:" + std::to_string(m.port()), token};
  st = tls.request("GET", "/api/status", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.find(token), std::string::npos);
}

TEST(ValidateManagerURL, Table) {
  const std::string noHost = "manager URL must include scheme and host";
  const std::string noTLS = "manager URL must use HTTPS";
  struct vcase {
    std::string url;
    std::string want;  // empty: accepted
  };
  const std::vector<vcase> cases = {
      {"https://manager.example.com", ""},
      {"HTTPS://manager.example.com/", ""},
      {"https://manager.example.com:8443/base/", ""},
      {"https://user@manager.example.com", ""},
      {"http://localhost", ""},
      {"http://localhost:8080", ""},
      {"http://localhost:", ""},
      {"http://127.0.0.1:8080/prefix", ""},
      {"http://127.0.0.1", ""},
      {"http://[::1]:8080", ""},
      {"http://[::1]", ""},
      {"HTTP://localhost:1", ""},
      {"http://user:pw@localhost:8080/", ""},
      {"ftp://localhost", ""},  // loopback: any scheme passes this rule
      {"http://LOCALHOST", noTLS},
      {"http://127.0.0.2", noTLS},
      {"http://manager.example.com", noTLS},
      {"http://[::2]:80", noTLS},
      {"http://localhost.example.com", noTLS},
      {"http://[localhost]:80x", noHost},
      {"localhost:8080", noHost},
      {"127.0.0.1:8080", noHost},
      {"manager.example.com", noHost},
      {"/api", noHost},
      {"", noHost},
      {"https://", noHost},
      {"https:///path", noHost},
      {"https:manager.example.com", noHost},
      {"://manager.example.com", noHost},
      {"1http://localhost", noHost},
      {"http://localhost:abc", noHost},
      {"http://[::1", noHost},
      {"http://local host", noHost},
      {"https://manager\n.example.com", noHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = validateManagerURL(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, c.want);
    }
  }
}

// The config is filled in step by step. Both the URL and the token must be set before the URL is
// looked at, so either one missing gives the login message, and only then do the errors of
// validateManagerURL come through.
TEST(NewAPI, Errors) {
  const std::string notLoggedIn = "not logged in; run holt login first";
  cliConfig cfg;
  EXPECT_EQ(newAPI(cfg).error().text, notLoggedIn);
  cfg.ManagerURL = "https://m.example.com";
  EXPECT_EQ(newAPI(cfg).error().text, notLoggedIn);
  cfg.ManagerURL = "";
  cfg.DeviceToken = token;
  EXPECT_EQ(newAPI(cfg).error().text, notLoggedIn);
  cfg.ManagerURL = "http://m.example.com";
  EXPECT_EQ(newAPI(cfg).error().text, "manager URL must use HTTPS");
  cfg.ManagerURL = "m.example.com:443";
  EXPECT_EQ(newAPI(cfg).error().text, "manager URL must include scheme and host");
  cfg.ManagerURL = "https://m.example.com/";
  auto c = newAPI(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BaseURL, "https://m.example.com");
}

}  // namespace
}  // namespace holt
