/*
 * Table-driven checks of the conversions between FILETIME ticks, SYSTEMTIME fields, packed DOS
 * words and local file times. Each table row carries its input, whether the call must succeed and
 * a reason that is printed on failure. Accepted rows are converted back as well, so the two
 * directions check each other. The last test takes its expected offset from the machine's current
 * zone, so it holds in whatever zone it runs.
 */
#include "platform/win/WinTime.h"

#include <gtest/gtest.h>

#include "platform/win/WinError.h"

// Zone-independent cases; the zone cases run in foundation's time-zone program.

namespace twp::platform::win {
namespace {

// Values are cast to WORD unchecked, so impossible ones such as month 13 or hour 24 reach the
// conversion under test. wDayOfWeek stays 0.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(y); st.wMonth = static_cast<WORD>(mo); st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h); st.wMinute = static_cast<WORD>(mi); st.wSecond = static_cast<WORD>(s);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

TEST(WinTimeTest, FileTimeToSystemTime) {
  // The weekday has its own column because St leaves it 0; it counts from Sunday as 0, so Monday
  // is 1 and Thursday 4.
  struct Case { std::uint64_t ticks; bool ok; SYSTEMTIME st; WORD dow; const char* why; };
  const Case cases[] = {
      {0, true, St(1601, 1, 1), 1, "the first FILETIME, a Monday"},
      {0x7FFFFFFFFFFFFFFFull, true, St(30828, 9, 14, 2, 48, 5, 477), 4, "the last FILETIME, truncated to ms"},
      {0x8000000000000000ull, false, {}, 0, "the high bit set"},
      {116444736000000000ull + 9999, true, St(1970, 1, 1), 4, "ticks below a millisecond dropped"},
      {133643088005000000ull, true, St(2024, 7, 1, 12, 0, 0, 500), 1, "ordinary date"},
  };
  for (const Case& c : cases) {
    const FILETIME ft = UInt64ToFileTime(c.ticks);
    SYSTEMTIME st;
    // Cleared first, so that an expected error code must come from this call and not from an
    // earlier one.
    SetLastError(0);
    ASSERT_EQ(FileTimeToSystemTime(&ft, &st) != 0, c.ok) << c.why;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.why;
      continue;
    }
    EXPECT_EQ(st.wYear, c.st.wYear) << c.why;
    EXPECT_EQ(st.wMonth, c.st.wMonth) << c.why;
    EXPECT_EQ(st.wDay, c.st.wDay) << c.why;
    EXPECT_EQ(st.wHour, c.st.wHour) << c.why;
    EXPECT_EQ(st.wMinute, c.st.wMinute) << c.why;
    EXPECT_EQ(st.wSecond, c.st.wSecond) << c.why;
    EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds) << c.why;
    EXPECT_EQ(st.wDayOfWeek, c.dow) << c.why;
  }
}

TEST(WinTimeTest, SystemTimeToFileTimeValidates) {
  struct Case { SYSTEMTIME st; bool ok; const char* why; };
  const Case cases[] = {
      {St(1601, 1, 1), true, "first day"},
      {St(1600, 12, 31, 23, 59, 59, 999), false, "before 1601"},
      {St(2024, 2, 29), true, "leap day"},
      {St(2023, 2, 29), false, "no leap day"},
      {St(2024, 4, 31), false, "April has 30 days"},
      {St(2024, 1, 1, 24), false, "hour 24"},
      {St(2024, 1, 1, 0, 60), false, "minute 60"},
      {St(2024, 1, 1, 0, 0, 60), false, "second 60"},
      {St(2024, 1, 1, 0, 0, 0, 1000), false, "millisecond 1000"},
      {St(2024, 13, 1), false, "month 13"},
      {St(30828, 9, 14, 2, 48, 5, 477), true, "the last millisecond in range"},
      {St(30828, 9, 14, 2, 48, 5, 478), false, "one past it"},
  };
  for (const Case& c : cases) {
    FILETIME ft;
    // The valid rows pass wDayOfWeek as 0 whatever their date, so success also shows that the
    // weekday is not validated: 2024-02-29 was a Thursday.
    EXPECT_EQ(SystemTimeToFileTime(&c.st, &ft) != 0, c.ok) << c.why;
    if (c.ok) {
      SYSTEMTIME back;
      ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
      EXPECT_EQ(back.wYear, c.st.wYear) << c.why;
      EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds) << c.why;
    }
  }
}

TEST(WinTimeTest, DosDateTime) {
  struct Case { SYSTEMTIME st; bool ok; WORD date, time; const char* why; };
  // The date word packs year minus 1980, month and day; the time word packs hour, minute and half
  // the seconds. Thus 2107 gives 127, 59 seconds give 29, and 1.999 seconds give 0.
  const Case cases[] = {
      {St(1980, 1, 1), true, (0 << 9) | (1 << 5) | 1, 0, "first DOS day"},
      {St(1979, 12, 31, 23, 59, 59), false, 0, 0, "before 1980"},
      {St(2107, 12, 31, 23, 59, 59), true, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, "last"},
      {St(2108, 1, 1), false, 0, 0, "after 2107"},
      {St(2024, 7, 1, 12, 0, 1, 999), true, (44 << 9) | (7 << 5) | 1, (12 << 11), "odd seconds round down"},
  };
  for (const Case& c : cases) {
    FILETIME ft;
    // This must succeed even for 1979 and 2108, so that the refusal comes from the DOS conversion.
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.why;
    WORD date = 0, time = 0;
    EXPECT_EQ(FileTimeToDosDateTime(&ft, &date, &time) != 0, c.ok) << c.why;
    if (!c.ok) continue;
    EXPECT_EQ(date, c.date) << c.why;
    EXPECT_EQ(time, c.time) << c.why;
    FILETIME back;
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, &back)) << c.why;
    // Packed words are compared, not ticks, because the odd second is lost: 23:59:59 returns as
    // 23:59:58, which packs to the same word.
    WORD date2 = 0, time2 = 0;
    ASSERT_TRUE(FileTimeToDosDateTime(&back, &date2, &time2));
    EXPECT_EQ(date2, date) << c.why;
    EXPECT_EQ(time2, time) << c.why;
  }
  FILETIME ft;
  EXPECT_FALSE(DosDateTimeToFileTime((44 << 9) | (2 << 5) | 30, 0, &ft)) << "the 30th of February";
}

TEST(WinTimeTest, LocalFileTimeUsesTheOffsetOfNow) {
  // 2024-07-02 04:00:00 UTC, a July date whatever the season of the run.
  const FILETIME summer = UInt64ToFileTime(133643664000000000ull);
  FILETIME local, back;
  ASSERT_TRUE(FileTimeToLocalFileTime(&summer, &local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(FileTimeToUInt64(back), FileTimeToUInt64(summer));
  const std::int64_t now_offset = LocalZoneOffsetAt(time(nullptr)).offset_seconds;
  // The unsigned difference wraps for zones west of UTC and the cast makes it negative again: an
  // offset of -18000 seconds is -180000000000 ticks.
  EXPECT_EQ(static_cast<std::int64_t>(FileTimeToUInt64(local) - FileTimeToUInt64(summer)), now_offset * 10'000'000);
}

}  // namespace
}  // namespace twp::platform::win
