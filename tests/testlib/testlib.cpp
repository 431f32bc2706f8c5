#include "testlib/testlib.h"

#include "platform/http.h"
#include "state/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace holt::test {

tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so it needs a writable buffer of our own. An empty TMPDIR
  // counts as unset.
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/holt-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

tempDir::~tempDir() {
  // The error_code overloads report failures instead of throwing, which a destructor must not do.
  std::error_code ec;
  // Make everything removable again (tests make read-only directories).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before increment descends, so a directory made with mode 0 can be opened
    // by the time the iterator enters it.
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as "", the same as an empty one; calls() and storedToken()
// count on that.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data, int mode) {
  // open applies the umask to the mode and ignores it for a file that exists already; the chmod at
  // the end sets the exact bits in both cases.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked, so each round continues at off.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body, 0755);
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type and keeps setuid, setgid and sticky along with the rwx bits.
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with(prefix)) out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> entries(const std::string& dir) { return entriesWithPrefix(dir, ""); }

scopedEnv::scopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The value is copied before the change below, which may invalidate getenv's pointer. old_ stays
  // unset when there was no variable, so the destructor can tell that from an empty value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value == nullptr) {
    ::unsetenv(name_.c_str());
  } else {
    ::setenv(name_.c_str(), value, 1);
  }
}

scopedEnv::~scopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string pathWithFirst(const std::string& dir) {
  const char* old = std::getenv("PATH");
  // With PATH unset, dir stands alone: a trailing colon would add an empty entry, which means the
  // current directory.
  return old != nullptr ? dir + ":" + old : dir;
}

void standinTools::add(const std::string& name, const std::vector<std::string>& fileKeywords) {
  std::string script = "log='" + path() + "'\n" + "n=$(( $(cat \"$log/" + name +
                       ".count\" 2>/dev/null || echo 0) + 1 ))\n" + "echo \"$n\" > \"$log/" + name +
                       ".count\"\n" + "printf '%s\\0' \"$@\" > \"$log/" + name + ".$n.args\"\n";
  if (!fileKeywords.empty()) {
    script += "for a in \"$@\"; do case \"$a\" in\n";
    // For keyword "if" the pattern is if=*; the argument if=/tmp/x is stripped to /tmp/x, and that
    // file is copied to NAME.n.if. A later argument with the same keyword overwrites the copy.
    for (const auto& k : fileKeywords) {
      const std::string kept = "\"$log/" + name + ".$n." + k;
      script += "  " + k + "=*) f=\"${a#" + k + "=}\"\n    cat \"$f\" > " + kept +
                "\"; stat -c %a \"$f\" > " + kept + ".mode\";;\n";
    }
    script += "esac; done\n";
  }
  script += "if [ -f \"$log/" + name + ".$n.sh\" ]; then . \"$log/" + name + ".$n.sh\"; fi\n";
  script += "exit 0\n";
  writeScript(file(name), script);
}

void standinTools::onCall(const std::string& name, int n, const std::string& script) {
  // The script is looked up by number when the call happens, so it must be written before call n.
  writeFile(file(name + "." + std::to_string(n) + ".sh"), script);
}

void standinTools::reset(const std::string& name) {
  for (const auto& entry : entriesWithPrefix(path(), name + ".")) ::unlink(file(entry).c_str());
}

int standinTools::calls(const std::string& name) const {
  auto s = readFile(file(name + ".count"));
  return s.empty() ? 0 : std::stoi(s);
}

std::vector<std::string> standinTools::args(const std::string& name, int n) const {
  return splitNUL(readFile(file(name + "." + std::to_string(n) + ".args")));
}

std::string standinTools::callFile(const std::string& name, int n, const std::string& what) const {
  return readFile(file(name + "." + std::to_string(n) + "." + what));
}

// mkdir makes one level only, so home must exist. Its result goes unchecked because the directory
// may be there already; if it is truly missing, writeFile throws.
void writeConfig(const std::string& home, const cliConfig& cfg) {
  ::mkdir((home + "/.holtwarden").c_str(), 0700);
  writeFile(home + "/.holtwarden/config.json", encodeCLIConfig(cfg), 0600);
}

cliConfig writeLoggedInConfig(const std::string& home, const std::string& managerURL,
                              std::map<std::string, certCache> certs, const std::string& token) {
  cliConfig cfg;
  cfg.ManagerURL = managerURL;
  cfg.DeviceID = "dev-1";
  cfg.DeviceToken = token;
  cfg.PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyKeyKeyKeyKeyKeyKeyKeyKeyKeyKeyKeyKeyKey";
  // Only the path is recorded; no key file is created here.
  cfg.PrivateKey = home + "/.holtwarden/device_ed25519";
  cfg.Certs = std::move(certs);
  writeConfig(home, cfg);
  return cfg;
}

void writeBrokenConfig(const tempDir& home) {
  ::mkdir(stateDir(home).c_str(), 0700);
  writeFile(configPath(home), "not json", 0600);
}

long procStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test. For "VmRSS:   1234 kB", stol skips the blanks and
    // stops before the unit.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Stepping by one character finds overlaps: "aa" occurs twice in "aaa".
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// What body changes in memory stays in the child; only its return value comes back, cut to eight
// bits by the exit status.
int asUnprivileged(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> environmentFor(const runOptions& opts) {
  // One entry per key lets later steps replace earlier ones: opts.env is applied last and wins
  // even over HOME and PATH.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!opts.home.empty()) env["HOME"] = opts.home;
  if (!opts.pathPrefix.empty()) {
    std::string path;
    for (const auto& p : opts.pathPrefix) path += p + ":";
    env["PATH"] = path + env["PATH"];
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers borrow from the strings, which must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

runResult run(const std::string& program, const std::vector<std::string>& args,
              const runOptions& opts) {
  std::vector<std::string> envStrings = environmentFor(opts);
  std::vector<char*> envp = pointers(envStrings);

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argvStrings);

  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the child from inheriting the pipe ends themselves; dup2 clears the flag on 0,
  // 1 and 2. A child holding the write end of its own input would never see end of file.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child, so kill(-pid) below reaches its descendants
  // but not the tests.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawnp returns the error number itself. The child's ends are closed by now; an open
  // write end here would keep the read loop from ever ending.
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  // Feed standard input from a thread so a child that does not read it
  // cannot block us.
  std::thread feeder([fd = inPipe[1], input = opts.input, closed = opts.closedStdin] {
    // Ignored for the whole process: when the child closes its input early, write fails with EPIPE
    // instead of ending the tests.
    signal(SIGPIPE, SIG_IGN);
    if (!closed) {
      size_t off = 0;
      while (off < input.size()) {
        ssize_t n = ::write(fd, input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
  runResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // After the deadline the group is killed once, and polling goes on in one-second rounds to
    // collect what the pipes still hold.
    if (left <= 0) {
      if (!killed) ::kill(-pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read: a hang-up may arrive without POLLIN, and read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the closed stream drops out.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  feeder.join();
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st))
    result.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    result.status = 128 + WTERMSIG(st);
  if (killed) result.err += "\n[test harness: killed after timeout]";
  return result;
}

namespace {

// The device token stored in HOME's config.json, or "" when there is none.
std::string storedToken(const std::string& home) {
  if (home.empty()) return "";
  auto loaded = holt::decodeCLIConfig(readFile(home + "/.holtwarden/config.json"));
  return loaded ? loaded->DeviceToken : "";
}

void expectTokenNotShown(const std::string& token, const runResult& r) {
  // Very short test tokens could occur in output by chance.
  if (token.size() < 6) return;
  EXPECT_EQ(r.out.find(token), std::string::npos) << "holt printed the device token on stdout";
  EXPECT_EQ(r.err.find(token), std::string::npos) << "holt printed the device token on stderr";
}

}  // namespace

runResult holt(const std::vector<std::string>& args, const runOptions& opts) {
  // Every run of the real binary checks that the device token, before or
  // after the command, never reaches its output.
  std::string before = storedToken(opts.home);
  runResult r = run(HOLT_BINARY, args, opts);
  expectTokenNotShown(before, r);
  std::string after = storedToken(opts.home);
  // An unchanged token was checked already; a second check would report the same leak twice.
  if (after != before) expectTokenNotShown(after, r);
  return r;
}

}  // namespace holt::test
