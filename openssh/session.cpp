// The certificate session runner.
#include "openssh/session.h"

#include <memory>

#include "platform/process.h"
#include "openssh/tools.h"
#include "support/text.h"

namespace holt {
namespace {

// Bound on the kept copy of ssh's standard error. Head and tail are kept,
// so a refused terminal reported last is still found after a long log.
constexpr size_t keptErrorLimit = 64 * 1024;

// What ssh's own messages say about why it could not run the session. They
// are ssh's, not ours, so they are read here, once, and turned into a kind.
ErrorKind sshFailureKind(std::string_view text) {
  auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  // A host key that differs from every pinned line, or a key type of
  // which no line is pinned: both end with this line under strict checking.
  if (has("Host key verification failed") || has("HOST IDENTIFICATION HAS CHANGED")) {
    return ErrorKind::conflict;
  }
  if (has("Permission denied")) return ErrorKind::forbidden;
  if (has("timed out")) return ErrorKind::timeout;
  if (has("Connection refused") || has("Could not resolve hostname") || has("No route to host") ||
      has("Network is unreachable") || has("Connection closed by") || has("Connection reset by")) {
    return ErrorKind::unreachable;
  }
  return ErrorKind::other;
}

}  // namespace

Status runSSH(const std::string& keyPath, const std::string& certPath,
              const std::string& knownHostsPath, const std::vector<std::string>& words,
              const checkedServer& srv, bool probe) {
  sessionForm form = probe           ? sessionForm::probe
                     : words.empty() ? sessionForm::interactive
                                     : sessionForm::command;
  HOLT_TRY_ASSIGN(auto args,
                  certificateSessionArgs(srv, knownHostsPath, keyPath, certPath, form, words));
  processSpec spec{.program = "ssh",
                   .args = std::move(args),
                   .in = streamMode::console,
                   .out = streamMode::console,
                   .err = streamMode::tee,
                   .ignoreInterrupts = true,
                   .errLimit = keptErrorLimit};
  processOutcome outcome = runTool(std::move(spec));
  if (outcome.status) return {};
  Error failure = outcome.status.error();
  // No ssh to run: the error that names the OpenSSH client, exit status 1.
  if (failure.is(ErrorKind::missingProgram)) return std::unexpected(std::move(failure));
  std::string_view kept = trimSpace(outcome.err);
  const bool sessionEnded = outcome.exitCode > 0 && outcome.exitCode != sshOwnFailure;
  const ErrorKind kind = sessionEnded ? ErrorKind::other : sshFailureKind(kept);
  const int exitStatus = sessionEnded ? outcome.exitCode : sshOwnFailure;
  if (kept.empty()) {
    failure.kind = kind;
    failure.exitStatus = exitStatus;
    failure.quiet = sessionEnded;
    return std::unexpected(std::move(failure));
  }
  // Built by hand rather than through a format, so that a "%" in ssh's own
  // text is never taken for a placeholder.
  std::string text = failure.text;
  text.append(": ");
  text.append(kept);
  Error e{std::move(text), std::make_shared<const Error>(std::move(failure))};
  e.kind = kind;
  e.exitStatus = exitStatus;
  // The remote side ended with its own status; what it had to say is on
  // the console already.
  e.quiet = sessionEnded;
  return std::unexpected(std::move(e));
}

}  // namespace holt
