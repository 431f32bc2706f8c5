// The user and the machine: the calls that differ per operating system.
// POSIX versions live in system_posix.cpp, Windows versions in
// system_win.cpp.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace holt {

// The user's home directory. POSIX: $HOME, else the password database;
// fails with "$HOME is not defined" when neither gives one. Windows:
// %USERPROFILE%; fails with "%userprofile% is not defined" when it is unset
// or empty.
Result<std::string> homeDir();

// The machine's host name; empty when it cannot be obtained.
std::string hostName();

// Which of `names` the machine resolves as host names (its hosts file, its
// own name, DNS with the search domains), looked up side by side; one flag
// per name, in order. A lookup that has not answered within `budget` counts
// as not resolving. Never fails: a resolver that cannot start resolves
// nothing.
std::vector<bool> resolvableHostNames(std::span<const std::string> names,
                                      std::chrono::milliseconds budget);

// The name of the user this process runs as, from the system, never from
// the environment. POSIX: the password database's entry for the real user
// id, else "uid N". Windows: GetUserNameW, else empty.
std::string osUserName();

// Starts the system's handler for `url` (xdg-open, open on macOS, rundll32
// url.dll,FileProtocolHandler on Windows) as a separate process with its
// streams on the null device and does not wait for it. Reports only whether
// it could be started.
Status openBrowser(const std::string& url);

// Reads one line from standard input: up to and including the first "\n",
// or to end of input. A read error ends the line like end of input.
std::string readLine();

// The program file this process runs, absolute (POSIX: symbolic links
// resolved), for commands that write a command line which runs holt again
// later (the renewal lines of the exported OpenSSH configuration).
Result<std::string> executablePath();

// The directory of the operating system's own OpenSSH client, which holt
// prefers to any other build on PATH: on Windows %SystemRoot%\System32\OpenSSH
// (the optional feature "OpenSSH Client"; builds such as Git for Windows' run
// `Match exec` through sh instead of cmd.exe); empty on Linux, where PATH
// decides.
std::string systemOpenSSHDirectory();

// What to do when an OpenSSH tool is not installed, as one clause: on
// Windows how to add the optional feature, on Linux the Debian package.
std::string_view openSSHInstallAdvice();

// Sets up std::cout and std::cerr once at start-up (after
// std::ios::sync_with_stdio) so that the bytes written are the bytes that
// arrive: on Windows binary mode (no "\r\n") for pipes and files, and for a
// console whole buffers written as UTF-16, so UTF-8 text shows intact;
// nothing elsewhere.
void prepareConsole();

}  // namespace holt
