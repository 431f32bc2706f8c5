// `doctor`: checks the configuration, the device key, the OpenSSH tools,
// the manager and the inventory in that order, one line per passed check,
// and stops at the first failure.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/renewal.h"
#include "commands/wait_notice.h"
#include "manager/api.h"
#include "manager/escape.h"
#include "manager/records.h"
#include "openssh/tools.h"
#include "state/config.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/text.h"

namespace holt {
namespace {

void printLine(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

// Only existence counts: a directory passes, content and mode are not
// looked at. An empty path is absent.
Status checkPrivateKey(const std::string& path) {
  auto found = lookupPath(path);
  if (!found) return fail(wrap("设备私钥不可用: ", std::move(found.error())));
  if (*found == lookup::absent) {
    Error absent = path.empty() ? makeError(std::string("stat : ") + std::strerror(ENOENT))
                                : sysError("stat", path, ENOENT);
    return fail(wrap("设备私钥不可用: ", std::move(absent)));
  }
  return {};
}

// A warning on standard error for each holt that the renewal lines of the
// exported configuration start and that is no longer there (holt moved or
// removed): plain ssh then stops renewing its certificates, silently.
void warnStaleRenewal() {
  auto home = homeDir();
  if (!home) return;
  const std::string file = exportedConfigFile(*home);
  auto text = readFileIfExists(file);
  if (!text || text->absent) return;
  for (const auto& program : renewalPrograms(text->data)) {
    if (lookupPath(program).value_or(lookup::exists) != lookup::absent) continue;
    std::cerr << "warning: the renewal lines in " << terminalText(file) << " start "
              << terminalText(program)
              << ", which is no longer there, so plain ssh does not renew certificates; run holt "
                 "export ssh-config --renew again\n"
              << std::flush;
  }
}

}  // namespace

Status commandDoctor(args_t) {
  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  const cliConfig& cfg = loaded.config;
  printLine("本地配置: " + cfg.ManagerURL);

  HOLT_TRY(checkPrivateKey(cfg.PrivateKey));
  printLine("设备私钥: OK");

  // The OpenSSH tools holt starts, each with the file that runs.
  for (const char* tool : {"ssh", "ssh-keygen", "ssh-keyscan"}) {
    HOLT_TRY_ASSIGN(auto file, locateTool(tool));
    printLine(std::string(tool) + ": " + file);
  }

  warnStaleRenewal();

  HOLT_TRY_ASSIGN(auto client, newAPI(cfg));
  jsonObject status;
  Status answered;
  {
    waitNotice waiting("waiting for the manager at " + terminalText(cfg.ManagerURL) +
                       " (up to 30 s)");
    answered = client.request("GET", endpoint::status, nullptr, &status);
  }
  if (!answered) return answered;
  printLine("Control Plane: OK");

  std::vector<server> servers;
  HOLT_TRY(client.request("GET", endpoint::servers, nullptr, &servers));
  printLine("服务器清单: " + itoa(static_cast<int64_t>(servers.size())) + " 台");
  return {};
}

}  // namespace holt
