// The descriptor owner and write loop shared by the POSIX code: the
// platform layer's *_posix.cpp files and the manager's HTTP front.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace holt::posix {

// Owns one file descriptor and closes it on every way out unless released.
class fdOwner {
 public:
  fdOwner() = default;
  explicit fdOwner(int fd) : fd_(fd) {}
  ~fdOwner() { reset(); }
  fdOwner(const fdOwner&) = delete;
  fdOwner& operator=(const fdOwner&) = delete;
  fdOwner(fdOwner&& o) noexcept : fd_(o.release()) {}
  fdOwner& operator=(fdOwner&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now; 0 or the errno of close(2).
  int close() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return errno;
    return 0;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR. 0 or an errno.
inline int writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace holt::posix
