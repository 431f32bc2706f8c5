// libgcrypt is linked in (mingw's static library).
#include "platform/gcrypt.h"

namespace holt {

bool loadGcrypt(gcryptAPI& api) {
#define HOLT_GCRYPT_TAKE(name) api.name = &::name;
  HOLT_GCRYPT_FUNCTIONS(HOLT_GCRYPT_TAKE)
#undef HOLT_GCRYPT_TAKE
  return true;
}

}  // namespace holt
