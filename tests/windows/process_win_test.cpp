// The Windows process runner against the stand-in program: arguments
// through the command-line quoting, streams, exit status, missing tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "testlib/common.h"
#include "winlib.h"

namespace holt::wintest {
namespace {

using holt::test::splitNUL;

class ProcessRunnerWin : public ::testing::Test {
 protected:
  standins tools{{"standin"}};
};

TEST_F(ProcessRunnerWin, ArgumentsArriveUnchanged) {
  // The empty strings at both ends catch quoting that drops empty arguments. Backslashes count
  // double only before a quote: a\\"b needs five of them before its quote, and the one ending
  // "trail space\" must be doubled or it would escape the closing quote.
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"",
      "trail\\",
      "trail space\\",
      "a\\\\b",
      "a\\\\\"b",
      "UserKnownHostsFile=C:\\Users\\x y\\kh",
      "bash -c 'printf %s '\\''it'\\''s'",
      "中文 参数",
      "%PATH%",
      "^&|<>",
      "*?",
      "line\nbreak",
      "",
  };
  processSpec spec;
  spec.program = "standin";
  spec.args = {"args"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.out = streamMode::capture;
  auto r = runProcess(spec);
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_EQ(splitNUL(r.out), args);
}

TEST_F(ProcessRunnerWin, ExitStatusAndStreams) {
  processSpec spec;
  spec.program = "standin";
  spec.args = {"exit", "3"};
  auto r = runProcess(spec);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status.error().text, "exit status 3");

  // The same spec is used again, so settings not assigned anew carry over: err stays captured for
  // the rest of the test.
  spec.args = {"err", "to stderr"};
  spec.err = streamMode::capture;
  spec.out = streamMode::null;
  r = runProcess(spec);
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_EQ(r.err, "to stderr");
  EXPECT_EQ(r.out, "");

  spec.args = {"out", "中文\n"};
  spec.out = streamMode::capture;
  r = runProcess(spec);
  EXPECT_EQ(r.out, "中文\n");  // bytes unchanged, no "\r\n"

  spec.args = {"stdin"};
  spec.in = streamMode::null;
  r = runProcess(spec);
  EXPECT_EQ(r.out, "0");
}

TEST_F(ProcessRunnerWin, DrainsBothStreamsOfAChattyChild) {
  processSpec spec;
  spec.program = "standin";
  // 4 << 20 is 4194304 bytes per stream, more than a pipe normally buffers. Reading one stream to
  // its end before the other could leave child and runner waiting for each other.
  spec.args = {"chatty", std::to_string(4 << 20)};
  spec.out = streamMode::capture;
  spec.err = streamMode::capture;
  auto r = runProcess(spec);
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_EQ(r.out.size(), size_t{4} << 20);
  EXPECT_EQ(r.err.size(), size_t{4} << 20);
}

TEST_F(ProcessRunnerWin, ErrLimitKeepsHeadAndTail) {
  processSpec spec;
  spec.program = "standin";
  spec.args = {"chatty", "200000"};
  spec.out = streamMode::null;
  spec.err = streamMode::capture;
  // The limit is split into 500 bytes of head and 500 of tail. The marker between them, two
  // newlines around a three-byte ellipsis, comes on top, giving 1005 bytes.
  spec.errLimit = 1000;
  auto r = runProcess(spec);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.err, std::string(500, 'e') + "\n\xE2\x80\xA6\n" + std::string(500, 'e'));
}

TEST_F(ProcessRunnerWin, ProgramsThatCannotStart) {
  processSpec spec;
  spec.program = "no-such-tool";
  auto r = runProcess(spec);
  EXPECT_FALSE(r.started);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "exec: \"no-such-tool\": executable file not found in %PATH%");

  spec.program = "standin";
  // The explicit length keeps the NUL; built from the literal alone the string would end at "a".
  spec.args = {std::string("a\0b", 3)};
  r = runProcess(spec);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text, "invalid argument \"a\\x00b\": contains NUL byte");

  EXPECT_FALSE(startDetached("no-such-tool", {}));
}

TEST_F(ProcessRunnerWin, ProgramInADirectoryWithSpacesAndChinese) {
  // The stand-in directory's name holds both; a path names the program.
  processSpec spec;
  spec.program = tools.dir() + "\\standin.exe";
  spec.args = {"out", "ok"};
  spec.out = streamMode::capture;
  auto r = runProcess(spec);
  ASSERT_TRUE(r.status) << r.status.error().text;
  EXPECT_EQ(r.out, "ok");
}

}  // namespace
}  // namespace holt::wintest
