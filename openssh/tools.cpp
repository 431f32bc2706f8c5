// The OpenSSH client tools as this client calls them.
#include "openssh/tools.h"

#include "openssh/sshconfig.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/text.h"

namespace holt {

// Prefers the tool in the system's OpenSSH directory. When there is no such directory or the tool
// is not found in it, the lookup error is dropped and the bare name is returned, leaving the
// search to whoever uses the result.
std::string toolProgram(const std::string& tool) {
  const std::string dir = systemOpenSSHDirectory();
  if (!dir.empty()) {
    if (auto file = locateProgram(joinPath(dir, tool))) return *file;
  }
  return tool;
}

// Puts the original error between the brackets of the message, followed by the install advice. The
// argument is consumed.
Error openSSHMissing(Error notFound) {
  return wrap("the OpenSSH client is not installed (", std::move(notFound),
              "); " + std::string(openSSHInstallAdvice()));
}

// Looks the tool up without running it. toolProgram may already give a full path, which
// locateProgram then checks again; errors other than a missing program are returned as they came.
Result<std::string> locateTool(const std::string& tool) {
  auto file = locateProgram(toolProgram(tool));
  if (!file && file.error().is(ErrorKind::missingProgram)) {
    return fail(openSSHMissing(std::move(file.error())));
  }
  return file;
}

// Every tool started in this file goes through here, so callers put the plain name, such as "ssh",
// in spec.program. The spec is taken by value because that name is replaced.
processOutcome runTool(processSpec spec) {
  spec.program = toolProgram(spec.program);
  processOutcome outcome = runProcess(spec);
  // Only a process that never started gets the install message; a tool that ran and failed keeps
  // its own error. runSSH tests the returned error for ErrorKind::missingProgram, so the wrapped
  // error must still answer to that kind.
  if (!outcome.started && !outcome.status && outcome.status.error().is(ErrorKind::missingProgram)) {
    outcome.status = fail(openSSHMissing(std::move(outcome.status.error())));
  }
  return outcome;
}

// "-N" gives the passphrase on the command line, so ssh-keygen does not ask for one; both callers
// run it with a null standard input and could not answer.
std::vector<std::string> keyGenerationArgs(const std::string& key, const std::string& comment) {
  return {"-t", "ed25519", "-f", key, "-N", "", "-C", comment};
}

// "-y" reads the private key file and prints its public key on standard output, which is why
// derivePublicKey captures that stream.
std::vector<std::string> publicKeyDerivationArgs(const std::string& key) {
  return {"-y", "-f", key};
}

// "-4" limits the scan to IPv4, so a host reachable over IPv6 alone yields no keys. "-T 10" is the
// timeout in seconds.
std::vector<std::string> hostKeyScanArgs(const std::string& host, int64_t port) {
  return {"-4", "-T", "10", "-p", itoa(port), "-t", "ed25519,ecdsa,rsa", host};
}

Result<std::vector<std::string>> bootstrapSessionArgs(int64_t port,
                                                      const std::string& knownHostsFile,
                                                      const std::string& identity,
                                                      const std::string& destination,
                                                      const std::string& script) {
  // Built first because it can fail: a path that sshOption refuses ends the call before there are
  // any arguments to run.
  HOLT_TRY_ASSIGN(auto knownHosts, sshOption("UserKnownHostsFile", knownHostsFile));
  // "-tt" forces a terminal although a remote command is given, and "-x" turns X11 forwarding off.
  // With strict checking ssh does not add an unknown host key, so knownHostsFile must hold the
  // server's key beforehand.
  std::vector<std::string> args{"-tt", "-x",
                                "-p",  itoa(port),
                                "-o",  "ConnectTimeout=10",
                                "-o",  "StrictHostKeyChecking=yes",
                                "-o",  std::move(knownHosts)};
  // Without an identity, ssh chooses among its configured and default keys.
  if (!identity.empty()) {
    args.push_back("-i");
    args.push_back(identity);
  }
  // "--" ends the options, so what follows is read as destination and command even if it begins
  // with "-".
  args.push_back("--");
  args.push_back(destination);
  args.push_back(script);
  return args;
}

// The three file paths go through sshOption, so one that cannot be written fails here and runSSH
// returns before starting ssh. IdentitiesOnly keeps ssh from offering further keys held by an
// agent.
Result<std::vector<std::string>> certificateSessionArgs(const checkedServer& srv,
                                                        const std::string& knownHostsFile,
                                                        const std::string& key,
                                                        const std::string& cert, sessionForm form,
                                                        const std::vector<std::string>& words) {
  const std::string destination = srv.defaultUser() + "@" + srv.hostname();
  HOLT_TRY_ASSIGN(auto knownHosts, sshOption("UserKnownHostsFile", knownHostsFile));
  HOLT_TRY_ASSIGN(auto identity, sshOption("IdentityFile", key));
  HOLT_TRY_ASSIGN(auto certificate, sshOption("CertificateFile", cert));
  std::vector<std::string> args{
      "-p", itoa(srv.port()),      "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes",
      "-o", std::move(knownHosts), "-o", std::move(identity),  "-o", std::move(certificate)};
  // Each case adds the destination itself, after any option, so a new sessionForm needs its own
  // case or ssh gets no host. The words are used by the command form alone.
  switch (form) {
    case sessionForm::interactive:
      args.push_back("-tt");
      args.push_back("--");
      args.push_back(destination);
      break;
    case sessionForm::command:
      args.push_back("--");
      args.push_back(destination);
      // ssh joins these words with spaces for the remote shell, which splits them again: {"ls", "a
      // b"} arrives as ls a b.
      args.insert(args.end(), words.begin(), words.end());
      break;
    case sessionForm::probe:
      args.push_back("--");
      args.push_back(destination);
      // "true" does nothing and exits with 0, so a successful status means that connection and
      // login worked.
      args.push_back("true");
      break;
  }
  return args;
}

Status generateKey(const std::string& key, const std::string& comment) {
  processSpec spec{.program = "ssh-keygen",
                   .args = keyGenerationArgs(key, comment),
                   .in = streamMode::null,
                   .out = streamMode::console,
                   .err = streamMode::console};
  return runTool(spec).status;
}

// Same arguments as generateKey, but the tool's output is captured instead of shown, and only the
// status is handed back.
Status generateKeyQuietly(const std::string& key, const std::string& comment) {
  processSpec spec{.program = "ssh-keygen",
                   .args = keyGenerationArgs(key, comment),
                   .in = streamMode::null,
                   .out = streamMode::capture,
                   .err = streamMode::capture};
  return runTool(spec).status;
}

// Returns the whole outcome, since the caller needs the captured output as well as the status.
processOutcome derivePublicKey(const std::string& key) {
  processSpec spec{.program = "ssh-keygen",
                   .args = publicKeyDerivationArgs(key),
                   .in = streamMode::null,
                   .out = streamMode::capture,
                   .err = streamMode::capture};
  return runTool(spec);
}

processOutcome scanHostKeys(const std::string& host, int64_t port) {
  processSpec spec{.program = "ssh-keyscan",
                   .args = hostKeyScanArgs(host, port),
                   .in = streamMode::null,
                   .out = streamMode::capture,
                   .err = streamMode::capture};
  return runTool(spec);
}

Status runBootstrapSession(int64_t port, const std::string& knownHostsFile,
                           const std::string& identity, const std::string& destination,
                           const std::string& script, int* exitCode) {
  HOLT_TRY_ASSIGN(auto args,
                  bootstrapSessionArgs(port, knownHostsFile, identity, destination, script));
  processSpec spec{.program = "ssh",
                   .args = std::move(args),
                   .in = streamMode::console,
                   .out = streamMode::console,
                   .err = streamMode::console,
                   .ignoreInterrupts = true};
  processOutcome outcome = runTool(spec);
  // Set on success and failure alike once runTool has returned. If building the arguments fails,
  // the function has already returned and *exitCode keeps its old value.
  if (exitCode != nullptr) *exitCode = outcome.exitCode;
  return outcome.status;
}

}  // namespace holt
