#include "platform/rtl/DateUtils.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtl {

namespace {

// Integer twin of kMSecsPerDay, so that splitting a total into days and milliseconds is exact.
constexpr std::int64_t kMsPerDay = 86'400'000;

// Days from 1970-01-01 in the Gregorian calendar, counted in 400-year eras of 146097 days. For
// 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 =
// 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The counted year starts in March, which puts the leap day at its very end; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. Adding -3 to an unsigned wraps round to the right
  // result. For 1 April, (153 * 1 + 2) / 5 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based years. For z = 0: doe is 135080, yoe 369,
// doy 306 and mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 145999 / 365 = 399, where 146000 would give a year 400 that the era
  // does not have.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; TryEncodeDate tests the month before it calls
// this.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Pads on the left with zeros and never cuts: Pad(7, 3) is "007", while a value wider than `width`
// stays whole.
std::string Pad(int value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// `word` must be in lower case, because only the text is lowered before the comparison.
bool StartsNoCase(const std::string& s, std::size_t pos, const char* word) {
  for (std::size_t k = 0; word[k] != 0; ++k) {
    if (pos + k >= s.size()) return false;
    if (std::tolower(static_cast<unsigned char>(s[pos + k])) != word[k]) return false;
  }
  return true;
}

// True when the format (outside quotes) asks for a 12-hour clock.
bool HasAmPm(const std::string& format) {
  // Holds the open quote character, so the other kind may stand inside a quoted text. An unclosed
  // quote hides the rest, just as Append copies it as plain text.
  char quote = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') { quote = c; continue; }
    if (StartsNoCase(format, i, "am/pm") || StartsNoCase(format, i, "a/p") || StartsNoCase(format, i, "ampm"))
      return true;
  }
  return false;
}

// Renders one set of fields. Nested patterns append to the same out_, so their text lands in
// place; Take then moves the result out and belongs after the last Append.
class Formatter {
 public:
  Formatter(const TDateTimeParts& parts, const TFormatSettings& settings) : p_(parts), fs_(settings) {}

  void Append(const std::string& format, int depth) {
    // Levels 0 to 2 are expanded; a pattern nested deeper adds nothing. This ends a
    // ShortDateFormat that itself contains "c".
    if (depth > 2) return;  // nested formats cannot loop for ever
    // Decided for each pattern by itself: an am/pm in the outer pattern does not change the hours
    // of a time pattern reached through "t" or "c".
    const bool twelve_hour = HasAmPm(format);
    bool last_was_hour = false;
    std::size_t i = 0;
    while (i < format.size()) {
      const char c = format[i];
      const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t run = RunLength(format, i, lc);
      bool is_hour = false;
      switch (lc) {
        case '\'':
        case '"': {
          // An unclosed quote runs to the end of the pattern. The `continue` skips the update of
          // last_was_hour, so quoted text between "h" and "m" leaves the "m" a minute.
          std::size_t end = format.find(c, i + 1);
          if (end == std::string::npos) end = format.size();
          out_.append(format, i + 1, end - i - 1);
          i = end + 1;
          continue;
        }
        case 'c':
          Append(fs_.ShortDateFormat, depth + 1);
          // The time is left out only when all four fields are 0, that is at exact midnight.
          if (p_.hour != 0 || p_.minute != 0 || p_.second != 0 || p_.millisecond != 0) {
            out_ += ' ';
            Append(fs_.LongTimeFormat, depth + 1);
          }
          i += 1;
          break;
        case 'd':
          // One to four letters give the number, the padded number, the short name and the long
          // name; five and six give the short and long date. day_of_week starts at 1, the name
          // arrays at 0.
          if (run == 1) out_ += std::to_string(p_.day);
          else if (run == 2) out_ += Pad(p_.day, 2);
          else if (run == 3) out_ += fs_.ShortDayNames[static_cast<std::size_t>(p_.day_of_week - 1)];
          else if (run == 4) out_ += fs_.LongDayNames[static_cast<std::size_t>(p_.day_of_week - 1)];
          else if (run == 5) Append(fs_.ShortDateFormat, depth + 1);
          else Append(fs_.LongDateFormat, depth + 1);
          // A seventh "d" is left for the next turn of the loop, where it starts a new run.
          i += run > 6 ? 6 : run;
          break;
        case 'm': {
          const std::size_t n = run > 4 ? 4 : run;
          // One or two letters right after an hour mean the minute, as in "hh:mm"; three or four
          // are a month name even there.
          if (last_was_hour && n <= 2) {
            out_ += n == 1 ? std::to_string(p_.minute) : Pad(p_.minute, 2);
          } else if (n == 1) {
            out_ += std::to_string(p_.month);
          } else if (n == 2) {
            out_ += Pad(p_.month, 2);
          } else if (n == 3) {
            out_ += fs_.ShortMonthNames[static_cast<std::size_t>(p_.month - 1)];
          } else {
            out_ += fs_.LongMonthNames[static_cast<std::size_t>(p_.month - 1)];
          }
          i += n;
          break;
        }
        case 'y':
          // Takes the whole run: up to two letters give 24 for 2024, three or more give 2024.
          out_ += run <= 2 ? Pad(p_.year % 100, 2) : Pad(p_.year, 4);
          i += run;
          break;
        case 'h': {
          const std::size_t n = run > 2 ? 2 : run;
          int hour = p_.hour;
          if (twelve_hour) {
            // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1.
            hour %= 12;
            if (hour == 0) hour = 12;
          }
          out_ += n == 1 ? std::to_string(hour) : Pad(hour, 2);
          i += n;
          is_hour = true;
          break;
        }
        case 'n': {
          const std::size_t n = run > 2 ? 2 : run;
          out_ += n == 1 ? std::to_string(p_.minute) : Pad(p_.minute, 2);
          i += n;
          break;
        }
        case 's': {
          const std::size_t n = run > 2 ? 2 : run;
          out_ += n == 1 ? std::to_string(p_.second) : Pad(p_.second, 2);
          i += n;
          break;
        }
        case 'z': {
          // Only three letters together give the padded form. Two are read as two single ones, so
          // "zz" at 7 ms prints "77".
          const std::size_t n = run >= 3 ? 3 : 1;
          out_ += n == 1 ? std::to_string(p_.millisecond) : Pad(p_.millisecond, 3);
          i += n;
          break;
        }
        case 't':
          Append(run == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat, depth + 1);
          i += run > 2 ? 2 : run;
          break;
        case 'a':
          // "am/pm" and "a/p" print fixed letters in the case of the pattern, whereas "ampm"
          // prints the texts of the settings. Any other "a" is copied as it stands.
          if (StartsNoCase(format, i, "am/pm")) {
            out_ += p_.hour < 12 ? CaseLike(format, i, "am") : CaseLike(format, i, "pm");
            i += 5;
          } else if (StartsNoCase(format, i, "a/p")) {
            const bool upper = format[i] == 'A';
            out_ += p_.hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
            i += 3;
          } else if (StartsNoCase(format, i, "ampm")) {
            out_ += p_.hour < 12 ? fs_.TimeAMString : fs_.TimePMString;
            i += 4;
          } else {
            out_ += c;
            i += 1;
          }
          break;
        case '/':
          out_ += fs_.DateSeparator;
          i += 1;
          break;
        case ':':
          out_ += fs_.TimeSeparator;
          i += 1;
          break;
        default:
          out_ += c;
          i += 1;
          break;
      }
      // Spaces, separators and other non-letters keep the memory of an hour, and any letter but
      // "h" clears it. In "hh:mm mm" the first "mm" is therefore the minute and the second the
      // month.
      if (lc != ' ') last_was_hour = is_hour || (last_was_hour && !std::isalpha(static_cast<unsigned char>(lc)));
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  // Counts from 1, as the caller has already read s[i]; upper and lower case count as one letter,
  // so "Mm" is a run of two.
  static std::size_t RunLength(const std::string& s, std::size_t i, char lc) {
    std::size_t n = 1;
    while (i + n < s.size() && std::tolower(static_cast<unsigned char>(s[i + n])) == lc) ++n;
    return n;
  }

  // "am"/"pm" in the case the format wrote "am/pm" in.
  static std::string CaseLike(const std::string& format, std::size_t i, const char* word) {
    std::string w = word;
    // The first letter decides for the whole word: "Am/pm" gives "AM" or "PM".
    if (std::isupper(static_cast<unsigned char>(format[i]))) {
      for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return w;
  }

  // Held by reference: the parts and the settings must outlive the Formatter.
  const TDateTimeParts& p_;
  const TFormatSettings& fs_;
  std::string out_;
};

// One strftime conversion in the runtime's letters ("" for those without one).
std::string TranslateConversion(char conv, bool* twelve_hour) {
  switch (conv) {
    case 'd': return "dd";
    case 'e': return "d";
    case 'm': return "mm";
    case 'y': return "yy";
    case 'Y': return "yyyy";
    case 'H': return "hh";
    case 'k': return "h";
    case 'I': *twelve_hour = true; return "hh";
    case 'l': *twelve_hour = true; return "h";
    // Minutes are written with "n", which means the minute wherever it stands, while "m" does so
    // only after an hour.
    case 'M': return "nn";
    case 'S': return "ss";
    case 'p': *twelve_hour = true; return "ampm";
    case 'b':
    case 'h': return "mmm";
    case 'B': return "mmmm";
    case 'a': return "ddd";
    case 'A': return "dddd";
    // The slash is Formatter's letter for the date separator. TranslateFormat does not see it as
    // plain text, so a pattern of %D alone leaves `separator` empty and the caller falls back to
    // "/".
    case 'D': return "mm/dd/yy";
    case 'T': return "hh:nn:ss";
    case 'R': return "hh:nn";
    case 'F': return "yyyy/mm/dd";
    default: return "";
  }
}

// strftime format to the runtime's letters. The first plain character between
// conversions becomes `separator` (written as `separator_letter`); other plain
// text is quoted.
std::string TranslateFormat(const std::string& strf, char separator_letter, std::string* separator) {
  // With '/' as the letter, "%d.%m.%Y" becomes "dd/mm/yyyy" and `separator` becomes ".". The
  // caller must pass `separator` empty, or no new one is picked.
  std::string out;
  bool twelve_hour = false;
  for (std::size_t i = 0; i < strf.size(); ++i) {
    const char c = strf[i];
    if (c == '%' && i + 1 < strf.size()) {
      char conv = strf[++i];
      // Skips modifiers and flags between the percent sign and the conversion, so "%Ey" is
      // translated like "%y".
      while ((conv == 'E' || conv == 'O' || conv == '-' || conv == '_' || conv == '0') && i + 1 < strf.size())
        conv = strf[++i];
      out += TranslateConversion(conv, &twelve_hour);
      continue;
    }
    if (separator->empty() && (c == '/' || c == '.' || c == '-' || c == ':')) *separator = std::string(1, c);
    if (std::string(1, c) == *separator) {
      out += separator_letter;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'' || c == '"') {
      out += '"';
      out += c;
      out += '"';
    } else {
      out += c;
    }
  }
  return out;
}

// The long date form: weekday name, then day, month name and year in the order
// of the short date.
std::string LongDateFrom(const std::string& short_date) {
  std::string order;
  for (std::size_t i = 0; i < short_date.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(short_date[i])));
    // Only the first appearance of each letter counts, so "dd/mm/yyyy" gives "dmy".
    if ((c == 'd' || c == 'm' || c == 'y') && order.find(c) == std::string::npos) order += c;
  }
  // A short date that lacks the day, month or year gives no usable order, so month first is
  // assumed.
  if (order.size() != 3) order = "mdy";
  if (order[0] == 'm') return "dddd, mmmm d, yyyy";
  if (order[0] == 'd') return "dddd, d mmmm yyyy";
  return "dddd, yyyy mmmm d";
}

// The time form without its seconds.
std::string WithoutSeconds(const std::string& long_time) {
  // "hh:nn:ss ampm" becomes "hh:nn ampm": the colon before the seconds goes with them. Looking for
  // ':' is enough, because TranslateFormat writes the time separator as that letter whatever the
  // locale shows.
  std::string out = long_time;
  const std::size_t s = out.find("ss");
  if (s == std::string::npos) return out;
  std::size_t start = s;
  if (start > 0 && out[start - 1] == ':') --start;
  out.erase(start, s + 2 - start);
  return out;
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  // The month is tested before DaysInMonth is called with it. On failure `out` keeps its old
  // value.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  // 25569 moves the origin from 1970-01-01 to 1899-12-30.
  out = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 25569);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return false;
  // Summed as integers, so the division below is the only step that rounds. The largest sum is
  // 86399999, which keeps the result under one day; 06:00 gives 21600000 / 86400000 = 0.25.
  const std::int64_t ms = static_cast<std::int64_t>(hour) * 3'600'000 + minute * 60'000 + second * 1000 + millisecond;
  out = static_cast<double>(ms) / kMSecsPerDay;
  return true;
}

bool TryEncodeDateTime(const TDateTimeParts& parts, TDateTime& out) {
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(parts.year, parts.month, parts.day, date)) return false;
  if (!TryEncodeTime(parts.hour, parts.minute, parts.second, parts.millisecond, time)) return false;
  // The fraction grows away from zero on both sides: 06:00 on day -1 is -1 - 0.25 = -1.25.
  out = date >= 0 ? date + time : date - time;
  return true;
}

bool TryDecodeDateTime(TDateTime value, TDateTimeParts& out) {
  // NaN fails no comparison here, so it needs its own test; converting it to an integer below
  // would be undefined.
  if (!std::isfinite(value) || value < kMinDateTime || value >= kMaxDateTime + 1e-7) return false;
  const auto total = static_cast<std::int64_t>(std::nearbyint(value * kMSecsPerDay));
  const std::int64_t days = total / kMsPerDay;  // truncates toward zero, as the runtime does
  // The time of day ignores the sign. For -1.25 the total is -108000000, so days is -1 and ms is
  // 21600000, which is 06:00.
  std::int64_t ms = (total < 0 ? -total : total) % kMsPerDay;
  int y = 0, m = 0, d = 0;
  CivilFromDays(days - 25569, y, m, d);
  // The upper bound above has some slack, so a value such as 2958466.0 gets this far and is
  // refused as year 10000.
  if (y < 1 || y > 9999) return false;
  out.year = y;
  out.month = m;
  out.day = d;
  out.hour = static_cast<int>(ms / 3'600'000);
  out.minute = static_cast<int>(ms / 60'000 % 60);
  out.second = static_cast<int>(ms / 1000 % 60);
  out.millisecond = static_cast<int>(ms % 1000);
  // Day 0 was a Saturday: (0 + 7 + 6) % 7 + 1 = 7. The added 7 keeps the remainder of negative
  // days from going below zero: day -1 gives 6, a Friday.
  out.day_of_week = static_cast<int>(((days % 7) + 7 + 6) % 7 + 1);
  return true;
}

std::int64_t DateTimeToMilliseconds(TDateTime value) {
  const auto total = static_cast<std::int64_t>(std::nearbyint(value * kMSecsPerDay));
  const std::int64_t days = total / kMsPerDay;
  const std::int64_t ms = (total < 0 ? -total : total) % kMsPerDay;
  // Puts values on a straight time line, where differences are elapsed time even before day 0:
  // -1.25 gives -86400000 + 21600000 = -64800000.
  return days * kMsPerDay + ms;
}

TDateTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  localtime_r(&ts.tv_sec, &local);
  TDateTimeParts p;
  p.year = local.tm_year + 1900;
  p.month = local.tm_mon + 1;
  p.day = local.tm_mday;
  p.hour = local.tm_hour;
  p.minute = local.tm_min;
  // A leap second can be reported as 60, which TryEncodeTime refuses; the result would then stay
  // 0.
  p.second = local.tm_sec > 59 ? 59 : local.tm_sec;
  p.millisecond = static_cast<int>(ts.tv_nsec / 1'000'000);
  TDateTime v = 0;
  TryEncodeDateTime(p, v);
  return v;
}

std::string UserDefaultLocaleName() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as not set, and the next one is tried.
    if (v != nullptr && *v != 0) return v;
  }
  return "C";
}

TFormatSettings FormatSettingsForLocale(const std::string& locale_name, std::string* resolved_name) {
  // Given an empty name, newlocale would take the locale from the environment.
  std::string name = locale_name.empty() ? std::string("C") : locale_name;
  // A locale object of its own leaves the process-wide locale alone, which setlocale would change
  // for every thread. LC_TIME covers names and patterns, LC_NUMERIC the two number separators.
  locale_t loc = newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) {
    name = "C";
    loc = newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  }
  if (resolved_name != nullptr) *resolved_name = name;
  TFormatSettings fs;
  // Without any locale the built-in defaults are returned, and the name arrays stay empty.
  if (loc == static_cast<locale_t>(nullptr)) return fs;
  static constexpr nl_item kMon[12] = {MON_1, MON_2, MON_3, MON_4, MON_5, MON_6,
                                       MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  static constexpr nl_item kAbMon[12] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4, ABMON_5, ABMON_6,
                                         ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  // DAY_1 is Sunday, which matches day_of_week - 1 as the index in Formatter.
  static constexpr nl_item kDay[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  static constexpr nl_item kAbDay[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
  for (std::size_t k = 0; k < 12; ++k) {
    fs.LongMonthNames[k] = nl_langinfo_l(kMon[k], loc);
    fs.ShortMonthNames[k] = nl_langinfo_l(kAbMon[k], loc);
  }
  for (std::size_t k = 0; k < 7; ++k) {
    fs.LongDayNames[k] = nl_langinfo_l(kDay[k], loc);
    fs.ShortDayNames[k] = nl_langinfo_l(kAbDay[k], loc);
  }
  std::string date_sep;
  fs.ShortDateFormat = TranslateFormat(nl_langinfo_l(D_FMT, loc), '/', &date_sep);
  fs.DateSeparator = date_sep.empty() ? "/" : date_sep;
  std::string time_sep;
  fs.LongTimeFormat = TranslateFormat(nl_langinfo_l(T_FMT, loc), ':', &time_sep);
  fs.TimeSeparator = time_sep.empty() ? ":" : time_sep;
  // Both this and the long date are derived from patterns set above, so they must come after them.
  fs.ShortTimeFormat = WithoutSeconds(fs.LongTimeFormat);
  fs.LongDateFormat = LongDateFrom(fs.ShortDateFormat);
  const std::string am = nl_langinfo_l(AM_STR, loc);
  const std::string pm = nl_langinfo_l(PM_STR, loc);
  // A locale may have no text for these items; the defaults of TFormatSettings then stay.
  if (!am.empty()) fs.TimeAMString = am;
  if (!pm.empty()) fs.TimePMString = pm;
  const std::string thousands = nl_langinfo_l(THOUSEP, loc);
  if (!thousands.empty()) fs.ThousandSeparator = thousands;
  const std::string decimal = nl_langinfo_l(RADIXCHAR, loc);
  if (!decimal.empty()) fs.DecimalSeparator = decimal;
  // Freed only now: the texts from nl_langinfo_l belong to the locale and have all been copied
  // into strings.
  freelocale(loc);
  return fs;
}

std::string FormatDateTime(const std::string& format, TDateTime value, const TFormatSettings& settings) {
  TDateTimeParts parts;
  if (!TryDecodeDateTime(value, parts)) throw EConvertError("Invalid argument to date encode");
  // `parts` is a local that the Formatter only refers to; it lives until the text has been taken.
  Formatter f(parts, settings);
  f.Append(format, 0);
  return f.Take();
}

}  // namespace twp::platform::rtl
