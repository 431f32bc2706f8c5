// Helpers for the tests of the Windows build, which run under wine: paths
// beside the test program, temporary directories, environment changes,
// stand-in tools on PATH and a scripted HTTP server on 127.0.0.1.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace holt::wintest {

// The directory of the running test program, and the build's holt.exe.
std::string programDir();
std::string holtExe();
// The relay to the Linux side's tools (relay.cpp).
std::string relayExe();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Its name holds a space and
// Chinese letters, so every path built on it does too.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool exists(const std::string& path);
void makeDir(const std::string& path);
void copyFile(const std::string& from, const std::string& to);
// The names in a directory, sorted.
std::vector<std::string> entries(const std::string& dir);

// Sets (or, with nullptr, removes) an environment variable for one scope.
class scopedEnv {
 public:
  scopedEnv(const std::string& name, const char* value);
  ~scopedEnv();
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

void setEnv(const std::string& name, const char* value);

// A directory put first on PATH, holding copies of standin.exe under the
// given names (see standin.cpp); each run is logged to log().
class standins {
 public:
  explicit standins(const std::vector<std::string>& names);
  ~standins();
  const std::string& dir() const { return dir_.path(); }
  std::string log() const { return dir_.file("calls.log"); }
  std::string replies() const { return dir_.file("replies"); }
  // Sets what NAME prints and its exit status.
  void reply(const std::string& name, const std::string& out, const std::string& err = "",
             int exit = 0);
  // The logged runs: each is the program's name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const;

 private:
  tempDir dir_;
  std::string oldPath_;
  scopedEnv log_;
  scopedEnv replies_;
};

// A TCP server on 127.0.0.1 that answers each request with the bytes the
// handler returns (raw HTTP, so broken replies can be made too), then
// closes the connection. `stall` keeps the connection open without a reply
// until the server stops.
struct scriptedReply {
  std::string bytes;
  bool stall = false;
};

class scriptedServer {
 public:
  using handler = std::function<scriptedReply(const std::string& request)>;
  explicit scriptedServer(handler h);
  ~scriptedServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Every request received, raw.
  std::vector<std::string> requests() const;

 private:
  void serve();
  handler handler_;
  unsigned long long listener_ = ~0ull;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::vector<std::string> requests_;
  mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  std::thread thread_;
};

// A whole HTTP reply: "HTTP/1.1 STATUS", the headers, Content-Length and
// Connection: close, a blank line and the body.
std::string rawReply(const std::string& status, const std::string& body,
                     const std::string& headers = "");

}  // namespace holt::wintest
