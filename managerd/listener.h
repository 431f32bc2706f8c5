// Serving a Service over HTTP or HTTPS with cpp-httplib until SIGTERM or
// SIGINT.
#pragma once

#include <functional>
#include <string>

#include "managerd/service.h"
#include "support/error.h"

namespace holt::managerd {

struct listenOptions {
  std::string host;  // as given; "localhost" binds 127.0.0.1
  int port = 0;      // 0 picks a free port
  std::string tlsCert;  // both empty: plain http
  std::string tlsKey;
};

// Binds, calls `onListening` with the base URL ("http://127.0.0.1:PORT"),
// then serves until a SIGTERM or SIGINT arrives and the server has stopped.
Status serveHTTP(Service& service, const listenOptions& opts,
                 const std::function<void(const std::string& url)>& onListening);

}  // namespace holt::managerd
