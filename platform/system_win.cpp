// Windows versions of the platform calls.
#include <fcntl.h>
#include <io.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_parts.h"
#include "platform/win32.h"

namespace holt {

Result<std::string> homeDir() {
  const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
  if (profile == nullptr || *profile == L'\0') return fail("%userprofile% is not defined");
  return win::narrow(profile);
}

std::string hostName() {
  wchar_t buf[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
  return win::narrow(std::wstring_view(buf, size));
}

bool resolvesAsHost(const std::string& name) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* result = nullptr;
  const bool ok = ::GetAddrInfoW(win::widen(name).c_str(), nullptr, &hints, &result) == 0;
  if (result != nullptr) ::FreeAddrInfoW(result);
  return ok;
}

Status openBrowser(const std::string& url) {
  return startDetached("rundll32", {"url.dll,FileProtocolHandler", url});
}

std::string readLine() {
  // One byte at a time: whatever follows the line stays unread for the
  // processes that inherit standard input later.
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

namespace {

// A stream buffer for a console: text is kept until a flush (or 64 KiB)
// and then written whole with WriteConsoleW, so multi-byte UTF-8
// characters are never split between writes and the console's code page
// does not matter. An incomplete character at the end waits for the rest.
class consoleBuffer : public std::streambuf {
 public:
  explicit consoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    if (pending_.size() >= 65536) flushComplete();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    if (pending_.size() >= 65536) flushComplete();
    return n;
  }
  int sync() override { return flushComplete() ? 0 : -1; }

 private:
  // Writes everything up to a trailing incomplete UTF-8 sequence.
  bool flushComplete() {
    size_t end = pending_.size();
    size_t i = end;  // step back over continuation bytes (at most 3)
    while (i > 0 && end - i < 3 && (static_cast<unsigned char>(pending_[i - 1]) & 0xC0) == 0x80) {
      --i;
    }
    if (i > 0) {
      auto lead = static_cast<unsigned char>(pending_[i - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (lead >= 0xC0 && end - (i - 1) < need) end = i - 1;
    }
    if (end == 0) return true;
    std::wstring wide = win::widen(std::string_view(pending_.data(), end));
    pending_.erase(0, end);
    const wchar_t* p = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD wrote = 0;
      DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
      if (!::WriteConsoleW(console_, p, chunk, &wrote, nullptr) || wrote == 0) return false;
      p += wrote;
      left -= wrote;
    }
    return true;
  }

  HANDLE console_;
  std::string pending_;
};

// Puts a console buffer under `stream` when `which` is a console.
void useConsoleBuffer(std::ostream& stream, DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return;
  // Never freed: the streams are flushed after static objects are gone.
  stream.rdbuf(new consoleBuffer(h));
}

}  // namespace

void prepareConsole() {
  // The bytes written are the bytes that arrive: no "\n" to "\r\n" on
  // pipes and files. A console gets whole buffers of UTF-16 instead, so it
  // shows UTF-8 text intact whatever its code page.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  useConsoleBuffer(std::cout, STD_OUTPUT_HANDLE);
  useConsoleBuffer(std::cerr, STD_ERROR_HANDLE);
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::sysError("GetModuleFileNameW", "", ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string systemOpenSSHDirectory() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return win::narrow(std::wstring(dir, n)) + "\\OpenSSH";
}

std::string_view openSSHInstallAdvice() {
  return "add the optional feature \"OpenSSH Client\" of Windows: in Settings → System → "
         "Optional features, or in PowerShell run as administrator: "
         "Add-WindowsCapability -Online -Name OpenSSH.Client~~~~0.0.1.0";
}

}  // namespace holt
