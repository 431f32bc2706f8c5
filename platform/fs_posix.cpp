// POSIX file helpers: open(2) and friends, rename for whole-file
// replacement, O_APPEND for appends, O_EXCL for temporary files.
#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/fs.h"
#include "platform/posix_fd.h"

namespace holt {

namespace {

using posix::fdOwner;
using posix::writeAll;

Status checkPath(const std::string& path) { return checkNoNUL("path", path); }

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
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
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

// Creates a new file `prefix` + random characters exclusively, trying
// other names while the name is taken. The descriptor, or -1 with errno
// set; `name` holds the last name tried.
int createExclusive(const std::string& prefix, modeBits mode, std::string& name) {
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix + randomSuffix();
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || (errno != EEXIST && errno != EINTR)) break;
  }
  return fd;
}

}  // namespace

const char pathSeparator = '/';

Result<lookup> lookupPath(const std::string& path) {
  HOLT_TRY(checkPath(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return lookup::exists;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return lookup::absent;
  return std::unexpected(sysError("stat", path, err));
}

Result<fileContent> readFileIfExists(const std::string& path) {
  HOLT_TRY(checkPath(path));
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
  HOLT_TRY_ASSIGN(auto r, readFileIfExists(path));
  if (r.absent) return std::unexpected(sysError("open", path, ENOENT));
  return std::move(r.data);
}

Status makeDirs(const std::string& path, modeBits mode) {
  HOLT_TRY(checkPath(path));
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
    HOLT_TRY(makeDirs(path.substr(0, parentEnd), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, err));
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view data, modeBits mode) {
  HOLT_TRY(checkPath(path));
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(sysError("open", path, errno));
  fdOwner fd(raw);
  if (int err = writeAll(fd.get(), data); err != 0) {
    return std::unexpected(sysError("write", path, err));
  }
  if (int err = fd.close(); err != 0) return std::unexpected(sysError("close", path, err));
  return {};
}

namespace {

Status replaceFile(const std::string& path, std::string_view data, modeBits mode,
                   bool allowUnnamed) {
  HOLT_TRY(checkPath(path));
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
    raw = createExclusive(prefix, mode, temp);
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
  if (int err = fd.close(); err != 0) return discard(sysError("close", temp, err));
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

Status writeFileAtomic(const std::string& path, std::string_view data, modeBits mode) {
  return replaceFile(path, data, mode, true);
}

Status changeMode(const std::string& path, modeBits mode) {
  HOLT_TRY(checkPath(path));
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sysError("chmod", path, errno));
  return {};
}

Result<modeBits> fileMode(const std::string& path) {
  HOLT_TRY(checkPath(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(sysError("stat", path, errno));
  return static_cast<modeBits>(st.st_mode & 07777);
}

Result<std::string> resolveLinks(const std::string& path) {
  HOLT_TRY(checkPath(path));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    int err = errno;
    if (err != ENOENT) return std::unexpected(sysError("realpath", path, err));
    // Something on the way does not exist: follow the links of the last
    // part by hand, so that a link to a file not made yet (a dangling link)
    // leads to where the file is to be, and is never itself replaced.
    std::string cur = path;
    for (int hops = 0; hops < 40; ++hops) {
      struct stat st {};
      if (::lstat(cur.c_str(), &st) != 0) {
        if (errno == ENOENT) return cur;
        return std::unexpected(sysError("lstat", cur, errno));
      }
      if (!S_ISLNK(st.st_mode)) return cur;
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(sysError("readlink", cur, errno));
      target.resize(static_cast<size_t>(n));
      if (!target.starts_with('/')) {
        size_t slash = cur.rfind('/');
        target = (slash == std::string::npos ? std::string() : cur.substr(0, slash + 1)) + target;
      }
      cur = std::move(target);
    }
    return std::unexpected(sysError("realpath", path, ELOOP));
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Status appendFile(const std::string& path, std::string_view data, modeBits mode, bool* opened) {
  if (opened != nullptr) *opened = false;
  HOLT_TRY(checkPath(path));
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(sysError("open", path, errno));
  if (opened != nullptr) *opened = true;
  fdOwner fd(raw);
  if (int err = writeAll(fd.get(), data); err != 0) {
    return std::unexpected(sysError("write", path, err));
  }
  return {};  // a failed close changes nothing already written
}

Result<tempFile> tempFile::create(std::string_view prefix, std::string_view data) {
  const char* env = std::getenv("TMPDIR");
  std::string dir(env != nullptr && *env != '\0' ? env : "/tmp");
  std::string name;
  std::string full = joinPath(dir, prefix);
  HOLT_TRY(checkPath(full));
  fdOwner fd(createExclusive(full, 0600, name));
  if (fd.get() < 0) return std::unexpected(sysError("open", name, errno));
  tempFile file(name);
  // The mode given to open(2) is narrowed by the umask; owner-only is what
  // is wanted either way.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(sysError("chmod", name, errno));
  if (int err = writeAll(fd.get(), data); err != 0) {
    return std::unexpected(sysError("write", name, err));
  }
  if (int err = fd.close(); err != 0) return std::unexpected(sysError("close", name, err));
  return file;
}

tempFile::~tempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  HOLT_TRY(checkNoNUL("path", dir));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(sysError("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(sysError("read", dir, err));
  return names;
}

Result<bool> removeFile(const std::string& path) {
  HOLT_TRY(checkNoNUL("path", path));
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(sysError("remove", path, errno));
}

}  // namespace holt
