/*
 * Creates the certificate authority's key pair on disk, then signs user certificates with the
 * private key held in memory. ensureUserCA has to run first, since userCA::load and
 * userCAPublicKey just read the files it makes. ssh-keygen runs while the pair is being made or
 * completed; userCA::sign works from the signer that load parsed.
 */
#include "managerd/ca.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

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
  // With no input to read, a question from ssh-keygen, such as whether to overwrite a file, can't
  // hang the manager.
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

// Removes a directory tree; a failure leaves what it could not remove.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Earlier versions signed with ssh-keygen in scratch directories: one
// area per process under DATA/signing, locked (flock) while the process
// lived, and before that DATA/sign-XXXXXX. What a stopped or killed
// process left goes; an area a running process still holds stays.
void removeSigningLeftovers(const std::string& dataDir) {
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
        // The kernel drops a flock when its holder dies, so getting it without waiting shows that
        // the area's process is gone. A lock still held makes this fail at once, and the area is
        // kept.
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (!free) continue;
      }
      dead.push_back(path);
    }
    ::closedir(d);
    // Deleted after the directory is closed, because removing entries while readdir walks them
    // leaves open what it returns next.
    for (const auto& path : dead) removeTree(path);
  };
  std::string root = joinPath(dataDir, "signing");
  clean(root, "area-", true);
  ::rmdir(root.c_str());  // only when nothing is left in it
  clean(dataDir, "sign-", false);
}

}  // namespace

Status ensureUserCA(const std::string& dataDir) {
  std::string key = caKeyPath(dataDir);
  HOLT_TRY_ASSIGN(auto have, lookupPath(key));
  // Only a definite absence makes a key. A failed lookup has already returned above, so a key that
  // can't be checked is not taken for a missing one.
  if (have == lookup::absent) {
    auto made =
        sshKeygen({"-q", "-t", "ed25519", "-N", "", "-f", key, "-C", "holt-manager-user-ca"});
    if (!made) return fail(wrap("create user CA: ", made.error()));
  }
  // Has to come before the -y call below: ssh-keygen refuses a private key file that others can
  // read.
  HOLT_TRY(changeMode(key, 0600));
  HOLT_TRY_ASSIGN(auto havePub, lookupPath(key + ".pub"));
  if (havePub == lookup::absent) {
    auto pub = sshKeygen({"-y", "-f", key});
    if (!pub) return fail(wrap("derive user CA public key: ", pub.error()));
    HOLT_TRY(writeFile(key + ".pub", *pub, 0644));
  }
  return {};
}

Result<std::string> userCAPublicKey(const std::string& dataDir) {
  HOLT_TRY_ASSIGN(auto text, readFile(caKeyPath(dataDir) + ".pub"));
  return std::string(trimSpace(text));
}

Result<std::unique_ptr<userCA>> userCA::load(const std::string& dataDir) {
  removeSigningLeftovers(dataDir);
  std::string path = caKeyPath(dataDir);
  HOLT_TRY_ASSIGN(std::string text, readFile(path));
  auto signer = ed25519Signer::fromOpenSSHPrivateKey(text);
  // Wiped before the result is checked, so the key text is cleared on the failure path too.
  OPENSSL_cleanse(text.data(), text.size());
  if (!signer) return fail(wrap(path + ": ", signer.error()));
  return std::unique_ptr<userCA>(new userCA(std::move(*signer)));
}

Result<std::string> userCA::sign(const signRequest& req) const {
  userCertificateFields f;
  f.subjectKey = req.publicKey;
  f.serial = req.serial;
  f.keyID = req.identity;
  f.principals = {req.principal};
  // A negative time becomes 0. Cast directly, -1 would turn into the largest 64-bit value, which
  // OpenSSH reads as "forever".
  f.validAfter = static_cast<uint64_t>(std::max<int64_t>(req.validFrom, 0));
  f.validBefore = static_cast<uint64_t>(std::max<int64_t>(req.validTo, 0));
  f.extensions = req.extensions;
  f.comment = req.identity;
  auto cert = signUserCertificate(*signer_, f);
  if (!cert) return fail(wrap("sign certificate: ", cert.error()));
  return std::move(*cert);
}

}  // namespace holt::managerd
