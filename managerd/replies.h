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

// A failure of the store or the file system: 503 when the disk is full
// (nothing was changed; reads go on working), else 500.
httpResponse internalError(const Error& e);

// 429 with Retry-After, as an HTML page or as a JSON error.
httpResponse tooManyRequests(std::string text, int retryAfter, bool html);

}  // namespace holt::managerd
