// config.json under faults, with the real holt binary: killed with SIGKILL
// in the middle of saves, a read-only state directory, a full disk (a small
// tmpfs inside a private mount namespace), a config.json that is a
// directory. Each ends with the old or the new file whole and, where the
// command fails, one clear error line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "openssh/knownhosts.h"
#include "state/config.h"
#include "testlib/fault_support.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

const std::string kToken = "fault-token-0c5b7e1a44";
constexpr int64_t kExpiry = 1900000000;

cliConfig loggedIn(const std::string& url, const std::string& state) {
  cliConfig cfg;
  cfg.ManagerURL = url;
  cfg.DeviceID = "dev-1";
  cfg.DeviceToken = kToken;
  cfg.PublicKey = fleetHostKey();
  cfg.PrivateKey = state + "/device_ed25519";
  return cfg;
}

void addEntry(cliConfig& cfg, const std::string& state, const std::string& name, int64_t expiry) {
  cfg.Certs[name] = {state + "/cert/" + name + "-root-cert.pub", "root", expiry};
}

// ---- SIGKILL during saves ----------------------------------------------------

// One stream of removals killed at random moments, in its own HOME.
struct killLane {
  std::string home;
  std::string state;
  std::string victim;
  std::string oldContent;
  std::string newContent;
  int runs = 0, sawOld = 0, sawNew = 0, killed = 0, leftovers = 0;
};

TEST(KilledSave, ConfigIsAlwaysTheOldOrTheNewContent) {
  // Every DELETE is noted with its time: the save follows its reply, so the
  // kills are aimed at the moments after it.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<int, std::chrono::steady_clock::time_point>> deletes;
  fakeManager mgr;
  serveFleet(mgr, [&](const recordedRequest& r) {
    if (r.method != "DELETE") return;
    std::lock_guard lock(mu);
    auto& d = deletes[r.target.substr(r.target.rfind('/') + 1)];
    ++d.first;
    d.second = std::chrono::steady_clock::now();
    cv.notify_all();
  });

  // Lanes run side by side: most of a run is spent starting the process and
  // waiting for the disk, not on the processor.
  constexpr int kLanes = 3;
  tempDir top;
  std::vector<killLane> lanes(kLanes);
  for (int l = 0; l < kLanes; ++l) {
    killLane& lane = lanes[static_cast<size_t>(l)];
    lane.home = top.file("home" + std::to_string(l));
    lane.state = lane.home + "/.holtwarden";
    ASSERT_EQ(::mkdir(lane.home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(lane.state.c_str(), 0700), 0);
    // About 150 KiB of configuration, so a save takes more than one write.
    cliConfig cfg = loggedIn(mgr.url(), lane.state);
    for (int i = 0; i < 1000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "srv-%04d", i);
      addEntry(cfg, lane.state, name, kExpiry + i);
    }
    lane.victim = "srv-050" + std::to_string(l);
    lane.oldContent = encodeCLIConfig(cfg);
    cfg.Certs.erase(lane.victim);
    lane.newContent = encodeCLIConfig(cfg);
    ASSERT_GT(lane.oldContent.size(), 100u * 1024);
  }
  const std::string tempPrefix = ".config.json.tmp-";

  // Starts one removal and waits for its DELETE; returns the pid, or -1.
  auto start = [&](killLane& lane, const std::string& output) -> pid_t {
    writeFile(lane.state + "/config.json", lane.oldContent, 0600);
    int before = 0;
    {
      std::lock_guard lock(mu);
      before = deletes[lane.victim].first;
    }
    pid_t pid = startHolt({"remove", lane.victim}, lane.home, output);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30),
                     [&] { return deletes[lane.victim].first > before; })) {
      ADD_FAILURE() << "holt never sent its DELETE: " << readFile(output);
      ::kill(pid, SIGKILL);
      waitFor(pid);
      return -1;
    }
    return pid;
  };
  auto deletedAt = [&](const killLane& lane) {
    std::lock_guard lock(mu);
    return deletes[lane.victim].second;
  };

  // How long holt runs after the DELETE when left alone (the median of a
  // few runs); the kills fall within that time.
  std::vector<int64_t> took;
  for (int i = 0; i < 5; ++i) {
    killLane& lane = lanes[0];
    const std::string output = top.file("output");
    pid_t pid = start(lane, output);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitFor(pid), 0) << readFile(output);
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - deletedAt(lane))
                       .count());
    ASSERT_EQ(readFile(lane.state + "/config.json"), lane.newContent);
    ASSERT_TRUE(entriesWithPrefix(lane.state, tempPrefix).empty());
  }
  std::sort(took.begin(), took.end());
  const int64_t window = took[took.size() / 2] * 11 / 10;

  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto runLane = [&](killLane& lane, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> delay(0, window);
    const std::string configFile = lane.state + "/config.json";
    const std::string output = lane.home + ".output";
    while (lane.runs < 200 && (lane.runs < 30 || std::chrono::steady_clock::now() < budget)) {
      ++lane.runs;
      pid_t pid = start(lane, output);
      if (pid < 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
      ::kill(pid, SIGKILL);
      int status = waitFor(pid);
      if (status == 128 + SIGKILL) {
        ++lane.killed;
      } else if (status != 0) {
        ADD_FAILURE() << "holt failed: " << readFile(output);
        return;
      }

      const std::string content = readFile(configFile);
      if (content == lane.oldContent) {
        ++lane.sawOld;
      } else if (content == lane.newContent) {
        ++lane.sawNew;
      } else {
        ADD_FAILURE() << lane.victim << " run " << lane.runs
                      << ": config.json is neither the old nor the new content (" << content.size()
                      << " bytes)";
        return;
      }
      EXPECT_TRUE(decodeCLIConfig(content));
      EXPECT_EQ(fileMode(configFile), 0600);
      expectNoSecret(kToken, readFile(output), "holt's output");

      // The new content is written into an unnamed file that is named only
      // once whole: a kill between naming and renaming may leave one
      // private, complete copy, never a partial one.
      auto temps = entriesWithPrefix(lane.state, tempPrefix);
      EXPECT_LE(temps.size(), 1u) << lane.victim << " run " << lane.runs;
      for (const auto& t : temps) {
        ++lane.leftovers;
        EXPECT_EQ(fileMode(lane.state + "/" + t), 0600) << "a leftover holds the device token";
        EXPECT_EQ(readFile(lane.state + "/" + t), lane.newContent) << t;
        ::unlink((lane.state + "/" + t).c_str());
      }
      EXPECT_EQ(entries(lane.state), std::vector<std::string>{"config.json"});
    }
  };
  std::vector<std::thread> threads;
  std::random_device seeds;
  for (auto& lane : lanes) threads.emplace_back(runLane, std::ref(lane), seeds());
  for (auto& t : threads) t.join();

  killLane total;
  for (const auto& lane : lanes) {
    total.runs += lane.runs;
    total.killed += lane.killed;
    total.sawOld += lane.sawOld;
    total.sawNew += lane.sawNew;
    total.leftovers += lane.leftovers;
  }
  std::cout << "[ killed saves ] " << total.runs << " runs, kills within " << window
            << " us of the DELETE: " << total.killed << " killed, " << total.sawOld << " old, "
            << total.sawNew << " new, " << total.leftovers << " leftover temporary files\n";
  // Both outcomes occurred, so kills landed on both sides of the rename.
  EXPECT_GT(total.sawOld, 0);
  EXPECT_GT(total.sawNew, 0);
}

// ---- config.json that is a directory -----------------------------------------

TEST(ConfigIsADirectory, EveryCommandFailsAndLosesNothing) {
  fakeManager mgr;
  serveFleet(mgr);
  tempDir home;
  const std::string state = home.file(".holtwarden");
  const std::string configFile = state + "/config.json";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(configFile.c_str(), 0700), 0);
  writeFile(configFile + "/inside", "kept");
  const std::vector<std::vector<std::string>> commands = {
      {"ls"},
      {"info", "web1"},
      {"ssh", "web1", "--", "true"},
      {"remove", "web1"},
      {"sync"},
      {"export", "ssh-config"},
      {"device", "list"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    auto r = holt(command, {.home = home.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "holt: read " + configFile + ": Is a directory\n");
    EXPECT_TRUE(mgr.requests().empty());
    EXPECT_EQ(entries(state), std::vector<std::string>{"config.json"});
    EXPECT_EQ(entries(configFile), std::vector<std::string>{"inside"});
    EXPECT_EQ(readFile(configFile + "/inside"), "kept");
  }
}

// ---- read-only state directory and full disk -----------------------------------

// Runs holt inside a private mount namespace, after the state prepared in
// SEED has been copied into HOME and HOME made faulty as MODE says:
//   readonly  the state directory is read-only, its cert directory writable;
//   full      HOME is a 64 KiB tmpfs, filled up but for FREE_PAGES pages.
// The state directory as holt left it is copied to OUT/after.
const char* kNamespaceScript = R"(
case "$MODE" in
full)
  mount -t tmpfs -o size=64k,mode=0755 tmpfs "$HOME" || exit 200
  cp -a "$SEED/." "$HOME/" || exit 201
  dd if=/dev/zero of="$HOME/filler" bs=4096 2>/dev/null
  if [ "$FREE_PAGES" -gt 0 ]; then truncate -s -$((FREE_PAGES * 4096)) "$HOME/filler" || exit 202; fi
  ;;
readonly)
  cp -a "$SEED/." "$HOME/" || exit 201
  S="$HOME/.holtwarden"
  mount --bind "$S" "$S" && mount -o remount,bind,ro "$S" || exit 203
  mount --bind "$S/cert" "$S/cert" && mount -o remount,bind,rw "$S/cert" || exit 204
  ;;
*) exit 205 ;;
esac
"$HOLT" "$@"
status=$?
cp -a "$HOME/.holtwarden" "$OUT/after" || exit 206
exit $status
)";

struct faultCase {
  std::string name;
  std::string mode;  // readonly, full
  int freePages;     // full only
  bool oldWeb1Cert;  // an expired web1 entry and its file exist beforehand
  std::vector<std::string> command;
  int status;
  std::string errPrefix;  // after "holt: ", relative to the state directory
  std::string errSuffix;
  bool web1CertIssued;  // the new web1 certificate is on disk afterwards
};

TEST(FaultyStateDirectory, ClearErrorAndNothingLost) {
  std::string why;
  if (!canUnshareMount(why)) GTEST_SKIP() << why;
  const std::string removed = "已删除平台记录；远端 VPS 未修改。\n";
  const std::vector<faultCase> cases = {
      {"read-only, ssh",
       "readonly",
       0,
       false,
       {"ssh", "web1", "--", "true"},
       1,
       "open S/.config.json.tmp-",
       ": Read-only file system\n",
       true},
      {"read-only, ssh replacing a certificate",
       "readonly",
       0,
       true,
       {"ssh", "web1", "--", "true"},
       1,
       "open S/.config.json.tmp-",
       ": Read-only file system\n",
       true},
      {"read-only, remove", "readonly", 0, true, {"remove", "web1"}, 0, "", "", false},
      {"full, room for the certificate only",
       "full",
       1,
       false,
       {"ssh", "web1", "--", "true"},
       1,
       "write S/.config.json.tmp-",
       ": No space left on device\n",
       true},
      {"full, no room for the certificate",
       "full",
       0,
       true,
       {"ssh", "web1", "--", "true"},
       1,
       "write S/cert/.web1-root-cert.pub.tmp-",
       ": No space left on device\n",
       false},
      {"full, remove", "full", 0, true, {"remove", "web1"}, 0, "", "", false},
  };
  fakeManager mgr;
  serveFleet(mgr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.clear();
    tempDir dir;
    const std::string home = dir.file("home"), seed = dir.file("seed"), out = dir.file("out");
    for (const auto& d : {home, seed, out}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // The state as holt sees it (paths name HOME, where SEED is copied).
    const std::string state = home + "/.holtwarden";
    const std::string seedState = seed + "/.holtwarden";
    ASSERT_EQ(::mkdir(seedState.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((seedState + "/cert").c_str(), 0700), 0);
    cliConfig cfg = loggedIn(mgr.url(), state);
    addEntry(cfg, state, "db1", kExpiry);
    writeFile(seedState + "/cert/db1-root-cert.pub", fleetCertificate("db1"), 0600);
    if (c.oldWeb1Cert) {
      addEntry(cfg, state, "web1", 1000);  // long expired
      writeFile(seedState + "/cert/web1-root-cert.pub", "old web1 certificate", 0600);
    }
    const std::string config = encodeCLIConfig(cfg);
    writeFile(seedState + "/config.json", config, 0600);
    const std::string knownHosts = knownHostsText(fleetHost("web1"), 22, fleetHostKey()) + "\n";
    writeFile(seedState + "/known_hosts", knownHosts, 0600);
    tempDir bin;
    writeScript(bin.file("ssh"), "echo ran > " + dir.file("ssh-ran") + "\nexit 0\n");

    std::vector<std::string> args = {"--mount", "--propagation",  "private", "sh",
                                     "-c",      kNamespaceScript, "sh"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = run("unshare", args,
                 {.home = home,
                  .pathPrefix = {bin.path()},
                  .env = {{"HOLT", HOLT_BINARY},
                          {"SEED", seed},
                          {"OUT", out},
                          {"MODE", c.mode},
                          {"FREE_PAGES", std::to_string(c.freePages)}}});
    ASSERT_LT(r.status, 200) << "namespace setup failed: " << r.err;
    expectNoSecret(kToken, r.out + r.err, "holt's output");

    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, removed);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      std::string prefix = "holt: " + c.errPrefix;
      prefix.replace(prefix.find("S/"), 1, state);
      EXPECT_TRUE(r.err.starts_with(prefix)) << r.err << "\nwanted: " << prefix << "…";
      EXPECT_TRUE(r.err.ends_with(c.errSuffix)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_FALSE(exists(dir.file("ssh-ran"))) << "the session ran although the save failed";

    // Nothing lost: the old configuration byte for byte, every certificate
    // whole, no temporary file left.
    const std::string after = out + "/after";
    EXPECT_EQ(readFile(after + "/config.json"), config);
    EXPECT_EQ(fileMode(after + "/config.json"), 0600);
    EXPECT_EQ(readFile(after + "/known_hosts"), knownHosts);
    EXPECT_EQ(readFile(after + "/cert/db1-root-cert.pub"), fleetCertificate("db1"));
    std::vector<std::string> certs = {"db1-root-cert.pub"};
    if (c.web1CertIssued) {
      EXPECT_EQ(readFile(after + "/cert/web1-root-cert.pub"), fleetCertificate("web1"));
      certs.push_back("web1-root-cert.pub");
    } else if (c.oldWeb1Cert) {
      EXPECT_EQ(readFile(after + "/cert/web1-root-cert.pub"), "old web1 certificate");
      certs.push_back("web1-root-cert.pub");
    }
    EXPECT_EQ(entries(after), (std::vector<std::string>{"cert", "config.json", "known_hosts"}));
    EXPECT_EQ(entries(after + "/cert"), certs);
  }
}

}  // namespace
}  // namespace holt::test
