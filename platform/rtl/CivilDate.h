// Day counts of the proleptic Gregorian calendar, the one arithmetic that the
// runtime's date values, file times and the wire's date texts all rest on.
//
// Days count from 1970-01-01 (day 0), any year, negative before it. All
// functions are pure and thread-safe.
#pragma once

#include <cstdint>

namespace twp::platform::rtl {

struct TCivilDate {
  std::int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};

// Days from 1970-01-01 of a date. REQUIRES: month 1..12, day 1..31.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept;

// The date of a day count from 1970-01-01.
TCivilDate CivilFromDays(std::int64_t days) noexcept;

// True for a leap year of the Gregorian calendar.
bool IsLeapYear(std::int64_t year) noexcept;

// Days of a month (28..31). REQUIRES: month 1..12.
int DaysInMonth(std::int64_t year, int month) noexcept;

}  // namespace twp::platform::rtl
