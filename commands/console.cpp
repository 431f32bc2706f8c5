// `holt console [--no-browser]`: a one-time link that signs this device's
// admin person in to the manager's console in a browser. The manager
// hands it out only to a device of an admin person; it works once, within
// a minute, and is opened with the system's URL handler as `holt login`
// opens the approval page.
#include <iostream>
#include <string>

#include "commands/commands.h"
#include "manager/api.h"
#include "platform/system.h"
#include "state/config.h"
#include "support/flags.h"
#include "support/json_read.h"
#include "support/text.h"

namespace holt {

Status commandConsole(args_t args) {
  flagSet flags("console");
  bool& noBrowser = flags.Bool("no-browser", false, "do not open browser");
  HOLT_TRY(flags.parse(args));
  if (!flags.args().empty()) {
    return fail(ErrorKind::invalidInput, "usage: holt console [--no-browser]");
  }

  HOLT_TRY_ASSIGN(auto loaded, loadCLIConfig());
  HOLT_TRY_ASSIGN(auto client, newAPI(loaded.config));
  const std::string body = "{}";
  HOLT_TRY_ASSIGN(auto reply, client.send("POST", "/api/console/link", &body));
  std::string url;
  const json::field fields[] = {{"url", &url}};
  HOLT_TRY(json::readObject(reply, "console link", fields));
  if (!isWebAddress(url)) {
    return fail(ErrorKind::peerFailure, "the manager's console link is not a web address");
  }
  std::cout << "console sign-in link (it works once, within a minute):\n"
            << terminalText(url) << "\n";
  std::cout.flush();
  // A browser that fails to start is no error: the link is printed.
  if (!noBrowser) (void)openBrowser(url);
  return {};
}

}  // namespace holt
