# The Windows build's dependencies (see cmake/mingw-w64.cmake and the
# "windows" preset). Included by the top-level CMakeLists.txt.
enable_language(RC)

include(cmake/simdjson-source.cmake)

# libgcrypt for mingw is static; the C++ runtime is linked in by -static.
find_library(HOLT_GCRYPT NAMES libgcrypt.a REQUIRED)
find_library(HOLT_GPG_ERROR NAMES libgpg-error.a REQUIRED)

target_link_libraries(holt_platform_deps INTERFACE holt_simdjson ${HOLT_GCRYPT}
  ${HOLT_GPG_ERROR} winhttp ws2_32 Threads::Threads)
# mingw's g++ 12 warns falsely (-Wrestrict) on some string concatenations
# that the Linux g++ 12 accepts.
target_compile_options(holt_platform_deps INTERFACE -Wno-restrict)
target_compile_definitions(holt_platform_deps INTERFACE UNICODE _UNICODE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00)
