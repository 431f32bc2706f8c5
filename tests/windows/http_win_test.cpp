// The WinHTTP transport against scripted servers on 127.0.0.1: statuses and
// reason texts, bodies both ways, the size cap, no redirects, broken
// replies, the overall deadline and transport error texts.
#include <gtest/gtest.h>

#include <string>

#include "manager/api.h"
#include "platform/http.h"
#include "winlib.h"

namespace holt::wintest {
namespace {

// Each test scripts a local server with a callback that turns the request text into raw reply
// bytes, sends requests to it and compares the outcome: status and body on success, text and kind
// on failure. The tests go through get(), which sends the same two headers and this body limit
// every time, except the last, which goes through apiClient. Servers live no longer than their
// test, and some tests read the recorded requests afterwards to see what really went over the
// wire. The limit is 2 MiB, 2097152 bytes.
constexpr size_t cap = 2 * 1024 * 1024;

// A null body is passed on as null, so a POST can be made without one. The token in the headers is
// a marker: tests look for it in the recorded request and check that it stays out of error texts.
Result<httpReply> get(const std::string& url, const std::string& method = "GET",
                      const std::string* body = nullptr) {
  httpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {"Accept: application/json", "Authorization: Bearer tok-4711"};
  req.body = body;
  req.maxBody = cap;
  return httpExchange(req);
}

// The "+ 2" keeps the line end of the last header, so a search for "Name: value\r\n" also matches
// when that header comes last: "A: b\r\n\r\n" gives "A: b\r\n". The request must hold the blank
// line.
std::string headerBlock(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 2);
}

TEST(HTTPWin, StatusReasonAndBodies) {
  scriptedServer srv([](const std::string& req) -> scriptedReply {
    if (req.starts_with("GET /teapot")) return {rawReply("418 I Am A Custom Teapot", "{}")};
    // (wine's WinHTTP refuses a status line without the space after the
    // code, which the HTTP grammar allows.)
    if (req.starts_with("GET /bare")) return {rawReply("502 ", "")};
    // The 302 names /new, which has no case of its own here. A client that followed it would get
    // the 201 below, and the check for "302 Found" would fail.
    if (req.starts_with("GET /old")) {
      return {rawReply("302 Found", "", "Location: /new\r\n")};
    }
    // Whatever matches no case above gets this reply, so both POSTs and the DELETE succeed with
    // 201.
    return {rawReply("201 Created", "{\"名\":\"值\"}")};
  });
  auto r = get(srv.url() + "/teapot");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->statusText, "418 I Am A Custom Teapot");

  // An empty reason is filled in with the standard phrase for the code, while the custom one above
  // is kept as sent.
  r = get(srv.url() + "/bare");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->statusText, "502 Bad Gateway");

  // Redirects come back as replies; nothing follows them.
  r = get(srv.url() + "/old");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->statusText, "302 Found");

  const std::string body = "{\"device_name\":\"李雷的电脑\"}";
  r = get(srv.url() + "/api/pairings/start", "POST", &body);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"名\":\"值\"}");
  // No body is given here; the request must still announce a length of zero, which requests[4] is
  // checked for below.
  r = get(srv.url() + "/api/servers/x/connected", "POST");
  ASSERT_TRUE(r) << r.error().text;
  r = get(srv.url() + "/api/devices/7", "DELETE");
  ASSERT_TRUE(r) << r.error().text;

  auto requests = srv.requests();
  // One request for each of the six calls, in call order, so the indices below follow the calls
  // above. A mismatch stops the test here, before an index could run past the end.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_TRUE(requests[0].starts_with("GET /teapot HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(headerBlock(requests[0]).find("Authorization: Bearer tok-4711\r\n"), std::string::npos);
  EXPECT_TRUE(requests[2].starts_with("GET /old ")) << requests[2];  // asked once
  EXPECT_TRUE(requests[3].starts_with("POST /api/pairings/start ")) << requests[3];
  // Ending in the blank line plus the body shows that the UTF-8 bytes arrive unchanged and nothing
  // follows them.
  EXPECT_TRUE(requests[3].ends_with("\r\n\r\n" + body)) << requests[3];
  EXPECT_NE(headerBlock(requests[4]).find("Content-Length: 0\r\n"), std::string::npos)
      << requests[4];
  EXPECT_TRUE(requests[5].starts_with("DELETE /api/devices/7 ")) << requests[5];
}

TEST(HTTPWin, BodyIsCutAtTheCap) {
  // 3 MiB against a limit of 2 MiB leaves 1 MiB over. Going past the limit is no error: the call
  // succeeds with a shortened body. The string is declared before the server because the callback
  // refers to it.
  const std::string big(3 * 1024 * 1024, 'x');
  scriptedServer srv(
      [&](const std::string&) -> scriptedReply { return {rawReply("200 OK", big)}; });
  auto r = get(srv.url() + "/big");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), cap);
  // The next exchange is not confused by the unread rest.
  r = get(srv.url() + "/again");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), cap);
}

TEST(HTTPWin, CutOffRepliesAreErrors) {
  struct tc {
    std::string name, bytes;
  };
  // Each case ends the bytes at a later or earlier point of one reply. In the body case 10 bytes
  // are promised and 4 come, which must give an error and not a short body.
  for (const auto& c : std::vector<tc>{
           {"inside the status line", "HTTP/1.1 20"},
           {"inside the headers", "HTTP/1.1 200 OK\r\nContent-Type: applic"},
           {"before the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
           {"inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\""},
           {"nothing at all", ""},
       }) {
    SCOPED_TRACE(c.name);
    scriptedServer srv([&](const std::string&) -> scriptedReply { return {c.bytes}; });
    auto r = get(srv.url() + "/x");
    ASSERT_FALSE(r) << r->statusText << " body " << r->body;
    EXPECT_TRUE(r.error().text.starts_with("GET " + srv.url() + "/x: ")) << r.error().text;
    // The request carried the token; the error text must not repeat it.
    EXPECT_EQ(r.error().text.find("tok-4711"), std::string::npos);
  }
}

TEST(HTTPWin, TransportErrorTexts) {
  int port = 0;
  {
    // This server exists only to obtain a port number. It is gone at the closing brace, before the
    // request is made, so the connection is refused unless something else takes the port in
    // between.
    scriptedServer gone([](const std::string&) -> scriptedReply { return {}; });
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/servers";
  auto r = get(url);
  ASSERT_FALSE(r);
  // The address and the reason, as the Linux build names them.
  EXPECT_EQ(r.error().text, "GET " + url + ": Couldn't connect to server (127.0.0.1 port " +
                                std::to_string(port) +
                                ": Connection refused; nothing accepts connections there: check "
                                "that the manager runs and that the manager URL names its port)");
  EXPECT_TRUE(r.error().is(ErrorKind::unreachable));

  // The .invalid domain is reserved and never resolves, so this fails at the name lookup, before
  // any connection.
  r = get("http://no-such-host.invalid/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "GET http://no-such-host.invalid/x: Couldn't resolve host name (no-such-host.invalid)");
  EXPECT_TRUE(r.error().is(ErrorKind::unreachable));

  r = get("file:///C:/windows/win.ini");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("GET file:///C:/windows/win.ini: ")) << r.error().text;

  // TLS is verified: a plain-text server behind https fails the handshake.
  scriptedServer plain(
      [](const std::string&) -> scriptedReply { return {rawReply("200 OK", "{}")}; });
  const std::string tls = "https://localhost:" + std::to_string(plain.port()) + "/api/status";
  r = get(tls);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("GET " + tls + ": ")) << r.error().text;
  EXPECT_EQ(r.error().text,
            "GET " + tls + ": SSL connect error (wrong version number: localhost port " +
                std::to_string(plain.port()) +
                " answers plain HTTP, not HTTPS; check the port of the manager URL)");
  EXPECT_TRUE(r.error().is(ErrorKind::tls)) << r.error().text;
}

TEST(HTTPWin, ThirtySecondDeadlineCoversTheWholeExchange) {
  // Headers come at once, the body never does: the deadline must still end
  // the exchange (WinHTTP's own timeouts apply per call).
  scriptedServer srv([](const std::string&) -> scriptedReply {
    // One of 100 promised bytes is sent, so the reply stays incomplete and only the deadline can
    // end the call. The test therefore takes about thirty seconds to pass.
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", true};
  });
  auto r = get(srv.url() + "/slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "GET " + srv.url() +
                                "/slow: Timeout was reached (no complete reply within 30 seconds)");
  EXPECT_TRUE(r.error().is(ErrorKind::timeout));
}

TEST(HTTPWin, APIClientErrorsOverWinHTTP) {
  scriptedServer srv([](const std::string& req) -> scriptedReply {
    if (req.starts_with("GET /500"))
      return {rawReply("500 Internal Server Error", R"({"error":"boom"})")};
    return {rawReply("404 Not Found", "<html></html>", "Content-Type: text/html\r\n")};
  });
  apiClient c{srv.url(), "tok-4711"};
  // The message comes from the "error" field of a JSON body. The HTML reply below has no such
  // field, so there the status text stands in for it.
  auto st = c.request("GET", "/500", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "boom");
  st = c.request("GET", "/other", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "404 Not Found");
}

}  // namespace
}  // namespace holt::wintest
