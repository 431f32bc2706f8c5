# Fails when a source of holt outside platform/ builds file-system paths on
# its own: every path goes through the platform layer (platform/fs.h), whose
# Windows side converts UTF-8 to UTF-16 and lifts the 260-character limit.
# A std::filesystem::path made from a narrow string, fopen or a file stream
# would read UTF-8 as the ANSI code page on Windows, byte by byte.
#
#   cmake -DSOURCE_DIR=... -P cmake/check-platform-paths.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/cmd/*.cpp ${SOURCE_DIR}/cmd/*.h
  ${SOURCE_DIR}/commands/*.cpp ${SOURCE_DIR}/commands/*.h
  ${SOURCE_DIR}/state/*.cpp ${SOURCE_DIR}/state/*.h
  ${SOURCE_DIR}/manager/*.cpp ${SOURCE_DIR}/manager/*.h
  ${SOURCE_DIR}/openssh/*.cpp ${SOURCE_DIR}/openssh/*.h
  ${SOURCE_DIR}/support/*.cpp ${SOURCE_DIR}/support/*.h)
set(found "")
foreach(source ${sources})
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX
    "<filesystem>|std::filesystem|[^_a-z]fopen|ifstream|ofstream|<fstream>|<dirent.h>|<windows.h>")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    string(APPEND found "  ${source}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "file-system paths built outside platform/ (use platform/fs.h):\n${found}")
endif()
