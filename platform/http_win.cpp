// WinHTTP transport: the system's HTTP stack, trusted roots and proxy
// settings. One session serves the whole process, so calls in a row reuse
// the connection.
//
// The 30-second deadline covers the whole exchange. WinHTTP's timeouts
// apply per call, so before every call that can wait they are set to what
// is left; the body is read only as far as the data already there, since a
// read waits until its buffer is full.
#include "platform/win32.h"  // windows.h before winhttp.h

#include <winhttp.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/http.h"
#include "platform/winhttp_failure.h"

namespace holt {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto timeout = std::chrono::seconds(30);
constexpr size_t bodySlack = 64;

// WinHTTP's handles are closed with their own call.
class internetHandle {
 public:
  internetHandle() = default;
  explicit internetHandle(HINTERNET h) : h_(h) {}
  ~internetHandle() { reset(); }
  internetHandle(const internetHandle&) = delete;
  internetHandle& operator=(const internetHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HINTERNET h = nullptr) {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
    h_ = h;
  }

 private:
  HINTERNET h_ = nullptr;
};

// The texts of the Winsock errors a connection attempt ends with.
std::string socketText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    default: return win::errorText(static_cast<DWORD>(code));
  }
}

// WinHTTP says only that it could not connect. Why: one connection attempt
// of our own to each address of the host, bounded by `waitMs`; the text of
// the last failure, or "" when one attempt succeeded (the failure lay
// elsewhere, a proxy for instance).
std::string connectFailureReason(const std::wstring& host, INTERNET_PORT port, int waitMs) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return {};
  std::string why;
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* addrs = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (int rc = ::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &addrs); rc != 0) {
    why = socketText(rc);
  }
  for (const ADDRINFOW* a = addrs; a != nullptr; a = a->ai_next) {
    SOCKET sock = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (sock == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ::ioctlsocket(sock, FIONBIO, &nonBlocking);
    int err = 0;
    if (::connect(sock, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock, &writable);
        FD_SET(sock, &failed);
        timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
        int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == 0) {
          err = WSAETIMEDOUT;
        } else if (FD_ISSET(sock, &failed)) {
          int len = sizeof err;
          ::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
          if (err == 0) err = WSAECONNREFUSED;
        } else {
          err = 0;
        }
      }
    }
    ::closesocket(sock);
    if (err == 0) {
      why.clear();
      break;
    }
    why = socketText(err);
  }
  if (addrs != nullptr) ::FreeAddrInfoW(addrs);
  ::WSACleanup();
  return why;
}

// Whether the server at host:port answers a plain HTTP request with an
// HTTP status line, within `waitMs`: after a failed TLS handshake, that
// tells an https URL that names a plain HTTP port.
bool answersPlainHTTP(const std::wstring& host, INTERNET_PORT port, int waitMs) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  bool plain = false;
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* addrs = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &addrs) == 0 && addrs != nullptr) {
    SOCKET sock = ::socket(addrs->ai_family, addrs->ai_socktype, addrs->ai_protocol);
    if (sock != INVALID_SOCKET) {
      DWORD ms = static_cast<DWORD>(waitMs);
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
      ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
      if (::connect(sock, addrs->ai_addr, static_cast<int>(addrs->ai_addrlen)) == 0) {
        const char request[] = "HEAD / HTTP/1.0\r\n\r\n";
        char head[5] = {};
        int got = 0;
        if (::send(sock, request, sizeof request - 1, 0) == sizeof request - 1) {
          while (got < 5) {
            int n = ::recv(sock, head + got, 5 - got, 0);
            if (n <= 0) break;
            got += n;
          }
        }
        plain = got == 5 && std::string_view(head, 5) == "HTTP/";
      }
      ::closesocket(sock);
    }
  }
  if (addrs != nullptr) ::FreeAddrInfoW(addrs);
  ::WSACleanup();
  return plain;
}

// WinHTTP's secure-failure callback: the certificate flags, kept in the
// DWORD the request's context points at.
void CALLBACK secureFailureSeen(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr &&
      length >= sizeof(DWORD)) {
    *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
  }
}

class winhttpSession {
 public:
  HINTERNET get() {
    if (!session_) {
      session_.reset(::WinHttpOpen(L"holt", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    return session_.get();
  }
  void renew() { session_.reset(); }
  std::mutex& mutex() { return mu_; }

 private:
  internetHandle session_;
  std::mutex mu_;
};

winhttpSession& session() {
  static winhttpSession s;
  return s;
}

// One header of the reply as text; empty when absent.
std::wstring queryHeader(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

}  // namespace

Result<httpReply> httpExchange(const httpRequest& req) {
  const auto deadline = clock::now() + timeout;
  auto& s = session();
  std::lock_guard lock(s.mutex());
  std::string prefix(req.method);
  prefix += ' ';
  prefix += req.url;
  std::wstring host;
  INTERNET_PORT port = 0;
  bool https = false;
  DWORD certFlags = 0;
  auto wait = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::clamp<long long>(ms.count(), 1, 5000));
  };
  auto failure = [&](DWORD code) {
    winhttpFailure f;
    f.code = code;
    f.certFlags = certFlags;
    f.https = https;
    f.host = win::narrow(host);
    f.port = port;
    if (code == ERROR_WINHTTP_CANNOT_CONNECT && !host.empty()) {
      f.connectWhy = connectFailureReason(host, port, wait());
    }
    // No certificate named: perhaps no TLS at all on that port.
    if (https && (certFlags & ~WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) == 0 &&
        !host.empty() &&
        (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || code == ERROR_WINHTTP_SECURE_FAILURE)) {
      f.answersPlainHTTP = answersPlainHTTP(host, port, wait());
    }
    f.systemText = win::errorText(code);
    return fail(describeWinhttpFailure(prefix, f));
  };

  HINTERNET sessionHandle = s.get();
  if (sessionHandle == nullptr) return failure(::GetLastError());

  const std::wstring url = win::widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return failure(::GetLastError());
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return failure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  host.assign(parts.lpszHostName, parts.dwHostNameLength);
  port = parts.nPort;
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // What is left of the deadline, in milliseconds, never below 1 (0 would
  // mean "no timeout").
  auto left = [&]() -> int {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::max<long long>(1, ms.count()));
  };
  auto expired = [&] { return clock::now() >= deadline; };

  internetHandle connection(::WinHttpConnect(sessionHandle, host.c_str(), parts.nPort, 0));
  if (!connection) return failure(::GetLastError());
  const bool tls = parts.nScheme == INTERNET_SCHEME_HTTPS;
  https = tls;
  const std::wstring method = win::widen(req.method);
  internetHandle request(::WinHttpOpenRequest(
      connection.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return failure(::GetLastError());

  // Which certificate check failed, when WinHTTP tells (the context value
  // of WinHttpSendRequest below points at certFlags).
  if (tls) {
    ::WinHttpSetStatusCallback(request.get(), secureFailureSeen,
                               WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  }
  // Redirects are not followed: the Authorization header is ours and must
  // not go to whatever host a redirect names.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  auto setTimeouts = [&] {
    int ms = left();
    ::WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
    DWORD value = static_cast<DWORD>(ms);
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                       sizeof value);
  };

  std::wstring headers;
  for (const auto& line : req.headers) {
    headers += win::widen(line);
    headers += L"\r\n";
  }
  const bool post = req.method == "POST";
  const bool sendsBody = req.body != nullptr || post;
  const char* body = req.body != nullptr ? req.body->data() : "";
  const DWORD bodySize = req.body != nullptr ? static_cast<DWORD>(req.body->size()) : 0;

  setTimeouts();
  if (!::WinHttpSendRequest(
          request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          static_cast<DWORD>(-1), sendsBody ? const_cast<char*>(body) : WINHTTP_NO_REQUEST_DATA,
          bodySize, bodySize, reinterpret_cast<DWORD_PTR>(&certFlags))) {
    return failure(::GetLastError());
  }
  setTimeouts();
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) return failure(::GetLastError());

  httpReply reply;
  DWORD code = 0;
  DWORD size = sizeof code;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX) ||
      code == 0 ||
      !queryHeader(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF).ends_with(L"\r\n\r\n")) {
    // A reply cut off inside its headers can look like an empty success;
    // only the blank line after the headers shows that they are complete.
    return fail(ErrorKind::cutOff,
                prefix + ": invalid reply from the server" +
                    " (the connection closed before the reply's headers were complete)");
  }
  reply.status = static_cast<long>(code);
  std::wstring reason = queryHeader(request.get(), WINHTTP_QUERY_STATUS_TEXT);
  reply.statusText = httpStatusText(reply.status, win::narrow(reason));

  // The body, up to maxBody bytes; the rest is not read. A body shorter
  // than its Content-Length was cut off.
  long long expected = -1;
  std::wstring length = queryHeader(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length.empty()) {
    try {
      expected = std::stoll(length);
    } catch (...) {
      expected = -1;
    }
  }
  if (expected > 0) {
    reply.body.reserve(std::min(static_cast<size_t>(expected), req.maxBody) + bodySlack);
  }
  bool truncated = false;
  for (;;) {
    if (expired()) return failure(ERROR_WINHTTP_TIMEOUT);
    setTimeouts();
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.get(), &available)) {
      return failure(::GetLastError());
    }
    if (available == 0) break;
    size_t room = req.maxBody - reply.body.size();
    DWORD want = static_cast<DWORD>(std::min<size_t>(available, room));
    if (want == 0) {
      truncated = true;
      break;
    }
    size_t old = reply.body.size();
    reply.body.resize(old + want);
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), reply.body.data() + old, want, &got)) {
      reply.body.resize(old);
      return failure(::GetLastError());
    }
    reply.body.resize(old + got);
    if (got == 0) break;
  }
  if (!truncated && expected >= 0 && static_cast<long long>(reply.body.size()) < expected) {
    return fail(ErrorKind::cutOff, prefix +
                                       ": connection reset or closed by the server (the "
                                       "reply's body ended early)");
  }
  if (truncated) {
    // The connection holds unread data: do not hand it to the next call.
    request.reset();
    connection.reset();
  }
  return reply;
}

void httpCloseConnections() {
  auto& s = session();
  std::lock_guard lock(s.mutex());
  s.renew();
}

}  // namespace holt
