/*
 * Asks the kernel for the running program by reading the /proc/self/exe link.
 */
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/exepath.h"

namespace holt {

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
  // readlink truncates without an error, so a completely filled buffer may hold a shortened path.
  if (static_cast<size_t>(n) >= buf.size()) {
    return fail("readlink /proc/self/exe: the path is too long");
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace holt
