// The certificate session runner with a stand-in `ssh` first on PATH that
// records its arguments, writes a given standard error and exits with a
// given status.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "openssh/session.h"
#include "openssh/tools.h"
#include "testlib/checked_record.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

using args = std::vector<std::string>;

class SessionRunner : public ::testing::Test {
 protected:
  // The stand-in prints `stderrBody`'s output to standard error and exits
  // with `status`.
  void standIn(const std::string& stderrBody, int status) {
    // The arguments go one per line to a file that each run overwrites, so it shows the latest
    // run. The ":" keeps the brace group from being empty when stderrBody is "", which the shell
    // would reject as a syntax error.
    writeScript(bin_.file("ssh"), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                      bin_.file("args") + "\n{\n:\n" + stderrBody +
                                      "\n} >&2\nexit " + std::to_string(status) + "\n");
  }
  args recordedArgs() const {
    args out;
    std::string text = readFile(bin_.file("args"));
    size_t start = 0;
    // Cuts at every newline, so an empty argument survives as an empty string: "echo\n\na b\n"
    // gives "echo", "" and "a b". An argument that itself held a newline would come back as two.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  // Runs the session with standard error sent to a file, returned in
  // `console`.
  Status run(const args& words, bool probe, std::string& console) {
    const std::string path = bin_.file("console");
    // Flushing first sends text that is still buffered to the real standard error; otherwise it
    // could land in the captured file.
    std::cerr.flush();
    std::fflush(nullptr);
    // Descriptor 2 itself is swapped, not a C++ stream, so output of the child process is caught
    // too. The copy that dup2 makes does not inherit O_CLOEXEC, so the child keeps it open across
    // exec.
    int saved = ::dup(2);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, 2);
    ::close(f);
    auto st = runSSH("/s/key", "/s/cert", "/s/known_hosts", words, srv_, probe);
    ::dup2(saved, 2);
    ::close(saved);
    // Read after descriptor 2 is restored, so a failure message printed from here on reaches the
    // real console.
    console = readFile(path);
    return st;
  }

  // Builds the list from the same paths that run() passes to runSSH, so the two can be compared
  // whole. value() fails the test if the list is refused.
  args expectedArgs(sessionForm form, const args& words) const {
    return certificateSessionArgs(srv_, "/s/known_hosts", "/s/key", "/s/cert", form, words).value();
  }

  checkedServer srv_ = checkedRecord("deploy", "web1.example", 2222);

 private:
  tempDir bin_;
  scopedEnv path_{"PATH", pathWithFirst(bin_.path())};
};

TEST_F(SessionRunner, FormsAndArguments) {
  standIn("", 0);
  struct tc {
    args words;
    bool probe;
    args tail;
  };
  // Without words the session asks for a terminal with -tt; with words it does not, and they
  // follow the destination unchanged, the empty one included. A probe runs "true" whatever the
  // words are.
  const tc cases[] = {
      {{}, false, {"-tt", "--", "deploy@web1.example"}},
      {{"uptime", "-a"}, false, {"--", "deploy@web1.example", "uptime", "-a"}},
      {{"echo", "", "a b"}, false, {"--", "deploy@web1.example", "echo", "", "a b"}},
      {{"uptime"}, true, {"--", "deploy@web1.example", "true"}},
      {{}, true, {"--", "deploy@web1.example", "true"}},
  };
  for (const auto& c : cases) {
    std::string console;
    ASSERT_TRUE(run(c.words, c.probe, console));
    args got = recordedArgs();
    ASSERT_GE(got.size(), c.tail.size());
    // The tail is compared from the end, so it does not depend on how many options come before it.
    EXPECT_EQ(args(got.end() - static_cast<std::ptrdiff_t>(c.tail.size()), got.end()), c.tail);
    EXPECT_EQ(got[0], "-p");
    EXPECT_EQ(got[1], "2222");
    // Twelve arguments precede the tail in every form, "-p" and "2222" being the first two. The
    // first case therefore records 12 + 3 = 15.
    EXPECT_EQ(got.size(), 12 + c.tail.size());
  }
  // The last case was a probe, so the recorded file still holds its arguments. The words passed
  // here are empty because a probe ignores them.
  EXPECT_EQ(recordedArgs(), expectedArgs(sessionForm::probe, {}));
}

TEST_F(SessionRunner, DestinationAndPortAreTakenUnchanged) {
  standIn("", 0);
  // The user keeps its capital letter, and the IPv6 address is joined to it without brackets.
  srv_ = checkedRecord("Admin", "2001:db8::1", 22);
  std::string console;
  ASSERT_TRUE(run({}, false, console));
  args got = recordedArgs();
  EXPECT_EQ(got.back(), "Admin@2001:db8::1");
  EXPECT_EQ(got[1], "22");
}

TEST_F(SessionRunner, FailureTexts) {
  struct tc {
    std::string stderrBody;
    int status;
    std::string want;
    std::string wantConsole;
  };
  // The error text takes standard error with the white space trimmed at both ends but kept inside;
  // blank output adds nothing after the status. The console column keeps the untrimmed bytes.
  // Status 0 is a success even when ssh wrote a warning.
  const tc cases[] = {
      {"", 255, "exit status 255", ""},
      {"printf '  \\n\\t\\n '", 255, "exit status 255", "  \n\t\n "},
      {"echo line1; echo line2", 255, "exit status 255: line1\nline2", "line1\nline2\n"},
      {"printf '\\n  first\\n\\n  second  \\r\\n'", 1, "exit status 1: first\n\n  second",
       "\n  first\n\n  second  \r\n"},
      {"", 3, "exit status 3", ""},
      {"echo 'bash: x: 100%w done %s'", 3, "exit status 3: bash: x: 100%w done %s",
       "bash: x: 100%w done %s\n"},
      {"echo 'Warning: Permanently added'", 0, "", "Warning: Permanently added\n"},
  };
  for (const auto& c : cases) {
    standIn(c.stderrBody, c.status);
    std::string console;
    auto st = run({"uptime"}, false, console);
    EXPECT_EQ(st ? "" : st.error().text, c.want) << c.stderrBody;
    EXPECT_EQ(console, c.wantConsole) << c.stderrBody;
    // When the text says more than the bare status, the plain "exit status N" must still be found
    // in the inner error.
    if (!st && st.error().text != "exit status " + std::to_string(c.status)) {
      ASSERT_NE(st.error().inner, nullptr);
      EXPECT_EQ(st.error().inner->text, "exit status " + std::to_string(c.status));
    }
  }
}

TEST_F(SessionRunner, RefusedTerminalAfterALongLogStillReachesTheError) {
  // Writes 1048576 bytes of "v" on one line, then the refusal on the last line.
  standIn(
      "head -c 1048576 /dev/zero | tr '\\000' v\n"
      "echo\necho 'PTY allocation request failed on channel 0'",
      1);
  std::string console;
  auto st = run({}, false, console);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("exit status 1: vvvv"));
  EXPECT_TRUE(st.error().text.ends_with("\nPTY allocation request failed on channel 0"));
  // Shorter than what ssh wrote, yet the checks above find both its start and its end: the middle
  // is what gets dropped.
  EXPECT_LT(st.error().text.size(), 1048576u);
  // The 1 is the newline from the bare echo; 43 is the 42 characters of the message plus its
  // newline.
  EXPECT_EQ(console.size(), 1048576u + 1 + 43);  // the console saw all of it
}

// No ssh at all: the error names the OpenSSH client and ends with exit
// status 1, not ssh's 255.
TEST_F(SessionRunner, MissingSSHNamesTheOpenSSHClient) {
  tempDir empty;
  // Hides the fixture's PATH for this test, so the directory searched holds no ssh. Being a local,
  // it is gone before the fixture's own path_ is.
  scopedEnv noTools("PATH", empty.path());
  std::string console;
  auto st = run({}, true, console);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "the OpenSSH client is not installed (exec: \"ssh\": executable file not found in "
            "$PATH); install it: on Debian and Ubuntu the package openssh-client (sudo apt "
            "install openssh-client)");
  EXPECT_TRUE(st.error().is(ErrorKind::missingProgram));
  EXPECT_EQ(st.error().exitStatus, 1);
  EXPECT_FALSE(st.error().quiet);
  EXPECT_EQ(console, "");
}

}  // namespace
}  // namespace holt::test
