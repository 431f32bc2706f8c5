#include "managerd/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "managerd/http_head.h"
#include "managerd/metrics.h"
#include "managerd/tls_identity.h"
#include "platform/fs.h"
#include "support/json_write.h"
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
// Workers that take only reads (see workerPool).
constexpr unsigned int readerCount = 2;
// Requests handed to the workers and not yet answered; beyond this, 503.
constexpr size_t queueLimit = 1024;
// What a client is told to wait before it tries again when the queue is full.
constexpr int busyRetryAfter = 1;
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

// ---- signals ------------------------------------------------------------------

// SIGTERM and SIGINT write 's' to the pipe, SIGHUP 'h'; the thread that
// started the server reads them.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char c = 's';
  [[maybe_unused]] auto n = ::write(stopPipe[1], &c, 1);
  errno = saved;
}

extern "C" void onReloadSignal(int) {
  int saved = errno;
  char c = 'h';
  [[maybe_unused]] auto n = ::write(stopPipe[1], &c, 1);
  errno = saved;
}

// ---- connection deadlines -----------------------------------------------------

// Where a connection stands, for the deadlines and for the choice of whom
// to close when the connections reach their cap.
struct connectionState {
  int fd = -1;
  enum class phase {
    idle,      // kept alive after a reply, no byte of the next head yet
    head,      // the head is arriving (a new connection starts here)
    body,      // the head is in, the body is arriving
    handling,  // with the workers: the clock stops
    reply,     // the reply is going out
  } at = phase::head;
  // head: when the head began; body, reply and idle: when the request
  // began, moved on by the time it spent with the workers.
  steadyClock::time_point since;
  steadyClock::time_point handed;  // handling: when it went to the workers
  // Since when nothing has happened on it: its age in the queue of
  // candidates to close.
  steadyClock::time_point quietSince;
  // idle: bytes the kernel had received when the reply was done; more
  // means the next head has begun.
  uint64_t bytesIn = 0;
  bool cut = false;  // shut down by us; the library closes it soon
};

// What the kernel knows of a connection: bytes received, and bytes of the
// reply not yet taken by the client.
struct socketCounts {
  uint64_t received = 0;
  uint64_t unsent = 0;
};

std::optional<socketCounts> countsOf(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::nullopt;
  // Kernels before 4.6 fill less of the structure.
  if (len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof ti.tcpi_notsent_bytes) {
    return std::nullopt;
  }
  return socketCounts{ti.tcpi_bytes_received, uint64_t{ti.tcpi_notsent_bytes} + ti.tcpi_unacked};
}

// Every open connection. A watcher thread shuts down those past their
// deadline, and a new connection beyond the cap makes room by shutting down
// the connections that have been quiet longest. The library closes a
// socket only after telling us (MHD_CONNECTION_NOTIFY_CLOSED), and that
// takes the same lock, so a descriptor in the set is always the
// connection's own.
class deadlines {
 public:
  deadlines(int headSeconds, int requestSeconds, size_t cap)
      : head_(headSeconds), request_(requestSeconds), cap_(std::max<size_t>(cap, 1)) {}

  // New deadlines and cap, from now on for every connection.
  void setLimits(int headSeconds, int requestSeconds, size_t cap) {
    std::lock_guard lock(mu_);
    head_ = std::chrono::seconds(headSeconds);
    request_ = std::chrono::seconds(requestSeconds);
    cap_ = std::max<size_t>(cap, 1);
  }

  // Counts a new connection in; beyond the cap, closes the quietest ones
  // waiting for a head (never one whose request is under way), or the new
  // one when there is none.
  void add(connectionState* c) {
    std::lock_guard lock(mu_);
    live_.insert(c);
    if (live_.size() - cutCount_ > cap_) makeRoom(c);
  }
  // When the connection's current request began.
  steadyClock::time_point began(connectionState* c) {
    std::lock_guard lock(mu_);
    return c->since;
  }
  void remove(connectionState* c) {
    std::lock_guard lock(mu_);
    if (live_.erase(c) != 0 && c->cut) --cutCount_;
  }
  void enter(connectionState* c, connectionState::phase p) {
    std::lock_guard lock(mu_);
    auto now = steadyClock::now();
    using phase = connectionState::phase;
    switch (p) {
      case phase::idle:
        c->quietSince = now;
        if (auto counts = countsOf(c->fd)) c->bytesIn = counts->received;
        break;
      case phase::head:
        // The request line is in; when it came after a pause, the head
        // began no later than now.
        if (c->at != phase::idle) return;
        c->since = now;
        c->quietSince = now;
        break;
      case phase::body: break;
      case phase::handling: c->handed = now; break;
      case phase::reply:
        if (c->at == phase::handling) c->since += now - c->handed;
        break;
    }
    c->at = p;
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
  // The library sees the connection fail and closes it. With `discard`, a
  // reply still in the kernel's buffers is dropped (the close resets the
  // connection) instead of being held for a client that does not read.
  void cut(connectionState* c, bool discard) {
    if (c->cut || c->fd < 0) return;
    if (discard) {
      linger drop{1, 0};
      ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    }
    ::shutdown(c->fd, SHUT_RDWR);
    c->cut = true;
    ++cutCount_;
  }

  void makeRoom(connectionState* newcomer) {
    using phase = connectionState::phase;
    std::vector<connectionState*> quiet;
    quiet.reserve(live_.size());
    for (connectionState* c : live_) {
      if (c != newcomer && !c->cut && (c->at == phase::idle || c->at == phase::head)) {
        quiet.push_back(c);
      }
    }
    if (quiet.empty()) {
      cut(newcomer, true);
      return;
    }
    // Room for a burst of newcomers, so the search runs once per batch.
    size_t batch = std::min(quiet.size(), live_.size() - cutCount_ - cap_ + cap_ / 32);
    std::nth_element(quiet.begin(), quiet.begin() + static_cast<std::ptrdiff_t>(batch - 1),
                     quiet.end(), [](const connectionState* a, const connectionState* b) {
                       return a->quietSince < b->quietSince;
                     });
    for (size_t i = 0; i < batch; ++i) {
      cut(quiet[i], quiet[i]->at == phase::idle);
      managerMetrics().connectionEvicted();
    }
  }

  void watch() {
    using phase = connectionState::phase;
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
      auto now = steadyClock::now();
      for (connectionState* c : live_) {
        if (c->cut || c->fd < 0) continue;
        switch (c->at) {
          case phase::handling: break;
          case phase::idle:
            // The next head begins with its first byte, which the kernel
            // has counted even when the library has not yet said so. Until
            // then the last reply counts towards its request's deadline as
            // long as the client has not taken all of it.
            if (auto counts = countsOf(c->fd)) {
              if (counts->received > c->bytesIn) {
                c->at = phase::head;
                c->since = now;
                c->quietSince = now;
              } else if (counts->unsent > 0 && now - c->since > request_) {
                cut(c, true);
                managerMetrics().connectionTimedOut();
              }
            }
            break;
          case phase::head:
          case phase::body:
          case phase::reply:
            if (now - c->since > (c->at == phase::head ? head_ : request_)) {
              cut(c, true);
              managerMetrics().connectionTimedOut();
            }
            break;
        }
      }
    }
  }

  std::chrono::seconds head_;
  std::chrono::seconds request_;
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unordered_set<connectionState*> live_;
  size_t cutCount_ = 0;
  std::thread watcher_;
};

// ---- one request ----------------------------------------------------------------

struct requestState {
  std::string target;  // raw, as sent in the request line
  std::string body;
  bool started = false;
  bool tooLarge = false;
  // A folded line or a Content-Length that is no number, seen in the raw
  // head before the library read it.
  bool badHead = false;
  // Set by a worker before it resumes the connection.
  std::optional<httpResponse> reply;
  // For the access log and the counters, once the head is in.
  steadyClock::time_point began;  // the head's first byte
  std::string method;
  std::string peer;
  int status = 0;  // of the reply queued, 0 before
  routeName route = routeName::other;
  std::string deviceID;
  std::string server;
};

// ---- the access log ------------------------------------------------------------

// One JSON line per answered request on standard output, for the journal:
// time, client address, method, route template, status, latency, the
// device when the request carried a valid token, and the server a
// per-server route names in its path. Never a token, a query or
// a body. The lines are written by a thread of their own so that a slow
// reader of standard output never holds up a connection; when it falls
// 8,192 lines behind, lines are dropped and counted.
class accessLog {
 public:
  ~accessLog() { stop(); }

  // From now on lines are written (the first line of standard output is
  // the one that says where the manager listens).
  void start() {
    std::lock_guard lock(mu_);
    if (writer_.joinable()) return;
    writer_ = std::thread([this] { write(); });
  }
  // Writes what is queued, then ends.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  void record(const requestState& rs, bool completed, steadyClock::duration latency) {
    auto now = std::chrono::system_clock::now();
    json::objectWriter w;
    w.text("time", timestamp(now));
    w.text("client", rs.peer);
    // The method is the client's text: cut short, and escaped by the writer.
    w.text("method", std::string_view(rs.method).substr(0, 16));
    w.text("route", routeTemplate(rs.route));
    w.integer("status", rs.status);
    w.integer("latency_us", std::chrono::duration_cast<std::chrono::microseconds>(latency).count());
    if (!rs.deviceID.empty()) w.text("device", rs.deviceID);
    // The client's text, as the method: cut short, escaped by the writer.
    if (!rs.server.empty()) w.text("server", std::string_view(rs.server).substr(0, 256));
    if (!completed) w.text("outcome", "cut off");
    std::string line = w.str();
    line += '\n';
    {
      std::lock_guard lock(mu_);
      if (lines_.size() >= limit) {
        managerMetrics().accessLogDropped();
        return;
      }
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

 private:
  static constexpr size_t limit = 8192;

  // "2026-01-02T03:04:05.678Z"
  static std::string timestamp(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    tm utc{};
    ::gmtime_r(&secs, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
  }

  // Standard output may be a pipe nobody reads: the thread writes only
  // what it takes without blocking (a page at a time once poll says there
  // is room), and when the front stops it gives up after a second.
  void write() {
    std::string pending;
    size_t done = 0;
    std::optional<steadyClock::time_point> giveUp;
    std::unique_lock lock(mu_);
    for (;;) {
      if (done == pending.size()) {
        ready_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
        if (lines_.empty()) return;
        pending.clear();
        done = 0;
        while (!lines_.empty() && pending.size() < 65536) {
          pending += lines_.front();
          lines_.pop_front();
        }
      }
      if (stopping_ && !giveUp) giveUp = steadyClock::now() + std::chrono::seconds(1);
      lock.unlock();
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      int ready = ::poll(&p, 1, 200);
      if (ready > 0 && (p.revents & POLLOUT) != 0) {
        ssize_t n = ::write(STDOUT_FILENO, pending.data() + done,
                            std::min<size_t>(pending.size() - done, PIPE_BUF));
        if (n > 0) done += static_cast<size_t>(n);
      }
      bool gone = ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      lock.lock();
      if (gone || (giveUp && steadyClock::now() > *giveUp)) return;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool stopping_ = false;
  std::thread writer_;
};

// ---- the workers ------------------------------------------------------------------

// Runs the service's handlers on threads of their own. A request is first
// admitted (counted against the queue's bound), then its connection is
// suspended, then the request is queued; the worker that runs it stores the
// reply and resumes the connection, whose thread sends it. Nothing touches
// the request after the resume.
//
// Reads (GET and HEAD) have a lane of their own: besides the workers that
// take every request oldest first, a few take only reads, so a read never
// waits behind a crowd of writes that take turns at the database. Writes
// keep every general worker; nothing starves.
class workerPool {
 public:
  workerPool(Service& service, unsigned int workers, unsigned int readers, size_t limit)
      : service_(service), limit_(limit) {
    for (unsigned int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(false); });
    for (unsigned int i = 0; i < readers; ++i) threads_.emplace_back([this] { work(true); });
  }
  ~workerPool() { stop(); }

  // Counts one more request in; false when the bound is reached or the
  // front is stopping.
  bool admit() {
    std::lock_guard lock(mu_);
    if (stopping_ || inFlight_ >= limit_) return false;
    managerMetrics().requestsInProgress(++inFlight_);
    return true;
  }

  // Queues an admitted request whose connection is suspended.
  void push(MHD_Connection* conn, requestState* rs, httpRequest req) {
    const bool read = req.method == "GET" || req.method == "HEAD";
    std::lock_guard lock(mu_);
    (read ? reads_ : writes_).push_back(job{conn, rs, std::move(req), next_++});
    // A read goes to an idle reader when there is one.
    if (read && idleReaders_ > 0) {
      readerReady_.notify_one();
    } else {
      anyReady_.notify_one();
    }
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
    anyReady_.notify_all();
    readerReady_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct job {
    MHD_Connection* conn;
    requestState* rs;
    httpRequest req;
    uint64_t order;  // when it was queued
  };

  // The next job a worker takes, under mu_: for a reader the oldest read,
  // for any other worker the oldest request.
  std::optional<job> next(bool readsOnly) {
    std::deque<job>* from = nullptr;
    if (readsOnly || writes_.empty()) {
      from = &reads_;
    } else if (reads_.empty()) {
      from = &writes_;
    } else {
      from = reads_.front().order < writes_.front().order ? &reads_ : &writes_;
    }
    if (from->empty()) return std::nullopt;
    job j = std::move(from->front());
    from->pop_front();
    return j;
  }

  void work(bool readsOnly) {
    auto& ready = readsOnly ? readerReady_ : anyReady_;
    for (;;) {
      std::unique_lock lock(mu_);
      std::optional<job> j;
      if (readsOnly) ++idleReaders_;
      ready.wait(lock, [&] {
        j = next(readsOnly);
        return quit_ || j.has_value();
      });
      if (readsOnly) --idleReaders_;
      if (!j) return;
      lock.unlock();
      j->rs->reply = service_.handle(j->req);
      MHD_resume_connection(j->conn);
      lock.lock();
      managerMetrics().requestsInProgress(--inFlight_);
      if (inFlight_ == 0) idle_.notify_all();
    }
  }

  Service& service_;
  size_t limit_;
  std::mutex mu_;
  std::condition_variable anyReady_;
  std::condition_variable readerReady_;
  std::condition_variable idle_;
  std::deque<job> reads_;
  std::deque<job> writes_;
  uint64_t next_ = 0;
  unsigned int idleReaders_ = 0;
  size_t inFlight_ = 0;
  bool stopping_ = false;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

struct frontContext {
  workerPool* workers = nullptr;
  deadlines* timers = nullptr;
  accessLog* log = nullptr;
  const trustedProxies* proxies = nullptr;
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

// Queues `r` as the reply to the request of `rs`.
MHD_Result send(MHD_Connection* conn, requestState* rs, const httpResponse& r) {
  rs->status = r.status;
  rs->route = r.route;
  rs->deviceID = r.deviceID;
  rs->server = r.server;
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

MHD_Result refuse(MHD_Connection* conn, requestState* rs, int status, const std::string& text) {
  httpResponse r = jsonError(status, text);
  r.headers.emplace_back("Connection", "close");
  return send(conn, rs, r);
}

// What the head's fields say about the body's length: the one
// Content-Length, none, or a conflict (several that differ, or one that is
// not a number).
struct declaredLength {
  bool conflict = false;
  std::optional<uint64_t> length;
};

extern "C" MHD_Result onLengthField(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                                    const char* value, size_t valueSize) {
  auto* d = static_cast<declaredLength*>(cls);
  if (key == nullptr || !equalFoldASCII(std::string_view(key, keySize), "Content-Length")) {
    return MHD_YES;
  }
  uint64_t n = 0;
  const char* end = value != nullptr ? value + valueSize : nullptr;
  auto [stop, ec] = std::from_chars(value, end, n);
  if (value == nullptr || ec != std::errc() || stop != end || (d->length && *d->length != n)) {
    d->conflict = true;
    return MHD_NO;
  }
  d->length = n;
  return MHD_YES;
}

// The header fields as the library parsed them, in the order they came.
extern "C" MHD_Result onParsedField(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                                    const char* value, size_t valueSize) {
  static_cast<std::vector<parsedField>*>(cls)->push_back({key, keySize, value, valueSize});
  return MHD_YES;
}

// Whether the library merged a folded line into a field: the head then
// holds bytes no field accounts for.
bool foldedHead(MHD_Connection* conn, const char* version, const char* headStart, size_t headSize) {
  if (version == nullptr) return false;
  std::vector<parsedField> fields;
  MHD_get_connection_values_n(conn, MHD_HEADER_KIND, &onParsedField, &fields);
  return strayBytesInHead(headStart, headSize, version + std::strlen(version), fields.data(),
                          fields.size());
}

// The same, for the check of NUL bytes below.
struct fieldSpan {
  const char* key;
  const char* value;
  size_t valueSize;
};

extern "C" MHD_Result onField(void* cls, MHD_ValueKind, const char* key, size_t, const char* value,
                              size_t valueSize) {
  static_cast<std::vector<fieldSpan>*>(cls)->push_back({key, value, valueSize});
  return MHD_YES;
}

// Whether a header field's value held a NUL byte. The library parses the
// head where it arrived, writing a NUL over each line end, and ends a value
// at the first NUL, so the rest of such a line would be out of sight. What
// follows each value up to the next field's name (for the last field, up
// to the end of the head) must therefore be line ends only, at most two
// (CR LF) and for the last field four (the empty line). A NUL just before
// a line end hides nothing and cannot be told from a CR. When the fields
// do not lie in the head in order, as they always do, nothing is judged.
bool valueHoldsNUL(MHD_Connection* conn, const char* headStart, size_t headSize) {
  std::vector<fieldSpan> fields;
  MHD_get_connection_values_n(conn, MHD_HEADER_KIND, &onField, &fields);
  const char* headEnd = headStart + headSize;
  const char* floor = headStart;
  for (size_t i = 0; i < fields.size(); ++i) {
    const fieldSpan& f = fields[i];
    if (f.key == nullptr || f.value == nullptr) return false;
    const char* from = f.value + f.valueSize;
    const char* to = i + 1 < fields.size() ? fields[i + 1].key : headEnd;
    if (f.key < floor || f.value < f.key || from > to || to > headEnd) return false;
    size_t room = i + 1 < fields.size() ? 2 : 4;
    if (static_cast<size_t>(to - from) > room) return true;
    if (std::any_of(from, to, [](char c) { return c != '\0'; })) return true;
    floor = to;
  }
  return false;
}

extern "C" MHD_Result onFieldName(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                                  const char*, size_t) {
  // The library may have cut white space off the name; the byte after the
  // name is then that white space, else the colon (or what replaced it).
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  if (key != nullptr && (keySize == 0 || isBlank(key[keySize - 1]) || isBlank(key[keySize]))) {
    *static_cast<bool*>(cls) = true;
    return MHD_NO;
  }
  return MHD_YES;
}

// Whether a head breaks HTTP's rules in ways the library lets through: white
// space between a field's name and its colon, or HTTP/1.1 without Host.
bool brokenHead(MHD_Connection* conn, const char* version) {
  bool broken = false;
  MHD_get_connection_values_n(conn, MHD_HEADER_KIND, &onFieldName, &broken);
  if (broken) return true;
  return version != nullptr && std::string_view(version) == MHD_HTTP_VERSION_1_1 &&
         MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST) == nullptr;
}

extern "C" void* onRequestLine(void* cls, const char* uri, MHD_Connection* conn) {
  auto* ctx = static_cast<frontContext*>(cls);
  if (connectionState* cs = stateOf(conn)) ctx->timers->enter(cs, connectionState::phase::head);
  auto* rs = new requestState;
  rs->target = uri != nullptr ? uri : "";
  // The library calls this once the request line is in, before it reads
  // the header lines that came with it, which still lie after the line in
  // its buffer (what has not arrived yet is NUL). A Content-Length it
  // would refuse is taken out of its sight here, so that the front answers
  // instead of the library's own reply, which repeats its status line.
  if (uri != nullptr) {
    char* at = const_cast<char*>(uri);
    const char* limit = uri + maxHeadSize;
    rs->badHead = screenRawFields(rawFieldLines(at, limit), limit);
  }
  return rs;
}

extern "C" MHD_Result onRequest(void* cls, MHD_Connection* conn, const char*, const char* method,
                                const char* version, const char* uploadData, size_t* uploadSize,
                                void** requestContext) {
  auto* ctx = static_cast<frontContext*>(cls);
  auto* rs = static_cast<requestState*>(*requestContext);
  if (rs == nullptr) return MHD_NO;
  connectionState* cs = stateOf(conn);
  // Back from a worker.
  if (rs->reply) {
    if (cs != nullptr) ctx->timers->enter(cs, connectionState::phase::reply);
    return send(conn, rs, *rs->reply);
  }
  if (!rs->started) {
    // The whole head is in.
    rs->started = true;
    rs->began = cs != nullptr ? ctx->timers->began(cs) : steadyClock::now();
    rs->method = method != nullptr ? method : "";
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      // Every X-Forwarded-For field in order: a proxy appends its own
      // field after any the client sent.
      std::string forwardedFor;
      MHD_get_connection_values_n(
          conn, MHD_HEADER_KIND,
          [](void* out, MHD_ValueKind, const char* key, size_t, const char* value, size_t size) {
            if (::strcasecmp(key, "X-Forwarded-For") == 0 && value != nullptr) {
              auto* joined = static_cast<std::string*>(out);
              if (!joined->empty()) *joined += ',';
              joined->append(value, size);
            }
            return MHD_YES;
          },
          &forwardedFor);
      rs->peer = clientAddress(*ctx->proxies, addressText(info->client_addr), forwardedFor);
    }
    if (cs != nullptr) ctx->timers->enter(cs, connectionState::phase::body);
    // The library refuses heads that overflow its buffer; this makes the
    // limit exact.
    const MHD_ConnectionInfo* head =
        MHD_get_connection_info(conn, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (head != nullptr && head->header_size > maxHeadSize) {
      return refuse(conn, rs, 431, "request header fields too large");
    }
    // The method is where the head begins in the library's buffer.
    if (head != nullptr && method != nullptr && valueHoldsNUL(conn, method, head->header_size)) {
      return refuse(conn, rs, 400, "bad request");
    }
    if (brokenHead(conn, version)) return refuse(conn, rs, 400, "bad request");
    if (rs->badHead || (head != nullptr && method != nullptr &&
                        foldedHead(conn, version, method, head->header_size))) {
      return refuse(conn, rs, 400, "bad request");
    }
    declaredLength declared;
    MHD_get_connection_values_n(conn, MHD_HEADER_KIND, &onLengthField, &declared);
    if (declared.conflict) return refuse(conn, rs, 400, "bad request");
    if (declared.length) {
      uint64_t n = *declared.length;
      if (n > maxBodySize) {
        // A client that waits for "100 Continue" learns it before it
        // sends; a body of a few MiB is read and dropped so that the
        // client, still sending, reads the answer instead of a reset.
        if (n > maxDrainedBody || !headerValue(conn, "Expect").empty()) {
          return refuse(conn, rs, 413, "request body too large");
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
  if (rs->tooLarge) {
    if (cs != nullptr) ctx->timers->enter(cs, connectionState::phase::reply);
    return refuse(conn, rs, 413, "request body too large");
  }

  httpRequest req;
  req.method = rs->method;
  req.target = std::move(rs->target);
  req.authorization = headerValue(conn, "Authorization");
  req.origin = headerValue(conn, "Origin");
  req.host = headerValue(conn, "Host");
  req.cookie = headerValue(conn, "Cookie");
  req.fetchSite = headerValue(conn, "Sec-Fetch-Site");
  req.body = std::move(rs->body);
  req.peer = rs->peer;
  // The connection stays open while it is suspended: its socket tells
  // whether the client has closed its end.
  if (const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      fd != nullptr && fd->connect_fd >= 0) {
    req.abandoned = [socket = fd->connect_fd] {
      pollfd p{socket, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
  }
  if (!ctx->workers->admit()) {
    // The whole request has been read, so the client reads this answer
    // and keeps its connection.
    if (cs != nullptr) ctx->timers->enter(cs, connectionState::phase::reply);
    httpResponse busy = jsonError(503, "the manager is busy; try again later");
    busy.headers.emplace_back("Retry-After", itoa(busyRetryAfter));
    return send(conn, rs, busy);
  }
  if (cs != nullptr) ctx->timers->enter(cs, connectionState::phase::handling);
  MHD_suspend_connection(conn);
  ctx->workers->push(conn, rs, std::move(req));
  return MHD_YES;
}

extern "C" void onRequestDone(void* cls, MHD_Connection* conn, void** requestContext,
                              MHD_RequestTerminationCode code) {
  auto* ctx = static_cast<frontContext*>(cls);
  auto* rs = static_cast<requestState*>(*requestContext);
  *requestContext = nullptr;
  if (rs != nullptr && rs->status != 0) {
    auto latency = steadyClock::now() - rs->began;
    managerMetrics().countRequest(rs->route, rs->method, rs->status,
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
    // Load balancers ask for /healthz every few seconds; only its failures
    // are worth a line.
    if (rs->route != routeName::healthz || rs->status != 200) {
      ctx->log->record(*rs, code == MHD_REQUEST_TERMINATED_COMPLETED_OK, latency);
    }
  }
  delete rs;
  // A kept-alive connection waits for its next head from now on.
  if (connectionState* cs = stateOf(conn)) ctx->timers->enter(cs, connectionState::phase::idle);
}

extern "C" void onConnection(void* cls, MHD_Connection* conn, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
  auto* ctx = static_cast<frontContext*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* cs = new connectionState;
    cs->since = steadyClock::now();
    cs->quietSince = cs->since;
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

Result<posix::fdOwner> listenOn(const std::string& host, int port, int& boundPort) {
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
    posix::fdOwner fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
    return fd;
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

// The highest max-connections takes; the library's own limit is set for it.
constexpr size_t maxConnectionsCeiling = 65536;

void logNote(const std::string& text) {
  std::string line = "holt-manager: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The TLS files as read.
struct tlsFiles {
  std::string cert;
  std::string key;
};

Result<tlsFiles> readTLSFiles(const listenOptions& opts) {
  auto c = readFile(opts.tlsCert);
  if (!c) return fail(wrap("TLS certificate: ", c.error()));
  auto k = readFile(opts.tlsKey);
  if (!k) return fail(wrap("TLS key: ", k.error()));
  return tlsFiles{std::move(*c), std::move(*k)};
}

// Applies a reload to the running front and says what changed, in one
// line. `running` and `files` follow what is applied; on an error nothing
// is.
std::string reloadFront(listenOptions& running, tlsFiles& files, tlsIdentities& identities,
                        deadlines& timers, const reloadFunction& reload) {
  reloadedOptions fresh{running, {}};
  if (reload) {
    auto r = reload();
    if (!r) return "reload failed, nothing changed: " + r.error().text;
    fresh = std::move(*r);
  }
  listenOptions& next = fresh.options;
  std::vector<std::string> changed;
  std::vector<std::string>& later = fresh.needRestart;
  auto number = [&](const char* name, int from, int to) {
    if (from != to) changed.push_back(std::string(name) + " " + itoa(from) + " -> " + itoa(to));
  };
  const bool tls = !running.tlsCert.empty();
  std::optional<tlsFiles> newFiles;
  if (tls != !next.tlsCert.empty()) {
    later.push_back(tls ? "tls-cert (to plain http)" : "tls-cert (to https)");
    next.tlsCert = running.tlsCert;
    next.tlsKey = running.tlsKey;
  } else if (tls) {
    auto read = readTLSFiles(next);
    if (!read) return "reload failed, nothing changed: " + read.error().text;
    if (read->cert != files.cert || read->key != files.key) {
      if (auto s = identities.replace(read->cert, read->key, next.tlsCert, next.tlsKey); !s) {
        return "reload failed, nothing changed: " + s.error().text;
      }
      changed.push_back("TLS certificate " + next.tlsCert + " and key " + next.tlsKey);
      newFiles = std::move(*read);
    }
  }
  if (next.host != running.host || next.port != running.port) later.push_back("listen");
  if (next.maxConnectionsPerAddress != running.maxConnectionsPerAddress) {
    later.push_back("max-connections-per-address");
  }
  next.maxConnections = static_cast<int>(std::min<size_t>(
      static_cast<size_t>(std::max(next.maxConnections, 1)), maxConnectionsCeiling));
  number("head-timeout", running.headTimeout, next.headTimeout);
  number("request-timeout", running.requestTimeout, next.requestTimeout);
  number("max-connections", running.maxConnections, next.maxConnections);
  timers.setLimits(next.headTimeout, next.requestTimeout, static_cast<size_t>(next.maxConnections));
  if (newFiles) files = std::move(*newFiles);
  running.tlsCert = next.tlsCert;
  running.tlsKey = next.tlsKey;
  running.headTimeout = next.headTimeout;
  running.requestTimeout = next.requestTimeout;
  running.maxConnections = next.maxConnections;
  std::string line = "reloaded: ";
  if (changed.empty()) {
    line += "nothing changed";
  } else {
    for (size_t i = 0; i < changed.size(); ++i) line += (i == 0 ? "" : ", ") + changed[i];
  }
  if (!later.empty()) {
    line += "; changed but applied only at the next start: ";
    for (size_t i = 0; i < later.size(); ++i) line += (i == 0 ? "" : ", ") + later[i];
  }
  return line;
}

}  // namespace

Result<httpListener> httpListener::open(const listenOptions& opts) {
  int port = 0;
  HOLT_TRY_ASSIGN(posix::fdOwner fd, listenOn(opts.host, opts.port, port));
  std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
  return httpListener(std::move(fd), std::string(opts.tlsCert.empty() ? "http" : "https") + "://" +
                                         host + ":" + itoa(port));
}

Status serveHTTP(Service& service, httpListener listening, const listenOptions& opts,
                 const std::function<void()>& onServing, const reloadFunction& reload) {
  bool tls = !opts.tlsCert.empty();
  tlsIdentities identities;
  tlsFiles files;
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      return fail("this build of libmicrohttpd cannot serve https");
    }
    auto read = readTLSFiles(opts);
    if (!read) return fail(read.error());
    if (auto s = identities.replace(read->cert, read->key, opts.tlsCert, opts.tlsKey); !s) {
      return fail("cannot load TLS certificate " + opts.tlsCert + " and key " + opts.tlsKey + ": " +
                  s.error().text);
    }
    files = std::move(*read);
    identities.install();
  }
  raiseDescriptorLimit();
  posix::fdOwner listener = std::move(listening.fd_);

  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  size_t cap = static_cast<size_t>(std::max(opts.maxConnections, 1));
  deadlines timers(opts.headTimeout, opts.requestTimeout, cap);
  workerPool workers(service, workerCount(), readerCount, queueLimit);
  accessLog requests;
  frontContext ctx{&workers, &timers, &requests, &opts.proxies};
  startupLog log;

  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG |
                       MHD_ALLOW_SUSPEND_RESUME;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, ioThreadCount(), nullptr},
      // The cap is kept by closing the quietest connections (deadlines::add);
      // the library's own limit, which it splits between the connection
      // threads and meets by no longer accepting, is never reached first.
      // A reload may raise the cap up to its ceiling.
      {MHD_OPTION_CONNECTION_LIMIT,
       static_cast<intptr_t>(std::max<size_t>(cap, maxConnectionsCeiling) * ioThreadCount() + 16),
       nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, opts.maxConnectionsPerAddress, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, idleTimeout, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(connectionMemory), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onRequestLine), &ctx},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onRequestDone), &ctx},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), &ctx},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&onLibraryMessage), &log},
      {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
  };
  if (tls) {
    // Each handshake asks for the current certificate, which a reload
    // replaces.
    options.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, tlsCertificateCallback()});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});

  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction hup {};
  hup.sa_handler = onReloadSignal;
  sigemptyset(&hup.sa_mask);
  sigaction(SIGHUP, &hup, nullptr);
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
  auto restoreSignals = [] {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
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

  onServing();
  requests.start();

  listenOptions running = opts;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(stopPipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c != 'h') break;
    logNote(reloadFront(running, files, identities, timers, reload));
  }
  workers.drain();
  MHD_stop_daemon(daemon);
  workers.stop();
  timers.stop();
  requests.stop();
  restoreSignals();
  return {};
}

}  // namespace holt::managerd
