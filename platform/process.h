// Starting a program by name from PATH and waiting for it. POSIX version in
// process_posix.cpp, Windows version in process_win.cpp.
//
// Each standard stream is the console (inherited), the null device, or a
// pipe captured into memory; standard error can also be tee'd: every chunk
// goes to the console first, then into memory, in arrival order. Captured
// pipes are drained concurrently until EOF before the child is reaped, so a
// chatty child never blocks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/error.h"

namespace holt {

enum class streamMode { console, null, capture, tee };

struct processSpec {
  std::string program;            // looked up in PATH
  std::vector<std::string> args;  // argv[1..]; empty arguments are kept
  // Standard input is the console or the null device (capture and tee
  // mean the null device: there is no input kept in memory to feed).
  streamMode in = streamMode::console;
  streamMode out = streamMode::console;
  streamMode err = streamMode::console;
  // While the child runs, SIGINT and SIGQUIT are ignored by this process
  // (the child gets the default handling), so Ctrl-C reaches the child. On
  // Windows a console control handler keeps this process alive on Ctrl-C
  // and Ctrl-Break while the child, on the same console, gets them.
  bool ignoreInterrupts = false;
  // Bound on captured/tee'd standard error kept in memory; 0 = unbounded.
  // When bounded, the first and the last `errLimit/2` bytes are kept, with
  // "\n…\n" between them.
  size_t errLimit = 0;
};

struct processOutcome {
  // Success for exit status 0. Otherwise "exit status N", "signal: NAME",
  // or the reason the program could not be started, e.g.
  // `exec: "ssh-keyscan": executable file not found in $PATH` (on Windows
  // "in %PATH%"; there an exit status is the 32-bit process exit code and
  // there are no signals).
  Status status;
  // The status the program exited with (0 on success); -1 when it did not
  // exit by itself (a signal) or was never started.
  int exitCode = -1;
  bool started = false;
  std::string out;  // captured standard output
  std::string err;  // captured or tee'd standard error
};

// A NUL byte in the program name or an argument fails before anything is
// started. A program not found on PATH fails with kind `missingProgram`.
processOutcome runProcess(const processSpec& spec);

// The file runProcess would start for `program`: a path as given (on
// Windows with ".exe" added when it has no extension), a bare name looked up
// in PATH. A name found nowhere fails as runProcess would, with kind
// `missingProgram`.
Result<std::string> locateProgram(const std::string& program);

// Starts a program detached from the console (all streams null) and does
// not wait for it; on POSIX the child is reaped by a double fork, on Windows
// it runs in a process group of its own with no handles inherited.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace holt
