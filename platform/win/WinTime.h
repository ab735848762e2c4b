// Windows time calls on the C library's time-zone database.
//
// File times and system times convert as Windows converts them (FILETIME
// truncated to whole milliseconds, years 1601 to 30828, values of 2^63 and
// more refused). The local zone is the process's zone (TZ, tzdata): a
// conversion between UTC and local time uses the rules of that zone valid at
// the date of the value, before 1970 and after 2038 as well. A local time that
// falls into the hour skipped by a change to daylight time does not exist and
// fails with ERROR_INVALID_TIME (1901); a local time of the hour repeated by the
// change back is read as daylight time, its first occurrence, as Windows reads it.
//
// Every function is thread-safe; failures set the calling thread's last error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

enum : DWORD {
  TIME_ZONE_ID_UNKNOWN = 0,   // the zone keeps no daylight time this year
  TIME_ZONE_ID_STANDARD = 1,
  TIME_ZONE_ID_DAYLIGHT = 2,
  TIME_ZONE_ID_INVALID = 0xFFFFFFFFu,
};

// The yearly rule of a zone as Windows describes it. Bias values are minutes,
// UTC = local + Bias (+ DaylightBias in daylight time). The two dates use the
// "day-in-month" form: wYear 0, wMonth, wDayOfWeek (0 = Sunday), wDay the
// occurrence of that weekday in the month (5 = the last), wHour/wMinute the
// wall-clock time before the change. Names are the zone's abbreviations (UTF-8).
struct TIME_ZONE_INFORMATION {
  std::int32_t Bias = 0;
  std::string StandardName;
  SYSTEMTIME StandardDate;
  std::int32_t StandardBias = 0;
  std::string DaylightName;
  SYSTEMTIME DaylightDate;
  std::int32_t DaylightBias = 0;
};

// FILETIME to calendar fields, truncated to milliseconds. Fails (87) for values
// of 2^63 and above.
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);

// Calendar fields to FILETIME. wDayOfWeek is ignored. Fails (87) for a field
// out of range, a day the month does not have or a year before 1601.
BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, FILETIME* file_time);

// UTC to local file time and back with the offset in effect NOW, not the one
// of the value's date (the Windows rule for these two calls).
BOOL FileTimeToLocalFileTime(const FILETIME* file_time, FILETIME* local_file_time);
BOOL LocalFileTimeToFileTime(const FILETIME* local_file_time, FILETIME* file_time);

// The local zone's rule for the current year; answers TIME_ZONE_ID_DAYLIGHT or
// _STANDARD by the state now, TIME_ZONE_ID_UNKNOWN when the zone keeps no
// daylight time this year.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);

// The local zone's rule for one year (years 1601 to 30827).
BOOL GetTimeZoneInformationForYear(WORD year, TIME_ZONE_INFORMATION* info);

// UTC to local time and back with the local zone's rules for the value's date.
// `info` must be nullptr or a record that GetTimeZoneInformation filled: the
// conversion always uses the local zone itself. Fails with 87 for invalid
// fields or a result outside the FILETIME range, and the reverse call with 1901
// for a local time in a skipped hour.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* info,
                                     const SYSTEMTIME* universal_time, SYSTEMTIME* local_time);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* info,
                                     const SYSTEMTIME* local_time, SYSTEMTIME* universal_time);

// FILETIME (taken as it is: local when the caller wants local) to the packed FAT
// date and time words; seconds are rounded down to even. Fails (87) outside
// 1980-01-01 to 2107-12-31.
BOOL FileTimeToDosDateTime(const FILETIME* file_time, WORD* fat_date, WORD* fat_time);
// The reverse; fails (87) for fields out of range.
BOOL DosDateTimeToFileTime(WORD fat_date, WORD fat_time, FILETIME* file_time);

// The current time as UTC and as local calendar fields, and as a FILETIME.
void GetSystemTime(SYSTEMTIME* system_time);
void GetLocalTime(SYSTEMTIME* local_time);
void GetSystemTimeAsFileTime(FILETIME* file_time);

// --- The local zone object behind the calls above (offsets in seconds east of
// UTC, instants in seconds since 1970-01-01 UTC, 64-bit both ways). ---

// The local zone's offset at a UTC instant and whether it is daylight time.
struct ZoneOffset {
  std::int32_t offset_seconds = 0;
  bool is_dst = false;
};
ZoneOffset LocalZoneOffsetAt(std::int64_t utc_seconds);

// What a local wall-clock time (seconds since 1970 as if it were UTC) is.
enum class LocalTimeKind { Unique, Skipped, Repeated };
struct LocalTimeResolution {
  LocalTimeKind kind = LocalTimeKind::Unique;
  // Unique: both are the one offset. Repeated: `first` belongs to the earlier
  // instant (the daylight side of a change back), `second` to the later one.
  // Skipped: the offsets in force before and after the gap.
  ZoneOffset first;
  ZoneOffset second;
};
LocalTimeResolution ResolveLocalTime(std::int64_t local_seconds);

}  // namespace twp::platform::win
