#include "manager/api.h"

#include "manager/validate.h"
#include "platform/http.h"
#include "platform/url.h"

namespace holt {

namespace {

constexpr size_t maxReplyBytes = 2 * 1024 * 1024;

}  // namespace

Status validateManagerURL(std::string_view url) {
  urlParts parts;
  if (!splitURL(url, parts) || parts.scheme.empty() || parts.hostPort.empty()) {
    return fail("manager URL must include scheme and host");
  }
  if (parts.scheme == "https") return {};
  const std::string& name = parts.host;
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return {};
  return fail("manager URL must use HTTPS");
}

Result<apiClient> newAPI(const cliConfig& cfg) {
  if (cfg.ManagerURL.empty() || cfg.DeviceToken.empty()) {
    return fail("not logged in; run holt login first");
  }
  HOLT_TRY(validateManagerURL(cfg.ManagerURL));
  apiClient c;
  c.BaseURL = cfg.ManagerURL;
  while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  c.Token = cfg.DeviceToken;
  return c;
}

Result<httpReply> apiClient::exchange(std::string_view method, std::string_view path,
                                      const std::string* body) const {
  // A token holding a line break would end the header and start another.
  if (!Token.empty() && !isValidDeviceToken(Token)) return fail("invalid device token");
  httpRequest req;
  req.method = method;
  req.url = BaseURL;
  req.url.append(path);
  // One byte over the cap tells a longer reply from one that fits.
  req.maxBody = maxReplyBytes + 1;
  req.body = body;
  req.headers.emplace_back("Accept: application/json");
  if (body != nullptr) req.headers.emplace_back("Content-Type: application/json");
  if (!Token.empty()) req.headers.push_back("Authorization: Bearer " + Token);
  HOLT_TRY_ASSIGN(httpReply reply, httpExchange(req));
  if (reply.body.size() > maxReplyBytes) {
    // A 2xx body is what the caller reads: a cut one would only fail to
    // decode, or decode as less than was sent. Any other status keeps its
    // own error, read from the first 2 MiB.
    if (reply.status >= 200 && reply.status <= 299) {
      return fail(ErrorKind::tooLarge, std::string(method) + " " + req.url +
                                           ": the reply is larger than 2 MiB (2097152 bytes)");
    }
    reply.body.resize(maxReplyBytes);
  }
  return reply;
}

ErrorKind replyErrorKind(long status) {
  switch (status) {
    case 400:
    case 422: return ErrorKind::invalidInput;
    case 401: return ErrorKind::unauthorized;
    case 403: return ErrorKind::forbidden;
    case 404:
    case 410: return ErrorKind::notFound;
    case 409: return ErrorKind::conflict;
    case 413: return ErrorKind::tooLarge;
    case 408:
    case 504: return ErrorKind::timeout;
    case 429:
    case 503: return ErrorKind::unavailable;
    default: break;
  }
  return status >= 500 && status <= 599 ? ErrorKind::peerFailure : ErrorKind::other;
}

Error replyError(const httpReply& reply) {
  apiError e;
  (void)decodeJSON(reply.body, e);  // any body will do; its "error" text if it has one
  // The manager's words end up on the user's terminal: escaped there.
  ErrorKind kind = replyErrorKind(reply.status);
  if (!e.Error.empty()) return makeError(kind, terminalText(e.Error));
  return makeError(kind, terminalText(reply.statusText));
}

Result<std::string> apiClient::send(std::string_view method, std::string_view path,
                                    const std::string* body) const {
  HOLT_TRY_ASSIGN(auto reply, exchange(method, path, body));
  if (reply.status >= 200 && reply.status <= 299) return std::move(reply.body);
  return fail(replyError(reply));
}

}  // namespace holt
