// Helper of bench/run.sh for the connect figures: a real sshd on loopback
// (private namespaces, needs root), holt-manager signing certificates, and
// a home whose device is paired and has added the host as "web1" with
// `holt add`, so a valid certificate is cached.
//
//   ssh_fixture OUTDIR
//
// Writes into OUTDIR:
//   home/                   HOME for holt
//   config.valid.json       the configuration with its valid cache entry
//   config.expired.json     the same with the entry expired (renewal)
//   ssh_args                the arguments holt gives ssh for `holt ssh web1 -- true`,
//                           one per line, for the plain ssh floor
// and prints "READY MANAGER_PORT" once all is set up, or "SKIP reason" /
// "ERROR text". Then waits for the end of its standard input and stops
// everything.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "openssh/tools.h"
#include "state/config.h"
#include "testlib/checked_record.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::test::managerService;
using holt::test::readFile;
using holt::test::runOptions;
using holt::test::sshdHost;

int report(const std::string& what, const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::cout << what << ' ' << line << std::endl;
  return what == "SKIP" ? 0 : 1;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ssh_fixture OUTDIR\n";
    return 2;
  }
  const std::string out = argv[1];
  if (auto why = sshdHost::skipReason(); !why.empty()) return report("SKIP", why);

  sshdHost host;
  if (auto e = host.start(); !e.empty()) return report("ERROR", "sshd: " + e);
  managerService manager;
  if (auto e = manager.start(); !e.empty()) return report("ERROR", "holt-manager: " + e);

  const std::string home = out + "/home";
  const std::string state = home + "/.holtwarden";
  runOptions opts;
  opts.home = home;
  opts.env["TMPDIR"] = out;
  opts.closedStdin = true;
  opts.timeoutSeconds = 120;
  auto login = holt::test::pairDevice(manager, home, "bench", opts);
  if (login.status != 0) return report("ERROR", "login: " + login.err);
  const std::string port = std::to_string(host.port());
  auto add = holt::test::holt({"add", "root@127.0.0.1", "--name", "web1", "--port", port, "--yes",
                               "--identity", host.bootstrapKey()},
                              opts);
  if (add.status != 0) return report("ERROR", "holt add: " + add.out + add.err);

  auto config = holt::decodeCLIConfig(readFile(state + "/config.json"));
  if (!config) return report("ERROR", "config.json: " + config.error().text);
  const std::string key = config->PrivateKey;
  auto cached = config->Certs.find("web1");
  if (key.empty() || cached == config->Certs.end() || cached->second.Path.empty()) {
    return report("ERROR", "no cached certificate after holt add");
  }
  const std::string cert = cached->second.Path;
  holt::cliConfig expired = *config;
  expired.Certs["web1"].ExpiresAt = 0;
  auto args = holt::certificateSessionArgs(holt::checkedRecord("root", "127.0.0.1", host.port()),
                                           state + "/known_hosts", key, cert,
                                           holt::sessionForm::command, {"true"});
  if (!args) return report("ERROR", args.error().text);
  std::string lines;
  for (const auto& a : *args) lines += a + "\n";
  if (!writeText(out + "/config.valid.json", holt::encodeCLIConfig(*config)) ||
      !writeText(out + "/config.expired.json", holt::encodeCLIConfig(expired)) ||
      !writeText(out + "/ssh_args", lines)) {
    return report("ERROR", "cannot write into " + out);
  }
  auto colon = manager.url().rfind(':');
  std::cout << "READY " << manager.url().substr(colon + 1) << std::endl;

  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
