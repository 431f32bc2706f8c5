// The one URL splitter: the manager URL's HTTPS rule, the transport's
// target and the proxy setting all read URLs through it. Pure text work,
// the same on every platform.
#pragma once

#include <string>
#include <string_view>

namespace holt {

// The parts of an absolute URL, scheme://userinfo@host:port/path?query#fragment.
// A part that is absent is empty.
struct urlParts {
  std::string scheme;         // lower case
  bool hasAuthority = false;  // "//" followed the scheme's ":"
  std::string userinfo;       // what comes before the authority's last "@", as written
  std::string host;           // without the brackets of an IPv6 literal: "::1"
  bool bracketed = false;     // the host was written in square brackets
  std::string port;           // the decimal digits after the host's ":", "" when none
  std::string hostPort;       // host and port as written: "[::1]:8080"
  std::string path;           // as written, "" when none
  bool hasQuery = false;
  std::string query;  // after "?", without it
};

// Splits an absolute URL. Fails on a control character anywhere, a scheme
// that is missing or malformed, a host holding a space or one of "<>\^`{|}
// (or an unclosed "["), and a port that is not decimal. A URL without "//"
// after its scheme has no authority: it splits, with an empty host. The
// fragment is dropped.
bool splitURL(std::string_view url, urlParts& out);

// "host:port" for a host that may be an IPv6 literal (put in brackets).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace holt
