// How a failed WinHTTP exchange reads: one row per case the Windows
// transport tells apart, with its kind and text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/winhttp_failure.h"

namespace holt {
namespace {

namespace w = winhttp;

const std::string prefix = "GET https://m.example:8443/api/status";
// Shared by the unknown CA rows and the bare handshake failure, which must give the same advice; a
// change of wording is made once here.
const std::string storeStep =
    "to trust a private CA, add its certificate to the Windows certificate store: certutil -user "
    "-addstore Root CA.crt (or \"Trusted Root Certification Authorities\" in certmgr.msc)";

// A certificate problem can arrive as its own error code or as a general secureFailure with a
// flag. The rows pair the two forms for an unknown CA, a wrong name and a bad date, and expect the
// same text from both.
TEST(WinhttpFailure, EachCaseItsKindAndNextStep) {
  struct row {
    std::string name;
    winhttpFailure f;
    ErrorKind kind;
    std::string text;  // after "PREFIX: "
  };
  // Builds an HTTPS failure; the flags default to 0, which stands for a failure with no
  // certificate detail. Host and port are set because some texts quote them, such as "m.example
  // port 8443".
  auto tls = [](std::uint32_t code, std::uint32_t flags = 0) {
    winhttpFailure f;
    f.code = code;
    f.certFlags = flags;
    f.https = true;
    f.host = "m.example";
    f.port = 8443;
    return f;
  };
  // Leaves https at its default and uses another host and port, so a text that quotes the wrong
  // fields would show.
  auto plain = [](std::uint32_t code) {
    winhttpFailure f;
    f.code = code;
    f.host = "127.0.0.1";
    f.port = 8080;
    return f;
  };
  // The three cannotConnect cases differ only in connectWhy. "Connection refused" brings advice to
  // check that the manager runs, and "No route to host" is quoted without advice.
  auto refused = plain(w::cannotConnect);
  refused.connectWhy = "Connection refused";
  auto noRoute = plain(w::cannotConnect);
  noRoute.connectWhy = "No route to host";
  // With connectWhy left unset there is no local reason to report, so the text points to the proxy
  // settings instead.
  auto throughProxy = plain(w::cannotConnect);
  auto httpPort = tls(w::channelError);
  // The same channelError without this flag gives the general handshake text with the private CA
  // advice; with it, the text names the port as answering plain HTTP.
  httpPort.answersPlainHTTP = true;
  // No row gives this code a meaning of its own, so the expected text is systemText unchanged and
  // the kind is other.
  auto unknown = plain(12345);
  unknown.systemText = "some system text";

  const std::string unknownCA =
      "SSL certificate problem: unable to get local issuer certificate (the manager's "
      "certificate is not from a CA this system trusts; " +
      storeStep + ")";
  // The name in this text must equal the host that tls() sets, as the description is built from
  // the failure's own fields.
  const std::string wrongName =
      "SSL certificate problem: hostname mismatch (the manager's certificate does not name "
      "m.example; use the name it was issued for in the manager URL)";
  const std::string expired =
      "SSL certificate problem: certificate has expired or is not yet valid (check this "
      "computer's date and time; otherwise the manager's admin must renew its certificate)";
  const std::vector<row> rows = {
      {"unknown CA by code", tls(w::invalidCA), ErrorKind::tls, unknownCA},
      {"unknown CA by flag", tls(w::secureFailure, w::flagInvalidCA), ErrorKind::tls, unknownCA},
      {"wrong name by code", tls(w::certCNInvalid), ErrorKind::tls, wrongName},
      {"wrong name by flag", tls(w::secureFailure, w::flagCNInvalid), ErrorKind::tls, wrongName},
      {"expired by code", tls(w::certDateInvalid), ErrorKind::tls, expired},
      {"expired by flag", tls(w::secureFailure, w::flagDateInvalid), ErrorKind::tls, expired},
      {"revoked", tls(w::secureFailure, w::flagRevoked), ErrorKind::tls,
       "SSL certificate problem: certificate revoked"},
      {"handshake without detail", tls(w::channelError), ErrorKind::tls,
       "SSL connect error (the TLS handshake failed; if the manager's certificate is from a "
       "private CA, " +
           storeStep + ")"},
      {"https to a plain HTTP port", httpPort, ErrorKind::tls,
       "SSL connect error (wrong version number: m.example port 8443 answers plain HTTP, not "
       "HTTPS; check the port of the manager URL)"},
      {"http to a TLS port: reset", plain(w::connectionError), ErrorKind::cutOff,
       "Failure when receiving data from the peer (the connection was reset or closed; if the "
       "manager serves HTTPS, its URL begins with https://)"},
      {"http to a TLS port: no HTTP reply", plain(w::invalidServerResponse), ErrorKind::cutOff,
       "invalid reply from the server; if the manager serves HTTPS, its URL begins with "
       "https://"},
      {"reset over https", tls(w::connectionError), ErrorKind::cutOff,
       "Failure when receiving data from the peer (the connection was reset or closed)"},
      {"manager down", refused, ErrorKind::unreachable,
       "Couldn't connect to server (127.0.0.1 port 8080: Connection refused; nothing accepts "
       "connections there: check that the manager runs and that the manager URL names its "
       "port)"},
      {"no route", noRoute, ErrorKind::unreachable,
       "Couldn't connect to server (127.0.0.1 port 8080: No route to host)"},
      {"our own attempt connects", throughProxy, ErrorKind::unreachable,
       "Couldn't connect to server (127.0.0.1 port 8080; WinHTTP connects through the proxy "
       "Windows is set to use: see netsh winhttp show proxy)"},
      {"timeout", plain(w::timeout), ErrorKind::timeout,
       "Timeout was reached (no complete reply within 30 seconds)"},
      {"socket timeout", plain(w::socketTimeout), ErrorKind::timeout,
       "Timeout was reached (no complete reply within 30 seconds)"},
      {"name", plain(w::nameNotResolved), ErrorKind::unreachable,
       "Couldn't resolve host name (127.0.0.1)"},
      {"scheme", plain(w::unrecognizedScheme), ErrorKind::invalidInput, "unsupported protocol"},
      {"other", unknown, ErrorKind::other, "some system text"},
  };
  for (const auto& r : rows) {
    // The prefix goes in as it is, and the description is expected to put ": " between it and the
    // text.
    Error e = describeWinhttpFailure(prefix, r.f);
    // EXPECT keeps the loop going after a mismatch, and the row name in the message tells which
    // case failed.
    EXPECT_EQ(e.text, prefix + ": " + r.text) << r.name;
    EXPECT_EQ(e.kind, r.kind) << r.name << ": " << errorKindName(e.kind);
  }
}

}  // namespace
}  // namespace holt
