// The manager's HTTP/JSON client.
#pragma once

#include <string>
#include <string_view>

#include "manager/records.h"
#include "state/config.h"
#include "support/error.h"
#include "support/text.h"

namespace holt {

// "manager URL must include scheme and host" or "manager URL must use
// HTTPS" unless the scheme is https or the host is localhost, 127.0.0.1 or
// ::1.
Status validateManagerURL(std::string_view url);

struct httpReply;

struct apiClient {
  std::string BaseURL;  // without trailing "/"
  std::string Token;    // empty: no Authorization header

  // One call whatever its status: fails when no reply came (transport
  // errors with the transport's wording) and when a 2xx body is over 2 MiB
  // (tooLarge); any other body is cut there. For callers that act on the status
  // code itself; the others use send() or request().
  Result<httpReply> exchange(std::string_view method, std::string_view path,
                             const std::string* body) const;

  // One call: METHOD BaseURL+path with an optional JSON body. Returns the
  // reply body (at most 2 MiB) of a 2xx reply; any other status becomes an
  // error whose text is the reply's "error" member, else the status text
  // ("404 Not Found"). Transport failures come back with the transport's wording.
  Result<std::string> send(std::string_view method, std::string_view path,
                           const std::string* body) const;

  // send(), then decode a non-blank 2xx body into *dest when dest is given.
  template <class T>
  Status request(std::string_view method, std::string_view path, const std::string* body,
                 T* dest) const {
    HOLT_TRY_ASSIGN(auto reply, send(method, path, body));
    if (dest != nullptr && !trimASCIISpace(reply).empty()) return decodeJSON(reply, *dest);
    return {};
  }
  Status request(std::string_view method, std::string_view path, const std::string* body) const {
    HOLT_TRY_ASSIGN(auto reply, send(method, path, body));
    return {};
  }
};

// The error of a reply outside 200-299: its "error" member, else the status
// text ("404 Not Found"); its kind from the status (replyErrorKind).
Error replyError(const httpReply& reply);

// What a status outside 200-299 means: 401 unauthorized, 403 forbidden,
// 404 and 410 notFound, 409 conflict, 400 and 422 invalidInput, 413
// tooLarge, 408 and 504 timeout, 429 and 503 unavailable, other 5xx
// peerFailure, the rest other.
ErrorKind replyErrorKind(long status);

// Builds the client from the configuration: "not logged in; run holt login
// first" without ManagerURL or DeviceToken, then the HTTPS rule.
Result<apiClient> newAPI(const cliConfig& cfg);

}  // namespace holt
