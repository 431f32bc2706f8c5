// Windows file helpers: wide-character calls, CREATE_NEW for exclusive
// files, MoveFileExW with write-through for whole-file replacement,
// FILE_APPEND_DATA for appends.
#include "platform/win32.h"  // windows.h before sddl.h

#include <sddl.h>

#include <optional>
#include <random>
#include <vector>

#include "platform/fs.h"

namespace holt {

using win::handleOwner;
using win::widePath;

namespace {

Status checkPath(const std::string& path) { return checkNoNUL("path", path); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// For "C:\f" this gives "C:", which alone would mean the drive's current directory.
// writeFileAtomic passes it through joinPath, which puts the separator back: "C:\.f.tmp-".
std::string dirName(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return ".";
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string randomSuffix() {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  // Four draws give four hex digits each, from their low 16 bits: 16 characters in all.
  for (int i = 0; i < 4; ++i) {
    unsigned v = rd();
    for (int j = 0; j < 4; ++j) {
      out.push_back(hex[v & 15]);
      v >>= 4;
    }
  }
  return out;
}

// Only the owner's write bit counts: 0600 and 0644 give a normal file, 0400 a read-only one.
DWORD attributesFor(modeBits mode) {
  return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Creates `prefix` + random characters with CREATE_NEW, trying other names
// while the name is taken. `name` holds the last name tried.
handleOwner createExclusive(const std::string& prefix, modeBits mode, std::string& name,
                            DWORD& err) {
  // `err` is set only when an attempt fails, so callers read it only after getting an empty
  // handle. Failures other than a taken name end the loop at once, since another name would not
  // help.
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix + randomSuffix();
    // Share mode 0 keeps others from opening or deleting the file while this handle is open.
    // Callers must close it before they rename the file or hand out its path.
    HANDLE h = ::CreateFileW(widePath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             attributesFor(mode), nullptr);
    if (h != INVALID_HANDLE_VALUE) return handleOwner(h);
    err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  return handleOwner();
}

// Wider than the test in readFileIfExists: for lookupPath, a name the system cannot accept or a
// network path it cannot find also counts as absent, while reading such a path is an error.
bool isAbsence(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_BAD_NETPATH;
}

}  // namespace

const char pathSeparator = '\\';

Result<lookup> lookupPath(const std::string& path) {
  HOLT_TRY(checkPath(path));
  if (::GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES)
    return lookup::exists;
  DWORD err = ::GetLastError();
  if (isAbsence(err)) return lookup::absent;
  return std::unexpected(win::sysError("GetFileAttributes", path, err));
}

Result<fileContent> readFileIfExists(const std::string& path) {
  HOLT_TRY(checkPath(path));
  // Sharing read, write and delete lets other processes keep using the file while it is read here.
  handleOwner h(::CreateFileW(widePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return fileContent{true, {}};
    return std::unexpected(win::sysError("open", path, err));
  }
  fileContent content;
  LARGE_INTEGER size{};
  // The size is only a hint for the reservation. The loop below reads until the end, so a file
  // that grows or shrinks meanwhile is still read to its actual end.
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    content.data.reserve(static_cast<size_t>(size.QuadPart));
  }
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      DWORD err = ::GetLastError();
      // A pipe whose writer has closed its end reports an error rather than a read of 0 bytes;
      // both mean the data is complete.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return std::unexpected(win::sysError("read", path, err));
    }
    if (n == 0) break;
    content.data.append(buf.data(), n);
  }
  return content;
}

Result<std::string> readFile(const std::string& path) {
  HOLT_TRY_ASSIGN(auto r, readFileIfExists(path));
  if (r.absent) return std::unexpected(win::sysError("open", path, ERROR_FILE_NOT_FOUND));
  return std::move(r.data);
}

// The security of a directory made private (mode 0700), from
// win::privateDirectorySDDL. No descriptor when the user's SID cannot be
// read; the directory then takes its parent's rights, as every directory
// did before.
class privateSecurity {
 public:
  privateSecurity() {
    const std::wstring sddl = win::privateDirectorySDDL();
    if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      // Null is the mark for "no descriptor" that attributes() and the destructor both test.
      descriptor_ = nullptr;
    }
  }
  ~privateSecurity() {
    // The conversion function allocates the descriptor, and LocalFree is the release it requires.
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  // A copy would hold the same descriptor and free it a second time.
  privateSecurity(const privateSecurity&) = delete;
  privateSecurity& operator=(const privateSecurity&) = delete;
  // For CreateDirectoryW; null (the parent's rights) without a descriptor.
  SECURITY_ATTRIBUTES* attributes() {
    if (descriptor_ == nullptr) return nullptr;
    // The result points into this object, so the object must outlive the CreateDirectoryW call
    // that uses it.
    attrs_ = {sizeof attrs_, descriptor_, FALSE};
    return &attrs_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

// Works from the deepest directory upwards by recursion until one exists, then creates the missing
// ones on the way back. Each missing parent gets the same `mode`, so a private directory's new
// parents are private too.
Status makeDirs(const std::string& path, modeBits mode) {
  HOLT_TRY(checkPath(path));
  const std::wstring wide = widePath(path);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return std::unexpected(win::sysError("mkdir", path, ERROR_DIRECTORY));
  }
  size_t end = path.size();
  while (end > 1 && isSeparator(path[end - 1])) --end;
  // The search starts before any trailing separators. For "C:\a\b\" it finds the one in front of
  // "b", so the parent is "C:\a"; that call finds "C:" as its own parent and stops there.
  size_t slash = path.find_last_of("/\\", end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && isSeparator(path[parentEnd - 1])) --parentEnd;
    std::string parent = path.substr(0, parentEnd);
    // A drive ("C:") or the root exists or cannot be made.
    if (!(parent.size() == 2 && parent[1] == ':')) {
      HOLT_TRY(makeDirs(parent, mode));
    }
  }
  // 0700 & 077 is 0, so the directory is private; 0755 & 077 is 055, so it takes its parent's
  // rights.
  const bool isPrivate = (mode & 077) == 0;
  std::optional<privateSecurity> security;
  if (isPrivate) security.emplace();
  if (!::CreateDirectoryW(wide.c_str(), security ? security->attributes() : nullptr)) {
    // Saved now because the attribute query below may replace the last error, and mkdir's own
    // error is the one to report.
    DWORD err = ::GetLastError();
    attrs = ::GetFileAttributesW(wide.c_str());
    // Another process may have created the directory since the first check. That counts as
    // success, and the directory keeps the rights it was given there.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return std::unexpected(win::sysError("mkdir", path, err));
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view data, modeBits mode) {
  HOLT_TRY(checkPath(path));
  // CREATE_ALWAYS empties an existing file at once, so a failed write leaves it partial;
  // writeFileAtomic avoids that. Share mode 0 makes the open fail if another process has the file
  // open.
  handleOwner h(::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              attributesFor(mode), nullptr));
  if (!h) return std::unexpected(win::sysError("open", path, ::GetLastError()));
  if (DWORD err = win::writeAll(h.get(), data); err != 0) {
    return std::unexpected(win::sysError("write", path, err));
  }
  if (DWORD err = h.close(); err != 0) return std::unexpected(win::sysError("close", path, err));
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, modeBits mode) {
  HOLT_TRY(checkPath(path));
  std::string name(".");  // appended, not "." + ...: g++ 12 warns falsely on that
  name += baseName(path);
  name += ".tmp-";
  // The temporary file goes in the target's own directory so that the final move stays on one
  // volume; MoveFileExW is not given the flag that would allow a copy across volumes.
  const std::string prefix = joinPath(dirName(path), name);
  std::string temp;
  DWORD err = 0;
  // Created with 0600 whatever `mode` says: DeleteFileW refuses read-only files, so discard could
  // not remove a read-only one. The wanted mode is set after the move.
  handleOwner h = createExclusive(prefix, 0600, temp, err);
  if (!h) return std::unexpected(win::sysError("open", temp, err));
  auto discard = [&](Error e) -> Status {
    // The handle shares nothing, so the file cannot be deleted until it is closed.
    h.reset();
    ::DeleteFileW(widePath(temp).c_str());
    return std::unexpected(std::move(e));
  };
  if (err = win::writeAll(h.get(), data); err != 0) {
    return discard(win::sysError("write", temp, err));
  }
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on incomplete data.
  if (!::FlushFileBuffers(h.get())) return discard(win::sysError("sync", temp, ::GetLastError()));
  // The move needs the temporary file closed, since the open handle does not share delete access.
  if (err = h.close(); err != 0) return discard(win::sysError("close", temp, err));
  if (!::MoveFileExW(widePath(temp).c_str(), widePath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The error is built before discard runs, so its cleanup calls cannot change the reported
    // code.
    return discard(win::sysError("rename", path, ::GetLastError()));
  }
  // By now the new content is in place, so an error from here concerns only the mode.
  return changeMode(path, mode);
}

Status appendFile(const std::string& path, std::string_view data, modeBits mode, bool* opened) {
  // Cleared before the first check, so every early return reports the file as not opened.
  if (opened != nullptr) *opened = false;
  HOLT_TRY(checkPath(path));
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  handleOwner h(::CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              attributesFor(mode), nullptr));
  if (!h) return std::unexpected(win::sysError("open", path, ::GetLastError()));
  // Set before writing, because even a failed write may have added part of the data.
  if (opened != nullptr) *opened = true;
  if (DWORD err = win::writeAll(h.get(), data); err != 0) {
    return std::unexpected(win::sysError("write", path, err));
  }
  return {};
}

Status changeMode(const std::string& path, modeBits mode) {
  HOLT_TRY(checkPath(path));
  // Only the owner's write bit has a meaning here: the read-only attribute.
  const std::wstring wide = widePath(path);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(win::sysError("chmod", path, ::GetLastError()));
  }
  // Other attributes are kept: a read-only file with the archive bit (0x21) becomes 0x20 under
  // mode 0600.
  DWORD want = (mode & 0200) != 0 ? (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})
                                  : (attrs | FILE_ATTRIBUTE_READONLY);
  // A file whose only attribute was read-only is left with 0; FILE_ATTRIBUTE_NORMAL is how Windows
  // expresses "no attributes".
  if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
  if (want != attrs && !::SetFileAttributesW(wide.c_str(), want)) {
    return std::unexpected(win::sysError("chmod", path, ::GetLastError()));
  }
  return {};
}

Result<modeBits> fileMode(const std::string& path) {
  HOLT_TRY(checkPath(path));
  DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(win::sysError("GetFileAttributes", path, ::GetLastError()));
  }
  // Not an exact inverse of changeMode: a file set to 0644 reads back as 0600.
  return (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0400u : 0600u;
}

Result<std::string> resolveLinks(const std::string& path) {
  HOLT_TRY(checkPath(path));
  return path;
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  HOLT_TRY(checkPath(dir));
  WIN32_FIND_DATAW found{};
  // The search takes a pattern, not a directory: "C:\d" becomes "C:\d\*". An empty `dir` gives
  // "*", the current directory.
  HANDLE h = ::FindFirstFileExW(widePath(joinPath(dir, "*")).c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::vector<std::string>{};
    }
    return std::unexpected(win::sysError("open", dir, err));
  }
  std::vector<std::string> names;
  DWORD err = 0;
  do {
    std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") names.push_back(win::narrow(name));
  } while (::FindNextFileW(h, &found));
  // FindNextFileW returns false both at the end and on failure, and only the last error tells them
  // apart. It must be read before FindClose can change it. On a real failure the names gathered so
  // far are dropped.
  err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(win::sysError("read", dir, err));
  return names;
}

Result<bool> removeFile(const std::string& path) {
  HOLT_TRY(checkPath(path));
  if (::DeleteFileW(widePath(path).c_str())) return true;
  DWORD err = ::GetLastError();
  // DeleteFileW's other failures, such as a file in use, are errors, so false means only that
  // nothing was there.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return std::unexpected(win::sysError("remove", path, err));
}

Result<tempFile> tempFile::create(std::string_view prefix, std::string_view data) {
  wchar_t dir[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return fail(win::sysError("GetTempPath", "", ::GetLastError()));
  // The length returned leaves out the terminator. The system's path ends in a separator, and
  // joinPath removes the doubled one: "C:\Temp\" and "x-" give "C:\Temp\x-", to which
  // createExclusive adds its random characters.
  const std::string full = joinPath(win::narrow(std::wstring_view(dir, n)), prefix);
  HOLT_TRY(checkPath(full));
  std::string name;
  DWORD err = 0;
  handleOwner h = createExclusive(full, 0600, name, err);
  if (!h) return fail(win::sysError("open", name, err));
  tempFile file(name);
  if (err = win::writeAll(h.get(), data); err != 0) return fail(win::sysError("write", name, err));
  // Closed before the path is handed out, because no other process could open the file while this
  // handle is held.
  if (err = h.close(); err != 0) return fail(win::sysError("close", name, err));
  return file;
}

tempFile::~tempFile() {
  // Moving from a tempFile empties its path, so only the object that holds the path last deletes
  // the file.
  if (!path_.empty()) ::DeleteFileW(widePath(path_).c_str());
}

}  // namespace holt
