// The manager's JSON replies and the replies of failures. jsonError is
// declared in managerd/service.h.
#pragma once

#include <string>

#include "managerd/service.h"
#include "support/error.h"

namespace holt::managerd {

// A reply of `status` with a JSON body.
httpResponse jsonReply(int status, std::string body);

// 204, no body.
httpResponse noContent();

// How long a client is asked to wait (Retry-After) when the store is
// unavailable.
inline constexpr int unavailableRetryAfter = 5;

// A failure of the store or the file system: 503 when the disk is full
// (nothing was changed; reads go on working), 503 with Retry-After when
// the store is unavailable (unreachable, out of connections, or busy past
// its bound; ErrorKind::unavailable), else 500. Every route answers a
// failure of the store through here.
httpResponse internalError(const Error& e);

// 429 with Retry-After, as an HTML page or as a JSON error.
httpResponse tooManyRequests(std::string text, int retryAfter, bool html);

}  // namespace holt::managerd
