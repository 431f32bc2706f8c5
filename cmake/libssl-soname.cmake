# HOLT_LIBSSL_SONAME: the SONAME of the libssl that find_package(OpenSSL)
# found, read from the library itself. The transport loads libssl by this
# name at run time (dlopen), so the name follows the OpenSSL the build is
# configured with instead of being written into the code.
if(NOT OPENSSL_SSL_LIBRARY)
  message(FATAL_ERROR "libssl-soname.cmake needs find_package(OpenSSL) first")
endif()
find_program(HOLT_OBJDUMP NAMES objdump llvm-objdump llvm-objdump-14)
set(_holt_objdump ${CMAKE_OBJDUMP})
if(NOT _holt_objdump)
  set(_holt_objdump ${HOLT_OBJDUMP})
endif()
execute_process(COMMAND ${_holt_objdump} -p ${OPENSSL_SSL_LIBRARY}
  OUTPUT_VARIABLE _holt_ssl_dump ERROR_QUIET RESULT_VARIABLE _holt_ssl_rc)
string(REGEX MATCH "SONAME +([^\n ]+)" _holt_ssl_match "${_holt_ssl_dump}")
if(NOT _holt_ssl_rc EQUAL 0 OR NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "cannot read the SONAME of ${OPENSSL_SSL_LIBRARY} with ${_holt_objdump}")
endif()
set(HOLT_LIBSSL_SONAME ${CMAKE_MATCH_1})
message(STATUS "libssl loaded at run time as ${HOLT_LIBSSL_SONAME}")
