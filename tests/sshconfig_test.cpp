// Values for OpenSSH configuration lines, read back by the real `ssh -G`
// both as -o arguments and as lines of a configuration file.
#include "openssh/sshconfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "openssh/tools.h"
#include "testlib/checked_record.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// The "key value" lines `ssh -G` prints for host "h" with the given -o
// arguments and configuration file.
std::string sshG(const std::vector<std::string>& options, const std::string& file = "/dev/null") {
  // Naming a file with -F keeps the configuration of the user running the tests out of the result;
  // /dev/null stands for no settings.
  std::vector<std::string> args{"-G", "-F", file};
  for (const auto& o : options) {
    args.push_back("-o");
    args.push_back(o);
  }
  args.push_back("h");
  auto r = run("ssh", args);
  // The leading newline lets a search for "\nkey value\n" match the first line too. On failure the
  // text carries ssh's complaint, so the search misses and the test's message shows why.
  return r.status == 0 ? "\n" + r.out : "ssh -G failed: " + r.err;
}

// `ssh -G` shows identity and certificate files before their "%" tokens are
// expanded; "%%" then stands for "%".
std::string unexpanded(const std::string& s) {
  // Doubles each percent sign, so "/tmp/100%/k" becomes "/tmp/100%%/k".
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

TEST(SSHConfigValue, WrittenForms) {
  // Quotes appear for a space, a no-break space, an apostrophe, a "#" or a leading "=", while
  // other non-ASCII letters stay bare. Backslashes are doubled with or without quotes. A percent
  // sign is doubled for the file keywords and HostName, where ssh expands tokens, but stays single
  // for User.
  struct row {
    std::string keyword, value, written;
  } rows[] = {
      {"IdentityFile", "/home/ana/.holtwarden/device_ed25519",
       "/home/ana/.holtwarden/device_ed25519"},
      {"IdentityFile", "/home/ana lima/k", "\"/home/ana lima/k\""},
      {"IdentityFile", "/home/anaïs/k", "/home/anaïs/k"},
      {"IdentityFile", "/tmp/o'neil/k", "\"/tmp/o'neil/k\""},
      {"IdentityFile", "/tmp/100%/k", "/tmp/100%%/k"},
      {"IdentityFile", "C:\\Users\\Ana Lima\\k", "\"C:\\\\Users\\\\Ana Lima\\\\k\""},
      {"CertificateFile", "/c/#1-cert.pub", "\"/c/#1-cert.pub\""},
      {"UserKnownHostsFile", "/k\u00a0h", "\"/k\u00a0h\""},
      {"HostName", "fe80::1%eth0", "fe80::1%%eth0"},
      {"User", "a%b", "a%b"},
      {"User", "#x", "\"#x\""},
      {"User", "=x", "\"=x\""},
      {"Host", "a\\b", "a\\\\b"},
  };
  for (const auto& r : rows) {
    auto v = sshConfigValue(r.keyword, r.value);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(*v, r.written) << r.value;
    // sshOption must give the same written form, joined to the keyword by "=".
    EXPECT_EQ(sshOption(r.keyword, r.value).value(), r.keyword + "=" + r.written);
  }
}

TEST(SSHConfigValue, RefusedValues) {
  // The shared end of the messages; the empty value has its own reason and does not use it.
  const std::string why =
      " cannot be written to an OpenSSH configuration: it holds a double quote or a control "
      "character";
  struct row {
    std::string value, error;
  } rows[] = {
      {"/a\"b", R"(IdentityFile "/a\"b")" + why},
      {"/a\tb", R"(IdentityFile "/a\tb")" + why},
      {"/a\nIdentityFile /b", R"(IdentityFile "/a\nIdentityFile /b")" + why},
      {std::string("/a\0b", 4), R"(IdentityFile "/a\x00b")" + why},
      {"/a\x7f", R"(IdentityFile "/a\x7f")" + why},
      {"/a\u0085", R"(IdentityFile "/a\u0085")" + why},
      {"", R"(IdentityFile "" cannot be written to an OpenSSH configuration: it is empty)"},
  };
  for (const auto& r : rows) {
    // Goes through sshOption rather than sshConfigValue, which shows that a refusal is passed on
    // instead of ending up in an option.
    auto v = sshOption("IdentityFile", r.value);
    ASSERT_FALSE(v) << *v;
    EXPECT_EQ(v.error().text, r.error);
  }
}

// Every accepted value comes back from ssh as its exact bytes, as an -o
// argument and as a line of a configuration file.
TEST(SSHConfigValue, SSHReadsBackTheExactBytes) {
  // These mix what the quoting has to handle: spaces, an apostrophe, percent signs, "#", a
  // no-break space and backslashes, including one at the very end, where it could otherwise
  // swallow the closing quote.
  const std::vector<std::string> paths = {"/home/ana lima/.holtwarden/device_ed25519",
                                          "/home/Ana Lima Müller/k",
                                          "/tmp/o'neil/k",
                                          "/tmp/100%/k",
                                          "/tmp/50% off/k",
                                          "C:\\Users\\Ana Lima\\k",
                                          "\\\\server\\share\\k",
                                          "/tmp/trailing-backslash\\",
                                          "/tmp/#1/k",
                                          "/tmp/tab\u00a0nbsp/k"};
  tempDir dir;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // Both keywords are listed by ssh -G with their percent signs still doubled, so one expected
    // line serves for either.
    for (const char* keyword : {"IdentityFile", "CertificateFile"}) {
      // Comparing with a std::string compares the letters; comparing two char pointers would
      // compare addresses. ssh -G prints its keywords in lower case.
      const std::string want =
          "\n" +
          std::string(keyword == std::string("IdentityFile") ? "identityfile "
                                                             : "certificatefile ") +
          unexpanded(path) + "\n";
      auto option = sshOption(keyword, path);
      ASSERT_TRUE(option) << option.error().text;
      EXPECT_NE(sshG({*option}).find(want), std::string::npos) << *option << sshG({*option});

      auto value = sshConfigValue(keyword, path);
      // The value is placed on an indented line under "Host h", the name sshG asks for, so ssh
      // applies it. Each pass overwrites the same file.
      writeFile(dir.file("config"), "Host h\n  " + std::string(keyword) + " " + *value + "\n");
      EXPECT_NE(sshG({}, dir.file("config")).find(want), std::string::npos) << *value;
    }
    // The known-hosts file is shown expanded: one file, its own bytes. (A
    // path with a space would read as two files in ssh -G's listing.)
    if (path.find(' ') == std::string::npos) {
      auto option = sshOption("UserKnownHostsFile", path);
      EXPECT_NE(sshG({*option}).find("\nuserknownhostsfile " + path + "\n"), std::string::npos)
          << *option;
    }
  }

  // HostName is written with doubled percent signs but listed after expansion, so "fe80::1%eth0"
  // goes out as "fe80::1%%eth0" and comes back with a single one.
  for (const std::string host : {"web-1.example.com", "10.0.0.1", "2001:db8::1", "fe80::1%eth0"}) {
    auto option = sshOption("HostName", host);
    EXPECT_NE(sshG({*option}).find("\nhostname " + host + "\n"), std::string::npos) << *option;
  }
  // User names are read back through a file. "#ops" and "=x" depend on their quotes here: bare,
  // the first would start a comment and the second would lose its "=" as a separator.
  for (const std::string user : {"deploy", "ana.lima", "#ops", "=x", "a\\b", "a%b"}) {
    auto value = sshConfigValue("User", user);
    writeFile(dir.file("config"), "Host h\n  User " + *value + "\n");
    EXPECT_NE(sshG({}, dir.file("config")).find("\nuser " + user + "\n"), std::string::npos)
        << *value;
  }
}

// The whole option lists of the two ssh sessions, as ssh -G reads them:
// the options before "--", then the host.
TEST(SSHConfigValue, SessionArgumentListsReadBackWhole) {
  // Turns a session's argument list into an ssh -G query, so that the options are judged by ssh's
  // own parser without connecting anywhere.
  auto settings = [](std::vector<std::string> args) {
    // Drops "--" and everything behind it, that is the destination and the remote command. If "--"
    // were absent, find would return end() and nothing would be cut.
    args.erase(std::find(args.begin(), args.end(), "--"), args.end());
    // Put in front so that ssh takes -G and -F before the session's own options; the host "h" must
    // come last.
    args.insert(args.begin(), {"-G", "-F", "/dev/null"});
    args.push_back("h");
    auto r = run("ssh", args);
    return r.status == 0 ? "\n" + r.out : "ssh -G failed: " + r.err;
  };
  // The space and the percent sign together make the paths need quotes and doubling at once.
  const std::string dir = "/home/Ana Lima 100%/.holtwarden";
  auto cert = certificateSessionArgs(checkedRecord("root", "h", 2222), dir + "/known_hosts",
                                     dir + "/device_ed25519", dir + "/cert/web 1-root-cert.pub",
                                     sessionForm::command, {"true"});
  ASSERT_TRUE(cert) << cert.error().text;
  std::string g = settings(*cert);
  // The known-hosts path is listed expanded, with one percent sign, while the identity and
  // certificate paths still show two. That is why only those two go through unexpanded().
  for (const std::string& line : std::vector<std::string>{
           "port 2222", "identitiesonly yes", "stricthostkeychecking true",
           "userknownhostsfile " + dir + "/known_hosts",
           "identityfile " + unexpanded(dir + "/device_ed25519"),
           "certificatefile " + unexpanded(dir + "/cert/web 1-root-cert.pub")}) {
    EXPECT_NE(g.find("\n" + line + "\n"), std::string::npos) << line << g;
  }

  // ssh -G lists the known-hosts path without quotes. If the space had split it into two files,
  // the line would look the same here.
  auto boot = bootstrapSessionArgs(22, "/tmp/my tmp/holtwarden-known-x", "", "root@h", "true");
  ASSERT_TRUE(boot) << boot.error().text;
  g = settings(*boot);
  for (const std::string& line :
       std::vector<std::string>{"port 22", "connecttimeout 10", "stricthostkeychecking true",
                                "userknownhostsfile /tmp/my tmp/holtwarden-known-x"}) {
    EXPECT_NE(g.find("\n" + line + "\n"), std::string::npos) << line << g;
  }

  // One value that cannot be written refuses the whole list, and the error names the keyword it
  // was meant for.
  auto refused = certificateSessionArgs(checkedRecord("root", "h", 22), "/k", "/key",
                                        "/c/\"quoted\"-cert.pub", sessionForm::probe, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            R"(CertificateFile "/c/\"quoted\"-cert.pub" cannot be written to an OpenSSH )"
            "configuration: it holds a double quote or a control character");
}

// Values written for a Host line are read back whole by the same word
// rules OpenSSH applies; other spellings of a line split as OpenSSH splits
// them.
TEST(SSHConfigWords, ReadBackAsOpenSSHReadsThem) {
  // The last value holds a backslash followed by a space. Left as it is, the pair would read as an
  // escaped space, so its backslash must be doubled and the value quoted.
  for (std::string v : {"web1", "web\\x", "web#1", "a b", "it's", "=x", "100%", "ü", "a\\ b"}) {
    auto written = sshConfigValue("Host", v);
    ASSERT_TRUE(written) << v;
    EXPECT_EQ(splitConfigWords("Host " + *written), (std::vector<std::string>{"Host", v})) << v;
  }
  struct tc {
    std::string line;
    std::vector<std::string> words;
  };
  // A backslash escapes a space but stays in place before an ordinary letter such as "q". A "#"
  // starts a comment at the start of a word, not inside one. An unclosed quote voids the whole
  // line, so even "Host" is not returned.
  const tc cases[] = {
      {"  Host\tweb1  ", {"Host", "web1"}},
      {"Host a\\ b", {"Host", "a b"}},
      {"Host 'a \"b\"' c", {"Host", "a \"b\"", "c"}},
      {"Host a\\qb", {"Host", "a\\qb"}},
      {"Host web1 #comment", {"Host", "web1"}},
      {"Host a#b", {"Host", "a#b"}},
      {"# all comment", {}},
      {"Host \"open", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitConfigWords(c.line), c.words) << c.line;
}

TEST(SSHConfigWords, LiteralHostNames) {
  // Names are lower-cased and kept in file order. Words with "*", "?" or a leading "!" are
  // patterns and are left out. "Match host" and "Hostname" lines must not be taken for Host lines,
  // and "=" may stand in for the space after the keyword.
  const std::string config =
      "# Host commented\n"
      "Host bastion GitLab\n"
      "  HostName 192.0.2.1\n"
      "host=jump\n"
      "HOST = relay \"quoted name\"\n"
      "Host *.corp web? !db1 *\n"
      "Match host matched\n"
      "Hostname notahost\n";
  EXPECT_EQ(literalHostNames(config),
            (std::vector<std::string>{"bastion", "gitlab", "jump", "relay", "quoted name"}));
  // An empty configuration gives an empty list, not an error.
  EXPECT_TRUE(literalHostNames("").empty());
}

TEST(SSHConfigWords, HostPatternsAndTheLinesBeforeALine) {
  // Matching ignores case, "?" needs exactly one character, and "*" may match several times in one
  // pattern. A negated pattern that matches overrules the others, and a list holding nothing but a
  // negated one matches no host, as "!web9" with "web1" shows.
  struct row {
    std::vector<std::string> patterns;
    std::string host;
    bool match;
  } rows[] = {
      {{"web*"}, "web1", true},     {{"web*"}, "WEB1", true},
      {{"w?b1"}, "web1", true},     {{"w?b1"}, "wb1", false},
      {{"*"}, "anything", true},    {{"web*", "!web9"}, "web9", false},
      {{"!web9"}, "web1", false},   {{"db1", "web1"}, "web1", true},
      {{"*.corp"}, "web1", false},  {{"a*b*c"}, "axxbyyc", true},
      {{"a*b*c"}, "axxbyy", false},
  };
  for (const auto& r : rows) EXPECT_EQ(hostPatternsMatch(r.patterns, r.host), r.match) << r.host;

  // The Include line sits inside the "Host a b" block, with two more blocks after it that must not
  // be reported.
  const std::string config = "Host a b\n  User x\nInclude z\nMatch all\nHost c\n";
  // The line is sought with spaces around it, though the configuration has none: both ends are
  // ignored in the comparison.
  auto at = placeOfLine(config, "  Include z ");
  EXPECT_TRUE(at.found);
  EXPECT_FALSE(at.beforeBlocks);
  // Each earlier Host line gives its own list of patterns; "Host c" comes later and is missing
  // from the result.
  EXPECT_EQ(at.earlierHosts, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  // A comment line ahead of the sought line does not count as a block.
  EXPECT_TRUE(placeOfLine("# c\nInclude z\nHost a\n", "Include z").beforeBlocks);
  // A line that does not occur is reported through found, so callers must test it before using the
  // other members.
  EXPECT_FALSE(placeOfLine(config, "Include y").found);
}

}  // namespace
}  // namespace holt::test
