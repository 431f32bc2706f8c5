// The process runner against small real programs: shell scripts placed
// first on PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/process.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// A directory of scripts put first on PATH for the test's duration.
class ProcessRunner : public ::testing::Test {
 protected:
  void script(const std::string& name, const std::string& body) {
    writeScript(bin_.file(name), body);
  }
  std::string file(const std::string& name) const { return bin_.file(name); }

 private:
  tempDir bin_;
  scopedEnv path_{"PATH", pathWithFirst(bin_.path())};
};

// Points a standard descriptor at a file while it lives.
class redirectFD {
 public:
  redirectFD(int fd, const std::string& path) : fd_(fd) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~redirectFD() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  redirectFD(const redirectFD&) = delete;
  redirectFD& operator=(const redirectFD&) = delete;

 private:
  int fd_;
  int saved_;
};

std::string errorText(const Status& st) { return st ? "" : st.error().text; }

TEST_F(ProcessRunner, DrainsBothStreamsOfAChattyChild) {
  // 1.5 MiB to standard error before anything to standard output: a runner
  // that read one pipe to its end first would block with the child.
  script("chatty",
         "head -c 1572864 /dev/zero | tr '\\000' e >&2\n"
         "head -c 1572864 /dev/zero | tr '\\000' o\n"
         "printf END >&2\n");
  auto r = runProcess({.program = "chatty",
                       .in = streamMode::null,
                       .out = streamMode::capture,
                       .err = streamMode::capture});
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, std::string(1572864, 'o'));
  EXPECT_EQ(r.err, std::string(1572864, 'e') + "END");
}

TEST_F(ProcessRunner, ExitAndSignalTexts) {
  struct tc {
    std::string body;
    std::string want;  // empty: success
  };
  const tc cases[] = {
      {"exit 0\n", ""},
      {"exit 1\n", "exit status 1"},
      {"exit 3\n", "exit status 3"},
      {"exit 255\n", "exit status 255"},
      {"kill -KILL $$\n", "signal: killed"},
      {"kill -INT $$\n", "signal: interrupt"},
      {"kill -TERM $$\n", "signal: terminated"},
  };
  for (const auto& c : cases) {
    script("ends", c.body);
    auto r = runProcess({.program = "ends", .in = streamMode::null});
    EXPECT_TRUE(r.started) << c.body;
    EXPECT_EQ(errorText(r.status), c.want) << c.body;
  }
}

TEST_F(ProcessRunner, NullInputReadsEndOfFile) {
  script("reader", "cat\necho done\nreadlink /proc/$$/fd/0\n");
  auto r = runProcess({.program = "reader",
                       .in = streamMode::null,
                       .out = streamMode::capture,
                       .err = streamMode::capture});
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_EQ(r.out, "done\n/dev/null\n");
}

TEST_F(ProcessRunner, NullOutputIsDiscarded) {
  script("talker",
         "echo out\necho err >&2\n"
         "a=$(readlink /proc/$$/fd/1 /proc/$$/fd/2)\necho \"$a\" > \"$1\"\n");
  auto r = runProcess({.program = "talker",
                       .args = {file("where")},
                       .in = streamMode::null,
                       .out = streamMode::null,
                       .err = streamMode::null});
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(file("where")), "/dev/null\n/dev/null\n");
}

TEST_F(ProcessRunner, ArgumentsArriveUnchangedEmptyOnesIncluded) {
  script("args", "echo \"$#\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  auto r = runProcess({.program = "args",
                       .args = {"a", "", "b c", "-N", "", "'$HOME'", "*"},
                       .in = streamMode::null,
                       .out = streamMode::capture});
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_EQ(r.out, "7\n[a]\n[]\n[b c]\n[-N]\n[]\n['$HOME']\n[*]\n");
}

TEST_F(ProcessRunner, NULByteFailsBeforeAnythingStarts) {
  script("marker", "touch \"$1\"\n");
  const std::string marker = file("ran");
  struct tc {
    std::string program;
    std::vector<std::string> args;
  };
  const tc cases[] = {
      {"marker", {marker, std::string("a\0b", 3)}},
      {std::string("marker\0x", 8), {marker}},
  };
  for (const auto& c : cases) {
    auto r = runProcess({.program = c.program, .args = c.args, .in = streamMode::null});
    ASSERT_FALSE(r.status);
    EXPECT_NE(r.status.error().text.find("NUL"), std::string::npos) << r.status.error().text;
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(exists(marker));
    auto d = startDetached(c.program, c.args);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().text.find("NUL"), std::string::npos);
  }
}

TEST_F(ProcessRunner, ProgramsThatCannotStart) {
  writeFile(file("not-executable"), "#!/bin/sh\n", 0644);
  struct tc {
    std::string program;
    std::string want;
  };
  const tc cases[] = {
      {"holt-test-no-such-tool",
       "exec: \"holt-test-no-such-tool\": executable file not found in $PATH"},
      {"not-executable", "fork/exec not-executable: Permission denied"},
      {"/nonexistent-dir/tool", "fork/exec /nonexistent-dir/tool: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = runProcess({.program = c.program,
                         .in = streamMode::null,
                         .out = streamMode::capture,
                         .err = streamMode::capture});
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_EQ(errorText(r.status), c.want);
    auto d = startDetached(c.program, {});
    EXPECT_EQ(errorText(d), c.want);
  }
}

TEST_F(ProcessRunner, BufferedConsoleOutputComesFirst) {
  script("child", "echo child\n");
  const std::string captured = file("stdout");
  {
    redirectFD redirect(1, captured);
    std::cout << "before ";  // left in the stream's buffer
    std::printf("stdio ");
    auto r = runProcess({.program = "child", .in = streamMode::null});
    EXPECT_TRUE(r.status);
  }
  EXPECT_EQ(readFile(captured), "before stdio child\n");
}

TEST_F(ProcessRunner, TeeWritesToTheConsoleAndKeepsACopy) {
  script("mixed",
         "for i in 1 2 3; do echo \"err $i\" >&2; echo \"out $i\"; done\n"
         "head -c 300000 /dev/zero | tr '\\000' x >&2\n"
         "exit 4\n");
  const std::string console = file("console");
  processOutcome r;
  {
    redirectFD redirect(2, console);
    r = runProcess({.program = "mixed",
                    .in = streamMode::null,
                    .out = streamMode::capture,
                    .err = streamMode::tee});
  }
  EXPECT_EQ(errorText(r.status), "exit status 4");
  const std::string want = "err 1\nerr 2\nerr 3\n" + std::string(300000, 'x');
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(readFile(console), want);
  EXPECT_EQ(r.out, "out 1\nout 2\nout 3\n");
}

TEST_F(ProcessRunner, ErrLimitKeepsHeadAndTail) {
  script("long",
         "head -c 100 /dev/zero | tr '\\000' H >&2\n"
         "head -c 500000 /dev/zero | tr '\\000' M >&2\n"
         "printf 'tail end' >&2\n");
  script("short", "printf 'short text' >&2\n");
  const std::string console = file("console");
  struct tc {
    std::string program;
    streamMode mode;
    size_t limit;
    std::string want;
  };
  const std::string all = std::string(100, 'H') + std::string(500000, 'M') + "tail end";
  const tc cases[] = {
      {"long", streamMode::capture, 200,
       std::string(100, 'H') + "\n\xE2\x80\xA6\n" + std::string(92, 'M') + "tail end"},
      {"long", streamMode::tee, 20, std::string(10, 'H') + "\n\xE2\x80\xA6\n" + "MMtail end"},
      {"long", streamMode::capture, 0, all},
      {"long", streamMode::capture, all.size(), all},
      {"short", streamMode::capture, 10, "short text"},
      {"short", streamMode::capture, 8, "shor\n\xE2\x80\xA6\ntext"},
  };
  for (const auto& c : cases) {
    processOutcome r;
    {
      redirectFD redirect(2, console);
      r = runProcess(
          {.program = c.program, .in = streamMode::null, .err = c.mode, .errLimit = c.limit});
    }
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.err, c.want) << c.program << " " << c.limit;
    // The console always sees everything.
    if (c.mode == streamMode::tee) {
      EXPECT_EQ(readFile(console), all);
    }
  }
}

TEST_F(ProcessRunner, InterruptsGoToTheChildOnly) {
  // The child signals this process and then itself: this process must
  // survive the first, the child must die of the second.
  script("interrupter", "kill -INT $PPID\nkill -QUIT $PPID\necho survived\nkill -INT $$\n");
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  auto r = runProcess({.program = "interrupter",
                       .in = streamMode::null,
                       .out = streamMode::capture,
                       .ignoreInterrupts = true});
  EXPECT_EQ(r.out, "survived\n");
  EXPECT_EQ(errorText(r.status), "signal: interrupt");
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  ::sigaction(SIGQUIT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST_F(ProcessRunner, ChildGetsDefaultInterruptsEvenWhenIgnoredHere) {
  script("self-interrupt", "kill -INT $$\necho survived\n");
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old);
  auto r =
      runProcess({.program = "self-interrupt", .in = streamMode::null, .out = streamMode::capture});
  ::sigaction(SIGINT, &old, nullptr);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(errorText(r.status), "signal: interrupt");
}

TEST_F(ProcessRunner, StartDetachedLeavesNoChild) {
  const std::string marker = file("detached.out");
  script("detached",
         "a=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
         "echo \"$a\" > \"$1.tmp\"\n"
         "printf '[%s]' \"$@\" >> \"$1.tmp\"\n"
         "mv \"$1.tmp\" \"$1\"\n");
  ASSERT_TRUE(startDetached("detached", {marker, "", "a b"}));
  // The intermediate child is reaped and the program is not our child.
  int st = 0;
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (int i = 0; i < 1000 && !exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readFile(marker), "/dev/null\n/dev/null\n/dev/null\n[" + marker + "][][a b]");
}

}  // namespace
}  // namespace holt::test
