/*
 * Checks the date-time routines against known day numbers, formatted texts and the fallback of the
 * locale settings. The formatting cases fill in their settings by hand, so they do not depend on
 * the locales of the machine.
 */
#include "platform/rtl/DateUtils.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtl {
namespace {

// Encodes through the function under test and fails the calling test when the fields are refused;
// v is then still 0.
TDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  TDateTimeParts p;
  p.year = y; p.month = mo; p.day = d; p.hour = h; p.minute = mi; p.second = s; p.millisecond = ms;
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDateTime(p, v));
  return v;
}

TEST(DateUtilsTest, EncodeAndDecode) {
  EXPECT_EQ(Dt(1899, 12, 30), 0.0);
  EXPECT_EQ(Dt(1970, 1, 1), kUnixDateDelta);
  EXPECT_EQ(Dt(1899, 12, 29, 6), -1.25) << "before the epoch the time is subtracted";
  TDateTimeParts p;
  ASSERT_TRUE(TryDecodeDateTime(-1.25, p));
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 6);
  // The last millisecond of a day is the value most easily pushed into the next one by rounding.
  ASSERT_TRUE(TryDecodeDateTime(Dt(2024, 7, 1, 23, 59, 59, 999), p));
  EXPECT_EQ(p.millisecond, 999) << "no rounding into the next day";
  EXPECT_EQ(p.day_of_week, 2) << "a Monday";
  // One value that is not finite and one out of range; the two take different conditions of the
  // range check.
  EXPECT_FALSE(TryDecodeDateTime(std::nan(""), p));
  EXPECT_FALSE(TryDecodeDateTime(3e6, p)) << "beyond 9999";
  TDateTime v = 0;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, v));
  EXPECT_FALSE(TryEncodeTime(12, 0, 0, 1000, v));
}

TEST(DateUtilsTest, FormatLetters) {
  TFormatSettings fs;  // the built-in settings are the C locale's
  fs.ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  fs.LongMonthNames = {"January", "February", "March", "April", "May", "June",
                       "July", "August", "September", "October", "November", "December"};
  fs.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  fs.LongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Differs from the default "/", so a slash copied straight from the pattern would show.
  fs.DateSeparator = ".";
  // Day 1, month 7 and minute 5 all differ, so a mixed-up field shows, and the single digits make
  // the padding visible. Hour 13 tells the two clocks apart.
  const TDateTime v = Dt(2024, 7, 1, 13, 5, 9, 7);
  struct Case { std::string format, want; const char* why; };
  const Case cases[] = {
      {"yyyy/mm/dd", "2024.07.01", "date separator from the settings"},
      {"d m yy", "1 7 24", "short numbers"},
      {"ddd dddd mmm mmmm", "Mon Monday Jul July", "names"},
      {"hh:mm:ss.zzz", "13:05:09.007", "m after h is the minute"},
      {"h:nn am/pm", "1:05 pm", "twelve-hour clock"},
      {"h:nn AMPM", "1:05 PM", "the settings' afternoon text"},
      {"'yyyy' \"d\" yyyy", "yyyy d 2024", "quoted text"},
      {"c", "07.01.24 13:05:09", "short date and long time"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.format, v, fs), c.want) << c.why;
  EXPECT_EQ(FormatDateTime("c", Dt(2024, 7, 1), fs), "07.01.24") << "midnight leaves out the time";
  EXPECT_THROW(FormatDateTime("c", std::nan(""), fs), EConvertError);
}

TEST(DateUtilsTest, LocaleSettingsFallBackToC) {
  std::string used;
  // Relies on no locale of this name being installed, so that newlocale refuses it.
  const TFormatSettings fs = FormatSettingsForLocale("xx_NOWHERE.UTF-8", &used);
  EXPECT_EQ(used, "C");
  EXPECT_EQ(fs.ShortDateFormat, "mm/dd/yy");
  EXPECT_EQ(fs.LongMonthNames[0], "January");
}

}  // namespace
}  // namespace twp::platform::rtl
