/*
 * Lets the tests work with UTF-8 strings while the Windows calls underneath get wide ones, and
 * fakes the outside world for the program under test. A standins object fills its own temporary
 * directory with renamed copies of one program, points PATH and two variables at it, and later
 * parses the log those copies append to. Environment changes affect the whole process, and a child
 * gets its copy when it starts, so they must be in place before then. The scripted server handles
 * connections one after another on its own thread and shares the list of requests with the test
 * under a spin lock.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "winlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

namespace holt::wintest {

namespace {

// The first call measures and the second fills. Passing the length keeps a terminator out of the
// count: the three bytes of 三 become one wide character. Empty input returns early because the API
// treats a length of 0 as an error.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// A path for the wide-character calls; a long one (the tests make paths of
// 300 characters) in the "\\?\" form, which lifts the 260-character limit.
std::wstring winPath(const std::string& s) {
  std::wstring w = widen(s);
  // Switching at 240 leaves room for the `\*` that entries() appends and for CreateDirectoryW,
  // whose own limit is 248. Paths that already begin with two backslashes pass unchanged.
  if (w.size() < 240 || w.starts_with(L"\\\\")) return w;
  // Windows does not normalise a path in the `\\?\` form, so slashes must be turned here, and a
  // long path must be absolute and without `..` parts.
  std::replace(w.begin(), w.end(), L'/', L'\\');
  return L"\\\\?\\" + w;
}

// Works depth first, because RemoveDirectoryW takes only an empty directory. Errors are ignored,
// so whatever cannot be deleted stays behind with its parents.
void removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        removeTree(path);
      } else {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

// The measuring call counts the closing NUL and the second does not, so resize drops it. When the
// variable is unset, value is left untouched.
bool getEnv(const std::string& name, std::string& value) {
  std::wstring wide = widen(name);
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return false;
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(wide.c_str(), v.data(), n));
  value = narrow(v);
  return true;
}

}  // namespace

std::string programDir() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  return narrow(path.substr(0, path.find_last_of(L"\\/")));
}

std::string holtExe() { return programDir() + "\\..\\..\\holt.exe"; }

std::string relayExe() { return programDir() + "\\relay.exe"; }

tempDir::tempDir() {
  wchar_t base[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, base);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "holt test " + std::to_string(rd() % 1000000) + " 测试";
    // GetTempPathW ends its result with a backslash, so the name follows directly.
    path_ = narrow(base) + name;
    // Creation fails if the name is taken, so success means the directory is new; otherwise
    // another random number is tried.
    if (CreateDirectoryW(widen(path_).c_str(), nullptr)) return;
  }
  ADD_FAILURE() << "cannot create a temporary directory";
}

tempDir::~tempDir() {
  std::wstring w = widen(path_);
  // The prefix is added whatever the length of path_, since files further down may pass the limit
  // even when the directory itself does not.
  removeTree(w.starts_with(L"\\\\") ? w : L"\\\\?\\" + w);
}

std::string readFile(const std::string& path) {
  std::string out;
  HANDLE h = CreateFileW(winPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

void writeFile(const std::string& path, const std::string& data) {
  HANDLE h =
      CreateFileW(winPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // A failed ASSERT returns from this function alone; the calling test goes on.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD w = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &w, nullptr);
  CloseHandle(h);
}

bool exists(const std::string& path) {
  return GetFileAttributesW(winPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void makeDir(const std::string& path) {
  EXPECT_TRUE(CreateDirectoryW(winPath(path).c_str(), nullptr)) << path;
}

void copyFile(const std::string& from, const std::string& to) {
  EXPECT_TRUE(CopyFileW(winPath(from).c_str(), winPath(to).c_str(), FALSE)) << from << " " << to;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW((winPath(dir) + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") out.push_back(narrow(name));
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An entry of the form `NAME=` removes the variable, so nullptr and an empty string have the same
// effect.
void setEnv(const std::string& name, const char* value) {
  // _wputenv changes the C runtime's copy and the process environment.
  std::wstring entry = widen(name) + L"=" + (value != nullptr ? widen(value) : std::wstring());
  _wputenv(entry.c_str());
}

// The old value must be read before the new one is set. Nested scopes on one name unwind correctly
// because they are destroyed in reverse order.
scopedEnv::scopedEnv(const std::string& name, const char* value) : name_(name) {
  had_ = getEnv(name, old_);
  setEnv(name, value);
}

scopedEnv::~scopedEnv() { setEnv(name_, had_ ? old_.c_str() : nullptr); }

// log_ and replies_ save the earlier values here, so the plain setEnv calls below are undone by
// their destructors. dir_ is declared before them and so is removed after they are restored.
standins::standins(const std::vector<std::string>& names)
    : log_("HOLT_STANDIN_LOG", nullptr), replies_("HOLT_STANDIN_REPLIES", nullptr) {
  const std::string source = programDir() + "\\standin.exe";
  for (const auto& n : names) {
    EXPECT_TRUE(CopyFileW(widen(source).c_str(), widen(dir_.file(n + ".exe")).c_str(), FALSE)) << n;
  }
  CreateDirectoryW(widen(replies()).c_str(), nullptr);
  getEnv("PATH", oldPath_);
  setEnv("PATH", (dir_.path() + ";" + oldPath_).c_str());
  setEnv("HOLT_STANDIN_LOG", log().c_str());
  setEnv("HOLT_STANDIN_REPLIES", replies().c_str());
}

standins::~standins() { setEnv("PATH", oldPath_.c_str()); }

void standins::reply(const std::string& name, const std::string& out, const std::string& err,
                     int exit) {
  writeFile(replies() + "\\" + name + ".out", out);
  writeFile(replies() + "\\" + name + ".err", err);
  writeFile(replies() + "\\" + name + ".exit", std::to_string(exit));
}

// A record of `ssh`, NUL, `-V`, NUL and a newline becomes {"ssh", "-V"}. The newline is looked for
// only where a field begins, so one in the middle of an argument stays part of it.
std::vector<std::vector<std::string>> standins::calls() const {
  std::vector<std::vector<std::string>> out;
  const std::string text = readFile(log());
  std::vector<std::string> record;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      out.push_back(std::move(record));
      record.clear();
      ++i;
      continue;
    }
    size_t nul = text.find('\0', i);
    // A tail without its NUL is an incomplete record and is dropped.
    if (nul == std::string::npos) break;
    record.push_back(text.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}

// headers must end every line with CRLF, as Content-Length follows directly. The length is in
// bytes, not characters.
std::string rawReply(const std::string& status, const std::string& body,
                     const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

scriptedServer::scriptedServer(handler h) : handler_(std::move(h)) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back for url().
  addr.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(s, 16);
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = s;
  // Started last, since serve() uses listener_ at once. Clients can already connect, because
  // listen() has run.
  thread_ = std::thread([this] { serve(); });
}

// Closing the listener wakes a blocked accept(), and stop_ ends the loop if a request is being
// served. join() waits for that request, so a handler must not block forever.
scriptedServer::~scriptedServer() {
  stop_ = true;
  closesocket(static_cast<SOCKET>(listener_));
  thread_.join();
}

std::vector<std::string> scriptedServer::requests() const {
  while (lock_.test_and_set()) {
  }
  auto copy = requests_;
  lock_.clear();
  return copy;
}

void scriptedServer::serve() {
  std::vector<SOCKET> stalled;
  while (!stop_) {
    SOCKET c = accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
    if (c == INVALID_SOCKET) break;
    // The request: headers, then as many body bytes as Content-Length says.
    std::string req;
    char buf[65536];
    size_t want = std::string::npos;
    while (want == std::string::npos || req.size() < want) {
      int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      // Not HTTP (a TLS handshake, say): answer at once.
      if (req[0] < 'A' || req[0] > 'Z') break;
      size_t end = req.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        std::string lower = req.substr(0, end);
        for (auto& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
        // The total is the header end, 4 bytes for the blank line and the body length: headers
        // ending at 50 with a length of 12 give 66. Without a Content-Length the body counts as
        // empty.
        want = end + 4 + length;
      }
    }
    while (lock_.test_and_set()) {
    }
    requests_.push_back(req);
    lock_.clear();
    // Runs on the server thread after the lock is released, so a handler may call requests()
    // without spinning forever and finds its own request there.
    scriptedReply r = handler_(req);
    size_t off = 0;
    while (off < r.bytes.size()) {
      int n = send(c, r.bytes.data() + off, static_cast<int>(r.bytes.size() - off), 0);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Any bytes given are still sent; the socket is then kept open until the loop ends.
    if (r.stall) {
      stalled.push_back(c);
      continue;
    }
    shutdown(c, SD_SEND);
    closesocket(c);
  }
  for (SOCKET c : stalled) closesocket(c);
}

}  // namespace holt::wintest
