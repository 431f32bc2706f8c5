#include "managerd/ca.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "managerd/util.h"
#include "platform/process.h"
#include "platform/fs.h"
#include "support/text.h"

namespace holt::managerd {

namespace {

std::string caKeyPath(const std::string& dataDir) { return joinPath(dataDir, "user_ca"); }

// Runs ssh-keygen with captured streams; a failure carries its stderr.
Result<std::string> sshKeygen(std::vector<std::string> args) {
  processSpec spec;
  spec.program = "ssh-keygen";
  spec.args = std::move(args);
  spec.in = streamMode::null;
  spec.out = streamMode::capture;
  spec.err = streamMode::capture;
  spec.errLimit = 8192;
  auto outcome = runProcess(spec);
  if (!outcome.status) {
    std::string detail(trimSpace(outcome.err));
    Error e = wrap("ssh-keygen: ", outcome.status.error());
    if (!detail.empty()) e = makeError(e.text + ": " + detail);
    return fail(e);
  }
  return std::move(outcome.out);
}

// A directory that is removed with the files named in `files` when the
// object goes away.
class scratchDir {
 public:
  scratchDir() = default;
  ~scratchDir() {
    for (const auto& f : files_) ::unlink(f.c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  Status create(const std::string& parent) {
    std::string tmpl = joinPath(parent, "sign-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(sysError("mkdtemp", tmpl, errno));
    path_ = tmpl;
    return {};
  }
  std::string file(const std::string& name) {
    files_.push_back(joinPath(path_, name));
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Removes a directory tree; a failure leaves what it could not remove.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

Result<std::unique_ptr<signingArea>> signingArea::open(const std::string& dataDir) {
  std::string root = joinPath(dataDir, "signing");
  if (auto s = makeDirs(root, 0700); !s) return fail(s.error());
  // Left by a killed process: areas nobody holds a lock on, and scratch
  // directories of older versions (DATA/sign-XXXXXX).
  auto clean = [](const std::string& dir, std::string_view prefix, bool needsLock) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.starts_with(prefix)) continue;
      std::string path = joinPath(dir, name);
      if (needsLock) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (!free) continue;
      }
      dead.push_back(path);
    }
    ::closedir(d);
    for (const auto& path : dead) removeTree(path);
  };
  clean(root, "area-", true);
  clean(dataDir, "sign-", false);

  // Made under a name the cleaning skips and locked before it gets its
  // final name, so no other process ever sees it unlocked.
  std::string tmpl = joinPath(root, ".new-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(sysError("mkdtemp", tmpl, errno));
  int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(tmpl.c_str());
    return fail(sysError("lock", tmpl, err));
  }
  std::string path = joinPath(root, "area-" + tmpl.substr(tmpl.size() - 6));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::rmdir(tmpl.c_str());
    return fail(sysError("rename", tmpl, err));
  }
  return std::unique_ptr<signingArea>(new signingArea(path, fd));
}

signingArea::~signingArea() {
  removeTree(path_);
  ::close(lockFd_);
}

Status ensureUserCA(const std::string& dataDir) {
  std::string key = caKeyPath(dataDir);
  auto have = lookupPath(key);
  if (!have) return fail(have.error());
  if (*have == lookup::absent) {
    auto made = sshKeygen({"-q", "-t", "ed25519", "-N", "", "-f", key, "-C",
                           "holt-manager-user-ca"});
    if (!made) return fail(wrap("create user CA: ", made.error()));
  }
  if (auto s = changeMode(key, 0600); !s) return fail(s.error());
  auto havePub = lookupPath(key + ".pub");
  if (!havePub) return fail(havePub.error());
  if (*havePub == lookup::absent) {
    auto pub = sshKeygen({"-y", "-f", key});
    if (!pub) return fail(wrap("derive user CA public key: ", pub.error()));
    if (auto s = writeFile(key + ".pub", *pub, 0644); !s) return fail(s.error());
  }
  return {};
}

Result<std::string> userCAPublicKey(const std::string& dataDir) {
  auto text = readFile(caKeyPath(dataDir) + ".pub");
  if (!text) return fail(text.error());
  return std::string(trimSpace(*text));
}

Result<std::string> signUserKey(const std::string& dataDir, const std::string& scratchParent,
                                const signRequest& req) {
  scratchDir dir;
  if (auto s = dir.create(scratchParent); !s) return fail(s.error());
  // The comment of the key becomes the certificate's comment.
  std::string keyFile = dir.file("device.pub");
  std::string certFile = dir.file("device-cert.pub");
  if (auto s = writeFile(keyFile, req.publicKey + " " + req.identity + "\n", 0600); !s) return fail(s.error());
  std::vector<std::string> args = {
      "-q",
      "-s", caKeyPath(dataDir),
      "-I", req.identity,
      "-n", req.principal,
      "-V", sshTimestamp(req.validFrom) + ":" + sshTimestamp(req.validTo),
      "-z", std::to_string(req.serial),
      "-O", "clear"};
  for (const auto& ext : req.extensions) {
    args.push_back("-O");
    args.push_back(ext);
  }
  args.push_back(keyFile);
  auto signedOut = sshKeygen(args);
  if (!signedOut) return fail(wrap("sign certificate: ", signedOut.error()));
  auto cert = readFile(certFile);
  if (!cert) return fail(wrap("sign certificate: ", cert.error()));
  return std::move(*cert);
}

}  // namespace holt::managerd
