#include "testlib/sshd_host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "platform/http.h"
#include "support/json_write.h"

extern char** environ;

namespace holt::test {
namespace {

using steadyClock = std::chrono::steady_clock;

// fork and exec with standard input, output and error on the given
// descriptors. The child dies with the test process, so a test killed from
// outside (a ctest time-out) leaves no sshd or manager behind. Returns the
// pid, or -1 with errno set.
pid_t spawnTied(const char* program, char* const argv[], char* const envp[], int in, int out,
                int err, bool newGroup) {
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here on.
  if (newGroup) ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execvpe(program, argv, envp);
  ::_exit(127);
}

bool alive(pid_t pid, int* status) {
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid && status != nullptr) *status = st;
  return false;
}

void sleepMillis(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The host keys every test host of this process shares, and the key root
// accepts: made once (RSA takes up to a second), copied into each host.
struct sharedKeys {
  tempDir dir;
  std::string error;

  sharedKeys() {
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
      auto r = run("ssh-keygen", {"-q", "-t", type, "-N", "", "-C", "", "-f",
                                  dir.file(std::string("ssh_host_") + type + "_key")});
      if (r.status != 0) error += "ssh-keygen -t " + std::string(type) + ": " + r.err;
    }
    auto r = run("ssh-keygen",
                 {"-q", "-t", "ed25519", "-N", "", "-C", "bootstrap", "-f", dir.file("bootstrap")});
    if (r.status != 0) error += "ssh-keygen bootstrap: " + r.err;
  }
};

// Made on first use, removed when the process exits.
const sharedKeys& keys() {
  static const sharedKeys k;
  return k;
}

// A port in 61000-64999 that nothing listens on right now (above the
// ephemeral range, so outgoing connections do not take it meanwhile).
int freePort() {
  static std::mt19937 rng(static_cast<unsigned>(
      std::chrono::system_clock::now().time_since_epoch().count() ^ ::getpid()));
  for (int tries = 0; tries < 200; ++tries) {
    int port = 61000 + static_cast<int>(rng() % 4000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 61000 + static_cast<int>(rng() % 4000);
}

}  // namespace

// ---- childProcess ----

childProcess::~childProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    wait(5);
  }
  if (reader_.joinable()) reader_.join();
}

std::string childProcess::start(const std::string& program, const std::vector<std::string>& args,
                                const runOptions& opts) {
  auto envStrings = environmentFor(opts);
  auto envp = pointers(envStrings);
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  auto argv = pointers(argvStrings);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return std::string("pipe: ") + std::strerror(errno);
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ =
      spawnTied(program.c_str(), argv.data(), envp.data(), devNull, outPipe[1], errPipe[1], true);
  int spawnErrno = errno;
  if (devNull >= 0) ::close(devNull);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid_ < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return "fork for " + program + ": " + std::strerror(spawnErrno);
  }
  group_ = pid_;
  reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { readLoop(o, e); });
  return "";
}

void childProcess::readLoop(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    cv_.notify_all();
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool childProcess::waitForOutput(const std::function<bool(const std::string&)>& test,
                                 int timeoutSeconds) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] {
    return test(out_) || eof_;
  }) && test(out_);
}

std::string childProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string childProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void childProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

runResult childProcess::wait(int timeoutSeconds) {
  runResult r;
  if (pid_ > 0) {
    auto deadline = steadyClock::now() + std::chrono::seconds(timeoutSeconds);
    int st = 0;
    while (alive(pid_, &st)) {
      if (steadyClock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        killed_ = true;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      sleepMillis(10);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
  }
  {
    // Grandchildren may hold the pipes open; they get a moment, then the
    // group goes.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; }) && group_ > 0) {
      ::kill(-group_, SIGKILL);
    }
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  r.status = status_;
  r.out = out_;
  r.err = err_;
  if (killed_) r.err += "\n[test harness: killed after timeout]";
  return r;
}

// ---- managerProcess ----

// The configuration every holt-manager of the tests reads: the one the test
// names (HOLT_MANAGER_CONFIG in its options, or --config), else an empty
// file, never the machine's /etc/holt-manager/holt-manager.conf.
runOptions withOwnManagerConfig(runOptions opts) {
  opts.env.try_emplace(managerConfigVariable, "/dev/null");
  return opts;
}

runResult runManager(const std::vector<std::string>& args, const runOptions& opts) {
  return run(HOLT_MANAGER_BINARY, args, withOwnManagerConfig(opts));
}

std::vector<std::string> serveArgs(const std::string& dataDir,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"serve", "--data", dataDir, "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

managerProcess::~managerProcess() { stop(); }

std::string managerProcess::start(const std::vector<std::string>& args, const runOptions& opts) {
  return startThrough(HOLT_MANAGER_BINARY, args, opts);
}

std::string managerProcess::startThrough(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const runOptions& opts) {
  if (pid() > 0) return "holt-manager is running already";
  url_.clear();
  ended_ = {};
  proc_ = std::make_unique<childProcess>();
  if (auto e = proc_->start(program, args, withOwnManagerConfig(opts)); !e.empty()) return e;
  // The first line names the address; a safety limit keeps a broken binary
  // from hanging the suite.
  const std::string prefix = "holt-manager listening on ";
  bool ok = proc_->waitForOutput(
      [](const std::string& out) { return out.find('\n') != std::string::npos; }, 60);
  std::string out = proc_->out();
  if (!ok || out.rfind(prefix, 0) != 0) {
    return "holt-manager did not start: " + out + proc_->err();
  }
  url_ = out.substr(prefix.size(), out.find('\n') - prefix.size());
  return "";
}

int managerProcess::port() const {
  auto colon = url_.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url_.c_str() + colon + 1);
}

bool managerProcess::waitForOutput(const std::function<bool(const std::string&)>& test,
                                   int timeoutSeconds) {
  return proc_ && proc_->waitForOutput(test, timeoutSeconds);
}

runResult managerProcess::stop() {
  if (pid() <= 0) return ended_;
  proc_->signal(SIGTERM);
  ended_ = proc_->wait(30);
  // A clean stop on SIGTERM ends with status 0; a sanitizer build reports
  // leaks and errors on the way out.
  if (ended_.status != 0 || ended_.err.find("Sanitizer") != std::string::npos) {
    ADD_FAILURE() << "holt-manager ended with status " << ended_.status << ":\n" << ended_.err;
  }
  return ended_;
}

runResult managerProcess::kill() {
  if (pid() <= 0) return ended_;
  proc_->signal(SIGKILL);
  ended_ = proc_->wait(30);
  return ended_;
}

// ---- managerService ----

managerService::~managerService() { stop(); }

void managerService::stop() { proc_.stop(); }

std::string managerService::start(const std::vector<std::string>& extra) {
  return proc_.start(serveArgs(dataDir(), extra));
}

runResult managerService::admin(const std::string& command,
                                const std::vector<std::string>& args) const {
  std::vector<std::string> full = {command, "--data", dataDir()};
  full.insert(full.end(), args.begin(), args.end());
  runOptions o;
  o.closedStdin = true;
  o.timeoutSeconds = 60;
  return runManager(full, o);
}

runResult pairDevice(const managerService& manager, const std::string& home,
                     const std::string& name, const runOptions& extra) {
  runOptions opts = extra;
  opts.home = home;
  childProcess login;
  if (auto e = login.start(
          HOLT_BINARY, {"login", "--server", manager.url(), "--no-browser", "--name", name}, opts);
      !e.empty()) {
    return {-1, "", e};
  }
  const std::string marker = "配对码：";
  auto codeShown = [&](const std::string& out) {
    auto at = out.find(marker);
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  };
  std::string approveError;
  if (login.waitForOutput(codeShown, 60)) {
    std::string out = login.out();
    auto at = out.find(marker) + marker.size();
    std::string code = out.substr(at, out.find('\n', at) - at);
    auto approved = manager.admin("approve", {code});
    if (approved.status != 0) approveError = "\n[approve " + code + "]: " + approved.err;
  } else {
    approveError = "\n[no pairing code shown]";
  }
  // Login polls every two seconds.
  runResult r = login.wait(60);
  std::string token = deviceToken(home);
  if (!token.empty()) {
    EXPECT_EQ(r.out.find(token), std::string::npos) << "login printed the device token";
    EXPECT_EQ(r.err.find(token), std::string::npos) << "login printed the device token";
  }
  r.err += approveError;
  return r;
}

std::string deviceToken(const std::string& home) {
  std::string config = readFile(home + "/.holtwarden/config.json");
  const std::string key = "\"device_token\": \"";
  auto at = config.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return config.substr(at, config.find('"', at) - at);
}

httpReply callManager(const std::string& base, const std::string& method, const std::string& path,
                      const std::string& token, const std::string& body) {
  holt::httpRequest req;
  req.method = method;
  req.url = base + path;
  req.maxBody = 64 << 20;
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  if (method == "POST" || method == "PATCH" || method == "PUT") {
    req.headers.emplace_back("Content-Type: application/json");
    req.body = &body;
  }
  auto res = holt::httpExchange(req);
  httpReply out;
  if (!res) {
    out.error = method + " " + path + ": " + res.error().text;
    return out;
  }
  out.status = static_cast<int>(res->status);
  out.body = std::move(res->body);
  return out;
}

// ---- sshdHost ----

std::string sshdHost::skipReason() {
  static const std::string reason = []() -> std::string {
    if (::geteuid() != 0)
      return "the sshd test host needs root: only an sshd running as root can log anyone in as "
             "root";
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
      return "no /usr/sbin/sshd (install openssh-server)";
    }
    runOptions o;
    o.closedStdin = true;
    o.timeoutSeconds = 30;
    auto r = run("unshare", {"--mount", "--propagation", "private", "true"}, o);
    if (r.status != 0) {
      return "private mount namespaces are not available here (unshare --mount: " + r.err + ")";
    }
    return "";
  }();
  return reason;
}

sshdHost::sshdHost(sshdHostOptions opts) : opts_(opts) {}

sshdHost::~sshdHost() { stop(); }

std::string sshdHost::bootstrapKey() const { return keys().dir.file("bootstrap"); }

std::string sshdHost::hostPublicKey(const std::string& type) const {
  return readFile(etcSSH() + "/ssh_host_" + type + "_key.pub");
}

std::string sshdHost::log() const { return readFile(dir_.file("sshd.log")); }

int sshdHost::listeningCount() const {
  return static_cast<int>(countOf(
      log(), "Server listening on " + opts_.address + " port " + std::to_string(port_) + "."));
}

// sshd restarts itself on SIGHUP by running /usr/sbin/sshd again; while
// this stands in for it, the restart waits two seconds with the listening
// socket closed, then runs the real sshd from the path `real` (which the
// later restarts then use).
static std::string slowSshdScript(const std::string& real) {
  return "sleep 2\n"
         "exec '" +
         real + "' \"$@\"\n";
}

std::string sshdHost::writeFiles() {
  const auto& k = keys();
  if (!k.error.empty()) return k.error;
  const std::string etc = etcSSH();
  ::mkdir(etc.c_str(), 0755);
  ::chmod(etc.c_str(), 0755);
  ::mkdir((etc + "/sshd_config.d").c_str(), 0755);
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::string name = std::string("ssh_host_") + type + "_key";
    writeFile(etc + "/" + name, readFile(k.dir.file(name)), 0600);
    writeFile(etc + "/" + name + ".pub", readFile(k.dir.file(name + ".pub")), 0644);
  }
  const std::string home = dir_.file("home");
  ::mkdir(home.c_str(), 0700);
  ::mkdir((home + "/.ssh").c_str(), 0700);
  writeFile(home + "/.ssh/authorized_keys", readFile(k.dir.file("bootstrap.pub")), 0600);
  std::string shadow = "root:*:19000:0:99999:7:::\n";
  if (opts_.deployLogin) {
    const std::string deployHome = dir_.file("deploy-home");
    ::mkdir(deployHome.c_str(), 0700);
    if (::chown(deployHome.c_str(), 4242, 4242) != 0) return "chown deploy home failed";
    writeFile(dir_.file("passwd"),
              readFile("/etc/passwd") + "deploy:x:4242:4242::" + deployHome + ":/bin/sh\n", 0644);
    writeFile(dir_.file("group"), readFile("/etc/group") + "deploy:x:4242:\n", 0644);
    shadow += "deploy:*:19000:0:99999:7:::\n";
  }
  writeFile(dir_.file("shadow"), shadow, 0640);

  writeFile(
      dir_.file("ns-init.sh"),
      "set -e; dir=$1\n"
      "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd\n"
      "mount --bind \"$dir/etc-ssh\" /etc/ssh\n"
      "mount --bind \"$dir/home\"    /root\n"
      "mount --bind \"$dir/shadow\"  /etc/shadow\n"
      "if [ -x \"$dir/sbin/systemctl\" ]; then mount --bind \"$dir/sbin\" /usr/local/sbin; fi\n"
      "if [ -f \"$dir/passwd\" ]; then\n"
      "  mount --bind \"$dir/passwd\" /etc/passwd && mount --bind \"$dir/group\" /etc/group\n"
      "fi\n"
      "exec /usr/sbin/sshd -D -e -f /etc/ssh/sshd_config\n",
      0644);

  if (opts_.slowReload) {
    writeScript(dir_.file("slow-sshd"), slowSshdScript(dir_.file("real-sshd")));
    writeFile(dir_.file("real-sshd"), "", 0755);
  }
  if (opts_.serviceManager) {
    // Inside the namespace there is no service manager; this one knows the
    // one service, and its reload returns once sshd listens again.
    ::mkdir(dir_.file("sbin").c_str(), 0755);
    writeScript(
        dir_.file("sbin/systemctl"),
        "[ \"$1\" = reload ] && [ \"$2\" = ssh ] || exit 1\n" +
            std::string(opts_.reloadHangs ? ": > '" + reloadMarker() + "'; exec sleep 600\n" : "") +
            std::string(opts_.slowReload
                            ? "mount --bind /usr/sbin/sshd '" + dir_.file("real-sshd") +
                                  "' || exit 1\n"
                                  "mount --bind '" +
                                  dir_.file("slow-sshd") +
                                  "' /usr/sbin/sshd || exit 1\n"
                                  "kill -HUP \"$(cat /run/sshd.pid)\"\n"
                                  "exit 0\n"
                            : "") +
            "log='" + dir_.file("sshd.log") +
            "'\n"
            "line='Server listening on " +
            opts_.address + " port " + std::to_string(port_) +
            ".'\n"
            "before=$(grep -c -F \"$line\" \"$log\")\n"
            "kill -HUP \"$(cat /run/sshd.pid)\" || exit 1\n"
            "i=0\n"
            "while [ $i -lt 200 ]; do\n"
            "  [ \"$(grep -c -F \"$line\" \"$log\")\" -gt \"$before\" ] && exit 0\n"
            "  sleep 0.05; i=$((i+1))\n"
            "done\n"
            "echo 'systemctl stand-in: sshd did not come back' >&2\n"
            "exit 1\n");
  }
  return "";
}

void sshdHost::writeConfig(const std::vector<std::string>& hostKeys) {
  std::string config =
      "Include /etc/ssh/sshd_config.d/*.conf\n"
      "ListenAddress " +
      opts_.address + ":" + std::to_string(port_) + "\n";
  for (const auto& k : hostKeys) config += "HostKey /etc/ssh/" + k + "\n";
  config +=
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "KexAlgorithms curve25519-sha256\n";
  writeFile(etcSSH() + "/sshd_config", config, 0644);
}

std::string sshdHost::start() {
  if (auto e = skipReason(); !e.empty()) return e;
  std::string lastError;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    if (auto e = writeFiles(); !e.empty()) return e;
    writeConfig({"ssh_host_ed25519_key", "ssh_host_ecdsa_key", "ssh_host_rsa_key"});
    lastError = launch();
    if (lastError.empty()) return "";
    if (lastError.find("Address already in use") == std::string::npos) return lastError;
  }
  return lastError;
}

std::string sshdHost::launch() {
  const std::string logPath = dir_.file("sshd.log");
  writeFile(logPath, "", 0600);
  std::vector<std::string> argvStrings = {
      "unshare", "--mount", "--propagation",         "private",
      "--pid",   "--fork",  "--kill-child",          "--mount-proc",
      "--",      "/bin/sh", dir_.file("ns-init.sh"), dir_.path()};
  auto argv = pointers(argvStrings);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // With --kill-child, sshd goes when unshare goes.
  unshare_ = spawnTied("unshare", argv.data(), environ, devNull, logFd, logFd, false);
  int spawnErrno = errno;
  if (devNull >= 0) ::close(devNull);
  if (logFd >= 0) ::close(logFd);
  if (unshare_ < 0) return std::string("fork for unshare: ") + std::strerror(spawnErrno);
  // Ready once the log says so; the unshare process must stay alive
  // meanwhile. Polling the log keeps probe connections out of it.
  auto deadline = steadyClock::now() + std::chrono::seconds(30);
  while (steadyClock::now() < deadline) {
    if (listeningCount() > 0) return "";
    int st = 0;
    if (!alive(unshare_, &st)) {
      unshare_ = -1;
      return "sshd test host ended before listening: " + log();
    }
    sleepMillis(10);
  }
  std::string text = "sshd test host did not listen within 30 s: " + log();
  stop();
  return text;
}

// The host pid of sshd, pid 1 of the namespace: unshare's one child.
static pid_t childOf(pid_t parent) {
  std::string path =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  std::istringstream in(readFile(path));
  pid_t child = -1;
  in >> child;
  return child;
}

std::string sshdHost::reload() {
  if (unshare_ <= 0) return "sshd test host is not running";
  pid_t sshd = childOf(unshare_);
  if (sshd <= 0) return "sshd test host has no sshd";
  int before = listeningCount();
  ::kill(sshd, SIGHUP);
  auto deadline = steadyClock::now() + std::chrono::seconds(30);
  while (steadyClock::now() < deadline) {
    if (listeningCount() > before) return "";
    if (!alive(unshare_, nullptr)) {
      unshare_ = -1;
      return "sshd test host ended on reload: " + log();
    }
    sleepMillis(10);
  }
  return "sshd test host did not listen again after SIGHUP: " + log();
}

std::string sshdHost::replaceHostKey() {
  const std::string name = "ssh_host_ed25519_key";
  const std::string path = etcSSH() + "/" + name;
  const std::string fresh = dir_.file("new_host_key");
  auto r = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", fresh});
  if (r.status != 0) return "ssh-keygen: " + r.err;
  if (::rename(fresh.c_str(), path.c_str()) != 0 ||
      ::rename((fresh + ".pub").c_str(), (path + ".pub").c_str()) != 0) {
    return "rename host key: " + std::string(std::strerror(errno));
  }
  writeConfig({name});
  return reload();
}

void sshdHost::stop() {
  if (unshare_ <= 0) return;
  pid_t sshd = childOf(unshare_);
  if (sshd > 0) ::kill(sshd, SIGTERM);
  int st = 0;
  auto deadline = steadyClock::now() + std::chrono::seconds(10);
  while (alive(unshare_, &st)) {
    if (steadyClock::now() >= deadline) {
      // --kill-child takes the namespace down with it.
      ::kill(unshare_, SIGKILL);
      while (::waitpid(unshare_, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    sleepMillis(10);
  }
  unshare_ = -1;
}

std::string pairingStartBody(const std::string& deviceName, const std::string& publicKey) {
  json::objectWriter w;
  w.text("device_name", deviceName);
  w.text("public_key", publicKey);
  return w.str();
}

std::string certificateRequestBody(const std::string& server) {
  json::objectWriter w;
  w.text("server", server);
  return w.str();
}

std::string registrationBody(const std::string& name, const std::string& hostKey,
                             const std::optional<std::vector<std::string>>& tags) {
  json::objectWriter w;
  w.text("name", name);
  w.text("hostname", "10.0.0.1");
  w.integer("port", 22);
  w.text("default_user", "deploy");
  w.text("host_key", hostKey);
  if (tags) w.textList("tags", *tags);
  return w.str();
}

}  // namespace holt::test
