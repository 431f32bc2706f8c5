// holt-manager, the real binary, driven over HTTP on loopback: pairing and
// approval, token checks, the inventory, certificate signing with the real
// ssh-keygen, device revocation, restarts and bad input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <atomic>
#include <thread>
#include <sstream>
#include <tuple>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "platform/system.h"
#include "support/json_write.h"
#include "testlib/json_view.h"
#include "testlib/raw_http.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::certificateRequestBody;
using holt::test::jsonView;
using holt::test::pairingStartBody;
using holt::test::run;
using holt::test::runResult;
using holt::test::tempDir;

using holt::test::managerProcess;
using holt::test::serveArgs;

// Default values mean no reply arrived: call() returns this struct untouched after a transport
// error, so status stays 0 and the caller's own status check fails as well. The pairing race test
// fills one by hand from a raw reply and leaves contentType empty.
struct httpReply {
  int status = 0;
  std::string body;
  std::string contentType;
  jsonView js;  // the body as JSON when it is JSON
};

// Each call opens a client of its own, so no connection carries over from one request to the next.
// An empty token sends no Authorization header at all, which is how the tests ask as a stranger.
// It cannot set other headers or choose a source address; tests that need either use rawRequest.
httpReply call(const std::string& base, const std::string& method, const std::string& target,
               const std::string& body = "", const std::string& token = "",
               const std::string& contentType = "application/json") {
  httplib::Client cli(base);
  // The target goes out as the test wrote it. Tests pass names that are already escaped, such as
  // web%2F1, and one broken escape, %zz; both have to reach the manager byte for byte to be
  // tested.
  cli.set_url_encode(false);
  // A read that stalls for 30 seconds ends as a transport error, which is reported below, instead
  // of hanging the whole test run.
  cli.set_read_timeout(30, 0);
  httplib::Request req;
  req.method = method;
  req.path = target;
  if (!token.empty()) req.headers.emplace("Authorization", "Bearer " + token);
  // A POST carries a Content-Type even when its body is empty, so the "empty body" case is judged
  // by its missing content and not by a missing header. A GET with no body gets neither.
  if (!body.empty() || method == "POST") {
    req.headers.emplace("Content-Type", contentType);
    req.body = body;
  }
  auto res = cli.send(req);
  httpReply out;
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // with ADD_FAILURE and the empty reply is returned. The test goes on and then usually stops at
  // its own status check, which sees 0.
  if (!res) {
    ADD_FAILURE() << method << " " << target << ": " << httplib::to_string(res.error());
    return out;
  }
  out.status = res->status;
  out.body = res->body;
  out.contentType = res->get_header_value("Content-Type");
  // Parsing is tried on whatever came back, including the HTML approval page and the binary
  // revocation list. Tests look at js only where they expect JSON and at body otherwise.
  out.js = jsonView::parse(out.body);
  return out;
}

// A fresh ed25519 key pair; returns the public key line.
std::string makeKey(const std::string& path, const std::string& comment = "test") {
  // The empty -N gives a key without a passphrase and -q keeps the tool quiet, so it runs without
  // a terminal. The path must not exist yet, because ssh-keygen asks before it overwrites a key;
  // within a test, use each path once.
  auto r = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The file ends in a line break, which would end up inside the JSON string and upset comparisons
  // with key lines that the manager returns.
  std::string pub = holt::test::readFile(path + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  return pub;
}

// "SHA256:..." as ssh-keygen -l prints it.
std::string fingerprintOf(const std::string& pubPath) {
  // The line printed is the key size, the fingerprint, the comment and the type, as in "256
  // SHA256:... test (ED25519)". The second word is therefore the fingerprint, whatever the comment
  // holds.
  auto r = run("ssh-keygen", {"-l", "-f", pubPath});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// Runs one command to its end as a process of its own, beside the manager that may be serving. The
// two meet in the data directory given with --data, so a test can approve, set or list things
// while the service runs.
runResult manager(const std::vector<std::string>& args) { return holt::test::runManager(args); }

// A JSON object's members by name, each value already JSON.
using jsonMembers = std::map<std::string, std::string>;

// Values are copied in as they are, so the caller decides the JSON type: "22" becomes the number
// 22, jsonQuote("22") the text. Tests use this to send members of the wrong type on purpose. The
// map yields its keys in sorted order, and the length test adds a comma once something follows the
// opening brace.
std::string objectOf(const jsonMembers& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += holt::jsonQuote(key) + ":" + value;
  }
  return out + "}";
}

// What a test needs to act as a device later. Both strings are empty if the enrolment went wrong,
// because enrol() records failures but still returns.
struct enrolled {
  std::string deviceID;
  std::string token;
};

// Pairs a new device and approves it with `holt-manager approve`, for the
// person `user` when given.
enrolled enrol(const std::string& base, const std::string& dataDir, const std::string& keyDir,
               const std::string& name, const std::string& user = "") {
  // The device name doubles as the name of the key file, and tests later read keyDir/NAME.pub to
  // compare fingerprints. A name therefore must not contain a slash and must not be used twice in
  // one test.
  std::string pub = makeKey(keyDir + "/" + name, name);
  auto start = call(base, "POST", "/api/pairings/start", pairingStartBody(name, pub));
  EXPECT_EQ(start.status, 200) << start.body;
  std::vector<std::string> args = {"approve", "--data", dataDir, start.js.value("code", "")};
  // Without a user the manager creates a person named after the device. With one, a person it does
  // not know yet is created as a member, so a test that wants an admin must run "user add --role
  // admin" before it enrols that person's device.
  if (!user.empty()) args.insert(args.end(), {"--user", user});
  auto r = manager(args);
  EXPECT_EQ(r.status, 0) << r.err;
  // This poll collects the token, and the manager hands it out once: a later poll says "consumed"
  // and has no token. It has to be taken from this very reply.
  auto st = call(base, "GET", "/api/pairings/status?id=" + start.js.value("pairing_id", ""));
  EXPECT_EQ(st.js.value("status", ""), "approved") << st.body;
  return {st.js.value("device_id", ""), st.js.value("device_token", "")};
}

// A server registration's members.
jsonMembers registrationMembers(const std::string& name, const std::string& hostKey,
                                const std::string& region = "",
                                const std::vector<std::string>& tags = {},
                                const std::string& user = "root") {
  // The array is built by hand: the text is longer than one character as soon as a tag is in, and
  // from then on a comma goes first. Two tags give ["web","prod"], no tags give [].
  std::string tagList = "[";
  for (const auto& t : tags) tagList += (tagList.size() > 1 ? "," : "") + holt::jsonQuote(t);
  tagList += "]";
  using holt::jsonQuote;
  return {{"name", jsonQuote(name)},
          {"hostname", jsonQuote("10.0.0.1")},
          {"port", "22"},
          {"default_user", jsonQuote(user)},
          {"provider", jsonQuote("lab")},
          {"region", jsonQuote(region)},
          {"description", jsonQuote("")},
          {"host_key", jsonQuote(hostKey)},
          {"tags", tagList}};
}

// The finished JSON body. Tests that want to change or drop a member take registrationMembers()
// instead, edit the map and call objectOf() themselves.
std::string registration(const std::string& name, const std::string& hostKey,
                         const std::string& region = "", std::vector<std::string> tags = {},
                         const std::string& user = "root") {
  return objectOf(registrationMembers(name, hostKey, region, tags, user));
}

// Every error reply is a JSON object with a non-empty "error".
void expectJSONError(const httpReply& r, int status, const std::string& what) {
  // The status check is not fatal, so a wrong status still shows what the body held. The ASSERT
  // below leaves this helper alone, not the calling test, which goes on with its next case.
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  ASSERT_TRUE(r.js.isObject()) << what << ": " << r.body;
  EXPECT_FALSE(r.js.value("error", "").empty()) << what << ": " << r.body;
  // Compared whole, so a charset or other parameter added to the header would fail here.
  EXPECT_EQ(r.contentType, "application/json") << what;
}

bool fileContains(const std::string& path, const std::string& needle) {
  return holt::test::readFile(path).find(needle) != std::string::npos;
}

// The page id of a pairing's approval URL ("BASE/pair/PAGE").
std::string pageIDOf(const std::string& base, const jsonView& start) {
  // The base must be the manager's own url(), because the approval address is built on it.
  // rfind(prefix, 0) looks at position 0 alone and so means "starts with". On a mismatch the
  // failure is recorded and the id is empty, which makes the page requests that follow fail too.
  std::string url = start.value("url", "");
  std::string prefix = base + "/pair/";
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
  return url.rfind(prefix, 0) == 0 ? url.substr(prefix.size()) : "";
}

// GoogleTest builds a new fixture for each test, so no test sees the store, keys or admin token of
// another. A managerProcess is declared in the test body and so is destroyed before the directory
// it works in.
class ManagerTest : public ::testing::Test {
 protected:
  // Must stay above data, whose initializer calls it: members are initialized in the order of
  // their declaration.
  tempDir tmp;
  // Only a path at this point. The directory comes into being when the manager or a "set" command
  // first uses it.
  std::string data = tmp.file("data");
};

// Follows one pairing through its states: start, "pending", approval on the command line,
// "approved" with the token, then "consumed". The strict comparisons of whole replies are there so
// that an extra member, such as a token shown too early, fails the test.
TEST_F(ManagerTest, PairingApprovedFromTheCommandLineHandsOutTheTokenOnce) {
  managerProcess m;
  // start() returns an error text, empty when the manager is up and can be asked for its url().
  ASSERT_EQ(m.start(serveArgs(data)), "");
  std::string pub = makeKey(tmp.file("laptop"));
  auto start = call(m.url(), "POST", "/api/pairings/start", pairingStartBody("laptop", pub));
  ASSERT_EQ(start.status, 200) << start.body;
  std::string id = start.js.value("pairing_id", "");
  std::string code = start.js.value("code", "");
  // True when no character lies outside the alphabet, so it is true for an empty string as well;
  // the length is checked separately for each value.
  auto allOf = [](std::string_view s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string_view::npos;
  };
  // 32 hexadecimal digits are 128 bits, since each digit holds four. Whoever knows this id can
  // collect the token, so it must not be guessable.
  EXPECT_GE(id.size(), 32U) << id;
  EXPECT_TRUE(allOf(id, "0123456789abcdef")) << id;
  // Letters and digits that are easily mistaken for each other are missing: there is no I, L or O,
  // and no 0 or 1. People read the code from one screen and type it at another.
  constexpr std::string_view codeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  // Fatal on purpose, since the index and the substr calls below need the full length: three
  // characters, a dash, three characters.
  ASSERT_EQ(code.size(), 7U) << code;
  EXPECT_EQ(code[3], '-') << code;
  EXPECT_TRUE(allOf(code.substr(0, 3), codeAlphabet) && allOf(code.substr(4), codeAlphabet))
      << code;
  // The approval page has an id of its own: whoever sees the page cannot
  // poll for the token.
  std::string pageID = pageIDOf(m.url(), start.js);
  EXPECT_EQ(pageID.size(), 32U) << pageID;
  EXPECT_TRUE(allOf(pageID, "0123456789abcdef")) << pageID;
  EXPECT_NE(pageID, id);
  EXPECT_EQ(call(m.url(), "GET", "/api/pairings/status?id=" + pageID).status, 404);
  // Approvable only while holt login waits (120 seconds).
  int64_t expires = start.js.value("expires_at", int64_t{0});
  // expires_at is in Unix seconds. Ten seconds either way allow for the time between the manager's
  // clock reading and the one here; the casts are for EXPECT_NEAR, which works on doubles.
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(std::time(nullptr) + 120), 10);

  auto pending = call(m.url(), "GET", "/api/pairings/status?id=" + id);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.js.dump(), R"({"status":"pending"})");

  // People type codes in lower case and without the dash.
  std::string typed = code.substr(0, 3) + code.substr(4);
  // For example ABC-D2E is typed as abcd2e. The cast to unsigned char is required because tolower
  // is undefined for negative values, which a plain char may hold.
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto approved = manager({"approve", "--data", data, typed});
  ASSERT_EQ(approved.status, 0) << approved.err;

  // The order of these polls matters: the first one after the approval uses up the token, so the
  // reply has to be kept for the checks that follow.
  auto first = call(m.url(), "GET", "/api/pairings/status?id=" + id);
  ASSERT_EQ(first.js.value("status", ""), "approved") << first.body;
  std::string deviceID = first.js.value("device_id", "");
  std::string token = first.js.value("device_token", "");
  // The second line appears because approving without --user made a new person, "laptop", and the
  // default access of a new store lets members reach every server.
  EXPECT_EQ(approved.out, "approved device laptop (" + deviceID +
                              ")\nnew member laptop reaches every server (default-access all)\n");
  // Six bits fit in one base64url character, and 256 / 6 is 42.67, so at least 43 characters are
  // needed when no padding is written.
  EXPECT_GE(token.size(), 43u);  // 256 bits in base64url

  auto second = call(m.url(), "GET", "/api/pairings/status?id=" + id);
  EXPECT_EQ(second.js.value("status", ""), "consumed");
  EXPECT_FALSE(second.js.contains("device_token")) << second.body;

  EXPECT_EQ(call(m.url(), "GET", "/api/status", "", token).status, 200);
  // Only a hash of the token is stored.
  for (const char* f : {"holt-manager.db", "holt-manager.db-wal"}) {
    // In WAL mode a recent write can still sit in the -wal file and not yet in the database
    // itself, so the token is looked for in both.
    EXPECT_FALSE(fileContains(data + "/" + f, token)) << f;
  }

  // A code stays known after its pairing was used, which gives a message of its own instead of "no
  // pairing". Both refusals exit with 1, the status for a well-formed command that cannot be
  // carried out; 2 is for a wrong command line.
  auto again = manager({"approve", "--data", data, code});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already approved"), std::string::npos) << again.err;
  auto unknown = manager({"approve", "--data", data, "AAA-AAA"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no pairing with code AAA-AAA"), std::string::npos) << unknown.err;
}

// A port that was free a moment ago, for a manager that must listen where a
// client already knocks.
int freeLoopbackPort() {
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The port
  // is released on return, so another process could take it before the manager does; the caller
  // treats that as a failed start. The result is 0 if no port could be had.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The address and the port in a sockaddr_in are in network byte order, hence htonl here and
  // ntohs when the port is read back.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// A client that knocks while the manager starts gets, in the very first
// reply, an approval address under the manager's own URL: the service's
// configuration is complete before the first request is served.
TEST_F(ManagerTest, TheFirstPairingAnsweredHasAnAbsoluteApprovalAddress) {
  // One key serves all rounds. The manager accepts any number of open pairings for a key until one
  // of them is approved, and here none is.
  std::string body = pairingStartBody("early", makeKey(tmp.file("early")));
  // Whether the first request overtakes the end of the startup is a matter of timing, so a single
  // good round would prove little.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Written by the test thread and read in the knocker's loop at the same time, hence atomic. It
    // is the one way to end the loop when no manager ever listens.
    std::atomic<bool> give_up{false};
    // Filled by the knocker and read after join(), which orders the two; no lock is needed as long
    // as nothing touches it in between.
    httpReply first;
    // The request goes out as soon as the port takes connections, so it
    // waits in the listening socket's queue and is the first one served.
    std::thread knocker([&] {
      // Written out in advance so that nothing is left to do once the port opens. Content-Length
      // has to match the body exactly, and "Connection: close" makes the end of the reply visible
      // as the end of the connection.
      std::string request =
          "POST /api/pairings/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      while (!give_up) {
        // From another address: a connection from 127.0.0.1 to a port of
        // its own range that nobody listens on could meet itself.
        holt::test::rawConnection conn("127.0.0.2", port);
        // Until the manager listens, the connection is refused and the loop tries again with a new
        // one. There is no pause in between, because a pause would let the startup finish before
        // the first knock.
        if (!conn.connected()) continue;
        if (!conn.send(request)) continue;
        auto reply = conn.receive(60);
        first.status = reply.status;
        first.body = reply.body;
        first.js = jsonView::parse(first.body);
        return;
      }
    });
    {
      // Started while the knocker is already trying. From here to join() no ASSERT may be used: it
      // would return from the test with the thread still joinable, and the destructor of such a
      // std::thread ends the program. That is why a failed start is reported with ADD_FAILURE and
      // give_up.
      managerProcess m;
      std::string e = m.start(serveArgs(data, {"--listen", "127.0.0.1:" + std::to_string(port)}));
      // A manager that could not take the port leaves the knocker waiting.
      if (!e.empty()) {
        ADD_FAILURE() << e;
        give_up = true;
      }
      // Inside the block, so that the manager is still alive while the knocker waits for its
      // answer.
      knocker.join();
    }
    // ADD_FAILURE is not a fatal failure and does not stop the test here. After a failed start it
    // is the next check that ends it, since first.status is still 0.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(first.status, 200) << first.body;
    std::string url = first.js.value("url", "");
    EXPECT_EQ(url.rfind(base + "/pair/", 0), 0u) << url;
  }
}

TEST_F(ManagerTest, PairingRefusesBadRequests) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  std::string pub = makeKey(tmp.file("k"));
  makeKey(tmp.file("ca"));
  // Signs k.pub with the throwaway CA and writes the result to k-cert.pub; -I gives the key id
  // that signing requires. The outcome is a perfectly valid OpenSSH certificate, refused below
  // because a device has to present a plain key.
  auto cert = run("ssh-keygen", {"-q", "-s", tmp.file("ca"), "-I", "x", tmp.file("k.pub")});
  ASSERT_EQ(cert.status, 0) << cert.err;
  std::string certLine = holt::test::readFile(tmp.file("k-cert.pub"));
  // Bodies that are no JSON object, lack a member, give one the wrong type or hold an unusable
  // value. There are ten, and the limit test further down sees ten starts from one address pass
  // before the eleventh gets 429; bear that in mind when adding a case.
  struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"not JSON", "{\"device_name\":"},
      {"not an object", "[1,2]"},
      {"missing name", objectOf({{"public_key", holt::jsonQuote(pub)}})},
      {"blank name", pairingStartBody("  ", pub)},
      {"name not a string", objectOf({{"device_name", "7"}, {"public_key", holt::jsonQuote(pub)}})},
      {"missing key", objectOf({{"device_name", R"("d")"}})},
      {"key not a string", objectOf({{"device_name", R"("d")"}, {"public_key", "[]"}})},
      {"garbage key", pairingStartBody("d", "ssh-ed25519 AAAA")},
      {"certificate as key", pairingStartBody("d", certLine)},
      {"two keys", pairingStartBody("d", pub + "\n" + pub)},
  };
  for (const auto& c : cases) {
    expectJSONError(call(m.url(), "POST", "/api/pairings/start", c.body), 400, c.what);
  }
  // An id that is well-formed but unknown is "not found"; a query without any id is a bad request.
  // holt login can tell an ended pairing from a wrong call by this.
  auto unknown = call(m.url(), "GET", "/api/pairings/status?id=0123456789abcdef");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.js.dump(), R"({"error":"pairing not found"})");
  expectJSONError(call(m.url(), "GET", "/api/pairings/status"), 400, "no id");
}

TEST_F(ManagerTest, ApprovalPageEscapesAndNeedsTheAdminToken) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  std::string pub = makeKey(tmp.file("k"));
  // Holds a tag, quotes and an ampersand, the characters that change the meaning of HTML. Anybody
  // can start a pairing under any name, and an admin then opens the page that shows it.
  std::string name = "<script>alert(\"x\")</script> & co";
  auto start = call(m.url(), "POST", "/api/pairings/start", pairingStartBody(name, pub));
  ASSERT_EQ(start.status, 200);
  std::string id = start.js.value("pairing_id", "");
  std::string statusPath = "/api/pairings/status?id=" + id;
  // The page is addressed by the id taken from the approval URL, the status by pairing_id. The
  // test keeps the two paths apart and later shows that one id does not work in place of the
  // other.
  std::string pagePath = "/pair/" + pageIDOf(m.url(), start.js);

  auto page = call(m.url(), "GET", pagePath);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType.rfind("text/html", 0), 0u) << page.contentType;
  EXPECT_NE(page.body.find(start.js.value("code", "")), std::string::npos);
  // The code and the fingerprint let the admin compare the page with what the device shows before
  // typing the token.
  EXPECT_NE(page.body.find(fingerprintOf(tmp.file("k.pub"))), std::string::npos);
  // Finds any such tag, also one that the page itself would bring along, so the page can have no
  // inline script of this form without changing the test.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co"),
            std::string::npos);
  EXPECT_NE(page.body.find("type=\"password\""), std::string::npos);

  // The admin token file is private; the startup notice names the file,
  // never the token.
  std::string adminToken = holt::test::readFile(data + "/admin-token");
  while (!adminToken.empty() && adminToken.back() == '\n') adminToken.pop_back();
  EXPECT_EQ(holt::test::fileMode(data + "/admin-token"), 0600);
  // The same size as a device token: 43 base64url characters are needed for 256 bits.
  EXPECT_GE(adminToken.size(), 43u);
  EXPECT_NE(m.log().find(data + "/admin-token"), std::string::npos) << m.log();
  EXPECT_EQ(m.log().find(adminToken), std::string::npos);

  const std::string form = "application/x-www-form-urlencoded";
  // No field at all, an empty token, the right token with one character too many, and the right
  // token under another field's name. The third would pass if only a prefix were compared, the
  // last if the field's name were ignored.
  for (const std::string& body : {std::string(), std::string("admin_token="),
                                  "admin_token=" + adminToken + "x", "other=" + adminToken}) {
    auto refused = call(m.url(), "POST", pagePath + "/approve", body, "", form);
    EXPECT_EQ(refused.status, 403) << body;
  }
  // The polling id opens no page and approves nothing.
  EXPECT_EQ(call(m.url(), "GET", "/pair/" + id).status, 404);
  EXPECT_EQ(call(m.url(), "POST", "/pair/" + id + "/approve", "admin_token=" + adminToken, "", form)
                .status,
            404);
  // A form posted from another site approves nothing, even with the token.
  int port = holt::test::portOf(m.url());
  // The last origin has the manager's address but another port, which makes it a different origin.
  // "null" is what browsers send when a page has no origin of its own, such as one in a sandboxed
  // frame. The requests are raw because call() cannot set an Origin header.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:1"}) {
    auto cross = holt::test::rawRequest(
        "127.0.0.1", port, "POST", pagePath + "/approve",
        std::string("Origin: ") + origin + "\r\nContent-Type: " + form + "\r\n",
        "admin_token=" + adminToken);
    EXPECT_EQ(cross.status, 403) << origin << ": " << cross.error;
    EXPECT_NE(cross.body.find("another site"), std::string::npos) << cross.body;
  }
  // Shows that none of the refused posts changed anything before it was turned away.
  EXPECT_EQ(call(m.url(), "GET", statusPath).js.value("status", ""), "pending");

  // An Origin equal to the manager's own URL is accepted. A post with no Origin header, as call()
  // sends it, is not refused for that either: the repeated approval below gets as far as 409, the
  // answer for a pairing that is already approved.
  auto ok = holt::test::rawRequest("127.0.0.1", port, "POST", pagePath + "/approve",
                                   "Origin: " + m.url() + "\r\nContent-Type: " + form + "\r\n",
                                   "admin_token=" + adminToken);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.find("<script>"), std::string::npos);
  EXPECT_EQ(call(m.url(), "GET", statusPath).js.value("status", ""), "approved");
  auto twice = call(m.url(), "POST", pagePath + "/approve", "admin_token=" + adminToken, "", form);
  EXPECT_EQ(twice.status, 409);
  // The length and alphabet of a real page id, so the 404 is about an unknown page and not about a
  // malformed one.
  EXPECT_EQ(call(m.url(), "GET", "/pair/ffffffffffffffffffffffffffffffff").status, 404);
}

TEST_F(ManagerTest, EndpointsNeedTheTokenOfAnActiveDevice) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto dev = enrol(m.url(), data, tmp.path(), "laptop");
  // Neither server web1 nor device x exists, and the body {} is no valid registration. Still each
  // request must get 401: the token is checked before anything else, so a caller without one
  // learns nothing from a 404 or 400.
  struct {
    const char* method;
    const char* target;
    const char* body;
  } endpoints[] = {
      {"GET", "/api/status", ""},
      {"GET", "/api/servers", ""},
      {"GET", "/api/servers?tag=web", ""},
      {"POST", "/api/servers", "{}"},
      {"GET", "/api/servers/web1", ""},
      {"DELETE", "/api/servers/web1", ""},
      {"POST", "/api/servers/web1/connected", ""},
      {"GET", "/api/ca/public-key", ""},
      {"POST", "/api/certificates", R"({"server":"web1"})"},
      {"GET", "/api/devices", ""},
      {"POST", "/api/devices/x/revoke", ""},
  };
  for (const auto& e : endpoints) {
    // No header at all, a made-up token, and a real token with one character added, which must not
    // pass as a prefix match.
    for (const std::string& token : {std::string(), std::string("wrong"), dev.token + "x"}) {
      auto r = call(m.url(), e.method, e.target, e.body, token);
      EXPECT_EQ(r.status, 401) << e.method << " " << e.target << " token " << token;
      EXPECT_EQ(r.js.dump(), R"({"error":"unauthorized"})") << r.body;
    }
  }
  // The counterpart: the same device's unchanged token is accepted, so the refusals above were not
  // caused by a failed enrolment.
  auto status = call(m.url(), "GET", "/api/status", "", dev.token);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.js.value("status", ""), "ok");
}

TEST_F(ManagerTest, ServersRegisterListFilterAndDelete) {
  // Works before any manager has run on this directory: the command sets up the store itself, and
  // the manager started next reads the value from there.
  ASSERT_EQ(manager({"set", "--data", data, "default-region", "EU-DE"}).status, 0);
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto dev = enrol(m.url(), data, tmp.path(), "laptop");
  std::string hostKey = makeKey(tmp.file("hostkey"), "root@host");
  auto add = [&](const std::string& body) {
    return call(m.url(), "POST", "/api/servers", body, dev.token);
  };

  // The name contains a slash on purpose. It has to survive as one path segment in the requests
  // further down.
  auto web = add(registration("web/1", hostKey, "US-CA", {"web", "prod"}, "deploy"));
  ASSERT_EQ(web.status, 201) << web.body;
  EXPECT_EQ(web.js.value("name", ""), "web/1");
  EXPECT_EQ(web.js.value("default_user", ""), "deploy");
  EXPECT_EQ(web.js.value("host_key_algorithm", ""), "ssh-ed25519");
  // The manager derives the algorithm and the fingerprint from the key line; the client sent
  // neither. ssh-keygen's own output is the reference.
  EXPECT_EQ(web.js.value("host_key_fingerprint", ""), fingerprintOf(tmp.file("hostkey.pub")));
  // The comment is not part of the stored key line.
  EXPECT_EQ(web.js.value("host_key", ""), hostKey.substr(0, hostKey.rfind(' ')));
  EXPECT_FALSE(web.js.value("id", "").empty());
  EXPECT_FALSE(web.js.contains("last_connected_at"));

  ASSERT_EQ(add(registration("us1", hostKey, "us", {"web"})).status, 201);
  ASSERT_EQ(add(registration("usa1", hostKey, "USA", {"db"})).status, 201);
  // The empty region takes the default set above. The tag "Web" has a capital letter and serves
  // the filter checks: it must not be found by ?tag=web.
  auto filled = add(registration("eu1", hostKey, "", {"db", "Web"}));
  ASSERT_EQ(filled.status, 201);
  EXPECT_EQ(filled.js.value("region", ""), "EU-DE");
  EXPECT_EQ(filled.js.value("default_user", ""), "root");

  // Uses the same host key and address as the record it collides with, so the name is the sole
  // reason for the 409.
  auto dup = add(registration("us1", hostKey));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.js.dump(), R"({"error":"server us1 already exists"})");

  // Returns the names in the order of the reply, so the comparisons below also fix the sorting: by
  // name, though the servers were registered as web/1, us1, usa1, eu1.
  auto names = [&](const std::string& query) {
    auto r = call(m.url(), "GET", "/api/servers" + query, "", dev.token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& s : r.js.items()) out.push_back(s.value("name", ""));
    return out;
  };
  using names_t = std::vector<std::string>;
  EXPECT_EQ(names(""), (names_t{"eu1", "us1", "usa1", "web/1"}));
  // A region filter ignores letter case and matches whole parts: "us" finds "us" and "US-CA" but
  // not "USA". For the same reason a bare "U" finds nothing, and "eu" finds the filled-in EU-DE.
  EXPECT_EQ(names("?region=us"), (names_t{"us1", "web/1"}));
  EXPECT_EQ(names("?region=US-ca"), (names_t{"web/1"}));
  EXPECT_EQ(names("?region=eu"), (names_t{"eu1"}));
  EXPECT_EQ(names("?region=U"), (names_t{}));
  // Tags, in contrast, are compared exactly, so eu1 with its "Web" is left out.
  EXPECT_EQ(names("?tag=web"), (names_t{"us1", "web/1"}));
  // Two filters narrow each other: us1 has the region but not the tag.
  EXPECT_EQ(names("?region=us&tag=prod"), (names_t{"web/1"}));
  EXPECT_EQ(names("?tag=nothing"), (names_t{}));

  // The escaped slash keeps web/1 in one segment. Unescaped, as tried a few lines below, the path
  // has two segments after /servers and leads to no server.
  auto got = call(m.url(), "GET", "/api/servers/web%2F1", "", dev.token);
  EXPECT_EQ(got.status, 200);
  ASSERT_TRUE(got.js.isObject()) << got.body;
  // The registration's reply and a later read are the same JSON, so a client may keep the first
  // without asking again. This holds here because the server has not been connected to yet.
  EXPECT_EQ(got.js.dump(), web.js.dump());
  auto missing = call(m.url(), "GET", "/api/servers/web", "", dev.token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.js.dump(), R"({"error":"server not found"})");
  expectJSONError(call(m.url(), "GET", "/api/servers/web/1", "", dev.token), 404, "two segments");

  EXPECT_EQ(call(m.url(), "POST", "/api/servers/web%2F1/connected", "", dev.token).status, 204);
  auto seen = call(m.url(), "GET", "/api/servers/web%2F1", "", dev.token);
  // The default 0 is far outside the 30 seconds allowed, so a missing last_connected_at fails the
  // check too.
  EXPECT_NEAR(static_cast<double>(seen.js.value("last_connected_at", int64_t{0})),
              static_cast<double>(std::time(nullptr)), 30);
  expectJSONError(call(m.url(), "POST", "/api/servers/nope/connected", "", dev.token), 404,
                  "connected unknown");

  EXPECT_EQ(call(m.url(), "DELETE", "/api/servers/web%2F1", "", dev.token).status, 204);
  // Deleting is not silently repeatable: the second attempt reports that the server is gone.
  expectJSONError(call(m.url(), "DELETE", "/api/servers/web%2F1", "", dev.token), 404,
                  "deleted twice");
  EXPECT_EQ(names(""), (names_t{"eu1", "us1", "usa1"}));
}

TEST_F(ManagerTest, ServerRegistrationRefusesBadBodies) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto dev = enrol(m.url(), data, tmp.path(), "laptop");
  std::string hostKey = makeKey(tmp.file("hostkey"));
  // The base for all cases. Each one changes a single member of it, so a 400 can be traced to that
  // member; the last line of the test sends it unchanged to prove that it is acceptable itself.
  const jsonMembers good = registrationMembers("web1", hostKey);
  // The good registration with one member's JSON value replaced, or left
  // out when absent.
  auto with = [&](const char* key, std::optional<std::string> value) {
    jsonMembers j = good;
    if (value) {
      j[key] = *value;
    } else {
      j.erase(key);
    }
    return objectOf(j);
  };
  auto text = [](std::string_view s) { return holt::jsonQuote(s); };
  const std::optional<std::string> absent;
  // Zero and 65536 are the first numbers outside the port range of 1 to 65535. The values that
  // begin with a dash would be read as options if they reached an ssh command line. The control
  // characters could change what a terminal shows, which is why they are refused in descriptive
  // fields such as region and provider as well.
  struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"no name", with("name", absent)},
      {"empty name", with("name", text(""))},
      {"name with a line break", with("name", text("web\n1"))},
      {"no hostname", with("hostname", absent)},
      {"hostname with a space", with("hostname", text("a b"))},
      {"port as text", with("port", text("22"))},
      {"port with a fraction", with("port", "22.5")},
      {"port zero", with("port", "0")},
      {"port too large", with("port", "65536")},
      {"negative port", with("port", "-22")},
      {"no host key", with("host_key", absent)},
      {"bad host key", with("host_key", text("ssh-ed25519 AAAAC3Nza"))},
      {"tags not a list", with("tags", text("web"))},
      {"tag not text", with("tags", R"(["web",1])")},
      {"user with a comma", with("default_user", text("root,admin"))},
      {"region not text", with("region", "5")},
      // The rules the client applies to a record before it reaches OpenSSH.
      {"hostname pattern", with("hostname", text("*"))},
      {"hostname list", with("hostname", text("a,b"))},
      {"hostname as an option", with("hostname", text("-oProxyCommand=sh"))},
      {"hostname with a bidi control", with("hostname", text("web\u202e.example"))},
      {"no default user", with("default_user", absent)},
      {"empty default user", with("default_user", text(""))},
      {"default user as an option", with("default_user", text("-oProxyCommand=sh"))},
      {"default user with a percent", with("default_user", text("ro%ot"))},
      {"default user with a quote", with("default_user", text("ro'ot"))},
      {"name with a bidi control", with("name", text("web\u202e1"))},
      {"description with an escape", with("description", text("\x1b[31mred"))},
      {"region with a C1 control", with("region", text("us\u0085"))},
      {"provider with DEL", with("provider", text("lab\x7f"))},
      {"tag with a tab", with("tags", "[" + text("web\tprod") + "]")},
  };
  for (const auto& c : cases) {
    expectJSONError(call(m.url(), "POST", "/api/servers", c.body, dev.token), 400, c.what);
  }
  // Two messages are compared in full, since people see them: the offending value is quoted back,
  // and a missing user is named as missing, not as invalid.
  auto star = call(m.url(), "POST", "/api/servers", with("hostname", text("*")), dev.token);
  EXPECT_EQ(star.js.dump(), R"({"error":"invalid hostname \"*\": not a host name or IP address"})");
  auto noUser = call(m.url(), "POST", "/api/servers", with("default_user", absent), dev.token);
  EXPECT_EQ(noUser.js.dump(), R"({"error":"default_user is required"})");
  // The name web1 was in most of the refused bodies. That it is still free shows that a refused
  // registration stores nothing.
  EXPECT_EQ(call(m.url(), "POST", "/api/servers", objectOf(good), dev.token).status, 201);
}

// ssh-keygen -L of a certificate text, with times in UTC.
std::string inspect(const std::string& dir, const std::string& certificate) {
  // The same file is rewritten by every call, so a test must keep the returned text and not the
  // path. ssh-keygen reads the certificate from a file.
  std::string path = dir + "/inspect-cert.pub";
  holt::test::writeFile(path, certificate, 0600);
  holt::test::runOptions o;
  // ssh-keygen prints validity times in the local time zone. Without this the comparison with
  // isoUTC() would hold on machines set to UTC and fail elsewhere.
  o.env["TZ"] = "UTC";
  auto r = run("ssh-keygen", {"-L", "-f", path}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Formats Unix seconds as the "Valid:" line of ssh-keygen -L does, without a zone: 0 becomes
// 1970-01-01T00:00:00. The 19 characters and the closing zero fit well into the buffer.
std::string isoUTC(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Checks the issued certificate through ssh-keygen's reading of it, not through the manager's own
// words: key id, serial, validity, principal, extensions, the CA that signed and the key that was
// signed.
TEST_F(ManagerTest, CertificatesAreSignedByTheUserCA) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  // The directory is closed to other users, and so is the CA's private key in it: whoever can read
  // that key can sign certificates for any login.
  EXPECT_EQ(holt::test::fileMode(data), 0700);
  EXPECT_EQ(holt::test::fileMode(data + "/user_ca"), 0600);
  auto dev = enrol(m.url(), data, tmp.path(), "laptop");
  std::string hostKey = makeKey(tmp.file("hostkey"));
  ASSERT_EQ(call(m.url(), "POST", "/api/servers", registration("web1", hostKey, "", {}, "deploy"),
                 dev.token)
                .status,
            201);

  auto ca = call(m.url(), "GET", "/api/ca/public-key", "", dev.token);
  ASSERT_EQ(ca.status, 200);
  std::string caLine = holt::test::readFile(data + "/user_ca.pub");
  while (!caLine.empty() && caLine.back() == '\n') caLine.pop_back();
  EXPECT_EQ(ca.js.value("public_key", ""), caLine);
  EXPECT_EQ(caLine.rfind("ssh-ed25519 ", 0), 0u);

  auto issued = call(m.url(), "POST", "/api/certificates", R"({"server":"web1"})", dev.token);
  ASSERT_EQ(issued.status, 200) << issued.body;
  int64_t issuedAt = issued.js.value("issued_at", int64_t{0});
  int64_t expiresAt = issued.js.value("expires_at", int64_t{0});
  // 900 seconds, a quarter of an hour, is the validity when no setting has been made.
  EXPECT_EQ(expiresAt - issuedAt, 900);
  EXPECT_EQ(issued.js.value("principal", ""), "deploy");
  std::string text = inspect(tmp.path(), issued.js.value("certificate", ""));
  EXPECT_NE(text.find("user certificate"), std::string::npos) << text;
  // The key id is DEVICE@SERVER. sshd writes it to its log on login, so an entry there leads back
  // to the device.
  EXPECT_NE(text.find("Key ID: \"" + dev.deviceID + "@web1\""), std::string::npos) << text;
  EXPECT_NE(text.find("Serial: " + std::to_string(issued.js.value("serial", 0))),
            std::string::npos);
  // The certificate is valid from a minute before issued_at, so a server whose clock is up to a
  // minute slow accepts it at once. With issued_at 1000000 it runs from 999940 to 1000900, which
  // is 960 seconds in all.
  EXPECT_NE(text.find("Valid: from " + isoUTC(issuedAt - 60) + " to " + isoUTC(expiresAt)),
            std::string::npos)
      << text;
  // ssh-keygen puts each principal on a line of its own, indented by 16 spaces. The line break
  // after the name makes sure that it is "deploy" and not a longer name that starts so.
  EXPECT_NE(text.find("Principals: \n                deploy\n"), std::string::npos) << text;
  EXPECT_NE(text.find("permit-pty"), std::string::npos);
  EXPECT_NE(text.find("Signing CA: ED25519 " + fingerprintOf(data + "/user_ca.pub")),
            std::string::npos)
      << text;
  // The key inside the certificate is the one the device enrolled with, which enrol() left in
  // laptop.pub. The request names a server and no key, so the manager has to take it from the
  // device's record.
  EXPECT_NE(text.find("Public key: ED25519-CERT " + fingerprintOf(tmp.file("laptop.pub"))),
            std::string::npos)
      << text;

  // Switched off while the manager runs, read per request.
  auto set = manager({"set", "--data", data, "permit-pty", "false"});
  ASSERT_EQ(set.status, 0) << set.err;
  auto noPTY = call(m.url(), "POST", "/api/certificates", R"({"server":"web1"})", dev.token);
  ASSERT_EQ(noPTY.status, 200);
  // Serials grow from one certificate to the next, which lets a single certificate be named, for
  // example in a revocation list.
  EXPECT_GT(noPTY.js.value("serial", 0), issued.js.value("serial", 0));
  text = inspect(tmp.path(), noPTY.js.value("certificate", ""));
  EXPECT_EQ(text.find("permit-pty"), std::string::npos) << text;
  // One extension was switched off and the other default one has to stay, so the setting does not
  // clear the whole set.
  EXPECT_NE(text.find("permit-port-forwarding"), std::string::npos) << text;

  auto unknown = call(m.url(), "POST", "/api/certificates", R"({"server":"nope"})", dev.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.js.dump(), R"({"error":"server not found"})");
  // A wrong type or a missing name is a bad request, while a proper name that is not registered is
  // "not found".
  expectJSONError(call(m.url(), "POST", "/api/certificates", R"({"server":1})", dev.token), 400,
                  "server not text");
  expectJSONError(call(m.url(), "POST", "/api/certificates", "{}", dev.token), 400, "no server");
}

TEST_F(ManagerTest, RevokedDevicesAreRefused) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  // Two devices of one person: each may revoke the other.
  auto laptop = enrol(m.url(), data, tmp.path(), "laptop", "alice");
  auto phone = enrol(m.url(), data, tmp.path(), "phone", "alice");

  auto list = call(m.url(), "GET", "/api/devices", "", laptop.token);
  ASSERT_EQ(list.status, 200);
  // Fatal, because the list is indexed below. Devices come in the order of their enrolment: laptop
  // at 0, phone at 1.
  ASSERT_EQ(list.js.size(), 2u) << list.body;
  EXPECT_EQ(list.js[1].value("id", ""), phone.deviceID);
  EXPECT_EQ(list.js[1].value("name", ""), "phone");
  EXPECT_EQ(list.js[1].value("status", ""), "active");
  EXPECT_EQ(list.js[1].value("fingerprint", ""), fingerprintOf(tmp.file("phone.pub")));
  EXPECT_FALSE(list.js[1].contains("revoked_at"));

  EXPECT_EQ(call(m.url(), "GET", "/api/status", "", phone.token).status, 200);
  // Revoking is done with the laptop's token and aims at the phone; the person both belong to is
  // what permits it.
  EXPECT_EQ(
      call(m.url(), "POST", "/api/devices/" + phone.deviceID + "/revoke", "", laptop.token).status,
      204);
  // The token is checked against the store on each request, so the very next one after the
  // revocation is refused. No restart or waiting is involved.
  EXPECT_EQ(call(m.url(), "GET", "/api/status", "", phone.token).status, 401);
  EXPECT_EQ(call(m.url(), "GET", "/api/servers", "", phone.token).status, 401);

  list = call(m.url(), "GET", "/api/devices", "", laptop.token);
  // A revoked device stays in the list with its state and time instead of vanishing, so people can
  // see what happened to it.
  EXPECT_EQ(list.js[1].value("status", ""), "revoked");
  EXPECT_TRUE(list.js[1].contains("revoked_at"));
  EXPECT_EQ(list.js[0].value("status", ""), "active");

  auto unknown = call(m.url(), "POST", "/api/devices/dev_none/revoke", "", laptop.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.js.dump(), R"({"error":"device not found"})");
}

TEST_F(ManagerTest, RestartKeepsEverything) {
  // Declared outside the block because the second manager is asked with the token that the first
  // one handed out.
  enrolled dev;
  std::string caLine, firstSerial;
  uint64_t serial = 0;
  {
    // Lives in a block of its own: the first manager has to be gone before a second one opens the
    // same data directory.
    managerProcess m;
    ASSERT_EQ(m.start(serveArgs(data)), "");
    dev = enrol(m.url(), data, tmp.path(), "laptop");
    std::string hostKey = makeKey(tmp.file("hostkey"));
    ASSERT_EQ(call(m.url(), "POST", "/api/servers", registration("web1", hostKey, "US"), dev.token)
                  .status,
              201);
    auto cert = call(m.url(), "POST", "/api/certificates", R"({"server":"web1"})", dev.token);
    serial = cert.js.value("serial", uint64_t{0});
    caLine = call(m.url(), "GET", "/api/ca/public-key", "", dev.token).js.value("public_key", "");
    // An exit status of 0 means that the manager ended in an orderly way when told to stop, not
    // that it was killed.
    EXPECT_EQ(m.stop().status, 0);
  }
  // Use this manager's url() from here on, since the new process may listen on another port.
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto got = call(m.url(), "GET", "/api/servers/web1", "", dev.token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.js.value("region", ""), "US");
  EXPECT_EQ(call(m.url(), "GET", "/api/ca/public-key", "", dev.token).js.value("public_key", ""),
            caLine);
  auto cert = call(m.url(), "POST", "/api/certificates", R"({"server":"web1"})", dev.token);
  // Exactly one more than before, so the counter is kept in the store and a restart neither
  // repeats a serial nor skips one. A repeated serial would make two certificates
  // indistinguishable to a revocation list.
  EXPECT_EQ(cert.js.value("serial", uint64_t{0}), serial + 1);
}

TEST_F(ManagerTest, BadInputGetsJSONErrorsAndTheServiceGoesOn) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto dev = enrol(m.url(), data, tmp.path(), "laptop");
  // The byte 0xff occurs nowhere in valid UTF-8. The large body has 1,100,000 bytes, more than a
  // mebibyte (1,048,576). A known path with a method it does not take answers 405, an unknown path
  // 404. Each request carries a valid token, so none of the answers is a 401 in disguise.
  struct {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"malformed JSON", "POST", "/api/servers", "{\"name\":", 400},
      {"JSON that is a string", "POST", "/api/servers", "\"web\"", 400},
      {"invalid UTF-8", "POST", "/api/certificates", "{\"server\":\"\xff\"}", 400},
      {"wrong type", "POST", "/api/certificates", "{\"server\":[\"web\"]}", 400},
      {"empty body", "POST", "/api/certificates", "", 400},
      {"oversized body", "POST", "/api/servers", std::string(1100000, 'a'), 413},
      {"unknown path", "GET", "/api/nothing", "", 404},
      {"unknown root", "GET", "/", "", 404},
      {"wrong method", "PUT", "/api/servers", "{}", 405},
      {"wrong method on a name", "POST", "/api/servers/web1", "{}", 405},
      {"bad escape in path", "GET", "/api/servers/%zz", "", 400},
  };
  for (const auto& c : cases) {
    expectJSONError(call(m.url(), c.method, c.target, c.body, dev.token), c.status, c.what);
    // Asked after every single case, so the failure names the input that brought the service down
    // or left it stuck.
    EXPECT_EQ(call(m.url(), "GET", "/api/status", "", dev.token).status, 200) << c.what;
  }
}

TEST_F(ManagerTest, ServesHTTPSWithTheGivenCertificate) {
  // A certificate that signs itself, valid for a day. The client below connects to an IP address,
  // and for that the address has to be in subjectAltName as an IP entry; a common name would not
  // do. -nodes leaves the key unencrypted, so the manager can load it without asking for a
  // passphrase.
  auto made = run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                              "-keyout", tmp.file("tls.key"), "-out", tmp.file("tls.crt")});
  ASSERT_EQ(made.status, 0) << made.err;
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(
                data, {"--tls-cert", tmp.file("tls.crt"), "--tls-key", tmp.file("tls.key")})),
            "");
  ASSERT_EQ(m.url().rfind("https://127.0.0.1:", 0), 0u) << m.url();
  // The port is whatever follows the last colon of the URL. call() is not used here because it has
  // no way to name the certificate to trust.
  httplib::SSLClient cli("127.0.0.1", std::stoi(m.url().substr(m.url().rfind(':') + 1)));
  // The self-signed certificate is its own authority. With verification on, the request succeeds
  // only if the manager presents exactly this certificate.
  cli.set_ca_cert_path(tmp.file("tls.crt").c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/api/status");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // Without a token 401 is the right answer, and it proves enough: the handshake worked and the
  // request went through to the service.
  EXPECT_EQ(res->status, 401);
}

TEST_F(ManagerTest, OneHostKeyPerHostAndPort) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto dev = enrol(m.url(), data, tmp.path(), "laptop");
  std::string keyA = makeKey(tmp.file("a")), keyB = makeKey(tmp.file("b"));
  // Starts from the usual registration and replaces the address and port, the two values that the
  // rule under test is about.
  auto add = [&](const std::string& name, const std::string& host, int port,
                 const std::string& key) {
    jsonMembers j = registrationMembers(name, key);
    j["hostname"] = holt::jsonQuote(host);
    j["port"] = std::to_string(port);
    return call(m.url(), "POST", "/api/servers", objectOf(j), dev.token);
  };
  struct {
    const char* what;
    std::string name, host;
    int port;
    std::string key;
    int status;
  } steps[] = {
      {"first record", "web1", "10.0.0.1", 22, keyA, 201},
      {"same address, other key", "impostor", "10.0.0.1", 22, keyB, 409},
      {"same address, same key", "web1-alias", "10.0.0.1", 22, keyA, 201},
      {"other port, other key", "web1-alt", "10.0.0.1", 2222, keyB, 201},
      {"name in other letter case", "db1", "DB.example.com", 22, keyA, 201},
      {"same name, lower case, other key", "db1-impostor", "db.example.com", 22, keyB, 409},
      {"IPv6 literal", "v6", "::1", 22, keyA, 201},
      {"same IPv6 address written longer", "v6-impostor", "0:0::1", 22, keyB, 409},
      {"same name with a trailing dot", "db1-dot", "db.example.com.", 22, keyB, 409},
      {"IPv4-mapped IPv6 address", "web1-mapped", "::ffff:10.0.0.1", 22, keyB, 409},
      // Numbers that programs read differently are refused.
      {"hex IPv4", "web1-hex", "0x0a.0.0.1", 22, keyB, 400},
      {"octal IPv4", "web1-octal", "010.0.0.1", 22, keyB, 400},
      {"IPv4 as one number", "web1-number", "167772161", 22, keyB, 400},
      {"IPv4 with a trailing dot", "web1-dot", "10.0.0.1.", 22, keyB, 400},
  };
  for (const auto& st : steps) {
    auto r = add(st.name, st.host, st.port, st.key);
    EXPECT_EQ(r.status, st.status) << st.what << ": " << r.body;
    // A name that is already taken also gives 409, so the text is checked to be sure that the host
    // key was the reason.
    if (st.status == 409) {
      EXPECT_NE(r.js.value("error", "").find("with a different host key"), std::string::npos)
          << r.body;
    }
    if (st.status == 400) {
      EXPECT_EQ(r.js.value("error", ""),
                "invalid hostname \"" + st.host +
                    "\": write an IPv4 address as four decimal numbers 0-255, without leading "
                    "zeros or a trailing dot");
    }
  }
  // The refused record was not stored, and the message names web1, the first server with this
  // address, although web1-alias holds it as well.
  EXPECT_EQ(call(m.url(), "GET", "/api/servers/impostor", "", dev.token).status, 404);
  EXPECT_EQ(add("impostor", "10.0.0.1", 22, keyB).js.dump(),
            R"({"error":"server web1 already holds 10.0.0.1 port 22 with a different host key"})");
}

TEST_F(ManagerTest, LoginUsersFollowTheAdminsPolicy) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto dev = enrol(m.url(), data, tmp.path(), "laptop");
  std::string hostKey = makeKey(tmp.file("hostkey"));
  auto add = [&](const std::string& name, const std::string& user) {
    return call(m.url(), "POST", "/api/servers", registration(name, hostKey, "", {}, user),
                dev.token);
  };
  // Asks for a certificate and returns the whole reply, since the checks look at the refusal's
  // text as well as at the status.
  auto issue = [&](const std::string& name) {
    return call(m.url(), "POST", "/api/certificates", certificateRequestBody(name), dev.token);
  };
  // Unset: any plain user name.
  ASSERT_EQ(add("as-root", "root").status, 201);
  ASSERT_EQ(add("as-deploy", "deploy").status, 201);

  // Spaces around the names are dropped: " deploy, ops " is stored and shown as deploy,ops. The
  // running manager picks the list up without a restart.
  auto set = manager({"set", "--data", data, "allowed-users", " deploy, ops "});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "allowed-users = deploy,ops\n");
  // The user name is well-formed, so this is a matter of policy and answers 403, not 400. The
  // message lists what is allowed, so a member can correct the registration without asking.
  auto refused = add("new-root", "root");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.js.dump(),
            "{\"error\":\"default_user \\\"root\\\" is not allowed on this manager "
            "(allowed: deploy, ops)\"}");
  EXPECT_EQ(add("as-ops", "ops").status, 201);
  // Checked again when a certificate is issued: a server registered before
  // the policy gets none.
  auto rootCert = issue("as-root");
  EXPECT_EQ(rootCert.status, 403) << rootCert.body;
  EXPECT_NE(
      rootCert.js.value("error", "").find("login user \"root\" of server as-root is not allowed"),
      std::string::npos)
      << rootCert.body;
  auto deployCert = issue("as-deploy");
  EXPECT_EQ(deployCert.status, 200) << deployCert.body;
  EXPECT_EQ(deployCert.js.value("principal", ""), "deploy");

  // A new value replaces the list and is not added to it. That is why "deploy", allowed a moment
  // ago, is refused now.
  ASSERT_EQ(manager({"set", "--data", data, "allowed-users", "ops"}).status, 0);
  EXPECT_EQ(issue("as-deploy").status, 403);
  // The star lifts the restriction. The server as-root was never removed, so it gets certificates
  // again, and the name new-root is still free after its refusal.
  ASSERT_EQ(manager({"set", "--data", data, "allowed-users", "*"}).status, 0);
  EXPECT_EQ(issue("as-root").status, 200);
  EXPECT_EQ(add("new-root", "root").status, 201);
}

TEST_F(ManagerTest, CertificatesCarryOnlyTheEnabledExtensions) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto dev = enrol(m.url(), data, tmp.path(), "laptop");
  ASSERT_EQ(
      call(m.url(), "POST", "/api/servers", registration("web1", makeKey(tmp.file("h"))), dev.token)
          .status,
      201);
  // The five extensions that ssh-keygen -L can show for these certificates. Each one is looked for
  // in each case, so one that is present without being enabled fails just like one that is
  // missing.
  const std::vector<std::string> all = {"permit-pty", "permit-port-forwarding",
                                        "permit-agent-forwarding", "permit-X11-forwarding",
                                        "permit-user-rc"};
  // The case of the untouched default has to stay first: the settings are kept in the store, so
  // each later case leaves its value behind for the next one. The other rows show that the order
  // in the list and spaces after a comma do not matter, and that "none" leaves a certificate
  // without any extension.
  struct {
    const char* setting;  // nullptr: the default
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, {"permit-pty", "permit-port-forwarding"}},
      {"permit-agent-forwarding,permit-pty", {"permit-pty", "permit-agent-forwarding"}},
      {"permit-X11-forwarding, permit-user-rc", {"permit-X11-forwarding", "permit-user-rc"}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "default");
    if (c.setting != nullptr) {
      auto set = manager({"set", "--data", data, "extensions", c.setting});
      ASSERT_EQ(set.status, 0) << set.err;
    }
    auto cert = call(m.url(), "POST", "/api/certificates", R"({"server":"web1"})", dev.token);
    ASSERT_EQ(cert.status, 200) << cert.body;
    std::string text = inspect(tmp.path(), cert.js.value("certificate", ""));
    for (const auto& ext : all) {
      bool want = std::find(c.want.begin(), c.want.end(), ext) != c.want.end();
      // The name is matched as a whole line with its indent of 16 spaces, so text elsewhere in the
      // output cannot pass for an extension.
      EXPECT_EQ(text.find("\n                " + ext + "\n") != std::string::npos, want)
          << ext << "\n"
          << text;
    }
  }
  // Unknown names are refused when they are set, with status 2, and not later when a certificate
  // is issued.
  auto bad = manager({"set", "--data", data, "extensions", "permit-everything"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown extension \"permit-everything\""), std::string::npos) << bad.err;
}

// Runs SQL on the manager's database while it runs, as another process
// would (the store is in WAL mode).
void sql(const std::string& dataDir, const std::string& statement) {
  // An ASSERT in here ends this helper, not the test that called it. The statement is run as
  // given, so it can bring the store into states that no command produces.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir + "/holt-manager.db").c_str(), &db), SQLITE_OK);
  // The manager may be writing at the same moment. SQLite then retries for up to ten seconds
  // instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
      << (msg ? msg : "");
  // The message was allocated by SQLite and must go back through its own free function. Passing
  // the null pointer of a successful run is allowed.
  sqlite3_free(msg);
  sqlite3_close(db);
}

TEST_F(ManagerTest, ExpiredPairingsCannotBeApprovedAndArePurged) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  // An admin's device sees every device.
  ASSERT_EQ(manager({"user", "add", "--data", data, "ops", "--role", "admin"}).status, 0);
  auto admin = enrol(m.url(), data, tmp.path(), "admin", "ops");
  // Makes a key named after the device and returns the parsed reply, from which the test takes the
  // code, the page address and the polling id.
  auto startPairing = [&](const std::string& name) {
    auto r = call(m.url(), "POST", "/api/pairings/start",
                  pairingStartBody(name, makeKey(tmp.file(name))));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.js;
  };
  jsonView waiting = startPairing("late");
  jsonView orphan = startPairing("orphan");
  // Approved, but the device stopped polling before it collected its token.
  ASSERT_EQ(manager({"approve", "--data", data, orphan.value("code", "")}).status, 0);
  auto devices = [&] {
    std::vector<std::string> names;
    for (const auto& d : call(m.url(), "GET", "/api/devices", "", admin.token).js.items()) {
      names.push_back(d.value("name", ""));
    }
    return names;
  };
  EXPECT_EQ(devices(), (std::vector<std::string>{"admin", "orphan"}));

  // Both windows pass.
  sql(data,
      "UPDATE pairings SET created_at = created_at - 1000, expires_at = expires_at - 1000 "
      "WHERE device_name IN ('late', 'orphan')");
  std::string page = "/pair/" + pageIDOf(m.url(), waiting);
  // 410 and not 404: the record is still there, so the page can say that the time is over rather
  // than that it knows nothing.
  EXPECT_EQ(call(m.url(), "GET", page).status, 410);
  std::string token = holt::test::readFile(data + "/admin-token");
  // Cuts the line break at the end. For "abc\n" the last other character is at 2 and everything
  // from 3 on goes. A text of nothing but line breaks gives npos, and npos + 1 wraps to 0, which
  // empties it.
  token.erase(token.find_last_not_of('\n') + 1);
  EXPECT_EQ(call(m.url(), "POST", page + "/approve", "admin_token=" + token, "",
                 "application/x-www-form-urlencoded")
                .status,
            410);
  auto late = manager({"approve", "--data", data, waiting.value("code", "")});
  EXPECT_EQ(late.status, 1);
  EXPECT_NE(late.err.find("has expired"), std::string::npos) << late.err;
  std::string poll = "/api/pairings/status?id=" + waiting.value("pairing_id", "");
  // Until the purge a waiting device is told "expired", so it can stop with a proper message.
  EXPECT_EQ(call(m.url(), "GET", poll).js.dump(), R"({"status":"expired"})");

  // The next start purges both, and the device that never got its token.
  startPairing("next");
  EXPECT_EQ(call(m.url(), "GET", poll).status, 404);
  EXPECT_EQ(
      call(m.url(), "GET", "/api/pairings/status?id=" + orphan.value("pairing_id", "")).status,
      404);
  // The orphan's device is removed along with its pairing: nobody holds its token, and with the
  // pairing gone nobody could collect it any more.
  EXPECT_EQ(devices(), (std::vector<std::string>{"admin"}));
}

// A pairing start from `from` (an address on 127.0.0.0/8).
holt::test::rawReply startFrom(const std::string& from, int port, const std::string& key) {
  return holt::test::rawRequest(from, port, "POST", "/api/pairings/start",
                                "Content-Type: application/json\r\n", pairingStartBody("d", key));
}

TEST_F(ManagerTest, PairingStartsAreLimitedPerAddressAndPerNetwork) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  int port = holt::test::portOf(m.url());
  std::string key = makeKey(tmp.file("k"));
  // Ten starts in a row are allowed to one address. The key can be the same each time because no
  // pairing is approved.
  for (int i = 0; i < 10; ++i) {
    auto r = startFrom("127.0.0.3", port, key);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body << r.error;
  }
  auto limited = startFrom("127.0.0.3", port, key);
  EXPECT_EQ(limited.status, 429) << limited.body << limited.error;
  // The index operator adds an empty entry when the header is missing, so its absence fails this
  // check instead of throwing.
  EXPECT_FALSE(limited.headers["retry-after"].empty());
  EXPECT_EQ(jsonView::parse(limited.body).dump(),
            R"({"error":"too many pairing requests from this address; try again later"})");
  // Another address of the same /24 still gets through, so the refusal above concerned the one
  // address and not its network.
  EXPECT_EQ(startFrom("127.0.0.4", port, key).status, 200);

  // Other addresses of 127.0.0.0/24 share what is left of its 20.
  holt::test::rawReply r;
  int host = 10;
  // Eleven starts of this network have been accepted so far, which leaves about nine of its 20.
  // Each address here asks once and stays far below its own limit. Fifty of them are plenty, even
  // if a few more are granted as time passes.
  for (; host < 60; ++host) {
    r = startFrom("127.0.0." + std::to_string(host), port, key);
    if (r.status != 200) break;
  }
  EXPECT_EQ(r.status, 429) << r.body << r.error;
  // If no start had been refused, the loop would have run out with host at 60. The text checked
  // below tells the limit per network from the one per address.
  EXPECT_LT(host, 60);
  EXPECT_FALSE(r.headers["retry-after"].empty());
  EXPECT_EQ(jsonView::parse(r.body).dump(),
            R"({"error":"too many pairing requests from this network; try again later"})");
  EXPECT_EQ(startFrom("127.0.1.1", port, key).status, 200);
}

// An attacker holding all of 127.0.0.2-127.0.0.255 and 30 networks more
// starts pairings and guesses admin tokens; a device still pairs and the
// admin still approves it on the page. On loopback every 127.x.y.z is this
// machine, but the manager counts 127.0.0.0/24 as one network like any
// other /24, so the device and the admin come from 127.1.0.1, another
// network: from 127.0.0.1 they would share the attacker's network, as a
// neighbour on an attacker's /24 does.
TEST_F(ManagerTest, PairingAndApprovalOutlastAnAttackerWithManyAddresses) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  int port = holt::test::portOf(m.url());
  std::string key = makeKey(tmp.file("k"));
  const std::string user = "127.1.0.1";

  // 600 starts from 60 addresses in 30 networks all wait at once.
  for (int net = 0; net < 30; ++net) {
    for (int host = 1; host <= 2; ++host) {
      std::string from = "127.2." + std::to_string(net) + "." + std::to_string(host);
      for (int i = 0; i < 10; ++i) {
        auto r = startFrom(from, port, key);
        ASSERT_EQ(r.status, 200) << from << ": " << r.body << r.error;
      }
    }
  }
  // Every address of one /24 asks again and again; the network as a whole
  // gets its 20 and a few more as time passes.
  int accepted = 0;
  // 254 addresses with 3 attempts each are 762 requests. No address comes near its own ten, so it
  // is the network's limit that keeps the accepted ones below 100.
  for (int host = 2; host <= 255; ++host) {
    for (int i = 0; i < 3; ++i) {
      auto r = startFrom("127.0.0." + std::to_string(host), port, key);
      if (r.status == 200) {
        ++accepted;
      } else {
        ASSERT_EQ(r.status, 429) << r.body << r.error;
      }
    }
  }
  EXPECT_LT(accepted, 100);

  // The device's own start, from a network that has not asked for anything yet. It has to succeed
  // although hundreds of pairings are waiting.
  auto start =
      holt::test::rawRequest(user, port, "POST", "/api/pairings/start",
                             "Content-Type: application/json\r\n", pairingStartBody("mine", key));
  ASSERT_EQ(start.status, 200) << start.body << start.error;
  jsonView started = jsonView::parse(start.body);
  std::string approve = "/pair/" + pageIDOf(m.url(), started) + "/approve";
  // Posts the approval form of this one pairing with any token from any address.
  auto post = [&](const std::string& from, const std::string& tok) {
    return holt::test::rawRequest(from, port, "POST", approve,
                                  "Content-Type: application/x-www-form-urlencoded\r\n",
                                  "admin_token=" + tok);
  };
  // Wrong tokens from every address of the /24, and 40 from 8 addresses of
  // another network.
  for (int host = 2; host <= 255; ++host) {
    // 403 means that the token was looked at and found wrong, 429 that the sender has been slowed
    // down. Which of the two comes when depends on the time passed, so both are accepted.
    auto r = post("127.0.0." + std::to_string(host), "guess");
    ASSERT_TRUE(r.status == 403 || r.status == 429) << r.status << r.body << r.error;
  }
  // The replies are not looked at. These 40 attempts are there to add wrong guesses from a second
  // network before the right token arrives.
  for (int host = 1; host <= 8; ++host) {
    for (int i = 0; i < 5; ++i) post("127.3.0." + std::to_string(host), "guess");
  }
  // Makes sure that the limit was really reached; otherwise the approval below would prove
  // nothing.
  EXPECT_EQ(post("127.0.0.200", "guess").status, 429);

  std::string token = holt::test::readFile(data + "/admin-token");
  token.erase(token.find_last_not_of('\n') + 1);
  auto approved = post(user, token);
  EXPECT_EQ(approved.status, 200) << approved.body;
  auto polled = holt::test::rawRequest(
      user, port, "GET", "/api/pairings/status?id=" + started.value("pairing_id", ""));
  jsonView status = jsonView::parse(polled.body);
  ASSERT_EQ(status.value("status", ""), "approved") << polled.body;
  EXPECT_EQ(call(m.url(), "GET", "/api/status", "", status.value("device_token", "")).status, 200);
}

// The limit on wrong admin tokens must not lock out the right one. The metrics and the approval
// page both take this token, once as a bearer header and once as a form field, and both are tried
// from one address.
TEST_F(ManagerTest, TheRightAdminTokenIsAnsweredAfterManyWrongOnes) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  int port = holt::test::portOf(m.url());
  auto start =
      call(m.url(), "POST", "/api/pairings/start", pairingStartBody("d", makeKey(tmp.file("k"))));
  ASSERT_EQ(start.status, 200);
  std::string approve = "/pair/" + pageIDOf(m.url(), start.js) + "/approve";
  std::string token = holt::test::readFile(data + "/admin-token");
  token.erase(token.find_last_not_of('\n') + 1);
  // One address, as every client behind a reverse proxy would be.
  const std::string from = "127.0.0.5";
  auto metrics = [&](const std::string& tok) {
    return holt::test::rawRequest(from, port, "GET", "/metrics",
                                  "Authorization: Bearer " + tok + "\r\n");
  };
  auto post = [&](const std::string& tok) {
    return holt::test::rawRequest(from, port, "POST", approve,
                                  "Content-Type: application/x-www-form-urlencoded\r\n",
                                  "admin_token=" + tok);
  };
  // Wrong tokens are slowed down: refused, then limited.
  int limited = 0;
  // A wrong token gets 401 here and 403 on the approval page; 429 is the slowed-down answer on
  // both. The comparison adds 1 for each limited request.
  for (int i = 0; i < 30; ++i) {
    int st = metrics("guess" + std::to_string(i)).status;
    EXPECT_TRUE(st == 401 || st == 429) << st;
    limited += st == 429;
  }
  EXPECT_GT(limited, 0);
  for (int i = 0; i < 5; ++i) {
    int st = post("guess" + std::to_string(i)).status;
    EXPECT_TRUE(st == 403 || st == 429) << st;
  }
  // The right one is answered at once, on both.
  auto answered = metrics(token);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_NE(answered.body.find("holt_manager_"), std::string::npos) << answered.body;
  std::string poll = "/api/pairings/status?id=" + start.js.value("pairing_id", "");
  // The wrong tokens posted before left the pairing waiting, so the approval that follows is the
  // work of the right one.
  EXPECT_EQ(call(m.url(), "GET", poll).js.value("status", ""), "pending");
  auto approved = post(token);
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(call(m.url(), "GET", poll).js.value("status", ""), "approved");
}

// The JSON lines of `holt-manager audit --json` with these extra options.
std::vector<jsonView> auditTrail(const std::string& dataDir, std::vector<std::string> extra = {}) {
  // Reads the trail through the command line and not from the manager's log, so it also contains
  // what commands wrote. Events come oldest first; the tests index them in that order.
  std::vector<std::string> args = {"audit", "--data", dataDir, "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = manager(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<jsonView> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(jsonView::parse(line));
  return out;
}

// The events of a trail that have this name.
std::vector<jsonView> eventsNamed(const std::vector<jsonView>& trail, const std::string& name) {
  std::vector<jsonView> out;
  for (const auto& e : trail) {
    // An event without a name compares as an empty text and is left out. The order of the trail is
    // kept.
    if (e.value("event", "") == name) out.push_back(e);
  }
  return out;
}

// Keeps the order of the reply, so comparing with a list also checks the sorting by name.
std::vector<std::string> serverNames(const httpReply& r) {
  std::vector<std::string> out;
  for (const auto& s : r.js.items()) out.push_back(s.value("name", ""));
  return out;
}

TEST_F(ManagerTest, RolesDecideWhoSeesRevokesAndDeletes) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  // The role has to be given before the device is enrolled, since approving for an unknown person
  // makes an ordinary member. That is how alice comes to exist two lines below.
  ASSERT_EQ(manager({"user", "add", "--data", data, "boss", "--role", "admin"}).status, 0);
  auto boss = enrol(m.url(), data, tmp.path(), "boss-laptop", "boss");
  auto aliceLaptop = enrol(m.url(), data, tmp.path(), "laptop", "alice");
  auto alicePhone = enrol(m.url(), data, tmp.path(), "phone", "alice");
  // Approved without --user: a member of its own, named after the device.
  auto bob = enrol(m.url(), data, tmp.path(), "bob's phone");
  auto people = manager({"user", "ls", "--data", data, "--json"});
  ASSERT_EQ(people.status, 0) << people.err;
  // The apostrophe and the space of "bob's phone" turn into dashes, since a person's name may not
  // contain them. Renaming the device in this test changes the expected person.
  EXPECT_NE(people.out.find(R"("name":"bob-s-phone","role":"member")"), std::string::npos)
      << people.out;
  EXPECT_NE(people.out.find(R"("name":"alice","role":"member")"), std::string::npos);

  auto ids = [&](const std::string& token) {
    std::vector<std::string> out;
    for (const auto& d : call(m.url(), "GET", "/api/devices", "", token).js.items()) {
      out.push_back(d.value("id", ""));
    }
    return out;
  };
  using ids_t = std::vector<std::string>;
  EXPECT_EQ(ids(aliceLaptop.token), (ids_t{aliceLaptop.deviceID, alicePhone.deviceID}));
  EXPECT_EQ(ids(bob.token), (ids_t{bob.deviceID}));
  // Alice's two devices, Bob's one and the admin's own make four, which is every device enrolled
  // so far.
  EXPECT_EQ(ids(boss.token).size(), 4u);

  // A member revokes only its own person's devices.
  auto other =
      call(m.url(), "POST", "/api/devices/" + bob.deviceID + "/revoke", "", aliceLaptop.token);
  // The refusal is followed by a request of the device in question, to show that it was not
  // revoked all the same.
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_NE(other.js.value("error", "").find("another person"), std::string::npos);
  EXPECT_EQ(call(m.url(), "GET", "/api/status", "", bob.token).status, 200);

  // A member deletes only the servers its person registered.
  std::string hostKey = makeKey(tmp.file("hostkey"));
  // Registered with Alice's phone and deleted below with her laptop: a server belongs to the
  // person, not to the device that sent the request.
  ASSERT_EQ(
      call(m.url(), "POST", "/api/servers", registration("a1", hostKey), alicePhone.token).status,
      201);
  ASSERT_EQ(call(m.url(), "POST", "/api/servers", registration("b1", hostKey), bob.token).status,
            201);
  auto theft = call(m.url(), "DELETE", "/api/servers/a1", "", bob.token);
  EXPECT_EQ(theft.status, 403) << theft.body;
  EXPECT_NE(theft.js.value("error", "").find("registered by another person"), std::string::npos);
  EXPECT_EQ(call(m.url(), "DELETE", "/api/servers/a1", "", aliceLaptop.token).status, 204);
  // An admin revokes and deletes anything.
  EXPECT_EQ(call(m.url(), "DELETE", "/api/servers/b1", "", boss.token).status, 204);
  EXPECT_EQ(
      call(m.url(), "POST", "/api/devices/" + bob.deviceID + "/revoke", "", boss.token).status,
      204);
  EXPECT_EQ(call(m.url(), "GET", "/api/status", "", bob.token).status, 401);

  // Whether members register servers is the admin's choice.
  ASSERT_EQ(manager({"set", "--data", data, "member-servers", "false"}).status, 0);
  auto closed =
      call(m.url(), "POST", "/api/servers", registration("a2", hostKey), aliceLaptop.token);
  EXPECT_EQ(closed.status, 403) << closed.body;
  EXPECT_NE(closed.js.value("error", "").find("member-servers"), std::string::npos);
  // The same registration that was refused to a member is accepted from the admin, so the setting
  // binds members alone.
  EXPECT_EQ(call(m.url(), "POST", "/api/servers", registration("a2", hostKey), boss.token).status,
            201);

  // Removing a person revokes its devices.
  auto rm = manager({"user", "rm", "--data", data, "alice"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  // Both of Alice's devices were active, hence 2. The admin's token is tried afterwards to show
  // that nobody else was affected.
  EXPECT_EQ(rm.out, "removed alice; revoked 2 device(s)\n");
  EXPECT_EQ(call(m.url(), "GET", "/api/status", "", alicePhone.token).status, 401);
  EXPECT_EQ(call(m.url(), "GET", "/api/status", "", boss.token).status, 200);
}

TEST_F(ManagerTest, DevicesFromBeforePeopleKeepWorkingUntilAssigned) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto old = enrol(m.url(), data, tmp.path(), "old");
  auto mate = enrol(m.url(), data, tmp.path(), "mate", "carol");
  // A database from before people existed: its devices have no owner.
  sqlite3* db = nullptr;
  // Taking away the row in device_owners gives the state of such an older store while the manager
  // is running. The device itself and its token stay as they are.
  ASSERT_EQ(sqlite3_open((data + "/holt-manager.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  ASSERT_EQ(sqlite3_exec(
                db, ("DELETE FROM device_owners WHERE device_id = '" + old.deviceID + "'").c_str(),
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto ls = manager({"device", "ls", "--data", data});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(old.deviceID + "  old                   - (needs owner)"),
            std::string::npos)
      << ls.out;
  std::string hostKey = makeKey(tmp.file("hostkey"));
  // A device without an owner can still register a server, read it and get a certificate. In the
  // device list it sees nothing but itself.
  EXPECT_EQ(call(m.url(), "POST", "/api/servers", registration("w1", hostKey), old.token).status,
            201);
  EXPECT_EQ(call(m.url(), "GET", "/api/servers/w1", "", old.token).status, 200);
  EXPECT_EQ(call(m.url(), "POST", "/api/certificates", R"({"server":"w1"})", old.token).status,
            200);
  auto own = call(m.url(), "GET", "/api/devices", "", old.token);
  ASSERT_EQ(own.js.size(), 1u) << own.body;

  auto assign = manager({"device", "assign", "--data", data, old.deviceID, "carol"});
  ASSERT_EQ(assign.status, 0) << assign.err;
  // After the assignment the two devices belong to one person, so Carol's other device sees both.
  EXPECT_EQ(call(m.url(), "GET", "/api/devices", "", mate.token).js.size(), 2u);
  // Unlike approve --user, assign does not create a person it does not know: it fails with status
  // 1.
  EXPECT_EQ(manager({"device", "assign", "--data", data, old.deviceID, "nobody"}).status, 1);
}

TEST_F(ManagerTest, AccessRulesNarrowWhatAMemberReaches) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  ASSERT_EQ(manager({"user", "add", "--data", data, "root", "--role", "admin"}).status, 0);
  auto admin = enrol(m.url(), data, tmp.path(), "admin-laptop", "root");
  auto dana = enrol(m.url(), data, tmp.path(), "dana-laptop", "dana");
  std::string hostKey = makeKey(tmp.file("hostkey"));
  // The three servers differ so that each fails for another reason: db1 lacks the tag, web2 has
  // tag and region but logs in as root, and web1 fits. Its region is in capitals to show that the
  // pattern ignores case.
  for (auto body : {registration("web1", hostKey, "EU-DE", {"web"}, "deploy"),
                    registration("web2", hostKey, "eu-west", {"web"}, "root"),
                    registration("db1", hostKey, "eu-fr", {"db"}, "deploy")}) {
    ASSERT_EQ(call(m.url(), "POST", "/api/servers", body, admin.token).status, 201);
  }
  using names_t = std::vector<std::string>;
  // No rule: every server, as before.
  EXPECT_EQ(serverNames(call(m.url(), "GET", "/api/servers", "", dana.token)),
            (names_t{"db1", "web1", "web2"}));

  // The conditions in --servers must all hold, and --logins limits the user name on top of that.
  // As soon as a person has a rule, the default of reaching every server no longer applies to
  // them.
  auto added = manager({"rule", "add", "--data", data, "dana", "--servers", "tag=web, region=eu*",
                        "--logins", "deploy"});
  ASSERT_EQ(added.status, 0) << added.err;
  // The id starts at offset 6 of the output and runs to the next space. If it has 12 characters,
  // that space is found at 18, and 18 - 6 gives the length. The check for "rule_" below guards
  // this cutting.
  std::string rule = added.out.substr(6, added.out.find(' ', 6) - 6);
  EXPECT_EQ(rule.rfind("rule_", 0), 0u) << added.out;

  // web2 is missing although its tag and region match: a server whose login user the rule does not
  // allow is not listed either.
  EXPECT_EQ(serverNames(call(m.url(), "GET", "/api/servers", "", dana.token)), (names_t{"web1"}));
  EXPECT_EQ(serverNames(call(m.url(), "GET", "/api/servers?tag=web", "", dana.token)),
            (names_t{"web1"}));
  // Rules narrow what members reach; the admin's view is unchanged.
  EXPECT_EQ(serverNames(call(m.url(), "GET", "/api/servers", "", admin.token)),
            (names_t{"db1", "web1", "web2"}));
  EXPECT_EQ(call(m.url(), "POST", "/api/certificates", R"({"server":"web1"})", dana.token).status,
            200);
  struct {
    const char* server;
    const char* says;
  } refusals[] = {
      {"db1", "no access rule of dana covers server db1"},
      {"web2", "does not allow login user \"root\" on server web2"},
  };
  for (const auto& r : refusals) {
    // Both ways to a server, reading its record and asking for a certificate, have to refuse with
    // the same reason. The first element is spelled out as a tuple so that the braced list has a
    // type.
    for (const auto& [method, target, body] :
         {std::tuple<std::string, std::string, std::string>{
              "GET", "/api/servers/" + std::string(r.server), ""},
          {"POST", "/api/certificates", certificateRequestBody(r.server)}}) {
      auto got = call(m.url(), method, target, body, dana.token);
      EXPECT_EQ(got.status, 403) << target << ": " << got.body;
      std::string text = got.js.value("error", "");
      EXPECT_NE(text.find(r.says), std::string::npos) << text;
      // The id of the rule is part of the message, so an admin can find the rule that stands in
      // the way.
      EXPECT_NE(text.find(rule), std::string::npos) << text;
    }
  }
  // The global setting still applies inside a rule.
  ASSERT_EQ(manager({"set", "--data", data, "allowed-users", "admin"}).status, 0);
  // The rule allows "deploy" and the store's list allows only "admin", so nothing is left: a login
  // has to pass both.
  EXPECT_EQ(call(m.url(), "POST", "/api/certificates", R"({"server":"web1"})", dana.token).status,
            403);
  ASSERT_EQ(manager({"set", "--data", data, "allowed-users", "*"}).status, 0);

  auto ls = manager({"rule", "ls", "--data", data});
  // The selector is shown in its stored form, without the space that was typed after the comma.
  EXPECT_EQ(ls.out, rule + "  dana                  servers tag=web,region=eu*  logins deploy\n");
  ASSERT_EQ(manager({"rule", "rm", "--data", data, rule}).status, 0);
  // With the last rule gone the default access applies again, and all three servers are back.
  // Somebody who removes a person's only rule widens that person's access here.
  EXPECT_EQ(serverNames(call(m.url(), "GET", "/api/servers", "", dana.token)),
            (names_t{"db1", "web1", "web2"}));

  // Each command line is wrong in itself, so the status is 2 and nothing is changed. The rule at
  // the very end is well-formed but for a person who does not exist, which is status 1.
  struct {
    std::vector<std::string> args;
    const char* message;
  } bad[] = {
      {{"rule", "add", "--data", data, "dana", "--servers", "host=x", "--logins", "*"},
       "not name=GLOB, tag=GLOB or region=GLOB"},
      {{"rule", "add", "--data", data, "dana", "--servers", "tag=", "--logins", "*"},
       "needs a pattern"},
      {{"rule", "add", "--data", data, "dana", "--servers", "*", "--logins", "-oProxy"},
       "not a plain user name"},
      {{"rule", "add", "--data", data, "dana", "--servers", "*"}, "--logins"},
      {{"user", "add", "--data", data, "-x"}, "unknown option"},
      {{"user", "add", "--data", data, "a b"}, "a person's name"},
      {{"user", "set", "--data", data, "dana", "--role", "god"}, "--role admin|member"},
      {{"audit", "--data", data, "--since", "last-week"}, "--since \"last-week\": give an age"},
  };
  for (const auto& b : bad) {
    auto r = manager(b.args);
    EXPECT_EQ(r.status, 2) << b.message << ": " << r.err;
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(
      manager({"rule", "add", "--data", data, "nobody", "--servers", "*", "--logins", "*"}).status,
      1);
}

TEST_F(ManagerTest, RevocationListNamesRevokedKeysAndCertificatesOfDeletedServers) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto laptop = enrol(m.url(), data, tmp.path(), "laptop", "erin");
  auto phone = enrol(m.url(), data, tmp.path(), "phone", "erin");
  std::string hostKey = makeKey(tmp.file("hostkey"));
  // Registered by the phone's owner, who therefore may delete one of them later. They share
  // address and host key, which the manager accepts.
  for (const char* name : {"gone", "kept"}) {
    ASSERT_EQ(
        call(m.url(), "POST", "/api/servers", registration(name, hostKey), phone.token).status,
        201);
  }
  auto certFile = [&](const std::string& server, const enrolled& dev, const std::string& file) {
    auto c = call(m.url(), "POST", "/api/certificates", certificateRequestBody(server), dev.token);
    EXPECT_EQ(c.status, 200) << c.body;
    holt::test::writeFile(tmp.file(file), c.js.value("certificate", ""), 0600);
    return tmp.file(file);
  };
  // Three certificates to tell the causes apart: the first loses its server, the third its device,
  // and the second shares its device with the first and its server with the third but must stay
  // valid.
  std::string goneCert = certFile("gone", phone, "gone-cert.pub");
  std::string keptCert = certFile("kept", phone, "kept-cert.pub");
  std::string laptopCert = certFile("kept", laptop, "laptop-cert.pub");

  // Fetched without a token, as a server does.
  auto status = [&](const std::string& keyFile) {
    auto krl = call(m.url(), "GET", "/api/revoked-keys");
    EXPECT_EQ(krl.status, 200);
    EXPECT_EQ(krl.contentType, "application/octet-stream");
    // An OpenSSH revocation list begins with these eight bytes. The length is given because the
    // last one is zero, and a string made from the literal alone would stop before it.
    EXPECT_EQ(krl.body.rfind(std::string("SSHKRL\n\0", 8), 0), 0u);
    holt::test::writeFile(tmp.file("krl"), krl.body, 0600);
    return run("ssh-keygen", {"-Q", "-f", tmp.file("krl"), keyFile}).status;
  };
  EXPECT_EQ(status(goneCert), 0);
  EXPECT_EQ(status(laptopCert), 0);

  ASSERT_EQ(call(m.url(), "DELETE", "/api/servers/gone", "", phone.token).status, 204);
  ASSERT_EQ(
      call(m.url(), "POST", "/api/devices/" + laptop.deviceID + "/revoke", "", phone.token).status,
      204);
  // The phone is still active, so its certificate is listed because of the deleted server and not
  // because of the device. The same phone's certificate for "kept" goes on working.
  EXPECT_EQ(status(goneCert), 1);
  EXPECT_EQ(status(keptCert), 0);
  EXPECT_EQ(status(laptopCert), 1);
  // Revoking a device lists its plain key too, so a server that had the key itself installed would
  // refuse it as well.
  EXPECT_EQ(status(tmp.file("laptop.pub")), 1);
  EXPECT_EQ(status(tmp.file("phone.pub")), 0);

  // The script that brings a server in fetches from the manager's URL.
  auto script =
      manager({"revocation-script", "--data", data, "--manager-url", "https://manager.example"});
  ASSERT_EQ(script.status, 0) << script.err;
  EXPECT_NE(script.out.find("url='https://manager.example/api/revoked-keys'"), std::string::npos);
  // The generated systemd timer fetches the list every 300 seconds, so a revocation takes about
  // five minutes to reach a server.
  EXPECT_NE(script.out.find("OnUnitActiveSec=300"), std::string::npos);
  // With -n the shell parses the script without running any of it, so the syntax is tested and the
  // machine stays as it is.
  EXPECT_EQ(run("sh", {"-n", "-c", script.out}).status, 0);
}

TEST_F(ManagerTest, SecurityEventsGoOnceToTheTrailAndTheLog) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto gina = enrol(m.url(), data, tmp.path(), "laptop", "gina");
  auto hal = enrol(m.url(), data, tmp.path(), "hal-pc");
  std::string hostKey = makeKey(tmp.file("hostkey"));
  ASSERT_EQ(call(m.url(), "POST", "/api/servers", registration("web1", hostKey, "", {}, "deploy"),
                 gina.token)
                .status,
            201);
  auto cert = call(m.url(), "POST", "/api/certificates", R"({"server":"web1"})", gina.token);
  ASSERT_EQ(cert.status, 200);
  // A member who did not register the server is refused, which is the one access.refused event
  // expected below.
  EXPECT_EQ(call(m.url(), "DELETE", "/api/servers/web1", "", hal.token).status, 403);
  ASSERT_EQ(
      manager({"rule", "add", "--data", data, "gina", "--servers", "name=db*", "--logins", "*"})
          .status,
      0);

  // Read after all requests are done. The counts below are exact, so another action added above
  // has to be added to them.
  auto trail = auditTrail(data);
  auto issued = eventsNamed(trail, "certificate.issued");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].value("serial", 0), cert.js.value("serial", 0));
  EXPECT_EQ(issued[0].value("server", ""), "web1");
  EXPECT_EQ(issued[0].value("login", ""), "deploy");
  EXPECT_EQ(issued[0].value("valid_before", int64_t{0}), cert.js.value("expires_at", int64_t{0}));
  EXPECT_EQ(issued[0].value("person", ""), "gina");
  EXPECT_EQ(eventsNamed(trail, "pairing.started").size(), 2u);
  auto approved = eventsNamed(trail, "pairing.approved");
  ASSERT_EQ(approved.size(), 2u);
  // The second approval had no --user, so the person carries the device's name. The actor is the
  // admin who ran the command, not the device.
  EXPECT_EQ(approved[1].value("person", ""), "hal-pc");
  EXPECT_EQ(approved[1].value("actor", ""), "admin");
  EXPECT_EQ(eventsNamed(trail, "server.registered").size(), 1u);
  auto refused = eventsNamed(trail, "access.refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value("actor", ""), "hal-pc");
  EXPECT_EQ(eventsNamed(trail, "rule.added").size(), 1u);

  // The manager's log holds each of its own events once, and no token.
  std::string log = m.log();
  for (const auto& e : trail) {
    if (e.value("event", "") == "pairing.approved" || e.value("event", "") == "rule.added") {
      continue;  // written by the command line, not by serve
    }
    std::string line = e.dump();
    // The whole JSON text has to be found once. The second search starts one character later; if
    // the first found nothing, at + 1 wraps round to 0, the second finds nothing either, and only
    // the first check fails.
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line;
  }
  for (const auto& t : {gina.token, hal.token}) EXPECT_EQ(log.find(t), std::string::npos);

  // The start of the pairing is not among them, since at that time no person was known. The
  // approval counts because it concerns him, the refusal because he caused it.
  auto hals = auditTrail(data, {"--user", "hal-pc"});
  EXPECT_EQ(hals.size(), 2u);  // approved, refused
  // --since takes a point in time in Unix seconds or an age such as 1h. A point one minute ahead
  // leaves nothing, and an hour back covers the whole test.
  EXPECT_TRUE(auditTrail(data, {"--since", std::to_string(std::time(nullptr) + 60)}).empty());
  EXPECT_EQ(auditTrail(data, {"--since", "1h"}).size(), trail.size());
  auto text = manager({"audit", "--data", data, "--user", "gina"});
  EXPECT_NE(text.out.find("certificate.issued  by gina for gina:"), std::string::npos) << text.out;
}

// A connection holt ssh reports is an audit event, written with the
// server's last-use time; a certificate holt cert fetches for plain ssh says
// so in its issue's record. A report refused by the rules leaves only the
// refusal.
TEST_F(ManagerTest, ConnectionsAndPlainSSHCertificatesGoToTheTrail) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto gina = enrol(m.url(), data, tmp.path(), "laptop", "gina");
  auto hal = enrol(m.url(), data, tmp.path(), "hal-pc", "hal");
  std::string hostKey = makeKey(tmp.file("hostkey"));
  ASSERT_EQ(call(m.url(), "POST", "/api/servers", registration("web1", hostKey, "", {}, "deploy"),
                 gina.token)
                .status,
            201);
  // Hal's one rule covers names beginning with db, so web1 is out of his reach and his report
  // below is refused.
  ASSERT_EQ(
      manager({"rule", "add", "--data", data, "hal", "--servers", "name=db*", "--logins", "*"})
          .status,
      0);
  EXPECT_EQ(call(m.url(), "POST", "/api/servers/web1/connected", "", gina.token).status, 204);
  EXPECT_EQ(call(m.url(), "POST", "/api/servers/web1/connected", "", hal.token).status, 403);
  // An unknown server answers 404 and leaves no event: the counts further down find one connection
  // and one refusal in all.
  EXPECT_EQ(call(m.url(), "POST", "/api/servers/web9/connected", "", gina.token).status, 404);
  // The last body has a value that the manager does not know. It is no error, the certificate is
  // issued, but the record says nothing of it, so free text from a client does not get into the
  // trail.
  struct {
    std::string body;
    std::string use;  // the record's "use", "" for none
  } issues[] = {
      {R"({"server":"web1"})", ""},
      {R"({"server":"web1","use":"plain-ssh"})", "plain-ssh"},
      {R"({"server":"web1","use":"anything else"})", ""},
  };
  for (const auto& i : issues) {
    ASSERT_EQ(call(m.url(), "POST", "/api/certificates", i.body, gina.token).status, 200) << i.body;
  }

  auto trail = auditTrail(data);
  auto connected = eventsNamed(trail, "server.connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].value("person", ""), "gina");
  EXPECT_EQ(connected[0].value("device", ""), gina.deviceID);
  EXPECT_EQ(connected[0].value("server", ""), "web1");
  EXPECT_EQ(connected[0].value("login", ""), "deploy");
  EXPECT_EQ(connected[0].value("actor_kind", ""), "device");
  auto refused = eventsNamed(trail, "access.refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value("person", ""), "hal");
  auto issued = eventsNamed(trail, "certificate.issued");
  ASSERT_EQ(issued.size(), std::size(issues));
  // The records come in the order of the requests, so the index joins each one to its case.
  // value() gives "" for a missing member, which is what the cases without a use expect.
  for (size_t i = 0; i < std::size(issues); ++i) {
    EXPECT_EQ(issued[i].value("use", ""), issues[i].use) << issues[i].body;
  }
  // The server's last use and the event are one write.
  auto ls = manager({"server", "ls", "--data", data});
  EXPECT_NE(ls.out.find("last used"), std::string::npos) << ls.out;
  EXPECT_NE(m.log().find(connected[0].dump()), std::string::npos) << m.log();
}

// holt-manager access: who may reach a server now, who could at a time
// before a change, and who used it.
TEST_F(ManagerTest, AccessSaysWhoMayReachAServerNowAndBefore) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  ASSERT_EQ(manager({"user", "add", "--data", data, "root", "--role", "admin"}).status, 0);
  auto admin = enrol(m.url(), data, tmp.path(), "admin-laptop", "root");
  auto dana = enrol(m.url(), data, tmp.path(), "dana-laptop", "dana");
  std::string hostKey = makeKey(tmp.file("hostkey"));
  ASSERT_EQ(call(m.url(), "POST", "/api/servers",
                 registration("web1", hostKey, "eu", {"web"}, "deploy"), admin.token)
                .status,
            201);
  // From now on a member reaches what a rule grants and nothing else, so the output below depends
  // on Dana's rule alone.
  ASSERT_EQ(manager({"set", "--data", data, "default-access", "none"}).status, 0);
  auto added = manager(
      {"rule", "add", "--data", data, "dana", "--servers", "tag=web", "--logins", "deploy"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string rule = added.out.substr(6, added.out.find(' ', 6) - 6);
  EXPECT_EQ(call(m.url(), "POST", "/api/servers/web1/connected", "", dana.token).status, 204);
  EXPECT_EQ(call(m.url(), "POST", "/api/certificates", R"({"server":"web1","use":"plain-ssh"})",
                 dana.token)
                .status,
            200);

  // Fills up to the width of a column: "root" gets 16 spaces to reach 20. A longer text is left
  // whole, as happens to the rule's description in a column of 24.
  auto pad = [](std::string s, size_t n) { return s.append(n > s.size() ? n - s.size() : 0, ' '); };
  const std::string header = "web1 now: login deploy, allowed-users any plain user name\n";
  const std::string rootLine = pad("root", 20) + "  admin   " + pad("admin", 24) +
                               "  admin-laptop (" + admin.deviceID + ")\n";
  const std::string danaLine = pad("dana", 20) + "  member  " +
                               pad(rule + " (servers tag=web, logins deploy)", 24) +
                               "  dana-laptop (" + dana.deviceID + ")\n";
  auto now = manager({"access", "--data", data, "web1"});
  EXPECT_EQ(now.status, 0) << now.err;
  // One line for each person, sorted by name, with the reason for the access: the rule for Dana,
  // the role for the admin.
  EXPECT_EQ(now.out, header + danaLine + rootLine);

  // A time between the rule and its removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const int64_t between = std::time(nullptr);
  while (std::time(nullptr) <= between) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(manager({"rule", "rm", "--data", data, rule}).status, 0);
  now = manager({"access", "--data", data, "web1"});
  EXPECT_EQ(now.out, header + rootLine);
  auto then = manager({"access", "--data", data, "web1", "--at", std::to_string(between)});
  EXPECT_EQ(then.status, 0) << then.err;
  // Only the end is compared, since the heading contains the time as text. Dana is back because
  // the state at that moment is worked out, not the present one.
  EXPECT_TRUE(then.out.ends_with(danaLine + rootLine)) << then.out;
  EXPECT_TRUE(then.out.starts_with("web1 at ")) << then.out;

  auto json = manager({"access", "--data", data, "web1", "--json"});
  // One JSON object for each person on a line of its own. Only the admin is left after the rule's
  // removal.
  EXPECT_EQ(json.out, R"({"devices":[")" + admin.deviceID +
                          R"("],"login":"deploy","person":"root","role":"admin","server":"web1",)"
                          R"("via":"admin"})"
                          "\n");

  auto used = manager({"access", "--data", data, "web1", "--since", "1h"});
  EXPECT_EQ(used.status, 0) << used.err;
  // --since adds who used the server to who may use it. Dana appears although she no longer has
  // access.
  EXPECT_NE(
      used.out.find("connected    dana                  device " + dana.deviceID + "  as deploy\n"),
      std::string::npos)
      << used.out;
  EXPECT_NE(used.out.find("certificate  dana                  device " + dana.deviceID +
                          "  as deploy  for plain ssh\n"),
            std::string::npos)
      << used.out;

  // 1000 is a proper time, but long before web1 was registered, so the server is unknown then:
  // status 1. "soon" is no time at all, which is status 2 like a missing server name.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } bad[] = {
      {{"access", "--data", data, "web9"}, 1, "holt-manager: no server web9\n"},
      {{"access", "--data", data, "web1", "--at", "1000"}, 1, "holt-manager: no server web1 at "},
      {{"access", "--data", data, "web1", "--at", "soon"}, 2, "holt-manager: --at \"soon\": give"},
      {{"access", "--data", data}, 2, "holt-manager: access takes one SERVER"},
  };
  for (const auto& b : bad) {
    auto r = manager(b.args);
    EXPECT_EQ(r.status, b.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(b.err)) << r.err;
  }
}

// The key line of a public key file, without its comment.
std::string keyLineOf(const std::string& pubPath) {
  // Reading by words drops the comment and any extra space, which leaves the form in which the key
  // is stored.
  std::istringstream in(holt::test::readFile(pubPath));
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob;
}

TEST_F(ManagerTest, PairingRefusesKeysThatCannotBelongToANewDevice) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  auto kept = enrol(m.url(), data, tmp.path(), "kept", "ivy");
  auto gone = enrol(m.url(), data, tmp.path(), "gone", "ivy");
  ASSERT_EQ(
      call(m.url(), "POST", "/api/devices/" + gone.deviceID + "/revoke", "", kept.token).status,
      204);
  auto ca = call(m.url(), "GET", "/api/ca/public-key", "", kept.token);
  ASSERT_EQ(ca.status, 200);
  // Compared by the key, whatever surrounds it.
  struct {
    // Each key is dressed differently, with another comment, leading spaces or no comment, so
    // comparing the lines as text would miss it.
    const char* what;
    std::string key;
  } cases[] = {
      {"the user CA's key", ca.js.value("public_key", "") + " not-a-device"},
      {"an active device's key", "  " + keyLineOf(tmp.file("kept.pub")) + " other comment"},
      {"a revoked device's key", keyLineOf(tmp.file("gone.pub"))},
  };
  for (const auto& c : cases) {
    auto r = call(m.url(), "POST", "/api/pairings/start", pairingStartBody("new", c.key));
    expectJSONError(r, 409, c.what);
  }
  // Each refused start leaves an event. Whoever asks has no token yet, so the actor can be nothing
  // but anonymous.
  auto refusals = eventsNamed(auditTrail(data), "pairing.refused");
  ASSERT_EQ(refusals.size(), std::size(cases));
  for (const auto& e : refusals) EXPECT_EQ(e.value("actor_kind", ""), "anonymous") << e.dump();

  // Two pairings of one fresh key: the first approval enrols it, the second
  // is refused, from the command line and from the page alike.
  std::string fresh = makeKey(tmp.file("fresh"));
  auto first = call(m.url(), "POST", "/api/pairings/start", pairingStartBody("a", fresh));
  // Both starts succeed because the key belongs to no device before an approval. The check
  // therefore has to be made again when a pairing is approved, and that is what the rest of this
  // test is about.
  auto second = call(m.url(), "POST", "/api/pairings/start", pairingStartBody("b", fresh));
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  ASSERT_EQ(manager({"approve", "--data", data, first.js.value("code", "")}).status, 0);
  auto again = manager({"approve", "--data", data, second.js.value("code", "")});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("another device already holds"), std::string::npos) << again.err;
  std::string token = holt::test::readFile(data + "/admin-token");
  token.erase(token.find_last_not_of('\n') + 1);
  auto page = holt::test::rawRequest("127.0.0.1", holt::test::portOf(m.url()), "POST",
                                     "/pair/" + pageIDOf(m.url(), second.js) + "/approve",
                                     "Content-Type: application/x-www-form-urlencoded\r\n",
                                     "admin_token=" + token);
  EXPECT_EQ(page.status, 409) << page.body;
  auto polled =
      call(m.url(), "GET", "/api/pairings/status?id=" + second.js.value("pairing_id", ""));
  // The refused approval changed nothing: the second pairing still waits and gives out no token.
  EXPECT_EQ(polled.js.value("status", ""), "pending") << polled.body;
  auto devices = manager({"device", "ls", "--data", data, "--json"});
  const std::string print = fingerprintOf(tmp.file("fresh.pub"));
  // The second search starts behind the first hit, so the fingerprint must appear exactly once:
  // one key, one device.
  size_t at = devices.out.find(print);
  EXPECT_NE(at, std::string::npos) << devices.out;
  EXPECT_EQ(devices.out.find(print, at + 1), std::string::npos) << devices.out;
}

TEST_F(ManagerTest, TheRevocationListNeverRevokesTheUserCA) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  const std::string caPub = data + "/user_ca.pub";
  // Returns 0 when the list does not name the CA's key, another status from ssh-keygen when it
  // does, and -1 when no list was served. The expected HTTP status is checked on the way.
  auto caRevoked = [&](int wantStatus) {
    auto krl = call(m.url(), "GET", "/api/revoked-keys");
    EXPECT_EQ(krl.status, wantStatus) << krl.body;
    if (krl.status != 200) return -1;
    holt::test::writeFile(tmp.file("krl"), krl.body, 0600);
    return run("ssh-keygen", {"-Q", "-f", tmp.file("krl"), caPub}).status;
  };
  EXPECT_EQ(caRevoked(200), 0);
  // However the store came to hold it, a revoked device with the CA's key
  // is never served: the list is refused whole.
  sql(data,
      "INSERT INTO devices (id, name, fingerprint, public_key, created_at, last_seen_at, "
      "revoked_at) VALUES ('dev_ca', 'ca', '" +
          fingerprintOf(caPub) + "', '" + keyLineOf(caPub) + " smuggled', 1, 1, 2)");
  // No list at all is the intended answer. A server that took in one naming the CA's key would
  // refuse every certificate the CA has signed.
  EXPECT_EQ(caRevoked(500), -1);
  EXPECT_NE(m.log().find("would revoke the user CA's own key"), std::string::npos) << m.log();
}

TEST_F(ManagerTest, TheAuditNamesItsActorsByKindAndCannotBeForged) {
  managerProcess m;
  ASSERT_EQ(m.start(serveArgs(data)), "");
  // Names the trail gives actors that are not people.
  for (const char* reserved : {"admin", "Anonymous", "dev_0123456789abcdef"}) {
    // The trail uses such words for the admin, for strangers and for device ids, so a person of
    // that name would be confused with them. "Anonymous" is refused in spite of its capital
    // letter.
    auto added = manager({"user", "add", "--data", data, reserved});
    EXPECT_NE(added.status, 0) << reserved;
    EXPECT_NE(added.err.find("reserved"), std::string::npos) << added.err;
    // The prefix keeps the file name "admin" free; a device of that name is enrolled below and
    // needs it for its own key.
    std::string pub = makeKey(tmp.file(std::string("k-") + reserved));
    auto start = call(m.url(), "POST", "/api/pairings/start", pairingStartBody("laptop", pub));
    ASSERT_EQ(start.status, 200);
    // The second way to create a person is approving with a new name, and it has to apply the same
    // rule as "user add".
    EXPECT_NE(
        manager({"approve", "--data", data, start.js.value("code", ""), "--user", reserved}).status,
        0)
        << reserved;
  }
  // A device named after one gets a person of its own that is not it.
  auto admin = enrol(m.url(), data, tmp.path(), "admin");
  // The name imitates further fields of an audit line. It is accepted as a device name, so the
  // text view has to keep it recognizable as a single value.
  auto forger = enrol(m.url(), data, tmp.path(), "x fingerprint=SHA256:none peer=10.1.2.3");
  auto people = manager({"user", "ls", "--data", data, "--json"});
  EXPECT_EQ(people.out.find(R"("name":"admin")"), std::string::npos) << people.out;
  EXPECT_NE(people.out.find(R"("name":"device-admin")"), std::string::npos) << people.out;

  // A refusal by policy on /connected is audited like the others.
  std::string hostKey = makeKey(tmp.file("hostkey"));
  ASSERT_EQ(
      call(m.url(), "POST", "/api/servers", registration("web1", hostKey), admin.token).status,
      201);
  ASSERT_EQ(manager({"rule", "add", "--data", data, "device-admin", "--servers", "name=db*",
                     "--logins", "*"})
                .status,
            0);
  EXPECT_EQ(call(m.url(), "POST", "/api/servers/web1/connected", "", admin.token).status, 403);

  auto trail = auditTrail(data);
  auto refused = eventsNamed(trail, "access.refused");
  ASSERT_EQ(refused.size(), 1u);
  // The event holds the refused action in words, the person and the device, so it can be
  // understood without the request.
  EXPECT_EQ(refused[0].value("request", ""), "mark server web1 connected");
  EXPECT_EQ(refused[0].value("actor", ""), "device-admin");
  EXPECT_EQ(refused[0].value("actor_kind", ""), "device");
  EXPECT_EQ(refused[0].value("actor_device", ""), admin.deviceID);
  auto approved = eventsNamed(trail, "pairing.approved");
  ASSERT_FALSE(approved.empty());
  // The name "admin" stands for the command line here, and actor_kind says so. The device called
  // "admin" appears under its person, device-admin, so the two cannot be mixed up.
  EXPECT_EQ(approved[0].value("actor", ""), "admin");
  EXPECT_EQ(approved[0].value("actor_kind", ""), "admin-command");
  // A command needs no token, so the trail records which user of the operating system ran it.
  EXPECT_EQ(approved[0].value("os_user", ""), holt::osUserName());
  EXPECT_EQ(eventsNamed(trail, "pairing.started")[0].value("actor_kind", ""), "anonymous");

  // The text view quotes what could pass for a field.
  auto text = manager({"audit", "--data", data});
  ASSERT_EQ(text.status, 0) << text.err;
  // With the quotes the fields inside the name are plainly part of it. The check below looks for
  // the unquoted beginning, which would let fingerprint= and peer= pass for real fields.
  EXPECT_NE(text.out.find(R"(device_name="x fingerprint=SHA256:none peer=10.1.2.3")"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("device_name=x "), std::string::npos) << text.out;
  (void)forger;
}

// Uses no fixture and starts no service, since every command here ends before it would serve
// anything. Status 2 marks a command line that is wrong in itself, 1 a proper one that fails on
// the state of the machine.
TEST(ManagerCommandLine, RefusesUnsafeOrIncompleteInvocations) {
  tempDir tmp;
  std::string data = tmp.file("data");
  // The approve case expects that the directory holds no database, so no entry before it may be
  // one that succeeds and creates it. For serve options that have become settings of the store,
  // the message has to name the command that replaces them.
  struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"serve", "--data", data, "--listen", "0.0.0.0:0"}, 2, "needs --tls-cert and --tls-key"},
      {{"serve", "--data", data, "--listen", "127.0.0.1:0", "--tls-cert", "x"}, 2, "go together"},
      {{"serve", "--listen", "127.0.0.1:0"}, 2, "--data DIR is required"},
      {{"serve", "--data", data, "--listen", "127.0.0.1"}, 2, "HOST:PORT"},
      {{"serve", "--data", data, "--cert-validity", "0"},
       2,
       "--cert-validity is a setting of the store now, the same for every manager: run "
       "holt-manager set cert-validity SECONDS"},
      {{"serve", "--data", data, "--default-region", "EU"}, 2, "holt-manager set default-region"},
      {{"serve", "--data", data, "--no-pty"}, 2, "holt-manager set permit-pty false"},
      {{"set", "--data", data, "cert-validity", "0"},
       2,
       "cert-validity must be a number from 1 to 31622400"},
      {{"set", "--data", data, "listen", "127.0.0.1:1"}, 2, "not a setting of the store"},
      {{"serve", "--data", data, "--bogus"}, 2, "unknown option --bogus"},
      {{"serve", "--data", data, "--listen"}, 2, "option --listen needs a value"},
      {{"serve", "--data", data, "--config", tmp.file("none.conf")}, 1, "no configuration file"},
      {{"approve", "--data", data, "AAA-AAA"}, 1, "no manager database"},
      {{"approve", "--data", data}, 2, "one pairing code"},
      {{"set", "--data", data, "permit-pty", "maybe"}, 2, "true or false"},
      {{"set", "--data", data, "colour", "blue"}, 2, "unknown setting"},
      {{"set", "--data", data, "allowed-users", " , "}, 2, "comma-separated list"},
      {{"set", "--data", data, "allowed-users", "deploy,-oops"}, 2, "not a plain user name"},
      {{"set", "--data", data, "extensions", ""}, 2, "comma-separated list"},
      {{"serve", "--data", data, "--max-connections-per-address", "0"},
       2,
       "--max-connections-per-address must be a number from 1 to 4096"},
      {{"serve", "--data", data, "--head-timeout", "x"}, 2, "--head-timeout"},
      {{"frobnicate"}, 2, "unknown command"},
  };
  // All cases share one data directory and run in the order of the table. The message is looked
  // for on the error output and may be part of a longer text.
  for (const auto& c : cases) {
    auto r = manager(c.args);
    EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  auto help = manager({"help"});
  EXPECT_EQ(help.status, 0);
  // Samples of the help text: a command's usage line, settings, options and the default paths.
  // Renaming one of them has to be followed here.
  for (const char* shown :
       {"holt-manager approve [--user NAME] CODE", "allowed-users LIST", "cert-validity SECONDS",
        "extensions LIST", "--tls-cert", "--max-connections-per-address", "/var/lib/holt-manager",
        "/etc/holt-manager/holt-manager.conf"}) {
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
