// libgcrypt loaded with dlopen on the first key check.
#include <dlfcn.h>

#include <type_traits>

#include "platform/gcrypt.h"

namespace holt {

bool loadGcrypt(gcryptAPI& api) {
  void* lib = ::dlopen("libgcrypt.so.20", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  bool complete = true;
  auto resolve = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) complete = false;
    // POSIX guarantees that a data pointer from dlsym converts to the
    // function pointer it names.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
#define HOLT_GCRYPT_RESOLVE(name) resolve(api.name, #name);
  HOLT_GCRYPT_FUNCTIONS(HOLT_GCRYPT_RESOLVE)
#undef HOLT_GCRYPT_RESOLVE
  if (!complete) api = gcryptAPI{};  // never half a table
  return complete;
}

}  // namespace holt
