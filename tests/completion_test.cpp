// holt completion: the scripts loaded into the real shells. Server names
// come from the local state only, and names holding shell syntax, quotes
// and spaces are offered as the literal words they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "inventory_fixture.h"
#include "state/config.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    // holt reached by name, as the scripts call it.
    std::filesystem::create_directories(bin.path());
    std::filesystem::create_symlink(HOLT_BINARY, bin.file("holt"));
    // No manager at all: completion must never reach one.
    std::map<std::string, certCache> certs;
    for (const auto& name :
         {std::string("web1"), evil(), quoted(), std::string("café"), std::string("tab\there")}) {
      certs[name] = {"/c/" + name, "root", 1};
    }
    writeLoggedInConfig(home, "http://127.0.0.1:1", certs);
    ::mkdir((home.path() + "/.ssh").c_str(), 0700);
    ::mkdir((home.path() + "/.ssh/config.d").c_str(), 0700);
    writeFile(home.path() + "/.ssh/config.d/holtwarden",
              "# Generated\n\nHost db1\n  HostName h\n\nHost web1\n  HostName h\n", 0600);
  }

  std::string evil() const { return "x$(touch " + marker() + ")`touch " + marker() + "`"; }
  static std::string quoted() { return "it's \"q\" a b"; }
  std::string marker() const { return work.file("ran"); }
  // Every server name of the local state, sorted; "tab\there" is left out.
  std::vector<std::string> names() const { return {"café", "db1", quoted(), "web1", evil()}; }

  runResult shell(const std::string& program, const std::vector<std::string>& args) {
    runOptions opts{.home = home.path(), .pathPrefix = {bin.path()}};
    opts.env["XDG_CONFIG_HOME"] = work.file("config");
    opts.env["XDG_DATA_HOME"] = work.file("data");
    return run(program, args, opts);
  }

  tempDir home, work, bin;
};

TEST_F(Completion, NamesComeFromTheCacheAndTheExportedFile) {
  auto r = holt({"completion", "names"}, {.home = home.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const auto& n : names()) want += n + "\n";
  EXPECT_EQ(r.out, want);

  tempDir empty;
  auto none = holt({"completion", "names"}, {.home = empty.path()});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");

  for (std::vector<std::string> args : {std::vector<std::string>{"completion"},
                                        {"completion", "tcsh"},
                                        {"completion", "bash", "zsh"}}) {
    auto bad = holt(args, {.home = home.path()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "holt: usage: holt completion bash|zsh|fish|powershell\n");
  }
  auto ps = holt({"completion", "powershell"});
  EXPECT_NE(ps.out.find("Register-ArgumentCompleter -Native -CommandName holt"), std::string::npos);
}

TEST_F(Completion, Bash) {
  // COMPREPLY for one command line, one word per line; for server names
  // each word is then read back the way bash reads the completed line.
  const std::string script = R"(
cd ")" + work.path() + R"("
source <(holt completion bash) || exit 9
complete -p holt
offer() {
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
  _holt
  echo "== $*"
  printf '%s\n' "${COMPREPLY[@]}"
}
offer holt st
offer holt ls --
offer holt export ''
offer holt add --i
offer holt device ''
offer holt completion ''
offer holt info web1 ''
offer holt ssh x
echo "== read back"
COMP_WORDS=(holt ssh ''); COMP_CWORD=2; COMPREPLY=(); _holt
for w in "${COMPREPLY[@]}"; do eval "printf '%s\n' $w"; done
)";
  auto r = shell("bash", {"--norc", "--noprofile", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want =
      "complete -F _holt holt\n"
      "== holt st\nstatus\n"
      "== holt ls --\n--tag\n--region\n--json\n"
      "== holt export \nssh-config\n--renew\n--install\n--uninstall\n"
      "== holt add --i\n--identity\n"
      "== holt device \nls\nlist\nrevoke\n"
      "== holt completion \nbash\nzsh\nfish\npowershell\n"
      "== holt info web1 \n--json\n"
      "== holt ssh x\n";
  // The one name that starts with x, as bash's printf %q writes it.
  for (char c : evil()) {
    if (std::string_view("$()` ").find(c) != std::string_view::npos) want += '\\';
    want += c;
  }
  want += "\n== read back\n";
  for (const auto& n : names()) want += n + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(exists(marker()));
}

TEST_F(Completion, Zsh) {
  if (!exists("/usr/bin/zsh") && !exists("/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::string script = R"(
cd ")" + work.path() + R"("
autoload -Uz compinit && compinit -u -d ")" +
                             work.file("zcompdump") + R"("
source <(holt completion zsh) || exit 9
print -r -- "handler: ${_comps[holt]}"
_holt_servers
print -rl -- "${reply[@]}"
)";
  auto r = shell("zsh", {"-f", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = "handler: _holt\n";
  for (const auto& n : names()) want += n + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(exists(marker()));

  // Installed as _holt on $fpath (as the package does), compinit finds it
  // through its #compdef line.
  std::filesystem::create_directories(work.file("zfunc"));
  writeFile(work.file("zfunc/_holt"), holt({"completion", "zsh"}).out);
  auto installed = shell("zsh", {"-f", "-c",
                                 "fpath=(" + work.file("zfunc") +
                                     " $fpath); autoload -Uz compinit && compinit -u -d " +
                                     work.file("zcompdump2") + "; print -r -- ${_comps[holt]}"});
  EXPECT_EQ(installed.out, "_holt\n") << installed.err;
}

TEST_F(Completion, Fish) {
  if (!exists("/usr/bin/fish") && !exists("/bin/fish")) GTEST_SKIP() << "fish is not installed";
  const std::string script = "cd '" + work.path() +
                             "'; holt completion fish | source; "
                             "for line in 'holt ssh ' 'holt st' 'holt ls --' 'holt export ' "
                             "'holt info web1 --'; "
                             "echo \"== $line\"; complete -C\"$line\"; end";
  auto r = shell("fish", {"--no-config", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = "== holt ssh \n";
  for (const auto& n : names()) want += n + "\n";
  want +=
      "--\n"
      "== holt st\nstatus\n"
      "== holt ls --\n--json\n--region\n--tag\n"
      "== holt export \nssh-config\n"
      "== holt info web1 --\n--json\n";
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(exists(marker()));
}

}  // namespace
}  // namespace holt::test
