/*
 * Cuts an absolute URL into its parts as text, and joins a host and port back together. splitURL
 * works from left to right: it checks the characters and the scheme, drops the fragment, then
 * takes authority, path and query off what remains. Nothing is percent-decoded, and only the
 * scheme changes case. A failed split can leave some parts filled, so they count only when it
 * returns true.
 */
#include "platform/url.h"

namespace holt {

namespace {

// True for an empty string too, which lets a URL without a port pass.
bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool splitURL(std::string_view url, urlParts& out) {
  out = urlParts{};
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    out.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = url.substr(colon + 1);
  // Cut first, so that a "/", "?" or "@" inside the fragment cannot mislead the searches below.
  // Without a "#", find gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find('#'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    out.hasAuthority = true;
    const size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // With the last "@" as the border, "a@b@h:80" gives userinfo "a@b" and host "h:80".
    auto at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      out.userinfo.assign(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (host.find_first_of(" \"<>\\^`{|}") != std::string_view::npos) return false;
    out.hostPort.assign(host);
    std::string_view port;
    // Colons inside brackets belong to the address. For "[::1]:8080" close is 4, after is ":8080",
    // and the host becomes "::1".
    if (host.starts_with("[")) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        port = after.substr(1);
      }
      host = host.substr(1, close - 1);
      out.bracketed = true;
    } else if (auto last = host.rfind(':'); last != std::string_view::npos) {
      port = host.substr(last + 1);
      host = host.substr(0, last);
    }
    if (!isDigits(port)) return false;
    out.host.assign(host);
    out.port.assign(port);
  }
  auto question = rest.find('?');
  out.path.assign(rest.substr(0, question));
  if (question != std::string_view::npos) {
    out.hasQuery = true;
    out.query.assign(rest.substr(question + 1));
  }
  return true;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Without brackets, the address's own colons would run into the one before the port.
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out.append(host);
    out += ']';
  } else {
    out.assign(host);
  }
  out += ':';
  out.append(port);
  return out;
}

}  // namespace holt
