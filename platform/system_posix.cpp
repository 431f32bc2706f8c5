// POSIX versions of the platform calls.
#include <limits.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_parts.h"

namespace holt {

namespace {

// Calls `use` with the password database's entry for the real user id, or
// with null when there is none.
template <class F>
auto withOwnPasswdEntry(F use) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, so the buffer then starts at 16384 bytes. The
  // limit is only a first guess, as the loop below can enlarge it.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. From 16384 bytes the buffer doubles six times to
    // 1048576; if that is still too small, the lookup ends as if there were no entry.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The strings of the entry lie in `buf`, which dies with this call, so `use` has to return
    // copies and not pointers.
    return use(rc == 0 ? found : nullptr);
  }
}

}  // namespace

Result<std::string> homeDir() {
  // An empty HOME counts as unset and falls through to the password database.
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
  // gethostname need not terminate a name it cuts short, so the last byte is kept out of its reach
  // and set to zero.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

bool resolvesAsHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // Any failure, a temporary one included, counts as not resolving.
  const bool ok = ::getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0;
  if (result != nullptr) ::freeaddrinfo(result);
  return ok;
}

Status openBrowser(const std::string& url) { return startDetached("xdg-open", {url}); }

std::string readLine() {
  // One byte at a time: whatever follows the line stays unread for the
  // processes that inherit standard input later.
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is no end of input, so the read is repeated.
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
  // readlink neither terminates the path nor reports a cut. A result that fills the buffer may be
  // cut short and is refused: with 4096 bytes, 4095 passes and 4096 fails.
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
