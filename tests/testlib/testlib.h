// Helpers shared by the tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// The pieces of a text of NUL-terminated strings (a stand-in tool's record
// of its arguments).
std::vector<std::string> splitNUL(const std::string& s);
// How often `needle` occurs in `text`, overlaps included.
size_t countOf(const std::string& text, const std::string& needle);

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
};

struct reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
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
