#include "testlib/postgres_cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "testlib/testlib.h"

namespace holt::test {

namespace {

const std::string binDir = "/usr/lib/postgresql/15/bin";
constexpr uid_t unprivileged = 65534;

// Runs a PostgreSQL program as the unprivileged user (as ourselves when we
// are not root), its output appended to `log`; its exit status.
int runTool(const std::vector<std::string>& args, const std::string& log) {
  return asUnprivileged([&]() -> int {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return 101;
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    std::vector<std::string> argv = args;
    std::vector<char*> ptrs = pointers(argv);
    ::execv(ptrs[0], ptrs.data());
    return 127;
  });
}

}  // namespace

postgresCluster* postgresCluster::shared(std::string& whyNot) {
  static std::string failure;
  static std::unique_ptr<postgresCluster> cluster = [] {
    std::unique_ptr<postgresCluster> c(new postgresCluster());
    failure = c->start();
    if (!failure.empty()) c.reset();
    return c;
  }();
  whyNot = failure;
  return cluster.get();
}

std::string postgresCluster::start() {
  for (const char* tool : {"initdb", "pg_ctl", "postgres", "createdb"}) {
    if (::access((binDir + "/" + tool).c_str(), X_OK) != 0) {
      return "PostgreSQL 15 is not installed (no " + binDir + "/" + tool + ")";
    }
  }
  // /tmp keeps the socket path short and reachable by the unprivileged user.
  std::string tmpl = "/tmp/holt-pg-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "mkdtemp failed";
  dir_ = tmpl;
  if (::geteuid() == 0 && ::chown(dir_.c_str(), unprivileged, unprivileged) != 0) {
    return "cannot hand " + dir_ + " to uid " + std::to_string(unprivileged);
  }
  const std::string log = dir_ + "/log";
  int st = runTool({binDir + "/initdb", "-D", dir_ + "/data", "-U", role, "--auth=trust", "-E",
                    "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                   log);
  if (st == 100) return "cannot switch from root to uid 65534 to run PostgreSQL";
  if (st != 0) return "initdb failed (" + std::to_string(st) + "): " + readFile(log);
  // No TCP; fsync off, as nothing here has to survive a crash.
  st = runTool({binDir + "/pg_ctl", "-D", dir_ + "/data", "-l", log, "-w", "-t", "60", "-o",
                "-k " + dir_ + " -c listen_addresses= -F -c max_connections=100", "start"},
               dir_ + "/pg_ctl.log");
  if (st != 0) return "pg_ctl start failed (" + std::to_string(st) + "): " + readFile(log);
  running_ = true;
  return "";
}

postgresCluster::~postgresCluster() {
  if (running_) {
    runTool({binDir + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"},
            dir_ + "/pg_ctl.log");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string postgresCluster::restart() {
  const std::string log = dir_ + "/log";
  int st =
      runTool({binDir + "/pg_ctl", "-D", dir_ + "/data", "-l", log, "-w", "-t", "60", "-m", "fast",
               "-o", "-k " + dir_ + " -c listen_addresses= -F -c max_connections=100", "restart"},
              dir_ + "/pg_ctl.log");
  if (st != 0) return "pg_ctl restart failed (" + std::to_string(st) + "): " + readFile(log);
  return "";
}

std::string postgresCluster::stop() {
  const std::string log = dir_ + "/log";
  int st = runTool({binDir + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"},
                   dir_ + "/pg_ctl.log");
  if (st != 0) return "pg_ctl stop failed (" + std::to_string(st) + "): " + readFile(log);
  running_ = false;
  return "";
}

std::string postgresCluster::startAgain() {
  const std::string log = dir_ + "/log";
  int st = runTool({binDir + "/pg_ctl", "-D", dir_ + "/data", "-l", log, "-w", "-t", "60", "-o",
                    "-k " + dir_ + " -c listen_addresses= -F -c max_connections=100", "start"},
                   dir_ + "/pg_ctl.log");
  if (st != 0) return "pg_ctl start failed (" + std::to_string(st) + "): " + readFile(log);
  running_ = true;
  return "";
}

std::string postgresCluster::sql(const std::string& url, const std::string& statement) {
  auto r = run(binDir + "/psql", {"-X", "-q", "-A", "-t", "-d", url, "-c", statement});
  if (r.status != 0) throw std::runtime_error("psql: " + statement + ": " + r.err);
  return r.out;
}

std::string postgresCluster::newDatabase() {
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  auto r = run(binDir + "/createdb", {"-h", dir_, "-U", role, name});
  if (r.status != 0) throw std::runtime_error("createdb " + name + ": " + r.err);
  return "postgresql:///" + name + "?host=" + dir_ + "&user=" + role;
}

}  // namespace holt::test
