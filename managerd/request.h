// Parts of a request to the manager: the query, a JSON body's members, a
// public key, and where a form was posted from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "managerd/service.h"
#include "support/error.h"
#include "support/sshkey.h"

namespace holt::managerd {

using queryMap = std::map<std::string, std::string>;

// The first value of each key; malformed escapes fail.
std::optional<queryMap> parseQuery(std::string_view q);

// A body that must be a JSON object.
Result<nlohmann::json> parseObject(const std::string& body);

// A text member: absent or null leaves `out` unchanged (an error when
// required); any other type is an error.
Status getString(const nlohmann::json& obj, const char* key, std::string& out, bool required);

// A single public key line, no certificate.
Result<parsedAuthorizedKey> parsePublicKey(const std::string& text, const char* what);

// Whether a form post comes from one of our own pages: its Origin names the
// public URL, or the host the browser asked for with the same scheme (the
// page was read there). Browsers always send Origin on a form POST; a
// request without it comes from another program, which holds no cookie or
// session we could be tricked into using.
bool sameOrigin(const httpRequest& req, const std::string& publicURL);

}  // namespace holt::managerd
