/*
 * Converts between FILETIME tick counts, calendar fields, FAT date words and local time, with the
 * zone rules taken from the C library's localtime_r. Calendar work goes through a signed day count
 * from 1970, which DaysFromCivil and CivilFromDays convert in both directions. Zone work goes
 * through ZoneStateAt, which the offset lookup, the yearly rule search and the resolution of local
 * times all rest on. Conversions into local time shift the ticks by an offset found for a UTC
 * instant; the way back must first work out which offset a wall-clock time belongs to. The one
 * piece of shared state here is a mutex-guarded cache of yearly rules.
 */
#include "platform/win/WinTime.h"

#include <time.h>

#include <array>
#include <limits>
#include <map>
#include <mutex>

#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMs = 10'000;
constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// 1601-01-01 counted in days from 1970-01-01.
constexpr std::int64_t kFileTimeEpochDays = -134'774;
// 134,774 days of 86,400 seconds: 11,644,473,600 seconds lie between the FILETIME epoch and 1970.
constexpr std::int64_t kFileTimeEpochSeconds = -kFileTimeEpochDays * kSecondsPerDay;
// Exclusive bound: the largest accepted tick count is 2^63 - 1, so an accepted value also fits a
// signed 64-bit integer.
constexpr std::uint64_t kFileTimeLimit = std::uint64_t{1} << 63;

// Days from 1970-01-01 of a proleptic Gregorian date (any year).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and the month formula
  // needs no leap case. 1970-01-01 becomes year 1969, day 306, which gives 135,080 days in era 4;
  // 4 * 146,097 + 135,080 - 719,468 = 0.
  y -= m <= 2;
  // An era is 400 years or 146,097 days. Subtracting 399 first makes the division round down for
  // negative years, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A proleptic Gregorian date with month from 1 to 12 and day from 1.
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil: splits the day count into era, year of era and March-based day of
// year, then moves January and February into the following calendar year. Day 0 gives era 4, year
// of era 369, day of year 306 and so 1970-01-01.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must lie within 1 to 12, since it indexes the table unchecked; SystemTimeToFileTime tests
// the month before it calls this.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Weekday of a day count from 1970 (a Thursday), 0 = Sunday.
WORD WeekDay(std::int64_t days) { return static_cast<WORD>(((days % 7) + 7 + 4) % 7); }

// Returns the failing BOOL so that a caller can set the last error and leave in one statement.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// Seconds since 1970 of a valid FILETIME value, rounded down.
std::int64_t UnixSecondsOf(std::uint64_t ticks) {
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kFileTimeEpochSeconds;
}

// ticks + seconds, or false when the sum leaves the FILETIME range.
bool ShiftTicks(std::uint64_t ticks, std::int64_t seconds, std::uint64_t* out) {
  // The sum is formed in 128 bits so that neither the product nor the addition can wrap before the
  // range test. On failure `*out` keeps its old value, which GetLocalTime relies on.
  const __int128 sum = static_cast<__int128>(ticks) + static_cast<__int128>(seconds) * kTicksPerSecond;
  if (sum < 0 || sum >= static_cast<__int128>(kFileTimeLimit)) return false;
  *out = static_cast<std::uint64_t>(sum);
  return true;
}

struct ZoneState {
  ZoneOffset offset;
  std::string name;
};

// If localtime_r cannot represent the instant, the result stays at offset 0, no daylight time and
// an empty name. The abbreviation is copied into a string of its own because tm_zone points to
// storage of the C library.
ZoneState ZoneStateAt(std::int64_t utc_seconds) {
  ZoneState state;
  const time_t t = static_cast<time_t>(utc_seconds);
  struct tm tm_local {};
  if (localtime_r(&t, &tm_local) != nullptr) {
    state.offset.offset_seconds = static_cast<std::int32_t>(tm_local.tm_gmtoff);
    state.offset.is_dst = tm_local.tm_isdst > 0;
    if (tm_local.tm_zone != nullptr) state.name = tm_local.tm_zone;
  }
  return state;
}

// Names are left out of the comparison, so a mere change of abbreviation does not count as a
// transition.
bool SameState(const ZoneOffset& a, const ZoneOffset& b) {
  return a.offset_seconds == b.offset_seconds && a.is_dst == b.is_dst;
}

// The wall-clock moment of a change in the "day-in-month" form.
SYSTEMTIME RuleDate(std::int64_t local_seconds) {
  // Rounds down for negative times too, so the second of the day stays within 0 to 86,399: -1
  // gives day -1 and second 86,399.
  const std::int64_t days = local_seconds >= 0 ? local_seconds / kSecondsPerDay
                                               : -((-local_seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  const std::int64_t sod = local_seconds - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  SYSTEMTIME st;
  st.wYear = 0;
  st.wMonth = static_cast<WORD>(c.month);
  st.wDayOfWeek = WeekDay(days);
  // A day in the last seven of its month is written as 5, even when it is the fourth of its
  // weekday. In a 31-day month, day 24 gives 4 and day 25 gives 5.
  st.wDay = static_cast<WORD>(c.day + 7 > DaysInMonth(c.year, c.month) ? 5 : (c.day - 1) / 7 + 1);
  st.wHour = static_cast<WORD>(sod / 3600);
  st.wMinute = static_cast<WORD>(sod / 60 % 60);
  st.wSecond = static_cast<WORD>(sod % 60);
  return st;
}

// Samples the zone once a day through the UTC year and bisects each day whose end differs from its
// start. The first change into and the first change out of daylight time supply the two dates.
void FillInfoForYear(std::int64_t year, TIME_ZONE_INFORMATION* info) {
  const std::int64_t start = DaysFromCivil(year, 1, 1) * kSecondsPerDay;
  const std::int64_t end = DaysFromCivil(year + 1, 1, 1) * kSecondsPerDay;
  ZoneState first = ZoneStateAt(start);
  bool have_std = !first.offset.is_dst;
  // Provisional when the year opens in daylight time, as in southern zones: the first standard
  // state found later replaces it. If none comes, the opening state remains the base for Bias.
  ZoneState std_state = first;
  ZoneState dst_state;
  bool have_dst = false;
  bool have_daylight_date = false;
  bool have_standard_date = false;
  SYSTEMTIME daylight_date;
  SYSTEMTIME standard_date;
  ZoneState prev = first;
  if (first.offset.is_dst) { dst_state = first; have_dst = true; }
  for (std::int64_t t = start + kSecondsPerDay; t <= end; t += kSecondsPerDay) {
    ZoneState cur = ZoneStateAt(t);
    if (!SameState(cur.offset, prev.offset)) {
      // Find the first second of the new state within the day.
      std::int64_t lo = t - kSecondsPerDay;  // old state
      std::int64_t hi = t;                   // new state
      // `lo` always has the old state and `hi` a different one, so the loop ends with `hi` on the
      // first second after the change. A day of 86,400 seconds takes about 17 halvings.
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (SameState(ZoneStateAt(mid).offset, prev.offset)) lo = mid; else hi = mid;
      }
      const ZoneState after = ZoneStateAt(hi);
      // A change exactly at the end belongs to the next year, whose opening state already includes
      // it.
      if (hi < end) {
        // The old offset gives the clock reading at which the change happens: a change at 01:00
        // UTC from offset 3600 is recorded as 02:00.
        const std::int64_t wall_before = hi + prev.offset.offset_seconds;
        if (after.offset.is_dst && !prev.offset.is_dst && !have_daylight_date) {
          daylight_date = RuleDate(wall_before);
          have_daylight_date = true;
        } else if (!after.offset.is_dst && prev.offset.is_dst && !have_standard_date) {
          standard_date = RuleDate(wall_before);
          have_standard_date = true;
        }
      }
      if (after.offset.is_dst && !have_dst) { dst_state = after; have_dst = true; }
      if (!after.offset.is_dst && !have_std) { std_state = after; have_std = true; }
      prev = after;
    }
  }
  *info = TIME_ZONE_INFORMATION{};
  // The sign flips because Bias is added to local time to get UTC: an offset of 3600 seconds
  // becomes -60 minutes.
  info->Bias = -std_state.offset.offset_seconds / 60;
  info->StandardName = std_state.name;
  info->DaylightName = have_dst ? dst_state.name : std_state.name;
  // Both dates are needed for a rule. A year with a change in just one direction keeps the default
  // dates and a DaylightBias of 0. With offsets 3600 and 7200, DaylightBias is -60.
  if (have_dst && have_daylight_date && have_standard_date) {
    info->DaylightBias = -(dst_state.offset.offset_seconds - std_state.offset.offset_seconds) / 60;
    info->DaylightDate = daylight_date;
    info->StandardDate = standard_date;
  }
}

// The yearly rules do not change while the process runs; each year is worked
// out once.
const TIME_ZONE_INFORMATION& CachedInfoForYear(std::int64_t year) {
  static std::mutex mutex;
  static std::map<std::int64_t, TIME_ZONE_INFORMATION> cache;
  // Held while a missing year is computed, so other callers wait rather than repeat the search.
  // The returned reference outlives the lock because map nodes do not move and no entry is erased
  // or altered after insertion.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(year);
  if (it == cache.end()) {
    TIME_ZONE_INFORMATION info;
    FillInfoForYear(year, &info);
    it = cache.emplace(year, std::move(info)).first;
  }
  return it->second;
}

std::uint64_t NowTicks() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec + kFileTimeEpochSeconds) * kTicksPerSecond +
         static_cast<std::uint64_t>(ts.tv_nsec / 100);
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time) {
  if (file_time == nullptr || system_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::uint64_t ticks = FileTimeToUInt64(*file_time);
  if (ticks >= kFileTimeLimit) return Fail(ERROR_INVALID_PARAMETER);
  const auto ms = static_cast<std::int64_t>(ticks / kTicksPerMs);
  // The tick count is not negative, so plain division rounds down. Tick 0 gives day -134,774,
  // which is Monday 1601-01-01.
  const std::int64_t days = ms / kMsPerDay + kFileTimeEpochDays;
  const std::int64_t msod = ms % kMsPerDay;
  const Civil c = CivilFromDays(days);
  system_time->wYear = static_cast<WORD>(c.year);
  system_time->wMonth = static_cast<WORD>(c.month);
  system_time->wDay = static_cast<WORD>(c.day);
  system_time->wDayOfWeek = WeekDay(days);
  system_time->wHour = static_cast<WORD>(msod / 3'600'000);
  system_time->wMinute = static_cast<WORD>(msod / 60'000 % 60);
  system_time->wSecond = static_cast<WORD>(msod / 1000 % 60);
  system_time->wMilliseconds = static_cast<WORD>(msod % 1000);
  return 1;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* file_time) {
  if (st == nullptr || file_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The order matters: the month is checked before DaysInMonth uses it as an index.
  if (st->wYear < 1601 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999)
    return Fail(ERROR_INVALID_PARAMETER);
  const std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kFileTimeEpochDays;
  const std::int64_t ms = ((days * 24 + st->wHour) * 60 + st->wMinute) * 60'000 +
                          st->wSecond * 1000 + st->wMilliseconds;
  // wYear can reach 65535, whose tick count exceeds 64 signed bits, so the product is widened
  // before the limit is tested.
  const auto ticks = static_cast<__int128>(ms) * kTicksPerMs;
  if (ticks >= static_cast<__int128>(kFileTimeLimit)) return Fail(ERROR_INVALID_PARAMETER);
  *file_time = UInt64ToFileTime(static_cast<std::uint64_t>(ticks));
  return 1;
}

BOOL FileTimeToLocalFileTime(const FILETIME* file_time, FILETIME* local_file_time) {
  if (file_time == nullptr || local_file_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The offset is looked up for the current instant, so a winter file time converted in summer is
  // shifted by the summer offset.
  const std::int64_t now = UnixSecondsOf(NowTicks());
  std::uint64_t out = 0;
  if (!ShiftTicks(FileTimeToUInt64(*file_time), LocalZoneOffsetAt(now).offset_seconds, &out))
    return Fail(ERROR_INVALID_PARAMETER);
  *local_file_time = UInt64ToFileTime(out);
  return 1;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local_file_time, FILETIME* file_time) {
  if (file_time == nullptr || local_file_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::int64_t now = UnixSecondsOf(NowTicks());
  std::uint64_t out = 0;
  // Undoes FileTimeToLocalFileTime only while the current offset stays the same; a zone change
  // between the two calls leaves a difference.
  if (!ShiftTicks(FileTimeToUInt64(*local_file_time), -LocalZoneOffsetAt(now).offset_seconds, &out))
    return Fail(ERROR_INVALID_PARAMETER);
  *file_time = UInt64ToFileTime(out);
  return 1;
}

BOOL GetTimeZoneInformationForYear(WORD year, TIME_ZONE_INFORMATION* info) {
  // The FILETIME range ends within 30828, so 30827 is the last year it covers whole.
  if (info == nullptr || year < 1601 || year > 30827) return Fail(ERROR_INVALID_PARAMETER);
  *info = CachedInfoForYear(year);
  return 1;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  if (info == nullptr) {
    // Fail would return 0 here, which is TIME_ZONE_ID_UNKNOWN and a valid answer, so the error is
    // set by hand.
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  const std::int64_t now = UnixSecondsOf(NowTicks());
  // Takes the UTC year, matching the year bounds of FillInfoForYear, and rounds down for instants
  // before 1970.
  const Civil today = CivilFromDays(now >= 0 ? now / kSecondsPerDay : (now - kSecondsPerDay + 1) / kSecondsPerDay);
  *info = CachedInfoForYear(today.year);
  if (info->DaylightDate.wMonth == 0) return TIME_ZONE_ID_UNKNOWN;
  return LocalZoneOffsetAt(now).is_dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* /*info*/,
                                     const SYSTEMTIME* universal_time, SYSTEMTIME* local_time) {
  if (local_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  FILETIME ft;
  // Checks `universal_time` for null and bad fields and has already set the last error on failure.
  // Going through ticks lets the offset carry over days, months and years.
  if (!SystemTimeToFileTime(universal_time, &ft)) return 0;
  const std::uint64_t ticks = FileTimeToUInt64(ft);
  const ZoneOffset off = LocalZoneOffsetAt(UnixSecondsOf(ticks));
  std::uint64_t local = 0;
  if (!ShiftTicks(ticks, off.offset_seconds, &local)) return Fail(ERROR_INVALID_PARAMETER);
  const FILETIME local_ft = UInt64ToFileTime(local);
  return FileTimeToSystemTime(&local_ft, local_time);
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* /*info*/,
                                     const SYSTEMTIME* local_time, SYSTEMTIME* universal_time) {
  if (universal_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  FILETIME ft;
  if (!SystemTimeToFileTime(local_time, &ft)) return 0;
  const std::uint64_t ticks = FileTimeToUInt64(ft);
  // The ticks hold a wall-clock time read as if it were UTC, which is the form ResolveLocalTime
  // expects.
  const LocalTimeResolution r = ResolveLocalTime(UnixSecondsOf(ticks));
  if (r.kind == LocalTimeKind::Skipped) return Fail(ERROR_INVALID_TIME);
  std::uint64_t utc = 0;
  // For a repeated time, `first` is the offset of the earlier instant: 02:30 with offsets 7200 and
  // 3600 becomes 00:30 UTC.
  if (!ShiftTicks(ticks, -r.first.offset_seconds, &utc)) return Fail(ERROR_INVALID_PARAMETER);
  const FILETIME utc_ft = UInt64ToFileTime(utc);
  return FileTimeToSystemTime(&utc_ft, universal_time);
}

BOOL FileTimeToDosDateTime(const FILETIME* file_time, WORD* fat_date, WORD* fat_time) {
  if (fat_date == nullptr || fat_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(file_time, &st)) return 0;
  // The year has seven bits counted from 1980, hence the last year 2107. The date word holds year,
  // month and day in 7, 4 and 5 bits; 2024-03-15 packs to 0x586F. The time word holds hour, minute
  // and half-seconds in 5, 6 and 5 bits.
  if (st.wYear < 1980 || st.wYear > 2107) return Fail(ERROR_INVALID_PARAMETER);
  *fat_date = static_cast<WORD>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  *fat_time = static_cast<WORD>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
  return 1;
}

// Only unpacks the bits and leaves the checks to SystemTimeToFileTime. A zero date word has month
// 0 and is refused, as are stored seconds of 30 or 31, which unpack to 60 and 62.
BOOL DosDateTimeToFileTime(WORD fat_date, WORD fat_time, FILETIME* file_time) {
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(1980 + (fat_date >> 9));
  st.wMonth = static_cast<WORD>((fat_date >> 5) & 0x0F);
  st.wDay = static_cast<WORD>(fat_date & 0x1F);
  st.wHour = static_cast<WORD>(fat_time >> 11);
  st.wMinute = static_cast<WORD>((fat_time >> 5) & 0x3F);
  st.wSecond = static_cast<WORD>((fat_time & 0x1F) * 2);
  return SystemTimeToFileTime(&st, file_time);
}

void GetSystemTimeAsFileTime(FILETIME* file_time) { *file_time = UInt64ToFileTime(NowTicks()); }

void GetSystemTime(SYSTEMTIME* system_time) {
  const FILETIME ft = UInt64ToFileTime(NowTicks());
  FileTimeToSystemTime(&ft, system_time);
}

void GetLocalTime(SYSTEMTIME* local_time) {
  const std::uint64_t ticks = NowTicks();
  // Starts as UTC, so the caller still gets a valid time if the shift is refused.
  std::uint64_t local = ticks;
  ShiftTicks(ticks, LocalZoneOffsetAt(UnixSecondsOf(ticks)).offset_seconds, &local);
  const FILETIME ft = UInt64ToFileTime(local);
  FileTimeToSystemTime(&ft, local_time);
}

ZoneOffset LocalZoneOffsetAt(std::int64_t utc_seconds) { return ZoneStateAt(utc_seconds).offset; }

// Tries the offsets found around the wall-clock time and keeps those that really apply at the
// instant they lead to. No match means a gap, one a unique time, more a repeated time.
LocalTimeResolution ResolveLocalTime(std::int64_t local_seconds) {
  // Offsets near the wall-clock time; every change within two days shows up.
  constexpr std::int64_t kReach = 2 * kSecondsPerDay;
  const ZoneOffset before = LocalZoneOffsetAt(local_seconds - kReach);
  const ZoneOffset after = LocalZoneOffsetAt(local_seconds + kReach);
  const ZoneOffset here = LocalZoneOffsetAt(local_seconds);
  const ZoneOffset candidates[] = {before, here, after};
  ZoneOffset valid[3];
  std::int64_t instants[3];
  int n = 0;
  for (const ZoneOffset& c : candidates) {
    const std::int64_t instant = local_seconds - c.offset_seconds;
    const ZoneOffset at = LocalZoneOffsetAt(instant);
    // Take a change at instant T. From 3600 to 7200, local T+5400 leads to T+1800 and T-1800,
    // where the other offset holds, so both drop out. From 7200 to 3600, the same local time leads
    // to T-1800 and T+1800, and both hold.
    if (at.offset_seconds != c.offset_seconds) continue;
    bool seen = false;
    // Equal candidates lead to the same instant; counting it twice would make an ordinary time
    // look repeated.
    for (int k = 0; k < n; ++k) seen = seen || instants[k] == instant;
    if (seen) continue;
    valid[n] = at;
    instants[n] = instant;
    ++n;
  }
  LocalTimeResolution r;
  if (n == 0) {
    r.kind = LocalTimeKind::Skipped;
    r.first = before;
    r.second = after;
  } else if (n == 1) {
    r.first = r.second = valid[0];
  } else {
    r.kind = LocalTimeKind::Repeated;
    // Candidate order need not be time order, so the instants are compared. If three match, the
    // middle one is dropped.
    int earliest = 0;
    int latest = 0;
    for (int k = 1; k < n; ++k) {
      if (instants[k] < instants[earliest]) earliest = k;
      if (instants[k] > instants[latest]) latest = k;
    }
    r.first = valid[earliest];
    r.second = valid[latest];
  }
  return r;
}

}  // namespace twp::platform::win
