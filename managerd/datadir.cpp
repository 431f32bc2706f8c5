/*
 * Recognises full-disk errors by their kind, and sets the data directory's mode separately from
 * creating it, since the directory may already exist.
 */
#include "managerd/datadir.h"

#include "platform/fs.h"

namespace holt::managerd {

bool isStorageFull(const Error& e) { return e.is(ErrorKind::storageFull); }

Status makeDataDir(const std::string& path) {
  HOLT_TRY(makeDirs(path, 0700));
  return changeMode(path, 0700);
}

}  // namespace holt::managerd
