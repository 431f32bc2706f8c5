#include "platform/gcrypt.h"

namespace holt {

const gcryptAPI* gcrypt() {
  static const gcryptAPI* ready = []() -> const gcryptAPI* {
    static gcryptAPI api;
    if (!loadGcrypt(api)) return nullptr;
    // libgcrypt wants its version check before any other call.
    if (api.gcry_check_version(nullptr) == nullptr) return nullptr;
    api.gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    api.gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return &api;
  }();
  return ready;
}

}  // namespace holt
