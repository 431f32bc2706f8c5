/*
 * Converts text between UTF-8 and UTF-16, prepares long paths, words system errors, writes whole
 * buffers and describes a private directory's access list. Paths go in through widen, and system
 * messages come back through narrow. On failure writeAll returns an error code, widePath falls
 * back to the path as converted, and privateDirectorySDDL returns an empty string.
 */
#include "platform/win32.h"  // windows.h before sddl.h

#include <sddl.h>

#include <string>
#include <vector>

namespace holt::win {

std::wstring widen(std::string_view s) {
  // The conversion call treats a length of 0 as an error. Below, the first call only measures; as
  // the length is passed explicitly, n counts no terminator.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring widePath(std::string_view path) {
  std::wstring wide = widen(path);
  constexpr size_t longFrom = 240;  // CreateDirectoryW stops at 248
  if (wide.size() < longFrom || wide.starts_with(L"\\\\?\\")) return wide;
  // The "\\?\" prefix turns off the system's own path clean-up, so "..", "/" and relative parts
  // must be resolved before it is added.
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  // The measuring call counts the terminator, the filling call does not. So n is below full.size()
  // on success; otherwise the path did not fit.
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  if (full.starts_with(L"\\\\")) {
    // "\\.\" names a device and "\\?\" is there already.
    if (full.size() > 2 && (full[2] == L'.' || full[2] == L'?')) return full;
    // "\\server\share\f" becomes "\\?\UNC\server\share\f": substr(2) drops the two leading
    // backslashes.
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast here
  // and LocalFree below. IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are passed.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error sysError(std::string_view op, std::string_view path, DWORD code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text.append(path);
  }
  text += ": ";
  text += errorText(code);
  return makeError(std::move(text));
}

DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile counts in a DWORD, so larger data goes out in pieces of at most 1 GiB.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), chunk, &wrote, nullptr)) return ::GetLastError();
    // A success that wrote nothing would otherwise repeat this loop forever.
    if (wrote == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(wrote);
  }
  return 0;
}

std::wstring privateDirectorySDDL() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  handleOwner owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  // The SID that user points to lies inside buf, so buf must live until the SID is converted.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &sid)) return {};
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  return sddl;
}

}  // namespace holt::win
