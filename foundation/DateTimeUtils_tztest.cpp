// Time-zone cases of the date-time utilities and the Windows time calls below
// them. CTest runs this program once per zone with TZ set; each table holds the
// expected answers of every zone and a test runs the rows of the zone in force.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/DateTimeUtils.h"
#include "platform/win/WinError.h"
#include "platform/win/WinTime.h"

namespace twp {
namespace {

namespace win = platform::win;
namespace rtl = platform::rtl;
using U = TDateTimeUtils;

// The names must match the TZ value letter for letter, since InZone compares text.
const std::string kBerlin = "Europe/Berlin";
const std::string kNewYork = "America/New_York";

// An unset TZ gives an empty text, because a std::string must not be built from a null pointer.
// The fixture then skips the tests.
std::string Zone() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr ? tz : "";
}

// TZ may also be written with a leading colon, as in ":Europe/Berlin", and both spellings count as
// the same zone.
bool InZone(const std::string& zone) { return Zone() == zone || Zone() == ":" + zone; }

// The day of the week is not filled in, which is why SameFields leaves it out of the comparison.
win::SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  win::SYSTEMTIME st;
  st.wYear = static_cast<win::WORD>(y); st.wMonth = static_cast<win::WORD>(mo); st.wDay = static_cast<win::WORD>(d);
  st.wHour = static_cast<win::WORD>(h); st.wMinute = static_cast<win::WORD>(mi); st.wSecond = static_cast<win::WORD>(s);
  st.wMilliseconds = static_cast<win::WORD>(ms);
  return st;
}

// Takes the fields as they stand and applies no zone, so passing UTC fields gives a UTC file time.
win::FILETIME Ft(const win::SYSTEMTIME& st) {
  win::FILETIME ft;
  EXPECT_TRUE(win::SystemTimeToFileTime(&st, &ft));
  return ft;
}

// Encodes the fields without any zone shift. The same helper therefore serves for UTC and for
// local values, and the caller must know which one it holds.
TDateTime Dt(const win::SYSTEMTIME& st) {
  rtl::TDateTimeParts p;
  p.year = st.wYear; p.month = st.wMonth; p.day = st.wDay;
  p.hour = st.wHour; p.minute = st.wMinute; p.second = st.wSecond; p.millisecond = st.wMilliseconds;
  TDateTime v = 0;
  EXPECT_TRUE(rtl::TryEncodeDateTime(p, v));
  return v;
}

// Compares down to the millisecond but not wDayOfWeek: the calls under test may fill it in, while
// St does not.
bool SameFields(const win::SYSTEMTIME& a, const win::SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

class ZoneTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running. The tests below rely on this when they
  // take "not Berlin" to mean New York.
  void SetUp() override {
    if (!InZone(kBerlin) && !InZone(kNewYork)) GTEST_SKIP() << "run with TZ=" << kBerlin << " or " << kNewYork;
  }
};

// UTC to local with the zone's rules for the date, far from and near changes.
TEST_F(ZoneTest, UtcToLocal) {
  // In the repeated hour two UTC times share one local time: in Berlin 00:30 UTC + 2 h and 01:30
  // UTC + 1 h are both 02:30. In spring the local clock jumps, so 01:00 UTC is already 03:00.
  struct Case { std::string zone; win::SYSTEMTIME utc, local; const char* why; };
  const Case cases[] = {
      {kBerlin, St(2024, 7, 1, 12, 0, 0, 500), St(2024, 7, 1, 14, 0, 0, 500), "summer: UTC+2"},
      {kBerlin, St(2024, 1, 15, 12), St(2024, 1, 15, 13), "winter: UTC+1"},
      {kBerlin, St(1960, 7, 1, 12), St(1960, 7, 1, 13), "no daylight time in 1960"},
      {kBerlin, St(2050, 7, 1, 12), St(2050, 7, 1, 14), "after 2038 the rule goes on"},
      {kBerlin, St(2024, 10, 27, 0, 30), St(2024, 10, 27, 2, 30), "first 02:30 of the repeated hour"},
      {kBerlin, St(2024, 10, 27, 1, 30), St(2024, 10, 27, 2, 30), "second 02:30 of the repeated hour"},
      {kBerlin, St(2024, 3, 31, 1, 0), St(2024, 3, 31, 3, 0), "02:00 to 03:00 is skipped"},
      {kNewYork, St(2024, 7, 1, 12, 0, 0, 500), St(2024, 7, 1, 8, 0, 0, 500), "summer: UTC-4"},
      {kNewYork, St(2024, 1, 15, 12), St(2024, 1, 15, 7), "winter: UTC-5"},
      {kNewYork, St(1960, 7, 1, 12), St(1960, 7, 1, 8), "daylight time in 1960"},
      {kNewYork, St(1960, 12, 1, 12), St(1960, 12, 1, 7), "standard time in 1960"},
      {kNewYork, St(2050, 7, 1, 12), St(2050, 7, 1, 8), "after 2038"},
      {kNewYork, St(2024, 11, 3, 5, 30), St(2024, 11, 3, 1, 30), "first 01:30 of the repeated hour"},
      {kNewYork, St(2024, 11, 3, 6, 30), St(2024, 11, 3, 1, 30), "second 01:30 of the repeated hour"},
  };
  for (const Case& c : cases) {
    // Rows of the other zone are passed over, since the process has a single zone in force.
    if (!InZone(c.zone)) continue;
    win::SYSTEMTIME got;
    // The null pointer selects the zone in force. ASSERT stops the test on failure, because got
    // would hold nothing worth comparing.
    ASSERT_TRUE(win::SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &got)) << c.why;
    EXPECT_TRUE(SameFields(got, c.local)) << c.why << ": got " << got.wYear << "-" << got.wMonth << "-" << got.wDay
                                          << " " << got.wHour << ":" << got.wMinute;
    // The file-system layer's reading: local values straight from the file time.
    EXPECT_EQ(U::FileTimeAsSystem(Ft(c.utc), true, true), Dt(c.local)) << c.why;
    // The same row is read once more through the date-time value, so the Windows call, the
    // file-time path and this function must agree on the offset.
    EXPECT_EQ(U::GMTTimeToLocalTime(Dt(c.utc)), Dt(c.local)) << c.why;
  }
}

// Local to UTC: the skipped hour fails with 1901, the repeated hour reads as
// daylight time (its first occurrence) as Windows reads it.
TEST_F(ZoneTest, LocalToUtc) {
  // Rows with ok false leave utc empty, and it is not looked at. The gap includes its first minute
  // and excludes its end: 02:00 fails, while 03:00 less two hours gives 01:00 UTC.
  struct Case { std::string zone; win::SYSTEMTIME local; bool ok; win::SYSTEMTIME utc; const char* why; };
  const Case cases[] = {
      {kBerlin, St(2024, 7, 1, 14), true, St(2024, 7, 1, 12), "summer"},
      {kBerlin, St(2024, 3, 31, 2, 30), false, {}, "inside the skipped hour"},
      {kBerlin, St(2024, 3, 31, 2, 0), false, {}, "the first skipped minute"},
      {kBerlin, St(2024, 3, 31, 3, 0), true, St(2024, 3, 31, 1, 0), "the first minute after the gap"},
      {kBerlin, St(2050, 3, 27, 2, 30), false, {}, "skipped hour after 2038"},
      {kBerlin, St(2024, 10, 27, 2, 30), true, St(2024, 10, 27, 0, 30), "repeated hour: daylight"},
      {kBerlin, St(1960, 7, 1, 13), true, St(1960, 7, 1, 12), "1960"},
      {kNewYork, St(2024, 3, 10, 2, 30), false, {}, "inside the skipped hour"},
      {kNewYork, St(1960, 4, 24, 2, 30), false, {}, "skipped hour in 1960"},
      {kNewYork, St(2050, 3, 13, 2, 30), false, {}, "skipped hour after 2038"},
      {kNewYork, St(2024, 11, 3, 1, 30), true, St(2024, 11, 3, 5, 30), "repeated hour: daylight"},
      {kNewYork, St(2024, 7, 1, 8), true, St(2024, 7, 1, 12), "summer"},
  };
  for (const Case& c : cases) {
    if (!InZone(c.zone)) continue;
    win::SYSTEMTIME got;
    // Clearing the error first makes sure that a code found afterwards was set by this call and
    // not left over from an earlier row.
    win::SetLastError(0);
    // The call returns an integer flag, so it is compared with 0 to get a bool that can be matched
    // with ok.
    EXPECT_EQ(win::TzSpecificLocalTimeToSystemTime(nullptr, &c.local, &got) != 0, c.ok) << c.why;
    if (c.ok) {
      EXPECT_TRUE(SameFields(got, c.utc)) << c.why;
    } else {
      EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_TIME) << c.why;
    }
  }
}

// LocalTimeToGMTTime: the repeated hour reads as standard time; a time in the
// skipped hour is moved by the bias in force now.
TEST_F(ZoneTest, LocalTimeToGMTTime) {
  // The repeated hour is where this function parts from the Windows call tested above: Berlin
  // 02:30 less one hour is 01:30 UTC here, but 00:30 UTC there. Changing one to match the other
  // breaks a table.
  struct Case { std::string zone; win::SYSTEMTIME local, utc; const char* why; };
  const Case cases[] = {
      {kBerlin, St(2024, 7, 1, 14, 0, 0, 250), St(2024, 7, 1, 12, 0, 0, 250), "summer, milliseconds kept"},
      {kBerlin, St(2024, 10, 27, 2, 30), St(2024, 10, 27, 1, 30), "repeated hour: standard"},
      {kBerlin, St(1960, 7, 1, 13), St(1960, 7, 1, 12), "before 1970"},
      {kBerlin, St(2060, 1, 1, 1), St(2060, 1, 1, 0), "after 2038"},
      {kNewYork, St(2024, 11, 3, 1, 30), St(2024, 11, 3, 6, 30), "repeated hour: standard"},
      {kNewYork, St(1960, 7, 1, 8), St(1960, 7, 1, 12), "before 1970"},
  };
  for (const Case& c : cases) {
    if (!InZone(c.zone)) continue;
    EXPECT_EQ(U::LocalTimeToGMTTime(Dt(c.local)), Dt(c.utc)) << c.why;
  }
  // Picks a time inside the hour that the zone in force skips in spring 2024.
  const win::SYSTEMTIME gap = InZone(kBerlin) ? St(2024, 3, 31, 2, 30) : St(2024, 3, 10, 2, 30);
  // The expected value is computed because it depends on the day the test runs: for Berlin the
  // bias is -60 in winter, giving 01:30, and -120 in summer, giving 00:30. Dividing by 1440.0
  // matters, as whole-number division would turn the bias into 0 days.
  EXPECT_EQ(U::LocalTimeToGMTTime(Dt(gap)), Dt(gap) + U::GMTBias() / 1440.0);
  EXPECT_EQ(U::LocalTimeToGMTTime(1.0), 1.0);
  EXPECT_EQ(U::GMTTimeToLocalTime(0.5), 1.0);
}

TEST_F(ZoneTest, FileTimeLimits) {
  // 1601 turns into 1600 west of Greenwich and into local mean time east of
  // it; either way the value is no valid date and the result is 1.0.
  EXPECT_EQ(U::FileTimeAsSystem(win::FILETIME{}, true, true), 1.0);
  // 1601 has no DOS form, so the fallback must hand over exactly what the system form gives
  // without a further fallback of its own.
  EXPECT_EQ(U::FileTimeAsDOS(win::FILETIME{}, true, true), U::FileTimeAsSystem(win::FILETIME{}, false, true));
  // The largest file time with the top bit clear. It still splits into calendar fields, but lies
  // far beyond year 9999, the last one a date-time value can hold.
  const win::FILETIME max = win::UInt64ToFileTime(0x7FFFFFFFFFFFFFFFull);
  win::SYSTEMTIME utc, local;
  ASSERT_TRUE(win::FileTimeToSystemTime(&max, &utc));
  EXPECT_TRUE(SameFields(utc, St(30828, 9, 14, 2, 48, 5, 477)));
  const bool east = InZone(kBerlin);
  win::SetLastError(0);
  // Berlin adds hours to the last moment and overshoots the range; New York subtracts them and
  // stays inside.
  EXPECT_EQ(win::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) != 0, !east)
      << "east of Greenwich the local time leaves the FILETIME range";
  if (east) {
    // The reason differs from the skipped hour's code, so callers can tell a time out of range
    // from one that does not exist.
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(U::FileTimeAsSystem(max, true, true), 1.0) << "year 30828 cannot be encoded";
  // The mirror image at the lower end: here New York's subtraction leads to 31 December 1600,
  // before the first file time, while Berlin moves forward and succeeds.
  const win::SYSTEMTIME first = St(1601, 1, 1);
  EXPECT_EQ(win::SystemTimeToTzSpecificLocalTime(nullptr, &first, &local) != 0, east)
      << "west of Greenwich 1601-01-01 00:00 UTC is still 1600";
}

TEST_F(ZoneTest, DosFormUsesLocalTime) {
  // The odd second and the 500 ms are there to be lost: 12:00:01.500 UTC becomes 14:00:00 in
  // Berlin and 08:00:00 in New York.
  const win::SYSTEMTIME utc = St(2024, 7, 1, 12, 0, 1, 500);
  const win::SYSTEMTIME local = InZone(kBerlin) ? St(2024, 7, 1, 14) : St(2024, 7, 1, 8);
  EXPECT_EQ(U::FileTimeAsDOS(Ft(utc), false, true), Dt(local)) << "even seconds, no milliseconds";
  // Past 2107 the DOS form has no year for it, so the result is 1.0 unless the fallback is
  // allowed.
  const win::SYSTEMTIME late = St(2200, 6, 1, 12);
  EXPECT_EQ(U::FileTimeAsDOS(Ft(late), false, true), 1.0);
  EXPECT_GT(U::FileTimeAsDOS(Ft(late), true, true), 1.0) << "falls back to the system form";
}

TEST_F(ZoneTest, YearlyRule) {
  // Biases are minutes to add to local time to reach UTC, hence negative east of Greenwich.
  // DaylightBias comes on top: Berlin in summer is -60 + -60 = -120. In the change dates wDay is
  // not a day of the month but the week in which the weekday falls, with 5 meaning the last.
  win::TIME_ZONE_INFORMATION tzi;
  ASSERT_TRUE(win::GetTimeZoneInformationForYear(2024, &tzi));
  if (InZone(kBerlin)) {
    EXPECT_EQ(tzi.Bias, -60);
    EXPECT_EQ(tzi.DaylightBias, -60);
    EXPECT_EQ(tzi.DaylightDate.wMonth, 3);
    EXPECT_EQ(tzi.DaylightDate.wDay, 5) << "last Sunday";
    EXPECT_EQ(tzi.DaylightDate.wHour, 2);
    EXPECT_EQ(tzi.StandardDate.wMonth, 10);
    EXPECT_EQ(tzi.StandardDate.wDay, 5);
    // Each change is given in the clock time in force just before it, so the autumn change reads
    // 03:00 in Berlin: less two hours, that is 01:00 UTC.
    EXPECT_EQ(tzi.StandardDate.wHour, 3) << "in daylight wall-clock time";
    EXPECT_EQ(tzi.StandardName, "CET");
    EXPECT_EQ(tzi.DaylightName, "CEST");
  } else {
    EXPECT_EQ(tzi.Bias, 300);
    EXPECT_EQ(tzi.DaylightBias, -60);
    EXPECT_EQ(tzi.DaylightDate.wMonth, 3);
    EXPECT_EQ(tzi.DaylightDate.wDay, 2) << "second Sunday";
    EXPECT_EQ(tzi.StandardDate.wMonth, 11);
    EXPECT_EQ(tzi.StandardDate.wDay, 1) << "first Sunday";
    // New York also leaves daylight time by its daylight clock, at 02:00, which is 06:00 UTC.
    EXPECT_EQ(tzi.StandardDate.wHour, 2);
  }
  EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0);
  ASSERT_TRUE(win::GetTimeZoneInformationForYear(1960, &tzi));
  // A month of 0 marks a year without a change, so code reading these dates must test it before
  // using the other fields.
  EXPECT_EQ(tzi.DaylightDate.wMonth, InZone(kBerlin) ? 0 : 4) << "Berlin kept no daylight time in 1960";
  // Refills tzi with the rule in force today, replacing the 1960 data. The return value says which
  // half of the year applies, and so whether the daylight part belongs in the sum below.
  const win::DWORD id = win::GetTimeZoneInformation(&tzi);
  EXPECT_TRUE(id == win::TIME_ZONE_ID_STANDARD || id == win::TIME_ZONE_ID_DAYLIGHT);
  EXPECT_EQ(U::GMTBias(), tzi.Bias + (id == win::TIME_ZONE_ID_DAYLIGHT ? tzi.DaylightBias : 0));
}

TEST_F(ZoneTest, Iso8601WithZone) {
  const win::SYSTEMTIME local = InZone(kBerlin) ? St(2024, 7, 1, 14, 0, 0, 123) : St(2024, 7, 1, 8, 0, 0, 123);
  EXPECT_EQ(U::ISO8601ToLocalDateTime("2024-07-01T12:00:00.123Z"), Dt(local));
  // The offset is taken off to reach UTC: 14:30 less 02:30 is 12:00, the same instant as the text
  // with Z.
  EXPECT_EQ(U::ISO8601ToLocalDateTime("2024-07-01T14:30:00.123+02:30"), Dt(local));
  // Hour 24 is 00:00 UTC of the following day, which is 02:00 on 2 July in Berlin but still 20:00
  // on 1 July in New York.
  const win::SYSTEMTIME next = InZone(kBerlin) ? St(2024, 7, 2, 2) : St(2024, 7, 1, 20);
  EXPECT_EQ(U::ISO8601ToLocalDateTime("2024-07-01T24:00:00Z"), Dt(next)) << "the XML Schema end of day";
  // Without a designator a text is normally local time. Hour 24 makes the first reader reject it,
  // and the second one reads it as UTC, so the result equals the line above.
  EXPECT_EQ(U::ISO8601ToLocalDateTime("2024-07-01T24:00:00"), Dt(next)) << "taken as UTC by the second reader";
}

TEST_F(ZoneTest, LocalAndUtcRoundTrip) {
  // The 15th stays clear of the clock changes, which fall in the last week, the second week or the
  // first week of a month. A time in the repeated hour could not come back, since two UTC times
  // share it.
  for (int month = 1; month <= 12; ++month) {
    // The early and late hours push the local date across midnight: 03:17 UTC is still the 14th in
    // New York, and 23:17 UTC is already the 16th in Berlin.
    for (int hour : {0, 1, 2, 3, 12, 23}) {
      const TDateTime utc = Dt(St(2031, month, 15, hour, 17, 3, 9));
      // Compared as exact doubles, so the 9 ms must survive both conversions without rounding.
      EXPECT_EQ(U::LocalTimeToGMTTime(U::GMTTimeToLocalTime(utc)), utc) << month << " " << hour;
    }
  }
}

}  // namespace
}  // namespace twp
