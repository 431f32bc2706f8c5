# simdjson compiled in from Debian's source package of the installed
# version, fetched by scripts/simdjson-source.sh (scripts/setup.sh runs it);
# never copied into the tree. Defines the static library holt_simdjson.
set(HOLT_SIMDJSON_DIR "${PROJECT_SOURCE_DIR}/.deps/simdjson" CACHE PATH
    "Directory holding simdjson.cpp and simdjson.h")
if(NOT EXISTS "${HOLT_SIMDJSON_DIR}/simdjson.cpp")
  message(FATAL_ERROR "simdjson source not found in ${HOLT_SIMDJSON_DIR}: run scripts/simdjson-source.sh")
endif()
add_library(holt_simdjson STATIC "${HOLT_SIMDJSON_DIR}/simdjson.cpp")
target_include_directories(holt_simdjson SYSTEM PUBLIC "${HOLT_SIMDJSON_DIR}")
target_compile_options(holt_simdjson PRIVATE -w)
