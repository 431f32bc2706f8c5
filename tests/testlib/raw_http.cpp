#include "testlib/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>

namespace holt::test {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

rawConnection::rawConnection(const std::string& fromAddress, int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, fromAddress.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    error_ = std::string("connect from ") + fromAddress + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

rawConnection::~rawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool rawConnection::send(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

rawReply rawConnection::receive(int timeoutSeconds) {
  rawReply r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  std::string& buf = pending_;
  size_t headEnd = std::string::npos;
  size_t want = std::string::npos;
  bool eof = false;
  while (true) {
    if (headEnd == std::string::npos) {
      headEnd = buf.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = buf.substr(0, headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        if (statusLine.size() >= 12) r.status = std::atoi(statusLine.c_str() + 9);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
          size_t end = head.find("\r\n", pos);
          if (end == std::string::npos) end = head.size();
          std::string line = head.substr(pos, end - pos);
          size_t colon = line.find(':');
          if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[lower(line.substr(0, colon))] = value;
          }
          pos = end + 2;
        }
        auto cl = r.headers.find("content-length");
        if (cl != r.headers.end()) want = std::stoul(cl->second);
      }
    }
    if (headEnd != std::string::npos) {
      size_t have = buf.size() - headEnd - 4;
      if (want != std::string::npos && have >= want) {
        r.body = buf.substr(headEnd + 4, want);
        buf.erase(0, headEnd + 4 + want);
        return r;
      }
      if (eof) {
        r.body = buf.substr(headEnd + 4);
        buf.clear();
        return r;
      }
    } else if (eof) {
      r.error = buf.empty() ? "connection closed without a reply" : "reply cut off in its head";
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.error = "no reply in time";
      return r;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      continue;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool rawConnection::closedByPeer(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) {
      if (left.count() <= 0) return false;
      continue;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

std::string rawConnection::readToEnd(int timeoutSeconds, bool& closed) {
  std::string all = std::move(pending_);
  pending_.clear();
  closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return all;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      return all;
    }
    all.append(chunk, static_cast<size_t>(n));
  }
}

long rawConnection::readSome(size_t max, int timeoutMilliseconds) {
  if (!pending_.empty()) {
    size_t n = std::min(max, pending_.size());
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMilliseconds) <= 0) return 0;
  std::string chunk(std::max<size_t>(max, 1), '\0');
  ssize_t n;
  do {
    n = ::recv(fd_, chunk.data(), chunk.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<long>(n) : -1;
}

rawReply rawRequest(const std::string& fromAddress, int port, const std::string& method,
                    const std::string& target, const std::string& extraHeaders,
                    const std::string& body) {
  rawConnection c(fromAddress, port);
  if (!c.connected()) return {.error = c.error()};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (!c.send(req)) return {.error = c.error()};
  return c.receive();
}

int portOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

}  // namespace holt::test
