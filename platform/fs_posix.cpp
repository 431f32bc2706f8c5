#include "platform/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "support/text.h"

namespace holt {

namespace {

// Closes a descriptor on every path out of a function unless released.
class fdOwner {
 public:
  explicit fdOwner(int fd) : fd_(fd) {}
  ~fdOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdOwner(const fdOwner&) = delete;
  fdOwner& operator=(const fdOwner&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result of close(2).
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

Status checkPath(const std::string& path) { return checkNoNUL("path", path); }

// Writes all of `data`, retrying short writes and EINTR. Returns 0 or errno.
int writeAll(int fd, std::string_view data) {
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

std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string randomSuffix() {
  unsigned char bytes[8] = {};
  ssize_t n = getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet: the name only has to be unlikely to exist, and
    // O_EXCL catches the rest.
    auto t = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    t ^= static_cast<uint64_t>(::getpid()) << 32;
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace

Status checkNoNUL(std::string_view what, std::string_view s) {
  if (s.find('\0') == std::string_view::npos) return {};
  return fail("invalid " + std::string(what) + " " + quote(s) + ": contains NUL byte");
}

Result<lookup> lookupPath(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return lookup::exists;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return lookup::absent;
  return std::unexpected(sysError("stat", path, err));
}

Result<fileContent> readFileIfExists(const std::string& path) {
  if (auto ok = checkPath(path); !ok) return std::unexpected(ok.error());
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    int err = errno;
    if (err == ENOENT) return fileContent{true, {}};
    return std::unexpected(sysError("open", path, err));
  }
  fdOwner fd(raw);
  fileContent content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", path, errno));
    }
    if (n == 0) break;
    content.data.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Result<std::string> readFile(const std::string& path) {
  auto r = readFileIfExists(path);
  if (!r) return std::unexpected(r.error());
  if (r->absent) return std::unexpected(sysError("open", path, ENOENT));
  return std::move(r->data);
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (auto ok = checkPath(path); !ok) return ok;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  // Create the parent first: strip trailing separators, then the last element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (auto ok = makeDirs(path.substr(0, parentEnd), mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, err));
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  if (auto ok = checkPath(path); !ok) return ok;
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(sysError("open", path, errno));
  fdOwner fd(raw);
  if (int err = writeAll(fd.get(), data); err != 0) {
    return std::unexpected(sysError("write", path, err));
  }
  if (fd.close() != 0) return std::unexpected(sysError("close", path, errno));
  return {};
}

namespace {

Status replaceFile(const std::string& path, std::string_view data, mode_t mode, bool allowUnnamed) {
  if (auto ok = checkPath(path); !ok) return ok;
  const std::string dir = dirName(path);
  const std::string prefix = dir + "/." + baseName(path) + ".tmp-";

  // Where the system allows it, the new content is written into an unnamed
  // file (O_TMPFILE) that gets a name only once it is whole and synced: a
  // process killed while writing leaves nothing behind. Otherwise a named
  // temporary file, created exclusively, takes its place.
  std::string temp = prefix + randomSuffix();
  bool unnamed = allowUnnamed;
  int raw = -1;
  if (unnamed) raw = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (!unnamed || (raw < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))) {
    unnamed = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (raw >= 0 || (errno != EEXIST && errno != EINTR)) break;
      temp = prefix + randomSuffix();
    }
  }
  if (raw < 0) return std::unexpected(sysError("open", temp, errno));

  fdOwner fd(raw);
  bool named = !unnamed;
  auto discard = [&](Error e) -> Status {
    if (fd.get() >= 0) fd.close();
    if (named) ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (int err = writeAll(fd.get(), data); err != 0) return discard(sysError("write", temp, err));
  if (::fsync(fd.get()) != 0) return discard(sysError("sync", temp, errno));
  if (unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named = true;
        break;
      }
      if (errno == ENOENT && attempt == 0) {
        // No /proc to name the file through: write a named file instead.
        fd.close();
        return replaceFile(path, data, mode, false);
      }
      if (errno != EEXIST) return discard(sysError("link", temp, errno));
      temp = prefix + randomSuffix();
    }
    if (!named) return discard(sysError("link", temp, EEXIST));
  }
  if (fd.close() != 0) return discard(sysError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(sysError("rename", path, errno));

  // The rename is durable once the directory entry is; a failure here does
  // not undo the replacement, so it is not reported.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return changeMode(path, mode);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, data, mode, true);
}

Status changeMode(const std::string& path, mode_t mode) {
  if (auto ok = checkPath(path); !ok) return ok;
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sysError("chmod", path, errno));
  return {};
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string joined;
  if (!a.empty()) joined.append(a);
  if (!b.empty()) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(b);
  }
  if (joined.empty()) return {};

  const bool rooted = joined.front() == '/';
  std::string out;
  if (rooted) out.push_back('/');
  size_t i = 0;
  while (i < joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string_view part(joined.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace holt
