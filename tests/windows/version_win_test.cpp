// holt.exe's version resource, read back as Explorer and Installed apps
// read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "winlib.h"

namespace holt::wintest {
namespace {

// VerQueryValueW points value into data, so the text is copied out before returning. length counts
// the closing NUL: "holt" reports 5 and 4 characters are kept. A missing name gives an empty
// string, which the comparisons below then report.
std::string stringValue(const std::vector<char>& data, const std::wstring& name) {
  const std::wstring path = L"\\StringFileInfo\\040904B0\\" + name;
  void* value = nullptr;
  UINT length = 0;
  // A zero length has to leave here, since length - 1 is unsigned and would wrap.
  if (!::VerQueryValueW(data.data(), path.c_str(), &value, &length) || length == 0) return {};
  return win::narrow(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

TEST(VersionWin, HoltExeCarriesProductFileVersionAndDescription) {
  const std::wstring exe = win::widen(holtExe());
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, data.data()));
  EXPECT_EQ(stringValue(data, L"ProductName"), "holt");
  EXPECT_EQ(stringValue(data, L"CompanyName"), "Holtwarden");
  EXPECT_EQ(stringValue(data, L"FileDescription"), "holt: certificate-based SSH access");
  EXPECT_EQ(stringValue(data, L"FileVersion"), HOLT_PROJECT_VERSION);
  EXPECT_EQ(stringValue(data, L"ProductVersion"), HOLT_PROJECT_VERSION);

  // The root block is binary and separate from the strings above, so the two can disagree and both
  // are checked.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each DWORD packs two 16-bit numbers. For 1.2.3, dwFileVersionMS is 0x00010002 and the high
  // half of dwFileVersionLS is 3; the fourth number is not compared.
  const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, HOLT_PROJECT_VERSION);
}

}  // namespace
}  // namespace holt::wintest
