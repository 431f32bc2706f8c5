#include "managerd/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/fs.h"
#include "support/text.h"

namespace holt::managerd {

namespace {

using steadyClock = std::chrono::steady_clock;

// The connection threads run the epoll loops and do nothing but I/O: a
// request whose head and body are in is handed to the workers, which run
// the service's handlers (they wait on the database), and its connection
// is suspended until the reply is ready.
unsigned int ioThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }
unsigned int workerCount() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }
// Requests handed to the workers and not yet answered; beyond this, 503.
constexpr size_t queueLimit = 1024;
// What a client is told to wait before it tries again when the queue is full.
constexpr int busyRetryAfter = 1;
// All connections together, whatever their address.
constexpr unsigned int connectionLimit = 4096;
// A declared body up to this size is read and dropped before the 413.
constexpr uint64_t maxDrainedBody = 16 * 1024 * 1024;
// A connection on which nothing moves for this long is closed.
constexpr unsigned int idleTimeout = 30;
// Each connection's buffer, which the library keeps (and clears after every
// request) for as long as the connection is open: what an idle kept-alive
// connection costs. The head must fit in it together with the library's
// bookkeeping and the reply's header fields, hence twice the head's cap.
constexpr size_t connectionMemory = 2 * maxHeadSize;

// TLS 1.3, and TLS 1.2 with forward-secret key exchange (ECDHE) and AEAD
// ciphers only, in the server's order of preference. A client's attempt to
// renegotiate ends the connection (the library treats the new handshake
// as an error).
constexpr const char* tlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-GCM:-MAC-ALL:+AEAD:"
    "%SERVER_PRECEDENCE";
// Browsers that reached the approval page over https keep to https.
constexpr const char* hstsValue = "max-age=31536000";

// ---- stop signal ------------------------------------------------------------

int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char c = 's';
  [[maybe_unused]] auto n = ::write(stopPipe[1], &c, 1);
  errno = saved;
}

// ---- connection deadlines -----------------------------------------------------

// Where a connection stands, for the deadlines.
struct connectionState {
  int fd = -1;
  enum class phase { head, body, reply } at = phase::head;
  steadyClock::time_point since;  // when the current request began
};

// Every open connection; a watcher thread shuts down those past their
// deadline. The library closes a socket only after telling us
// (MHD_CONNECTION_NOTIFY_CLOSED), and that takes the same lock, so a
// descriptor in the set is always the connection's own.
class deadlines {
 public:
  deadlines(int headSeconds, int requestSeconds) : head_(headSeconds), request_(requestSeconds) {}

  void add(connectionState* c) {
    std::lock_guard lock(mu_);
    live_.insert(c);
  }
  void remove(connectionState* c) {
    std::lock_guard lock(mu_);
    live_.erase(c);
  }
  void enter(connectionState* c, connectionState::phase p, bool restart) {
    std::lock_guard lock(mu_);
    c->at = p;
    if (restart) c->since = steadyClock::now();
  }

  void start() {
    watcher_ = std::thread([this] { watch(); });
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
      auto now = steadyClock::now();
      for (connectionState* c : live_) {
        if (c->at == connectionState::phase::reply || c->fd < 0) continue;
        auto limit = c->at == connectionState::phase::head ? head_ : request_;
        if (now - c->since > limit) {
          // The library sees the connection fail and closes it.
          ::shutdown(c->fd, SHUT_RDWR);
          c->at = connectionState::phase::reply;
        }
      }
    }
  }

  std::chrono::seconds head_;
  std::chrono::seconds request_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unordered_set<connectionState*> live_;
  std::thread watcher_;
};

// ---- one request ----------------------------------------------------------------

struct requestState {
  std::string target;  // raw, as sent in the request line
  std::string body;
  bool started = false;
  bool tooLarge = false;
  // Set by a worker before it resumes the connection.
  std::optional<httpResponse> reply;
};

// ---- the workers ------------------------------------------------------------------

// Runs the service's handlers on threads of their own. A request is first
// admitted (counted against the queue's bound), then its connection is
// suspended, then the request is queued; the worker that runs it stores the
// reply and resumes the connection, whose thread sends it. Nothing touches
// the request after the resume.
class workerPool {
 public:
  workerPool(Service& service, unsigned int workers, size_t limit)
      : service_(service), limit_(limit) {
    for (unsigned int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~workerPool() { stop(); }

  // Counts one more request in; false when the bound is reached or the
  // front is stopping.
  bool admit() {
    std::lock_guard lock(mu_);
    if (stopping_ || inFlight_ >= limit_) return false;
    ++inFlight_;
    return true;
  }

  // Queues an admitted request whose connection is suspended.
  void push(MHD_Connection* conn, requestState* rs, httpRequest req) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job{conn, rs, std::move(req)});
    }
    ready_.notify_one();
  }

  // Refuses new requests and waits until every admitted one has been
  // answered and its connection resumed: the library must not stop with a
  // suspended connection.
  void drain() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }

  void stop() {
    drain();
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct job {
    MHD_Connection* conn;
    requestState* rs;
    httpRequest req;
  };

  void work() {
    for (;;) {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job j = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      j.rs->reply = service_.handle(j.req);
      MHD_resume_connection(j.conn);
      lock.lock();
      if (--inFlight_ == 0) idle_.notify_all();
    }
  }

  Service& service_;
  size_t limit_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<job> queue_;
  size_t inFlight_ = 0;
  bool stopping_ = false;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

struct frontContext {
  workerPool* workers = nullptr;
  deadlines* timers = nullptr;
};

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string headerValue(MHD_Connection* conn, const char* name) {
  const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
  return v != nullptr ? v : "";
}

connectionState* stateOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<connectionState*>(info->socket_context) : nullptr;
}

// A streamed body on its way: the piece in hand (the response's body
// first), and what makes the next ones.
struct streamedBody {
  std::string piece;
  size_t at = 0;
  bodyStream next;
};

// The library's reader of a streamed body, on a connection thread: copies
// what it can of the piece in hand, making the next piece when it is used
// up. A failure cuts the reply off (the chunked reply then lacks its end).
extern "C" ssize_t readStreamedBody(void* cls, uint64_t, char* buf, size_t max) {
  auto* b = static_cast<streamedBody*>(cls);
  try {
    while (b->at == b->piece.size()) {
      if (!b->next) return MHD_CONTENT_READER_END_OF_STREAM;
      auto more = b->next();
      if (!more) {
        logError("reply cut off: " + more.error().text);
        return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      if (more->empty()) b->next = nullptr;
      b->piece = std::move(*more);
      b->at = 0;
    }
    size_t n = std::min(max, b->piece.size() - b->at);
    std::memcpy(buf, b->piece.data() + b->at, n);
    b->at += n;
    return static_cast<ssize_t>(n);
  } catch (...) {
    logError("reply cut off: unexpected failure");
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

extern "C" void freeStreamedBody(void* cls) { delete static_cast<streamedBody*>(cls); }

// The size of the library's buffer for a streamed body.
constexpr size_t streamBlock = 64 * 1024;

MHD_Response* responseOf(const httpResponse& r) {
  if (!r.stream) {
    return MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                           MHD_RESPMEM_MUST_COPY);
  }
  try {
    auto b = std::make_unique<streamedBody>(streamedBody{r.body, 0, r.stream});
    MHD_Response* res = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, streamBlock, &readStreamedBody, b.get(), &freeStreamedBody);
    if (res != nullptr) b.release();
    return res;
  } catch (...) {
    return nullptr;
  }
}

MHD_Result send(MHD_Connection* conn, const httpResponse& r) {
  MHD_Response* res = responseOf(r);
  if (res == nullptr) return MHD_NO;
  if (!r.contentType.empty()) MHD_add_response_header(res, "Content-Type", r.contentType.c_str());
  for (const auto& [k, v] : r.headers) MHD_add_response_header(res, k.c_str(), v.c_str());
  if (MHD_get_connection_info(conn, MHD_CONNECTION_INFO_GNUTLS_SESSION) != nullptr) {
    MHD_add_response_header(res, "Strict-Transport-Security", hstsValue);
  }
  MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned int>(r.status), res);
  MHD_destroy_response(res);
  return ok;
}

MHD_Result refuse(MHD_Connection* conn, int status, const std::string& text) {
  httpResponse r = jsonError(status, text);
  r.headers.emplace_back("Connection", "close");
  return send(conn, r);
}

extern "C" void* onRequestLine(void*, const char* uri, MHD_Connection*) {
  auto* rs = new requestState;
  rs->target = uri != nullptr ? uri : "";
  return rs;
}

extern "C" MHD_Result onRequest(void* cls, MHD_Connection* conn, const char*, const char* method,
                                const char*, const char* uploadData, size_t* uploadSize,
                                void** requestContext) {
  auto* ctx = static_cast<frontContext*>(cls);
  auto* rs = static_cast<requestState*>(*requestContext);
  if (rs == nullptr) return MHD_NO;
  // Back from a worker.
  if (rs->reply) return send(conn, *rs->reply);
  if (!rs->started) {
    // The whole head is in.
    rs->started = true;
    if (connectionState* cs = stateOf(conn)) {
      ctx->timers->enter(cs, connectionState::phase::body, false);
    }
    // The library refuses heads that overflow its buffer; this makes the
    // limit exact.
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        info != nullptr && info->header_size > maxHeadSize) {
      return refuse(conn, 431, "request header fields too large");
    }
    std::string length = headerValue(conn, "Content-Length");
    if (!length.empty()) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (ec != std::errc() || end != length.data() + length.size()) {
        return refuse(conn, 400, "bad request");
      }
      if (n > maxBodySize) {
        // A client that waits for "100 Continue" learns it before it
        // sends; a body of a few MiB is read and dropped so that the
        // client, still sending, reads the answer instead of a reset.
        if (n > maxDrainedBody || !headerValue(conn, "Expect").empty()) {
          return refuse(conn, 413, "request body too large");
        }
        rs->tooLarge = true;
      } else {
        rs->body.reserve(static_cast<size_t>(n));
      }
    }
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    if (!rs->tooLarge && rs->body.size() + *uploadSize <= maxBodySize) {
      rs->body.append(uploadData, *uploadSize);
    } else {
      rs->tooLarge = true;
      rs->body.clear();
      rs->body.shrink_to_fit();
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  if (connectionState* cs = stateOf(conn)) {
    ctx->timers->enter(cs, connectionState::phase::reply, false);
  }
  if (rs->tooLarge) return refuse(conn, 413, "request body too large");

  httpRequest req;
  req.method = method != nullptr ? method : "";
  req.target = std::move(rs->target);
  req.authorization = headerValue(conn, "Authorization");
  req.origin = headerValue(conn, "Origin");
  req.host = headerValue(conn, "Host");
  req.body = std::move(rs->body);
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    req.peer = addressText(info->client_addr);
  }
  if (!ctx->workers->admit()) {
    // The whole request has been read, so the client reads this answer
    // and keeps its connection.
    httpResponse busy = jsonError(503, "the manager is busy; try again later");
    busy.headers.emplace_back("Retry-After", itoa(busyRetryAfter));
    return send(conn, busy);
  }
  MHD_suspend_connection(conn);
  ctx->workers->push(conn, rs, std::move(req));
  return MHD_YES;
}

extern "C" void onRequestDone(void* cls, MHD_Connection* conn, void** requestContext,
                              MHD_RequestTerminationCode) {
  auto* ctx = static_cast<frontContext*>(cls);
  delete static_cast<requestState*>(*requestContext);
  *requestContext = nullptr;
  // A kept-alive connection waits for its next head from now on.
  if (connectionState* cs = stateOf(conn)) {
    ctx->timers->enter(cs, connectionState::phase::head, true);
  }
}

extern "C" void onConnection(void* cls, MHD_Connection* conn, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
  auto* ctx = static_cast<frontContext*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* cs = new connectionState;
    cs->since = steadyClock::now();
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      cs->fd = info->connect_fd;
      int one = 1;
      ::setsockopt(cs->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    *socketContext = cs;
    ctx->timers->add(cs);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* cs = static_cast<connectionState*>(*socketContext);
    if (cs != nullptr) {
      ctx->timers->remove(cs);
      delete cs;
    }
    *socketContext = nullptr;
  }
}

// The library's own diagnostics, kept until the server runs: a failed
// start is reported with them, later ones (a client that goes away, a
// refused connection) would only flood the log.
struct startupLog {
  std::mutex mu;
  std::string text;
  bool running = false;
};

extern "C" void onLibraryMessage(void* cls, const char* fmt, va_list ap) {
  auto* log = static_cast<startupLog*>(cls);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard lock(log->mu);
  if (log->running) return;
  log->text += trimSpace(buf);
  log->text += "; ";
}

// ---- the listening socket -----------------------------------------------------------

class fdOwner {
 public:
  explicit fdOwner(int fd = -1) : fd_(fd) {}
  ~fdOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdOwner(const fdOwner&) = delete;
  fdOwner& operator=(const fdOwner&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<int> listenOn(const std::string& host, int port, int& boundPort) {
  std::string bindHost = equalFoldASCII(host, "localhost") ? "127.0.0.1" : host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string where = host + ":" + itoa(port);
  if (int rc = ::getaddrinfo(bindHost.c_str(), itoa(port).c_str(), &hints, &found); rc != 0) {
    return fail("listen on " + where + ": " + ::gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fdOwner fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6)
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 1024) != 0) {
      err = errno;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::freeaddrinfo(found);
    return fd.release();
  }
  ::freeaddrinfo(found);
  return fail("listen on " + where + ": " + std::strerror(err));
}

// Hundreds of idle connections need more descriptors than the usual soft
// limit of 1024; the hard limit is ours to use.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = std::min<rlim_t>(rl.rlim_max, 65536);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

Status serveHTTP(Service& service, const listenOptions& opts,
                 const std::function<void(const std::string& url)>& onListening) {
  bool tls = !opts.tlsCert.empty();
  std::string cert, key;
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      return fail("this build of libmicrohttpd cannot serve https");
    }
    auto c = readFile(opts.tlsCert);
    if (!c) return fail(wrap("TLS certificate: ", c.error()));
    auto k = readFile(opts.tlsKey);
    if (!k) return fail(wrap("TLS key: ", k.error()));
    cert = std::move(*c);
    key = std::move(*k);
  }
  raiseDescriptorLimit();
  int port = 0;
  auto listenFd = listenOn(opts.host, opts.port, port);
  if (!listenFd) return fail(listenFd.error());
  fdOwner listener(*listenFd);

  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  deadlines timers(opts.headTimeout, opts.requestTimeout);
  workerPool workers(service, workerCount(), queueLimit);
  frontContext ctx{&workers, &timers};
  startupLog log;

  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG |
                       MHD_ALLOW_SUSPEND_RESUME;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, ioThreadCount(), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, connectionLimit, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, opts.maxConnectionsPerAddress, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, idleTimeout, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(connectionMemory), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onRequestLine), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onRequestDone), &ctx},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), &ctx},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&onLibraryMessage), &log},
      {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
  };
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key.data()});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});

  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  auto restoreSignals = [] {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
  };

  timers.start();
  MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, &ctx,
                                        MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (daemon == nullptr) {
    workers.stop();
    timers.stop();
    restoreSignals();
    std::string why(trimSpace(log.text));
    while (why.ends_with(";")) why.pop_back();
    if (tls) {
      return fail("cannot load TLS certificate " + opts.tlsCert + " and key " + opts.tlsKey +
                  (why.empty() ? "" : ": " + why));
    }
    return fail("cannot start the HTTP server" + (why.empty() ? "" : ": " + why));
  }
  // The library closes the listening socket when it stops.
  listener.release();
  {
    std::lock_guard lock(log.mu);
    log.running = true;
  }

  std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
  onListening(std::string(tls ? "https" : "http") + "://" + host + ":" + itoa(port));

  char c = 0;
  while (::read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  workers.drain();
  MHD_stop_daemon(daemon);
  workers.stop();
  timers.stop();
  restoreSignals();
  return {};
}

}  // namespace holt::managerd
