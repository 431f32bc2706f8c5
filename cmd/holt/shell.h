// The command shell: command table, usage text, dispatch, and the one place
// where an error becomes the line "holt: TEXT" and exit status 1 (or the
// status the error carries, see Error::exitStatus; a quiet error ends with
// that status and prints no line). Before it is printed, the error gets the
// next step for the user where its kind tells one (commands/hints.h).
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace holt {

extern const std::string_view usageText;  // 17 lines, no final newline

// Runs one invocation; `args` are the words after the program name.
// Returns the process exit status.
int runShell(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace holt
