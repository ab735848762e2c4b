/*
 * Converts floats, fixed-point currency, date-times and integers between binary values and text.
 * The writers arrange digits from std::to_chars by hand; the public readers skip blanks, check the
 * text to its end and store a result only on success. The float reader also serves as a fallback:
 * the currency reader hands it exponent forms, and the date reader a plain day count. Date text
 * goes through the encode and decode pair, which treats a double as whole days since 1899-12-30
 * plus a fraction of a day.
 */
#include "platform/rtc/RtcTextFormat.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/rtl/CivilDate.h"
#include "platform/rtl/DateUtils.h"

namespace twp::platform::rtc {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kEpochShift = 25569;
// Days of 0001-01-01 and 9999-12-31 counted from 1899-12-30.
constexpr std::int64_t kMinDay = -693593;
constexpr std::int64_t kMaxDay = 2958465;

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads 1..max_digits decimal digits at `i`.
bool ReadNumber(std::string_view s, std::size_t& i, int max_digits, int& out) noexcept {
  int v = 0;
  int n = 0;
  while (i < s.size() && IsDigit(s[i])) {
    // A run longer than max_digits is refused rather than cut. Callers ask for at most 4 digits,
    // so v cannot overflow. On failure i may have moved, so trying another form means starting
    // again from the beginning.
    if (++n > max_digits) return false;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  out = v;
  return n > 0;
}

// h:m[:s[.z]] from `i` to the end of `s`; z is milliseconds, up to 3 digits.
bool ReadTime(std::string_view s, std::size_t i, std::int64_t& ms) noexcept {
  int h = 0, mi = 0, sec = 0, z = 0;
  if (!ReadNumber(s, i, 2, h) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadNumber(s, i, 2, mi)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!ReadNumber(s, i, 2, sec)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!ReadNumber(s, i, 3, z)) return false;
    }
  }
  // The text must be used up, and 24:00 is refused. The part after the point is a whole number of
  // milliseconds, so "3:4:5.6" means 6 ms, not 600: ((3 * 60 + 4) * 60 + 5) * 1000 + 6 = 11045006.
  if (i != s.size() || h > 23 || mi > 59 || sec > 59) return false;
  ms = ((static_cast<std::int64_t>(h) * 60 + mi) * 60 + sec) * 1000 + z;
  return true;
}

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RtcFloatToText(double v) {
  if (v == 0) return {};
  if (std::isnan(v)) return "Nan";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // 15 significant digits, rounded once, then laid out by hand so that the
  // result never depends on the process locale.
  char buf[40];
  // 14 decimals after the leading digit make 15 significant digits. The exponent is taken after
  // rounding, which matters at the edge: 999999999999999.9 rounds to 1.00000000000000e+15 and is
  // written as 1E15.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus is parsed.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exp >= -5 && exp < 15) {
    if (exp >= 0) {
      // With exp = 2 the integer part has 3 digits, so "1" is padded to "100"; 3.25 has exp = 0
      // and splits "325" after its first digit.
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'E';
    AppendInt(out, exp);
  }
  return out;
}

bool RtcTextToFloat(std::string_view text, double& out) noexcept {
  std::string_view s = Trim(text);
  // Empty text is refused, although RtcFloatToText writes zero that way; a caller that wants zero
  // must handle it first.
  if (s.empty()) return false;
  bool neg = false;
  // The sign is taken off here because from_chars refuses a leading plus. A second sign then fails
  // the first-character test below, so "--1" is refused.
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Setting bit 0x20 folds ASCII letters to lower case, so the "Nan" of RtcFloatToText reads back.
  // A sign before it has no effect.
  if (s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n') {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s.size() == 3 && (s[0] | 0x20) == 'i' && (s[1] | 0x20) == 'n' && (s[2] | 0x20) == 'f') {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // from_chars would also take "inf"/"nan" spellings and hex with a format
  // flag; only plain decimal and exponent forms get this far.
  if (!IsDigit(s.front()) && s.front() != '.') return false;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Out of the double's range is refused rather than guessed.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = neg ? -v : v;
  return true;
}

std::string RtcCurrencyToText(std::int64_t units) {
  if (units == 0) return {};
  std::string out;
  // Negating as unsigned is defined even for the smallest int64, whose magnitude, 2^63, has no
  // positive int64.
  std::uint64_t u = units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  if (units < 0) out += '-';
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u / 10000);
  out.append(buf, r.ptr);
  auto frac = static_cast<unsigned>(u % 10000);
  if (frac != 0) {
    // Four padded digits keep the leading zeros: frac = 1 gives "0001". As frac is not zero, the
    // trimming loop stops at a nonzero digit. For -75000, "5000" is cut to "5" and the result is
    // "-7.5".
    char f[5] = {static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                 static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10), 0};
    int len = 4;
    while (f[len - 1] == '0') --len;
    out += '.';
    out.append(f, static_cast<std::size_t>(len));
  }
  return out;
}

bool RtcTextToCurrency(std::string_view text, std::int64_t& units) noexcept {
  std::string_view s = Trim(text);
  bool neg = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  int digits = 0;
  while (i < s.size() && IsDigit(s[i])) {
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    // Bounding the whole part before scaling keeps v * 10 and v * 10000 within 64 bits. The
    // largest whole part accepted is 922337203685477.
    if (v > kLimit / 10000) return false;
    ++i;
    ++digits;
  }
  v *= 10000;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::uint64_t scale = 1000;
    int frac_digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      const unsigned d = static_cast<unsigned>(s[i] - '0');
      if (frac_digits < 4) {
        // "12.3456" starts from 120000 and adds 3000, 400, 50 and 6. Digits beyond the fifth
        // decimal are consumed without changing the value.
        v += d * scale;
        scale /= 10;
      } else if (frac_digits == 4 && d >= 5) {
        ++v;  // rounds half away from zero on the fifth decimal
      }
      ++frac_digits;
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return false;
  if (i != s.size()) {
    // Exponent forms and the like: read as a float and round.
    double d = 0;
    // Reads the original text again, sign included, so v and neg are dropped: "1.5E2" gives 150
    // and then 1500000 units.
    if (!RtcTextToFloat(text, d) || !std::isfinite(d)) return false;
    const double scaled = std::round(d * 10000.0);
    // The bound lies below 2^63, about 9.223e18, so the cast to int64 cannot overflow.
    if (std::fabs(scaled) >= 9.2e18) return false;
    units = static_cast<std::int64_t>(scaled);
    return true;
  }
  // The fraction can still push v past the limit, as in "922337203685477.5808".
  if (v > kLimit) return false;
  units = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

bool RtcEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, double& out) noexcept {
  // The runtime's own encoding: the same checks and the same doubles.
  rtl::TDateTimeParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = day;
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second;
  parts.millisecond = millisecond;
  return rtl::TryEncodeDateTime(parts, out);
}

bool RtcDecodeDateTime(double t, int& year, int& month, int& day, int& hour, int& minute,
                       int& second, int& millisecond) noexcept {
  if (!std::isfinite(t)) return false;
  // Truncation goes towards zero, and the size of the fraction is the time of day. For -1.5 the
  // day is -1, which is 1899-12-29, and the time 0.5, which is 12:00.
  const double whole = std::trunc(t);
  if (whole < static_cast<double>(kMinDay) || whole > static_cast<double>(kMaxDay)) return false;
  const auto date = static_cast<std::int64_t>(whole);
  std::int64_t ms = std::llround(std::fabs(t - whole) * static_cast<double>(kMsPerDay));
  // The platform never rolls a time a hair below midnight over to the next day.
  if (ms >= kMsPerDay) ms = kMsPerDay - 1;
  const rtl::TCivilDate civil = rtl::CivilFromDays(date - kEpochShift);
  year = static_cast<int>(civil.year);
  month = civil.month;
  day = civil.day;
  millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  second = static_cast<int>(ms % 60);
  ms /= 60;
  minute = static_cast<int>(ms % 60);
  hour = static_cast<int>(ms / 60);
  return true;
}

std::string RtcDateTimeToText(double t) {
  // NaN must leave here, since it would pass the clamping comparisons unchanged. Infinities are
  // clamped to the ends.
  if (t == 0 || std::isnan(t)) return {};
  // Values beyond the calendar's years 1..9999 are written at its ends.
  const double lo = static_cast<double>(kMinDay);
  const double hi = static_cast<double>(kMaxDay) + 0.99999999;
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!RtcDecodeDateTime(t, y, mo, d, h, mi, s, ms)) return {};
  std::string out;
  const bool has_time = t != std::trunc(t);
  // Values strictly between 0 and 1 are written without a date, so 0.5 is "12:0:0.0".
  const bool has_date = !(t > 0 && t < 1);
  if (has_date) {
    AppendInt(out, y);
    out += '-';
    AppendInt(out, mo);
    out += '-';
    AppendInt(out, d);
  }
  if (has_time) {
    if (has_date) out += ' ';
    AppendInt(out, h);
    out += ':';
    AppendInt(out, mi);
    out += ':';
    AppendInt(out, s);
    out += '.';
    AppendInt(out, ms);
  }
  return out;
}

bool RtcTextToDateTime(std::string_view text, double& out) noexcept {
  const std::string_view s = Trim(text);
  if (s.empty()) return false;
  std::size_t i = 0;
  int first = 0;
  // A run of more than 4 digits, or one that ends the text, drops to the day count below:
  // "45000.25" stops at its fifth digit.
  if (ReadNumber(s, i, 4, first) && i < s.size()) {
    if (s[i] == ':') {
      std::int64_t ms = 0;
      if (ReadTime(s, 0, ms)) {
        out = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
        return true;
      }
    } else if (s[i] == '-' || s[i] == '/') {
      const char sep = s[i++];
      int month = 0, day = 0;
      // The comma expression steps over the second separator, which must equal the first, before
      // the day is read.
      if (ReadNumber(s, i, 2, month) && i < s.size() && s[i] == sep && (++i, ReadNumber(s, i, 2, day))) {
        double date = 0;
        if (!RtcEncodeDateTime(first, month, day, 0, 0, 0, 0, date)) return false;
        if (i == s.size()) {
          out = date;
          return true;
        }
        if (s[i] == ' ' || s[i] == 'T') {
          while (i + 1 < s.size() && s[i + 1] == ' ') ++i;
          std::int64_t ms = 0;
          if (!ReadTime(s, i + 1, ms)) return false;
          const double time = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
          // Before the epoch the time is subtracted, to match the truncation in RtcDecodeDateTime:
          // 1899-12-29 12:00 is -1 - 0.5 = -1.5.
          out = date < 0 ? date - time : date + time;
          return true;
        }
        return false;
      }
    }
  }
  // A plain number of days.
  double v = 0;
  if (RtcTextToFloat(s, v) && std::isfinite(v)) {
    out = v;
    return true;
  }
  return false;
}

bool RtcTextToInt64(std::string_view text, std::int64_t& out) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  std::uint64_t v = 0;
  if (hex) {
    int n = 0;
    for (; i < text.size(); ++i, ++n) {
      const char c = text[i];
      unsigned d;
      if (IsDigit(c)) d = static_cast<unsigned>(c - '0');
      else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      else return false;
      // 16 digits fill the 64 bits, so a 17th is refused, even after leading zeros. The value is
      // taken as a bit pattern: $FFFFFFFFFFFFFFFF gives -1.
      if (n >= 16) return false;
      v = (v << 4) | d;
    }
    const auto sv = static_cast<std::int64_t>(v);
    out = neg ? static_cast<std::int64_t>(0 - v) : sv;
    return true;
  }
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    const auto d = static_cast<unsigned>(text[i] - '0');
    // Tests v * 10 + d <= limit without computing it, so nothing overflows. In
    // 9223372036854775808, v = 922337203685477580 meets d = 8: without a sign the bound is
    // 922337203685477579 and the text is refused; with a minus it is 922337203685477580 and v
    // passes.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace twp::platform::rtc
