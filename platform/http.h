// The HTTP transport under apiClient. Kept free of library types: Linux
// speaks HTTP/1.1 over its sockets (http_posix.cpp, with the units of
// url.h, http_proxy.h, http_reply.h and tls.h), Windows uses WinHTTP
// (http_win.cpp). The status texts are shared (http.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace holt {

struct httpRequest {
  std::string_view method;            // "GET", "POST", "DELETE", ...
  std::string url;                    // absolute http or https URL
  std::vector<std::string> headers;   // "Name: value" lines
  const std::string* body = nullptr;  // sent as is; a POST without one sends an empty body
  size_t maxBody = 0;                 // reply bytes kept; the rest is not read
};

struct httpReply {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;        // at most maxBody bytes
};

// One exchange. Fails only when no reply came (transport error, timeout,
// TLS failure); every status code is a reply. Redirects are not followed:
// a 3xx comes back as a reply like any other. The error's kind says what
// is known: unreachable (refused, reset, no route, name not resolved, a
// proxy that refused the tunnel), timeout, cutOff (a reply cut off or
// broken in its framing), tls, invalidInput (a URL or proxy setting that
// cannot be used). A request is sent again on a new connection only when
// not a byte of it was sent on the kept one.
Result<httpReply> httpExchange(const httpRequest& req);

// Closes the connection kept open for the next call. Test servers that
// wait for idle keep-alive connections before they stop need this; the
// next exchange simply connects again.
void httpCloseConnections();

// The standard reason phrase of a status code, "" when unknown.
std::string_view httpReasonPhrase(long status);

// "404 Not Found": the code and the reason phrase of the status line, the
// standard phrase when the line had none (HTTP/2 has none), the bare code
// when the code has no standard phrase either.
std::string httpStatusText(long status, std::string_view reason);

}  // namespace holt
