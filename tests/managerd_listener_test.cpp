// The manager's start-up order, in one process: the listening socket is
// bound first, so its URL is known when the service is built, and a
// request that reaches the socket before serving begins is answered by the
// service with its final configuration.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "managerd/http_front.h"
#include "managerd/service.h"
#include "managerd/store.h"
#include "testlib/raw_http.h"
#include "testlib/testlib.h"

namespace holt::managerd {
namespace {

constexpr const char* deviceKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBOuRZLj+UNSzM4pC1pMqNr/bu7RdJsuu7XgtyvUF4Qf early";

TEST(ManagerListener, ARequestQueuedBeforeServingSeesTheFinalConfiguration) {
  holt::test::tempDir tmp;
  listenOptions opts;
  opts.host = "127.0.0.1";
  auto listener = httpListener::open(opts);
  ASSERT_TRUE(listener) << listener.error().text;
  const std::string url = listener->url();
  int port = holt::test::portOf(url);
  ASSERT_GT(port, 0) << url;
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port));

  // The connection is taken by the kernel and waits in the socket's queue.
  holt::test::rawConnection early("127.0.0.2", port);
  ASSERT_TRUE(early.connected()) << early.error();
  std::string body = std::string(R"({"device_name":"early","public_key":")") + deviceKey + R"("})";
  ASSERT_TRUE(
      early.send("POST /api/pairings/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));

  auto store = Store::open(tmp.file("holt-manager.db"));
  ASSERT_TRUE(store) << store.error().text;
  serviceConfig cfg;
  cfg.dataDir = tmp.path();
  cfg.publicURL = url;
  Service service(**store, cfg);

  std::atomic<bool> serving{false};
  Status served;
  std::thread server(
      [&] { served = serveHTTP(service, std::move(*listener), opts, [&] { serving = true; }); });
  auto reply = early.receive(60);
  // serveHTTP returns on SIGTERM, once its handler is in place.
  while (!serving) std::this_thread::yield();
  ::kill(::getpid(), SIGTERM);
  server.join();
  EXPECT_TRUE(served) << served.error().text;

  ASSERT_EQ(reply.status, 200) << reply.error << reply.body;
  EXPECT_NE(reply.body.find("\"url\":\"" + url + "/pair/"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace holt::managerd
