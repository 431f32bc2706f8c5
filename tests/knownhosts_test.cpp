// Known-hosts lines and the private known-hosts file: appended to, except
// that a host's new key takes the place of its old one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "openssh/knownhosts.h"
#include "testlib/raw_known_hosts.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Both keys have the same type and the same beginning and differ only near the end, so replacing
// one by the other changes nothing but the tail of the text.
const std::string keyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAaaaa";
const std::string keyB = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBbbbb";

// Port 22 gives the bare host, even for an IPv6 address; the other ports here, 0 and -1 included,
// give the bracketed form. Host and key go in as they are, neither trimmed nor lowercased: "Web1 "
// at -1 with the key " ssh-rsa AAA " becomes "[Web1 ]:-1  ssh-rsa AAA ", where the first of the
// two blanks is the separator and the second belongs to the key.
TEST(KnownHostsLine, HostFieldByPort) {
  struct tc {
    std::string host;
    int64_t port;
    std::string key;
    std::string want;
  };
  const tc cases[] = {
      {"web1", 22, "K", "web1 K"},
      {"web1", 2222, "K", "[web1]:2222 K"},
      {"2001:db8::1", 22, "K", "2001:db8::1 K"},
      {"2001:db8::1", 2200, "K", "[2001:db8::1]:2200 K"},
      {"10.0.0.5", 0, "K", "[10.0.0.5]:0 K"},
      {"Web1 ", -1, " ssh-rsa AAA ", "[Web1 ]:-1  ssh-rsa AAA "},
      {"web1", 22, keyA, "web1 " + keyA},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(knownHostsText(c.host, c.port, c.key), c.want);
  }
}

// Appends the lines one by one with appendKnownHost and, on a copy of the
// same file, with one appender; both must end with the same file and the
// same results.
struct appendRun {
  std::vector<std::string> results;  // "" for success, else the error text
  std::string content;
};

// Turns a Status into text so that whole runs can be compared as vectors of strings. Success is
// the empty string, so an error without text would look like success here.
std::string resultText(const Status& st) { return st ? "" : st.error().text; }

appendRun appendOneByOne(const std::string& path, const std::vector<std::string>& lines) {
  appendRun run;
  for (const auto& l : lines) run.results.push_back(resultText(appendKnownHost(path, rawLine(l))));
  run.content = readFile(path);
  return run;
}

// One appender lives across the whole list, unlike in appendOneByOne. The file is read while the
// appender is still in scope, so a line has to be in the file when append returns; an appender
// that wrote only in its destructor would fail these cases.
appendRun appendWithAppender(const std::string& path, const std::vector<std::string>& lines) {
  appendRun run;
  knownHostsAppender appender(path);
  for (const auto& l : lines) run.results.push_back(resultText(appender.append(rawLine(l))));
  run.content = readFile(path);
  return run;
}

struct fileCase {
  std::string name;
  bool existing;        // the file exists beforehand
  std::string initial;  // its content
  // Appended in this order. The test expects success for each of them, also where nothing needs
  // writing.
  std::vector<std::string> lines;
  // The whole file afterwards, byte for byte, whichever of the two ways the lines went in.
  std::string want;
};

const std::vector<fileCase>& fileCases() {
  // A host's new key drops its old lines and goes to the end. In "keys that follow each other",
  // web1 with keyA and web2 are written, keyB then leaves web2 followed by web1 with keyB, and
  // keyA again leaves web2 followed by web1 with keyA. The blank-line cases turn on whether the
  // file exists: an empty file already holds a blank line, while a missing one is created with " "
  // as its first line, which the "" after it then matches.
  static const std::vector<fileCase> cases = {
      {"missing file is created", false, "", {"web1 " + keyA}, "web1 " + keyA + "\n"},
      {"same line twice is written once",
       false,
       "",
       {"web1 " + keyA, "web1 " + keyA},
       "web1 " + keyA + "\n"},
      {"present line with blanks around it",
       true,
       "  web1 " + keyA + "\t\r\n",
       {"web1 " + keyA},
       "  web1 " + keyA + "\t\r\n"},
      {"new line compared trimmed, written as given",
       true,
       "web1 " + keyA + "\n",
       {"web1 " + keyA + "   ", "web2 " + keyA + "  "},
       "web1 " + keyA + "\nweb2 " + keyA + "  \n"},
      // A server given a new key: the old key's lines go, the rest stays
      // byte for byte, and the new line comes last.
      {"another key for the same host replaces its lines",
       true,
       "web1 " + keyA + "\nweb2 " + keyA + "\n",
       {"web1 " + keyB},
       "web2 " + keyA + "\nweb1 " + keyB + "\n"},
      {"every line of the host goes; other ports, markers and comments stay",
       true,
       "# mine\r\n[web1]:2222 " + keyA + "\n  web1 " + keyA + "\t\r\nweb1 K\n@revoked web1 " +
           keyA + "\nweb1,10.0.0.1 " + keyA + "\n\n",
       {"web1 " + keyB},
       "# mine\r\n[web1]:2222 " + keyA + "\n@revoked web1 " + keyA + "\nweb1,10.0.0.1 " + keyA +
           "\n\nweb1 " + keyB + "\n"},
      {"the host at another port is another host",
       true,
       "[web1]:2222 " + keyA + "\n",
       {"web1 " + keyB, "[web1]:2200 " + keyB},
       "[web1]:2222 " + keyA + "\nweb1 " + keyB + "\n[web1]:2200 " + keyB + "\n"},
      {"a replaced last line without its newline",
       true,
       "web2 K\nweb1 " + keyA,
       {"web1 " + keyB},
       "web2 K\nweb1 " + keyB + "\n"},
      {"a kept last line without its newline is mended",
       true,
       "web1 " + keyA + "\nweb2 K",
       {"web1 " + keyB},
       "web2 K\nweb1 " + keyB + "\n"},
      {"blank lines stay where they were",
       true,
       "web2 K\n\nweb1 " + keyA + "\n\n\nweb1 " + keyA,
       {"web1 " + keyB},
       "web2 K\n\n\n\nweb1 " + keyB + "\n"},
      {"keys that follow each other: the last stays",
       false,
       "",
       {"web1 " + keyA, "web2 K", "web1 " + keyB, "web1 " + keyA},
       "web2 K\nweb1 " + keyA + "\n"},
      {"the present line of a host is kept with its duplicates",
       true,
       "web1 " + keyA + "\nweb1 " + keyA + "\n",
       {"web1 " + keyA},
       "web1 " + keyA + "\nweb1 " + keyA + "\n"},
      {"duplicates already there stay",
       true,
       "web1 K\nweb1 K\n",
       {"web1 K", "web2 K"},
       "web1 K\nweb1 K\nweb2 K\n"},
      {"last line without its newline is mended",
       true,
       "web1 K",
       {"web2 K", "web3 K"},
       "web1 K\nweb2 K\nweb3 K\n"},
      {"unterminated last line that matches", true, "web1 K", {"web1 K"}, "web1 K"},
      {"unicode white space is trimmed",
       true,
       "\xC2\xA0web1 K\xE3\x80\x80\n",
       {"web1 K"},
       "\xC2\xA0web1 K\xE3\x80\x80\n"},
      {"blank line: an empty file holds it", true, "", {"", "  "}, ""},
      {"blank line: a missing file does not", false, "", {" ", ""}, " \n"},
      {"blank line after the file was created", false, "", {"a", " "}, "a\n"},
      {"blank line: a file ending in newline holds it", true, "a\n", {""}, "a\n"},
      {"blank line after a mended last line", true, "a", {"", ""}, "a\n\n"},
      {"many lines in order", false, "", {"c K", "a K", "b K", "a K", " c K"}, "c K\na K\nb K\n"},
  };
  return cases;
}

TEST(KnownHostsFile, AppendCasesAndAppenderAgree) {
  for (const auto& c : fileCases()) {
    tempDir dir;
    const std::string one = dir.file("one"), many = dir.file("many");
    // When existing is false the paths stay absent, which is not the same as an existing file with
    // empty content: the same blank line is written in the first case and skipped in the second.
    if (c.existing) {
      writeFile(one, c.initial, 0600);
      writeFile(many, c.initial, 0600);
    }
    auto a = appendOneByOne(one, c.lines);
    auto b = appendWithAppender(many, c.lines);
    EXPECT_EQ(a.content, c.want) << c.name;
    EXPECT_EQ(b.content, c.want) << c.name;
    // A vector of that many empty strings, which means success for every line.
    EXPECT_EQ(a.results, std::vector<std::string>(c.lines.size())) << c.name;
    EXPECT_EQ(b.results, a.results) << c.name;
  }
}

TEST(KnownHostsFile, ModeOnCreationAndKeptOnAppend) {
  tempDir dir;
  // With a zero mask the mode of a new file is exactly the one asked for at creation. Under a mask
  // such as 077, a request for 0666 would also end up as 0600 and the check below would prove
  // nothing.
  const mode_t oldMask = ::umask(0);
  ASSERT_TRUE(appendKnownHost(dir.file("new"), rawLine("web1 K")));
  knownHostsAppender appender(dir.file("new2"));
  ASSERT_TRUE(appender.append(rawLine("web1 K")));
  ::umask(oldMask);
  EXPECT_EQ(fileMode(dir.file("new")), 0600);
  EXPECT_EQ(fileMode(dir.file("new2")), 0600);

  // A plain append leaves the mode of an existing file alone, even when others may read it.
  writeFile(dir.file("shared"), "web1 K\n", 0644);
  ASSERT_TRUE(appendKnownHost(dir.file("shared"), rawLine("web2 K")));
  EXPECT_EQ(fileMode(dir.file("shared")), 0644);
  EXPECT_EQ(readFile(dir.file("shared")), "web1 K\nweb2 K\n");

  // A host's new key rewrites the file: private again, whatever it was.
  for (bool oneByOne : {true, false}) {
    // Written anew for both rounds, because the round before has already replaced the web1 line.
    writeFile(dir.file("rekeyed"), "web1 K\nweb2 K\n", 0644);
    if (oneByOne) {
      ASSERT_TRUE(appendKnownHost(dir.file("rekeyed"), rawLine("web1 L")));
    } else {
      knownHostsAppender rekeyed(dir.file("rekeyed"));
      ASSERT_TRUE(rekeyed.append(rawLine("web1 L")));
    }
    EXPECT_EQ(fileMode(dir.file("rekeyed")), 0600);
    EXPECT_EQ(readFile(dir.file("rekeyed")), "web2 K\nweb1 L\n");
  }
}

TEST(KnownHostsFile, MissingDirectoryFailsWithTheOpenError) {
  tempDir dir;
  const std::string path = dir.file("absent/known_hosts");
  const std::string want = "open " + path + ": No such file or directory";
  EXPECT_EQ(resultText(appendKnownHost(path, rawLine("web1 K"))), want);
  knownHostsAppender appender(path);
  EXPECT_EQ(resultText(appender.append(rawLine("web1 K"))), want);
  // The second failure has to be reported like the first: an appender that failed to open its file
  // must not take later lines as done.
  EXPECT_EQ(resultText(appender.append(rawLine("web2 K"))), want);
  // The parent directory is not created on the way.
  EXPECT_FALSE(exists(dir.file("absent")));
}

// A record whose host or key holds a line break would smuggle a line of its
// own (such as a "@cert-authority" line) into the file: it is refused and
// nothing is written.
TEST(KnownHostsFile, LineWithALineBreakIsRefused) {
  tempDir dir;
  const std::string path = dir.file("known_hosts");
  // The content to find again at the end; a single byte written by one of the refused appends
  // would show.
  writeFile(path, "web0 " + keyA + "\n", 0600);
  // A newline, a carriage return and a zero byte are refused alike. The third host needs an
  // explicit length, since construction from a plain C string would stop at the zero byte and
  // leave "we"; the count of 6 takes in that byte and the literal's own terminator.
  const std::vector<std::string> hosts{"web1\n@cert-authority *", "web1\r",
                                       std::string("we\0b1", 6)};
  for (const std::string& host : hosts) {
    // knownHostsText lets the break through unchanged, so the refusal has to come from the append
    // calls.
    const std::string line = knownHostsText(host, 22, keyB);
    auto direct = appendKnownHost(path, rawLine(line));
    ASSERT_FALSE(direct);
    // The message quotes the line in escaped form: the zero byte shows up as the four characters
    // \x00, not as a raw byte.
    EXPECT_TRUE(direct.error().text.starts_with("invalid known-hosts line \"web1") ||
                direct.error().text.starts_with("invalid known-hosts line \"we\\x00b1"))
        << direct.error().text;
    EXPECT_TRUE(direct.error().text.ends_with(": it holds a line break"));
    knownHostsAppender appender(path);
    EXPECT_EQ(resultText(appender.append(rawLine(line))), direct.error().text);
  }
  EXPECT_EQ(readFile(path), "web0 " + keyA + "\n");
}

TEST(KnownHostsFile, UnopenableFileFailsAlikeBothWays) {
  // A read-only file (for users other than root) and a directory in the
  // file's place: lines already there succeed, new ones fail to open.
  struct tc {
    std::string name;
    bool directory;
    std::string reason;
  };
  std::vector<tc> cases = {{"directory", true, "Is a directory"}};
  // Root may open a file for writing whatever its permission bits say, so this case would not fail
  // under root and is left out there.
  if (::geteuid() != 0) cases.push_back({"read-only file", false, "Permission denied"});
  for (const auto& c : cases) {
    tempDir dir;
    const std::string one = dir.file("one"), many = dir.file("many");
    for (const auto& p : {one, many}) {
      if (c.directory) {
        ::mkdir(p.c_str(), 0700);
      } else {
        writeFile(p, "web1 K\n", 0400);
      }
    }
    // The middle line, once trimmed, is the one in the read-only file, so it succeeds between two
    // failures and shows that one failure does not decide the result of the next line.
    const std::vector<std::string> lines = {"web2 K", " web1 K ", "web3 K"};
    auto a = appendOneByOne(one, lines);
    auto b = appendWithAppender(many, lines);
    // The expected results contain the path, so they are built separately for the two files. A
    // directory holds no lines, so all three appends fail; the read-only file gives an error,
    // success and an error.
    auto want = [&](const std::string& path) {
      const std::string err = "open " + path + ": " + c.reason;
      return std::vector<std::string>{err, c.directory ? err : "", err};
    };
    EXPECT_EQ(a.results, want(one)) << c.name;
    EXPECT_EQ(b.results, want(many)) << c.name;
    if (!c.directory) {
      EXPECT_EQ(readFile(one), "web1 K\n");
      EXPECT_EQ(readFile(many), "web1 K\n");
    }
  }
}

TEST(KnownHostsFile, FailureMidwayKeepsEarlierLines) {
  // The file is moved away after two appends and a directory takes its
  // place: the lines appended before stay, the first failing one reports
  // its error, and appending goes on once the file is back.
  tempDir dir;
  const std::string path = dir.file("known_hosts");
  knownHostsAppender appender(path);
  ASSERT_TRUE(appender.append(rawLine("web1 K")));
  ASSERT_TRUE(appender.append(rawLine("web2 K")));
  ASSERT_EQ(::rename(path.c_str(), dir.file("saved").c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(resultText(appender.append(rawLine("web3 K"))), "open " + path + ": Is a directory");
  // The path names a directory at this point, so the appender can only know of this line from what
  // it holds in memory.
  EXPECT_TRUE(appender.append(rawLine("web1 K")));  // already there: nothing to write
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::rename(dir.file("saved").c_str(), path.c_str()), 0);
  // The failed attempt must not have been remembered as written; otherwise this append would be
  // skipped and web3 would be absent from the final content.
  EXPECT_TRUE(appender.append(rawLine("web3 K")));
  EXPECT_EQ(readFile(path), "web1 K\nweb2 K\nweb3 K\n");
}

TEST(KnownHostsFile, WriteFailureLeavesWhatWasWrittenAndIsMendedAfter) {
  // A file-size limit cuts the first line short: its write fails, the part
  // written stays, and the next append (after the limit is lifted) starts on
  // a line of its own. Run in a child process so the limit stays there.
  tempDir dir;
  const std::string one = dir.file("one"), many = dir.file("many");
  writeFile(one, "web1 K\n", 0600);
  writeFile(many, "web1 K\n", 0600);
  // 35 bytes, chosen to run past the 20-byte limit set below, while "web1 K\n" takes up only 7 of
  // them.
  const std::string longLine = "web2 " + std::string(30, 'K');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Exceeding the limit raises SIGXFSZ, which by default ends the process. Once it is ignored, the
  // write fails with EFBIG instead, the "File too large" in the expected text.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // Only the soft limit is lowered and put back. A lowered hard limit could not be raised again
    // without privileges.
    const rlim_t soft = lim.rlim_cur;
    std::string out;
    for (const auto& path : {one, many}) {
      knownHostsAppender appender(path);
      lim.rlim_cur = 20;
      ::setrlimit(RLIMIT_FSIZE, &lim);
      out += (path == one ? resultText(appendKnownHost(path, rawLine(longLine)))
                          : resultText(appender.append(rawLine(longLine)))) +
             "|";
      // The limit counts for each file the process writes, so it has to be lifted before the next
      // append and before the results are saved.
      lim.rlim_cur = soft;
      ::setrlimit(RLIMIT_FSIZE, &lim);
      out += (path == one ? resultText(appendKnownHost(path, rawLine("web3 K")))
                          : resultText(appender.append(rawLine("web3 K")))) +
             "|";
    }
    // The child's memory is its own, so its results go back through a file. The _exit that follows
    // runs no destructors or exit handlers, so the child does not tear down its copies of the
    // parent's objects, such as dir.
    writeFile(dir.file("results"), out, 0600);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // Four results, each closed by "|": for both files a write error and then an empty text for the
  // append that succeeded.
  EXPECT_EQ(readFile(dir.file("results")),
            "write " + one + ": File too large||write " + many + ": File too large||");
  // The limit of 20 bytes less the 7 already there leaves room for 13 of the long line: "web2 "
  // and eight K. That stump has no newline, so the next append first ends it and then writes web3.
  const std::string want = "web1 K\n" + longLine.substr(0, 13) + "\nweb3 K\n";
  EXPECT_EQ(readFile(one), want);
  EXPECT_EQ(readFile(many), want);
}

TEST(KnownHostsFile, AppenderSeesLinesWrittenByOthersBeforeItRead) {
  tempDir dir;
  const std::string path = dir.file("known_hosts");
  ASSERT_TRUE(appendKnownHost(path, rawLine("web1 K")));
  knownHostsAppender appender(path);
  ASSERT_TRUE(appender.append(rawLine("web1 K")));
  ASSERT_TRUE(appender.append(rawLine("web2 K")));
  // The other direction: a direct append finds the line the appender has just written and does not
  // write it twice.
  ASSERT_TRUE(appendKnownHost(path, rawLine("web2 K")));
  EXPECT_EQ(readFile(path), "web1 K\nweb2 K\n");
}

}  // namespace
}  // namespace holt::test
