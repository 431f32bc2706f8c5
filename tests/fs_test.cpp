// File-system helpers and the POSIX platform calls, against the real file
// system in a temporary directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/fs.h"
#include "platform/system.h"
#include "testlib/testlib.h"

namespace holt::test {
namespace {

// Joining drops "." elements, repeated slashes and a trailing slash, and a leading slash on the
// second part does not restart the path. ".." is kept, because removing it by text alone can name
// another file when a symbolic link is involved. An empty part adds nothing, and two empty parts
// stay empty, whereas "." with "." stays ".".
TEST(JoinPath, Table) {
  struct tc {
    std::string a, b, want;
  };
  for (const auto& c : std::vector<tc>{
           {"/home/u", ".holtwarden", "/home/u/.holtwarden"},
           {"/home/u/", ".holtwarden", "/home/u/.holtwarden"},
           {"/home/u//", "/config.json", "/home/u/config.json"},
           {"/home/./u/.", "./cert", "/home/u/cert"},
           {"/", ".holtwarden", "/.holtwarden"},
           {"home", "x", "home/x"},
           {"", "x", "x"},
           {"x/", "", "x"},
           {"", "", ""},
           {".", ".", "."},
           {"/", "", "/"},
           {"/a/../b", "c", "/a/../b/c"},
       }) {
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(CheckNoNUL, RejectsEmbeddedNUL) {
  EXPECT_TRUE(checkNoNUL("argument", "plain text"));
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end after "a".
  auto r = checkNoNUL("argument", std::string("a\0b", 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid argument \"a\\x00b\": contains NUL byte");
}

TEST(Fs, NULInPathFailsBeforeTheSystemCall) {
  tempDir dir;
  // A C string ends at the first NUL, so the system calls would see this path as the file "x".
  // Each helper has to refuse it, and the final check looks for that shorter name.
  std::string bad = dir.file(std::string("x\0y", 3));
  EXPECT_FALSE(lookupPath(bad));
  EXPECT_FALSE(holt::readFile(bad));
  EXPECT_FALSE(holt::writeFile(bad, "data", 0600));
  EXPECT_FALSE(writeFileAtomic(bad, "data", 0600));
  EXPECT_FALSE(makeDirs(bad, 0700));
  EXPECT_FALSE(changeMode(bad, 0600));
  // Nothing was created under the truncated name.
  EXPECT_FALSE(exists(dir.file("x")));
}

// Lookup has three results: exists, absent, or an error. A caller can act on absence without
// mistaking an unreadable or invalid path for it.
TEST(Fs, LookupTellsAbsenceFromFailure) {
  tempDir dir;
  writeFile(dir.file("file"), "x");
  ::mkdir(dir.file("sub").c_str(), 0700);

  EXPECT_EQ(lookupPath(dir.file("file")).value(), lookup::exists);
  EXPECT_EQ(lookupPath(dir.file("sub")).value(), lookup::exists);
  EXPECT_EQ(lookupPath(dir.file("missing")).value(), lookup::absent);
  // A regular file used as a directory: ENOTDIR counts as absence.
  EXPECT_EQ(lookupPath(dir.file("file/inner")).value(), lookup::absent);

  // A name too long for the kernel is a real failure, not absence.
  auto r = lookupPath(dir.file(std::string(300, 'n')));
  // 300 bytes is more than the 255 that common file systems allow in one name, so stat fails with
  // ENAMETOOLONG.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "stat " + dir.file(std::string(300, 'n')) + ": File name too long");
}

TEST(Fs, ListDirAndRemoveFile) {
  tempDir dir;
  writeFile(dir.file("a-cert.pub"), "x");
  writeFile(dir.file("数据库-cert.pub"), "y");
  ::mkdir(dir.file("sub").c_str(), 0700);
  auto names = listDir(dir.path());
  ASSERT_TRUE(names);
  // The system returns directory entries in no fixed order. Sorting compares bytes, so the UTF-8
  // name comes after the ASCII ones.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a-cert.pub", "sub", "数据库-cert.pub"}));
  // A missing directory lists as empty and is not an error.
  EXPECT_EQ(listDir(dir.file("missing")).value(), std::vector<std::string>{});

  // The value tells whether something was removed: true the first time, then false once the file
  // is gone. Absence is not an error here either.
  EXPECT_EQ(removeFile(dir.file("数据库-cert.pub")).value(), true);
  EXPECT_EQ(removeFile(dir.file("数据库-cert.pub")).value(), false);
  auto r = removeFile(dir.file("sub"));
  ASSERT_FALSE(r);
  // Only the start is compared, since the error for unlinking a directory differs between systems:
  // EISDIR on Linux, EPERM in POSIX.
  EXPECT_TRUE(r.error().text.starts_with("remove " + dir.file("sub") + ": ")) << r.error().text;
}

TEST(Fs, ReadFile) {
  tempDir dir;
  // The length is 7 bytes for the first line, 1 for the NUL, 6 for "binary" and 1 for 0xff, 15 in
  // all. The data checks that content is kept byte for byte, past a NUL and through bytes that are
  // not UTF-8.
  std::string data("line 1\n\0binary\xff", 15);
  data += std::string(200000, 'z');  // more than one read buffer
  writeFile(dir.file("f"), data);
  EXPECT_EQ(holt::readFile(dir.file("f")).value(), data);

  auto missing = holt::readFile(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir.file("missing") + ": No such file or directory");

  // Opening a directory for reading succeeds and the first read fails, so the message starts with
  // "read" where the missing file gave "open".
  auto isDir = holt::readFile(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text, "read " + dir.path() + ": Is a directory");

  // A missing file is a successful result with the absent flag set. The flag is what separates it
  // from the empty file below, which also has no data.
  auto absent = readFileIfExists(dir.file("missing"));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->absent);
  auto present = readFileIfExists(dir.file("f"));
  ASSERT_TRUE(present);
  EXPECT_FALSE(present->absent);
  EXPECT_EQ(present->data, data);
  writeFile(dir.file("empty"), "");
  auto empty = readFileIfExists(dir.file("empty"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->absent);
  EXPECT_EQ(empty->data, "");
}

TEST(Fs, MakeDirsCreatesParentsWithMode) {
  tempDir dir;
  // The doubled and the trailing slash must not produce an empty path element or an error.
  std::string deep = dir.file("a/b//c/");
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_EQ(fileMode(dir.file("a")), 0700);
  EXPECT_EQ(fileMode(dir.file("a/b")), 0700);
  EXPECT_EQ(fileMode(dir.file("a/b/c")), 0700);
  // Existing directories are left alone, whatever their mode.
  ::chmod(dir.file("a").c_str(), 0755);
  ASSERT_TRUE(makeDirs(dir.file("a/b/d"), 0700));
  EXPECT_EQ(fileMode(dir.file("a")), 0755);
  EXPECT_EQ(fileMode(dir.file("a/b/d")), 0700);

  writeFile(dir.file("file"), "x");
  // Something already existing is accepted only if it is a directory.
  auto r = makeDirs(dir.file("file"), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "mkdir " + dir.file("file") + ": Not a directory");
  auto below = makeDirs(dir.file("file/sub/deeper"), 0700);
  ASSERT_FALSE(below);
  // The message names the element that blocked the way, "file", and not the deeper path that was
  // asked for.
  EXPECT_EQ(below.error().text, "mkdir " + dir.file("file") + ": Not a directory");
}

TEST(Fs, WriteFileInPlace) {
  tempDir dir;
  ASSERT_TRUE(holt::writeFile(dir.file("new"), "first", 0644));
  EXPECT_EQ(holt::readFile(dir.file("new")).value(), "first");
  EXPECT_EQ(fileMode(dir.file("new")), 0644);
  // An existing file is truncated; its mode is not changed.
  writeFile(dir.file("old"), "a much longer old content", 0600);
  // The mode argument matters only when the file is created, so 0644 leaves the existing 0600 as
  // it is.
  ASSERT_TRUE(holt::writeFile(dir.file("old"), "short", 0644));
  EXPECT_EQ(holt::readFile(dir.file("old")).value(), "short");
  EXPECT_EQ(fileMode(dir.file("old")), 0600);

  auto r = holt::writeFile(dir.file("missing/f"), "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + dir.file("missing/f") + ": No such file or directory");
}

TEST(Fs, WriteFileAtomicReplacesWholeAndSetsMode) {
  tempDir dir;
  std::string path = dir.file("config.json");
  ASSERT_TRUE(writeFileAtomic(path, "new file", 0600));
  EXPECT_EQ(holt::readFile(path).value(), "new file");
  EXPECT_EQ(fileMode(path), 0600);

  writeFile(path, "old, wider and longer content", 0644);
  ASSERT_TRUE(writeFileAtomic(path, "replaced", 0600));
  EXPECT_EQ(holt::readFile(path).value(), "replaced");
  // Unlike writeFile, the atomic write gives the path the requested mode even when a file was
  // there: 0644 becomes 0600.
  EXPECT_EQ(fileMode(path), 0600);
  // The temporary file lives in the same directory until the rename, so a single entry shows that
  // nothing was left behind.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});

  // A reader holding the old file keeps seeing the old content whole.
  writeFile(path, "old content", 0600);
  // The descriptor stays tied to the old file. The rename points the name at a new one, whereas
  // writing in place would change what this read returns.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeFileAtomic(path, "new content", 0600));
  char buf[64] = {};
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "old content");
}

// The data can be written to the temporary file, but a file cannot be renamed over a directory.
// The failure comes at the last step, and the temporary file has to be removed on that path too.
TEST(Fs, WriteFileAtomicOverDirectoryFailsAndCleansUp) {
  tempDir dir;
  std::string path = dir.file("config.json");
  ::mkdir(path.c_str(), 0700);
  writeFile(path + "/keep", "kept");
  auto r = writeFileAtomic(path, "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "rename " + path + ": Is a directory");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(readFile(path + "/keep"), "kept");
}

TEST(Fs, WriteFileAtomicFailedWriteKeepsOldFile) {
  // A file-size limit makes the write fail even for root, who ignores
  // directory permissions.
  tempDir dir;
  std::string path = dir.file("config.json");
  writeFile(path, "old", 0644);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write fails with EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so that it can be raised again without privileges. At most 8
  // of the 100 bytes can be written before the failure.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, so the result is kept and the old limit and handler are
  // put back before any check can end the test early.
  auto r = writeFileAtomic(path, std::string(100, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("write " + dir.file(".config.json.tmp-")))
      << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(": File too large")) << r.error().text;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(fileMode(path), 0644);
}

TEST(Fs, WriteFileAtomicInReadOnlyDirectory) {
  tempDir dir;
  std::string path = dir.file("config.json");
  // The file itself is writable by everyone, so the refusal can only come from the directory,
  // where the temporary file would have to be created.
  writeFile(path, "old", 0666);
  ::chmod(dir.path().c_str(), 0555);
  // Only root may change the owner; for any other user the read-only mode set above is enough.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  // The callback reports by number: 1 for an unexpected success, 2 for a wrong start of the
  // message, 3 for a wrong reason, 0 if all is as expected.
  int status = asUnprivileged([&] {
    auto r = writeFileAtomic(path, "new", 0600);
    if (r) return 1;
    if (!r.error().text.starts_with("open " + dir.file(".config.json.tmp-"))) return 2;
    if (!r.error().text.ends_with(": Permission denied")) return 3;
    return 0;
  });
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(readFile(path), "old");
}

TEST(Fs, ChangeMode) {
  tempDir dir;
  writeFile(dir.file("f"), "x", 0644);
  ASSERT_TRUE(changeMode(dir.file("f"), 0600));
  EXPECT_EQ(fileMode(dir.file("f")), 0600);
  auto r = changeMode(dir.file("missing"), 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "chmod " + dir.file("missing") + ": No such file or directory");
}

TEST(Fs, AppendFileCreatesWithModeThenAppends) {
  tempDir dir;
  const std::string path = dir.file("known_hosts");
  // The umask belongs to the process, so it is saved here and put back for the tests that follow.
  const mode_t oldMask = ::umask(022);
  bool opened = false;
  ASSERT_TRUE(appendFile(path, "one\n", 0600, &opened));
  EXPECT_TRUE(opened);
  ASSERT_TRUE(appendFile(path, "two\n", 0644));
  EXPECT_EQ(readFile(path), "one\ntwo\n");
  EXPECT_EQ(fileMode(path), 0600);  // an existing file keeps its mode
  ::umask(oldMask);

  // The flag still holds true from the first call, so finding it false shows that a failed open
  // clears it.
  auto r = appendFile(dir.file("missing/f"), "x", 0600, &opened);
  ASSERT_FALSE(r);
  EXPECT_FALSE(opened);
  EXPECT_EQ(r.error().text, "open " + dir.file("missing/f") + ": No such file or directory");
}

TEST(Fs, TempFileIsPrivateExclusiveAndRemoved) {
  tempDir tmp;
  // The trailing slash checks that the path is joined without a doubled one.
  scopedEnv env("TMPDIR", (tmp.path() + "/").c_str());
  const mode_t oldMask = ::umask(0);  // the file is owner-only whatever the umask
  std::string first;
  {
    // Both files exist at once with the same prefix, so they need different names. They are
    // removed when this block ends, before the directory is listed.
    auto a = tempFile::create("holtwarden-known-", "line\n");
    ASSERT_TRUE(a) << a.error().text;
    auto b = tempFile::create("holtwarden-known-", "");
    ASSERT_TRUE(b) << b.error().text;
    first = a->path();
    EXPECT_TRUE(first.starts_with(tmp.path() + "/holtwarden-known-")) << first;
    EXPECT_NE(b->path(), first);
    EXPECT_EQ(readFile(first), "line\n");
    EXPECT_EQ(fileMode(first), 0600);
  }
  ::umask(oldMask);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});

  scopedEnv gone("TMPDIR", (tmp.path() + "/missing").c_str());
  auto r = tempFile::create("holtwarden-known-", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("open " + tmp.path() + "/missing/holtwarden-known-"))
      << r.error().text;
}

TEST(Platform, HomeDirFromEnvironment) {
  {
    scopedEnv home("HOME", "/some/where");
    EXPECT_EQ(homeDir().value(), "/some/where");
  }
  // Without $HOME the password database answers (root and test users have
  // a home there); the result is never empty.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    scopedEnv home("HOME", value);
    auto r = homeDir();
    // Either result is valid, as it depends on whether the machine's password database has an
    // entry for this user.
    if (r) {
      EXPECT_FALSE(r->empty());
    } else {
      EXPECT_EQ(r.error().text, "$HOME is not defined");
    }
  }
}

TEST(Platform, HostName) {
  // One byte is held back from gethostname, so the buffer ends in a zero even if a long name is
  // cut without one.
  char buf[300] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(hostName(), std::string(buf));
  EXPECT_FALSE(hostName().empty());
}

// readLine in a child whose standard input is a pipe: it must stop at the
// newline and leave the rest for whoever reads next.
TEST(Platform, ReadLineStopsAtNewline) {
  struct tc {
    std::string input, first, rest;
  };
  for (const auto& c : std::vector<tc>{
           {"yes\nremaining input\n", "yes\n", "remaining input\n"},
           {"\nafter", "\n", "after"},
           {"no newline", "no newline", ""},
           {"", "", ""},
       }) {
    // The first pipe carries the input to the child, the second brings its report back.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      // Reading descriptor 0 directly afterwards shows what readLine left there. Had it buffered
      // past the newline, those bytes would be missing: the first case must report "yes\n", the
      // separator, then "remaining input\n".
      std::string line = readLine();
      std::string rest;
      char buf[256];
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
      std::string report = line + '|' + rest;
      (void)!::write(out[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], c.input.data(), c.input.size());
    ::close(in[1]);
    // Reads until end of file, which comes only once every write end is closed; that is why the
    // parent closed its own copy first. The child is waited for after that, so it does not remain
    // as a zombie.
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(report, c.first + '|' + c.rest) << c.input;
  }
}

TEST(Platform, OpenBrowserStartsTheHandler) {
  // A stand-in handler first on PATH records the address it was given.
  tempDir dir;
  std::string record = dir.file("opened");
  // The script writes to a ".part" file and then renames it, so the record is complete as soon as
  // it exists. It prints each argument on a line of its own, which would reveal an address split
  // in two.
  writeScript(dir.file("xdg-open"), "printf '%s\\n' \"$@\" > '" + record + ".part'\nmv '" + record +
                                        ".part' '" + record + "'\n");
  scopedEnv env("PATH", pathWithFirst(dir.path()));
  // The "?" and "&" mean something to a shell, so the address arrives whole only if it is passed
  // on as a single argument. The wait below lasts at most 500 * 10 ms, about 5 seconds.
  ASSERT_TRUE(openBrowser("https://m.example/pair?code=A&b=1"));
  // The handler runs detached; wait for its record to appear.
  for (int i = 0; i < 500 && !exists(record); ++i) ::usleep(10000);
  EXPECT_EQ(readFile(record), "https://m.example/pair?code=A&b=1\n");
}

}  // namespace
}  // namespace holt::test
