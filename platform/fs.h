// File-system helpers with error values. Errors carry the system's wording:
// "open PATH: No such file or directory".
//
// Modes are POSIX permission bits. Windows has no such bits: there files
// take the access rights of their directory (the user's profile is private
// to the user) and a mode only decides whether the file is read-only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace holt {

using modeBits = unsigned;

// The platform's path separator: '/', or '\' on Windows (which also
// accepts '/').
extern const char pathSeparator;

enum class lookup { exists, absent };

// Existence of `path`: `absent` only when the path or one of its parents
// does not exist; any other failure is an error.
Result<lookup> lookupPath(const std::string& path);

// Whole-file read. A missing file is the error "open PATH: No such file or
// directory"; use readFileIfExists to tell absence apart.
Result<std::string> readFile(const std::string& path);
// Whole-file read that returns absence as `absent=true`.
struct fileContent {
  bool absent = false;
  std::string data;
};
Result<fileContent> readFileIfExists(const std::string& path);

// Creates the directory and missing parents with `mode` (existing ones are
// left as they are). On Windows a mode that gives the group and others
// nothing (0700) makes each directory created with an access list that
// admits the current user alone, inherited by everything made inside.
Status makeDirs(const std::string& path, modeBits mode);

// Replaces `path` whole: writes a new temporary file beside it (created
// exclusively, mode `mode`), syncs it and renames it over `path`. Readers
// see the old or the new content, never a part of either.
Status writeFileAtomic(const std::string& path, std::string_view data, modeBits mode);

// Writes a file in place: creates it with `mode` if missing, else truncates.
Status writeFile(const std::string& path, std::string_view data, modeBits mode);

// Appends `data` with one write to the end of `path`, created with `mode`
// when missing; the file is opened append-only, so concurrent writers never
// overwrite each other. `opened` tells whether the file was opened, so a
// caller knows it may have changed even when the result is a failure.
Status appendFile(const std::string& path, std::string_view data, modeBits mode,
                  bool* opened = nullptr);

Status changeMode(const std::string& path, modeBits mode);

// The permission bits of an existing file, links followed. Windows: 0400
// for a read-only file, else 0600.
Result<modeBits> fileMode(const std::string& path);

// The file a write through `path` reaches: symbolic links resolved, so a
// whole-file replacement keeps a linked file a link. A path that does not
// exist comes back as it is; a link to a file that does not exist yet (a
// dangling link) comes back as the path of that file. Windows: the path as
// it is.
Result<std::string> resolveLinks(const std::string& path);

// The names in directory `dir` ("." and ".." left out), in no particular
// order; empty when the directory does not exist.
Result<std::vector<std::string>> listDir(const std::string& dir);

// Removes the file `path`: true when it was removed, false when it did not
// exist.
Result<bool> removeFile(const std::string& path);

// A file of its own in the system's temporary directory, created
// exclusively (owner-only) with the given content and removed when the
// object goes.
class tempFile {
 public:
  // The name is `prefix` followed by random characters.
  static Result<tempFile> create(std::string_view prefix, std::string_view data);

  tempFile(tempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  tempFile& operator=(tempFile&&) = delete;
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile();

  const std::string& path() const { return path_; }

 private:
  explicit tempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Joins path elements with the platform's separator and removes doubled
// separators and "." elements (a light filepath.Join; ".." is kept).
std::string joinPath(std::string_view a, std::string_view b);

// An argument or path holding a NUL byte cannot reach the system intact.
Status checkNoNUL(std::string_view what, std::string_view s);

}  // namespace holt
