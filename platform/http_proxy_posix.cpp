#include <cstdlib>
#include <string>

#include "platform/address.h"
#include "platform/http_proxy.h"
#include "platform/url.h"
#include "support/text.h"

namespace holt {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return out;
}

std::string environment(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (v == nullptr || *v == '\0') v = std::getenv(upper);
  return v != nullptr ? std::string(v) : std::string();
}

std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A port as a URL or a no_proxy entry writes it: 1 to 65535, "" for none.
bool validPort(std::string_view port) {
  if (port.empty()) return true;
  if (!isDigits(port) || port.size() > 5) return false;
  long v = std::strtol(std::string(port).c_str(), nullptr, 10);
  return v >= 1 && v <= 65535;
}

// "443" for "0443": the decimal value of a valid port.
std::string normalPort(std::string_view port) {
  return std::to_string(std::strtol(std::string(port).c_str(), nullptr, 10));
}

// One no_proxy entry: the host part and the port it is limited to ("" for
// any port).
struct noProxyEntry {
  std::string_view host;
  std::string_view port;
};

noProxyEntry splitEntry(std::string_view entry) {
  noProxyEntry e{entry, {}};
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return e;
    e.host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (after.starts_with(':')) e.port = after.substr(1);
    return e;
  }
  // One colon: "host:port". More than one: an IPv6 address without a port.
  auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    e.host = entry.substr(0, colon);
    e.port = entry.substr(colon + 1);
  }
  return e;
}

}  // namespace

proxySettings proxySettings::fromEnvironment() {
  return {environment("https_proxy", "HTTPS_PROXY"), environment("all_proxy", "ALL_PROXY"),
          environment("no_proxy", "NO_PROXY")};
}

bool bypassesProxy(std::string_view host, std::string_view port, std::string_view noProxy) {
  if (isLoopbackHost(host)) return true;
  const std::string name = lowerASCII(host);
  std::string_view list = noProxy;
  while (!list.empty()) {
    auto end = list.find_first_of(", ");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    noProxyEntry e = splitEntry(entry);
    if (!e.port.empty() && (!validPort(e.port) || normalPort(e.port) != normalPort(port))) continue;
    if (inNetwork(name, e.host)) return true;
    std::string_view pattern = e.host;
    if (pattern.starts_with("*.")) pattern.remove_prefix(1);
    while (pattern.starts_with('.')) pattern.remove_prefix(1);
    const std::string want = lowerASCII(pattern);
    if (!want.empty() && (name == want || name.ends_with("." + want))) return true;
  }
  return false;
}

std::string redactedProxySetting(std::string_view setting) {
  // Everything before the last "@" after the scheme is taken for the
  // userinfo, even where a "/" stands in it: a password written without
  // escapes must not show through.
  size_t start = setting.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto at = setting.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(setting);
  auto colon = setting.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(setting);
  std::string out(setting.substr(0, colon + 1));
  out += "***";
  out.append(setting.substr(at));
  return out;
}

Result<std::optional<proxySpec>> proxyFor(const proxySettings& settings, bool secure,
                                          std::string_view host, std::string_view port) {
  if (!secure || bypassesProxy(host, port, settings.noProxy)) return std::nullopt;
  std::string_view setting = settings.httpsProxy;
  if (setting.empty()) setting = settings.allProxy;
  if (setting.empty()) return std::nullopt;
  std::string url(setting);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto bad = [&] {
    return fail(ErrorKind::invalidInput,
                "Unsupported proxy setting \"" + redactedProxySetting(setting) +
                    "\" (only http://[user:password@]host[:port] proxies are used)");
  };
  urlParts u;
  if (!splitURL(url, u) || u.scheme != "http" || u.host.empty()) return bad();
  if (!u.bracketed && u.host.find(':') != std::string::npos) return bad();
  if (!validPort(u.port)) return bad();
  proxySpec p;
  p.host = u.host;
  p.port = u.port.empty() ? "1080" : normalPort(u.port);
  if (!u.userinfo.empty()) {
    std::string_view user = u.userinfo;
    auto colon = user.find(':');
    std::string credentials =
        percentDecoded(user.substr(0, colon)) + ":" +
        (colon == std::string_view::npos ? std::string() : percentDecoded(user.substr(colon + 1)));
    p.authorization = "Basic " + base64Encode(credentials);
  }
  return p;
}

}  // namespace holt
