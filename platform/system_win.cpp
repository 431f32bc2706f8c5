// Windows versions of the platform calls.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "platform/system.h"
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

UINT savedOutputCP = 0;

void restoreOutputCP() {
  if (savedOutputCP != 0) ::SetConsoleOutputCP(savedOutputCP);
}

}  // namespace

void prepareConsole() {
  // The bytes written are the bytes that arrive: no "\n" to "\r\n", and
  // whole buffers rather than the C runtime's byte-at-a-time writes to an
  // unbuffered stream, which split UTF-8 characters on a console.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IOFBF, 65536);
  // A console shows the UTF-8 text as UTF-8 while holt runs.
  UINT cp = ::GetConsoleOutputCP();
  if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    savedOutputCP = cp;
    std::atexit(restoreOutputCP);
  }
}

}  // namespace holt
