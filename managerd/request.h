// Parts of a request to the manager: the query, a JSON body read into its
// record, a public key, and where a form was posted from.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "managerd/service.h"
#include "manager/record_fields.h"
#include "support/error.h"
#include "support/json_read.h"
#include "support/sshkey.h"

namespace holt::managerd {

using queryMap = std::map<std::string, std::string>;

// The first value of each key; malformed escapes fail.
std::optional<queryMap> parseQuery(std::string_view q);

// A request body read into a record through its field table, by the same
// reading rules as every record the manager and the client exchange
// (manager/records.h): unknown members are ignored, absent and null ones
// leave the record's value, a member of the wrong type fails with the
// reader's "json: ..." text.
template <class R, size_t N>
Status decodeBody(std::string_view body, std::string_view typeName, const fieldSpec<R> (&spec)[N],
                  R& out) {
  std::array<json::field, N> fields;
  for (size_t i = 0; i < N; ++i) {
    fields[i].key = spec[i].name;
    fields[i].to = std::visit([&](auto m) -> json::target { return &(out.*m); }, spec[i].member);
  }
  return json::readObject(body, typeName, fields);
}

// The body of POST /api/certificates.
struct certificateRequest {
  std::string Server;  // "server"
  std::string Use;     // "use": "plain-ssh" from holt cert, else absent
};

inline constexpr fieldSpec<certificateRequest> certificateRequestFields[] = {
    {"server", &certificateRequest::Server}, {"use", &certificateRequest::Use}};

// The body of POST /api/servers/{name}/binding.
struct bindingRequest {
  std::string Binding;  // "binding"
};

inline constexpr fieldSpec<bindingRequest> bindingRequestFields[] = {
    {"binding", &bindingRequest::Binding}};

// A text field the request must hold: empty or white space only fails with
// "KEY is required".
Status requireText(std::string_view key, std::string_view value);

// A single public key line, no certificate.
Result<parsedAuthorizedKey> parsePublicKey(const std::string& text, const char* what);

// Whether a form post comes from one of our own pages: its Origin names the
// public URL, or the host the browser asked for with the same scheme (the
// page was read there). Browsers always send Origin on a form POST; a
// request without it comes from another program, which holds no cookie or
// session we could be tricked into using.
bool sameOrigin(const httpRequest& req, const std::string& publicURL);

}  // namespace holt::managerd
