/*
 * Checks the answers about version, program file, memory, processes and error mode, comparing them
 * where possible with figures read separately from /proc and the file system. The version rules
 * are tested with records passed in, so they do not depend on the version the service presents.
 * Tests that need Windows names set the drive map themselves, because it is shared by the whole
 * program.
 */
#include "foundation/WindowsInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/FsTestSupport.h"
#include "platform/win/PathMapper.h"
#include "twp_version.h"

namespace twp {
namespace {

namespace win = platform::win;

std::string OnC(const std::string& native) { return fstest::WindowsNameOnC(native); }

TEST(WindowsInfo, IsOlderVersionComparesPartByPart) {
  EXPECT_FALSE(IsOlderVersion(1, 2, 3, 4, 1, 2, 3, 4)) << "equal";
  // As text, "10" would sort before "2" and give the opposite answer.
  EXPECT_TRUE(IsOlderVersion(1, 2, 3, 4, 1, 10, 0, 0)) << "numbers, not text";
  EXPECT_FALSE(IsOlderVersion(2, 0, 0, 0, 1, 9, 9, 9));
  EXPECT_TRUE(IsOlderVersion(1, 5, 0, 0, 1, 5, 0, 1)) << "build decides last";
  EXPECT_TRUE(IsOlderVersion(-1, 0, 0, 0, 0, 0, 0, 0)) << "signed";
}

TEST(WindowsInfo, VersionTestsFollowTheReportedVersion) {
  // A min_build of 0 switches the build test off. The row 10.0.19044 fails on the build alone, the
  // 6.3 rows fail on the version before the build matters, and 6.1 against 6.0 marks the lower
  // edge for Windows 7.
  struct Case {
    TWindowsVersion v;
    int min_build;
    bool ten;
    bool seven;
  } const kCases[] = {
      {{2, 10, 0, 19044}, 19045, false, true},
      {{2, 10, 0, 22000}, 19045, true, true},
      {{2, 6, 3, 9600}, 0, false, true},
      {{2, 6, 3, 9600}, 19045, false, true},
      {{2, 6, 1, 7601}, 0, false, true},
      {{2, 6, 0, 6002}, 0, false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsWindows10OrLater(c.min_build, c.v), c.ten) << c.v.Major << "." << c.v.Minor << "." << c.v.Build;
    EXPECT_EQ(IsWindows7OrLater(c.v), c.seven) << c.v.Major << "." << c.v.Minor;
  }
  // The service presents itself as a current Windows 10: every modern branch.
  EXPECT_TRUE(IsWindows10OrLater(1709));
  EXPECT_TRUE(IsWindows10OrLater(19045));
  EXPECT_TRUE(IsWindows7OrLater());
}

TEST(WindowsInfo, OnlyTheProgramItselfCarriesAVersion) {
  // Start values that show whether the call wrote all four outputs.
  std::uint32_t major = 9, minor = 9, release = 9, build = 9;
  ASSERT_TRUE(GetFileVersion("", major, minor, release, build));
  EXPECT_EQ(major, static_cast<std::uint32_t>(TWP_VERSION_MAJOR));
  EXPECT_EQ(minor, static_cast<std::uint32_t>(TWP_VERSION_MINOR));
  EXPECT_EQ(release, static_cast<std::uint32_t>(TWP_VERSION_RELEASE));
  EXPECT_EQ(build, static_cast<std::uint32_t>(TWP_VERSION_BUILD));

  // With C: on the native root, the program's file has a Windows name wherever it was built.
  ASSERT_TRUE(win::SetDriveMap("C=/"));
  EXPECT_TRUE(GetFileVersion(GetProgramFileName(true), major, minor, release, build));
  EXPECT_EQ(major, static_cast<std::uint32_t>(TWP_VERSION_MAJOR));
  EXPECT_FALSE(GetFileVersion("C:\\etc\\hostname", major, minor, release, build));
  // The outputs still held the program's version from the call before, so zeros here prove that
  // they were cleared.
  EXPECT_EQ(major + minor + release + build, 0u) << "four zeros on failure";
  EXPECT_FALSE(GetFileVersion("C:\\no\\such\\file", major, minor, release, build));
}

TEST(WindowsInfo, ProgramFileAndFolderInWindowsForm) {
  // The kernel's own link to the running file serves as the independent source for the names
  // expected below.
  const std::string native = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(win::SetDriveMap("C=/"));
  EXPECT_EQ(GetProgramFileName(true), OnC(native));
  EXPECT_EQ(GetProgramFileName(false), std::filesystem::path(native).filename().string());
  const std::string folder = OnC(std::filesystem::path(native).parent_path().string());
  EXPECT_EQ(GetProgramFolder(true), folder);
  EXPECT_EQ(GetProgramFolder(false), folder + "\\");

  // The only drive now covers /proc, where the program's file does not lie, so no Windows name can
  // be formed. The folder must then be empty too, and not a lone backslash.
  ASSERT_TRUE(win::SetDriveMap("T=/proc"));
  EXPECT_EQ(GetProgramFileName(true), "") << "no drive holds the program";
  EXPECT_EQ(GetProgramFolder(false), "");
  // Back to the default map, so that later tests do not run with T: alone.
  win::SetDriveMap("");
}

TEST(WindowsInfo, MemoryFiguresComeFromTheProcessAndTheMachine) {
  EXPECT_GT(GetWorkingSetKB(), 0);
  // 1 << 30 KB is 1 TiB. The check presupposes that the test does not run under a smaller address
  // space limit.
  EXPECT_GT(GetAddressSpaceKB(), std::int64_t{1} << 30) << "a 64-bit address space";
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::int64_t avail = -1, value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") avail = value;
  }
  ASSERT_GT(avail, 0);
  // Physical memory is far below the address space here: it is the figure.
  const std::int64_t free = GetFreeMemoryKB();
  // Available memory changes between the two readings, so a tenth either way is allowed: 8,000,000
  // KB accepts figures between 7,200,000 and 8,800,000.
  EXPECT_GT(free, avail * 9 / 10);
  EXPECT_LT(free, avail * 11 / 10);
}

TEST(WindowsInfo, ProcessImages) {
  std::string name = "stale";
  EXPECT_EQ(QueryProcessImageName(::getpid(), name, 4096), 0u);
  EXPECT_EQ(name, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(QueryProcessImageName(::getpid(), name, 4), 122u) << "too small a buffer";
  // The first call had stored the full path here; the failed one must clear it and not leave it or
  // a cut-off part.
  EXPECT_EQ(name, "");
  // 0x3FFFFFFF is 1073741823, far above 4194304, the highest limit Linux allows for process ids,
  // so no process can have it.
  EXPECT_EQ(QueryProcessImageName(0x3FFFFFFF, name, 4096), 87u) << "no such process";
  EXPECT_FALSE(GetParentProcessExeName().empty());
  EXPECT_FALSE(ParentProcessImage().empty());
}

TEST(WindowsInfo, ErrorModeIsKeptPerThread) {
  // Receives the mode the thread had before the test; the test makes no assumption about its
  // value.
  DWORD old = 99;
  ASSERT_TRUE(SetThreadErrorModeEx(1, old));
  DWORD inner = 99;
  ASSERT_TRUE(SetThreadErrorModeEx(0, inner));
  EXPECT_EQ(inner, 1u);
  // Undone in reverse order: first back to 1, then to the mode from before the test.
  RestoreThreadErrorMode(true, inner);
  RestoreThreadErrorMode(true, old);
  // There is no separate getter, so the mode is read by setting it once more: the old mode handed
  // back must be the one just restored.
  ASSERT_TRUE(SetThreadErrorModeEx(old, inner));
  EXPECT_EQ(inner, old);
}

}  // namespace
}  // namespace twp
