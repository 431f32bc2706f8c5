#include "managerd/listener.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <httplib.h>

#include "support/text.h"

namespace holt::managerd {

namespace {

int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char c = 's';
  [[maybe_unused]] auto n = ::write(stopPipe[1], &c, 1);
  errno = saved;
}

std::string statusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 416: return "range not satisfiable";
    default: return status >= 500 ? "internal error" : "request failed";
  }
}

void toHTTPLib(const httpResponse& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [k, v] : in.headers) out.set_header(k, v);
  if (!in.contentType.empty()) out.set_content(in.body, in.contentType);
}

}  // namespace

Status serveHTTP(Service& service, const listenOptions& opts,
                 const std::function<void(const std::string& url)>& onListening) {
  std::unique_ptr<httplib::Server> svr;
  bool tls = !opts.tlsCert.empty();
  if (tls) {
    auto s = std::make_unique<httplib::SSLServer>(opts.tlsCert.c_str(), opts.tlsKey.c_str());
    if (!s->is_valid()) {
      return fail("cannot load TLS certificate " + opts.tlsCert + " and key " + opts.tlsKey);
    }
    svr = std::move(s);
  } else {
    svr = std::make_unique<httplib::Server>();
  }

  svr->set_payload_max_length(maxBodySize);
  svr->set_keep_alive_timeout(2);
  auto handler = [&service](const httplib::Request& req, httplib::Response& res) {
    httpRequest r;
    r.method = req.method;
    r.target = req.target;
    r.authorization = req.get_header_value("Authorization");
    r.body = req.body;
    toHTTPLib(service.handle(r), res);
  };
  // A request without Content-Length or Transfer-Encoding has no body
  // (RFC 9112 6.3); the library would instead wait for one until its read
  // timeout and answer 400, so such requests are served before it reads.
  svr->set_pre_routing_handler([&handler](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handler(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every path goes to the service, which does its own routing on the raw
  // target.
  svr->Get(".*", handler);
  svr->Post(".*", handler);
  svr->Put(".*", handler);
  svr->Patch(".*", handler);
  svr->Delete(".*", handler);
  svr->Options(".*", handler);
  // Errors the library answers itself (oversized body, bad request line)
  // get a JSON body too.
  svr->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) toHTTPLib(jsonError(res.status, statusText(res.status)), res);
  });
  svr->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& ex) {
          logError(std::string("unexpected failure: ") + ex.what());
        } catch (...) {
          logError("unexpected failure");
        }
        toHTTPLib(jsonError(500, "internal error"), res);
      });

  std::string bindHost = equalFoldASCII(opts.host, "localhost") ? "127.0.0.1" : opts.host;
  int port = opts.port;
  if (port == 0) {
    port = svr->bind_to_any_port(bindHost);
    if (port < 0) return fail("listen on " + opts.host + ": " + std::strerror(errno));
  } else if (!svr->bind_to_port(bindHost, port)) {
    return fail("listen on " + opts.host + ":" + itoa(port) + ": " + std::strerror(errno));
  }

  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A client that goes away mid-reply must not end the process.
  signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> finished{false};
  std::thread watcher([&svr, &finished] {
    char c = 0;
    while (::read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (c != 's') return;
    // A signal that comes before the server runs must still stop it.
    while (!finished) {
      svr->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
  onListening(std::string(tls ? "https" : "http") + "://" + host + ":" + itoa(port));
  svr->listen_after_bind();

  // Wake the watcher if the server ended on its own.
  finished = true;
  char c = 'q';
  [[maybe_unused]] auto n = ::write(stopPipe[1], &c, 1);
  watcher.join();
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  ::close(stopPipe[0]);
  ::close(stopPipe[1]);
  return {};
}

}  // namespace holt::managerd
