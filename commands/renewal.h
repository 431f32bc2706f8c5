// The renewal lines of `holt export ssh-config --renew`.
//
// Plain ssh reads the exported file; to keep its certificate fresh, every
// Host block gets a CertificateFile line at the certificate cache path of
// its server, and, after the block, a line
//
//   Match originalhost NAME exec "'/path/to/holt' cert 'NAME'"
//
// OpenSSH tests the names before it runs the command, so the command runs
// only for that server (`originalhost` is what the user typed; `host` would
// be the address after HostName). The command runs while the configuration
// is read, before certificates are loaded, with its output on the null
// device; a failure only makes the (empty) Match block not apply, so an
// unreachable manager never stops a connection that a still valid
// certificate can make.
//
// The command is a command line for the interpreter OpenSSH runs it with
// (platform/shell.h: the user's shell on POSIX, cmd.exe on Windows). Only
// names made of ASCII letters, digits, ".", "_", "-" and non-ASCII letters
// get one; the others are left without and reported by skipped(). Every
// "%" is written "%%" (OpenSSH expands % tokens in exec commands and in
// CertificateFile). A path that the interpreter or the configuration line
// cannot carry unchanged (on POSIX one with a quote, a backslash or a
// control character) is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manager/records.h"
#include "manager/validate.h"
#include "state/config.h"
#include "support/error.h"

namespace holt {

// Whether a server name may stand in a renewal line.
bool renewableName(std::string_view name);

class renewalWriter {
 public:
  // Fails when holt's path or the certificate directory holds a character
  // no OpenSSH configuration line can carry to the interpreter unchanged.
  static Result<renewalWriter> make(std::string holtPath, std::string certDir);

  // The lines for one exported server, appended after its block: the
  // CertificateFile of the cache path unless `alreadyListed` (the path the
  // block already names, may be empty), then the Match line when the name
  // is renewable; otherwise the name is remembered in skipped().
  std::string linesFor(const checkedServer& srv, std::string_view alreadyListed);

  // Names that got no Match line, in the order they came.
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  std::string holtCommand_;  // quoted and escaped, ready for the exec text
  std::string certDir_;
  std::vector<std::string> skipped_;
};

// The file holt export ssh-config --install writes under the home directory:
// ~/.ssh/config.d/holtwarden.
std::string exportedConfigFile(const std::string& home);

// The holt programs that the renewal lines of an exported file start, each
// once, in the order they first stand there.
std::vector<std::string> renewalPrograms(std::string_view exportedText);

// One line per name on standard error: the server got no renewal line.
void warnNotRenewed(const std::vector<std::string>& names);

}  // namespace holt
