// Helpers for the fault-injection tests: the real holt started without
// waiting (to kill it), a raw TCP server that answers as badly as a case
// needs, a TLS server the client must refuse, and a check for private mount
// namespaces.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testlib/testlib.h"

namespace holt::test {

// Starts the real holt binary with HOME set and both output streams written
// to `outputFile` (standard input is /dev/null). Returns the process id.
pid_t startHolt(const std::vector<std::string>& args, const std::string& home,
                const std::string& outputFile);
// Waits for a child; exit status, or 128+N for signal N.
int waitFor(pid_t pid);

// A HOME whose configuration is logged in to `url` with device token
// `token`; `config` is the configuration file's text as written.
struct loggedInHome {
  loggedInHome(const std::string& url, const std::string& token);
  tempDir dir;
  std::string config;
  std::string configFile() const { return dir.file(".holtwarden/config.json"); }
};

// Fails the current test when `secret` occurs in `text`.
void expectNoSecret(const std::string& secret, const std::string& text, const std::string& where);

// Whether `unshare --mount` works here; `why` gets the reason when not.
bool canUnshareMount(std::string& why);

// A TCP server on 127.0.0.1 that reads each request's head and hands the
// connection to a handler, one connection at a time. The handler writes
// whatever it likes; `stopFd` becomes readable when the server stops, so a
// handler that holds a connection open can wait on it and end cleanly.
class rawServer {
 public:
  using handler = std::function<void(int fd, const std::string& head, int stopFd)>;
  explicit rawServer(handler h);
  ~rawServer();
  rawServer(const rawServer&) = delete;
  rawServer& operator=(const rawServer&) = delete;
  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  std::vector<std::string> heads() const;  // request heads received so far

 private:
  void loop();
  handler h_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// A manager for a fleet of made-up servers: GET /api/servers/NAME answers a
// record for any NAME (see fleetServer), POST /api/certificates issues
// fleetCertificate(NAME) to user root for an hour, DELETE /api/servers/NAME
// and POST .../connected succeed. `observe` sees each request first.
void serveFleet(fakeManager& mgr, std::function<void(const recordedRequest&)> observe = {});
// The record served for NAME: host NAME.fleet.example, port 22, user root.
std::string fleetHost(const std::string& name);
std::string fleetHostKey();
// A certificate text unique to NAME, several KiB long, with no final newline,
// so a torn or mixed-up file cannot pass for it.
std::string fleetCertificate(const std::string& name);

// Sends all bytes, ignoring a peer that has gone away.
void sendAll(int fd, const std::string& data);
// Waits until the peer closes the connection or `stopFd` becomes readable.
void holdUntilClosed(int fd, int stopFd);

// A certificate (with its chain) and its unencrypted key, PEM files.
struct tlsIdentity {
  std::string certFile;
  std::string keyFile;
};

// `openssl s_server` on 127.0.0.1 in `dir` with a certificate made by
// `openssl req -x509` for `subject` and `altName` (e.g. "IP:127.0.0.1"),
// or with the identity given and further s_server options. Whatever
// application data a client manages to send is kept in a file in `dir`
// (unless the options make the server answer instead, like -WWW).
class tlsServer {
 public:
  tlsServer(const std::string& dir, const std::string& subject, const std::string& altName);
  tlsServer(const std::string& dir, const tlsIdentity& identity,
            const std::vector<std::string>& options = {});
  ~tlsServer();
  tlsServer(const tlsServer&) = delete;
  tlsServer& operator=(const tlsServer&) = delete;
  bool ok() const { return pid_ > 0; }
  std::string url() const;  // "https://127.0.0.1:PORT"
  // Ends the server (its output is complete afterwards); idempotent.
  void stop();
  std::string received() const;  // application data from clients
  std::string log() const;       // the server's own diagnostics

 private:
  void start(const tlsIdentity& identity, const std::vector<std::string>& options);
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdinWrite_ = -1;  // kept open: s_server stops at end of its input
};

}  // namespace holt::test
