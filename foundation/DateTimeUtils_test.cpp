/*
 * Checks the date-time helpers with inputs whose answers do not depend on the zone: file-time
 * conversion, text forms, rounding, comparison, durations and calendar figures. Dt and Ft turn
 * calendar fields into expected values and inputs, and table rows are compared with plain
 * equality, so a double that is off by one bit fails. The file-time conversions are called with
 * aIsUTC false, which keeps the zone out of them. The fixture near the end touches process-wide
 * state: it sets the locale and reloads the format settings before its test reads them.
 */
#include "foundation/DateTimeUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/win/WinTime.h"

// Cases that do not depend on the time zone; the zone cases are in
// DateTimeUtils_tztest.cpp, run once per zone.

namespace twp {
namespace {

namespace win = platform::win;
namespace rtl = platform::rtl;
using U = TDateTimeUtils;

// Fields that cannot be encoded, such as 31 February, fail the running test here instead of
// passing a wrong expected value on silently.
TDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  rtl::TDateTimeParts p;
  p.year = y; p.month = mo; p.day = d; p.hour = h; p.minute = mi; p.second = s; p.millisecond = ms;
  TDateTime v = 0;
  EXPECT_TRUE(rtl::TryEncodeDateTime(p, v));
  return v;
}

// SYSTEMTIME stops at milliseconds, so finer parts are added afterwards to the 64-bit count of 100
// ns ticks: extra_ticks of 9999 is 0.9999 ms and stays within the millisecond, 10000 reaches the
// next one.
win::FILETIME Ft(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0, int extra_ticks = 0) {
  win::SYSTEMTIME st;
  st.wYear = static_cast<win::WORD>(y); st.wMonth = static_cast<win::WORD>(mo); st.wDay = static_cast<win::WORD>(d);
  st.wHour = static_cast<win::WORD>(h); st.wMinute = static_cast<win::WORD>(mi); st.wSecond = static_cast<win::WORD>(s);
  st.wMilliseconds = static_cast<win::WORD>(ms);
  win::FILETIME ft;
  EXPECT_TRUE(win::SystemTimeToFileTime(&st, &ft));
  return win::UInt64ToFileTime(win::FileTimeToUInt64(ft) + static_cast<std::uint64_t>(extra_ticks));
}

// Pins the encoding that Dt relies on against plain numbers. Noon plus 500 ms is 12 * 3600000 +
// 500 = 43200500 ms of the day, and 1899-12-31 is one day after day zero, hence exactly the value
// that stands for an invalid date.
TEST(DateTimeUtilsTest, ValuesAreBuiltAsWholeDaysPlusMillisecondsOfTheDay) {
  EXPECT_EQ(Dt(2024, 7, 1), 45474.0);
  EXPECT_EQ(Dt(2024, 7, 1, 12, 0, 0, 500), 45474.0 + 43200500.0 / 86400000.0);
  EXPECT_EQ(Dt(1899, 12, 31), 1.0);
}

TEST(DateTimeUtilsTest, FileTimeAsSystemInUtc) {
  // The fallback column matters for results of 1.0 or less: those are tried again in the DOS form,
  // which starts in 1980, so the early dates here end at exactly 1.0 and not at their negative or
  // small day number.
  struct Case { win::FILETIME ft; bool fallback; TDateTime want; const char* why; };
  const Case cases[] = {
      {win::FILETIME{}, true, 1.0, "1601 lies before 1.0 and outside the DOS range"},
      {Ft(2024, 7, 1, 12, 0, 0, 500), true, Dt(2024, 7, 1, 12, 0, 0, 500), "milliseconds kept"},
      {Ft(2024, 7, 1, 12, 0, 0, 500, 9999), true, Dt(2024, 7, 1, 12, 0, 0, 500), "ticks below 1 ms truncated"},
      {Ft(2200, 1, 2, 3, 4, 5), true, Dt(2200, 1, 2, 3, 4, 5), "beyond 2107 still converts"},
      {Ft(1899, 12, 31), true, 1.0, "exactly 1.0 is invalid"},
      {Ft(1899, 12, 31, 0, 0, 0, 1), true, Dt(1899, 12, 31, 0, 0, 0, 1), "just after 1.0"},
      {Ft(1950, 6, 1), false, Dt(1950, 6, 1), "before the DOS range, no fallback needed"},
      {win::UInt64ToFileTime(0x7FFFFFFFFFFFFFFFull), true, 1.0, "year 30828 cannot be encoded"},
      {win::UInt64ToFileTime(0x8000000000000000ull), true, 1.0, "beyond the FILETIME range"},
  };
  for (const Case& c : cases) EXPECT_EQ(U::FileTimeAsSystem(c.ft, c.fallback, false), c.want) << c.why;
  // 1601-01-01 lies 109205 days before 1899-12-30, so the plain conversion succeeds with a
  // negative value; turning it into 1.0 is the work of the fallback.
  EXPECT_LT(U::FileTimeAsSystem(win::FILETIME{}, false, false), 1.0) << "without fallback 1601 stays a value below 1";
}

// Without a zone step the value is worked out from days and milliseconds
// alone; it must be the very value the calendar round trip gives, bit for bit.
TEST(DateTimeUtilsTest, FileTimeAsSystemInUtcMatchesTheCalendarRoundTrip) {
  // The reference goes the long way, from file time to calendar fields to encoded value, and gives
  // 1.0 when either step fails, as the tested function does. FileTimeToSystemTime drops ticks
  // below a millisecond, so the truncation is compared too.
  const auto by_calendar = [](const win::FILETIME& ft) {
    win::SYSTEMTIME st;
    if (!win::FileTimeToSystemTime(&ft, &st)) return 1.0;
    rtl::TDateTimeParts p;
    p.year = st.wYear; p.month = st.wMonth; p.day = st.wDay; p.hour = st.wHour; p.minute = st.wMinute;
    p.second = st.wSecond; p.millisecond = st.wMilliseconds;
    TDateTime v = 0;
    return rtl::TryEncodeDateTime(p, v) ? v : 1.0;
  };
  // Picked at the edges: both sides of day zero (1899-12-30), a leap day with odd ticks, and the
  // end of year 9999. With 9999 extra ticks the last millisecond still holds; with 10000 the time
  // becomes year 10000, which cannot be encoded. The last rows sit on both sides of the top bit.
  std::vector<win::FILETIME> times = {
      win::FILETIME{},
      Ft(1601, 1, 1, 23, 59, 59, 999),
      Ft(1700, 3, 1, 12, 0, 0, 1),
      Ft(1899, 12, 29, 23, 59, 59, 999),
      Ft(1899, 12, 30),
      Ft(1899, 12, 30, 0, 0, 0, 1),
      Ft(1970, 1, 1),
      Ft(2000, 2, 29, 6, 30, 15, 250, 1234),
      Ft(9999, 12, 31, 23, 59, 59, 999, 9999),
      Ft(9999, 12, 31, 23, 59, 59, 999, 10000),
      win::UInt64ToFileTime(0x7FFFFFFFFFFFFFFFull),
      win::UInt64ToFileTime(0x8000000000000000ull),
      win::UInt64ToFileTime(0xFFFFFFFFFFFFFFFFull),
  };
  // And a spread over the whole encodable range, odd ticks included.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  // The largest whole millisecond that can still be encoded. Taking the remainder by last + 1
  // below keeps the generated times between 0 and this value.
  const std::uint64_t last = win::FileTimeToUInt64(Ft(9999, 12, 31, 23, 59, 59, 999));
  for (int i = 0; i < 20000; ++i) {
    // A fixed start value and wrapping unsigned arithmetic give the same 20000 times on each run,
    // so a failure can be repeated. The shift drops the lowest bit, which merely alternates in a
    // generator of this kind.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    times.push_back(win::UInt64ToFileTime((x >> 1) % (last + 1)));
  }
  for (const win::FILETIME& ft : times) {
    // The raw tick count is printed because the generated times have no description of their own.
    EXPECT_EQ(U::FileTimeAsSystem(ft, false, false), by_calendar(ft)) << win::FileTimeToUInt64(ft);
  }
}

// The DOS form counts seconds in steps of two and rounds down: 12:00:01 becomes 12:00:00 and
// 23:59:59 becomes 23:59:58. MakeDOSDateTime, tested below, rounds up instead.
TEST(DateTimeUtilsTest, FileTimeAsDOSInUtc) {
  struct Case { win::FILETIME ft; bool fallback; TDateTime want; const char* why; };
  const Case cases[] = {
      {Ft(2024, 7, 1, 12, 0, 0, 500), false, Dt(2024, 7, 1, 12), "milliseconds dropped"},
      {Ft(2024, 7, 1, 12, 0, 1), false, Dt(2024, 7, 1, 12), "odd seconds rounded down"},
      {Ft(2200, 1, 2), false, 1.0, "beyond 2107 without fallback"},
      {Ft(2200, 1, 2), true, Dt(2200, 1, 2), "beyond 2107 falls back to the system form"},
      {Ft(1979, 12, 31, 23, 59, 58), false, 1.0, "before 1980"},
      {Ft(1980, 1, 1), false, Dt(1980, 1, 1), "first DOS day"},
      {Ft(2107, 12, 31, 23, 59, 59), false, Dt(2107, 12, 31, 23, 59, 58), "last DOS day"},
  };
  for (const Case& c : cases) EXPECT_EQ(U::FileTimeAsDOS(c.ft, c.fallback, false), c.want) << c.why;
}

TEST(DateTimeUtilsTest, FixedDigitFormsReadBack) {
  // Each text is checked in both directions, so the writer and the reader cannot drift apart
  // together. The digits split as 4+2+2+2+2+2+5, which puts 789 ms at the end as 00789.
  struct Case { TDateTime v; std::string text; const char* why; };
  const Case cases[] = {
      {Dt(2024, 2, 29, 13, 14, 15, 789), "2024022913141500789", "milliseconds: two zeros, then 789"},
      {Dt(1, 1, 1), "0001010100000000000", "first encodable day"},
      {Dt(9999, 12, 31, 23, 59, 59, 999), "9999123123595900999", "last encodable moment"},
      {Dt(1899, 12, 30, 6), "1899123006000000000", "before 1.0 is still a value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U::TWDateTimeToStrFixed(c.v, "bad"), c.text) << c.why;
    EXPECT_EQ(U::TWDateTimeStrToDateTime(c.text, -7.0), c.v) << c.why;
  }
  // The default of -7.0 is a value that none of these texts spells out, so getting it back shows
  // that the text was rejected.
  const struct { std::string text; const char* why; } bad[] = {
      {"", "empty"},
      {"2024023112000000000", "the 31st of February"},
      {"20240101", "too short: the time parts do not convert"},
      {"2024x101120000000000", "not digits"},
      {"2024010124000000000", "hour 24"},
      {"2024010112000001000", "milliseconds 1000"},
  };
  for (const auto& b : bad) EXPECT_EQ(U::TWDateTimeStrToDateTime(b.text, -7.0), -7.0) << b.why;
  // Values that cannot be decoded must give the caller's text and not raise: NaN, and 1e9 days,
  // which is over two million years.
  EXPECT_EQ(U::TWDateTimeToStrFixed(std::numeric_limits<double>::quiet_NaN(), "bad"), "bad");
  EXPECT_EQ(U::TWDateTimeToStrFixed(1e9, "bad"), "bad") << "beyond year 9999";

  EXPECT_EQ(U::TWTimeToStrFixed(Dt(2024, 1, 1, 7, 8, 9, 10), "bad"), "07080900010");
  // A time read back alone has no date and so lands on day zero: 07:08:09.010 is 25689010 /
  // 86400000, a fraction below 1.0. Functions that take 1.0 or less as invalid would therefore
  // refuse it.
  EXPECT_EQ(U::TWTimeToStrFixedToTime("07080900010", -1.0), Dt(1899, 12, 30, 7, 8, 9, 10));
  EXPECT_EQ(U::TWTimeToStrFixedToTime("", -1.0), -1.0);
  EXPECT_EQ(U::TWTimeToStrFixedToTime("0760", -1.0), -1.0);
}

TEST(DateTimeUtilsTest, MakeDOSDateTime) {
  // Rounding goes up to the next even second, and any milliseconds count as a started second:
  // 10:00:04.001 becomes 10:00:06, while 10:00:04.000 stays. At 23:59:59.500 the carry runs
  // through minute, hour, day, month and year.
  struct Case { TDateTime in; TDateTime want; const char* why; };
  const Case cases[] = {
      {Dt(2024, 12, 31, 23, 59, 59, 500), Dt(2025, 1, 1), "carries into the next year"},
      {Dt(2024, 6, 1, 10, 0, 4), Dt(2024, 6, 1, 10, 0, 4), "on the grid: unchanged"},
      {Dt(2024, 6, 1, 10, 0, 5), Dt(2024, 6, 1, 10, 0, 6), "odd second goes up by one"},
      {Dt(2024, 6, 1, 10, 0, 4, 1), Dt(2024, 6, 1, 10, 0, 6), "even second with milliseconds goes up by two"},
      {Dt(2024, 6, 1, 10, 59, 58, 900), Dt(2024, 6, 1, 11, 0, 0), "carries into the hour"},
      {Dt(9999, 12, 31, 23, 59, 59), Dt(9999, 12, 31, 23, 59, 59), "carry cannot be encoded: unchanged"},
      {1.0, 1.0, "invalid"},
      {-5.0, 1.0, "below 1.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(U::MakeDOSDateTime(c.in), c.want) << c.why;
}

TEST(DateTimeUtilsTest, MillisecondsAndComparison) {
  EXPECT_EQ(U::StripMilliseconds(Dt(2024, 5, 5, 1, 2, 3, 456)), Dt(2024, 5, 5, 1, 2, 3));
  EXPECT_EQ(U::StripMilliseconds(0.5), 1.0);
  // The last row adds 1e-10 day, about 8.6 microseconds. That is enough to make the two doubles
  // differ, yet both fall on the same millisecond, so a plain == in SameDateTime would fail here.
  struct Case { TDateTime a, b; bool strip; bool same; const char* why; };
  const Case cases[] = {
      {Dt(2024, 5, 5, 1, 2, 3, 456), Dt(2024, 5, 5, 1, 2, 3, 456), false, true, "identical"},
      {Dt(2024, 5, 5, 1, 2, 3, 456), Dt(2024, 5, 5, 1, 2, 3, 457), false, false, "one millisecond apart"},
      {Dt(2024, 5, 5, 1, 2, 3, 456), Dt(2024, 5, 5, 1, 2, 3, 999), true, true, "milliseconds stripped"},
      {Dt(2024, 5, 5, 1, 2, 3) + 1e-10, Dt(2024, 5, 5, 1, 2, 3), false, true, "below a millisecond"},
  };
  for (const Case& c : cases) EXPECT_EQ(U::SameDateTime(c.a, c.b, c.strip), c.same) << c.why;
  // An invalid value is numerically the smaller one, so a bare minimum would pick it; the last two
  // rows guard against that.
  const struct { TDateTime a, b, want; const char* why; } earliest[] = {
      {Dt(2020, 1, 1), Dt(2021, 1, 1), Dt(2020, 1, 1), "first is earlier"},
      {Dt(2022, 1, 1), Dt(2021, 1, 1), Dt(2021, 1, 1), "second is earlier"},
      {1.0, Dt(2021, 1, 1), Dt(2021, 1, 1), "first invalid"},
      {Dt(2022, 1, 1), 0.0, Dt(2022, 1, 1), "second invalid"},
  };
  for (const auto& c : earliest) EXPECT_EQ(U::EarliestValidTime(c.a, c.b), c.want) << c.why;
}

TEST(DateTimeUtilsTest, Durations) {
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit, so a wrong divisor or a swapped label shows
  // at once.
  struct Case { std::int64_t secs; bool no_secs_if_hours; std::string want; const char* why; };
  const Case cases[] = {
      {0, false, "0 s", "zero"},
      {-5, false, "0 s", "negative"},
      {59, false, "59 s", "seconds only"},
      {3600, false, "1 h", "zero parts left out"},
      {90061, false, "1 d 1 h 1 m 1 s", "every part"},
      {90061, true, "1 d 1 h 1 m", "seconds left out after hours"},
      {61, true, "1 m 1 s", "no hours: seconds stay"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(U::ToDaysHoursMinsSecs(c.secs, "s", "m", "h", "d", c.no_secs_if_hours), c.want) << c.why;
  // The limit is more than two days: 172800 seconds are still spelled out, 259200 are not. The
  // literal "unknown" reaches the const char* overload; without it the pointer would convert to
  // bool and select the other form.
  EXPECT_EQ(U::ToDaysHoursMinsSecs(3 * 86400, "s", "m", "h", "d", "unknown"), "unknown");
  EXPECT_EQ(U::ToDaysHoursMinsSecs(2 * 86400, "s", "m", "h", "d", "unknown"), "2 d");
  EXPECT_EQ(U::ToDaysHoursMinsSecs(3601, "s", "m", "h", "d", std::string("?")), "1 h");

  // Starting at -1 shows that the outputs are really written.
  std::int64_t d = -1, h = -1, m = -1, s = -1;
  // The 700 ms left over are dropped, not rounded up to a seventh second.
  U::BetweenDates(Dt(2024, 1, 1), Dt(2024, 1, 3, 4, 5, 6, 700), d, h, m, s);
  EXPECT_EQ(d, 2); EXPECT_EQ(h, 4); EXPECT_EQ(m, 5); EXPECT_EQ(s, 6);
  U::BetweenDates(Dt(2024, 1, 3, 4, 5, 6), Dt(2024, 1, 1), d, h, m, s);
  EXPECT_EQ(d, 2) << "order does not matter";
  EXPECT_THROW(U::BetweenDates(std::numeric_limits<double>::infinity(), 1.0, d, h, m, s), rtl::EConvertError);

  struct Throttle { std::int64_t bytes, kbps, block, want, final_ms; const char* why; };
  // 150 KB at 100 KB per second should take 1500 ms, which is one block of 1000 ms and a rest of
  // 500 ms. The rows with a zero input must give 0 and not divide by it.
  const Throttle throttles[] = {
      {1024 * 100, 100, 100, 10, 0, "one second in ten blocks"},
      {1024 * 150, 100, 1000, 1, 500, "one block and half of another"},
      {0, 100, 100, 0, 0, "nothing transferred"},
      {100, 0, 100, 0, 0, "no throttle"},
  };
  for (const Throttle& t : throttles) {
    // Set to -1 so that the rows expecting 0 fail if the function returns early without writing
    // the rest.
    std::int64_t final_ms = -1;
    EXPECT_EQ(U::ThrottleSleep(t.bytes, t.kbps, t.block, final_ms), t.want) << t.why;
    EXPECT_EQ(final_ms, t.final_ms) << t.why;
  }

  // The quarter's length varies: January to March 2024 has 31 + 29 + 31 = 91 days, exactly 13
  // weeks, while July to September has 92, and the one extra day opens week 14.
  const struct { TDateTime v; int day, week; const char* why; } quarters[] = {
      {Dt(2024, 1, 1), 1, 1, "first day"},
      {Dt(2024, 3, 31), 91, 13, "leap quarter end"},
      {Dt(2024, 9, 30), 92, 14, "longest quarter"},
      {Dt(2024, 10, 8), 8, 2, "second week"},
  };
  for (const auto& q : quarters) {
    EXPECT_EQ(U::DayOfQuarter(q.v), q.day) << q.why;
    EXPECT_EQ(U::WeekOfQuarter(q.v), q.week) << q.why;
  }
}

TEST(DateTimeUtilsTest, Iso8601AndUnixTime) {
  EXPECT_EQ(U::UTCDateTimeToISO8601(Dt(2024, 7, 1, 12, 0, 5, 25), false), "2024-07-01T12:00:05.025Z");
  EXPECT_EQ(U::UTCDateTimeToISO8601(Dt(2024, 7, 1, 12, 0, 5, 25), true), "2024-07-01T12:00:05Z");
  // Without a zone designator the text is local time already, in every zone.
  EXPECT_EQ(U::ISO8601ToLocalDateTime("2024-07-01T12:00:05.025"), Dt(2024, 7, 1, 12, 0, 5, 25));
  EXPECT_EQ(U::ISO8601ToLocalDateTime("2024-07-01"), Dt(2024, 7, 1));
  EXPECT_EQ(U::ISO8601ToLocalDateTime(""), 1.0);
  EXPECT_THROW(U::ISO8601ToLocalDateTime("yesterday"), rtl::EConvertError);
  // A well-formed text with an impossible date must be refused by both readers; if either let the
  // day roll over into March, no error would be raised.
  EXPECT_THROW(U::ISO8601ToLocalDateTime("2024-02-30T00:00:00"), rtl::EConvertError);
  EXPECT_EQ(U::DateTimeToUnixMS(Dt(1970, 1, 1)), 0);
  EXPECT_EQ(U::DateTimeToUnixMS(Dt(1970, 1, 2, 0, 0, 0, 1)), 86400001);
  EXPECT_EQ(U::DateTimeToUnixMS(Dt(1969, 12, 31)), 86400000) << "absolute difference";
  // The bound is a moment in September 2020, so the check holds on any machine whose clock is set
  // later than that.
  EXPECT_GT(U::DateTimeToUnixMS(1.0), 1'600'000'000'000LL) << "1.0 stands for now";
}

class DateTimeTextTest : public ::testing::Test {
 protected:
  // LC_ALL outranks the other locale variables, so the result does not depend on the user's setup.
  // It has to be set before the reload, which reads the locale once and keeps the settings. Both
  // calls change process-wide state and need a moment when no other thread formats text.
  void SetUp() override {
    ::setenv("LC_ALL", "C", 1);
    U::ReloadLocaleSetttings();
  }
};

TEST_F(DateTimeTextTest, LocaleFormsOfTheCLocale) {
  EXPECT_EQ(U::DTLocaleID(), "C");
  EXPECT_EQ(U::ShortDateFormat(), "mm/dd/yy");
  EXPECT_EQ(U::LongTimeFormat(), "hh:nn:ss");
  EXPECT_EQ(U::ShortTimeFormat(), "hh:nn");
  EXPECT_EQ(U::LongDateFormat(), "dddd, mmmm d, yyyy");
  EXPECT_EQ(U::ThousandSeparator(), ",");
  // SetUp has just loaded the same locale, so a second load finds the name, separators and formats
  // equal and reports no change.
  EXPECT_FALSE(U::ReloadLocaleSetttings()) << "nothing changed since the last load";

  // The value 1.5 shows the border: half a day after the invalid 1.0 is a real time, printed with
  // the two-digit year 99 of 1899. The long form has its own layout and takes no notice of the
  // midnight flag's false.
  struct Case { TDateTime v; bool midnight, long_format; std::string want; const char* why; };
  const Case cases[] = {
      {Dt(2024, 7, 1), false, false, "07/01/24", "midnight shows the date only"},
      {Dt(2024, 7, 1), true, false, "07/01/24 00:00:00", "unless asked to show it"},
      {Dt(2024, 7, 1, 9, 5, 7), true, false, "07/01/24 09:05:07", "ordinary time"},
      {1.5, false, false, "12/31/99 12:00:00", "1899-12-31 noon is valid"},
      {1.0, false, false, "none", "1.0 is invalid"},
      {Dt(2024, 7, 1, 9, 5, 7), false, true, "Monday, July 1, 2024 09:05:07", "long format"},
      {1e12, false, false, "none", "cannot be formatted"},
  };
  for (const Case& c : cases) EXPECT_EQ(U::TWDateTimeToStr(c.v, "none", c.midnight, c.long_format), c.want) << c.why;
  // Milliseconds are appended only when they are not 0, as the next line shows.
  EXPECT_EQ(U::FileTimeStr(Dt(2024, 7, 1, 9, 5, 7, 42)), "07/01/24 09:05:07 (42ms)");
  EXPECT_EQ(U::FileTimeStr(Dt(2024, 7, 1, 9, 5, 7)), "07/01/24 09:05:07");
  EXPECT_EQ(U::FileTimeStr(1.0), "");
  EXPECT_EQ(U::TWTimeToStr(Dt(2024, 7, 1, 23, 1, 2), "x"), "23:01:02");
  EXPECT_EQ(U::TWDateToStr(Dt(2024, 7, 1, 23, 1, 2), "x"), "07/01/24");
  EXPECT_EQ(U::TWDateToStrLong(Dt(2024, 7, 1), "x"), "Monday, July 1, 2024");
  EXPECT_EQ(U::TWDateToStr(0.5, "x"), "x");
}

}  // namespace
}  // namespace twp
