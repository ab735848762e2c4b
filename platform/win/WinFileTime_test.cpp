/*
 * Tests the time conversions on fixed values and the get and set calls on real files, folders and
 * links. The fixture tests write known FILETIME values, read them back through the handle or
 * by-name calls and compare them as 64-bit numbers. The failure cases also check the last error,
 * and one compares a file's last-write time before and after a refused call.
 */
#include "platform/win/WinFileTime.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/win/WinFiles.h"
#include "platform/win/WinFsTestUtil.h"

namespace twp::platform::win {
namespace {

using testing::WinFsTest;

class WinFileTimeTest : public WinFsTest {};

std::uint64_t U(const FILETIME& ft) { return FileTimeToUInt64(ft); }

// Each row is checked in both directions, so its nanoseconds must be a multiple of 100 or the way
// back could not match. The -1 row covers the borrow for negative times, and the 1601 row shows
// that zero converts normally although the set calls skip it.
TEST(FileTimeConversionTest, ExactBothWays) {
  struct Case { std::int64_t sec; long nsec; std::uint64_t ft; const char* why; };
  const Case cases[] = {
      {0, 0, 116444736000000000ULL, "the POSIX epoch"},
      {1, 100, 116444736010000001ULL, "100 ns resolution"},
      {-1, 999999900, 116444735999999999ULL, "just before 1970"},
      {-11644473600LL, 0, 0, "1601 itself"},
      {1700000000, 123456700, 133444736001234567ULL, "a recent date"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U(FileTimeFromTimespec(timespec{c.sec, c.nsec})), c.ft) << c.why;
    const timespec back = TimespecFromFileTime(UInt64ToFileTime(c.ft));
    EXPECT_EQ(back.tv_sec, c.sec) << c.why;
    EXPECT_EQ(back.tv_nsec, c.nsec) << c.why;
  }
}

// The values end in different digits down to the last 100-ns unit, so a rounded time or two
// swapped times would show up.
TEST_F(WinFileTimeTest, SettingOneTimeLeavesTheOthers) {
  const FILETIME c0 = UInt64ToFileTime(125000000001234567ULL);  // 1997
  const FILETIME a0 = UInt64ToFileTime(126000000007654321ULL);
  const FILETIME w0 = UInt64ToFileTime(127000000000000001ULL);
  const FILETIME nw = UInt64ToFileTime(131000000009999999ULL);
  struct Case { bool c, a, w; const char* why; };
  const Case cases[] = {
      {true, false, false, "creation only"},
      {false, true, false, "last access only"},
      {false, false, true, "last write only"},
      {true, true, true, "all three"},
  };
  int i = 0;
  for (const auto& k : cases) {
    const std::string rel = "f" + std::to_string(i++);
    MakeFile(rel);
    FileHandle h = CreateFileW(W(rel), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_EXISTING, 0);
    ASSERT_TRUE(h);
    // Gives all three times a known start; the next call then names only the times of this row,
    // and the others must still hold c0, a0 or w0.
    ASSERT_TRUE(SetFileTime(h, &c0, &a0, &w0));
    ASSERT_TRUE(SetFileTime(h, k.c ? &nw : nullptr, k.a ? &nw : nullptr, k.w ? &nw : nullptr))
        << k.why << ": " << GetLastError();
    FILETIME c, a, w;
    ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
    EXPECT_EQ(U(c), U(k.c ? nw : c0)) << k.why;
    EXPECT_EQ(U(a), U(k.a ? nw : a0)) << k.why;
    EXPECT_EQ(U(w), U(k.w ? nw : w0)) << k.why;
  }
}

// Null, zero and all-ones are mixed here. If the last write were not skipped, w would differ from
// w0.
TEST_F(WinFileTimeTest, ZeroAndAllOnesLeaveATimeAlone) {
  MakeFile("f");
  const FILETIME w0 = UInt64ToFileTime(127000000000000001ULL);
  ASSERT_TRUE(SetFileTimeByName(W("f"), nullptr, nullptr, &w0));
  const FILETIME zero = UInt64ToFileTime(0);
  const FILETIME ones = UInt64ToFileTime(~0ULL);
  ASSERT_TRUE(SetFileTimeByName(W("f"), &zero, &ones, &zero));
  FILETIME w;
  ASSERT_TRUE(GetFileTimeByName(W("f"), nullptr, nullptr, &w));
  EXPECT_EQ(U(w), U(w0));
}

// The value lies below the 1970 mark of 116444736000000000, so the seconds handed to the kernel
// are negative.
TEST_F(WinFileTimeTest, TimesBefore1970AndOfFolders) {
  MakeDir("d");
  const FILETIME old = UInt64ToFileTime(110000000001234567ULL);  // 1949
  // CreateFileW refuses a folder unless FILE_FLAG_BACKUP_SEMANTICS is given.
  FileHandle h = CreateFileW(W("d"), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(h);
  ASSERT_TRUE(SetFileTime(h, &old, &old, &old)) << GetLastError();
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTimeByName(W("d"), &c, &a, &w));
  EXPECT_EQ(U(c), U(old));
  EXPECT_EQ(U(a), U(old));
  EXPECT_EQ(U(w), U(old));
}

// No creation time has been set on this new file, so the value must come from the file system.
TEST_F(WinFileTimeTest, CreationTimeFallsBackToTheFileSystem) {
  MakeFile("f");
  FILETIME c, w;
  ASSERT_TRUE(GetFileTimeByName(W("f"), &c, nullptr, &w));
  struct statx stx {};
  ASSERT_EQ(::statx(AT_FDCWD, N("f").c_str(), 0, STATX_BTIME, &stx), 0);
  // The mask tells whether the file system really filled in a birth time; without one, the
  // last-write time is expected.
  if (stx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(U(c), U(FileTimeFromTimespec(timespec{stx.stx_btime.tv_sec, static_cast<long>(stx.stx_btime.tv_nsec)})));
  } else {
    EXPECT_EQ(U(c), U(w));
  }
}

TEST_F(WinFileTimeTest, LinksFollowedOnlyWhenAsked) {
  MakeFile("target");
  MakeLink("link", N("target"));
  const FILETIME t1 = UInt64ToFileTime(128000000000000000ULL);
  const FILETIME t2 = UInt64ToFileTime(129000000000000000ULL);
  // The first call leaves follow at its default of false and changes the link; the second passes
  // true and changes the target. Different values show which inode each call reached.
  ASSERT_TRUE(SetFileTimeByName(W("link"), nullptr, nullptr, &t1));
  ASSERT_TRUE(SetFileTimeByName(W("link"), nullptr, nullptr, &t2, true));
  FILETIME wl, wt;
  ASSERT_TRUE(GetFileTimeByName(W("link"), nullptr, nullptr, &wl));
  ASSERT_TRUE(GetFileTimeByName(W("target"), nullptr, nullptr, &wt));
  EXPECT_EQ(U(wl), U(t1)) << "the link's own time";
  EXPECT_EQ(U(wt), U(t2)) << "the target's time";
  // Last-write times work on a link, but Linux takes no user extended attributes there.
  EXPECT_FALSE(SetFileTimeByName(W("link"), &t1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a link has no place for a creation time";
}

TEST_F(WinFileTimeTest, FailuresChangeNothing) {
  const FILETIME t = UInt64ToFileTime(128000000000000000ULL);
  // /proc keeps no extended attributes: a creation time cannot be kept there.
  FILETIME before, after;
  ASSERT_TRUE(GetFileTimeByName(R"(\\?\C:\proc\self\comm)", nullptr, nullptr, &before));
  // Both times are named on purpose: the creation time is tried first and fails, so the last write
  // must not have been touched.
  EXPECT_FALSE(SetFileTimeByName(R"(\\?\C:\proc\self\comm)", &t, nullptr, &t));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  ASSERT_TRUE(GetFileTimeByName(R"(\\?\C:\proc\self\comm)", nullptr, nullptr, &after));
  EXPECT_EQ(U(before), U(after));

  // A missing file in an existing folder and a missing folder must give different codes.
  EXPECT_FALSE(SetFileTimeByName(W("missing"), nullptr, nullptr, &t));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(SetFileTimeByName(W("nodir\\x"), nullptr, nullptr, &t));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  ::chmod(root_.c_str(), 0755);
  MakeFile("theirs");
  FileHandle h = CreateFileW(W("theirs"), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(h);
  {
    // The 0755 mode set above lets this identity reach the folder, so the refusals come from the
    // file itself. The inode time and the extended attribute take separate paths in SetOnFd, so
    // both are tried.
    testing::ScopedFsIdentity nobody(testing::kNobody, testing::kNobody);
    EXPECT_FALSE(SetFileTimeByName(W("theirs"), nullptr, nullptr, &t));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetFileTimeByName(W("theirs"), &t, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // A default-made handle holds no descriptor and is refused before any time is looked at.
  FileHandle invalid;
  EXPECT_FALSE(SetFileTime(invalid, nullptr, nullptr, &t));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace twp::platform::win
