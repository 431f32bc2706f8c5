// Replies of a hostile server, read by the HTTP transport: a server on
// loopback answers the request with the input's bytes and closes. Every
// exchange must end with a reply or an error (no crash, no wait for the
// deadline), a reply's body stays within the cap, and a plain well-formed
// reply built from the input reads back exactly.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "check.h"
#include "platform/http.h"

using namespace holt;

namespace {

constexpr size_t maxBody = 64;

// One connection at a time: reads the request head, writes `reply`, closes.
class replyServer {
 public:
  replyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { loop(); }).detach();
  }
  int port() const { return port_; }
  void set(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        reply = reply_;
      }
      std::string_view rest = reply;
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string reply_;
};

replyServer& server() {
  static replyServer s;
  return s;
}

Result<httpReply> exchange() {
  httpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(server().port()) + "/api/servers";
  req.maxBody = maxBody;
  auto r = httpExchange(req);
  httpCloseConnections();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = holt::fuzz::bytes(data, size);

  // The input as the whole reply.
  server().set(std::string(input));
  auto r = exchange();
  if (r) {
    FUZZ_CHECK(r->body.size() <= maxBody, std::string(input));
    FUZZ_CHECK(r->status >= 100 && r->status <= 999, std::string(input));
    FUZZ_CHECK(holt::fuzz::startsWith(r->statusText, std::to_string(r->status)), r->statusText);
  } else {
    FUZZ_CHECK(holt::fuzz::startsWith(r.error().text, "GET http://127.0.0.1:"), r.error().text);
  }

  // The input as the body of a plain reply: read back exactly, up to the cap.
  server().set("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(input.size()) + "\r\n\r\n" +
               std::string(input));
  auto plain = exchange();
  FUZZ_CHECK(plain.has_value(), plain ? "" : plain.error().text);
  FUZZ_CHECK(plain->status == 200 && plain->statusText == "200 OK", plain->statusText);
  FUZZ_CHECK(plain->body == input.substr(0, maxBody), std::string(input));
  return 0;
}
