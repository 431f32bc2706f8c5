/*
 * Builds request paths for the manager as plain strings, with no I/O and no shared state. Two
 * escapers differ in what they leave readable, because a path segment and a query value give
 * special meaning to different characters. The endpoint functions put caller-supplied names and
 * ids through the fitting escaper before joining them to a fixed path, so a "/", "?" or "&" inside
 * a name cannot change the shape of the URL.
 */
#include "manager/escape.h"

namespace holt {

namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

// Plain ASCII ranges, so the result does not depend on the process locale.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool unreserved(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += upperHex[c >> 4];
  out += upperHex[c & 0xF];
}

}  // namespace

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and c >> 4 would index before
    // the digit table; as unsigned it gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // A literal "+" must not pass here, since "+" already stands for a space: "a+b c" becomes
    // "a%2Bb+c".
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // An empty result marks the first pair reliably, because each pair adds at least its "=".
    if (!out.empty()) out += '&';
    out += queryEscape(key);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

namespace endpoint {

namespace {

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a);
  out.append(b);
  out.append(c);
  return out;
}

}  // namespace

std::string pairingStatus(std::string_view pairingID) {
  return concat("/api/pairings/status?id=", queryEscape(pairingID));
}

std::string serverList(std::string_view tag, std::string_view region) {
  // The map sets the order, not the emplace calls, so equal filters give the same URL.
  std::map<std::string, std::string> query;
  if (!region.empty()) query.emplace("region", region);
  if (!tag.empty()) query.emplace("tag", tag);
  if (query.empty()) return std::string(servers);
  return concat(servers, "?", encodeQuery(query));
}

std::string server(std::string_view name) { return concat("/api/servers/", pathEscape(name)); }

std::string serverConnected(std::string_view name) {
  return concat("/api/servers/", pathEscape(name), "/connected");
}

std::string serverBinding(std::string_view name) {
  return concat("/api/servers/", pathEscape(name), "/binding");
}

std::string deviceRevoke(std::string_view id) {
  return concat("/api/devices/", pathEscape(id), "/revoke");
}

std::string request(std::string_view id) { return concat("/api/requests/", pathEscape(id)); }

std::string revokedKeysFor(std::string_view serverName) {
  // Without a name the parameter is left out altogether, rather than sent as an empty "server=".
  if (serverName.empty()) return std::string(revokedKeys);
  return concat(revokedKeys, "?server=", queryEscape(serverName));
}

std::string revocationScriptFor(std::string_view serverName) {
  if (serverName.empty()) return std::string(revocationScript);
  return concat(revocationScript, "?server=", queryEscape(serverName));
}

}  // namespace endpoint

}  // namespace holt
