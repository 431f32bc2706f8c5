#include "manager/api.h"

#include "manager/validate.h"
#include "platform/http.h"

namespace holt {

namespace {

constexpr size_t maxReplyBytes = 2 * 1024 * 1024;

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The parts of an absolute URL that the HTTPS rule looks at.
struct urlParts {
  std::string scheme;  // lower case
  std::string host;    // host with port, brackets kept: "[::1]:8080"
};

// Parses scheme and authority. Fails on control characters, a missing or
// malformed scheme, a host with spaces, or a port that is not decimal.
bool parseURL(std::string_view url, urlParts& out) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  out.scheme.clear();
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    out.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = url.substr(colon + 1);
  out.host.clear();
  if (!rest.starts_with("//")) return true;  // opaque or path-only: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.find_first_of(" \"<>\\^`{|}") != std::string_view::npos) return false;
  std::string_view port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    auto last = host.rfind(':');
    if (last != std::string_view::npos) port = host.substr(last + 1);
  }
  if (!isDigits(port)) return false;
  out.host.assign(host);
  return true;
}

// The host name without port and brackets, for the loopback test.
std::string_view hostName(std::string_view host) {
  auto last = host.rfind(':');
  if (last != std::string_view::npos && isDigits(host.substr(last + 1))) host = host.substr(0, last);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::string_view httpReasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string httpStatusText(long status, std::string_view reason) {
  if (reason.empty()) reason = httpReasonPhrase(status);
  std::string text = std::to_string(status);
  if (!reason.empty()) {
    text += ' ';
    text.append(reason);
  }
  return text;
}

Status validateManagerURL(std::string_view url) {
  urlParts parts;
  if (!parseURL(url, parts) || parts.scheme.empty() || parts.host.empty()) {
    return fail("manager URL must include scheme and host");
  }
  if (parts.scheme == "https") return {};
  std::string_view name = hostName(parts.host);
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return {};
  return fail("manager URL must use HTTPS");
}

Result<apiClient> newAPI(const cliConfig& cfg) {
  if (cfg.ManagerURL.empty() || cfg.DeviceToken.empty()) {
    return fail("not logged in; run holt login first");
  }
  auto st = validateManagerURL(cfg.ManagerURL);
  if (!st) return std::unexpected(std::move(st.error()));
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
  req.maxBody = maxReplyBytes;
  req.body = body;
  req.headers.emplace_back("Accept: application/json");
  if (body != nullptr) req.headers.emplace_back("Content-Type: application/json");
  if (!Token.empty()) req.headers.push_back("Authorization: Bearer " + Token);
  return httpExchange(req);
}

ErrorKind replyErrorKind(long status) {
  switch (status) {
    case 400: case 422: return ErrorKind::invalidInput;
    case 401: return ErrorKind::unauthorized;
    case 403: return ErrorKind::forbidden;
    case 404: case 410: return ErrorKind::notFound;
    case 409: return ErrorKind::conflict;
    case 413: return ErrorKind::tooLarge;
    case 408: case 504: return ErrorKind::timeout;
    case 429: case 503: return ErrorKind::unavailable;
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
  auto reply = exchange(method, path, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
  return fail(replyError(*reply));
}

}  // namespace holt
