// libgcrypt's entry points for the key checks of support/sshkey.cpp and the
// random identifiers the client makes, one table on every platform. Linux loads the library on
// first use, so the many commands that never look into a key do not pay for loading it; the Windows
// build links it in.
#pragma once

#include <gcrypt.h>

namespace holt {

#define HOLT_GCRYPT_FUNCTIONS(X) \
  X(gcry_check_version)          \
  X(gcry_control)                \
  X(gcry_md_hash_buffer)         \
  X(gcry_mpi_scan)               \
  X(gcry_mpi_cmp)                \
  X(gcry_mpi_release)            \
  X(_gcry_mpi_get_const)         \
  X(gcry_mpi_point_set)          \
  X(gcry_mpi_point_release)      \
  X(gcry_mpi_ec_new)             \
  X(gcry_mpi_ec_get_mpi)         \
  X(gcry_mpi_ec_curve_point)     \
  X(gcry_ctx_release)            \
  X(gcry_randomize)

struct gcryptAPI {
#define HOLT_GCRYPT_SLOT(name) decltype(&::name) name = nullptr;
  HOLT_GCRYPT_FUNCTIONS(HOLT_GCRYPT_SLOT)
#undef HOLT_GCRYPT_SLOT
};

// The table of the initialised library (version checked, no secure
// memory: only public values pass through it); nullptr when the library
// cannot be loaded. Loaded once, kept for the life of the process.
const gcryptAPI* gcrypt();

// The platform's half: fills the table; false when the library or one of
// its functions is missing.
bool loadGcrypt(gcryptAPI& api);

}  // namespace holt
