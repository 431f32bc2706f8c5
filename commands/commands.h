// Command handlers: one per command name (aliases share a handler). Each
// takes the words after the command name and returns success or an error;
// the command shell prints the error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace holt {

using args_t = std::span<const std::string>;

Status commandLogin(args_t args);
Status commandList(args_t args);
Status commandFind(args_t args);
Status commandInfo(args_t args);
Status commandAdd(args_t args);
Status commandSSH(args_t args);
Status commandRemove(args_t args);
Status commandDevice(args_t args);
Status commandSync(args_t args);
Status commandExport(args_t args);
Status commandDoctor(args_t args);

// Commands beyond the usage text: documented in the manual page, the README
// and the completion scripts.
Status commandStatus(args_t args);
Status commandLogout(args_t args);
Status commandCert(args_t args);
Status commandCompletion(args_t args);
Status commandVersion(args_t args);
// Commands of admin people (commands/admin.cpp).
Status commandApprove(args_t args);
Status commandRefuse(args_t args);
// `request`: temporary access asked of the manager's admins (request.cpp).
Status commandRequest(args_t args);
// Signs this admin person's device in to the manager's console in a
// browser (commands/console.cpp).
Status commandConsole(args_t args);

// Whether `url` is an http or https address: only those go to the
// system's URL handler, which would open a local file or, on Windows,
// start a program for other schemes.
bool isWebAddress(std::string_view url);

}  // namespace holt
