// The command shell, run as the real binary: usage text, dispatch, aliases,
// unknown commands and the error line.
#include <gtest/gtest.h>

#include "cmd/holt/shell.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// The binary ends the text with a newline that usageText itself does not carry.
std::string usage() { return std::string(holt::usageText) + "\n"; }

TEST(Shell, UsageTextIsSeventeenLines) {
  auto text = usage();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  // The 30 are bytes, not characters: the dash takes three, so "holt", the dash and the title make
  // 23, the two newlines 25 and "Usage" 30.
  EXPECT_EQ(text.substr(0, 30), "holt \xE2\x80\x94 Holtwarden CLI\n\nUsage");
  EXPECT_TRUE(text.ends_with("kept under ~/.holtwarden/.\n"));
}

TEST(Shell, HelpFormsPrintUsage) {
  tempDir home;
  // The first element is spelled out because its type is what lets the list be deduced.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}, {"help", "extra", "words"}}) {
    auto r = holt(args, {.home = home.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");
  }
}

TEST(Shell, UnknownCommands) {
  tempDir home;
  // Command names are case-sensitive, and an empty word counts as an unknown command, unlike no
  // word at all.
  for (std::string name : {"LS", "-help", "", "lst"}) {
    auto r = holt({name}, {.home = home.path()});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, usage()) << name;
    EXPECT_EQ(r.err, "holt: unknown command: " + name + "\n");
  }
}

}  // namespace
}  // namespace holt::test
