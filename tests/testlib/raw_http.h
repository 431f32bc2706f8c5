// Plain HTTP/1.1 over a socket the test controls: the client's own source
// address (127.0.0.2 and so on), requests written byte for byte, and
// connections that are opened and left waiting.
#pragma once

#include <map>
#include <string>

namespace holt::test {

struct rawReply {
  int status = 0;                              // 0 when no status line arrived
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // why no reply arrived
};

// A TCP connection to 127.0.0.1:`port` from `fromAddress` (any 127.x.y.z),
// closed when the object goes away. A `receiveBuffer` above 0 sets the
// socket's receive buffer before it connects: a client that reads slowly
// then holds the server's reply back instead of taking it all into its
// kernel at once.
class rawConnection {
 public:
  rawConnection(const std::string& fromAddress, int port, int receiveBuffer = 0);
  ~rawConnection();
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // Sends all of `data`; false when the peer has closed or reset.
  bool send(const std::string& data);
  // Reads one reply (status line, headers, a Content-Length body), waiting
  // at most `timeoutSeconds` in all.
  rawReply receive(int timeoutSeconds = 30);
  // Whether the server has closed the connection (reads end of file or an
  // error) within `timeoutSeconds`; data that arrives first is skipped.
  bool closedByPeer(int timeoutSeconds);
  // Every byte the server sends until it closes the connection (what
  // receive has read ahead included), waiting at most `timeoutSeconds`;
  // `closed` says whether the end came.
  std::string readToEnd(int timeoutSeconds, bool& closed);
  // Reads at most `max` bytes, waiting at most `timeoutMilliseconds`: the
  // count read, 0 when nothing came in time, -1 when the server has closed
  // or reset the connection.
  long readSome(size_t max, int timeoutMilliseconds);

 private:
  int fd_ = -1;
  std::string error_;
  std::string pending_;
};

// One request on a fresh connection from `fromAddress`. `extraHeaders` are
// whole lines with their "\r\n". The request says "Connection: close".
rawReply rawRequest(const std::string& fromAddress, int port, const std::string& method,
                    const std::string& target, const std::string& extraHeaders = "",
                    const std::string& body = "");

// The port of a "http://HOST:PORT" URL.
int portOf(const std::string& url);

}  // namespace holt::test
