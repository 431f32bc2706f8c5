/*
 * Sends one datagram to the socket the environment names, and treats an unset or empty variable as
 * success.
 */
#include "managerd/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace holt::managerd {

Status notifyReady() {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || *where == '\0') return {};
  std::string_view name(where);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must be shorter than sun_path, so that a zero byte of the cleared addr still ends a
  // path.
  if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof addr.sun_path) {
    return fail("NOTIFY_SOCKET names no socket this manager can reach");
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  // Counts just the bytes of the name: in an abstract address trailing zeros are significant, and
  // sizeof addr would name another socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("readiness: socket: ") + std::strerror(errno));
  constexpr std::string_view ready = "READY=1";
  const ssize_t sent = ::sendto(fd, ready.data(), ready.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(ready.size())) {
    return fail(std::string("readiness: ") + std::strerror(err));
  }
  return {};
}

}  // namespace holt::managerd
