/*
 * Takes apart what a request carries: query text, a JSON body, a public key and the Origin header.
 * Malformed input comes back as nullopt or as an error text, which lets a handler refuse it before
 * acting on it. The helpers keep no state between calls.
 */
#include "managerd/request.h"

#include "managerd/webtext.h"
#include "support/text.h"

namespace holt::managerd {

using json = nlohmann::json;

namespace {

// The origin ("scheme://host[:port]", lower case) of a URL.
std::string originOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  // The search starts behind "://", whose slashes would otherwise end the origin at once.
  auto end = url.find_first_of("/?#", scheme + 3);
  return toLower(url.substr(0, end));
}

}  // namespace

std::optional<queryMap> parseQuery(std::string_view q) {
  queryMap out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    // A key without "=" gets an empty value: "a&b=1" gives an empty a and "1" for b.
    auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                              : percentDecode(pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

Result<json> parseObject(const std::string& body) {
  // The false turns exceptions off; bad text then yields a discarded value, which has to be tested
  // first.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("request body is not valid JSON");
  if (!j.is_object()) return fail("request body must be a JSON object");
  return j;
}

Status getString(const json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  // An optional member that is absent or null leaves `out` alone, so the caller's default stays.
  if (it == obj.end() || it->is_null()) {
    if (required) return fail(std::string(key) + " is required");
    return {};
  }
  if (!it->is_string()) return fail(std::string(key) + " must be a string");
  out = it->get<std::string>();
  if (required && trimSpace(out).empty()) return fail(std::string(key) + " is required");
  return {};
}

Result<parsedAuthorizedKey> parsePublicKey(const std::string& text, const char* what) {
  auto key = parseAuthorizedKey(text);
  if (!key) return fail(std::string(what) + " is not a valid SSH public key");
  if (key->rest) return fail(std::string(what) + " must hold exactly one key");
  if (isCertificateType(key->key.type)) {
    return fail(std::string(what) + " must be a plain key, not a certificate");
  }
  return key;
}

bool sameOrigin(const httpRequest& req, const std::string& publicURL) {
  if (req.origin.empty()) return true;
  std::string origin = toLower(req.origin);
  std::string own = originOf(publicURL);
  if (origin == own) return true;
  std::string scheme = own.substr(0, own.find("://"));
  // Covers a manager reached under a host name other than its public one; the scheme must still
  // match. A public URL without "://" leaves the scheme empty and matches nothing.
  return !req.host.empty() && !scheme.empty() && origin == scheme + "://" + toLower(req.host);
}

}  // namespace holt::managerd
