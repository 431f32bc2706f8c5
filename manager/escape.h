// Path-segment and query escaping, and the manager's endpoint paths.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace holt {

// Letters, digits and - . _ ~ $ & + : = @ stay; every other byte becomes
// "%" and two upper-case hex digits.
std::string pathEscape(std::string_view s);
// Letters, digits and - . _ ~ stay; space becomes "+"; every other byte is
// percent-encoded.
std::string queryEscape(std::string_view s);
// key=value pairs, query-escaped, sorted by key, joined by "&".
std::string encodeQuery(const std::map<std::string, std::string>& values);

namespace endpoint {
inline constexpr std::string_view pairingsStart = "/api/pairings/start";
inline constexpr std::string_view servers = "/api/servers";
inline constexpr std::string_view caPublicKey = "/api/ca/public-key";
inline constexpr std::string_view certificates = "/api/certificates";
inline constexpr std::string_view devices = "/api/devices";
inline constexpr std::string_view status = "/api/status";
inline constexpr std::string_view revokedKeys = "/api/revoked-keys";
inline constexpr std::string_view revocationScript = "/api/revocation-script";
// Whether a registration body would be accepted, without storing it.
inline constexpr std::string_view serverCheck = "/api/servers/check";
// This device's access requests, and where it asks for one.
inline constexpr std::string_view requests = "/api/requests";

// "/api/pairings/status?id=" + queryEscape(id)
std::string pairingStatus(std::string_view pairingID);
// "/api/servers", or "/api/servers?" + the sorted query of the non-empty
// filters ("region" before "tag").
std::string serverList(std::string_view tag, std::string_view region);
// "/api/servers/" + pathEscape(name)
std::string server(std::string_view name);
// "/api/servers/" + pathEscape(name) + "/connected"
std::string serverConnected(std::string_view name);
// "/api/servers/" + pathEscape(name) + "/binding"
std::string serverBinding(std::string_view name);
// "/api/devices/" + pathEscape(id) + "/revoke"
std::string deviceRevoke(std::string_view id);
// "/api/requests/" + pathEscape(id)
std::string request(std::string_view id);
// "/api/revoked-keys?server=" + queryEscape(name): the fetch of server
// `name`; the bare path when `name` is empty.
std::string revokedKeysFor(std::string_view serverName);
// "/api/revocation-script?server=" + queryEscape(name): the setup script
// whose fetch names server `name`; the bare path when `name` is empty.
std::string revocationScriptFor(std::string_view serverName);
}  // namespace endpoint

}  // namespace holt
