// TWindowsFS: the three file times. Inside the layer every time is a UTC
// FILETIME; local time enters and leaves only at the plain (non-UTC) forms.
#include <cmath>

#include "foundation/DateTimeUtils.h"
#include "foundation/FindingFiles.h"
#include "foundation/WindowsFS.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFSNames.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFileTime.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinTime.h"

namespace twp {

namespace win = platform::win;
namespace rtl = platform::rtl;
using namespace fsnames;

namespace {

// Says how a TDateTime is to be read or produced: as the machine's wall clock or as UTC. The
// public methods fix it and the helpers pass it down to the two conversions.
enum class Zone { Local, Utc };
// Picks which of the three times SetOneTime writes; the other two stay as they are.
enum class Slot { Creation, LastAccess, LastWrite };

// Stands for "no time". Getters return it on failure, and setters refuse or skip a value at or
// below it, so 0.0 also counts as not given.
constexpr TDateTime kInvalidDT = 1.0;
// Days from 1601-01-01 (FILETIME zero) to 1899-12-30 (TDateTime zero).
constexpr std::int64_t kDaysFrom1601 = 109205;
constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kUnixDays = 25569;  // 1899-12-30 to 1970-01-01

// Integer division in C++ cuts towards zero, which would move times before the zero date up by a
// second. With -1500 and 1000, q starts at -1; the remainder is not 0 and the signs differ, so the
// result is -2. b must not be 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A date-time value (local or UTC) as a UTC FILETIME. On failure `message`
// says why: a value that is no date, a local time that does not exist, or a
// date a FILETIME cannot hold.
bool DateTimeToFileTime(TDateTime value, Zone zone, FILETIME& ft, std::string& message) {
  // The parts are not used; decoding serves only as the test that the value is a date at all.
  rtl::TDateTimeParts parts;
  if (!rtl::TryDecodeDateTime(value, parts)) {
    message = "Invalid date-time value";
    return false;
  }
  std::int64_t ms = rtl::DateTimeToMilliseconds(value);  // since 1899-12-30, wall clock
  if (zone == Zone::Local) {
    // The zone rules are looked up in whole seconds since 1970, still in wall clock time. The
    // fraction lost here remains in ms. For 1970-01-01 00:00, 2,209,161,600 - 25569 * 86400 gives
    // 0.
    const std::int64_t local_seconds = FloorDiv(ms, 1000) - kUnixDays * 86400;
    const win::LocalTimeResolution r = win::ResolveLocalTime(local_seconds);
    // No UTC moment belongs to such a time, so the value is rejected and not moved to a
    // neighbouring hour.
    if (r.kind == win::LocalTimeKind::Skipped) {
      message = "The local time does not exist: the clocks were put forward over it";
      return false;
    }
    // A repeated hour is read as standard time.
    const win::ZoneOffset& off =
        r.kind == win::LocalTimeKind::Repeated && r.first.is_dst ? r.second : r.first;
    // Local time is UTC plus the offset, so the offset is taken away: at +7200 seconds, 12:00
    // local becomes 10:00 UTC.
    ms -= static_cast<std::int64_t>(off.offset_seconds) * 1000;
  }
  // Moves the zero point back to 1601. 1970-01-01 UTC is day 25569, plus 109205 makes 134774 days
  // or 11,644,473,600,000 ms.
  const std::int64_t since_1601_ms = ms + kDaysFrom1601 * kMsPerDay;
  // FILETIMEs of 2^63 and above are not times.
  if (since_1601_ms < 0 || since_1601_ms > INT64_MAX / 10000) {
    message = "The date lies outside the range of file times";
    return false;
  }
  // A FILETIME counts 100 ns steps, 10,000 to the millisecond. The range check above has to come
  // first: it keeps the cast from wrapping a negative value and the product within 2^63.
  ft = win::UInt64ToFileTime(static_cast<std::uint64_t>(since_1601_ms) * 10000);
  return true;
}

// Counterpart of DateTimeToFileTime for the getters: the stored time is UTC, and only Zone::Local
// asks for a conversion to wall clock time.
TDateTime FromFileTime(const FILETIME& ft, Zone zone) {
  return TDateTimeUtils::FileTimeAsSystem(ft, true, zone == Zone::Local);
}

// CreateFileW opens a folder only with the backup flag. The reparse flag opens a link itself, so
// its own times are read or set and not those of its target.
DWORD OpenFlags(const std::string& long_name, bool do_not_follow) {
  DWORD flags = TFilenameUtils::IsFolder(long_name) ? win::FILE_FLAG_BACKUP_SEMANTICS : 0;
  if (do_not_follow) flags |= win::FILE_FLAG_OPEN_REPARSE_POINT;
  return flags;
}

// The steps decide which error wins: a value that means "no time" is refused before the file is
// touched, and a file that can't be opened is reported before the date is converted. Failures
// return the error code and also go to the callback.
DWORD SetOneTime(const std::string& file_name, TDateTime value, Slot slot,
                 const TWinFileErrCallback& cb, bool do_not_follow, Zone zone) {
  // This refusal is reported with code 0 and also returns 0, so a caller can tell it from success
  // only through the callback.
  if (value <= kInvalidDT) {
    ReportWinFileErr(cb, CodeAddressHere(), 0, file_name, "Invalid DT");
    return 0;
  }
  const std::string long_name = TFilenameUtils::WideFilename(file_name);
  // Asks just for the right to write attributes and shares reading and writing, so a file that
  // others have open can still be stamped. OPEN_EXISTING keeps a wrong name from creating a file.
  win::FileHandle handle =
      win::CreateFileW(long_name, win::FILE_WRITE_ATTRIBUTES,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING,
                       OpenFlags(long_name, do_not_follow));
  if (!handle) {
    // Saved before the report, since the callback may make calls that change the last error.
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, file_name);
    return err;
  }
  FILETIME ft;
  std::string message;
  if (!DateTimeToFileTime(value, zone, ft, message)) {
    ReportWinFileErr(cb, CodeAddressHere(), win::ERROR_INVALID_TIME, file_name, message);
    // Set after the report so that the callback can't replace it; the last error and the return
    // value then agree.
    win::SetLastError(win::ERROR_INVALID_TIME);
    return win::ERROR_INVALID_TIME;
  }
  // SetFileTime leaves a time alone when its pointer is null, so exactly one of the three is
  // written.
  const bool ok = win::SetFileTime(handle, slot == Slot::Creation ? &ft : nullptr,
                                   slot == Slot::LastAccess ? &ft : nullptr,
                                   slot == Slot::LastWrite ? &ft : nullptr);
  if (!ok) {
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, file_name);
    return err;
  }
  return 0;
}

// Handles the three values independently: one that can't be converted is reported and left out
// while the others are still written. There is no return value, so failures show only through the
// callback.
void SetThreeTimes(const std::string& file_name, TDateTime mod, TDateTime create,
                   TDateTime access, const TWinFileErrCallback& cb, bool do_not_follow,
                   Zone zone) {
  const std::string long_name = TFilenameUtils::WideFilename(file_name);
  win::FileHandle handle =
      win::CreateFileW(long_name, win::FILE_WRITE_ATTRIBUTES,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING,
                       OpenFlags(long_name, do_not_follow));
  if (!handle) {
    ReportWinFileErr(cb, CodeAddressHere(), win::GetLastError(), file_name);
    return;
  }
  // The order creation, access, last write is that of SetFileTime's arguments, not that of this
  // function's parameters. The label tells in a report which of the three was bad.
  struct One {
    TDateTime value;
    const char* label;
    FILETIME ft;
    bool set = false;
  } times[3] = {{create, "Create: ", {}}, {access, "Access: ", {}}, {mod, "LastMod: ", {}}};
  bool any = false;
  for (One& t : times) {
    // Skipped without a report, unlike in SetOneTime: here an unset value is the way to leave that
    // time unchanged.
    if (t.value <= kInvalidDT) continue;
    std::string message;
    t.set = DateTimeToFileTime(t.value, zone, t.ft, message);
    if (!t.set) {
      ReportWinFileErr(cb, CodeAddressHere(), win::ERROR_INVALID_TIME, file_name,
                       t.label + message);
    }
    any = any || t.set;
  }
  // One call writes what is left, so the file is not stamped step by step. With create valid,
  // access 0.0 and mod unconvertible, only the creation time is passed; with none usable, the call
  // is left out.
  if (any && !win::SetFileTime(handle, times[0].set ? &times[0].ft : nullptr,
                               times[1].set ? &times[1].ft : nullptr,
                               times[2].set ? &times[2].ft : nullptr)) {
    ReportWinFileErr(cb, CodeAddressHere(), win::GetLastError(), file_name);
  }
}

// Last write or creation: the attribute look-up first, the search as fall-back.
TDateTime GetWriteOrCreation(const std::string& file_name, bool creation,
                             const TWinFileErrCallback& cb, Zone zone) {
  TDateTime value = kInvalidDT;
  win::WIN32_FILE_ATTRIBUTE_DATA data;
  // The trailing delimiter is cut for both look-ups, so a folder may be named with or without it.
  if (win::GetFileAttributesExW(TFilenameUtils::ExcludeTrailingPathDelimiter(TFilenameUtils::WideFilename(file_name)), &data)) {
    value = FromFileTime(creation ? data.ftCreationTime : data.ftLastWriteTime, zone);
  } else {
    TFindingFilesRec rec;
    if (TFindingFiles::FindFirstLegacy(TFilenameUtils::ExcludeTrailingPathDelimiter(file_name), rec, false, true, true)) {
      value = FromFileTime(creation ? rec.Details.CreationTime : rec.Details.LastWriteTime, zone);
      // Only a search that succeeded has something to close, so this stays inside the branch.
      TFindingFiles::FindClose(rec);
    }
  }
  // Catches two cases with one test: both look-ups failed, or one worked but its time converts to
  // 1.0 or less.
  if (value <= kInvalidDT) ReportWinFileErr(cb, CodeAddressHere(), win::GetLastError(), file_name);
  return value;
}

// The last-access look-up shared by the access-time getters.
bool LookUpLastAccess(const std::string& file_name, bool do_not_follow, FILETIME& ft) {
  TFindingFilesRec rec;
  if (!TFindingFiles::FindFirstLegacy(TFilenameUtils::ExcludeTrailingPathDelimiter(file_name), rec, false, do_not_follow,
                                      do_not_follow)) {
    return false;
  }
  // Written only on success. Callers must not read ft after false: GetLastAccess checks the result
  // first, and GetFileLastAccessFT clears it.
  ft = rec.Details.LastAccessTime;
  TFindingFiles::FindClose(rec);
  return true;
}

// Folds the failed look-up and a time of 1.0 or less into one reported result, as
// GetWriteOrCreation does.
TDateTime GetLastAccess(const std::string& file_name, const TWinFileErrCallback& cb,
                        bool do_not_follow, Zone zone) {
  FILETIME ft;
  TDateTime value = kInvalidDT;
  if (LookUpLastAccess(file_name, do_not_follow, ft)) value = FromFileTime(ft, zone);
  if (value <= kInvalidDT) ReportWinFileErr(cb, CodeAddressHere(), win::GetLastError(), file_name);
  return value;
}

// Takes the times and attributes from a single search result, so they describe the entry at one
// moment. attr may be null for callers that want only the dates.
bool GetDetails(const std::string& file_name, TDateTime& mod, TDateTime& create,
                TDateTime& access, DWORD* attr, const TWinFileErrCallback& cb,
                bool do_not_follow, Zone zone) {
  TFindingFilesRec rec;
  if (TFindingFiles::FindFirstLegacy(TFilenameUtils::ExcludeTrailingPathDelimiter(file_name), rec, false, do_not_follow,
                                     do_not_follow)) {
    const TFindingFilesDetails& d = rec.Details;
    mod = FromFileTime(d.LastWriteTime, zone);
    create = FromFileTime(d.CreationTime, zone);
    access = FromFileTime(d.LastAccessTime, zone);
    if (attr) *attr = d.Attr;
    TFindingFiles::FindClose(rec);
    return true;
  }
  // The outputs are overwritten on failure too, so a caller that ignores the result gets "no time"
  // and no attributes, not old values.
  mod = create = access = kInvalidDT;
  if (attr) *attr = 0;
  ReportWinFileErr(cb, CodeAddressHere(), win::GetLastError(), file_name);
  return false;
}

}  // namespace

// ---- Local forms ----

TDateTime TWindowsFS::GetFileAge(const std::string& file_name, const TWinFileErrCallback& cb) {
  // Returns the moment of the last write, not a span of time, despite the name.
  return GetWriteOrCreation(file_name, false, cb, Zone::Local);
}

TDateTime TWindowsFS::GetFileCreation(const std::string& file_name,
                                      const TWinFileErrCallback& cb) {
  return GetWriteOrCreation(file_name, true, cb, Zone::Local);
}

TDateTime TWindowsFS::GetFileLastAccess(const std::string& file_name,
                                        const TWinFileErrCallback& cb, bool do_not_follow) {
  return GetLastAccess(file_name, cb, do_not_follow, Zone::Local);
}

// Hands out the stored FILETIME, so the result is UTC even though it stands among the local forms.
FILETIME TWindowsFS::GetFileLastAccessFT(const std::string& file_name,
                                         const TWinFileErrCallback& cb, bool do_not_follow) {
  FILETIME ft;
  if (!LookUpLastAccess(file_name, do_not_follow, ft)) ft = FILETIME{};
  // All zero is the failure value. The test covers a failed look-up as well as an entry that has
  // no access time.
  if (ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0) {
    ReportWinFileErr(cb, CodeAddressHere(), win::GetLastError(), file_name);
  }
  return ft;
}

bool TWindowsFS::GetFileDetails(const std::string& file_name, TDateTime& mod, TDateTime& create,
                                TDateTime& access, DWORD& attr, const TWinFileErrCallback& cb,
                                bool do_not_follow) {
  return GetDetails(file_name, mod, create, access, &attr, cb, do_not_follow, Zone::Local);
}

// The null attribute pointer is what sets this apart from GetFileDetails.
bool TWindowsFS::GetFileDates(const std::string& file_name, TDateTime& mod, TDateTime& create,
                              TDateTime& access, const TWinFileErrCallback& cb,
                              bool do_not_follow) {
  return GetDetails(file_name, mod, create, access, nullptr, cb, do_not_follow, Zone::Local);
}

// A local time inside the hour skipped by a clock change fails here with ERROR_INVALID_TIME;
// SetFileAgeUTC has no such gap.
DWORD TWindowsFS::SetFileAge(const std::string& file_name, TDateTime last_mod,
                             const TWinFileErrCallback& cb, bool do_not_follow) {
  return SetOneTime(file_name, last_mod, Slot::LastWrite, cb, do_not_follow, Zone::Local);
}

DWORD TWindowsFS::SetFileCreation(const std::string& file_name, TDateTime creation,
                                  const TWinFileErrCallback& cb, bool do_not_follow) {
  return SetOneTime(file_name, creation, Slot::Creation, cb, do_not_follow, Zone::Local);
}

DWORD TWindowsFS::SetFileLastAccess(const std::string& file_name, TDateTime last_access,
                                    const TWinFileErrCallback& cb, bool do_not_follow) {
  return SetOneTime(file_name, last_access, Slot::LastAccess, cb, do_not_follow, Zone::Local);
}

void TWindowsFS::SetFileDates(const std::string& file_name, TDateTime mod, TDateTime create,
                              TDateTime access, const TWinFileErrCallback& cb,
                              bool do_not_follow) {
  SetThreeTimes(file_name, mod, create, access, cb, do_not_follow, Zone::Local);
}

// Copies the raw FILETIMEs from handle to handle, so neither rounding nor a clock change can alter
// them. The three outputs are for the caller's information and stay at 1.0 unless both the read
// and the write succeed.
DWORD TWindowsFS::CopyFileDates(const std::string& from, const std::string& to, TDateTime& mod,
                                TDateTime& create, TDateTime& access,
                                const TWinFileErrCallback& cb, bool do_not_follow) {
  mod = create = access = kInvalidDT;
  const std::string long_from = TFilenameUtils::WideFilename(from);
  // The source's name alone decides the flags for both opens, so source and target have to be of
  // the same kind, both folders or both files.
  const DWORD flags = OpenFlags(long_from, do_not_follow);
  const DWORD share = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
  win::FileHandle src =
      win::CreateFileW(long_from, win::FILE_READ_ATTRIBUTES, share, win::OPEN_EXISTING, flags);
  if (!src) {
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, from);
    return err;
  }
  win::FileHandle dst =
      win::CreateFileW(TFilenameUtils::WideFilename(to), win::FILE_WRITE_ATTRIBUTES, share, win::OPEN_EXISTING, flags);
  if (!dst) {
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, to);
    return err;
  }
  FILETIME c, a, w;
  if (!win::GetFileTime(src, &c, &a, &w)) {
    const DWORD err = win::GetLastError();
    // The prefix tells the callback which step failed, as both files were already open by then.
    ReportWinFileErr(cb, CodeAddressHere(), err, "GetFileTime:" + from);
    return err;
  }
  if (!win::SetFileTime(dst, &c, &a, &w)) {
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, "SetFileTime:" + to);
    return err;
  }
  // Conversion comes last and touches only the outputs: the target already has the exact UTC
  // times.
  create = FromFileTime(c, Zone::Local);
  mod = FromFileTime(w, Zone::Local);
  access = FromFileTime(a, Zone::Local);
  return 0;
}

// ---- UTC forms ----

TDateTime TWindowsFS::GetFileAgeUTC(const std::string& file_name, const TWinFileErrCallback& cb) {
  // The UTC forms run through the same helpers as the local ones and differ only in the zone, so a
  // change to a helper affects both sets.
  return GetWriteOrCreation(file_name, false, cb, Zone::Utc);
}

TDateTime TWindowsFS::GetFileCreationUTC(const std::string& file_name,
                                         const TWinFileErrCallback& cb) {
  return GetWriteOrCreation(file_name, true, cb, Zone::Utc);
}

TDateTime TWindowsFS::GetFileLastAccessUTC(const std::string& file_name,
                                           const TWinFileErrCallback& cb, bool do_not_follow) {
  return GetLastAccess(file_name, cb, do_not_follow, Zone::Utc);
}

bool TWindowsFS::GetFileDetailsUTC(const std::string& file_name, TDateTime& mod,
                                   TDateTime& create, TDateTime& access, DWORD& attr,
                                   const TWinFileErrCallback& cb, bool do_not_follow) {
  return GetDetails(file_name, mod, create, access, &attr, cb, do_not_follow, Zone::Utc);
}

bool TWindowsFS::GetFileDatesUTC(const std::string& file_name, TDateTime& mod,
                                 TDateTime& create, TDateTime& access,
                                 const TWinFileErrCallback& cb, bool do_not_follow) {
  return GetDetails(file_name, mod, create, access, nullptr, cb, do_not_follow, Zone::Utc);
}

// Skips the zone look-up altogether, so a value read with GetFileAgeUTC can be written back
// unchanged in meaning, even within a repeated hour.
DWORD TWindowsFS::SetFileAgeUTC(const std::string& file_name, TDateTime last_mod,
                                const TWinFileErrCallback& cb, bool do_not_follow) {
  return SetOneTime(file_name, last_mod, Slot::LastWrite, cb, do_not_follow, Zone::Utc);
}

DWORD TWindowsFS::SetFileCreationUTC(const std::string& file_name, TDateTime creation,
                                     const TWinFileErrCallback& cb, bool do_not_follow) {
  return SetOneTime(file_name, creation, Slot::Creation, cb, do_not_follow, Zone::Utc);
}

DWORD TWindowsFS::SetFileLastAccessUTC(const std::string& file_name, TDateTime last_access,
                                       const TWinFileErrCallback& cb, bool do_not_follow) {
  return SetOneTime(file_name, last_access, Slot::LastAccess, cb, do_not_follow, Zone::Utc);
}

// Values at or below 1.0 leave their time untouched, just as in SetFileDates.
void TWindowsFS::SetFileDatesUTC(const std::string& file_name, TDateTime mod, TDateTime create,
                                 TDateTime access, const TWinFileErrCallback& cb,
                                 bool do_not_follow) {
  SetThreeTimes(file_name, mod, create, access, cb, do_not_follow, Zone::Utc);
}

}  // namespace twp
