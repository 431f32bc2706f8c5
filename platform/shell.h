// Command lines for the command interpreter that OpenSSH's `Match exec`
// hands its command to, so an exported OpenSSH configuration can run holt
// again (the renewal lines of `holt export ssh-config --renew`).
//
// POSIX: OpenSSH runs the command with `$SHELL -c`, standard input and
// output on the null device. A program is one word in single quotes, read
// alike by sh, bash, zsh and fish.
//
// Windows: OpenSSH for Windows hands the command to the C runtime's
// `_wsystem`, that is `cmd.exe /c COMMAND`, with ssh's own standard streams.
// cmd.exe ends a program's name at the first space and the configuration
// line cannot carry a double quote, so the program is started from its own
// directory: `cd /d DIR&& .\NAME.exe` (`cd` takes the rest of its words as
// one path, spaces included), with cmd.exe's special characters behind a
// caret. The command's input and output go to NUL, as on POSIX, so ssh's
// own streams (an scp or sftp session) never see them.
//
// Neither form escapes "%": OpenSSH expands % tokens in the whole command,
// which the caller takes care of.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace holt {

// The command that starts `program` (an absolute path). Fails when the path
// holds a character the interpreter or the configuration line cannot carry
// unchanged: on POSIX a control character, a quote or a backslash; on
// Windows a control character, a double quote, "%", "!", ",", ";", "=", a
// name beginning with an apostrophe ("\'"), a doubled backslash (a network
// path), a path without a drive letter or a program name with a space (an
// apostrophe elsewhere is carried as it is).
Result<std::string> shellProgram(std::string_view program);

// The program that a command beginning as shellProgram writes one starts,
// as the interpreter reads the path back; nothing for any other command.
std::optional<std::string> shellProgramOf(std::string_view command);

// One argument made of letters, digits, ".", "_" and "-" only (the caller
// checks), as written after the program: POSIX in single quotes, Windows
// as it is.
std::string shellPlainWord(std::string_view word);

// What ends the command: nothing on POSIX (OpenSSH already discards the
// output), " <NUL >NUL" on Windows.
std::string_view shellQuietEnd();

}  // namespace holt
