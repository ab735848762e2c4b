/*
 * Converts date-time values, which are days since 1899-12-30 held in a double, to and from file
 * times, UTC, local time, fixed, ISO 8601 and locale text, and splits durations. A result of 1.0
 * marks a failed conversion, and many functions refuse values at or below it. Zone shifts are done
 * in whole milliseconds, then FromMilliseconds rebuilds and range-checks the value. The text
 * readers fill a ParsedTime, which EncodeReading turns into UTC and GMTTimeToLocalTime into local
 * time. Format settings are shared by the process, and the UTC/local conversions share one lock.
 */
#include "foundation/DateTimeUtils.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "foundation/FixedCriticalSection.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinTime.h"

namespace twp {

namespace win = platform::win;
namespace rtl = platform::rtl;
using rtl::TDateTimeParts;

namespace {

// As a date this is 1899-12-31. Tests are written !(v > kInvalid) rather than v <= kInvalid so
// that a NaN is refused too.
constexpr TDateTime kInvalid = 1.0;
constexpr std::int64_t kMsPerDay = 86'400'000;
// 1970-01-01 is day 25569 when counted from 1899-12-30.
constexpr std::int64_t kUnixEpochMs = 25569LL * kMsPerDay;

// Whole seconds since 1970-01-01 of milliseconds since 1899-12-30, rounded down.
std::int64_t UnixSecondsFloor(std::int64_t ms) {
  const std::int64_t unix_ms = ms - kUnixEpochMs;
  // Integer division cuts toward zero, so negative values are rounded by hand: -1 ms gives -(1000
  // / 1000) = -1, not 0.
  return unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
}

struct FormatStore {
  std::string locale_id;  // "" before the first load
  TFormatSettings settings;
};

// Written at start (and by ReloadLocaleSetttings), read without a lock.
FormatStore& Store() {
  // A local static is built on first use, so the store is ready even when static initialization
  // reaches it first.
  static FormatStore store;
  return store;
}

std::unique_ptr<TFixedCriticalSection> MakeLock() {
  try {
    return std::make_unique<TFixedCriticalSection>();
  } catch (...) {
    return nullptr;  // the conversions then run without the lock
  }
}

TFixedCriticalSection* TimeZoneLock() {
  // The outcome is kept for the life of the process: after a failed creation the null stays and is
  // not retried.
  static const std::unique_ptr<TFixedCriticalSection> lock = MakeLock();
  return lock.get();
}

// Holds DTTimeZoneLock when it exists.
class TimeZoneGuard {
 public:
  TimeZoneGuard() : lock_(TimeZoneLock()) {
    if (lock_ != nullptr) lock_->Acquire();
  }
  ~TimeZoneGuard() {
    if (lock_ != nullptr) lock_->Release();
  }
  TimeZoneGuard(const TimeZoneGuard&) = delete;
  TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

 private:
  TFixedCriticalSection* lock_;
};

// Unit start: the settings are built before any other thread exists.
const bool g_unit_started = [] {
  // An exception that left a static initializer would end the program. When loading fails, the
  // store keeps its default settings and startup goes on.
  try {
    TDateTimeUtils::ReloadLocaleSetttings();
  } catch (...) {
  }
  // Creates the lock now rather than at the first conversion.
  TimeZoneLock();
  return true;
}();

TDateTimeParts PartsOf(const win::SYSTEMTIME& st) {
  TDateTimeParts p;
  p.year = st.wYear;
  p.month = st.wMonth;
  p.day = st.wDay;
  p.hour = st.wHour;
  p.minute = st.wMinute;
  p.second = st.wSecond;
  p.millisecond = st.wMilliseconds;
  return p;
}

// Milliseconds since 1899-12-30 back to a value, the runtime's way (whole days
// plus the time of day). False beyond the years 1 to 9999.
bool FromMilliseconds(std::int64_t ms, TDateTime& out) {
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  // The remainder takes the sign of ms, but the time of day must be positive: -1 ms gives day 0
  // and rest -1, corrected to day -1 and rest 86,399,999.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  TDateTime date = static_cast<double>(days);
  TDateTimeParts check;
  if (!rtl::TryDecodeDateTime(date, check)) return false;
  const TDateTime time = static_cast<double>(rest) / rtl::kMSecsPerDay;
  // In a negative value the fraction still counts forward from midnight, so it is subtracted:
  // 06:00 on 1899-12-29 is -1.25, not -0.75.
  out = date >= 0 ? date + time : date - time;
  return true;
}

// Takes an optional sign and decimal digits, with no blanks. The limit is tested after each digit,
// so v cannot overflow however long the text is. On failure out is left unchanged.
bool TryStrToInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > 0x7FFFFFFF) return false;
  }
  out = static_cast<int>(negative ? -v : v);
  return true;
}

// The runtime's Copy: 1-based, clipped to the text.
std::string Copy(const std::string& s, std::size_t from1, std::size_t count) {
  // A start past the end gives an empty text, which TryStrToInt then refuses; that is how the
  // fixed-width readers notice a missing field.
  if (from1 < 1 || from1 > s.size()) return "";
  return s.substr(from1 - 1, count);
}

// Strips blanks and control characters. The cast keeps bytes from 0x80 up from being negative,
// which would make them look like blanks.
std::string TrimRight(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  return s;
}

// The trailing blank separates this part from the next one; ToDaysHoursMinsSecs trims the last.
std::string Part(std::int64_t n, const std::string& word) { return std::to_string(n) + " " + word + " "; }

rtl::EConvertError InvalidDate() { return rtl::EConvertError("Invalid argument to date encode"); }

TDateTimeParts DecodeOrRaise(TDateTime v) {
  TDateTimeParts p;
  if (!rtl::TryDecodeDateTime(v, p)) throw InvalidDate();
  return p;
}

// --- ISO 8601 / XML Schema readers ---

struct Cursor {
  const std::string& s;
  std::size_t i = 0;
  bool At(char c) const { return i < s.size() && s[i] == c; }
  bool Eat(char c) {
    if (!At(c)) return false;
    ++i;
    return true;
  }
  bool Digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool End() const { return i == s.size(); }
};

struct ParsedTime {
  TDateTimeParts parts;
  bool has_zone = false;
  int zone_minutes = 0;  // east of UTC
  bool day_carry = false;  // 24:00:00 of XML Schema
};

// Fraction digits: the first three give milliseconds, the rest are cut off.
bool ReadFraction(Cursor& c, int& ms) {
  std::size_t n = 0;
  int v = 0;
  while (c.i < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
    if (n < 3) v = v * 10 + (c.s[c.i] - '0');
    ++n;
    ++c.i;
  }
  if (n == 0) return false;
  for (std::size_t k = n; k < 3; ++k) v *= 10;
  ms = v;
  return true;
}

// Must come last, since it succeeds only at the end of the text. No zone at all is accepted and
// leaves has_zone false. "-05:30" gives -330 minutes; "+05" and "+0530" pass only when
// colon_required is false.
bool ReadZone(Cursor& c, ParsedTime& t, bool colon_required) {
  if (c.End()) return true;
  if (c.Eat('Z')) {
    t.has_zone = true;
    return c.End();
  }
  const char sign = c.s[c.i];
  if (sign != '+' && sign != '-') return false;
  ++c.i;
  int hh = 0, mm = 0;
  if (!c.Digits(2, hh)) return false;
  if (!c.End()) {
    const bool colon = c.Eat(':');
    if (colon_required && !colon) return false;
    if (!c.Digits(2, mm)) return false;
  } else if (colon_required) {
    return false;
  }
  if (hh > 14 || mm > 59) return false;
  t.has_zone = true;
  t.zone_minutes = (sign == '-' ? -1 : 1) * (hh * 60 + mm);
  return c.End();
}

// The standard's extended form: date, optional time with fraction, optional zone.
bool ReadIso8601(const std::string& s, ParsedTime& t) {
  Cursor c{s};
  TDateTimeParts& p = t.parts;
  if (!c.Digits(4, p.year) || !c.Eat('-') || !c.Digits(2, p.month) || !c.Eat('-') || !c.Digits(2, p.day))
    return false;
  if (c.End()) return true;
  if (!c.Eat('T')) return false;
  if (!c.Digits(2, p.hour) || !c.Eat(':') || !c.Digits(2, p.minute)) return false;
  if (c.Eat(':')) {
    if (!c.Digits(2, p.second)) return false;
    // The comma expression steps over the separator before the digits are read. Either a point or
    // a comma may introduce the fraction.
    if ((c.At('.') || c.At(',')) && (++c.i, !ReadFraction(c, p.millisecond))) return false;
  }
  return ReadZone(c, t, false);
}

// XML Schema dateTime: seconds required, years of four or more digits,
// 24:00:00 for the end of a day, zone "Z" or "+hh:mm".
bool ReadXmlDateTime(const std::string& s, ParsedTime& t) {
  Cursor c{s};
  TDateTimeParts& p = t.parts;
  if (c.At('-')) return false;  // years before 1 cannot be encoded
  std::size_t start = c.i;
  long long year = 0;
  while (c.i < s.size() && s[c.i] >= '0' && s[c.i] <= '9') {
    year = year * 10 + (s[c.i] - '0');
    // Stops long before year could overflow on an endless run of digits.
    if (year > 99999) return false;
    ++c.i;
  }
  const std::size_t ylen = c.i - start;
  // A year of more than four digits may not be padded: "0999" passes, "00999" does not.
  if (ylen < 4 || (ylen > 4 && s[start] == '0')) return false;
  p.year = static_cast<int>(year);
  if (!c.Eat('-') || !c.Digits(2, p.month) || !c.Eat('-') || !c.Digits(2, p.day) || !c.Eat('T')) return false;
  if (!c.Digits(2, p.hour) || !c.Eat(':') || !c.Digits(2, p.minute) || !c.Eat(':') || !c.Digits(2, p.second))
    return false;
  if (c.Eat('.') && !ReadFraction(c, p.millisecond)) return false;
  // Hour 24 is allowed only as exact midnight. It is stored as hour 0 with day_carry set, and
  // EncodeReading adds the day, which also gets month and year ends right.
  if (p.hour == 24) {
    if (p.minute != 0 || p.second != 0 || p.millisecond != 0) return false;
    p.hour = 0;
    t.day_carry = true;
  }
  return ReadZone(c, t, true);
}

// Encodes a reading; with a zone, the text's instant in UTC.
bool EncodeReading(const ParsedTime& t, TDateTime& out) {
  TDateTime v = 0;
  if (!rtl::TryEncodeDateTime(t.parts, v)) return false;
  std::int64_t ms = rtl::DateTimeToMilliseconds(v);
  if (t.day_carry) ms += kMsPerDay;
  // Zones east of UTC are ahead of it, so the offset is subtracted: 12:00+02:00 becomes 10:00 UTC.
  // Without a zone the offset is 0 and the value stays as written.
  ms -= static_cast<std::int64_t>(t.zone_minutes) * 60'000;
  // The carry or the zone may have pushed the value out of the encodable years, so the range is
  // checked again here.
  return FromMilliseconds(ms, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// File times

namespace {

// A file time as a date-time value with no zone step: the same value the
// calendar round trip (FileTimeToSystemTime, then TryEncodeDateTime) gives,
// from the whole days and the milliseconds of the day alone. A listing
// converts three times per entry, so the calendar is worth skipping. False
// where that round trip fails: from 2^63 ticks on, and past the year 9999.
bool FileTimeValueUTC(const win::FILETIME& aFileTime, TDateTime& aValue) {
  constexpr std::uint64_t kTicksLimit = std::uint64_t{1} << 63;
  constexpr std::int64_t kTicksPerMs = 10'000;
  constexpr std::int64_t kMsPerDay = 86'400'000;
  constexpr std::int64_t kDay1601 = -109'205;    // 1601-01-01 as a date-time value
  constexpr std::int64_t kDay10000 = 2'958'466;  // 10000-01-01, the first day not encoded
  const std::uint64_t ticks = win::FileTimeToUInt64(aFileTime);
  if (ticks >= kTicksLimit) return false;
  // Ticks are 100 ns long, and the part below a millisecond is cut off. For 1970-01-01 this leads
  // to 134,774 whole days since 1601, and 134,774 - 109,205 = 25,569.
  const auto ms = static_cast<std::int64_t>(ticks / kTicksPerMs);
  const std::int64_t day = ms / kMsPerDay + kDay1601;
  if (day >= kDay10000) return false;
  const auto date = static_cast<double>(day);
  const double time = static_cast<double>(ms % kMsPerDay) / rtl::kMSecsPerDay;
  // Dates before 1899-12-30 are negative and need the fraction subtracted, as in FromMilliseconds.
  aValue = date >= 0 ? date + time : date - time;
  return true;
}

}  // namespace

// With aIsUTC the time is shifted to local time through the system's zone settings; without it the
// fields are taken as they stand. The fallback passes false for its own aFallBack, so this method
// and FileTimeAsDOS cannot call each other endlessly.
TDateTime TDateTimeUtils::FileTimeAsSystem(const win::FILETIME& aFileTime, bool aFallBack, bool aIsUTC) {
  TDateTime result = kInvalid;
  if (!aIsUTC) {
    TDateTime v = 0;
    if (FileTimeValueUTC(aFileTime, v)) result = v;
    // Dates up to 1899-12-31 also count as a failure here. The DOS form starts in 1980, so for
    // them the fallback gives kInvalid.
    if (aFallBack && result <= kInvalid) result = FileTimeAsDOS(aFileTime, false, aIsUTC);
    return result;
  }
  win::SYSTEMTIME st;
  bool ok = win::FileTimeToSystemTime(&aFileTime, &st) != 0;
  if (ok) {
    win::TIME_ZONE_INFORMATION tzi;
    win::SYSTEMTIME local;
    ok = win::GetTimeZoneInformation(&tzi) != win::TIME_ZONE_ID_INVALID &&
         win::SystemTimeToTzSpecificLocalTime(&tzi, &st, &local) != 0;
    if (ok) st = local;
  }
  if (ok) {
    TDateTime v = 0;
    result = rtl::TryEncodeDateTime(PartsOf(st), v) ? v : kInvalid;
  }
  if (aFallBack && result <= kInvalid) result = FileTimeAsDOS(aFileTime, false, aIsUTC);
  return result;
}

TDateTime TDateTimeUtils::FileTimeAsDOS(const win::FILETIME& aFileTime, bool aFallBack, bool aIsUTC) {
  TDateTime result = kInvalid;
  win::FILETIME local_ft = aFileTime;
  bool ok = true;
  if (aIsUTC) {
    win::SYSTEMTIME st;
    win::SYSTEMTIME local;
    win::TIME_ZONE_INFORMATION tzi;
    // Each call needs the result of the one before, and the first failure ends the chain. The zone
    // step comes first because the DOS conversion knows no zones.
    ok = win::FileTimeToSystemTime(&aFileTime, &st) != 0 &&
         win::GetTimeZoneInformation(&tzi) != win::TIME_ZONE_ID_INVALID &&
         win::SystemTimeToTzSpecificLocalTime(&tzi, &st, &local) != 0 &&
         win::SystemTimeToFileTime(&local, &local_ft) != 0;
  }
  win::WORD fat_date = 0;
  win::WORD fat_time = 0;
  if (ok && win::FileTimeToDosDateTime(&local_ft, &fat_date, &fat_time)) {
    TDateTimeParts p;
    // The date word holds 7 bits of years since 1980, 4 of month and 5 of day: 0x5921 gives 44, 9
    // and 1, so 2024-09-01. The time word holds seconds in units of two, so odd seconds do not
    // survive.
    p.year = 1980 + (fat_date >> 9);
    p.month = (fat_date >> 5) & 0x0F;
    p.day = fat_date & 0x1F;
    p.hour = fat_time >> 11;
    p.minute = (fat_time >> 5) & 0x3F;
    p.second = (fat_time & 0x1F) * 2;
    TDateTime v = 0;
    if (rtl::TryEncodeDateTime(p, v)) result = v;
  }
  if (aFallBack && result <= kInvalid) result = FileTimeAsSystem(aFileTime, false, aIsUTC);
  return result;
}

// ---------------------------------------------------------------------------
// Text forms

std::string TDateTimeUtils::TWDateTimeToStr(TDateTime aDateTime, const std::string& aIfInvalid, bool aShowMidnight,
                                            bool aLongFormat) {
  if (!(aDateTime > kInvalid)) return aIfInvalid;
  try {
    const TFormatSettings& fs = DTFormatSettings();
    if (aLongFormat) return rtl::FormatDateTime(fs.LongDateFormat + " " + fs.LongTimeFormat, aDateTime, fs);
    // The "c" format leaves out the time at exact midnight; the block below puts it back when
    // aShowMidnight asks for it.
    std::string text = rtl::FormatDateTime("c", aDateTime, fs);
    TDateTimeParts p;
    if (aShowMidnight && rtl::TryDecodeDateTime(aDateTime, p) && p.hour == 0 && p.minute == 0 && p.second == 0 &&
        p.millisecond == 0)
      text += " " + rtl::FormatDateTime(fs.LongTimeFormat, aDateTime, fs);
    return text;
  } catch (...) {
    return aIfInvalid;
  }
}

std::string TDateTimeUtils::FileTimeStr(TDateTime aDateTime) {
  if (!(aDateTime > kInvalid)) return "";
  std::string text = TWDateTimeToStr(aDateTime, "", true, false);
  TDateTimeParts p;
  // The locale format shows no milliseconds, so a value that has them gets a suffix such as "
  // (250ms)".
  if (rtl::TryDecodeDateTime(aDateTime, p) && p.millisecond != 0)
    text += " (" + std::to_string(p.millisecond) + "ms)";
  return text;
}

// Gives 19 digits with no separators, milliseconds padded to five: 2024-03-05 14:07:09.250 becomes
// "2024030514070900250". Fixed widths make the texts sort in time order and let
// TWDateTimeStrToDateTime read them by position. Here kInvalid itself is formatted as a normal
// date; aIfInvalid is returned only when decoding fails.
std::string TDateTimeUtils::TWDateTimeToStrFixed(TDateTime aDateTime, const std::string& aIfInvalid) {
  TDateTimeParts p;
  if (!rtl::TryDecodeDateTime(aDateTime, p)) return aIfInvalid;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.4d%.2d%.2d%.2d%.2d%.2d%.5d", p.year, p.month, p.day, p.hour, p.minute, p.second,
                p.millisecond);
  return buf;
}

// Reads the fields by position. A text that ends before the milliseconds gives Default, as does a
// non-number or an impossible date; characters after the 19th are ignored.
TDateTime TDateTimeUtils::TWDateTimeStrToDateTime(const std::string& aDTStr, TDateTime Default) {
  if (aDTStr.empty()) return Default;
  TDateTimeParts p;
  if (!TryStrToInt(Copy(aDTStr, 1, 4), p.year) || !TryStrToInt(Copy(aDTStr, 5, 2), p.month) ||
      !TryStrToInt(Copy(aDTStr, 7, 2), p.day) || !TryStrToInt(Copy(aDTStr, 9, 2), p.hour) ||
      !TryStrToInt(Copy(aDTStr, 11, 2), p.minute) || !TryStrToInt(Copy(aDTStr, 13, 2), p.second) ||
      !TryStrToInt(Copy(aDTStr, 15, 5), p.millisecond))
    return Default;
  TDateTime v = 0;
  return rtl::TryEncodeDateTime(p, v) ? v : Default;
}

std::string TDateTimeUtils::TWTimeToStrFixed(TDateTime aTime, const std::string& aIfInvalid) {
  TDateTimeParts p;
  if (!rtl::TryDecodeDateTime(aTime, p)) return aIfInvalid;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2d%.2d%.2d%.5d", p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

// The result is a bare fraction of a day, 0.25 for 06:00. That is below kInvalid, so TWTimeToStr
// would return its aIfInvalid for it.
TDateTime TDateTimeUtils::TWTimeToStrFixedToTime(const std::string& aTimeStr, TDateTime Default) {
  if (aTimeStr.empty()) return Default;
  int h = 0, n = 0, s = 0, ms = 0;
  if (!TryStrToInt(Copy(aTimeStr, 1, 2), h) || !TryStrToInt(Copy(aTimeStr, 3, 2), n) ||
      !TryStrToInt(Copy(aTimeStr, 5, 2), s) || !TryStrToInt(Copy(aTimeStr, 7, 5), ms))
    return Default;
  TDateTime v = 0;
  return rtl::TryEncodeTime(h, n, s, ms, v) ? v : Default;
}

namespace {
// Both an invalid value and a formatting exception end in if_invalid, so the callers need no
// handling of their own.
std::string FormatOr(const std::string& format, TDateTime v, const std::string& if_invalid) {
  if (!(v > kInvalid)) return if_invalid;
  try {
    return rtl::FormatDateTime(format, v, TDateTimeUtils::DTFormatSettings());
  } catch (...) {
    return if_invalid;
  }
}
}  // namespace

std::string TDateTimeUtils::TWTimeToStr(TDateTime aDateTime, const std::string& aIfInvalid) {
  return FormatOr(DTFormatSettings().LongTimeFormat, aDateTime, aIfInvalid);
}

std::string TDateTimeUtils::TWDateToStr(TDateTime aDateTime, const std::string& aIfInvalid) {
  return FormatOr(DTFormatSettings().ShortDateFormat, aDateTime, aIfInvalid);
}

std::string TDateTimeUtils::TWDateToStrLong(TDateTime aDateTime, const std::string& aIfInvalid) {
  // This format code stands for the locale's long date.
  return FormatOr("dddddd", aDateTime, aIfInvalid);
}

// The "Z" is appended without any conversion, so the caller must pass UTC. An undecodable value
// gives an empty text.
std::string TDateTimeUtils::UTCDateTimeToISO8601(TDateTime aUTCDateTime, bool aDropMills) {
  TDateTimeParts p;
  if (!rtl::TryDecodeDateTime(aUTCDateTime, p)) return "";
  if (aDropMills) p.millisecond = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
  std::string text = buf;
  if (aDropMills) {
    // The milliseconds were set to 0 above, so ".000" is there to be cut: "14:07:09.000Z" becomes
    // "14:07:09Z".
    const std::size_t dot = text.find(".000");
    if (dot != std::string::npos) text.erase(dot, 4);
  }
  return text;
}

// Tries the ISO 8601 reader first and the XML Schema reader only when reading or encoding fails,
// for example on 24:00:00. An empty text quietly gives kInvalid, while an unreadable one raises
// EConvertError.
TDateTime TDateTimeUtils::ISO8601ToLocalDateTime(const std::string& S) {
  if (S.empty()) return kInvalid;
  ParsedTime iso;
  TDateTime v = 0;
  if (ReadIso8601(S, iso) && EncodeReading(iso, v)) {
    // A text without zone is local time already; one with a zone names an instant.
    return iso.has_zone ? GMTTimeToLocalTime(v) : v;
  }
  ParsedTime xml;
  if (ReadXmlDateTime(S, xml) && EncodeReading(xml, v)) return GMTTimeToLocalTime(v);
  throw rtl::EConvertError("\"" + S + "\" is not a valid ISO 8601 date and time");
}

// ---------------------------------------------------------------------------
// Format settings

bool TDateTimeUtils::ReloadLocaleSetttings() {
  // The settings come from the user's locale; the thread's own C locale is left
  // alone, so number formatting elsewhere in the process does not change.
  std::string resolved;
  // Built completely before the store is touched, so an exception here leaves the old settings in
  // place.
  TFormatSettings fresh = rtl::FormatSettingsForLocale(rtl::UserDefaultLocaleName(), &resolved);
  FormatStore& store = Store();
  const TFormatSettings& old = store.settings;
  // old refers to the store itself, so the comparison has to come before the assignments below.
  const bool changed = store.locale_id != resolved || old.DateSeparator != fresh.DateSeparator ||
                       old.TimeSeparator != fresh.TimeSeparator || old.ShortDateFormat != fresh.ShortDateFormat ||
                       old.LongDateFormat != fresh.LongDateFormat || old.ShortTimeFormat != fresh.ShortTimeFormat ||
                       old.LongTimeFormat != fresh.LongTimeFormat;
  store.locale_id = resolved;
  store.settings = std::move(fresh);
  return changed;
}

// Returns a reference into the shared store, whose contents the next reload replaces. As reads
// take no lock, no other thread may be using the settings during a reload.
const TFormatSettings& TDateTimeUtils::DTFormatSettings() { return Store().settings; }
const std::string& TDateTimeUtils::DTLocaleID() { return Store().locale_id; }
std::string TDateTimeUtils::ShortDateFormat() { return DTFormatSettings().ShortDateFormat; }
std::string TDateTimeUtils::ShortTimeFormat() { return DTFormatSettings().ShortTimeFormat; }
std::string TDateTimeUtils::LongDateFormat() { return DTFormatSettings().LongDateFormat; }
std::string TDateTimeUtils::LongTimeFormat() { return DTFormatSettings().LongTimeFormat; }
std::string TDateTimeUtils::ThousandSeparator() { return DTFormatSettings().ThousandSeparator; }

TFixedCriticalSection* TDateTimeUtils::DTTimeZoneLock() { return TimeZoneLock(); }

// ---------------------------------------------------------------------------
// UTC and local time

std::int32_t TDateTimeUtils::GMTBias() {
  win::TIME_ZONE_INFORMATION tzi;
  const win::DWORD id = win::GetTimeZoneInformation(&tzi);
  if (id == win::TIME_ZONE_ID_INVALID) return 0;
  // Minutes to add to local time to get UTC, as of now. One hour east of UTC with summer time in
  // force gives -60 + -60 = -120. A failed query above counts as no bias.
  return tzi.Bias + (id == win::TIME_ZONE_ID_DAYLIGHT ? tzi.DaylightBias : 0);
}

TDateTime TDateTimeUtils::GMTTimeToLocalTime(TDateTime aDateTime) {
  TDateTimeParts p;
  if (!(aDateTime > kInvalid) || !rtl::TryDecodeDateTime(aDateTime, p)) return kInvalid;
  TimeZoneGuard guard;
  const std::int64_t ms = rtl::DateTimeToMilliseconds(aDateTime);
  const std::int64_t utc_seconds = UnixSecondsFloor(ms);
  // Asks for the offset in force at that instant, not today's, so a winter date converted in
  // summer keeps its winter offset.
  const std::int32_t offset = win::LocalZoneOffsetAt(utc_seconds).offset_seconds;
  TDateTime out = kInvalid;
  // The offset is added to ms rather than to the rounded seconds, so the milliseconds survive.
  return FromMilliseconds(ms + static_cast<std::int64_t>(offset) * 1000, out) ? out : kInvalid;
}

TDateTime TDateTimeUtils::LocalTimeToGMTTime(TDateTime aDateTime) {
  TDateTimeParts p;
  if (!(aDateTime > kInvalid) || !rtl::TryDecodeDateTime(aDateTime, p)) return kInvalid;
  TimeZoneGuard guard;
  const std::int64_t ms = rtl::DateTimeToMilliseconds(aDateTime);
  const std::int64_t local_seconds = UnixSecondsFloor(ms);
  const win::LocalTimeResolution r = win::ResolveLocalTime(local_seconds);
  // A time jumped over when clocks go forward never existed locally, so no offset belongs to it;
  // today's bias is used, with minutes divided by the 1440 of a day.
  if (r.kind == win::LocalTimeKind::Skipped) return aDateTime + GMTBias() / 1440.0;
  // An ambiguous local time is read as standard time, the later of the two.
  const std::int32_t offset = r.kind == win::LocalTimeKind::Repeated ? r.second.offset_seconds
                                                                     : r.first.offset_seconds;
  TDateTime out = kInvalid;
  return FromMilliseconds(ms - static_cast<std::int64_t>(offset) * 1000, out) ? out : kInvalid;
}

TDateTime TDateTimeUtils::NowAsGMTTime() { return LocalTimeToGMTTime(rtl::Now()); }

std::int64_t TDateTimeUtils::DateTimeToUnixMS(TDateTime aDateTime) {
  // An invalid value stands for the current time.
  TDateTime v = aDateTime > kInvalid ? aDateTime : rtl::Now();
  TDateTimeParts p;
  if (!rtl::TryDecodeDateTime(v, p)) return 0;
  const std::int64_t diff = rtl::DateTimeToMilliseconds(v) - kUnixEpochMs;
  // Returns the distance from 1970 in either direction, so 1969-12-31 00:00 gives 86,400,000.
  return diff < 0 ? -diff : diff;
}

// ---------------------------------------------------------------------------
// Calendar helpers

// The DOS form keeps even seconds: a value with milliseconds goes up to the next
// even second strictly after it, one without goes up when its second is odd.
TDateTime TDateTimeUtils::MakeDOSDateTime(TDateTime aModDateTime) {
  if (!(aModDateTime > kInvalid)) return kInvalid;
  TDateTimeParts p;
  if (!rtl::TryDecodeDateTime(aModDateTime, p)) return aModDateTime;
  if (p.millisecond == 0 && p.second % 2 == 0) return aModDateTime;
  int second = p.second;
  // 7.250 s goes to 8 and 8.250 s goes to 10. Without milliseconds only odd seconds reach this
  // point, so 7 goes to 8.
  if (p.millisecond != 0) second += (second % 2 != 0) ? 1 : 2;
  else second += 1;
  int minute = p.minute;
  int hour = p.hour;
  bool next_day = false;
  // The second is at most 60 here, so one carry is enough. 23:59:59 runs through minute and hour
  // and sets next_day.
  if (second >= 60) {
    second -= 60;
    if (++minute == 60) {
      minute = 0;
      if (++hour == 24) {
        hour = 0;
        next_day = true;
      }
    }
  }
  TDateTime date = 0;
  if (!rtl::TryEncodeDate(p.year, p.month, p.day, date)) return aModDateTime;
  // Adding a day to the encoded date, then decoding it, handles month ends and leap years. After
  // 9999-12-31 the decode fails and the input is returned unchanged.
  if (next_day) date += 1;
  TDateTimeParts day;
  if (!rtl::TryDecodeDateTime(date, day)) return aModDateTime;
  TDateTimeParts carried = day;
  carried.hour = hour;
  carried.minute = minute;
  carried.second = second;
  carried.millisecond = 0;
  TDateTime out = 0;
  return rtl::TryEncodeDateTime(carried, out) ? out : aModDateTime;
}

TDateTime TDateTimeUtils::StripMilliseconds(TDateTime aDateTime) {
  if (!(aDateTime > kInvalid)) return kInvalid;
  TDateTimeParts p;
  if (!rtl::TryDecodeDateTime(aDateTime, p)) return kInvalid;
  // Goes through the decoded parts instead of cutting the double, whose fraction rarely holds a
  // second exactly.
  p.millisecond = 0;
  TDateTime out = 0;
  return rtl::TryEncodeDateTime(p, out) ? out : kInvalid;
}

// Compares whole milliseconds, because two doubles for the same moment can differ in their last
// bits. With aStipMSecs, invalid inputs both become kInvalid and so count as equal.
bool TDateTimeUtils::SameDateTime(TDateTime A, TDateTime B, bool aStipMSecs) {
  if (aStipMSecs) {
    A = StripMilliseconds(A);
    B = StripMilliseconds(B);
  }
  TDateTimeParts pa, pb;
  if (!rtl::TryDecodeDateTime(A, pa) || !rtl::TryDecodeDateTime(B, pb)) return A == B;
  return rtl::DateTimeToMilliseconds(A) == rtl::DateTimeToMilliseconds(B);
}

TDateTime TDateTimeUtils::EarliestValidTime(TDateTime aTime1, TDateTime aTime2) {
  // An invalid time never wins over a valid one. When both are invalid the result is aTime2, so
  // the caller still has to check it.
  if (aTime1 > kInvalid && (!(aTime2 > kInvalid) || aTime2 > aTime1)) return aTime1;
  return aTime2;
}

// The order of the dates does not matter, and a part of a second is cut off. A difference of
// 93,784,000 ms gives 1 day, 26 - 24 = 2 hours, 1563 - 1560 = 3 minutes and 4 seconds. An
// undecodable date raises EConvertError.
void TDateTimeUtils::BetweenDates(TDateTime aDate1, TDateTime aDate2, std::int64_t& aDays, std::int64_t& aHours,
                                  std::int64_t& aMins, std::int64_t& aSecs) {
  DecodeOrRaise(aDate1);
  DecodeOrRaise(aDate2);
  std::int64_t diff = rtl::DateTimeToMilliseconds(aDate1) - rtl::DateTimeToMilliseconds(aDate2);
  if (diff < 0) diff = -diff;
  const std::int64_t hours = diff / 3'600'000;
  const std::int64_t mins = diff / 60'000;
  aDays = diff / kMsPerDay;
  aHours = hours - aDays * 24;
  aMins = mins - hours * 60;
  aSecs = diff / 1000 - mins * 60;
}

std::uint16_t TDateTimeUtils::DayOfQuarter(TDateTime ANow) {
  const TDateTimeParts p = DecodeOrRaise(ANow);
  TDateTime first = 0;
  TDateTime day = 0;
  // Integer division finds the quarter's first month: for August, 7 / 3 * 3 + 1 = 7. August 1 is
  // then 31 days after July 1, so day 32.
  rtl::TryEncodeDate(p.year, (p.month - 1) / 3 * 3 + 1, 1, first);
  rtl::TryEncodeDate(p.year, p.month, p.day, day);
  return static_cast<std::uint16_t>(day - first + 1);
}

std::uint16_t TDateTimeUtils::WeekOfQuarter(TDateTime ANow) {
  // Weeks run in sevens from the quarter's first day, whatever weekday that is: days 1 to 7 are
  // week 1, and day 32 is (32 + 6) / 7 = 5.
  return static_cast<std::uint16_t>((DayOfQuarter(ANow) + 6) / 7);
}

// ---------------------------------------------------------------------------
// Durations

std::string TDateTimeUtils::ToDaysHoursMinsSecs(std::int64_t aSecs, const std::string& aSecsStr,
                                                const std::string& aMinsStr, const std::string& aHoursStr,
                                                const std::string& aDaysStr, bool aNoSecsIfHours) {
  // Zero units are left out below, so this case keeps the result from being empty. 93,784 seconds
  // give 1, 2, 3 and 4 of the units, while 3600 gives just the hour.
  if (aSecs <= 0) return "0 " + aSecsStr;
  const std::int64_t days = aSecs / 86400;
  const std::int64_t hours = aSecs % 86400 / 3600;
  const std::int64_t mins = aSecs % 3600 / 60;
  const std::int64_t secs = aSecs % 60;
  std::string text;
  if (days != 0) text += Part(days, aDaysStr);
  if (hours != 0) text += Part(hours, aHoursStr);
  if (mins != 0) text += Part(mins, aMinsStr);
  // With aNoSecsIfHours the seconds disappear once a day or an hour is shown; 59 minutes and 5
  // seconds keep them.
  if (secs != 0 && !(aNoSecsIfHours && (days != 0 || hours != 0))) text += Part(secs, aSecsStr);
  return TrimRight(text);
}

std::string TDateTimeUtils::ToDaysHoursMinsSecs(std::int64_t aSecs, const std::string& aSecsStr,
                                                const std::string& aMinsStr, const std::string& aHoursStr,
                                                const std::string& aDaysStr, const std::string& aUnknownStr) {
  // Exactly two days, 172,800 seconds, are still written out; one second more gives aUnknownStr.
  if (aSecs > 2 * 86400) return aUnknownStr;
  return ToDaysHoursMinsSecs(aSecs, aSecsStr, aMinsStr, aHoursStr, aDaysStr, true);
}

std::int64_t TDateTimeUtils::ThrottleSleep(std::int64_t aBytesTransferred, std::int64_t aThrottleKBPerSec,
                                           std::int64_t aBlockSleepTimeMS, std::int64_t& aFinalSleepTimeMS) {
  aFinalSleepTimeMS = 0;
  if (aBytesTransferred <= 0 || aThrottleKBPerSec <= 0 || aBlockSleepTimeMS <= 0) return 0;
  // The time the bytes should take at the given rate, counted in sleep blocks. 1,048,576 bytes at
  // 512 KB per second need 2000 ms, so with 160 ms blocks x is 12.5: 12 full blocks and a final
  // sleep of 80 ms.
  const double x = static_cast<double>(aBytesTransferred) / (static_cast<double>(aThrottleKBPerSec) * 1024.0) *
                   1000.0 / static_cast<double>(aBlockSleepTimeMS);
  const double blocks = std::floor(x);
  aFinalSleepTimeMS = static_cast<std::int64_t>(std::floor((x - blocks) * static_cast<double>(aBlockSleepTimeMS)));
  return static_cast<std::int64_t>(blocks);
}

}  // namespace twp
