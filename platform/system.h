// The few calls that differ per operating system. POSIX versions live in
// system_posix.cpp; a Windows build supplies its own file.
#pragma once

#include <string>

#include "support/error.h"

namespace holt {

// The user's home directory: $HOME, else the password database. Fails with
// "$HOME is not defined" when neither gives one.
Result<std::string> homeDir();

// The machine's host name; empty when it cannot be obtained.
std::string hostName();

// Starts the system's handler for `url` (xdg-open, or open on macOS) as a
// separate process with its streams on the null device and does not wait
// for it. Reports only whether it could be started.
Status openBrowser(const std::string& url);

// Reads one line from standard input: up to and including the first "\n",
// or to end of input. A read error ends the line like end of input.
std::string readLine();

}  // namespace holt
