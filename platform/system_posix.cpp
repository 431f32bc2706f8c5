// POSIX versions of the platform calls.
#include <limits.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"

namespace holt {

namespace {

// Calls `use` with the password database's entry for the real user id, or
// with null when there is none.
template <class F>
auto withOwnPasswdEntry(F use) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return use(rc == 0 ? found : nullptr);
  }
}

}  // namespace

Result<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  std::string dir = withOwnPasswdEntry([](const struct passwd* pw) {
    return pw != nullptr && pw->pw_dir != nullptr ? std::string(pw->pw_dir) : std::string();
  });
  if (!dir.empty()) return dir;
  return fail("$HOME is not defined");
}

std::string osUserName() {
  std::string name = withOwnPasswdEntry([](const struct passwd* pw) {
    return pw != nullptr && pw->pw_name != nullptr ? std::string(pw->pw_name) : std::string();
  });
  if (!name.empty()) return name;
  return "uid " + std::to_string(::getuid());
}

std::string hostName() {
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

std::vector<bool> resolvableHostNames(std::span<const std::string> names,
                                      std::chrono::milliseconds budget) {
  std::vector<bool> found(names.size(), false);
  if (names.empty()) return found;
  // A few threads take the names in turn; at the deadline the caller takes
  // what has answered and leaves the rest to them. (glibc's getaddrinfo_a
  // runs its lookups on threads with a minimal stack, too small for some
  // resolver modules.)
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<char> found;
    size_t next = 0, done = 0;
  };
  auto st = std::make_shared<shared>();
  st->names.assign(names.begin(), names.end());
  st->found.assign(names.size(), 0);
  const size_t workers = std::min<size_t>(8, names.size());
  for (size_t w = 0; w < workers; ++w) {
    std::thread([st] {
      for (;;) {
        size_t i;
        {
          std::lock_guard lock(st->mu);
          if (st->next == st->names.size()) return;
          i = st->next++;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        bool ok = ::getaddrinfo(st->names[i].c_str(), nullptr, &hints, &result) == 0;
        if (result != nullptr) ::freeaddrinfo(result);
        std::lock_guard lock(st->mu);
        st->found[i] = ok ? 1 : 0;
        ++st->done;
        st->cv.notify_all();
      }
    }).detach();
  }
  std::unique_lock lock(st->mu);
  st->cv.wait_for(lock, budget, [&] { return st->done == st->names.size(); });
  for (size_t i = 0; i < names.size(); ++i) found[i] = st->found[i] != 0;
  return found;
}

Status openBrowser(const std::string& url) { return startDetached("xdg-open", {url}); }

std::string readLine() {
  // One byte at a time: whatever follows the line stays unread for the
  // processes that inherit standard input later.
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void prepareConsole() {}

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) {
    return fail("readlink /proc/self/exe: the path is too long");
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string systemOpenSSHDirectory() { return {}; }

std::string_view openSSHInstallAdvice() {
  return "install it: on Debian and Ubuntu the package openssh-client "
         "(sudo apt install openssh-client)";
}

}  // namespace holt
