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

}  // namespace

Status runSSH(const std::string& keyPath, const std::string& certPath,
              const std::string& knownHostsPath, const std::vector<std::string>& words,
              const checkedServer& srv, bool probe) {
  sessionForm form = probe           ? sessionForm::probe
                     : words.empty() ? sessionForm::interactive
                                     : sessionForm::command;
  auto args = certificateSessionArgs(srv, knownHostsPath, keyPath, certPath, form, words);
  if (!args) return std::unexpected(std::move(args.error()));
  processSpec spec{.program = "ssh",
                   .args = std::move(*args),
                   .in = streamMode::console,
                   .out = streamMode::console,
                   .err = streamMode::tee,
                   .ignoreInterrupts = true,
                   .errLimit = keptErrorLimit};
  processOutcome outcome = runProcess(spec);
  if (outcome.status) return {};
  Error failure = outcome.status.error();
  std::string_view kept = trimSpace(outcome.err);
  if (kept.empty()) return std::unexpected(std::move(failure));
  // Built by hand rather than through a format, so that a "%" in ssh's own
  // text is never taken for a placeholder.
  std::string text = failure.text;
  text.append(": ");
  text.append(kept);
  return std::unexpected(Error{std::move(text), std::make_shared<const Error>(std::move(failure))});
}

}  // namespace holt
