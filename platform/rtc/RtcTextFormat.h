// Numbers and dates as the value encoding writes them, and the lenient
// readers that accept what platform peers send.
//
// Floats: 15 significant digits, plain decimal for magnitudes from 0.00001
// with at most 15 integer digits, otherwise d.dddE±x; zero is the empty text.
// Currency: plain decimal, up to 4 decimals. Date-times (days since
// 1899-12-30): "Y-M-D", "h:m:s.z" or both, no padding, z in milliseconds.
// Pure functions, thread-safe. Readers answer false on text they cannot read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace twp::platform::rtc {

std::string RtcFloatToText(double v);
bool RtcTextToFloat(std::string_view text, double& out) noexcept;

// Currency in units of 1/10000.
std::string RtcCurrencyToText(std::int64_t units);
bool RtcTextToCurrency(std::string_view text, std::int64_t& units) noexcept;

std::string RtcDateTimeToText(double t);
bool RtcTextToDateTime(std::string_view text, double& out) noexcept;

// Integers as the runtime's conversion reads them: optional blanks and sign,
// decimal digits or `$`/`0x` hexadecimal.
bool RtcTextToInt64(std::string_view text, std::int64_t& out) noexcept;

// Days since 1899-12-30 for a calendar date and time (before the epoch the
// time counts forward from the day's start, as the platform does). False
// for a date that does not exist.
bool RtcEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, double& out) noexcept;
// The calendar parts of `t` (time rounded to the millisecond, never rolling
// over into the next day). False for values outside years 1..9999.
bool RtcDecodeDateTime(double t, int& year, int& month, int& day, int& hour, int& minute,
                       int& second, int& millisecond) noexcept;

}  // namespace twp::platform::rtc
