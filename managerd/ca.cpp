#include "managerd/ca.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    Error e = wrap("ssh-keygen: %w", outcome.status.error());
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

}  // namespace

Status ensureUserCA(const std::string& dataDir) {
  std::string key = caKeyPath(dataDir);
  auto have = lookupPath(key);
  if (!have) return fail(have.error());
  if (*have == lookup::absent) {
    auto made = sshKeygen({"-q", "-t", "ed25519", "-N", "", "-f", key, "-C",
                           "holt-manager-user-ca"});
    if (!made) return fail(wrap("create user CA: %w", made.error()));
  }
  if (auto s = changeMode(key, 0600); !s) return fail(s.error());
  auto havePub = lookupPath(key + ".pub");
  if (!havePub) return fail(havePub.error());
  if (*havePub == lookup::absent) {
    auto pub = sshKeygen({"-y", "-f", key});
    if (!pub) return fail(wrap("derive user CA public key: %w", pub.error()));
    if (auto s = writeFile(key + ".pub", *pub, 0644); !s) return fail(s.error());
  }
  return {};
}

Result<std::string> userCAPublicKey(const std::string& dataDir) {
  auto text = readFile(caKeyPath(dataDir) + ".pub");
  if (!text) return fail(text.error());
  return std::string(trimSpace(*text));
}

Result<std::string> signUserKey(const std::string& dataDir, const signRequest& req) {
  scratchDir dir;
  if (auto s = dir.create(dataDir); !s) return fail(s.error());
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
      "-z", std::to_string(req.serial)};
  if (!req.permitPTY) {
    args.push_back("-O");
    args.push_back("no-pty");
  }
  args.push_back(keyFile);
  auto signedOut = sshKeygen(args);
  if (!signedOut) return fail(wrap("sign certificate: %w", signedOut.error()));
  auto cert = readFile(certFile);
  if (!cert) return fail(wrap("sign certificate: %w", cert.error()));
  return std::move(*cert);
}

}  // namespace holt::managerd
