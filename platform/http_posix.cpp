// HTTP/1.1 transport over the system's sockets: the connection (name
// resolution, connecting, the proxy tunnel, TLS, sending, reading) and the
// one connection kept for the next call of the process. Its parts live in
// units of their own: the URL splitter (url.h), the proxy settings
// (http_proxy.h), the reply reader (http_reply.h) and libssl (tls.h).
//
// The deadline of 30 seconds covers the whole exchange: name resolution,
// connecting, the TLS handshake, sending, the reply's headers and its body.
// The socket is non-blocking and every wait is a poll() bounded by what is
// left of it.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/address.h"
#include "platform/http.h"
#include "platform/http_proxy.h"
#include "platform/http_reply.h"
#include "platform/posix_fd.h"
#include "platform/tls.h"
#include "platform/url.h"

namespace holt {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto timeout = std::chrono::seconds(30);
constexpr size_t readChunk = 64 * 1024;

// ---- the target of a URL ------------------------------------------------------

struct endpoint {
  bool secure = false;
  std::string host;      // name or address, IPv6 without brackets
  std::string port;      // decimal
  std::string hostLine;  // the Host header's value
  std::string path;      // path and query, "/" at least

  // "host:port", IPv6 in brackets: the target of a CONNECT.
  std::string authority() const { return joinHostPort(host, port); }
};

// The request target of an http or https URL. Refuses what cannot go on a
// request line or in a Host header as it is: white space, a port outside
// 1..65535, an IPv6 host without brackets.
bool parseTarget(const std::string& url, endpoint& out) {
  urlParts u;
  if (!splitURL(url, u) || !u.hasAuthority) return false;
  if (u.scheme == "https") {
    out.secure = true;
  } else if (u.scheme == "http") {
    out.secure = false;
  } else {
    return false;
  }
  if (u.host.empty() || (!u.bracketed && u.host.find(':') != std::string::npos)) return false;
  if (u.path.find(' ') != std::string::npos || u.query.find(' ') != std::string::npos) return false;
  if (u.port.size() > 5) return false;
  const long port = u.port.empty() ? (out.secure ? 443 : 80) : std::stol(u.port);
  if (port < 1 || port > 65535) return false;
  out.host = u.host;
  out.port = std::to_string(port);
  out.hostLine = u.bracketed ? "[" + out.host + "]" : out.host;
  if (!u.port.empty()) out.hostLine += ":" + out.port;
  out.path = u.path.empty() ? "/" : u.path;
  if (u.hasQuery) out.path += "?" + u.query;
  return true;
}

// Why an exchange failed; the text follows "METHOD URL: ".
struct failure {
  Error error;
  int sysError = 0;           // the errno of a failed connect
  bool noHTTPHead = false;    // the peer sent no HTTP reply head at all
  bool sentNothing = false;   // not a byte of the request left: it may go on a new connection
  bool pastDeadline = false;  // the 30 seconds are up: no further attempt
};

failure failed(ErrorKind kind, std::string text) {
  return failure{makeError(kind, std::move(text))};
}

failure timedOut(const std::string& during) {
  std::string text = "Timeout was reached (no complete reply within 30 seconds";
  if (!during.empty()) text += "; " + during;
  failure f = failed(ErrorKind::timeout, text + ")");
  f.pastDeadline = true;
  return f;
}

// ---- a connection ----------------------------------------------------------------

class connection {
 public:
  connection() = default;
  ~connection() { close(); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool open() const { return (fd_.get() >= 0); }

  void close() {
    if (ssl_ != nullptr) tlsLibrary::get().api().ssl_free(ssl_);
    ssl_ = nullptr;
    fd_ = posix::fdOwner();
  }

  // A kept connection is fit for another request when the server has sent
  // nothing since the last reply: readable now means closed, or bytes that
  // belong to no request.
  bool idle() const {
    if (!open()) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // The connection serves an exchange with this server by this route.
  bool serves(const endpoint& target, const std::optional<proxySpec>& proxy) const {
    return target_.secure == target.secure && target_.host == target.host &&
           target_.port == target.port && proxy_ == proxy;
  }

  std::optional<failure> connect(const endpoint& target, const std::optional<proxySpec>& proxy,
                                 clock::time_point deadline) {
    close();
    target_ = target;
    proxy_ = proxy;
    const std::string& host = proxy ? proxy->host : target.host;
    const std::string& port = proxy ? proxy->port : target.port;
    const char* peer = proxy ? "proxy" : "server";
    auto addrs = resolve(host, port, peer, deadline);
    if (!addrs) return std::move(addrs.error());
    std::string why;
    bool refused = true;  // by every address tried
    for (const addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
      auto err = connectOne(*a, deadline);
      if (!err) break;
      if (err->pastDeadline) return err;
      why = std::move(err->error.text);
      refused = refused && err->sysError == ECONNREFUSED;
    }
    if (!open()) {
      if (refused && !proxy) {
        why +=
            "; nothing accepts connections there: check that the manager runs and that the "
            "manager URL names its port";
      }
      return failed(ErrorKind::unreachable, std::string("Couldn't connect to ") + peer + " (" +
                                                host + " port " + port + ": " + why + ")");
    }
    std::optional<failure> err;
    if (proxy) err = tunnel(*proxy, deadline);
    if (!err && target_.secure) err = handshake(deadline);
    if (err) close();
    return err;
  }

  // Sends all of `data`. A failure says whether any of it left.
  std::optional<failure> sendAll(std::string_view data, clock::time_point deadline) {
    bool sent = false;
    auto stop = [&](failure f) {
      f.sentNothing = !sent;
      return f;
    };
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        const sslAPI& api = tlsLibrary::get().api();
        sigpipeBlocked guard;
        api.err_clear();
        errno = 0;  // SSL_ERROR_SYSCALL reads it
        int w =
            api.write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
        if (w <= 0) {
          if (auto err = waitTLS(w, deadline, "Failure when sending data to the peer",
                                 ErrorKind::unreachable)) {
            return stop(std::move(*err));
          }
          continue;
        }
        n = w;
      } else {
        n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return stop(failed(ErrorKind::unreachable, "Failure when sending data to the peer (" +
                                                           std::string(std::strerror(errno)) +
                                                           ")"));
          }
          if (auto err = waitFor(POLLOUT, deadline)) return stop(std::move(*err));
          continue;
        }
      }
      sent = sent || n > 0;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // Reads what is there, waiting up to the deadline; 0 at the end of the
  // stream.
  std::expected<size_t, failure> receive(char* buf, size_t size, clock::time_point deadline) {
    for (;;) {
      if (ssl_ != nullptr) {
        const sslAPI& api = tlsLibrary::get().api();
        api.err_clear();
        errno = 0;  // SSL_ERROR_SYSCALL reads it
        int r = api.read(ssl_, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (r > 0) return static_cast<size_t>(r);
        int code = api.get_error(ssl_, r);
        if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (auto err = waitTLS(r, deadline, "Failure when receiving data from the peer",
                               ErrorKind::unreachable)) {
          return std::unexpected(std::move(*err));
        }
        continue;
      }
      ssize_t n = ::recv(fd_.get(), buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(
            failed(ErrorKind::unreachable, "Failure when receiving data from the peer (" +
                                               std::string(std::strerror(errno)) + ")"));
      }
      if (auto err = waitFor(POLLIN, deadline)) return std::unexpected(std::move(*err));
    }
  }

 private:
  using addrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

  // The addresses of the host. A literal address needs no resolver; a name
  // is looked up asynchronously (glibc's getaddrinfo_a) so that the
  // deadline holds.
  std::expected<addrList, failure> resolve(const std::string& host, const std::string& port,
                                           const char* peer, clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      return addrList(found, ::freeaddrinfo);
    }
    // Owned by the resolver until it is done; left to it when the
    // deadline passes first and it cannot be cancelled.
    struct lookup {
      std::string host, port;
      addrinfo hints{};
      gaicb cb{};
    };
    auto* l = new lookup{host, port, {}, {}};
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->hints.ai_flags = AI_NUMERICSERV;
    l->cb.ar_name = l->host.c_str();
    l->cb.ar_service = l->port.c_str();
    l->cb.ar_request = &l->hints;
    gaicb* list[] = {&l->cb};
    int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
      delete l;
      return std::unexpected(unresolved(peer, host, rc));
    }
    for (;;) {
      rc = ::gai_error(&l->cb);
      if (rc != EAI_INPROGRESS) break;
      auto left = deadline - clock::now();
      if (left <= clock::duration::zero()) {
        switch (::gai_cancel(&l->cb)) {
          case EAI_CANCELED: delete l; break;
          case EAI_ALLDONE:
            if (l->cb.ar_result != nullptr) ::freeaddrinfo(l->cb.ar_result);
            delete l;
            break;
          default:  // still running: the resolver owns it
            break;
        }
        return std::unexpected(timedOut("resolving " + host));
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      const gaicb* waitList[] = {&l->cb};
      ::gai_suspend(waitList, 1, &wait);
    }
    if (rc != 0) {
      delete l;
      return std::unexpected(unresolved(peer, host, rc));
    }
    addrList result(l->cb.ar_result, ::freeaddrinfo);
    delete l;
    return result;
  }

  static failure connectFailed(int err) {
    failure f = failed(ErrorKind::unreachable, std::strerror(err));
    f.sysError = err;
    return f;
  }

  std::optional<failure> connectOne(const addrinfo& a, clock::time_point deadline) {
    posix::fdOwner fd(
        ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (fd.get() < 0) return connectFailed(errno);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return connectFailed(errno);
      fd_ = std::move(fd);
      auto err = waitFor(POLLOUT, deadline);
      if (err) {
        fd_ = posix::fdOwner();
        return err;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        fd_ = posix::fdOwner();
        return connectFailed(soErr);
      }
      return std::nullopt;
    }
    fd_ = std::move(fd);
    return std::nullopt;
  }

  static failure unresolved(const char* peer, const std::string& host, int rc) {
    return failed(ErrorKind::unreachable,
                  std::string("Couldn't resolve ") +
                      (std::string_view(peer) == "proxy" ? "proxy" : "host") + " name (" + host +
                      ": " + ::gai_strerror(rc) + ")");
  }

  // Asks the proxy for a tunnel to the target: CONNECT, then its reply's
  // head; nothing of the request to the target goes to the proxy.
  std::optional<failure> tunnel(const proxySpec& proxy, clock::time_point deadline) {
    const std::string authority = target_.authority();
    std::string request =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: holt\r\n";
    if (!proxy.authorization.empty())
      request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    request += "\r\n";
    if (auto err = sendAll(request, deadline)) return err;
    connectReplyReader reader;
    char c;
    // A byte at a time: whatever follows the reply's head belongs to the
    // tunnel.
    while (!reader.done()) {
      auto got = receive(&c, 1, deadline);
      if (!got) return std::move(got.error());
      if (*got == 0) return failure{reader.finish()};
      if (auto used = reader.feed(std::string_view(&c, 1)); !used) {
        return failure{std::move(used.error())};
      }
    }
    if (auto st = reader.result(); !st) return failure{std::move(st.error())};
    return std::nullopt;
  }

  std::optional<failure> handshake(clock::time_point deadline) {
    const tlsLibrary& lib = tlsLibrary::get();
    if (!lib.error().empty()) return failed(ErrorKind::tls, lib.error());
    const sslAPI& api = lib.api();
    ssl_ = api.ssl_new(lib.context());
    if (ssl_ == nullptr)
      return failed(ErrorKind::tls, "SSL connect error (" + lib.lastError() + ")");
    api.set_fd(ssl_, fd_.get());
    // The name or address the certificate must carry.
    const bool literal = isIPLiteral(target_.host);
    int ok = literal ? api.param_set1_ip_asc(api.get0_param(ssl_), target_.host.c_str())
                     : api.set1_host(ssl_, target_.host.c_str());
    if (ok != 1) return failed(ErrorKind::tls, "SSL connect error (" + lib.lastError() + ")");
    if (!literal) {
      api.ssl_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(target_.host.c_str()));
    }
    for (;;) {
      sigpipeBlocked guard;
      api.err_clear();
      errno = 0;  // SSL_ERROR_SYSCALL reads it
      int r = api.connect(ssl_);
      if (r == 1) return std::nullopt;
      long verify = api.get_verify_result(ssl_);
      if (verify != X509_V_OK) return failed(ErrorKind::tls, lib.verifyFailure(verify));
      // Bytes that are no TLS record: perhaps a plain HTTP server.
      const bool notTLS = api.get_error(ssl_, r) == SSL_ERROR_SSL &&
                          ERR_GET_REASON(api.err_peek()) == SSL_R_WRONG_VERSION_NUMBER;
      if (auto err = waitTLS(r, deadline, "SSL connect error", ErrorKind::tls)) {
        if (notTLS && !proxy_ && answersPlainHTTP(deadline)) {
          return failed(ErrorKind::tls, "SSL connect error (wrong version number: " + target_.host +
                                            " port " + target_.port +
                                            " answers plain HTTP, not HTTPS; check the port of "
                                            "the manager URL)");
        }
        return err;
      }
    }
  }

  // Whether the target answers a plain HTTP request on a connection of its
  // own with an HTTP status line, within a second and the deadline.
  bool answersPlainHTTP(clock::time_point deadline) const {
    connection probe;
    const auto by = std::min(deadline, clock::now() + std::chrono::seconds(1));
    endpoint plain = target_;
    plain.secure = false;
    if (probe.connect(plain, std::nullopt, by)) return false;
    if (probe.sendAll("HEAD / HTTP/1.0\r\n\r\n", by)) return false;
    char head[5];
    size_t got = 0;
    while (got < sizeof head) {
      auto n = probe.receive(head + got, sizeof head - got, by);
      if (!n || *n == 0) return false;
      got += *n;
    }
    return std::string_view(head, sizeof head) == "HTTP/";
  }

  // After a TLS call returned r <= 0: waits for what it wants, or gives
  // the failure (of `kind`) with `what` and OpenSSL's reason.
  std::optional<failure> waitTLS(int r, clock::time_point deadline, const char* what,
                                 ErrorKind kind) {
    const tlsLibrary& lib = tlsLibrary::get();
    int code = lib.api().get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ) return waitFor(POLLIN, deadline);
    if (code == SSL_ERROR_WANT_WRITE) return waitFor(POLLOUT, deadline);
    std::string why;
    if (code == SSL_ERROR_SYSCALL && errno != 0) {
      why = std::strerror(errno);
    } else if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
      why = "the connection was closed";
    } else {
      why = lib.lastError();
    }
    return failed(kind, std::string(what) + " (" + why + ")");
  }

  std::optional<failure> waitFor(short events, clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return timedOut("");
      pollfd p{fd_.get(), events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (n > 0) return std::nullopt;  // ready, or an error the next call reports
      if (n < 0 && errno != EINTR) {
        return failed(ErrorKind::other, std::string("poll: ") + std::strerror(errno));
      }
    }
  }

  endpoint target_;
  std::optional<proxySpec> proxy_;
  posix::fdOwner fd_;
  SSL* ssl_ = nullptr;
};

// ---- the process-wide connection ----------------------------------------------------

struct transport {
  std::mutex mu;
  connection conn;
};

transport& shared() {
  static transport t;
  return t;
}

std::string requestHead(const httpRequest& req, const endpoint& target) {
  std::string head(req.method);
  head += ' ';
  head += target.path;
  head += " HTTP/1.1\r\nHost: ";
  head += target.hostLine;
  head += "\r\nUser-Agent: holt\r\n";
  for (const auto& line : req.headers) {
    head += line;
    head += "\r\n";
  }
  const bool sendsBody = req.body != nullptr || req.method == "POST";
  if (sendsBody) {
    head += "Content-Length: ";
    head += std::to_string(req.body != nullptr ? req.body->size() : 0);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// One request and its reply on conn, which is open.
std::expected<httpReply, failure> exchangeOn(connection& conn, const std::string& message,
                                             size_t maxBody, clock::time_point deadline) {
  if (auto err = conn.sendAll(message, deadline)) return std::unexpected(std::move(*err));
  httpReplyReader reader(maxBody);
  std::unique_ptr<char[]> buf(new char[readChunk]);
  // The reply's first bytes: whether the peer speaks HTTP at all (a TLS
  // server answers a plain request with an alert, or with nothing).
  std::string first;
  auto noHTTPHead = [&] {
    return !reader.headersDone() &&
           (first.empty() || !std::string_view("HTTP/").starts_with(first.substr(0, 5)));
  };
  while (!reader.done()) {
    HOLT_TRY_ASSIGN(auto got, conn.receive(buf.get(), readChunk, deadline));
    if (first.size() < 5) first.append(buf.get(), std::min<size_t>(got, 5 - first.size()));
    if (got == 0) {
      // The end of the stream ends a reply framed by it; any other reply
      // was cut off.
      if (auto st = reader.finish(); !st) {
        return std::unexpected(failure{.error = std::move(st.error()), .noHTTPHead = noHTTPHead()});
      }
      break;
    }
    if (auto st = reader.feed(std::string_view(buf.get(), got)); !st) {
      return std::unexpected(failure{.error = std::move(st.error()), .noHTTPHead = noHTTPHead()});
    }
  }
  // The connection serves the next call only after a whole reply the
  // server did not ask to end it with, and nothing after it: bytes beyond
  // the reply's end belong to no request, and the server's framing cannot
  // be trusted for the next one.
  if (!reader.reusable()) conn.close();
  return reader.take();
}

}  // namespace

Result<httpReply> httpExchange(const httpRequest& req) {
  const auto deadline = clock::now() + timeout;
  std::string prefix(req.method);
  prefix += ' ';
  prefix += req.url;
  prefix += ": ";
  endpoint target;
  if (!parseTarget(req.url, target)) {
    return fail(ErrorKind::invalidInput, prefix + "URL using bad/illegal format or missing URL");
  }
  std::string message = requestHead(req, target);
  if (req.body != nullptr) message += *req.body;

  auto proxy = proxyFor(proxySettings::fromEnvironment(), target.secure, target.host, target.port);
  if (!proxy) return fail(wrap(prefix, std::move(proxy.error())));

  auto& t = shared();
  std::lock_guard lock(t.mu);
  connection& conn = t.conn;
  // A kept connection may have been closed by the server since. A request
  // goes once more, on a new connection, only when not a byte of it was
  // sent: one that was sent may have been acted on, and a POST must never
  // arrive twice.
  bool reused = conn.open() && conn.serves(target, *proxy) && conn.idle();
  if (!reused) conn.close();
  for (;;) {
    if (!conn.open()) {
      if (auto err = conn.connect(target, *proxy, deadline)) {
        return fail(wrap(prefix, std::move(err->error)));
      }
    }
    auto result = exchangeOn(conn, message, req.maxBody, deadline);
    if (result) return std::move(*result);
    failure& err = result.error();
    conn.close();
    if (reused && err.sentNothing && !err.pastDeadline) {
      reused = false;
      continue;
    }
    // No HTTP reply on a new plain connection: most often a TLS server.
    if (!reused && !target.secure && !proxy->has_value() && err.noHTTPHead) {
      err.error.text += "; if the manager serves HTTPS, its URL begins with https://";
    }
    return fail(wrap(prefix, std::move(err.error)));
  }
}

void httpCloseConnections() {
  auto& t = shared();
  std::lock_guard lock(t.mu);
  t.conn.close();
}

}  // namespace holt
