// File-system helpers with error values. Errors carry the system's wording:
// "open PATH: No such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace holt {

enum class lookup { exists, absent };

// stat(2): `absent` only for ENOENT/ENOTDIR; any other failure is an error.
Result<lookup> lookupPath(const std::string& path);

// Whole-file read. A missing file is the error "open PATH: No such file or
// directory"; use readFileIfExists to tell absence apart.
Result<std::string> readFile(const std::string& path);
// Whole-file read that returns std::nullopt-like absence as `absent=true`.
struct fileContent {
  bool absent = false;
  std::string data;
};
Result<fileContent> readFileIfExists(const std::string& path);

// Creates the directory and missing parents with `mode` (existing ones are
// left as they are).
Status makeDirs(const std::string& path, mode_t mode);

// Replaces `path` whole: writes a new temporary file beside it (created
// exclusively, mode `mode`), fsyncs, renames it over `path` and sets `mode`.
// Readers see the old or the new content, never a part of either.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes a file in place: creates it with `mode` if missing, else truncates.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

Status changeMode(const std::string& path, mode_t mode);

// Joins path elements with "/" and removes doubled separators and "."
// elements (a light filepath.Join; ".." is kept).
std::string joinPath(std::string_view a, std::string_view b);

// An argument or path holding a NUL byte cannot reach the kernel intact.
Status checkNoNUL(std::string_view what, std::string_view s);

}  // namespace holt
