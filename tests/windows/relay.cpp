// Test tooling, never shipped: lets holt.exe, running under wine, use the
// real OpenSSH tools of the Linux machine. Copied as ssh.exe, ssh-keygen.exe
// and ssh-keyscan.exe into a directory first on PATH, it runs
// /usr/bin/NAME with the same arguments, every "X:\..." path in them turned
// into the Linux path wine maps it to, with the same three standard
// streams, and exits with the tool's exit status.
//
// A Windows process gets no usable handle for a Linux program it starts, so
// the tool runs under /bin/sh, which writes the exit status to a file that
// this program waits for.
//
// For `-F FILE` the configuration file is copied with its paths turned into
// Linux paths too (except in Match lines, whose commands are for the
// Windows command interpreter).
//
// Two more modes, not tied to a name:
//   relay --system COMMAND   runs COMMAND as OpenSSH for Windows runs a Match
//                            exec command: the C runtime's _wsystem, that is
//                            cmd.exe /c; exits with its status
//   relay --env NAME=VALUE ... -- PROGRAM ARG ...
//                            runs the Windows program with the variables set
//                            (wine sets USERPROFILE itself at every start)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring &s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring widen(const std::string &s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

void say(const std::string &text) {
  std::string line = "relay: " + text + "\n";
  DWORD w = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &w,
            nullptr);
}

// The Linux path wine maps a Windows path to (wine's own export).
std::string unixPath(const std::wstring &windowsPath) {
  using fn = char *(CDECL *)(const wchar_t *);
  static fn convert = reinterpret_cast<fn>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (convert == nullptr) {
    say("not running under wine");
    ExitProcess(125);
  }
  char *p = convert(windowsPath.c_str());
  if (p != nullptr) {
    std::string out(p);
    HeapFree(GetProcessHeap(), 0, p);
    return out;
  }
  // Wine maps only paths whose parent exists: map the parent, then append.
  size_t slash = windowsPath.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash < 3) return narrow(windowsPath);
  std::string parent = unixPath(windowsPath.substr(0, slash));
  if (!parent.ends_with("/")) parent += '/';
  return parent + narrow(windowsPath.substr(slash + 1));
}

bool isDriveStart(const std::string &s, size_t i) {
  return i + 2 < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z')) &&
         s[i + 1] == ':' && s[i + 2] == '\\' &&
         (i == 0 || !isalnum(static_cast<unsigned char>(s[i - 1])));
}

// Every "X:\..." in `s` turned into its Linux path. A path runs to a quote or
// the end; `doubled` reads "\\" as one backslash (a configuration value;
// no Windows path holds two backslashes in a row after its drive).
std::string translate(const std::string &s, bool doubled) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!isDriveStart(s, i)) {
      out += s[i++];
      continue;
    }
    size_t end = s.find_first_of("\"'", i);
    if (end == std::string::npos) end = s.size();
    std::string path = s.substr(i, end - i);
    if (doubled) {
      std::string single;
      for (size_t k = 0; k < path.size(); ++k) {
        single += path[k];
        if (path[k] == '\\' && k + 1 < path.size() && path[k + 1] == '\\') ++k;
      }
      path = single;
    }
    out += unixPath(widen(path));
    i = end;
  }
  return out;
}

std::string readAll(const std::wstring &path) {
  std::string data;
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(h);
  return data;
}

void writeAll(const std::wstring &path, const std::string &data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD w = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &w, nullptr);
  CloseHandle(h);
}

// The configuration file with its paths turned into Linux paths, Match
// lines left as they are.
std::string translateConfig(const std::string &text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    size_t first = line.find_first_not_of(" \t");
    bool match = first != std::string::npos && _strnicmp(line.c_str() + first, "match", 5) == 0;
    out += match ? line : translate(line, true);
    pos = end;
  }
  return out;
}

// A word for /bin/sh.
std::string shQuote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A command-line argument by the C runtime's rules.
void appendQuoted(std::wstring &line, const std::wstring &arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      line.append(slashes * 2 + 1, L'\\');
    else
      line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

std::wstring tempName(const wchar_t *prefix) {
  wchar_t dir[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, dir);
  wchar_t name[MAX_PATH + 1];
  GetTempFileNameW(dir, prefix, 0, name);
  return name;
}

int runLinux(const std::string &tool, std::vector<std::string> args) {
  std::vector<std::wstring> cleanup;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-F" && i + 1 < args.size()) {
      std::wstring copy = tempName(L"cfg");
      writeAll(copy, translateConfig(readAll(widen(args[i + 1]))));
      cleanup.push_back(copy);
      args[i + 1] = unixPath(copy);
      ++i;
      continue;
    }
    // holt writes "-o" values as configuration values: "\\" for "\".
    args[i] = translate(args[i], true);
  }
  // The tool's output goes to two files that are copied to this program's
  // own streams as they grow: a Linux program cannot write to a pipe that
  // a Windows program made.
  std::wstring status = tempName(L"st");
  DeleteFileW(status.c_str());
  std::wstring outFile = tempName(L"out");
  std::wstring errFile = tempName(L"err");
  cleanup.push_back(outFile);
  cleanup.push_back(errFile);
  const std::string statusUnix = unixPath(status);
  std::string script = "\"$@\" >" + shQuote(unixPath(outFile)) + " 2>" +
                       shQuote(unixPath(errFile)) + "; s=$?; echo $s >" +
                       shQuote(statusUnix + ".tmp") + " && mv " + shQuote(statusUnix + ".tmp") +
                       " " + shQuote(statusUnix);
  std::wstring line;
  appendQuoted(line, L"Z:\\bin\\sh");
  for (const std::string &a : {std::string("-c"), script, std::string("sh"), "/usr/bin/" + tool}) {
    appendQuoted(line, widen(a));
  }
  for (const auto &a : args) appendQuoted(line, widen(a));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    say("cannot start /bin/sh: error " + std::to_string(GetLastError()));
    return 125;
  }
  if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);

  struct tail {
    HANDLE from;
    HANDLE to;
  } tails[] = {
      {CreateFileW(outFile.c_str(), GENERIC_READ,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                   0, nullptr),
       GetStdHandle(STD_OUTPUT_HANDLE)},
      {CreateFileW(errFile.c_str(), GENERIC_READ,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                   0, nullptr),
       GetStdHandle(STD_ERROR_HANDLE)},
  };
  // Copies what the files gained; true when there was something.
  auto pump = [&] {
    bool any = false;
    char buf[65536];
    for (auto &t : tails) {
      DWORD n = 0;
      while (t.from != INVALID_HANDLE_VALUE && ReadFile(t.from, buf, sizeof buf, &n, nullptr) &&
             n > 0) {
        any = true;
        DWORD w = 0;
        for (DWORD off = 0; off < n && WriteFile(t.to, buf + off, n - off, &w, nullptr) && w > 0;)
          off += w;
      }
    }
    return any;
  };
  int code = 125;
  bool ended = false;
  // At most ten minutes; a tool that takes longer is a failed test.
  for (int waited = 0; waited < 60000 && !ended; ++waited) {
    if (GetFileAttributesW(status.c_str()) != INVALID_FILE_ATTRIBUTES) {
      pump();
      code = std::atoi(readAll(status).c_str());
      DeleteFileW(status.c_str());
      ended = true;
    } else if (!pump()) {
      Sleep(10);
    }
  }
  if (!ended) say("no exit status from " + tool);
  for (auto &t : tails) CloseHandle(t.from);
  for (const auto &f : cleanup) DeleteFileW(f.c_str());
  return code;
}

int runWindows(const std::vector<std::wstring> &argv, size_t from) {
  size_t i = from;
  for (; i < argv.size() && argv[i] != L"--"; ++i) {
    size_t eq = argv[i].find(L'=');
    if (eq != std::wstring::npos) {
      SetEnvironmentVariableW(argv[i].substr(0, eq).c_str(), argv[i].substr(eq + 1).c_str());
    }
  }
  if (i + 1 >= argv.size()) {
    say("usage: relay --env NAME=VALUE ... -- PROGRAM ARG ...");
    return 125;
  }
  std::wstring line;
  for (size_t k = i + 1; k < argv.size(); ++k) appendQuoted(line, argv[k]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[i + 1].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    say("cannot start " + narrow(argv[i + 1]) + ": error " + std::to_string(GetLastError()));
    return 125;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 125;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t **wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> argv(wargv, wargv + argc);
  LocalFree(wargv);

  wchar_t self[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring name(self, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) {
    name.resize(name.size() - 4);
  }

  if (argv.size() >= 3 && argv[1] == L"--system") {
    fflush(nullptr);
    return _wsystem(argv[2].c_str());
  }
  if (argv.size() >= 2 && argv[1] == L"--env") return runWindows(argv, 2);
  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(narrow(argv[i]));
  return runLinux(narrow(name), args);
}
