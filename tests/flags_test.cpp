/*
 * Feeds argument lists to flagSet and compares what comes back, either the exact error text or the
 * option values and leftover arguments. The large table goes through parseWith, which declares one
 * fixed set of options, parses, and copies the result into an outcome; small builders make the
 * expected outcome by starting from the defaults and changing what a case is about. The option
 * defaults are therefore written twice, in outcome and in parseWith, and must agree. The later
 * tests use flagSet directly for the mixed style, for options named help and h, and for given, and
 * the last one calls parseInt64 on its own.
 */
#include "support/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "support/text.h"

namespace holt {
namespace {

// What a parse left behind: the error text, or the option values and the
// positional arguments.
struct outcome {
  // Empty means the parse succeeded. The table test relies on this to decide whether the values
  // below are worth comparing.
  std::string error;
  // These initial values repeat the defaults declared in parseWith. If one side changes alone,
  // each case that expects an untouched option fails.
  bool browserOff = false;
  bool verbose = true;
  int64_t port = 22;
  std::string tag = "default";
  std::string region;
  std::vector<std::string> args;
};

// The option references are bound before parsing and read only after it succeeds. The values are
// copied into the outcome because the set is local and ends with this call.
outcome parseWith(const std::vector<std::string>& argv) {
  flagSet set("test");
  bool& browserOff = set.Bool("no-browser", false, "do not open a browser");
  // Defaults to true, unlike no-browser, so that the cases can show a boolean being switched off
  // and, with "-v=false" then "-v", back on.
  bool& verbose = set.Bool("v", true, "verbose");
  int64_t& port = set.Int("port", 22, "ssh port");
  std::string& tag = set.String("tag", "default", "tag filter");
  std::string& region = set.String("region", "", "region filter");
  outcome out;
  auto st = set.parse(argv);
  if (!st) {
    // After an error the outcome keeps its own defaults; nothing is taken from the options,
    // whatever was parsed before the bad argument.
    out.error = st.error().text;
    return out;
  }
  out.browserOff = browserOff;
  out.verbose = verbose;
  out.port = port;
  out.tag = tag;
  out.region = region;
  out.args = set.args();
  return out;
}

// Quotes each argument before joining. With spaces alone, the one argument "a b" and the two
// arguments "a" and "b" would look the same in a failure message.
std::string show(const std::vector<std::string>& argv) {
  std::vector<std::string> q;
  for (const auto& a : argv) q.push_back(quote(a));
  return "[" + join(q, " ") + "]";
}

// Expects success with every option at its default. The builders that also take positional
// arguments start from here.
outcome ok(std::vector<std::string> args = {}) {
  outcome o;
  o.args = std::move(args);
  return o;
}
outcome withBrowserOff(bool v, std::vector<std::string> args = {}) {
  outcome o = ok(std::move(args));
  o.browserOff = v;
  return o;
}
outcome withVerbose(bool v) {
  outcome o;
  o.verbose = v;
  return o;
}
// A case such as {"--port=3", "--", "--", "x"} expects port 3 and the arguments "--" and "x": the
// first "--" is consumed, the second is plain data.
outcome withPort(int64_t p, std::vector<std::string> args = {}) {
  outcome o = ok(std::move(args));
  o.port = p;
  return o;
}
outcome withTag(std::string t, std::vector<std::string> args = {}) {
  outcome o = ok(std::move(args));
  o.tag = std::move(t);
  return o;
}
// The text is compared for equality, so it has to be the full message, including the quoting of
// the value.
outcome failure(std::string text) {
  outcome o;
  o.error = std::move(text);
  return o;
}

TEST(FlagSet, Parse) {
  struct parseCase {
    std::vector<std::string> argv;
    outcome want;
  };
  // Each entry pairs an argument list with its full expected outcome, so options that a case does
  // not mention are checked to have kept their defaults. For integers, the prefix picks the base:
  // 0x1f is 1*16+15 = 31, and both 0o17 and 017 are 8+7 = 15, which is why 08 is a parse error. An
  // underscore may stand between digits or right after a prefix, but not first, last or doubled.
  // The negative range reaches one further than the positive, so -9223372036854775808 parses while
  // the same digits without the sign are out of range.
  const std::vector<parseCase> cases = {
      // Nothing to parse; defaults stay.
      {{}, ok()},
      {{"host1"}, ok({"host1"})},
      // Positional arguments stop parsing, also a lone "-".
      {{"host1", "--port", "2"}, ok({"host1", "--port", "2"})},
      {{"-", "--port", "2"}, ok({"-", "--port", "2"})},
      {{"", "--port", "2"}, ok({"", "--port", "2"})},
      {{"--port", "2", "host1", "-v=false"}, withPort(2, {"host1", "-v=false"})},
      // "--" is consumed and ends the options.
      {{"--"}, ok()},
      {{"--", "--port", "2"}, ok({"--port", "2"})},
      {{"--port=3", "--", "--", "x"}, withPort(3, {"--", "x"})},
      // Bad syntax shows the whole argument.
      {{"--=x"}, failure("bad flag syntax: --=x")},
      {{"-=x"}, failure("bad flag syntax: -=x")},
      {{"---x"}, failure("bad flag syntax: ---x")},
      {{"---"}, failure("bad flag syntax: ---")},
      {{"-="}, failure("bad flag syntax: -=")},
      // Help requested for the undefined names help and h.
      {{"-h"}, failure("flag: help requested")},
      {{"--h"}, failure("flag: help requested")},
      {{"--help"}, failure("flag: help requested")},
      {{"-help"}, failure("flag: help requested")},
      {{"--help=yes"}, failure("flag: help requested")},
      {{"-hh"}, failure("flag provided but not defined: -hh")},
      // Undefined options are shown with one dash.
      {{"--foo"}, failure("flag provided but not defined: -foo")},
      {{"--foo=bar"}, failure("flag provided but not defined: -foo")},
      {{"-Port", "2"}, failure("flag provided but not defined: -Port")},
      {{"--port", "1", "--bogus"}, failure("flag provided but not defined: -bogus")},
      // Booleans: bare sets true and never takes the next argument.
      {{"--no-browser"}, withBrowserOff(true)},
      {{"-no-browser"}, withBrowserOff(true)},
      {{"--no-browser", "false"}, withBrowserOff(true, {"false"})},
      {{"--no-browser=false"}, withBrowserOff(false)},
      {{"--no-browser=1"}, withBrowserOff(true)},
      {{"--no-browser=t"}, withBrowserOff(true)},
      {{"--no-browser=T"}, withBrowserOff(true)},
      {{"--no-browser=TRUE"}, withBrowserOff(true)},
      {{"--no-browser=true"}, withBrowserOff(true)},
      {{"--no-browser=True"}, withBrowserOff(true)},
      {{"-v=0"}, withVerbose(false)},
      {{"-v=f"}, withVerbose(false)},
      {{"-v=F"}, withVerbose(false)},
      {{"-v=FALSE"}, withVerbose(false)},
      {{"-v=false"}, withVerbose(false)},
      {{"-v=False"}, withVerbose(false)},
      {{"-v=false", "-v"}, withVerbose(true)},
      {{"--no-browser=maybe"},
       failure("invalid boolean value \"maybe\" for -no-browser: parse error")},
      {{"--no-browser="}, failure("invalid boolean value \"\" for -no-browser: parse error")},
      {{"--no-browser=tRUE"},
       failure("invalid boolean value \"tRUE\" for -no-browser: parse error")},
      {{"-v=yes\n"}, failure("invalid boolean value \"yes\\n\" for -v: parse error")},
      // Integers in every base, with underscores.
      {{"--port", "2222"}, withPort(2222)},
      {{"--port=+7"}, withPort(7)},
      {{"--port=-7"}, withPort(-7)},
      {{"--port", "0x16"}, withPort(22)},
      {{"--port", "0X1f"}, withPort(31)},
      {{"--port", "0o17"}, withPort(15)},
      {{"--port", "0O17"}, withPort(15)},
      {{"--port", "017"}, withPort(15)},
      {{"--port", "0"}, withPort(0)},
      {{"--port", "-0"}, withPort(0)},
      {{"--port", "0b101"}, withPort(5)},
      {{"--port", "0B11"}, withPort(3)},
      {{"--port", "1_000"}, withPort(1000)},
      {{"--port", "0x_1F"}, withPort(31)},
      {{"--port", "0b_1_0"}, withPort(2)},
      {{"--port", "0_17"}, withPort(15)},
      {{"--port", "-1_0"}, withPort(-10)},
      {{"--port", "9223372036854775807"}, withPort(INT64_MAX)},
      {{"--port", "-9223372036854775808"}, withPort(INT64_MIN)},
      {{"--port", "-0x8000000000000000"}, withPort(INT64_MIN)},
      {{"--port", "abc"}, failure("invalid value \"abc\" for flag -port: parse error")},
      {{"--port="}, failure("invalid value \"\" for flag -port: parse error")},
      {{"--port", "_1"}, failure("invalid value \"_1\" for flag -port: parse error")},
      {{"--port", "1__0"}, failure("invalid value \"1__0\" for flag -port: parse error")},
      {{"--port", "1_"}, failure("invalid value \"1_\" for flag -port: parse error")},
      {{"--port", "0x_"}, failure("invalid value \"0x_\" for flag -port: parse error")},
      {{"--port", "0x"}, failure("invalid value \"0x\" for flag -port: parse error")},
      {{"--port", "08"}, failure("invalid value \"08\" for flag -port: parse error")},
      {{"--port", "0b2"}, failure("invalid value \"0b2\" for flag -port: parse error")},
      {{"--port", "0xg"}, failure("invalid value \"0xg\" for flag -port: parse error")},
      {{"--port", " 1"}, failure("invalid value \" 1\" for flag -port: parse error")},
      {{"--port", "+-1"}, failure("invalid value \"+-1\" for flag -port: parse error")},
      {{"--port", "-"}, failure("invalid value \"-\" for flag -port: parse error")},
      {{"--port", "1.5"}, failure("invalid value \"1.5\" for flag -port: parse error")},
      {{"--port", "9223372036854775808"},
       failure("invalid value \"9223372036854775808\" for flag -port: value out of range")},
      {{"--port", "-9223372036854775809"},
       failure("invalid value \"-9223372036854775809\" for flag -port: value out of range")},
      {{"--port", "0x1_0000_0000_0000_0000"},
       failure("invalid value \"0x1_0000_0000_0000_0000\" for flag -port: value out of range")},
      {{"--port", "99999999999999999999"},
       failure("invalid value \"99999999999999999999\" for flag -port: value out of range")},
      // Missing argument; a non-boolean takes the next argument whatever it is.
      {{"--tag"}, failure("flag needs an argument: -tag")},
      {{"--port"}, failure("flag needs an argument: -port")},
      {{"--tag", "--region"}, withTag("--region")},
      {{"--tag", "-"}, withTag("-")},
      {{"--tag", ""}, withTag("")},
      {{"--tag="}, withTag("")},
      {{"--tag=a=b"}, withTag("a=b")},
      {{"--tag", "x", "rest"}, withTag("x", {"rest"})},
      // Repeated options: the last one counts.
      {{"--tag", "a", "-tag=b", "--tag", "c"}, withTag("c")},
      {{"--port=1", "--port", "2"}, withPort(2)},
      // Values are quoted with escapes in messages.
      {{"--port", "a\"b\\"}, failure(R"(invalid value "a\"b\\" for flag -port: parse error)")},
      {{"--port", "\xff\t"}, failure(R"(invalid value "\xff\t" for flag -port: parse error)")},
  };
  for (const auto& c : cases) {
    outcome got = parseWith(c.argv);
    // Attaches the argument list to any failure reported until the end of this iteration, since
    // the checks below name only the field.
    SCOPED_TRACE(show(c.argv));
    EXPECT_EQ(got.error, c.want.error);
    // An expected failure promises nothing about the values, so only its text is compared.
    if (!c.want.error.empty()) continue;
    EXPECT_EQ(got.browserOff, c.want.browserOff);
    EXPECT_EQ(got.verbose, c.want.verbose);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.tag, c.want.tag);
    EXPECT_EQ(got.region, c.want.region);
    EXPECT_EQ(got.args, c.want.args);
  }
}

// The names help and h give the "help requested" error only while undefined. Once defined they
// follow their type: the boolean takes no argument, and the string h consumes "x", which leaves no
// positional arguments.
TEST(FlagSet, DefinedHelpIsAnOrdinaryOption) {
  flagSet set("test");
  bool& help = set.Bool("help", false, "");
  std::string& h = set.String("h", "", "");
  std::vector<std::string> argv = {"--help", "-h", "x"};
  ASSERT_TRUE(set.parse(argv));
  EXPECT_TRUE(help);
  EXPECT_EQ(h, "x");
  EXPECT_TRUE(set.args().empty());
  EXPECT_EQ(set.name(), "test");
}

// The manager's style: options anywhere among the arguments, only "--"
// ends them, and errors worded with the option as given.
TEST(FlagSet, MixedStyleTakesOptionsAfterArguments) {
  // The last list names the options that the arguments set. In the second case everything after
  // "--" is positional, so "--json" lands in the arguments, json stays false and only data counts
  // as given. In the third, "--json=false" leaves the value at its default but still counts as
  // given.
  struct {
    std::vector<std::string> argv;
    std::string error;
    std::string data;
    bool json = false;
    std::vector<std::string> args;
    std::vector<std::string> given;
  } cases[] = {
      {{"ls", "--data", "/d", "--json"}, "", "/d", true, {"ls"}, {"data", "json"}},
      {{"add", "-data=/d", "x", "--", "--json", "-"},
       "",
       "/d",
       false,
       {"add", "x", "--json", "-"},
       {"data"}},
      {{"-", "--json=false"}, "", "", false, {"-"}, {"json"}},
      {{"ls", "--bogus"}, "unknown option --bogus", "", false, {}, {}},
      {{"ls", "--bogus=1"}, "unknown option --bogus=1", "", false, {}, {}},
      {{"--help"}, "unknown option --help", "", false, {}, {}},
      {{"--=x"}, "unknown option --=x", "", false, {}, {}},
      {{"ls", "--data"}, "option --data needs a value", "", false, {}, {}},
      {{"--json=maybe"}, "invalid value \"maybe\" for option --json", "", false, {}, {}},
  };
  for (const auto& c : cases) {
    // A new set for each case, so values and given marks cannot carry over from the one before.
    flagSet set("holt-manager", flagSet::style::mixed);
    std::string& data = set.String("data", "", "");
    bool& json = set.Bool("json", false, "");
    auto st = set.parse(c.argv);
    if (!c.error.empty()) {
      // Must stop the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(st) << show(c.argv);
      EXPECT_EQ(st.error().text, c.error) << show(c.argv);
      continue;
    }
    ASSERT_TRUE(st) << show(c.argv) << ": " << st.error().text;
    EXPECT_EQ(data, c.data) << show(c.argv);
    EXPECT_EQ(json, c.json) << show(c.argv);
    EXPECT_EQ(set.args(), c.args) << show(c.argv);
    // Asks about both options in each case, so one that is wrongly reported as given is caught as
    // well as one that is missed.
    for (const char* name : {"data", "json"}) {
      bool want = std::find(c.given.begin(), c.given.end(), name) != c.given.end();
      EXPECT_EQ(set.given(name), want) << name << " " << show(c.argv);
    }
  }
}

// Passing --port=22 leaves the value equal to the default, so the value alone cannot show that the
// option was used; given can. The references returned by String and Int are not needed here.
TEST(FlagSet, GivenTellsASetOptionFromItsDefault) {
  flagSet set("test");
  set.String("region", "eu", "");
  set.Int("port", 22, "");
  std::vector<std::string> argv = {"--port=22", "host"};
  ASSERT_TRUE(set.parse(argv));
  EXPECT_TRUE(set.given("port"));
  EXPECT_FALSE(set.given("region"));
}

TEST(ParseInt64, Errors) {
  EXPECT_EQ(parseInt64("").error().text, "parse error");
  // The largest value that fits; the next line adds one and must be refused.
  EXPECT_EQ(parseInt64("0x7FFF_FFFF_FFFF_FFFF").value(), INT64_MAX);
  EXPECT_EQ(parseInt64("0x8000000000000000").error().text, "value out of range");
  // Overflow is noticed before a later bad digit.
  EXPECT_EQ(parseInt64("99999999999999999999z").error().text, "value out of range");
  // A leading zero means octal here too: 7*64 + 7*8 + 7 = 511.
  EXPECT_EQ(parseInt64("0777").value(), 511);
}

}  // namespace
}  // namespace holt
