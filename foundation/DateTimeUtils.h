// Date-time utilities of the service: Windows file times to date-time values
// (UTC or local), text forms (fixed digit forms that read back exactly, and the
// user locale's forms), UTC/local conversion, and calendar and duration helpers.
//
// A date-time value (TDateTime) is a double counting days from 1899-12-30; the
// value 1.0 or anything below stands for an invalid or missing date. Values are
// built the way the runtime builds them (whole days plus milliseconds of the
// day / 86400000), so that equal times give equal doubles: clients compare them
// to decide what to copy.
//
// Thread-safety: every function may run on any thread at once, except
// ReloadLocaleSetttings(), which rewrites the process-wide format settings and
// must not run while other threads format text (the program calls it once, at
// start, before other threads exist). GMTTimeToLocalTime and LocalTimeToGMTTime
// are serialised by the process-wide DTTimeZoneLock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/DateUtils.h"
#include "platform/win/WinTypes.h"

namespace twp {

using platform::rtl::TDateTime;
using platform::rtl::TFormatSettings;

class TFixedCriticalSection;

class TDateTimeUtils {
 public:
  TDateTimeUtils() = delete;

  // --- File times ---

  // A FILETIME (truncated to milliseconds) as a date-time value. With aIsUTC the
  // file time is UTC and the result local time (the zone's rules at that date);
  // without, the result stays UTC. Failure gives 1.0; with aFallBack a result of
  // 1.0 or less is replaced by FileTimeAsDOS(..., false, aIsUTC), so the result
  // is then either above 1.0 or exactly 1.0.
  static TDateTime FileTimeAsSystem(const platform::win::FILETIME& aFileTime, bool aFallBack, bool aIsUTC);
  // The same through the two-second DOS form (1980 to 2107, milliseconds 0);
  // with aFallBack a result of 1.0 or less is replaced by
  // FileTimeAsSystem(..., false, aIsUTC).
  static TDateTime FileTimeAsDOS(const platform::win::FILETIME& aFileTime, bool aFallBack, bool aIsUTC);

  // --- Text forms ---

  // aIfInvalid for 1.0 or less or a value that cannot be formatted. Otherwise
  // with aLongFormat the long date, a blank and the long time; else the short
  // date and the long time (the time left out at exactly midnight), and with
  // aShowMidnight a blank and the long time appended at midnight.
  static std::string TWDateTimeToStr(TDateTime aDateTime, const std::string& aIfInvalid, bool aShowMidnight,
                                     bool aLongFormat);
  // '' for 1.0 or less; else TWDateTimeToStr(v, '', true, false) followed by
  // " (<ms>ms)" when the milliseconds are not 0.
  static std::string FileTimeStr(TDateTime aDateTime);
  // 19 digits: yyyy mm dd hh nn ss and five for the milliseconds; aIfInvalid when
  // the value cannot be decoded.
  static std::string TWDateTimeToStrFixed(TDateTime aDateTime, const std::string& aIfInvalid);
  // Reads the 19-digit form back; Default for '' or any part that does not
  // convert or encode.
  static TDateTime TWDateTimeStrToDateTime(const std::string& aDTStr, TDateTime Default);
  // 11 digits: hh nn ss and five for the milliseconds; aIfInvalid on failure.
  static std::string TWTimeToStrFixed(TDateTime aTime, const std::string& aIfInvalid);
  // Reads the 11-digit form back as a time of day; Default on failure.
  static TDateTime TWTimeToStrFixedToTime(const std::string& aTimeStr, TDateTime Default);
  // The long time, short date and long date forms; aIfInvalid for 1.0 or less
  // or a value that cannot be formatted.
  static std::string TWTimeToStr(TDateTime aDateTime, const std::string& aIfInvalid);
  static std::string TWDateToStr(TDateTime aDateTime, const std::string& aIfInvalid);
  static std::string TWDateToStrLong(TDateTime aDateTime, const std::string& aIfInvalid);
  // ISO 8601 extended form of a UTC value, "yyyy-mm-ddThh:nn:ss.zzzZ"; with
  // aDropMills without the milliseconds. '' when the value cannot be decoded.
  static std::string UTCDateTimeToISO8601(TDateTime aUTCDateTime, bool aDropMills);
  // Reads an ISO 8601 text as local time (a zone designator converts it; a text
  // without one is local already); when that reader rejects it, an XML Schema
  // dateTime text taken as UTC and converted. Raises EConvertError when both
  // reject the text; '' gives 1.0.
  static TDateTime ISO8601ToLocalDateTime(const std::string& S);

  // --- Process-wide format settings ---

  // Rebuilds the settings from the user's default locale; true when the locale
  // or one of the separators or the four formats changed.
  // REQUIRES: no other thread is formatting text.
  static bool ReloadLocaleSetttings();
  static const TFormatSettings& DTFormatSettings();
  // The name of the locale the settings were built from ("" before the first load).
  static const std::string& DTLocaleID();
  static std::string ShortDateFormat();
  static std::string ShortTimeFormat();
  static std::string LongDateFormat();
  static std::string LongTimeFormat();
  // One character (UTF-8).
  static std::string ThousandSeparator();

  // --- UTC and local time ---

  // The UTC bias in minutes now (UTC = local + bias).
  static std::int32_t GMTBias();
  // UTC to local time with the zone's offset at that instant; 1.0 for 1.0 or
  // less or a result that cannot be encoded.
  static TDateTime GMTTimeToLocalTime(TDateTime aDateTime);
  // Local time to UTC with the zone's offset for that local time (standard time
  // for the repeated hour of a change back); a local time in the skipped hour of
  // a change to daylight time gives the value plus GMTBias()/1440. 1.0 for 1.0
  // or less.
  static TDateTime LocalTimeToGMTTime(TDateTime aDateTime);
  // LocalTimeToGMTTime of the current local time.
  static TDateTime NowAsGMTTime();
  // Milliseconds between 1970-01-01 00:00 and the value (absolute); 1.0 or less
  // stands for the current local time.
  static std::int64_t DateTimeToUnixMS(TDateTime aDateTime);

  // --- Calendar helpers ---

  // Rounded up to the two-second DOS grid (see the definition file); 1.0 for
  // 1.0 or less; values on the grid and values whose carry cannot be encoded
  // come back unchanged.
  static TDateTime MakeDOSDateTime(TDateTime aModDateTime);
  // The value with milliseconds 0; 1.0 for 1.0 or less or when it cannot be recoded.
  static TDateTime StripMilliseconds(TDateTime aDateTime);
  // Equal as day and millisecond of the day (after StripMilliseconds with aStipMSecs).
  static bool SameDateTime(TDateTime A, TDateTime B, bool aStipMSecs);
  // aTime1 when it is valid and aTime2 is invalid or later; else aTime2.
  static TDateTime EarliestValidTime(TDateTime aTime1, TDateTime aTime2);
  // Whole days, then hours, minutes and seconds left over, of |aDate1 - aDate2|.
  // Raises EConvertError for a value that cannot be decoded.
  static void BetweenDates(TDateTime aDate1, TDateTime aDate2, std::int64_t& aDays, std::int64_t& aHours,
                           std::int64_t& aMins, std::int64_t& aSecs);
  // Day 1 to 92 within the calendar quarter, and that divided by 7 rounded up.
  // Raise EConvertError for a value that cannot be decoded.
  static std::uint16_t DayOfQuarter(TDateTime ANow);
  static std::uint16_t WeekOfQuarter(TDateTime ANow);

  // --- Durations ---

  // "1 day 2 hours 3 mins 4 secs" style text (each part "%d %s", zero parts
  // left out, trailing blanks trimmed); seconds left out when aNoSecsIfHours
  // and days or hours are shown. aSecs of 0 or less gives "0 " + aSecsStr.
  static std::string ToDaysHoursMinsSecs(std::int64_t aSecs, const std::string& aSecsStr,
                                         const std::string& aMinsStr, const std::string& aHoursStr,
                                         const std::string& aDaysStr, bool aNoSecsIfHours);
  // The same, but more than two days gives aUnknownStr, and seconds are always
  // left out when days or hours are shown.
  static std::string ToDaysHoursMinsSecs(std::int64_t aSecs, const std::string& aSecsStr,
                                         const std::string& aMinsStr, const std::string& aHoursStr,
                                         const std::string& aDaysStr, const std::string& aUnknownStr);
  // Keeps a text literal from choosing the Boolean overload.
  static std::string ToDaysHoursMinsSecs(std::int64_t aSecs, const std::string& aSecsStr,
                                         const std::string& aMinsStr, const std::string& aHoursStr,
                                         const std::string& aDaysStr, const char* aUnknownStr) {
    return ToDaysHoursMinsSecs(aSecs, aSecsStr, aMinsStr, aHoursStr, aDaysStr, std::string(aUnknownStr));
  }
  // Whole sleep blocks for a transfer throttled to aThrottleKBPerSec, and in
  // aFinalSleepTimeMS the milliseconds of the part block left over; 0 and 0 when
  // any input is 0 or less.
  static std::int64_t ThrottleSleep(std::int64_t aBytesTransferred, std::int64_t aThrottleKBPerSec,
                                    std::int64_t aBlockSleepTimeMS, std::int64_t& aFinalSleepTimeMS);

  // The lock that serialises the two UTC/local conversions (null when it could
  // not be created).
  static TFixedCriticalSection* DTTimeZoneLock();
};

}  // namespace twp
