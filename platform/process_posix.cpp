// The POSIX process runner: posix_spawnp with file actions for the streams,
// a poll loop that drains the captured pipes, and a double fork for
// programs that are started and left alone.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "platform/fs.h"
#include "platform/posix_fd.h"
#include "platform/process_parts.h"
#include "support/text.h"

extern char** environ;

namespace holt {
namespace {

using posix::fdOwner;

// A pipe whose both ends are closed on exec; the child gets its end by dup2,
// which clears the flag on the copy.
struct pipePair {
  fdOwner read;
  fdOwner write;
};

Status openPipe(pipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// Writes all of `data` to `fd`; false when the descriptor refuses it.
bool writeAll(int fd, const char* data, size_t n) {
  return posix::writeAll(fd, std::string_view(data, n)) == 0;
}

// The failure to start `program`, given the errno of the exec.
Error startError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return makeError(ErrorKind::missingProgram,
                     "exec: \"" + program + "\": executable file not found in $PATH");
  }
  return sysError("fork/exec", program, err);
}

std::vector<char*> makeArgv(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// The text of an exit status other than success.
Status waitStatusText(int st) {
  if (WIFEXITED(st)) {
    int code = WEXITSTATUS(st);
    if (code == 0) return {};
    return fail("exit status " + itoa(code));
  }
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    const char* desc = ::strsignal(sig);
    std::string name = desc != nullptr ? toLower(desc) : "signal " + itoa(sig);
    return fail("signal: " + name);
  }
  return fail("unknown wait status " + itoa(st));
}

pid_t waitFor(pid_t pid, int& st) {
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Ignores SIGINT and SIGQUIT for as long as it lives.
class interruptGuard {
 public:
  explicit interruptGuard(bool active) : active_(active) {
    if (!active_) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGINT, &ign, &oldInt_);
    ::sigaction(SIGQUIT, &ign, &oldQuit_);
  }
  ~interruptGuard() {
    if (!active_) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGQUIT, &oldQuit_, nullptr);
  }
  interruptGuard(const interruptGuard&) = delete;
  interruptGuard& operator=(const interruptGuard&) = delete;

 private:
  bool active_;
  struct sigaction oldInt_ {};
  struct sigaction oldQuit_ {};
};

class fileActions {
 public:
  fileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~fileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class spawnAttr {
 public:
  spawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~spawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  spawnAttr(const spawnAttr&) = delete;
  spawnAttr& operator=(const spawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Result<std::string> locateProgram(const std::string& program) {
  HOLT_TRY(checkArguments(program, {}));
  auto runnable = [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (runnable(program)) return program;
    return fail(startError(program, ENOENT));
  }
  // As posix_spawnp searches: PATH's directories in order, an empty one
  // meaning the current directory.
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    start = end + 1;
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (runnable(file)) return file;
  }
  return fail(startError(program, ENOENT));
}

processOutcome runProcess(const processSpec& spec) {
  processOutcome outcome;
  if (auto st = checkArguments(spec.program, spec.args); !st) {
    outcome.status = std::unexpected(st.error());
    return outcome;
  }

  // Standard input is the console or the null device; there is nothing to
  // feed it from memory.
  const bool outPiped = spec.out == streamMode::capture || spec.out == streamMode::tee;
  const bool errPiped = spec.err == streamMode::capture || spec.err == streamMode::tee;
  pipePair outPipe, errPipe;
  if (outPiped) {
    if (auto st = openPipe(outPipe); !st) {
      outcome.status = st;
      return outcome;
    }
  }
  if (errPiped) {
    if (auto st = openPipe(errPipe); !st) {
      outcome.status = st;
      return outcome;
    }
  }

  fileActions fa;
  if (spec.in == streamMode::null || spec.in == streamMode::capture || spec.in == streamMode::tee) {
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.out == streamMode::null) {
    ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  } else if (outPiped) {
    ::posix_spawn_file_actions_adddup2(fa.get(), outPipe.write.get(), 1);
  }
  if (spec.err == streamMode::null) {
    ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  } else if (errPiped) {
    ::posix_spawn_file_actions_adddup2(fa.get(), errPipe.write.get(), 2);
  }

  // The child starts with the default handling of the signals a console
  // program expects to be killed by, and with nothing blocked.
  spawnAttr attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setsigmask(attr.get(), &noneBlocked);
  ::posix_spawnattr_setflags(attr.get(),
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  std::vector<std::string> storage;
  storage.reserve(spec.args.size() + 1);
  storage.push_back(spec.program);
  storage.insert(storage.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = makeArgv(storage);

  // Whatever this process has buffered must reach the console before the
  // child writes to it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  interruptGuard guard(spec.ignoreInterrupts);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  outPipe.write.reset();
  errPipe.write.reset();
  if (rc != 0) {
    outcome.status = std::unexpected(startError(spec.program, rc));
    return outcome;
  }
  outcome.started = true;

  // Drain every pipe until end of file, then reap the child.
  keptText err(spec.errLimit);
  bool consoleOK = true;
  pollfd fds[2];
  int count = 0;
  int outIndex = -1, errIndex = -1;
  if (outPiped) {
    outIndex = count;
    fds[count++] = {outPipe.read.get(), POLLIN, 0};
  }
  if (errPiped) {
    errIndex = count;
    fds[count++] = {errPipe.read.get(), POLLIN, 0};
  }
  int open = count;
  std::string buf(65536, '\0');
  while (open > 0) {
    int n = ::poll(fds, static_cast<nfds_t>(count), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[i].fd = -1;  // closed with its owner below
        --open;
        continue;
      }
      size_t len = static_cast<size_t>(got);
      if (i == outIndex) {
        if (spec.out == streamMode::tee && consoleOK) consoleOK = writeAll(1, buf.data(), len);
        outcome.out.append(buf.data(), len);
      } else if (i == errIndex) {
        if (spec.err == streamMode::tee && consoleOK) consoleOK = writeAll(2, buf.data(), len);
        err.append(buf.data(), len);
      }
    }
  }
  outPipe.read.reset();
  errPipe.read.reset();
  outcome.err = err.take();

  int st = 0;
  if (waitFor(pid, st) < 0) {
    outcome.status = std::unexpected(sysError("wait", spec.program, errno));
    return outcome;
  }
  outcome.status = waitStatusText(st);
  if (WIFEXITED(st)) outcome.exitCode = WEXITSTATUS(st);
  return outcome;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  HOLT_TRY(checkArguments(program, args));

  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv = makeArgv(storage);

  fdOwner devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return fail(sysError("open", "/dev/null", errno));
  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it.
  pipePair report;
  HOLT_TRY(openPipe(report));

  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  pid_t child = ::fork();
  if (child < 0) return fail(sysError("fork", "", errno));
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!::write(report.write.get(), &e, sizeof e);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(devNull.get(), fd);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv.data());
    int e = errno;
    (void)!::write(report.write.get(), &e, sizeof e);
    ::_exit(127);
  }

  report.write.reset();
  int st = 0;
  waitFor(child, st);
  int execErr = 0;
  size_t have = 0;
  char* dst = reinterpret_cast<char*>(&execErr);
  while (have < sizeof execErr) {
    ssize_t n = ::read(report.read.get(), dst + have, sizeof execErr - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have == sizeof execErr) {
    if (WIFEXITED(st) && WEXITSTATUS(st) == 1) return fail(sysError("fork", "", execErr));
    return fail(startError(program, execErr));
  }
  return {};
}

}  // namespace holt
