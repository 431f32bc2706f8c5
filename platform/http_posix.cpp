// HTTP/1.1 transport over the system's sockets. Replies are read by
// http-parser (status line, headers, Content-Length and chunked bodies);
// TLS is OpenSSL's libssl, loaded with dlopen on the first https exchange,
// so commands that never talk to the manager, and plain-http managers on
// loopback, never load it. One connection is kept for the next call of the
// process.
//
// The deadline of 30 seconds covers the whole exchange: name resolution,
// connecting, the TLS handshake, sending, the reply's headers and its body.
// The socket is non-blocking and every wait is a poll() bounded by what is
// left of it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <http_parser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/http.h"
#include "platform/posix_fd.h"
#include "support/sshkey.h"  // base64Encode
#include "support/text.h"

namespace holt {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto timeout = std::chrono::seconds(30);
constexpr const char* sslLibrary = "libssl.so.3";
constexpr size_t bodySlack = 64;
constexpr size_t readChunk = 64 * 1024;

// ---- libssl, loaded on first use -------------------------------------------

// The entry points of libssl and libcrypto we use, resolved from the
// loaded library (dlsym on its handle also finds libcrypto, its
// dependency). The OpenSSL headers give the types only.
struct sslAPI {
  decltype(&::TLS_client_method) client_method = nullptr;
  decltype(&::SSL_CTX_new) ctx_new = nullptr;
  decltype(&::SSL_CTX_free) ctx_free = nullptr;
  decltype(&::SSL_CTX_set_default_verify_paths) ctx_default_verify_paths = nullptr;
  decltype(&::SSL_CTX_set_verify) ctx_set_verify = nullptr;
  decltype(&::SSL_CTX_set_options) ctx_set_options = nullptr;
  decltype(&::SSL_CTX_ctrl) ctx_ctrl = nullptr;
  decltype(&::SSL_new) ssl_new = nullptr;
  decltype(&::SSL_free) ssl_free = nullptr;
  decltype(&::SSL_set_fd) set_fd = nullptr;
  decltype(&::SSL_ctrl) ssl_ctrl = nullptr;
  decltype(&::SSL_set1_host) set1_host = nullptr;
  decltype(&::SSL_get0_param) get0_param = nullptr;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc = nullptr;
  decltype(&::SSL_connect) connect = nullptr;
  decltype(&::SSL_read) read = nullptr;
  decltype(&::SSL_write) write = nullptr;
  decltype(&::SSL_get_error) get_error = nullptr;
  decltype(&::SSL_get_verify_result) get_verify_result = nullptr;
  decltype(&::X509_verify_cert_error_string) verify_error_string = nullptr;
  decltype(&::ERR_get_error) err_get = nullptr;
  decltype(&::ERR_clear_error) err_clear = nullptr;
  decltype(&::ERR_error_string_n) err_string = nullptr;
};

// Loads libssl, fills the table and makes the one client context: the
// system's trusted roots, peer verification on, TLS 1.2 at least. Its
// error text is kept for every later https call.
class tlsLibrary {
 public:
  tlsLibrary() { error_ = load(); }
  ~tlsLibrary() {
    if (ctx_ != nullptr) api_.ctx_free(ctx_);
  }
  tlsLibrary(const tlsLibrary&) = delete;
  tlsLibrary& operator=(const tlsLibrary&) = delete;

  const sslAPI& api() const { return api_; }
  SSL_CTX* context() const { return ctx_; }
  const std::string& error() const { return error_; }

 private:
  std::string load() {
    ::dlerror();
    void* lib = ::dlopen(sslLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return std::string("load ") + sslLibrary + ": " + (why != nullptr ? why : "unknown error");
    }
    std::string missing;
    auto resolve = [&](auto& slot, const char* name) {
      void* sym = ::dlsym(lib, name);
      if (sym == nullptr) {
        if (missing.empty()) missing = name;
        return;
      }
      // POSIX guarantees that a data pointer from dlsym converts to the
      // function pointer it names.
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    resolve(api_.client_method, "TLS_client_method");
    resolve(api_.ctx_new, "SSL_CTX_new");
    resolve(api_.ctx_free, "SSL_CTX_free");
    resolve(api_.ctx_default_verify_paths, "SSL_CTX_set_default_verify_paths");
    resolve(api_.ctx_set_verify, "SSL_CTX_set_verify");
    resolve(api_.ctx_set_options, "SSL_CTX_set_options");
    resolve(api_.ctx_ctrl, "SSL_CTX_ctrl");
    resolve(api_.ssl_new, "SSL_new");
    resolve(api_.ssl_free, "SSL_free");
    resolve(api_.set_fd, "SSL_set_fd");
    resolve(api_.ssl_ctrl, "SSL_ctrl");
    resolve(api_.set1_host, "SSL_set1_host");
    resolve(api_.get0_param, "SSL_get0_param");
    resolve(api_.param_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
    resolve(api_.connect, "SSL_connect");
    resolve(api_.read, "SSL_read");
    resolve(api_.write, "SSL_write");
    resolve(api_.get_error, "SSL_get_error");
    resolve(api_.get_verify_result, "SSL_get_verify_result");
    resolve(api_.verify_error_string, "X509_verify_cert_error_string");
    resolve(api_.err_get, "ERR_get_error");
    resolve(api_.err_clear, "ERR_clear_error");
    resolve(api_.err_string, "ERR_error_string_n");
    if (!missing.empty()) {
      api_ = sslAPI{};  // never half a table
      return std::string("load ") + sslLibrary + ": symbol " + missing + " not found";
    }
    ctx_ = api_.ctx_new(api_.client_method());
    if (ctx_ == nullptr) return "TLS: " + lastError();
    api_.ctx_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (api_.ctx_default_verify_paths(ctx_) != 1) return "TLS: trusted roots: " + lastError();
    api_.ctx_ctrl(ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // A peer that closes without close_notify reads as an end of stream;
    // whether the reply was complete is decided by its HTTP framing.
    api_.ctx_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    return {};
  }

 public:
  // The text of the oldest queued OpenSSL error, "unknown error" when none.
  std::string lastError() const {
    unsigned long e = api_.err_get();
    if (e == 0) return "unknown error";
    char buf[256];
    api_.err_string(e, buf, sizeof buf);
    return buf;
  }

 private:
  sslAPI api_;
  SSL_CTX* ctx_ = nullptr;
  std::string error_;
};

tlsLibrary& tls() {
  static tlsLibrary t;
  return t;
}

// TLS writes go through write(2), which raises SIGPIPE on a connection the
// peer has closed. The signal is blocked for this thread while OpenSSL
// writes, and one it raised is taken back before the mask is restored.
class sigpipeBlocked {
 public:
  sigpipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~sigpipeBlocked() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{};
        while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeBlocked(const sigpipeBlocked&) = delete;
  sigpipeBlocked& operator=(const sigpipeBlocked&) = delete;

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

// ---- the target of a URL ------------------------------------------------------

struct endpoint {
  bool secure = false;
  std::string host;      // name or address, IPv6 without brackets
  std::string port;      // decimal
  std::string hostLine;  // the Host header's value
  std::string path;      // path and query, "/" at least

  // "host:port", IPv6 in brackets: the target of a CONNECT.
  std::string authority() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

// An HTTP proxy that tunnels https with CONNECT.
struct proxySpec {
  std::string host;  // IPv6 without brackets
  std::string port;
  std::string authorization;  // "Basic ...", empty without credentials

  bool operator==(const proxySpec&) const = default;
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return out;
}

// An absolute URL as http-parser reads it; a part that is absent is empty.
struct urlParts {
  std::string scheme;  // lower case
  std::string_view userinfo, host, path, query;
  bool hasPort = false;
  uint16_t port = 0;
  bool hasQuery = false;
};

bool splitURL(std::string_view url, urlParts& out) {
  http_parser_url u;
  http_parser_url_init(&u);
  if (url.size() > UINT16_MAX || http_parser_parse_url(url.data(), url.size(), 0, &u) != 0) {
    return false;
  }
  auto has = [&](int f) { return (u.field_set & (1u << f)) != 0; };
  auto field = [&](int f) -> std::string_view {
    return has(f) ? url.substr(u.field_data[f].off, u.field_data[f].len) : std::string_view();
  };
  out.scheme = lowerASCII(field(UF_SCHEMA));
  out.userinfo = field(UF_USERINFO);
  out.host = field(UF_HOST);
  out.path = field(UF_PATH);
  out.query = field(UF_QUERY);
  out.hasPort = has(UF_PORT);
  out.port = u.port;
  out.hasQuery = has(UF_QUERY);
  return true;
}

bool parseTarget(const std::string& url, endpoint& out) {
  urlParts u;
  if (!splitURL(url, u)) return false;
  if (u.scheme == "https") {
    out.secure = true;
  } else if (u.scheme == "http") {
    out.secure = false;
  } else {
    return false;
  }
  out.host.assign(u.host);
  if (out.host.empty()) return false;
  if (u.hasPort && u.port == 0) return false;
  out.port = u.hasPort ? std::to_string(u.port) : (out.secure ? "443" : "80");
  const bool v6 = out.host.find(':') != std::string::npos;
  out.hostLine = v6 ? "[" + out.host + "]" : out.host;
  if (u.hasPort) out.hostLine += ":" + out.port;
  out.path.assign(u.path);
  if (out.path.empty()) out.path = "/";
  if (u.hasQuery) {
    out.path += '?';
    out.path.append(u.query);
  }
  return true;
}

// Why an exchange failed; the text follows "METHOD URL: ".
struct failure {
  std::string text;
  bool beforeReply = false;   // nothing of the reply came: a reused connection may be stale
  bool pastDeadline = false;  // the 30 seconds are up: no further attempt
  ErrorKind kind = ErrorKind::other;  // set where more is known than the stage
};

// The kind of a failure: a deadline that passed, what the failure knows of
// itself, else what the stage that failed tells (no connection, or a reply
// cut off on an open one).
ErrorKind kindOf(const failure& f, ErrorKind stage) {
  if (f.pastDeadline) return ErrorKind::timeout;
  return f.kind != ErrorKind::other ? f.kind : stage;
}

// ---- proxies from the environment ------------------------------------------------

std::string_view environment(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if ((v == nullptr || *v == '\0') && upper != nullptr) v = std::getenv(upper);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

// Loopback is never sent to a proxy.
bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Whether an address (IPv4 or IPv6 text) lies in "ADDR/BITS".
bool inNetwork(const std::string& host, std::string_view cidr) {
  auto slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = -1;
  if (slash != std::string_view::npos) {
    auto digits = cidr.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    bits = std::stoi(std::string(digits));
  }
  unsigned char a[16], b[16];
  size_t len = 0;
  if (::inet_pton(AF_INET, host.c_str(), a) == 1 && ::inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (::inet_pton(AF_INET6, host.c_str(), a) == 1 &&
             ::inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0) bits = static_cast<int>(len * 8);
  if (bits > static_cast<int>(len * 8)) return false;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// no_proxy: "*", or names (matching the name and every name under it; a
// leading dot is optional) and addresses or networks ("10.0.0.0/8"),
// separated by commas or spaces.
bool bypassesProxy(const std::string& host) {
  if (isLoopback(host)) return true;
  const std::string name = lowerASCII(host);
  std::string_view list = environment("no_proxy", "NO_PROXY");
  while (!list.empty()) {
    auto end = list.find_first_of(", ");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (inNetwork(name, entry)) return true;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    std::string want = lowerASCII(entry);
    if (!want.empty() && (name == want || name.ends_with("." + want))) return true;
  }
  return false;
}

std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The proxy an https exchange goes through: https_proxy (or HTTPS_PROXY,
// else all_proxy / ALL_PROXY) unless no_proxy exempts the host. Plain http
// is only allowed to loopback managers and never goes through a proxy.
std::expected<std::optional<proxySpec>, failure> proxyFor(const endpoint& target) {
  if (!target.secure || bypassesProxy(target.host)) return std::nullopt;
  std::string_view setting = environment("https_proxy", "HTTPS_PROXY");
  if (setting.empty()) setting = environment("all_proxy", "ALL_PROXY");
  if (setting.empty()) return std::nullopt;
  std::string url(setting);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto bad = [&] {
    return std::unexpected(
        failure{"Unsupported proxy setting \"" + std::string(setting) +
                "\" (only http://[user:password@]host[:port] proxies are used)"});
  };
  urlParts u;
  if (!splitURL(url, u) || u.scheme != "http" || u.host.empty()) return bad();
  if (u.hasPort && u.port == 0) return bad();
  proxySpec p;
  p.host.assign(u.host);
  p.port = u.hasPort ? std::to_string(u.port) : "1080";
  if (auto user = u.userinfo; !user.empty()) {
    auto colon = user.find(':');
    std::string credentials =
        percentDecoded(user.substr(0, colon)) + ":" +
        (colon == std::string_view::npos ? std::string() : percentDecoded(user.substr(colon + 1)));
    p.authorization = "Basic " + base64Encode(credentials);
  }
  return p;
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
    if (ssl_ != nullptr) tls().api().ssl_free(ssl_);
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
    for (const addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
      auto err = connectOne(*a, deadline);
      if (!err) break;
      if (err->pastDeadline) return err;
      why = std::move(err->text);
    }
    if (!open()) {
      return failure{std::string("Couldn't connect to ") + peer + " (" + host + " port " + port +
                     ": " + why + ")"};
    }
    std::optional<failure> err;
    if (proxy) err = tunnel(*proxy, deadline);
    if (!err && target_.secure) {
      err = handshake(deadline);
      if (err) err->kind = ErrorKind::tls;
    }
    if (err) close();
    return err;
  }

  std::optional<failure> sendAll(std::string_view data, clock::time_point deadline) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        sigpipeBlocked guard;
        tls().api().err_clear();
        errno = 0;  // SSL_ERROR_SYSCALL reads it
        int w = tls().api().write(ssl_, data.data(),
                                  static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
        if (w <= 0) {
          if (auto err = waitTLS(w, deadline, "Failure when sending data to the peer")) return err;
          continue;
        }
        n = w;
      } else {
        n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return failure{
                "Failure when sending data to the peer (" + std::string(std::strerror(errno)) + ")",
                true};
          }
          if (auto err = waitFor(POLLOUT, deadline)) return err;
          continue;
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // Reads what is there, waiting up to the deadline; 0 at the end of the
  // stream.
  std::expected<size_t, failure> receive(char* buf, size_t size, clock::time_point deadline) {
    for (;;) {
      if (ssl_ != nullptr) {
        tls().api().err_clear();
        errno = 0;  // SSL_ERROR_SYSCALL reads it
        int r = tls().api().read(ssl_, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (r > 0) return static_cast<size_t>(r);
        int code = tls().api().get_error(ssl_, r);
        if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (auto err = waitTLS(r, deadline, "Failure when receiving data from the peer"))
          return std::unexpected(*err);
        continue;
      }
      ssize_t n = ::recv(fd_.get(), buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(failure{"Failure when receiving data from the peer (" +
                                       std::string(std::strerror(errno)) + ")"});
      }
      if (auto err = waitFor(POLLIN, deadline)) return std::unexpected(*err);
    }
  }

 private:
  using addrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

  // The addresses of the host. A literal address needs no resolver; a name
  // is looked up asynchronously so that the deadline holds.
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
          case EAI_CANCELED:
            delete l;
            break;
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

  std::optional<failure> connectOne(const addrinfo& a, clock::time_point deadline) {
    posix::fdOwner fd(
        ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (fd.get() < 0) return failure{std::strerror(errno)};
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return failure{std::strerror(errno)};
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
        return failure{std::strerror(soErr)};
      }
      return std::nullopt;
    }
    fd_ = std::move(fd);
    return std::nullopt;
  }

  static failure unresolved(const char* peer, const std::string& host, int rc) {
    return failure{std::string("Couldn't resolve ") +
                   (std::string_view(peer) == "proxy" ? "proxy" : "host") + " name (" + host +
                   ": " + ::gai_strerror(rc) + ")"};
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

    struct head {
      bool done = false;
      unsigned status = 0;
    } h;
    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    parser.data = &h;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_headers_complete = [](http_parser* p) {
      auto* hd = static_cast<head*>(p->data);
      if (p->status_code / 100 == 1) return 0;  // interim
      hd->done = true;
      hd->status = p->status_code;
      http_parser_pause(p, 1);
      return 0;
    };
    char buf[4096];
    // The reply is read a byte at a time: whatever follows its head belongs
    // to the tunnel.
    while (!h.done) {
      auto got = receive(buf, 1, deadline);
      if (!got) return std::move(got.error());
      if (*got == 0) return failure{"Proxy CONNECT aborted (the proxy closed the connection)"};
      http_parser_execute(&parser, &settings, buf, *got);
      auto err = static_cast<http_errno>(parser.http_errno);
      if (err != HPE_OK && !(err == HPE_PAUSED && h.done)) {
        return failure{std::string("Weird proxy reply (") + http_errno_description(err) + ")"};
      }
    }
    if (h.status / 100 != 2) {
      return failure{"Received HTTP code " + std::to_string(h.status) +
                     " from proxy after CONNECT"};
    }
    return std::nullopt;
  }

  std::optional<failure> handshake(clock::time_point deadline) {
    auto& lib = tls();
    if (!lib.error().empty()) return failure{lib.error()};
    const sslAPI& api = lib.api();
    ssl_ = api.ssl_new(lib.context());
    if (ssl_ == nullptr) return failure{"SSL connect error (" + lib.lastError() + ")"};
    api.set_fd(ssl_, fd_.get());
    // The name or address the certificate must carry.
    in6_addr probe;
    const bool literal = ::inet_pton(AF_INET, target_.host.c_str(), &probe) == 1 ||
                         ::inet_pton(AF_INET6, target_.host.c_str(), &probe) == 1;
    int ok = literal ? api.param_set1_ip_asc(api.get0_param(ssl_), target_.host.c_str())
                     : api.set1_host(ssl_, target_.host.c_str());
    if (ok != 1) return failure{"SSL connect error (" + lib.lastError() + ")"};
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
      if (verify != X509_V_OK) {
        return failure{std::string("SSL certificate problem: ") + api.verify_error_string(verify)};
      }
      if (auto err = waitTLS(r, deadline, "SSL connect error")) return err;
    }
  }

  // After a TLS call returned r <= 0: waits for what it wants, or gives
  // the failure with `what` and OpenSSL's reason.
  std::optional<failure> waitTLS(int r, clock::time_point deadline, const char* what) {
    const sslAPI& api = tls().api();
    int code = api.get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ) return waitFor(POLLIN, deadline);
    if (code == SSL_ERROR_WANT_WRITE) return waitFor(POLLOUT, deadline);
    std::string why;
    if (code == SSL_ERROR_SYSCALL && errno != 0) {
      why = std::strerror(errno);
    } else if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
      why = "the connection was closed";
    } else {
      why = tls().lastError();
    }
    return failure{std::string(what) + " (" + why + ")"};
  }

  std::optional<failure> waitFor(short events, clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return timedOut("");
      pollfd p{fd_.get(), events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (n > 0) return std::nullopt;  // ready, or an error the next call reports
      if (n < 0 && errno != EINTR) return failure{std::string("poll: ") + std::strerror(errno)};
    }
  }

  static failure timedOut(const std::string& during) {
    std::string text = "Timeout was reached (no complete reply within 30 seconds";
    if (!during.empty()) text += "; " + during;
    return failure{text + ")", false, true};
  }

  endpoint target_;
  std::optional<proxySpec> proxy_;
  posix::fdOwner fd_;
  SSL* ssl_ = nullptr;
};

// ---- reading a reply ------------------------------------------------------------

struct replyReader {
  httpReply reply;
  size_t maxBody = 0;
  bool started = false;           // any byte of the reply came
  bool headersDone = false;       // the final reply's header block ended
  bool complete = false;          // the final reply ended
  bool truncated = false;         // the body went over maxBody
  bool excess = false;            // bytes came after the final reply's end
  const char* invalid = nullptr;  // why the reply is refused although it parses
  http_parser parser{};
};

int onStatus(http_parser* p, const char* at, size_t n) {
  static_cast<replyReader*>(p->data)->reply.statusText.append(at, n);
  return 0;
}

int onHeadersComplete(http_parser* p) {
  auto* r = static_cast<replyReader*>(p->data);
  if (p->status_code < 100) {  // a status code has three digits
    r->invalid = "invalid status code";
    return -1;
  }
  // A 1xx, 204 or 304 reply ends with its header block whatever its
  // headers say (a 304 may carry the length of what it stands for);
  // returning 1 tells the parser there is no body.
  if (p->status_code / 100 == 1) return 1;  // an interim reply; the final one follows
  r->headersDone = true;
  r->reply.status = p->status_code;
  if (p->status_code == 204 || p->status_code == 304) return 1;
  if ((p->flags & F_CONTENTLENGTH) != 0 && p->content_length > 0) {
    // A large reply (the whole inventory) is taken in one allocation; the
    // spare bytes at the end let a JSON parser that reads past the end
    // (simdjson wants 64) use the buffer as it is.
    r->reply.body.reserve(std::min<uint64_t>(p->content_length, r->maxBody) + bodySlack);
  }
  return 0;
}

int onBody(http_parser* p, const char* at, size_t n) {
  auto* r = static_cast<replyReader*>(p->data);
  size_t room = r->maxBody - r->reply.body.size();
  if (n <= room) {
    r->reply.body.append(at, n);
    return 0;
  }
  r->reply.body.append(at, room);
  r->truncated = true;
  return 1;  // stops the parser: the rest is not read
}

int onMessageComplete(http_parser* p) {
  auto* r = static_cast<replyReader*>(p->data);
  if (!r->headersDone) {
    r->reply.statusText.clear();  // the interim reply's
    return 0;
  }
  r->complete = true;
  http_parser_pause(p, 1);  // nothing after the reply belongs to this exchange
  return 0;
}

const http_parser_settings& parserSettings() {
  static const http_parser_settings s = [] {
    http_parser_settings v;
    http_parser_settings_init(&v);
    v.on_status = onStatus;
    v.on_headers_complete = onHeadersComplete;
    v.on_body = onBody;
    v.on_message_complete = onMessageComplete;
    return v;
  }();
  return s;
}

// Feeds the parser; false when the reply is malformed.
bool feed(replyReader& r, const char* data, size_t n) {
  if (n > 0) r.started = true;
  size_t used = http_parser_execute(&r.parser, &parserSettings(), data, n);
  auto err = static_cast<http_errno>(r.parser.http_errno);
  if (err == HPE_PAUSED && r.complete) {
    r.excess = used < n;
    return true;
  }
  return err == HPE_OK || (err == HPE_CB_body && r.truncated);
}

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
  if (auto err = conn.sendAll(message, deadline)) {
    err->beforeReply = true;
    return std::unexpected(*err);
  }
  replyReader r;
  r.maxBody = maxBody;
  http_parser_init(&r.parser, HTTP_RESPONSE);
  r.parser.data = &r;
  std::unique_ptr<char[]> buf(new char[readChunk]);
  for (;;) {
    auto got = conn.receive(buf.get(), readChunk, deadline);
    if (!got) {
      got.error().beforeReply = !r.started;
      return std::unexpected(std::move(got.error()));
    }
    size_t n = *got;
    if (n == 0) {
      // The end of the stream ends a reply framed by it; any other reply
      // was cut off.
      feed(r, nullptr, 0);
      if (r.complete) break;
      if (!r.started)
        return std::unexpected(failure{"Server returned nothing (no headers, no data)", true});
      if (!r.headersDone) {
        return std::unexpected(
            failure{"Failure when receiving data from the peer (the connection closed before the "
                    "reply's headers were complete)"});
      }
      return std::unexpected(
          failure{"Transferred a partial file (the connection closed before the reply's body "
                  "was complete)"});
    }
    if (!feed(r, buf.get(), n)) {
      const char* why = r.invalid != nullptr
                            ? r.invalid
                            : http_errno_description(static_cast<http_errno>(r.parser.http_errno));
      return std::unexpected(failure{std::string("Weird server reply (") + why + ")"});
    }
    if (r.complete || r.truncated) break;
  }
  // The connection serves the next call only after a whole reply the
  // server did not ask to end it with, and nothing after it: bytes beyond
  // the reply's end belong to no request, and the server's framing cannot
  // be trusted for the next one.
  if (r.truncated || !r.complete || r.excess || http_should_keep_alive(&r.parser) == 0) conn.close();
  r.reply.statusText = httpStatusText(r.reply.status, trimASCIISpace(r.reply.statusText));
  return std::move(r.reply);
}

}  // namespace

Result<httpReply> httpExchange(const httpRequest& req) {
  const auto deadline = clock::now() + timeout;
  std::string prefix(req.method);
  prefix += ' ';
  prefix += req.url;
  endpoint target;
  if (!parseTarget(req.url, target)) {
    return fail(prefix + ": URL using bad/illegal format or missing URL");
  }
  std::string message = requestHead(req, target);
  if (req.body != nullptr) message += *req.body;

  auto& t = shared();
  std::lock_guard lock(t.mu);
  connection& conn = t.conn;
  // A kept connection may have been closed by the server since; when it
  // fails before any of the reply came, the request goes once more on a
  // new connection.
  auto proxy = proxyFor(target);
  if (!proxy) return fail(prefix + ": " + proxy.error().text);
  bool reused = conn.open() && conn.serves(target, *proxy) && conn.idle();
  if (!reused) conn.close();
  for (;;) {
    if (!conn.open()) {
      if (auto err = conn.connect(target, *proxy, deadline)) {
        return fail(kindOf(*err, ErrorKind::unreachable), prefix + ": " + err->text);
      }
    }
    auto result = exchangeOn(conn, message, req.maxBody, deadline);
    if (result) return std::move(*result);
    auto& err = result.error();
    conn.close();
    if (reused && err.beforeReply && !err.pastDeadline) {
      reused = false;
      continue;
    }
    return fail(kindOf(err, ErrorKind::cutOff), prefix + ": " + err.text);
  }
}

void httpCloseConnections() {
  auto& t = shared();
  std::lock_guard lock(t.mu);
  t.conn.close();
}

}  // namespace holt
