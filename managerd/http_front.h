// Serving a Service over HTTP or HTTPS until SIGTERM or SIGINT, on
// libmicrohttpd: epoll loops on a few connection threads that only move
// bytes, so connections that sit idle or trickle bytes cost a socket and a
// small buffer each, never a thread. A request whose head and body are in
// goes to a pool of worker threads that run the service's handlers; its
// connection is suspended meanwhile, so a slow handler holds up nobody
// else. At most 1,024 requests wait for or run on the workers; one more is
// answered 503 with "Retry-After: 1" (the connection stays open).
//
// What the front refuses or cuts off:
//   - a request head (request line and header fields) larger than
//     maxHeadSize: 431;
//   - a header field value holding a NUL byte, or Content-Length fields that
//     disagree (in any order) or are not a number: 400, before any body is
//     read;
//   - a body larger than maxBodySize: 413 (a declared length is refused
//     before the body is read; a chunked body is cut off at the limit);
//   - a head that is not complete headTimeout seconds after its first byte
//     (on a kept-alive connection, the first byte after the previous reply;
//     the wait between requests does not count): the connection is closed.
//     A whole request, from the head's first byte until the client has
//     taken the last byte of the reply, gets requestTimeout seconds; a
//     client still sending or still reading at that deadline is cut off
//     and the unread rest of its reply dropped. Time a request spends with
//     the workers never counts;
//   - more than maxConnectionsPerAddress open connections from one client
//     address: the connection is closed at once;
//   - more than maxConnections open connections in all: the ones that have
//     been quiet longest (kept alive and waiting for a request, or still
//     sending their head) are closed to make room, so a new client is
//     served at once; connections with a request under way are never
//     chosen. A connection on which nothing moves for 30 seconds is closed.
// The head's first byte on a kept-alive connection is seen in the kernel's
// count of bytes received (TCP_INFO), looked at four times a second, so the
// head deadline starts at most a quarter of a second late; where the kernel
// does not give that count, it starts when the request line is in.
// Replies go out without Nagle's delay (TCP_NODELAY). Every answered
// request is counted (managerd/metrics.h) and written as one JSON line to
// standard output (time, client, method, route template, status,
// latency_us, device, and the server of a per-server route), except
// /healthz answered 200.
//
// SIGHUP reloads what may change while requests are served (see
// reloadedOptions) and logs one line of what changed; on any error (a
// configuration or TLS file that does not read or parse, a key that is not
// the certificate's) it logs the error and keeps everything as it was.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "managerd/client_address.h"
#include "managerd/service.h"
#include "platform/posix_fd.h"
#include "support/error.h"

namespace holt::managerd {

// Request heads beyond this size are refused with 431. A client's head is a
// few hundred bytes, a browser's one or two KiB.
inline constexpr size_t maxHeadSize = 6 * 1024;

struct listenOptions {
  std::string host;     // as given; "localhost" binds 127.0.0.1
  int port = 0;         // 0 picks a free port
  std::string tlsCert;  // both empty: plain http
  std::string tlsKey;
  int maxConnectionsPerAddress = 64;
  // Peers whose X-Forwarded-For names the client (see clientAddress); the
  // per-connection limit above still counts the TCP peer.
  trustedProxies proxies;
  int headTimeout = 10;     // seconds
  int requestTimeout = 60;  // seconds, head, body and reply together
  // Open connections at most, whatever their address; beyond, the ones
  // that have waited longest for a request are closed.
  int maxConnections = 4096;
};

// What a reload brings: the options as they read now, and the names of the
// options that differ from the running ones but only take effect at the
// next start (the listen address, the store and the like).
struct reloadedOptions {
  listenOptions options;
  std::vector<std::string> needRestart;
};
// Of listenOptions, a reload applies the TLS certificate and key (read
// again from their files, so that renewed files at the same paths count;
// new connections get them, connections already open keep theirs),
// headTimeout, requestTimeout and maxConnections. A front that started on
// plain HTTP stays on it; the listen address and the connections per
// address need a restart.
using reloadFunction = std::function<Result<reloadedOptions>()>;

// A socket bound and listening on the address of listenOptions, made
// before the Service: the service is built knowing the URL it answers on,
// and its configuration never changes while requests are served.
class httpListener {
 public:
  static Result<httpListener> open(const listenOptions& opts);
  // The base URL, e.g. "http://127.0.0.1:PORT" ("https" with a TLS
  // certificate).
  const std::string& url() const { return url_; }

 private:
  friend Status serveHTTP(Service&, httpListener, const listenOptions&,
                          const std::function<void()>&, const reloadFunction&);
  httpListener(posix::fdOwner fd, std::string url) : fd_(std::move(fd)), url_(std::move(url)) {}
  posix::fdOwner fd_;
  std::string url_;
};

// Serves `service` on `listener`, calls `onServing` once requests are
// answered, calls `reload` on each SIGHUP (without one, SIGHUP rereads the
// TLS files only), and returns when a SIGTERM or SIGINT has arrived and the
// server has stopped.
Status serveHTTP(Service& service, httpListener listener, const listenOptions& opts,
                 const std::function<void()>& onServing, const reloadFunction& reload = {});

}  // namespace holt::managerd
