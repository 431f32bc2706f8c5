// Real parts for the end-to-end tests: a disposable sshd on loopback in
// private mount and pid namespaces, a running holt-manager, and a child
// process whose output can be watched while it runs.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testlib/testlib.h"

namespace holt::test {

// A child process started with standard input at end of file and both
// output streams read into memory by a thread of its own, so a test can
// wait for a line while the child goes on. The child leads its own process
// group; whatever is still running when the object goes away is killed.
class childProcess {
 public:
  childProcess() = default;
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  // Starts the program (searched on PATH) with the home, PATH prefix and
  // variables of opts (its input and timeout are not used). Returns an
  // error text, empty on success.
  std::string start(const std::string& program, const std::vector<std::string>& args,
                    const runOptions& opts = {});

  // Waits until test(standard output so far) holds, the output ends or the
  // time is up; returns whether it held.
  bool waitForOutput(const std::function<bool(const std::string&)>& test, int timeoutSeconds);

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Waits for the end, killing the process group once the time is up, and
  // returns the status and everything read.
  runResult wait(int timeoutSeconds);

 private:
  void readLoop(int outFd, int errFd);

  pid_t pid_ = -1;
  pid_t group_ = -1;
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
  bool killed_ = false;
  std::thread reader_;
};

// Every holt-manager the helpers below start reads the configuration file
// that the options name (HOLT_MANAGER_CONFIG in runOptions::env, or
// --config among the arguments), else an empty one: a configuration file
// installed on the machine changes nothing.
inline constexpr const char* managerConfigVariable = "HOLT_MANAGER_CONFIG";
runOptions withOwnManagerConfig(runOptions opts);

// Runs the real holt-manager once to its end, as an admin command runs.
runResult runManager(const std::vector<std::string>& args, const runOptions& opts = {});

// The arguments of `holt-manager serve --data DATA --listen 127.0.0.1:0`
// with `extra` after them (a later --listen wins).
std::vector<std::string> serveArgs(const std::string& dataDir,
                                   const std::vector<std::string>& extra = {});

// The real holt-manager running, watched until its first line names the
// address it listens on. A stop, or the object going away while it runs,
// sends SIGTERM and waits; an end other than status 0 without a sanitizer
// report fails the current test. It can be started again once stopped.
class managerProcess {
 public:
  managerProcess() = default;
  ~managerProcess();
  managerProcess(const managerProcess&) = delete;
  managerProcess& operator=(const managerProcess&) = delete;

  // Starts `holt-manager ARGS` with the home, PATH prefix and variables of
  // opts and waits for it to listen. Returns an error text, empty once it
  // listens.
  std::string start(const std::vector<std::string>& args, const runOptions& opts = {});
  // The same through a program that ends up running holt-manager with its
  // standard output (`unshare ... sh -c 'exec holt-manager ...'`).
  std::string startThrough(const std::string& program, const std::vector<std::string>& args,
                           const runOptions& opts = {});

  // "http://127.0.0.1:PORT" (or https), empty until it listens.
  const std::string& url() const { return url_; }
  int port() const;
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // Standard output and standard error so far (after the end, all of it).
  std::string out() const { return proc_ ? proc_->out() : ""; }
  std::string log() const { return proc_ ? proc_->err() : ""; }
  // Waits until test(standard output so far) holds, the output ends or the
  // time is up; returns whether it held.
  bool waitForOutput(const std::function<bool(const std::string&)>& test, int timeoutSeconds);

  // SIGTERM, then the end: its status and everything it wrote. Once it has
  // ended, the result of that end.
  runResult stop();
  // SIGKILL, as a crash ends it, then the end: its status and everything
  // it wrote. It may be started again afterwards.
  runResult kill();

 private:
  std::unique_ptr<childProcess> proc_;
  std::string url_;
  runResult ended_;
};

// `holt-manager serve` on 127.0.0.1 at a free port with a data directory of
// its own, stopped by SIGTERM when the object goes away.
class managerService {
 public:
  managerService() = default;
  ~managerService();
  managerService(const managerService&) = delete;
  managerService& operator=(const managerService&) = delete;

  // Starts it with the extra serve options given; returns an error text,
  // empty on success.
  std::string start(const std::vector<std::string>& extra = {});
  const std::string& url() const { return proc_.url(); }
  std::string dataDir() const { return data_.file("data"); }
  std::string log() const { return proc_.log(); }
  pid_t pid() const { return proc_.pid(); }
  // Stops it by SIGTERM and waits for the end; its data directory stays
  // until the object goes away.
  void stop();
  // Ends it by SIGKILL; start may run it again on the same data.
  runResult kill() { return proc_.kill(); }

  // Runs `holt-manager ARGS --data DATA`-style commands on its data, such
  // as {"set", "permit-pty", "false"}.
  runResult admin(const std::string& command, const std::vector<std::string>& args) const;

 private:
  tempDir data_;
  managerProcess proc_;
};

// Pairs the device of `home` with the manager: runs `holt login --server
// URL --no-browser --name NAME`, waits for the pairing code, approves it
// with `holt-manager approve` and waits for login to end. The result is
// login's, with the approval's failure (if any) added to err.
runResult pairDevice(const managerService& manager, const std::string& home,
                     const std::string& name = "e2e", const runOptions& extra = {});

// The device token stored by login under `home`.
std::string deviceToken(const std::string& home);

struct httpReply {
  int status = 0;  // 0 when the call did not get through
  std::string body;
  std::string error;
};

// One call to the manager's API ("GET", "POST", "PATCH" or "PUT" with a
// JSON body, or "DELETE") with a device token, if not empty.
httpReply callManager(const std::string& base, const std::string& method, const std::string& path,
                      const std::string& token, const std::string& body = "");

// Request bodies for the manager's API: a pairing start, a certificate
// request, and the registration of server `name` at 10.0.0.1 port 22 for
// user deploy (with a "tags" member only when `tags` is given).
std::string pairingStartBody(const std::string& deviceName, const std::string& publicKey);
std::string certificateRequestBody(const std::string& server);
std::string registrationBody(const std::string& name, const std::string& hostKey,
                             const std::optional<std::vector<std::string>>& tags = std::nullopt);

struct sshdHostOptions {
  // A stand-in `systemctl` whose "reload ssh" makes sshd read its
  // configuration again, as on a real server. Without it a new drop-in
  // takes no effect until something else reloads sshd.
  bool serviceManager = true;
  // The stand-in's reload creates the file reloadMarker() and then never
  // returns: a bootstrap session that stays in the remote script until
  // the client gives up.
  bool reloadHangs = false;
  // The stand-in's reload returns at once, as systemd's does, and sshd
  // then takes two seconds before it listens again: connections made
  // meanwhile are refused, as in the moment a real sshd reloads.
  bool slowReload = false;
  // The loopback address sshd listens on (127.0.0.1, 127.0.0.11, ...), so
  // that several hosts run side by side, each at an address of its own.
  std::string address = "127.0.0.1";
  // A second login, "deploy", beside root: copies of /etc/passwd,
  // /etc/group and the host's shadow holding it are bound over the real
  // ones. It accepts no key of its own: only certificates reach it.
  bool deployLogin = false;
};

// A real /usr/sbin/sshd on 127.0.0.1 at a free port in 61000-64999, in
// private mount and pid namespaces: a directory of its own is bound over
// /etc/ssh, /root, /etc/shadow and (with the stand-in) /usr/local/sbin, so
// whatever a session writes as root lands in that directory and never in
// the machine's own files. Needs root.
class sshdHost {
 public:
  // Why the host cannot run here (not root, no mount namespaces, no
  // sshd); empty when it can. Checked once per process.
  static std::string skipReason();

  explicit sshdHost(sshdHostOptions opts = {});
  ~sshdHost();
  sshdHost(const sshdHost&) = delete;
  sshdHost& operator=(const sshdHost&) = delete;

  // Builds the host's directory and starts sshd; returns an error text,
  // empty once sshd listens.
  std::string start();

  int port() const { return port_; }
  const std::string& address() const { return opts_.address; }
  const std::string& dir() const { return dir_.path(); }
  // What the host sees as /etc/ssh.
  std::string etcSSH() const { return dir_.file("etc-ssh"); }
  // A private key authorised for root on the host.
  std::string bootstrapKey() const;
  // The host's public key of this type ("ed25519", "ecdsa", "rsa"), as in
  // its .pub file.
  std::string hostPublicKey(const std::string& type) const;
  // Created by a hanging reload (sshdHostOptions::reloadHangs) once it has
  // begun.
  std::string reloadMarker() const { return dir_.file("reload-started"); }
  // sshd's log so far.
  std::string log() const;

  // Gives the host a new ed25519 host key, the only one it offers from
  // then on, and makes sshd load it. Returns an error text, empty on
  // success.
  std::string replaceHostKey();

  // SIGHUP to sshd, which reads its configuration again; returns once it
  // listens again (an error text, empty on success).
  std::string reload();

 private:
  std::string writeFiles();
  void writeConfig(const std::vector<std::string>& hostKeys);
  std::string launch();
  void stop();
  int listeningCount() const;

  sshdHostOptions opts_;
  tempDir dir_;
  int port_ = 0;
  pid_t unshare_ = -1;
};

}  // namespace holt::test
