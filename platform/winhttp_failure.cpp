/*
 * Turns the gathered facts of a failed WinHTTP exchange into an Error with a kind and a text,
 * often with a next step for the user. describeWinhttpFailure chooses by the error code and passes
 * the TLS and certificate codes to tlsText, which asks certProblem for the one problem to report.
 * No system call is made and no state is kept, so the same facts give the same text.
 */
#include "platform/winhttp_failure.h"

namespace holt {
namespace {

namespace w = winhttp;

// Used in two messages: for a CA that is not trusted, and for a handshake failure without a known
// cause, where a private CA is one possibility.
constexpr std::string_view privateCAStep =
    "to trust a private CA, add its certificate to the Windows certificate store: "
    "certutil -user -addstore Root CA.crt (or \"Trusted Root Certification Authorities\" in "
    "certmgr.msc)";

// The certificate problem WinHTTP reported, from its flags when it gave
// them, else from the code; 0 when neither names one.
std::uint32_t certProblem(const winhttpFailure& f) {
  // The order decides when several flags are set: 0x28 holds both flagInvalidCA and
  // flagDateInvalid, and the CA is reported. flagInvalidCert stands last because it says least, so
  // a more precise flag wins.
  for (std::uint32_t flag : {w::flagInvalidCA, w::flagCNInvalid, w::flagDateInvalid, w::flagRevoked,
                             w::flagRevocationFailed, w::flagInvalidCert}) {
    if ((f.certFlags & flag) != 0) return flag;
  }
  // Reached when none of the six flags is set, which includes certFlags holding only
  // flagChannelError. The general codes secureFailure and channelError end in the default, and
  // tlsText then describes the handshake instead.
  switch (f.code) {
    case w::invalidCA: return w::flagInvalidCA;
    case w::certCNInvalid: return w::flagCNInvalid;
    case w::certDateInvalid: return w::flagDateInvalid;
    case w::certRevoked: return w::flagRevoked;
    case w::revocationFailed: return w::flagRevocationFailed;
    case w::invalidCert: return w::flagInvalidCert;
    default: return 0;
  }
}

std::string tlsText(const winhttpFailure& f) {
  const std::string where = f.host + " port " + std::to_string(f.port);
  // A named certificate problem returns from this switch, so answersPlainHTTP is looked at only
  // when certProblem gives 0.
  switch (certProblem(f)) {
    case w::flagInvalidCA:
      return "SSL certificate problem: unable to get local issuer certificate (the manager's "
             "certificate is not from a CA this system trusts; " +
             std::string(privateCAStep) + ")";
    case w::flagCNInvalid:
      return "SSL certificate problem: hostname mismatch (the manager's certificate does not "
             "name " +
             f.host + "; use the name it was issued for in the manager URL)";
    case w::flagDateInvalid:
      return "SSL certificate problem: certificate has expired or is not yet valid (check this "
             "computer's date and time; otherwise the manager's admin must renew its "
             "certificate)";
    case w::flagRevoked: return "SSL certificate problem: certificate revoked";
    case w::flagRevocationFailed:
      return "SSL certificate problem: unable to get certificate CRL (Windows could not check "
             "whether the manager's certificate was revoked: its revocation server is out of "
             "reach from this network)";
    case w::flagInvalidCert: return "SSL certificate problem: invalid certificate";
    default: break;
  }
  if (f.answersPlainHTTP) {
    return "SSL connect error (wrong version number: " + where +
           " answers plain HTTP, not HTTPS; check the port of the manager URL)";
  }
  return "SSL connect error (the TLS handshake failed; if the manager's certificate is from a "
         "private CA, " +
         std::string(privateCAStep) + ")";
}

// Over plain HTTP, a reply that is no HTTP is most often a TLS server.
std::string httpsStep(const winhttpFailure& f) {
  // Starts with "; " because it is attached to the end of another text. It is empty for an https
  // URL, where the advice is already followed.
  return f.https ? "" : "; if the manager serves HTTPS, its URL begins with https://";
}

}  // namespace

Error describeWinhttpFailure(std::string_view prefix, const winhttpFailure& f) {
  // The cases below all return through this helper, so the prefix and its ": " are added in one
  // place.
  auto made = [&](ErrorKind kind, const std::string& text) {
    std::string all(prefix);
    all += ": ";
    all += text;
    return makeError(kind, std::move(all));
  };
  switch (f.code) {
    // The first code is WinHTTP's own, the second Winsock's. The 30 seconds are fixed words here,
    // not read from a setting, so they must be kept in step with the transport's limit.
    case w::timeout:
    case w::socketTimeout:
      return made(ErrorKind::timeout, "Timeout was reached (no complete reply within 30 seconds)");
    case w::nameNotResolved:
      return made(ErrorKind::unreachable, "Couldn't resolve host name (" + f.host + ")");
    case w::cannotConnect: {
      // The parenthesis opened here is closed by each of the three branches below; a new branch
      // must close it too.
      std::string text =
          "Couldn't connect to server (" + f.host + " port " + std::to_string(f.port);
      if (f.connectWhy.empty()) {
        // Our own attempt went through: WinHTTP's path differs from ours.
        text +=
            "; WinHTTP connects through the proxy Windows is set to use: see netsh winhttp "
            "show proxy)";
      } else if (f.connectWhy == "Connection refused") {
        text +=
            ": Connection refused; nothing accepts connections there: check that the "
            "manager runs and that the manager URL names its port)";
      } else {
        // For host "h", port 443 and the reason "No route", the text is "Couldn't connect to
        // server (h port 443: No route)".
        text += ": " + f.connectWhy + ")";
      }
      return made(ErrorKind::unreachable, text);
    }
    case w::connectionError:
      return made(ErrorKind::cutOff,
                  "Failure when receiving data from the peer (the connection "
                  "was reset or closed" +
                      httpsStep(f) + ")");
    case w::invalidServerResponse:
      return made(ErrorKind::cutOff, "invalid reply from the server" + httpsStep(f));
    case w::secureFailure:
    case w::channelError:
    case w::invalidCA:
    case w::certCNInvalid:
    case w::certDateInvalid:
    case w::certRevoked:
    case w::revocationFailed:
    case w::invalidCert: return made(ErrorKind::tls, tlsText(f));
    case w::invalidURL: return made(ErrorKind::invalidInput, "invalid URL");
    case w::unrecognizedScheme: return made(ErrorKind::invalidInput, "unsupported protocol");
    case w::headerSizeOverflow: return made(ErrorKind::other, "the reply's headers are too large");
    case w::cancelled: return made(ErrorKind::other, "operation cancelled");
    // The one use of systemText. It has to be filled in for codes not listed above, or the message
    // ends after the prefix.
    default: return made(ErrorKind::other, f.systemText);
  }
}

}  // namespace holt
