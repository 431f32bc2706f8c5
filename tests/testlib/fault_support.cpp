/*
 * Starts the program under test as a child process and gives it local peers to talk to: a fleet of
 * servers answered through fakeManager, a plain TCP server whose handler writes the raw reply, and
 * an openssl s_server process for TLS. startHolt returns without waiting, and waitFor reaps the
 * child and turns its end into one number. rawServer serves one connection at a time on its own
 * thread; a stop pipe, polled beside each socket and passed to the handler, ends it. tlsServer
 * tries ports until its child accepts connections, and stop() ends that child.
 */
#include "testlib/fault_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "manager/records.h"
#include "state/config.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

// Hands the test's own environment to openssl in tlsServer::start; startHolt builds a separate
// one.
extern char** environ;

namespace holt::test {

// The config is written under dir while config is being initialised, so dir must be initialised
// before it.
loggedInHome::loggedInHome(const std::string& url, const std::string& token)
    : config(encodeCLIConfig(writeLoggedInConfig(dir, url, {}, token))) {}

namespace {

// A port that was free a moment ago.
int freePort() {
  // Binding to port 0 makes the kernel pick a port. It is released again before returning, so
  // another process can take it first; tlsServer::start copes by trying again. A failed bind gives
  // 0.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tells whether something accepts TCP connections on the loopback port, whoever it is. The
// connection is closed at once, so a TLS server sees one that never begins a handshake.
bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Runs HOLT_BINARY with the environment made for `home` and returns while it is still running. The
// caller has to pass the pid to waitFor, or the child stays a zombie.
pid_t startHolt(const std::vector<std::string>& args, const std::string& home,
                const std::string& outputFile) {
  auto envStrings = environmentFor({.home = home});
  auto envp = pointers(envStrings);
  std::vector<std::string> argvStrings{HOLT_BINARY};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  auto argv = pointers(argvStrings);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so descriptor 1 is already the output file here. Sharing
  // one open file, and thus one offset, keeps stdout and stderr from overwriting each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argvStrings[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn holt: ") + std::strerror(rc));
  return pid;
}

// Gives the exit status, or 128 plus the signal number as a shell does: a child ended by SIGKILL
// (9) gives 137. The result is -1 if the pid can't be waited for, such as one already reaped.
int waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// A failure prints the offset and `where`, not the secret or the text. An empty secret is found at
// offset 0 and so fails the check.
void expectNoSecret(const std::string& secret, const std::string& text, const std::string& where) {
  EXPECT_EQ(text.find(secret), std::string::npos) << "the device token appeared in " << where;
}

// Probes by running `true` in a new private mount namespace, so a test can skip where that isn't
// possible. `why` is set only when the result is false.
bool canUnshareMount(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root for a private mount namespace";
    return false;
  }
  auto r = run("unshare", {"--mount", "--propagation", "private", "true"}, {.timeoutSeconds = 20});
  if (r.status != 0) {
    why = "unshare --mount is unavailable here: " + r.err;
    return false;
  }
  return true;
}

// ---- a fleet of servers ------------------------------------------------------

std::string fleetHost(const std::string& name) { return name + ".fleet.example"; }

// One key for the whole fleet: servers differ by name and host, not by host key.
std::string fleetHostKey() {
  return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIVdb5C5bvN";
}

// The text depends on the name alone, so a test can work out what a given server's certificate
// must be. It is long on purpose of no parser: for "web1" the middle part has 10 pieces of 31
// characters and 90 of 32, 3190 in all.
std::string fleetCertificate(const std::string& name) {
  std::string text = "ssh-ed25519-cert-v01@openssh.com ";
  for (int i = 0; i < 100; ++i)
    text += name + "/" + std::to_string(i) + "/AAAAB3NzaC1yc2EAAAADAQAB";
  return text + " issued-for-" + name;
}

// Answers for whatever name is asked; there is no list of servers. `observe` may be empty.
// Otherwise it runs before the reply is built, on the connection's thread, so it needs its own
// locking when clients connect in parallel.
void serveFleet(fakeManager& mgr, std::function<void(const recordedRequest&)> observe) {
  mgr.onRequest([observe = std::move(observe)](const recordedRequest& r) -> reply {
    if (observe) observe(r);
    const std::string prefix = "/api/servers/";
    if (r.method == "GET" && r.target.starts_with(prefix)) {
      server s;
      s.Name = r.target.substr(prefix.size());
      s.ID = "id-" + s.Name;
      s.Hostname = fleetHost(s.Name);
      s.Port = 22;
      s.DefaultUser = "root";
      s.HostKey = fleetHostKey();
      return {200, encodeJSON(s)};
    }
    if (r.method == "POST" && r.target == "/api/certificates") {
      // A plain text search, which needs the JSON written without a space after the colon. In
      // {"server":"web1"} the key is found at 1 and is 10 long, so the name runs from 11 to the
      // quote at 15.
      const std::string key = R"("server":")";
      auto at = r.body.find(key);
      if (at == std::string::npos) return {400, R"({"error":"no server"})"};
      at += key.size();
      std::string name = r.body.substr(at, r.body.find('"', at) - at);
      certificate c;
      c.Certificate = fleetCertificate(name);
      c.Principal = "root";
      c.IssuedAt = 1700000000;
      // One hour ahead of the clock at each request, while the issue time is fixed.
      c.ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() +
                    3600;
      return {200, encodeJSON(c)};
    }
    if (r.method == "DELETE" && r.target.starts_with(prefix)) return {204, ""};
    if (r.method == "POST" && r.target.ends_with("/connected")) return {204, ""};
    return {404, R"({"error":"not found"})"};
  });
}

// ---- rawServer -------------------------------------------------------------

rawServer::rawServer(handler h) : h_(std::move(h)) {
  // The pipe and the listening socket must exist before the thread starts at the end of the
  // constructor, since loop() polls both from its first pass.
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

rawServer::~rawServer() {
  // The byte is never read, so the pipe stays readable and wakes each poll on it, in loop() or in
  // a handler. The join comes before the closes, so the thread can't poll a descriptor that is
  // gone.
  char c = 'x';
  (void)!::write(stopPipe_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string rawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy under the lock, so a test may call it while the server is still running.
std::vector<std::string> rawServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void rawServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a waiting connection.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The request head, up to the blank line (a body, if any, is ignored).
    std::string head;
    bool stopped = false;
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd cf[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      // Each wait for more data lasts at most 10 seconds. On a timeout, an early close or an
      // error, what has arrived so far is still recorded and handed to the handler, so a head may
      // be partial or empty.
      if (::poll(cf, 2, 10000) <= 0) break;
      if (cf[1].revents != 0) {
        stopped = true;
        break;
      }
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // Body bytes that arrive in the same read as the blank line stay in the head.
      head.append(buf, static_cast<size_t>(n));
    }
    if (stopped) {
      ::close(fd);
      return;
    }
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    // Runs on the server's only thread, so the next connection waits until it returns. The
    // descriptor is closed here afterwards, so a handler must not close it. One that blocks has to
    // watch the stop pipe, or the destructor would hang in its join.
    h_(fd, head, stopPipe_[0]);
    ::close(fd);
  }
}

// Gives up silently when the client has gone; the caller isn't told how much was sent.
void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Keeps a connection open without replying: input is read and dropped until the client closes, the
// read fails or the server stops. Reading is what lets it notice the close.
void holdUntilClosed(int fd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
  }
}

// ---- tlsServer -------------------------------------------------------------

tlsServer::tlsServer(const std::string& dir, const std::string& subject, const std::string& altName)
    : dir_(dir) {
  // Makes a self-signed certificate. -nodes leaves the key without a passphrase, which s_server
  // would otherwise ask for. If this fails, the test is marked failed and no server is started.
  auto made = run("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2",
                   "-subj", subject, "-addext", "subjectAltName=" + altName},
                  {.timeoutSeconds = 30});
  if (made.status != 0) {
    ADD_FAILURE() << "openssl req failed: " << made.err;
    return;
  }
  start({dir + "/cert.pem", dir + "/key.pem"}, {});
}

tlsServer::tlsServer(const std::string& dir, const tlsIdentity& identity,
                     const std::vector<std::string>& options)
    : dir_(dir) {
  start(identity, options);
}

void tlsServer::start(const tlsIdentity& identity, const std::vector<std::string>& options) {
  // A port from freePort may be taken before openssl binds it, so up to five ports are tried.
  // Setting pid_ ends the loop.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = freePort();
    int in[2];
    // The child reads its stdin from this pipe, and the write end is kept here so that stdin
    // doesn't reach end of file while the server runs. Close-on-exec keeps the child from
    // inheriting its own copy of the write end; the duplicate made as descriptor 0 is not
    // affected.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<std::string> argvStrings{
        "openssl", "s_server",        "-accept", "127.0.0.1:" + std::to_string(port_),
        "-cert",   identity.certFile, "-key",    identity.keyFile,
        "-quiet"};
    argvStrings.insert(argvStrings.end(), options.begin(), options.end());
    auto argv = pointers(argvStrings);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::string out = dir_ + "/received", err = dir_ + "/log";
    // Both files are truncated at each attempt, so log() tells of the last one only.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      ADD_FAILURE() << "spawn openssl: " << std::strerror(rc);
      return;
    }
    // Ready once it accepts; gone when the port was taken after all.
    bool up = false;
    // Waits up to about 5 seconds, 500 turns of 10 ms. The child's exit is checked before
    // connecting, because on a port taken by another process the connection could succeed against
    // that one.
    for (int i = 0; i < 500; ++i) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) break;
      if (canConnect(port_)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) {
      pid_ = pid;
      stdinWrite_ = in[1];
    } else {
      ::kill(pid, SIGKILL);
      waitFor(pid);
      ::close(in[1]);
    }
  }
  if (pid_ < 0) ADD_FAILURE() << "openssl s_server did not start: " << log();
}

tlsServer::~tlsServer() { stop(); }

// May be called more than once: the pid and the descriptor are reset, so the destructor has
// nothing left to do after an explicit stop. Waiting for the child means it writes no more to its
// output files once this returns.
void tlsServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitFor(pid_);
    pid_ = 0;
  }
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  stdinWrite_ = -1;
}

std::string tlsServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }
// What s_server wrote to its stdout, the decrypted bytes from clients. Read it after stop() to be
// sure nothing more is added.
std::string tlsServer::received() const { return readFile(dir_ + "/received"); }
std::string tlsServer::log() const { return readFile(dir_ + "/log"); }

}  // namespace holt::test
