# Writes the version source of holt: the project version and, when the
# source tree is a git checkout and git is installed, `git describe`.
# Run at every build (cmake -P); the file is rewritten only when its text
# changes, so an unchanged tree rebuilds nothing.
#   -DSOURCE_DIR=... -DOUTPUT=... -DPROJECT_VERSION=...
set(HOLT_GIT_DESCRIBE "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" describe --tags --always --dirty
    OUTPUT_VARIABLE HOLT_GIT_DESCRIBE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_status)
  if(NOT git_status EQUAL 0)
    set(HOLT_GIT_DESCRIBE "")
  endif()
endif()
# Only characters that cannot break the C++ string literal.
string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "" HOLT_GIT_DESCRIBE "${HOLT_GIT_DESCRIBE}")
set(HOLT_PROJECT_VERSION "${PROJECT_VERSION}")
configure_file("${SOURCE_DIR}/commands/version.cpp.in" "${OUTPUT}" @ONLY)
