// Twenty `holt ssh` processes issuing certificates for different servers at
// the same moment, all saving the same config.json and appending to the same
// known_hosts. Nothing locks the state directory: cache entries may be lost
// to the last writer, but every file stays whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

#include "openssh/knownhosts.h"
#include "state/config.h"
#include "testlib/fault_support.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

const std::string kToken = "fault-token-93d1aa07be";

TEST(ConcurrentIssue, EveryCertificateFileIsWholeAndConfigStaysValid) {
  fakeManager mgr;
  serveFleet(mgr);
  tempDir home, bin;
  const std::string state = stateDir(home);
  writeLoggedInConfig(home, mgr.url(), {}, kToken);
  // The stand-in checks the certificate it is handed before it "connects".
  writeScript(bin.file("ssh"),
              "for a in \"$@\"; do case \"$a\" in\n"
              "  CertificateFile=*) test -s \"${a#CertificateFile=}\" || exit 9;;\n"
              "esac; done\nexit 0\n");

  constexpr int kProcesses = 20;
  constexpr int kRounds = 3;  // the second and third reuse or reissue
  std::vector<std::string> names;
  for (int i = 0; i < kProcesses; ++i) names.push_back("node" + std::to_string(i));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 2) {
      // Every file gone: each process must issue again, and the surviving
      // cache entries point to missing files meanwhile.
      for (const auto& n : names) ::unlink((state + "/cert/" + n + "-root-cert.pub").c_str());
    }
    std::vector<runResult> results(kProcesses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i) {
      threads.emplace_back([&, i] {
        results[static_cast<size_t>(i)] = holt({"ssh", names[static_cast<size_t>(i)], "--", "true"},
                                               {.home = home.path(), .pathPrefix = {bin.path()}});
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kProcesses; ++i) {
      const auto& r = results[static_cast<size_t>(i)];
      EXPECT_EQ(r.status, 0) << names[static_cast<size_t>(i)] << ": " << r.err;
      EXPECT_EQ(r.out, "");
      // Twenty sanitized processes at once may take over a second for the
      // record: then holt says that it waits, and nothing else.
      EXPECT_TRUE(r.err.empty() || r.err == "waiting for the manager (up to 30 s)\n") << r.err;
    }

    // Every certificate file equals what the manager sent for it.
    std::vector<std::string> files;
    for (const auto& n : names) {
      files.push_back(n + "-root-cert.pub");
      EXPECT_EQ(readFile(state + "/cert/" + n + "-root-cert.pub"), fleetCertificate(n)) << n;
      EXPECT_EQ(fileMode(state + "/cert/" + n + "-root-cert.pub"), 0600) << n;
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(entries(state + "/cert"), files) << "a temporary file was left behind";

    // config.json is valid and keeps the login; each surviving entry points
    // to a whole file of its own server.
    auto loaded = decodeCLIConfig(readFile(state + "/config.json"));
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->DeviceToken, kToken);
    EXPECT_EQ(loaded->ManagerURL, mgr.url());
    for (const auto& [name, entry] : loaded->Certs) {
      EXPECT_EQ(entry.Path, state + "/cert/" + name + "-root-cert.pub");
      EXPECT_EQ(entry.Principal, "root");
      EXPECT_EQ(readFile(entry.Path), fleetCertificate(name)) << name;
    }
    EXPECT_GE(loaded->Certs.size(), 1u);
    EXPECT_EQ(fileMode(state + "/config.json"), 0600);
    std::cout << "[ concurrent issue ] round " << round << ": " << loaded->Certs.size() << " of "
              << kProcesses << " cache entries survived\n";

    // Appends never tear: every server's line is there, each exactly once.
    std::multiset<std::string> lines;
    const std::string text = readFile(state + "/known_hosts");
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      lines.insert(text.substr(start, nl - start));
      start = nl + 1;
    }
    for (const auto& n : names) {
      EXPECT_EQ(lines.count(knownHostsText(fleetHost(n), 22, fleetHostKey())), 1u) << n;
    }
    EXPECT_EQ(lines.size(), std::set<std::string>(lines.begin(), lines.end()).size());
  }
  std::vector<std::string> stateFiles = entries(state);
  EXPECT_EQ(stateFiles,
            (std::vector<std::string>{"cert", "config.json", "known_hosts", "servers.json"}));
}

}  // namespace
}  // namespace holt::test
