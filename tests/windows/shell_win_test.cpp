// The command line that cmd.exe runs for a Match exec renewal line.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell.h"

namespace holt {
namespace {

// Each want string splits the path at its last separator: `cd /d` takes the directory and `.\`
// runs the file name from there. Spaces stay bare, while ( ) & | < > ^ get a caret, so `E^`
// becomes `E^^`. A program in the root keeps the backslash, giving `cd /d C:\`.
TEST(ShellWin, ProgramStartedFromItsDirectory) {
  struct {
    std::string program, want;
  } cases[] = {
      {"C:\\Program Files\\Holtwarden\\holt\\holt.exe",
       "cd /d C:\\Program Files\\Holtwarden\\holt&& .\\holt.exe"},
      {"D:\\工具 (x86)\\A&B|C<D>E^\\holt.exe",
       "cd /d D:\\工具 ^(x86^)\\A^&B^|C^<D^>E^^&& .\\holt.exe"},
      {"C:\\holt.exe", "cd /d C:\\&& .\\holt.exe"},
      {"c:/users/张 三/holt.exe", "cd /d c:/users/张 三&& .\\holt.exe"},
      {"C:\\Users\\O'Brien\\bin\\holt.exe", "cd /d C:\\Users\\O'Brien\\bin&& .\\holt.exe"},
      {"C:\\it's\\holt's.exe", "cd /d C:\\it's&& .\\holt's.exe"},
  };
  for (const auto& c : cases) {
    auto r = shellProgram(c.program);
    ASSERT_TRUE(r) << c.program << ": " << r.error().text;
    EXPECT_EQ(*r, c.want);
    // Read back from the renewal command (by holt doctor), the same file.
    std::string back = c.program;
    // The command holds the directory and the file name apart, so reading it back joins them with
    // a backslash. The last slash of this path therefore changes, while those inside the directory
    // stay.
    if (back.starts_with("c:/")) back = "c:/users/张 三\\holt.exe";
    // The added arguments and redirections check that reading stops at the end of the program, and
    // the carets must be gone again.
    EXPECT_EQ(shellProgramOf(*r + " cert web1 <NUL >NUL"), back);
  }
  EXPECT_EQ(shellProgramOf("'/usr/bin/holt' cert 'web1'"), std::nullopt);
  EXPECT_EQ(shellProgramOf("cd /d C:\\x"), std::nullopt);
  EXPECT_EQ(shellPlainWord("数据库"), "数据库");
  EXPECT_EQ(shellQuietEnd(), " <NUL >NUL");
}

// These contrast with the accepted paths above: a space may stand in a directory but not in the
// file name, and a lone apostrophe passes where a name wrapped in two does not.
TEST(ShellWin, RefusesWhatCmdCannotCarry) {
  const char* refused[] = {
      "C:\\100%\\holt.exe",          "C:\\wow!\\holt.exe",
      "C:\\a,b\\holt.exe",           "C:\\a;b\\holt.exe",
      "C:\\a=b\\holt.exe",           "C:\\a\"b\\holt.exe",
      "C:\\'quoted'\\holt.exe",      "C:\\a\tb\\holt.exe",
      "\\\\server\\share\\holt.exe", "holt.exe",
      "C:\\tools\\my holt.exe",      "C:\\tools\\\\holt.exe",
  };
  for (const char* program : refused) {
    auto r = shellProgram(program);
    ASSERT_FALSE(r) << program << " gave " << *r;
    EXPECT_TRUE(r.error().is(ErrorKind::invalidInput));
    EXPECT_TRUE(r.error().text.starts_with("the path of holt ")) << r.error().text;
    // Every Windows path holds one: a backslash is never the reason given.
    EXPECT_EQ(r.error().text.find("backslash"), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace holt
