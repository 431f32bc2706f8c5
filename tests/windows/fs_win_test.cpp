// The Windows file helpers and system calls on the real (wine) file system,
// in directories whose names hold a space and Chinese letters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/win32.h"  // windows.h before sddl.h
#include "platform/system.h"
#include "state/paths.h"
#include "winlib.h"

#include <sddl.h>

namespace holt::wintest {
namespace {

TEST(JoinPathWin, UsesTheBackslash) {
  struct tc {
    std::string a, b, want;
  };
  for (const auto& c : std::vector<tc>{
           {"C:\\Users\\x", ".holtwarden", "C:\\Users\\x\\.holtwarden"},
           {"C:\\Users\\x\\", "config.json", "C:\\Users\\x\\config.json"},
           {"C:/Users/x y", "./cert", "C:\\Users\\x y\\cert"},
           {"C:\\a\\\\b\\.", "c", "C:\\a\\b\\c"},
           {"\\\\server\\share", "f", "\\\\server\\share\\f"},
           {"", "x", "x"},
           {"", "", ""},
       }) {
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(FsWin, ReplaceWholeFile) {
  tempDir dir;
  const std::string path = dir.file("配置 file.json");
  ASSERT_TRUE(writeFileAtomic(path, "first\n", 0600));  // onto a missing target
  EXPECT_EQ(readFile(path), "first\n");
  ASSERT_TRUE(writeFileAtomic(path, "second, longer\n", 0600));
  auto content = holt::readFile(path);
  ASSERT_TRUE(content) << content.error().text;
  EXPECT_EQ(*content, "second, longer\n");
  // No temporary file is left beside it.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"配置 file.json"});

  // Over a directory the replacement fails and cleans up after itself.
  const std::string sub = dir.file("子目录");
  ASSERT_TRUE(makeDirs(sub, 0700));
  EXPECT_FALSE(writeFileAtomic(sub, "x", 0600));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"子目录", "配置 file.json"}));
}

TEST(FsWin, AppendCreatesThenAppends) {
  tempDir dir;
  const std::string path = dir.file("known hosts 列表");
  bool opened = false;
  ASSERT_TRUE(appendFile(path, "one\n", 0600, &opened));
  EXPECT_TRUE(opened);
  ASSERT_TRUE(appendFile(path, "two\n", 0600));
  EXPECT_EQ(readFile(path), "one\ntwo\n");

  auto missingDir = appendFile(dir.file("nope\\x"), "y", 0600, &opened);
  EXPECT_FALSE(missingDir);
  EXPECT_FALSE(opened);
  ASSERT_FALSE(missingDir.error().text.empty());
  EXPECT_TRUE(missingDir.error().text.starts_with("open " + dir.file("nope\\x") + ": "))
      << missingDir.error().text;
}

TEST(FsWin, LookupReadAndDirectories) {
  tempDir dir;
  auto absent = lookupPath(dir.file("missing"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, lookup::absent);
  auto underMissing = lookupPath(dir.file("missing\\deeper"));
  ASSERT_TRUE(underMissing);
  EXPECT_EQ(*underMissing, lookup::absent);

  const std::string deep = dir.file("a b\\中\\c");
  ASSERT_TRUE(makeDirs(deep, 0700));
  ASSERT_TRUE(makeDirs(deep, 0700));  // already there
  auto there = lookupPath(deep);
  ASSERT_TRUE(there);
  EXPECT_EQ(*there, lookup::exists);

  auto none = readFileIfExists(dir.file("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->absent);
  EXPECT_FALSE(holt::readFile(dir.file("missing")));

  ASSERT_TRUE(holt::writeFile(joinPath(deep, "f"), "data", 0644));
  EXPECT_EQ(readFile(deep + "\\f"), "data");
  ASSERT_TRUE(holt::writeFile(joinPath(deep, "f"), "x", 0644));  // truncates
  EXPECT_EQ(readFile(deep + "\\f"), "x");
  EXPECT_FALSE(makeDirs(joinPath(deep, "f"), 0700));  // a file is in the way
}

// An access list: whether it is protected from its parent's, and per
// allowing entry the SID as text and the inheritance flags.
struct accessList {
  bool protectedList = false;
  std::vector<std::string> allowed;
  std::vector<int> inheritance;
};

accessList readAccessList(PSECURITY_DESCRIPTOR sd) {
  accessList out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) || !present || acl == nullptr) {
    return out;
  }
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid)) {
      out.allowed.push_back(win::narrow(sid));
      out.inheritance.push_back(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
      ::LocalFree(sid);
    }
  }
  return out;
}

accessList directoryAccessList(const std::string& dir) {
  const std::wstring wide = win::widen(dir);
  DWORD size = 0;
  ::GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 ||
      !::GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, buf.data(), size, &size)) {
    return {};
  }
  return readAccessList(buf.data());
}

std::string currentUserSID() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::string out;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      out = win::narrow(sid);
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return out;
}

// The descriptor a private directory (0700, as the state directory is made)
// is created with: protected from its parent's rights, one entry admitting
// the user alone, inherited by files and directories inside.
TEST(FsWin, PrivateDirectoryDescriptorAdmitsTheUserAlone) {
  const std::string user = currentUserSID();
  ASSERT_FALSE(user.empty());
  const std::wstring sddl = win::privateDirectorySDDL();
  EXPECT_EQ(win::narrow(sddl), "D:P(A;OICI;FA;;;" + user + ")");
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
  accessList acl = readAccessList(sd);
  ::LocalFree(sd);
  EXPECT_TRUE(acl.protectedList);
  EXPECT_EQ(acl.allowed, std::vector<std::string>{user});
  EXPECT_EQ(acl.inheritance, std::vector<int>{OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE});
}

// What wine shows of it on disk: wine keeps no access list of its own but
// derives one from the Unix mode it sets, so the directory admits the user
// and no group of users (Everyone, Users, Authenticated Users). Whether the
// list is protected shows only on Windows.
TEST(FsWin, PrivateDirectoryOnDiskAdmitsNoGroupOfUsers) {
  tempDir dir;
  const std::string state = dir.file(".holtwarden");
  ASSERT_TRUE(makeDirs(state + "\\cert", 0700));
  const std::string user = currentUserSID();
  for (const std::string& d : {state, state + "\\cert"}) {
    accessList acl = directoryAccessList(d);
    EXPECT_NE(std::find(acl.allowed.begin(), acl.allowed.end(), user), acl.allowed.end()) << d;
    for (const char* group : {"S-1-1-0", "S-1-5-32-545", "S-1-5-11"}) {
      EXPECT_EQ(std::find(acl.allowed.begin(), acl.allowed.end(), group), acl.allowed.end())
          << d << " admits " << group;
    }
  }
}

TEST(FsWin, TempFileIsRemovedWhenItGoes) {
  std::string path;
  {
    auto file = tempFile::create("holtwarden-known-", "line\n");
    ASSERT_TRUE(file) << file.error().text;
    path = file->path();
    EXPECT_NE(path.find("holtwarden-known-"), std::string::npos);
    EXPECT_EQ(readFile(path), "line\n");
    auto other = tempFile::create("holtwarden-known-", "");
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), path);
  }
  EXPECT_FALSE(exists(path));
}

TEST(PlatformWin, HomeIsTheUserProfile) {
  {
    scopedEnv profile("USERPROFILE", "C:\\Users\\李 雷");
    auto home = homeDir();
    ASSERT_TRUE(home);
    EXPECT_EQ(*home, "C:\\Users\\李 雷");
    auto p = paths();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->knownHosts, "C:\\Users\\李 雷\\.holtwarden\\known_hosts");
    EXPECT_EQ(p->configFile, "C:\\Users\\李 雷\\.holtwarden\\config.json");
  }
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    scopedEnv profile("USERPROFILE", value);
    scopedEnv home("HOME", "C:\\elsewhere");  // not consulted
    auto r = homeDir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "%userprofile% is not defined");
    auto p = paths();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, "%userprofile% is not defined");
  }
}

TEST(PlatformWin, HostName) { EXPECT_FALSE(hostName().empty()); }

TEST(PlatformWin, OpenBrowserStartsRundll32WithTheURL) {
  standins tools({"rundll32"});
  const std::string url = "https://manager.example/approve?code=AB-12&x=%20y";
  ASSERT_TRUE(openBrowser(url));
  // Started detached and not waited for: wait for its log record.
  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 200 && calls.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls = tools.calls();
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url}));
}

}  // namespace
}  // namespace holt::wintest
