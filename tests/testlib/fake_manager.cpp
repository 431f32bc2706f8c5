// The recording fake manager: HTTP/1.1 on 127.0.0.1, requests read with
// http_parser (the library the client's transport reads replies with),
// one thread per connection, kept-alive connections served until the
// server stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <http_parser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Sends the whole buffer, since send may take only part of it. MSG_NOSIGNAL makes a peer that has
// gone show up as a failed send, not as a SIGPIPE that would kill the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The request being read, filled by the parser's callbacks.
struct requestParse {
  recordedRequest request;
  std::string field;  // the header name being read
  bool inValue = false;
  bool complete = false;

  std::string value;  // its value

  // Files the finished field and value under the lower-cased name, so tests look headers up in
  // lower case. A repeated header keeps only its last value. With no field pending it does
  // nothing, which lets a request without headers pass through on_headers_complete.
  void endHeader() {
    if (field.empty()) return;
    for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[field] = value;
    field.clear();
    value.clear();
  }
};

requestParse& parseOf(http_parser* p) { return *static_cast<requestParse*>(p->data); }

const http_parser_settings& settings() {
  static const http_parser_settings s = [] {
    http_parser_settings out{};
    out.on_url = [](http_parser* p, const char* at, size_t n) {
      parseOf(p).request.target.append(at, n);
      return 0;
    };
    // The parser may deliver a name or a value in several pieces, so both are appended. A name
    // piece arriving after a value means a new header has begun: only then is the previous one
    // filed.
    out.on_header_field = [](http_parser* p, const char* at, size_t n) {
      auto& r = parseOf(p);
      if (r.inValue) {
        r.endHeader();
        r.inValue = false;
      }
      r.field.append(at, n);
      return 0;
    };
    out.on_header_value = [](http_parser* p, const char* at, size_t n) {
      auto& r = parseOf(p);
      r.inValue = true;
      r.value.append(at, n);
      return 0;
    };
    // No further name follows the last header to push it out, so it is filed here.
    out.on_headers_complete = [](http_parser* p) {
      auto& r = parseOf(p);
      r.endHeader();
      r.inValue = false;
      return 0;
    };
    out.on_body = [](http_parser* p, const char* at, size_t n) {
      parseOf(p).request.body.append(at, n);
      return 0;
    };
    out.on_message_complete = [](http_parser* p) {
      auto& r = parseOf(p);
      r.request.method = http_method_str(static_cast<http_method>(p->method));
      r.complete = true;
      // The pause makes http_parser_execute return at the end of this request, leaving bytes of a
      // following one unconsumed in the caller's buffer.
      http_parser_pause(p, 1);  // one request at a time
      return 0;
    };
    return out;
  }();
  return s;
}

}  // namespace

// mu guards stopping, connections, requests and h, which the acceptor, the workers and the test's
// thread share. listener and port are set before the acceptor starts and stay unchanged while it
// runs.
struct fakeManager::impl {
  int listener = -1;
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  bool stopping = false;
  std::vector<int> connections;  // open, for stopping
  std::vector<std::thread> workers;
  std::vector<recordedRequest> requests;
  handler h;

  // Records the request before answering, so a handler that calls requests() finds its own request
  // there. The handler is copied under the lock and called outside it: it may call back into the
  // fake manager, and a slow one doesn't hold up other connections. It may thus run on several
  // threads at once.
  reply answer(const recordedRequest& r) {
    handler current;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      current = h;
    }
    return current ? current(r) : reply{404, R"({"error":"not found"})"};
  }

  // Runs on the connection's own thread until the peer closes, a send fails, the request is
  // malformed or keep-alive ends.
  void serve(int fd, int peerPort) {
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    requestParse parse;
    parser.data = &parse;
    std::string pending;
    char buf[16384];
    bool open = true;
    while (open) {
      // Feed what is buffered; read more when the parser wants it.
      if (pending.empty()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.assign(buf, static_cast<size_t>(n));
      }
      size_t used = http_parser_execute(&parser, &settings(), pending.data(), pending.size());
      // Only the consumed bytes go. What is left after a pause is the start of the next request
      // and is parsed before the socket is read again.
      pending.erase(0, used);
      if (HTTP_PARSER_ERRNO(&parser) != HPE_OK && HTTP_PARSER_ERRNO(&parser) != HPE_PAUSED) {
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      if (!parse.complete) continue;
      parse.request.peerPort = peerPort;
      // Asked while the parser still holds this request's version and Connection header; parsing
      // the next request would replace them.
      const bool keepAlive = http_should_keep_alive(&parser) != 0;
      reply rep = answer(parse.request);
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " +
                        (holt::httpReasonPhrase(rep.status).empty()
                             ? std::string("Status")
                             : std::string(holt::httpReasonPhrase(rep.status))) +
                        "\r\n";
      out += "Content-Type: " + rep.contentType + "\r\n";
      out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
      // Each extra header is a complete line without its line ending, such as "Retry-After: 1".
      for (const auto& line : rep.headers) out += line + "\r\n";
      if (!keepAlive) out += "Connection: close\r\n";
      out += "\r\n";
      out += rep.body;
      open = sendAll(fd, out) && keepAlive;
      // Assigning in place keeps the address stored in parser.data valid. The parser must also be
      // unpaused, or the next execute would consume nothing.
      parse = requestParse{};
      http_parser_pause(&parser, 0);
    }
    std::lock_guard lock(mu);
    // Once stopping is set, the destructor owns the descriptors and closes them after the join.
    // Before that, removing and closing under one lock keeps the destructor from shutting down a
    // number that has since been reused.
    if (!stopping) {
      connections.erase(std::remove(connections.begin(), connections.end(), fd), connections.end());
      ::close(fd);
    }
  }

  void acceptLoop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      // Taken after accept returns, so a new connection is either listed before the destructor
      // walks the list, or sees stopping and is closed here. None can be left waiting in recv
      // unnoticed.
      std::lock_guard lock(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      connections.push_back(fd);
      workers.emplace_back([this, fd, port = ntohs(peer.sin_port)] { serve(fd, port); });
    }
  }
};

fakeManager::fakeManager() : impl_(std::make_unique<impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake manager: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. As listen has
  // succeeded before the constructor returns, a client can connect to url() at once.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("fake manager: cannot listen on 127.0.0.1");
  }
  impl_->listener = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

fakeManager::~fakeManager() {
  // A client in this process may still hold a kept-alive connection.
  holt::httpCloseConnections();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Wakes the acceptor and every connection waiting for a request.
    ::shutdown(impl_->listener, SHUT_RDWR);
    for (int fd : impl_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding mu, because the acceptor and the workers take it on their way out. The
  // acceptor goes first: after it no worker can be added, so the list can be walked. Descriptors
  // are closed last, when no thread uses them.
  impl_->acceptor.join();
  for (auto& w : impl_->workers) w.join();
  for (int fd : impl_->connections) ::close(fd);
  ::close(impl_->listener);
}

// Takes effect from the next request; one already being answered keeps the handler it copied.
void fakeManager::onRequest(handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->h = std::move(h);
}

std::string fakeManager::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int fakeManager::port() const { return impl_->port; }

std::vector<recordedRequest> fakeManager::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void fakeManager::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace holt::test
