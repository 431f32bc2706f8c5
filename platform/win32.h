// Helpers shared by the Windows files of the platform layer: UTF-8 <-> UTF-16
// at the API boundary, the handle owner, the write loop and error texts.
// Included only by *_win.cpp files.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace holt::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

// A file path for the wide-character calls: UTF-16, and when it is long
// (240 characters or more) made absolute and given the "\\?\" prefix
// (network paths "\\?\UNC\"), which lifts the 260-character limit of
// the calls that do not follow the manifest's longPathAware. Every path a
// platform file hands to the system goes through here.
std::wstring widePath(std::string_view path);

// The system's text for an error code, without the trailing period and
// line break; "error N" when the system has none.
std::string errorText(DWORD code);

// "OP PATH: TEXT" (or "OP: TEXT" without a path) for a Win32 error code.
Error sysError(std::string_view op, std::string_view path, DWORD code);

// The security descriptor, in SDDL, of a directory made private (mode
// 0700): a protected access list (nothing inherited from the parent) with
// one entry, full control for the user this process runs as, inherited by
// the files and directories made inside: "D:P(A;OICI;FA;;;SID)". Empty
// when the user's SID cannot be read.
std::wstring privateDirectorySDDL();

// Owns one handle and closes it on every way out unless released.
class handleOwner {
 public:
  handleOwner() = default;
  explicit handleOwner(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~handleOwner() { reset(); }
  handleOwner(const handleOwner&) = delete;
  handleOwner& operator=(const handleOwner&) = delete;
  handleOwner(handleOwner&& o) noexcept : h_(o.release()) {}
  handleOwner& operator=(handleOwner&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  // Closes now; 0 or the error code of CloseHandle.
  DWORD close() {
    HANDLE h = release();
    if (h != nullptr && !::CloseHandle(h)) return ::GetLastError();
    return 0;
  }

 private:
  HANDLE h_ = nullptr;
};

// Writes all of `data`, retrying short writes. 0 or an error code.
DWORD writeAll(HANDLE h, std::string_view data);

}  // namespace holt::win
