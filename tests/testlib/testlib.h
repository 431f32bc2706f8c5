// Helpers shared by the tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/config.h"
#include "testlib/common.h"

namespace holt::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data, int mode = 0644);
// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body);
int fileMode(const std::string& path);  // permission bits, -1 if missing
bool exists(const std::string& path);
// The names in a directory that start with `prefix`, sorted ("." and ".."
// left out; a missing directory has none).
std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix);
// Every name in a directory, sorted.
std::vector<std::string> entries(const std::string& dir);
// How often `needle` occurs in `text`, overlaps included.
size_t countOf(const std::string& text, const std::string& needle);
// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long procStatusKiB(pid_t pid, const std::string& field);

// Sets (or, with nullptr, removes) an environment variable of this process
// until the object goes away, then puts the old value back.
class scopedEnv {
 public:
  scopedEnv(std::string name, const char* value);
  scopedEnv(std::string name, const std::string& value)
      : scopedEnv(std::move(name), value.c_str()) {}
  ~scopedEnv();
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// PATH with `dir` put first ("DIR:" and the present PATH).
std::string pathWithFirst(const std::string& dir);

// A directory of stand-ins for tools, to be put first on PATH. A call of
// stand-in NAME is numbered (1, 2, ...; NAME.count holds the last number n)
// and
//  - writes its arguments, each ended by NUL, to NAME.n.args;
//  - for an argument KEYWORD=FILE whose keyword the stand-in was made with,
//    copies FILE to NAME.n.KEYWORD and its permission bits to
//    NAME.n.KEYWORD.mode;
//  - runs the shell lines of NAME.n.sh, when there are any, with $log the
//    directory and $n the call number;
//  - and exits with status 0 unless those lines exit first.
class standinTools {
 public:
  void add(const std::string& name, const std::vector<std::string>& fileKeywords = {});
  // The shell lines the n-th call of `name` runs.
  void onCall(const std::string& name, int n, const std::string& script);
  // Forgets the calls of `name` and their scripts: the next call is call 1.
  void reset(const std::string& name);
  int calls(const std::string& name) const;
  std::vector<std::string> args(const std::string& name, int n) const;
  // What the n-th call kept as `what` (NAME.n.WHAT).
  std::string callFile(const std::string& name, int n, const std::string& what) const;

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  tempDir dir_;
};

// The state of a logged-in device in a home directory.
inline constexpr const char* testToken = "tok-5ecret-71e2";
inline std::string stateDir(const tempDir& home) { return home.path() + "/.holtwarden"; }
inline std::string configPath(const tempDir& home) { return stateDir(home) + "/config.json"; }
// Writes config.json under the home directory `home` as a device logged in
// to `managerURL` would have it (device "dev-1", `token`, the device key in
// the state directory, the certificates `certs`) and returns that
// configuration.
cliConfig writeLoggedInConfig(const std::string& home, const std::string& managerURL,
                              std::map<std::string, certCache> certs = {},
                              const std::string& token = testToken);
inline cliConfig writeLoggedInConfig(const tempDir& home, const std::string& managerURL,
                                     std::map<std::string, certCache> certs = {},
                                     const std::string& token = testToken) {
  return writeLoggedInConfig(home.path(), managerURL, std::move(certs), token);
}
// Writes `cfg` as config.json under the home directory `home`, the state
// directory made first if needed.
void writeConfig(const std::string& home, const cliConfig& cfg);
inline void writeConfig(const tempDir& home, const cliConfig& cfg) {
  writeConfig(home.path(), cfg);
}
// A configuration file that cannot be parsed: a command that loads it fails.
void writeBrokenConfig(const tempDir& home);

struct runResult {
  int status = -1;  // exit status; 128+N for signal N
  std::string out;
  std::string err;
};

struct runOptions {
  std::string home;                        // HOME for the child
  std::string input;                       // written to standard input
  bool closedStdin = false;                // standard input at end of file
  std::vector<std::string> pathPrefix;     // directories put first on PATH
  std::map<std::string, std::string> env;  // further variables
  int timeoutSeconds = 120;
};

// This process's environment with the options applied (HOME, PATH prefix,
// further variables), as "KEY=VALUE" strings.
std::vector<std::string> environmentFor(const runOptions& opts);
// A NULL-terminated array of pointers into `strings`, for exec and spawn.
std::vector<char*> pointers(std::vector<std::string>& strings);

// Runs `body` in a forked child that has given up root, as uid/gid 65534
// (root is not stopped by directory permissions); returns the child's exit
// status, 100 when it could not drop root.
int asUnprivileged(const std::function<int()>& body);

// Runs a program with arguments and collects its streams.
runResult run(const std::string& program, const std::vector<std::string>& args,
              const runOptions& opts = {});
// Runs the real holt binary.
runResult holt(const std::vector<std::string>& args, const runOptions& opts = {});

// One request as the fake manager received it.
struct recordedRequest {
  std::string method;
  std::string target;                          // path with query, as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int peerPort = 0;  // the client's port: one per connection
};

struct reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::string> headers;  // further "Name: value" lines
};

// An HTTP server on 127.0.0.1 at a free port. Every request is recorded and
// answered by the handler (default: 404 with an "error" member).
class fakeManager {
 public:
  using handler = std::function<reply(const recordedRequest&)>;
  fakeManager();
  ~fakeManager();
  void onRequest(handler h);
  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const;
  std::vector<recordedRequest> requests() const;
  void clear();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace holt::test
