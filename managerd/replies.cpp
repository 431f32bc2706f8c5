/*
 * Builds the small replies that handlers return and maps store failures to a status. internalError
 * counts the failure and logs its text, while the client gets a fixed sentence without that
 * detail.
 */
#include "managerd/replies.h"

#include <cstdio>

#include "managerd/datadir.h"
#include "managerd/metrics.h"
#include "managerd/pages.h"
#include "managerd/webtext.h"
#include "manager/records.h"
#include "support/text.h"

namespace holt::managerd {

void logError(const std::string& text) {
  // Joined first, so that one fwrite carries the whole line and lines of different threads do not
  // mix.
  std::string line = "holt-manager: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

httpResponse jsonError(int status, const std::string& text) {
  httpResponse r;
  r.status = status;
  r.body = encodeJSON(apiError{text});
  return r;
}

httpResponse jsonReply(int status, std::string body) {
  httpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

httpResponse noContent() {
  httpResponse r;
  r.status = 204;
  r.contentType.clear();
  return r;
}

httpResponse internalError(const Error& e) {
  managerMetrics().storeError();
  logError(e.text);
  // Tested before the kind, so a full disk gets its own text and no Retry-After.
  if (isStorageFull(e)) {
    return jsonError(503, "the manager's disk is full: nothing was changed; try again later");
  }
  if (e.kind == ErrorKind::unavailable) {
    httpResponse r = jsonError(503, "the manager's database is unavailable; try again later");
    r.headers.emplace_back("Retry-After", itoa(unavailableRetryAfter));
    return r;
  }
  return jsonError(500, "internal error");
}

httpResponse tooManyRequests(std::string text, int retryAfter, bool html) {
  httpResponse r;
  if (html) {
    r = htmlPage(429, "Too many attempts", "<p>" + htmlEscape(text) + "</p>");
  } else {
    r = jsonError(429, text);
  }
  // Added last, because both branches assign r as a whole.
  r.headers.emplace_back("Retry-After", itoa(retryAfter));
  return r;
}

}  // namespace holt::managerd
