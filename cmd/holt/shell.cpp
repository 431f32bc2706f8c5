/*
 * Looks up the first word in a fixed table and calls the handler found there with the remaining
 * words. An entry without a handler prints the usage text and succeeds, as does an empty command
 * line. An unknown name prints the usage text too, but continues as a failure. Failures go through
 * explainFailure before their text and status are used.
 */
#include "cmd/holt/shell.h"

#include <array>
#include <ostream>

#include "commands/commands.h"
#include "commands/hints.h"

namespace holt {

const std::string_view usageText =
    "holt \u2014 Holtwarden CLI\n"
    "\n"
    "Usage:\n"
    "  holt login [--server URL] [--name DEVICE]\n"
    "  holt ls [--tag TAG] [--region REGION]\n"
    "  holt find TEXT\n"
    "  holt info SERVER\n"
    "  holt add [user@]host --name NAME [--port 22] [--user USER] [--yes]\n"
    "  holt ssh SERVER [-- COMMAND ...]\n"
    "  holt remove SERVER\n"
    "  holt device ls\n"
    "  holt device revoke DEVICE_ID\n"
    "  holt sync\n"
    "  holt export ssh-config\n"
    "  holt doctor\n"
    "\n"
    "Device private keys are generated and kept under ~/.holtwarden/.";

namespace {

using handler = Status (*)(args_t);

struct command {
  std::string_view name;
  handler run;  // nullptr: print the usage text
};

// A new command needs the size raised with it: one entry too many does not compile, while a
// missing one would leave an empty name that the lookup skips. An alias is an entry of its own
// with the same handler.
constexpr std::array<command, 27> commandTable{{
    {"login", commandLogin},
    {"ls", commandList},
    {"list", commandList},
    {"find", commandFind},
    {"info", commandInfo},
    {"add", commandAdd},
    {"ssh", commandSSH},
    {"remove", commandRemove},
    {"rm", commandRemove},
    {"device", commandDevice},
    {"sync", commandSync},
    {"export", commandExport},
    {"doctor", commandDoctor},
    {"status", commandStatus},
    {"logout", commandLogout},
    {"cert", commandCert},
    {"request", commandRequest},  // beyond the usage text, like status and cert
    {"completion", commandCompletion},
    {"version", commandVersion},
    {"approve", commandApprove},
    {"refuse", commandRefuse},
    {"console", commandConsole},
    {"--version", commandVersion},
    {"help", nullptr},
    {"-h", nullptr},
    {"--help", nullptr},
    {"", nullptr},  // sentinel, never matched (see below)
}};

void printUsage(std::ostream& out) {
  out << usageText << '\n';
  out.flush();
}

}  // namespace

int runShell(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    printUsage(out);
    return 0;
  }
  const std::string& name = args[0];
  Status outcome;
  const command* found = nullptr;
  for (const auto& c : commandTable) {
    // An empty first word, as in holt "", must not reach the sentinel, whose null handler would
    // turn it into a successful usage request. It ends as an unknown command instead.
    if (!c.name.empty() && c.name == name) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    printUsage(out);
    outcome = fail("unknown command: " + name);
  } else if (found->run == nullptr) {
    printUsage(out);
  } else {
    outcome = found->run(args.subspan(1));
  }
  // Flushed before the error line is written, so that on a shared terminal the command's own
  // output comes first.
  out.flush();
  if (outcome) return 0;
  const Error final = explainFailure(std::move(outcome.error()));
  // An error names its exit status (1 unless a command chose another).
  const int status = final.exitStatus == 0 ? 1 : final.exitStatus;
  if (final.quiet) return status;
  err << "holt: " << final.text << '\n';
  err.flush();
  return status;
}

}  // namespace holt
