// A stand-in for the programs holt starts (ssh, ssh-keygen, ssh-keyscan,
// rundll32), copied under their names into a directory put first on PATH.
// A Windows program cannot usefully start a Linux one, so the tests under
// wine use this instead of the real tools.
//
// Every run appends a record to the file named by HOLT_STANDIN_LOG: the
// program's base name and each argument, each followed by a NUL byte, then
// "\n". Then, by its name:
//   standin args A B ...   writes each argument and a NUL byte to stdout
//   standin exit N         exits with status N
//   standin out TEXT / err TEXT   writes TEXT to stdout / stderr
//   standin chatty N       writes N bytes to stdout and to stderr, interleaved
//   standin stdin          writes the number of bytes read from stdin
//   other names            reply from HOLT_STANDIN_REPLIES: NAME.out and
//                          NAME.err are copied to stdout and stderr, NAME.exit
//                          holds the exit status; ssh-keygen with -t and -f P
//                          copies HOLT_STANDIN_KEY and its .pub to P and P.pub
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::wstring env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

void writeTo(HANDLE h, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD w = 0;
    if (!WriteFile(h, data.data() + off, static_cast<DWORD>(data.size() - off), &w, nullptr) ||
        w == 0) {
      return;
    }
    off += w;
  }
}

bool readWhole(const std::wstring& path, std::string& out) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return true;
}

void writeWhole(const std::wstring& path, const std::string& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  writeTo(h, data);
  CloseHandle(h);
}

void appendLog(const std::vector<std::wstring>& argv, const std::wstring& name) {
  std::wstring log = env(L"HOLT_STANDIN_LOG");
  if (log.empty()) return;
  std::string record = narrow(name);
  record.push_back('\0');
  for (size_t i = 1; i < argv.size(); ++i) {
    record += narrow(argv[i]);
    record.push_back('\0');
  }
  record.push_back('\n');
  HANDLE h = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  writeTo(h, record);
  CloseHandle(h);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** raw = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> argv(raw, raw + argc);
  LocalFree(raw);

  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring name = self;
  name = name.substr(name.find_last_of(L"\\/") + 1);
  if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) {
    name.resize(name.size() - 4);
  }
  appendLog(argv, name);

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (_wcsicmp(name.c_str(), L"standin") == 0) {
    std::wstring mode = argv.size() > 1 ? argv[1] : L"";
    if (mode == L"args") {
      std::string data;
      for (size_t i = 2; i < argv.size(); ++i) {
        data += narrow(argv[i]);
        data.push_back('\0');
      }
      writeTo(out, data);
    } else if (mode == L"exit" && argv.size() > 2) {
      return _wtoi(argv[2].c_str());
    } else if (mode == L"out" && argv.size() > 2) {
      writeTo(out, narrow(argv[2]));
    } else if (mode == L"err" && argv.size() > 2) {
      writeTo(err, narrow(argv[2]));
    } else if (mode == L"chatty" && argv.size() > 2) {
      size_t left = static_cast<size_t>(_wtoi(argv[2].c_str()));
      const std::string o(65536, 'o'), e(65536, 'e');
      while (left > 0) {
        size_t n = left < o.size() ? left : o.size();
        writeTo(out, o.substr(0, n));
        writeTo(err, e.substr(0, n));
        left -= n;
      }
    } else if (mode == L"stdin") {
      HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
      char buf[4096];
      DWORD n = 0;
      size_t total = 0;
      while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) total += n;
      writeTo(out, std::to_string(total));
    }
    return 0;
  }

  if (_wcsicmp(name.c_str(), L"ssh-keygen") == 0) {
    bool generate = false;
    std::wstring file;
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == L"-t") generate = true;
      if (argv[i] == L"-f" && i + 1 < argv.size()) file = argv[i + 1];
    }
    std::wstring key = env(L"HOLT_STANDIN_KEY");
    if (generate && !file.empty() && !key.empty()) {
      std::string priv, pub;
      readWhole(key, priv);
      readWhole(key + L".pub", pub);
      writeWhole(file, priv);
      writeWhole(file + L".pub", pub);
    }
  }
  std::wstring replies = env(L"HOLT_STANDIN_REPLIES");
  if (replies.empty()) return 0;
  std::wstring base = replies + L"\\" + name;
  std::string text;
  if (readWhole(base + L".out", text)) writeTo(out, text);
  text.clear();
  if (readWhole(base + L".err", text)) writeTo(err, text);
  text.clear();
  if (readWhole(base + L".exit", text)) return atoi(text.c_str());
  return 0;
}
