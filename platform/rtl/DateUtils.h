// The runtime library's date-time value and its routines: TDateTime (a double
// counting days from 1899-12-30, the fraction being the time of day), encoding
// and decoding to calendar fields, the format settings of a locale and
// FormatDateTime with its format letters.
//
// Encoding follows the runtime's arithmetic exactly (date + time for dates from
// 1899-12-30 on, date - time before), because stored and compared values must be
// the same doubles. Decoding rounds to the nearest millisecond. All functions
// are pure and thread-safe; a TFormatSettings is a value.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace twp::platform::rtl {

using TDateTime = double;

constexpr double kMSecsPerDay = 86'400'000.0;
// TDateTime of 1970-01-01 00:00.
constexpr TDateTime kUnixDateDelta = 25569.0;
// 0001-01-01 00:00 and 9999-12-31 23:59:59.999.
constexpr TDateTime kMinDateTime = -693593.0;
constexpr TDateTime kMaxDateTime = 2958465.99999999;

struct TDateTimeParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int day_of_week = 0;  // 1 = Sunday ... 7 = Saturday (the runtime's DayOfWeek)
};

// Whole days of a valid date (years 1 to 9999); false otherwise.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
// (h*3600000 + n*60000 + s*1000 + ms) / 86400000 for a valid time; false otherwise.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& out);
// Date plus time (minus time for dates before 1899-12-30); false when either is invalid.
bool TryEncodeDateTime(const TDateTimeParts& parts, TDateTime& out);

// Calendar fields of a value (rounded to the millisecond); false for NaN,
// infinities and values outside 0001-01-01 to 9999-12-31.
bool TryDecodeDateTime(TDateTime value, TDateTimeParts& out);

// Milliseconds since 1899-12-30 00:00 of a value, rounded, with the sign
// convention of the value's time of day (date - time before 1899-12-30).
// REQUIRES: the value decodes (TryDecodeDateTime).
std::int64_t DateTimeToMilliseconds(TDateTime value);

// The current local time (the process's time zone), to the millisecond.
TDateTime Now();

// The format settings of a locale, as the runtime's FormatDateTime reads them.
// Format texts use the runtime's letters (d, m, y, h, n, s, z, t, c, am/pm,
// '/' for the date separator and ':' for the time separator).
struct TFormatSettings {
  std::string DateSeparator = "/";
  std::string TimeSeparator = ":";
  std::string ShortDateFormat = "mm/dd/yy";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ThousandSeparator = ",";
  std::string DecimalSeparator = ".";
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;  // [0] = Sunday
  std::array<std::string, 7> LongDayNames;
};

// The name of the user's default locale for dates (LC_ALL, LC_TIME, LANG, in
// that order; "C" when none is set).
std::string UserDefaultLocaleName();

// Settings from the locale's data (strftime formats translated to the runtime's
// letters). A locale that is not installed gives the "C" locale's settings;
// `resolved_name` (optional) receives the name actually used.
TFormatSettings FormatSettingsForLocale(const std::string& locale_name, std::string* resolved_name = nullptr);

// Formats a value with the runtime's format letters. Raises EConvertError when
// the value cannot be decoded.
std::string FormatDateTime(const std::string& format, TDateTime value, const TFormatSettings& settings);

}  // namespace twp::platform::rtl
