// The manager's data directory and the storage under it.
#pragma once

#include <string>

#include "support/error.h"

namespace holt::managerd {

// Whether an error comes from a full disk: its kind, set by either database
// engine (SQLITE_FULL, SQLSTATE 53100) and by file operations (ENOSPC,
// EDQUOT).
bool isStorageFull(const Error& e);

// The data directory: created with mode 0700, or set to 0700 when it
// exists (it holds the user CA's private key and the admin token).
Status makeDataDir(const std::string& path);

}  // namespace holt::managerd
