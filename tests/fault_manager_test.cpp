// A manager that misbehaves, met by the real holt binary: replies that never
// come, connections cut mid-body, oversized and ill-typed bodies, HTML error
// pages, redirects that would carry the token elsewhere, and TLS
// certificates that must be refused. Every case ends in one clear error line
// and never hands the device token to anyone but the configured manager.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "manager/records.h"
#include "state/config.h"
#include "testlib/fault_support.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Doubles as a search string: the redirect test wants it in the request head the configured
// manager received, and the TLS test wants it absent from the server's log.
const std::string kToken = "fault-token-6f1e0c2d9a";

// Runs holt as the logged-in user by pointing HOME at the prepared directory. The timeout, in
// seconds, is the harness's limit on the process and not a setting of holt, so a test about holt's
// own timeout has to pass a value longer than holt waits.
runResult holtAt(const loggedInHome& home, const std::vector<std::string>& args,
                 int timeout = 120) {
  return holt(args, {.home = home.dir.path(), .timeoutSeconds = timeout});
}

// Content-Length is computed from the body, so a reply built here is always complete; the cases
// that need a false or missing length write their bytes by hand. The extra text goes in before the
// last header, so it must be whole header lines, each with its own CRLF.
std::string httpReply(const std::string& statusLine, const std::string& contentType,
                      const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

// A server list whose JSON text is exactly `size` bytes: one record, then
// white space before the closing bracket.
std::string listOfSize(size_t size) {
  // The record is valid and complete enough for holt to list, so a refusal can only come from the
  // size and not from the content.
  server s;
  s.ID = "srv-1";
  s.Name = "web1";
  s.Hostname = "203.0.113.7";
  s.Port = 22;
  s.DefaultUser = "root";
  std::string json = "[" + encodeJSON(s);
  // At this point json is the opening bracket and the record, and one byte is kept for the closing
  // bracket: with 100 bytes so far and a size of 2097152, 2097051 spaces follow. The size must
  // exceed what is already there, or the unsigned subtraction wraps round and append throws.
  json.append(size - json.size() - 1, ' ');
  json.push_back(']');
  return json;
}

// ---- a reply that never comes ----------------------------------------------

TEST(MisbehavingManager, ReplyThatNeverComesEndsAtTheTimeout) {
  // The server reads the request and holds the connection without a word
  // until the client gives up (or the test ends).
  rawServer srv([](int fd, const std::string&, int stopFd) { holdUntilClosed(fd, stopFd); });
  loggedInHome home(srv.url(), kToken);
  // The harness limit of 90 s only has to outlast holt's own timeout. The check for the harness's
  // mark below tells the two endings apart.
  auto r = holtAt(home, {"ls"}, 90);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("holt: GET " + srv.url() + "/api/servers: Timeout was reached"))
      << r.err;
  EXPECT_EQ(r.err.find("[test harness"), std::string::npos) << "holt did not end by itself";
  // One head means that holt did not send the request again after the timeout.
  EXPECT_EQ(srv.heads().size(), 1u);
  EXPECT_EQ(readFile(home.configFile()), home.config);
}

// ---- broken and unusable replies -------------------------------------------

// What the last line adds when the manager failed (5xx).
const std::string failedHint =
    " (the manager failed to answer this request; try again, and if it keeps failing, ask the "
    "manager's admin)";

// The text in want may hold the placeholder URL, because the server's port is known only once the
// server of that case runs. The test replaces the first occurrence, so a text can use it once.
struct replyCase {
  std::string name;
  std::function<void(int fd)> answer;  // what the server writes
  std::string want;                    // the error after "holt: "; a prefix when it ends in "…"
};

// Checks a failed run in one of two ways. A text ending in the ellipsis fixes only the start of
// the line, for messages whose tail comes from a library; any other text must match stderr to the
// byte, which also rules out extra lines.
void expectError(const runResult& r, const std::string& want) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  if (want.ends_with("…")) {
    // The ellipsis takes several bytes in UTF-8, so its length is measured and not taken as one.
    // "json: …" becomes the prefix "holt: json: ".
    std::string prefix = "holt: " + want.substr(0, want.size() - std::string("…").size());
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err << "\nwanted a line starting with " << prefix;
    EXPECT_TRUE(r.err.ends_with("\n"));
    // The first newline must also be the last character. An empty stderr would pass this line,
    // since npos equals 0 - 1 in size_t, but it fails the prefix check above.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
  } else {
    EXPECT_EQ(r.err, "holt: " + want + "\n");
  }
}

TEST(MisbehavingManager, BrokenRepliesGiveOneClearError) {
  // Built once for two cases, whose lambdas hold it by reference, so it must outlive the list of
  // cases.
  const std::string big = listOfSize(3 * 1024 * 1024);
  const std::vector<replyCase> cases = {
      {"closed before any reply", [](int) {},
       "GET URL/api/servers: Server returned nothing (no headers, no data)…"},
      {"closed mid-body",
       [](int fd) {
         // The header promises 5000 bytes and only the start of one record follows, so the missing
         // length is what gives the cut away.
         sendAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n"
                 "[{\"name\":\"web1\",\"hostname\":\"203.0");
       },
       "GET URL/api/servers: Transferred a partial file…"},
      {"closed mid-chunk",
       [](int fd) {
         // Chunk sizes are hexadecimal: 400 announces 1024 bytes, of which 15 arrive.
         sendAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n"
                 "400\r\n[{\"name\":\"web1\"");
       },
       "GET URL/api/servers: …"},
      {"two-digit status code",
       [](int fd) { sendAll(fd, "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\n[]"); },
       "GET URL/api/servers: Weird server reply (invalid status code)"},
      {"more than 2 MiB",
       [&](int fd) { sendAll(fd, httpReply("200 OK", "application/json", big)); },
       "GET URL/api/servers: the reply is larger than 2 MiB (2097152 bytes)"},
      {"more than 2 MiB without a length",
       [&](int fd) {
         // Without Content-Length the body ends where the connection does, so the limit cannot be
         // checked from the headers and has to be applied to the bytes as they arrive.
         sendAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                     big);
       },
       "GET URL/api/servers: the reply is larger than 2 MiB (2097152 bytes)"},
      {"2 MiB and one byte",
       [](int fd) { sendAll(fd, httpReply("200 OK", "application/json", listOfSize(2097153))); },
       "GET URL/api/servers: the reply is larger than 2 MiB (2097152 bytes)"},
      {"HTML page with 200",
       [](int fd) {
         // The status is a success, so the page gets as far as the JSON decoder and the error
         // comes from there.
         sendAll(fd, httpReply("200 OK", "text/html",
                               "<html><body>Sign in to the proxy</body></html>"));
       },
       "json: …"},
      {"HTML 502 page",
       [](int fd) {
         sendAll(fd, httpReply("502 Bad Gateway", "text/html",
                               "<html><h1>502 Bad Gateway</h1></html>"));
       },
       "502 Bad Gateway" + failedHint},
      {"HTML 503 page with its own reason",
       [](int fd) {
         // The server's own reason phrase is kept, and this line is expected without the hint that
         // the 502 and 500 cases carry.
         sendAll(fd, httpReply("503 Down For Maintenance", "text/html", "<html>back soon</html>"));
       },
       "503 Down For Maintenance"},
      {"HTML 404 page",
       [](int fd) {
         sendAll(fd, httpReply("404 Not Found", "text/html", "<!DOCTYPE html><title>nope</title>"));
       },
       "404 Not Found"},
      {"HTML 500 page without reason",
       [](int fd) {
         // The status line has no reason phrase, so the expected words must come from holt's side.
         // The JSON inside the page must not be picked out as the manager's message.
         sendAll(fd, httpReply("500", "text/html", "<html>{\"error\":\"not json\"}</html>"));
       },
       "500 Internal Server Error" + failedHint},
      {"JSON 500 with the manager's message",
       [](int fd) {
         // A JSON body with an error text replaces the status line in the message, while the hint
         // for a failed manager is still added.
         sendAll(fd, httpReply("500 Internal Server Error", "application/json",
                               R"({"error":"database is down"})"));
       },
       "database is down" + failedHint},
      {"object instead of list",
       [](int fd) { sendAll(fd, httpReply("200 OK", "application/json", R"({"servers":[]})")); },
       "json: cannot decode object into list of server"},
      {"number for a text",
       [](int fd) { sendAll(fd, httpReply("200 OK", "application/json", R"([{"name":5}])")); },
       R"(json: cannot decode number into "name" of type string)"},
      {"text for a port",
       [](int fd) {
         sendAll(fd, httpReply("200 OK", "application/json", R"([{"name":"web1","port":"22"}])"));
       },
       R"(json: cannot decode string into "port" of type integer)"},
      {"fraction for a port",
       [](int fd) {
         sendAll(fd, httpReply("200 OK", "application/json", R"([{"name":"web1","port":22.5}])"));
       },
       R"(json: number 22.5 is not an integer for "port")"},
      {"port out of range",
       [](int fd) {
         // The number is above 18446744073709551615, the largest unsigned 64-bit value, so it must
         // be refused and not wrapped into some valid port.
         sendAll(fd, httpReply("200 OK", "application/json",
                               R"([{"name":"web1","port":99999999999999999999}])"));
       },
       "json: …"},
      {"object for the tags",
       [](int fd) {
         sendAll(fd,
                 httpReply("200 OK", "application/json", R"([{"name":"web1","tags":{"a":1}}])"));
       },
       R"(json: cannot decode object into "tags" of type list of strings)"},
      {"bare string",
       [](int fd) { sendAll(fd, httpReply("200 OK", "application/json", R"("servers")")); },
       "json: cannot decode string into list of server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and home, so the count of heads and the config comparison
    // below speak for this case alone.
    rawServer srv([&](int fd, const std::string&, int) { c.answer(fd); });
    loggedInHome home(srv.url(), kToken);
    auto r = holtAt(home, {"ls"});
    std::string want = c.want;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, srv.url());
    expectError(r, want);
    // Exactly one request, for the 5xx replies and cut connections too: holt does not retry by
    // itself.
    EXPECT_EQ(srv.heads().size(), 1u);
    EXPECT_EQ(readFile(home.configFile()), home.config);
  }
}

// A reply cut inside its header block is no reply: it must not pass for a
// 2xx with an empty body (for `ls`, an empty inventory).
TEST(MisbehavingManager, ReplyCutInsideTheHeadersIsAnError) {
  // The cuts fall after the status line, within a header name, and after whole header lines but
  // before the blank line that ends the block.
  const std::vector<std::string> cuts = {
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Le",
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n",
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut);
    rawServer srv([&](int fd, const std::string&, int) { sendAll(fd, cut); });
    loggedInHome home(srv.url(), kToken);
    auto r = holtAt(home, {"ls"});
    expectError(r, "GET " + srv.url() + "/api/servers: …");
  }
}

TEST(MisbehavingManager, ReplyOfExactlyTwoMiBIsRead) {
  // This is the limit itself, 2 * 1024 * 1024 bytes; the case with 2097153 bytes above is refused.
  // Together they pin the boundary to the byte.
  const std::string body = listOfSize(2097152);
  rawServer srv([&](int fd, const std::string&, int) {
    sendAll(fd, httpReply("200 OK", "application/json", body));
  });
  loggedInHome home(srv.url(), kToken);
  auto r = holtAt(home, {"ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("web1"), std::string::npos) << r.out;
}

// ---- redirects ---------------------------------------------------------------

TEST(MisbehavingManager, RedirectsAreNotFollowedAndTheTokenStaysHome) {
  // Where a redirect points: another host name, another port, https
  // elsewhere. None of them may see a request.
  fakeManager elsewhere;
  // Answers with a valid empty list, so an `ls` that followed the redirect would succeed and show
  // up as status 0.
  elsewhere.onRequest([](const recordedRequest&) { return reply{200, "[]"}; });
  const std::string otherPort = std::to_string(elsewhere.port());
  struct redirectCase {
    std::string status;
    std::string location;
    std::vector<std::string> command;
  };
  // The 307 case uses a DELETE because that status keeps the method: a client that followed it
  // would repeat the removal at the other address. The last location has no scheme and takes over
  // that of the request.
  const std::vector<redirectCase> cases = {
      {"301 Moved Permanently", "http://localhost:" + otherPort + "/api/servers", {"ls"}},
      {"302 Found", "http://127.0.0.1:" + otherPort + "/api/servers", {"ls"}},
      {"303 See Other", "http://localhost:" + otherPort + "/elsewhere", {"ls"}},
      {"307 Temporary Redirect",
       "http://localhost:" + otherPort + "/api/servers/web1",
       {"remove", "web1"}},
      {"308 Permanent Redirect",
       "https://localhost:" + otherPort + "/api/servers/web1",
       {"info", "web1"}},
      {"302 Found", "//localhost:" + otherPort + "/api/servers", {"ls"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " to " + c.location);
    rawServer srv([&](int fd, const std::string&, int) {
      sendAll(fd, httpReply(c.status, "application/json", R"({"error":""})",
                            "Location: " + c.location + "\r\n"));
    });
    loggedInHome home(srv.url(), kToken);
    auto r = holtAt(home, c.command);
    // The whole line is the redirect's status, so a redirect that was followed and then failed to
    // connect would not pass either.
    expectError(r, c.status);
    // Must be an ASSERT, as the next check reads the first head.
    ASSERT_EQ(srv.heads().size(), 1u);
    EXPECT_NE(srv.heads()[0].find("Authorization: Bearer " + kToken), std::string::npos)
        << "the configured manager gets the token";
    EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was followed";
  }
}

// ---- TLS certificates that cannot be trusted ---------------------------------

TEST(MisbehavingManager, UntrustedCertificatesAreRefusedBeforeAnyRequest) {
  // The probe below runs this tool, so without it the test is skipped and not failed.
  if (run("sh", {"-c", "command -v openssl"}).status != 0) {
    GTEST_SKIP() << "the openssl tool (package openssl, pulled in by ca-certificates) is missing";
  }
  struct tlsCase {
    std::string name;
    std::string subject;
    std::string altName;
  };
  // In the first case the name matches and only the missing trust can cause the refusal; the
  // second has a wrong name as well.
  const std::vector<tlsCase> cases = {
      {"self-signed for the right address", "/CN=127.0.0.1", "IP:127.0.0.1"},
      {"self-signed for another name", "/CN=manager.example", "DNS:manager.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    tlsServer srv(dir.path(), c.subject, c.altName);
    ASSERT_TRUE(srv.ok()) << srv.log();
    loggedInHome home(srv.url(), kToken);
    for (const auto& command : std::vector<std::vector<std::string>>{{"ls"}, {"remove", "web1"}}) {
      auto r = holtAt(home, command);
      expectError(r, command[0] == "ls" ? "GET " + srv.url() + "/api/servers: …"
                                        : "DELETE " + srv.url() + "/api/servers/web1: …");
      // The prefix alone would also fit a refused connection, so the line has to name the
      // certificate as the cause.
      EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
    }
    // The detector works: a client that skips the check gets its bytes
    // logged by the server.
    auto probe = run("sh",
                     {"-c",
                      "(printf 'GET /probe HTTP/1.0\\r\\n\\r\\n'; sleep 0.5) | "
                      "openssl s_client -connect 127.0.0.1:" +
                          srv.url().substr(srv.url().rfind(':') + 1) + " >/dev/null 2>&1"},
                     {.timeoutSeconds = 20});
    // The server is stopped before its log is read, so the checks work on what it had received by
    // the end.
    srv.stop();
    const std::string got = srv.received();
    // Without this the three searches below would pass on an empty log and prove nothing.
    EXPECT_NE(got.find("GET /probe"), std::string::npos) << "the probe did not reach the server";
    EXPECT_EQ(got.find("Authorization"), std::string::npos) << got;
    EXPECT_EQ(got.find(kToken), std::string::npos) << got;
    EXPECT_EQ(got.find("/api/"), std::string::npos) << got;
    EXPECT_EQ(readFile(home.configFile()), home.config);
  }
}

}  // namespace
}  // namespace holt::test
