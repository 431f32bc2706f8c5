// The Windows process runner: CreateProcessW with a command line quoted by
// the rules of the C runtime's argument parser, the program looked up in
// PATH by us, exactly the three standard handles inherited, and one thread
// per captured pipe so both drain at once.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_parts.h"
#include "platform/win32.h"
#include "support/text.h"

namespace holt {
namespace {

using win::handleOwner;
using win::narrow;
using win::widen;

// Appends `arg` to a command line so that CommandLineToArgvW and the C
// runtime give it back unchanged: quoted when empty or holding white space
// or a quote; backslashes doubled only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // The separator depends on the line being non-empty, so the program name has to be appended
  // first, then the arguments in order.
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and one more escapes the quote itself: a\"b has one
    // backslash there, so three are written before the quote.
    if (c == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, L'\\');
  line.push_back(L'"');
}

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A dot counts only after the last separator. In C:\tools.d\ssh the dot is at 8 and the last
// backslash at 10, so there is no extension.
bool hasExtension(const std::wstring& name) {
  auto slash = name.find_last_of(L"\\/");
  auto dot = name.find_last_of(L'.');
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

// The file `name` names: a path is taken as given (".exe" added when it has
// no extension), a bare name is looked up in the directories of PATH with
// ".exe", then ".com". Empty when there is none.
std::wstring findProgram(const std::string& program) {
  const std::wstring name = widen(program);
  auto candidates = [&](const std::wstring& base) {
    std::vector<std::wstring> out;
    // A name without an extension is not tried bare, only with the suffixes. python3.11 counts as
    // having one, so it is tried as it stands, then as python3.11.exe and python3.11.com.
    if (hasExtension(base)) out.push_back(base);
    out.push_back(base + L".exe");
    out.push_back(base + L".com");
    return out;
  };
  // The colon makes a drive-relative name such as C:tool count as a path, which keeps it out of
  // the PATH search.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& c : candidates(name)) {
      if (isFile(c)) return c;
    }
    return {};
  }
  // The first call returns the size including the terminating NUL, the second the length without
  // it, so the resize drops the NUL. With PATH unset, n is 0 and the loop below finds only an
  // empty entry.
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    // Stepping past the separator also ends the loop: for "a;b", of size 3, start goes 0, 2, 4.
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // An empty entry is skipped here, whereas the POSIX search takes it as the current directory.
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    for (const auto& c : candidates(dir + name)) {
      if (isFile(c)) return c;
    }
  }
  return {};
}

Error notFound(const std::string& program) {
  // Only a bare name gets the missingProgram kind. A path that does not exist gets an ordinary
  // error with the system's text.
  if (program.find_first_of("\\/:") == std::string::npos) {
    return makeError(ErrorKind::missingProgram,
                     "exec: \"" + program + "\": executable file not found in %PATH%");
  }
  return makeError("exec: " + quote(program) + ": " + win::errorText(ERROR_FILE_NOT_FOUND));
}

// An inheritable handle on the null device.
handleOwner openNull(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return handleOwner(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                   nullptr));
}

// An inheritable copy of one of this process's standard handles; empty when
// there is none (no console).
handleOwner inheritableStd(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  // Duplicating gives an inheritable handle without changing the flag on the process's own one,
  // and lets the caller close the copy after the start while the console stays usable here.
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return handleOwner(copy);
}

struct pipePair {
  handleOwner read;   // ours, not inherited
  handleOwner write;  // the child's
};

Status openPipe(pipePair& p) {
  // CreatePipe applies these attributes to both ends, so the read end has its inherit flag cleared
  // afterwards.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return fail(win::sysError("pipe", "", ::GetLastError()));
  p.read.reset(r);
  p.write.reset(w);
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return {};
}

// While alive, Ctrl-C and Ctrl-Break leave this process running; the child,
// attached to the same console, still gets them. A handler routine rather
// than SetConsoleCtrlHandler(NULL, TRUE), which children would inherit.
BOOL WINAPI ignoreControl(DWORD) { return TRUE; }

// Handlers run from the last registered to the first until one returns TRUE, so while the guard is
// active those registered earlier do not see the event. The destructor removes the routine again.
class interruptGuard {
 public:
  explicit interruptGuard(bool active) : active_(active) {
    if (active_) ::SetConsoleCtrlHandler(ignoreControl, TRUE);
  }
  ~interruptGuard() {
    if (active_) ::SetConsoleCtrlHandler(ignoreControl, FALSE);
  }
  interruptGuard(const interruptGuard&) = delete;
  interruptGuard& operator=(const interruptGuard&) = delete;

 private:
  bool active_;
};

// The attribute list that limits inheritance to the given handles.
class handleList {
 public:
  explicit handleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    // The list's size is known only to the system: this first call is expected to fail and just
    // fills in the size.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      // A null list records the failure. runProcess then leaves out EXTENDED_STARTUPINFO_PRESENT,
      // and the destructor has nothing to delete.
      list_ = nullptr;
      return;
    }
    // An empty set adds no attribute; runProcess turns inheritance off altogether in that case.
    if (!handles_.empty() &&
        !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~handleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  handleList(const handleList&) = delete;
  handleList& operator=(const handleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  // The attribute list points at this array instead of copying it, so it must stay alive and
  // unchanged until CreateProcessW has returned.
  std::vector<HANDLE> handles_;
  // Backing memory for list_, which points into it; it must not be resized once the list is
  // initialized.
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads a pipe to its end, handing every chunk to `sink`.
template <class F>
void drain(HANDLE h, F&& sink) {
  std::string buf(65536, '\0');
  for (;;) {
    DWORD n = 0;
    // A read fails once the last write handle is closed, which is the normal end. This process
    // must therefore close its own write end first, and a descendant that inherited the handle can
    // prolong the loop. Other read errors end it the same way, unreported.
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) return;
    sink(buf.data(), static_cast<size_t>(n));
  }
}

// Called just before a start, so text buffered here reaches the console ahead of the child's
// output.
void flushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

Result<std::string> locateProgram(const std::string& program) {
  HOLT_TRY(checkArguments(program, {}));
  const std::wstring file = findProgram(program);
  if (file.empty()) return fail(notFound(program));
  return narrow(file);
}

processOutcome runProcess(const processSpec& spec) {
  // Early returns rely on the defaults: started is false and exitCode is -1 until the child has
  // run.
  processOutcome outcome;
  if (auto st = checkArguments(spec.program, spec.args); !st) {
    outcome.status = std::unexpected(st.error());
    return outcome;
  }
  const std::wstring file = findProgram(spec.program);
  if (file.empty()) {
    outcome.status = std::unexpected(notFound(spec.program));
    return outcome;
  }

  auto piped = [](streamMode m) { return m == streamMode::capture || m == streamMode::tee; };
  // Fills either `pipe` or `owned`, not both. Capture and tee on standard input fall through to
  // the null device. A console stream without a handle leaves `owned` empty and is not an error.
  auto childHandle = [&](streamMode m, DWORD which, pipePair& pipe, handleOwner& owned) -> Status {
    if (which != STD_INPUT_HANDLE && piped(m)) return openPipe(pipe);
    if (m == streamMode::console) {
      owned = inheritableStd(which);
    } else {
      owned = openNull(which != STD_INPUT_HANDLE);
      if (!owned) return fail(win::sysError("open", "NUL", ::GetLastError()));
    }
    return {};
  };
  // unusedIn only satisfies the parameter list, since standard input never gets a pipe.
  pipePair outPipe, errPipe, unusedIn;
  handleOwner in, out, err;
  if (auto st = childHandle(spec.in, STD_INPUT_HANDLE, unusedIn, in); !st) {
    outcome.status = st;
    return outcome;
  }
  if (auto st = childHandle(spec.out, STD_OUTPUT_HANDLE, outPipe, out); !st) {
    outcome.status = st;
    return outcome;
  }
  if (auto st = childHandle(spec.err, STD_ERROR_HANDLE, errPipe, err); !st) {
    outcome.status = st;
    return outcome;
  }
  HANDLE childOut = outPipe.write ? outPipe.write.get() : out.get();
  HANDLE childErr = errPipe.write ? errPipe.write.get() : err.get();

  std::vector<HANDLE> inherit;
  for (HANDLE h : {in.get(), childOut, childErr}) {
    // A stream without a handle is null and left out. If that holds for all three, the list is
    // empty and CreateProcessW is told to inherit nothing.
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  handleList attributes(inherit);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attributes.get();

  std::wstring commandLine;
  // The child sees the program name as the caller gave it in argv[0], while the resolved path goes
  // to CreateProcessW separately.
  appendQuoted(commandLine, widen(spec.program));
  for (const auto& a : spec.args) appendQuoted(commandLine, widen(a));

  flushAll();
  interruptGuard guard(spec.ignoreInterrupts);
  PROCESS_INFORMATION pi{};
  DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (attributes.get() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // CreateProcessW may write to the command line, so it needs the mutable buffer from data(). The
  // null environment and directory give the child this process's own.
  BOOL created = ::CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr,
                                  !inherit.empty(), flags, nullptr, nullptr, &si.StartupInfo, &pi);
  // Read at once, because closing the handles below could overwrite the last error.
  DWORD createErr = created ? 0 : ::GetLastError();
  // With the child holding its own copies, these must go before draining, or the reads would never
  // reach the end of the pipes.
  outPipe.write.reset();
  errPipe.write.reset();
  in.reset();
  out.reset();
  err.reset();
  if (!created) {
    outcome.status = std::unexpected(win::sysError("fork/exec", narrow(file), createErr));
    return outcome;
  }
  outcome.started = true;
  handleOwner process(pi.hProcess);
  handleOwner thread(pi.hThread);

  keptText kept(spec.errLimit);
  HANDLE consoleOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE consoleErr = ::GetStdHandle(STD_ERROR_HANDLE);
  std::thread errReader;
  if (errPipe.read) {
    // The thread uses locals by reference, so it must be joined before this function returns. A
    // failed console write only stops the tee; reading goes on, so the child does not block on a
    // full pipe.
    errReader = std::thread([&] {
      bool consoleOK = true;
      drain(errPipe.read.get(), [&](const char* data, size_t n) {
        if (spec.err == streamMode::tee && consoleOK) {
          consoleOK = win::writeAll(consoleErr, std::string_view(data, n)) == 0;
        }
        kept.append(data, n);
      });
    });
  }
  // Standard output is drained on this thread while errReader runs. Reading one pipe after the
  // other could hang: a child stuck on a full error pipe would never close its output.
  if (outPipe.read) {
    bool consoleOK = true;
    drain(outPipe.read.get(), [&](const char* data, size_t n) {
      if (spec.out == streamMode::tee && consoleOK) {
        consoleOK = win::writeAll(consoleOut, std::string_view(data, n)) == 0;
      }
      outcome.out.append(data, n);
    });
  }
  // Until this join the reader thread owns `kept`, so take() has to come after it.
  if (errReader.joinable()) errReader.join();
  outcome.err = kept.take();

  ::WaitForSingleObject(process.get(), INFINITE);
  // The code is final only after the wait; earlier the call would report STILL_ACTIVE.
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    outcome.status = std::unexpected(win::sysError("wait", spec.program, ::GetLastError()));
    return outcome;
  }
  // The cast can turn a large code negative while the message keeps it unsigned: 0xC0000005 gives
  // exitCode -1073741819 and "exit status 3221225477".
  outcome.exitCode = static_cast<int>(code);
  if (code != 0) outcome.status = fail("exit status " + std::to_string(code));
  return outcome;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  HOLT_TRY(checkArguments(program, args));
  const std::wstring file = findProgram(program);
  if (file.empty()) return std::unexpected(notFound(program));
  std::wstring commandLine;
  appendQuoted(commandLine, widen(program));
  for (const auto& a : args) appendQuoted(commandLine, widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  flushAll();
  // Success means only that the process was created; its exit code is not collected. Passing FALSE
  // keeps the child from holding this process's pipes or files open, and closing the two returned
  // handles afterwards does not end it.
  if (!::CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &si, &pi)) {
    return fail(win::sysError("fork/exec", narrow(file), ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace holt
