// The absolute path of the running program, for commands that write a
// command line which runs holt again later (the renewal lines of the
// exported OpenSSH configuration). POSIX: exepath_posix.cpp.
#pragma once

#include <string>

#include "support/error.h"

namespace holt {

// The program file this process runs, absolute, symbolic links resolved.
Result<std::string> executablePath();

}  // namespace holt
