// TAppSrvFunctions: the remote file operations for listing, attributes, dates,
// security, files and folders.
//
// Every path has passed MakeFilename: it is a long path inside the sandbox.
// Failures of the file-system layer are answered as exception values whose
// text the operation sets itself (no class name); only what escapes an
// operation gets the handler's "message (ClassName)" form.
#include "server/FuncInterface.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "foundation/DateTimeUtils.h"
#include "foundation/FSSecurity.h"
#include "foundation/FileAttrs.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WinVSS.h"
#include "foundation/WindowsFS.h"
#include "platform/rtc/RtcCodec.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/NativeFs.h"
#include "platform/win/PathMapper.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinFind.h"
#include "server/SafeFileList.h"

namespace twp {

namespace rtc = platform::rtc;
namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

// The attribute set of the root of all drives: hidden, system, directory.
constexpr std::int64_t kRootAttrs = 22;
// What a listing answers for a folder that does not exist.
constexpr std::int32_t kFolderMissing = 1;
constexpr TDateTime kNoDate = 1.0;

// The answer an operation gives itself for a failure: the text alone.
void AnswerError(rtc::TRtcValue& aResult, const std::string& aText) {
  aResult.setNull();
  aResult.setException(aText);
}

// True for the root of all drives ("\" once the long-path prefix is off).
bool IsRootOfAllDrives(const std::string& aPath) {
  return TFilenameUtils::UnWideFilename(aPath, false) == "\\";
}

// `aFolder` with a trailing backslash.
std::string WithTrailingBackslash(const std::string& aFolder) {
  return !aFolder.empty() && aFolder.back() == '\\' ? aFolder : aFolder + '\\';
}

// What a listing's answer holds in memory, taken from the answer's charge
// before it is made: a huge folder's answer counts like any other, and so
// does the code it is to be sent as, so that a listing there is no room for
// is refused while it is built rather than once it is done.
//
// The counts follow what the values really hold (the heap's chunks behind
// each record, field array and text) and what their code takes (the codec's
// own bound): counted short, the budget would not bound the memory; counted
// long, it would refuse listings it has room for.
class TListingMemory {
 public:
  // `aSecurity`: the entries carry a security field.
  TListingMemory(rtc::TRtcAnswerMemory& aMemory, bool aSecurity)
      : FMemory(aMemory), FEntryValues(EntryValues(aSecurity ? 8 : 7)), FEntryCode(EntryCode(aSecurity)) {}

  // Counts one entry about to be made for `aName`, its name included (its
  // other texts are counted apart); raises when there is no room for it.
  void CountEntry(const std::string& aName) {
    Count(FEntryValues, FEntryCode);
    CountText(2 * aName.size());  // held as UTF-16: at most two bytes per byte of UTF-8
  }
  // Counts a text of `aBytes` bytes (as the value holds it) about to be set
  // in an entry.
  void CountText(std::size_t aBytes) {
    static const std::size_t in_place = std::string().capacity();
    if (aBytes == 0) return;
    Count(aBytes > in_place ? HeapBytes(aBytes + 1) : 0, Digits(aBytes) + 3 + aBytes);
  }

 private:
  // Taken a slice ahead, so that not every entry goes to the budget.
  static constexpr std::uint64_t kSlice = 256 * 1024;
  // The code around the entries: the array's own, and what the module adds
  // to an answer (its control key and closing bytes).
  static constexpr std::uint64_t kFraming = 128;

  // What an allocation of `n` bytes takes of the heap: the allocator's
  // header and its rounding to 16 bytes, 32 at least.
  static constexpr std::uint64_t HeapBytes(std::uint64_t n) {
    return std::max<std::uint64_t>(32, (n + 8 + 15) & ~std::uint64_t{15});
  }
  static std::uint64_t Digits(std::uint64_t n) {
    std::uint64_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
  }
  // An entry's values without its texts: its slot in the array (which grows
  // by doubling, so up to two slots), its record and the record's fields (a
  // name and a value each).
  static std::uint64_t EntryValues(std::size_t aFields) {
    return 2 * sizeof(rtc::TRtcValue) + HeapBytes(sizeof(rtc::TRtcRecord)) +
           HeapBytes(aFields * (sizeof(std::string) + sizeof(rtc::TRtcValue)));
  }
  // The code of an entry whose texts are empty, at its longest: the codec
  // counts times at their longest, and these numbers are the longest there are.
  static std::uint64_t EntryCode(bool aSecurity) {
    const auto measure = [](bool security) {
      rtc::TRtcValue entry;
      rtc::TRtcRecord& record = entry.newRecord();
      if (security) record.setWideString("ntfserror", "");
      record.setWideString("name", "");
      for (const char* number : {"size", "attr"}) record.setLargeInt(number, INT64_MIN);
      for (const char* time : {"mod", "create", "access"}) record.setDateTime(time, kNoDate);
      record.setWideString("link", "");
      return static_cast<std::uint64_t>(rtc::RtcCodeSizeBound(entry));
    };
    static const std::uint64_t without = measure(false);
    static const std::uint64_t with = measure(true);
    return aSecurity ? with : without;
  }

  void Count(std::uint64_t aValues, std::uint64_t aCode) {
    FValues += aValues;
    FCode += aCode;
    if (FValues > FValuesTaken) {
      const std::uint64_t slice = std::max(kSlice, FValues - FValuesTaken);
      TakeAnswerMemory(FMemory, slice);
      FValuesTaken += slice;
    }
    if (FCode > FCodeTaken) {
      const std::uint64_t slice = std::max(kSlice, FCode - FCodeTaken);
      TakeAnswerCodeMemory(FMemory, slice);
      FCodeTaken += slice;
    }
  }

  rtc::TRtcAnswerMemory& FMemory;
  const std::uint64_t FEntryValues;  // what an entry's values hold, its texts apart
  const std::uint64_t FEntryCode;    // what an entry's code takes, its texts apart
  std::uint64_t FValues = 0;         // what the values made so far hold
  std::uint64_t FValuesTaken = 0;    // taken for them; never below FValues
  std::uint64_t FCode = kFraming;    // what their code takes
  std::uint64_t FCodeTaken = 0;      // taken ahead for it; never below FCode
};

// Writes "ntfs" (the SDDL text) or "ntfserror" (why it could not be read)
// for `aName` into a listing entry; nothing without a security type.
void AddEntrySecurity(rtc::TRtcRecord& aEntry, const std::string& aName, std::int32_t aNTFSSecType,
                      TListingMemory* aMemory = nullptr) {
  if (aNTFSSecType <= 0) return;
  std::string sddl;
  const std::string error = TFSSecurity::GetNTFSSecurity(aName, aNTFSSecType, sddl);
  // The SDDL text is held as it is, the error as UTF-16.
  if (aMemory != nullptr) aMemory->CountText(error.empty() ? sddl.size() : 2 * error.size());
  if (error.empty()) {
    aEntry.setString("ntfs", sddl);
  } else {
    aEntry.setWideString("ntfserror", error);
  }
}

// The link target of an entry that carries the reparse-point bit; empty when
// it has none or the target cannot be named.
std::string LinkTarget(const std::string& aName) {
  std::string ignored;
  return TWindowsFS::WhereJunctionPoint(aName, ignored, nullptr);
}

// One entry per drive letter; free space and attributes of each root.
void ListDrives(std::int32_t aNTFSSecType, rtc::TRtcValue& aResult) {
  const std::string letters = TWindowsFS::Drives();
  rtc::TRtcArray& entries = aResult.newArray();
  entries.Reserve(letters.size());
  for (const char letter : letters) {
    const std::string root = std::string(1, letter) + ":\\";
    rtc::TRtcRecord& entry = entries.Add().newRecord();
    entry.setWideString("name", std::string(1, letter));
    win::DWORD ignored = 0;
    const std::int64_t free_bytes = TWindowsFS::DiskFreeBytes(root, ignored);
    entry.setLargeInt("size", free_bytes < 0 ? 0 : free_bytes);
    entry.setLargeInt("attr", WinAttrsToAttrs(TWindowsFS::GetFileAttr(root, nullptr)));
    entry.setDateTime("mod", kNoDate);
    entry.setDateTime("create", kNoDate);
    entry.setDateTime("access", kNoDate);
    AddEntrySecurity(entry, TFilenameUtils::WideFilename(root), aNTFSSecType);
  }
}

// False when a sandbox is set and `aName` lies outside it. Names a client
// gives are checked before they get here; this checks the one name a
// listing makes up itself, the parent behind "..", which at the sandbox's own
// folder lies outside.
bool InsideSandbox(const std::string& aName) {
  if (win::GetSandboxRoot().empty()) return true;
  win::MappedName mapped;
  return win::MapWindowsName(aName, mapped) && win::IsUnderSandbox(mapped.native);
}

// One entry per directory entry of `aFolder` (ending with "\"), "." and ".."
// included, in the order the search gives them.
void ListFolder(const std::string& aFolder, std::int32_t aNTFSSecType, TListingMemory& aMemory,
                rtc::TRtcValue& aResult) {
  win::WIN32_FIND_DATAW found;
  win::FindHandle search = win::FindFirstFileW(aFolder + "*.*", &found);
  if (!search) {
    const win::DWORD code = win::GetLastError();
    AnswerError(aResult, "Scan failed on [" + aFolder + "] with error code " + std::to_string(code));
    return;
  }
  rtc::TRtcArray& entries = aResult.newArray();
  do {
    aMemory.CountEntry(found.cFileName);
    rtc::TRtcRecord& entry = entries.Add().newRecord();
    entry.Reserve(aNTFSSecType > 0 ? 8 : 7);  // the fields below, security included
    const bool self = found.cFileName == ".";
    // The names below never hold "." or ".." as a component: "." is the
    // folder itself and ".." its parent.
    const bool parent = found.cFileName == "..";
    const auto full = [&] {
      return self ? aFolder : parent ? TFilenameUtils::ExtractParentDirectory(aFolder) : aFolder + found.cFileName;
    };
    const bool reachable = !parent || InsideSandbox(full());
    if (aNTFSSecType > 0 && reachable) {
      AddEntrySecurity(entry, full(), aNTFSSecType, &aMemory);
    } else if (aNTFSSecType > 0) {
      const std::string denied = SystemMessage(win::ERROR_ACCESS_DENIED);
      aMemory.CountText(2 * denied.size());
      entry.setWideString("ntfserror", denied);
    }
    // Each name below is new to the record: appended without a look-up.
    entry.AppendUnchecked("name").setWideString(found.cFileName);
    entry.AppendUnchecked("size").setLargeInt(win::FileSizeOf(found.nFileSizeHigh, found.nFileSizeLow));
    entry.AppendUnchecked("attr").setLargeInt(WinAttrsToListAttrs(found.dwFileAttributes));
    // The search's own UTC times, sent without any time-zone step.
    entry.AppendUnchecked("mod").setDateTime(TDateTimeUtils::FileTimeAsSystem(found.ftLastWriteTime, true, false));
    entry.AppendUnchecked("create").setDateTime(TDateTimeUtils::FileTimeAsSystem(found.ftCreationTime, true, false));
    entry.AppendUnchecked("access").setDateTime(
        TDateTimeUtils::FileTimeAsSystem(found.ftLastAccessTime, true, false));
    const bool reparse = self ? (GetFolderAttrs(aFolder) & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0
                              : (found.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const std::string link = reparse && reachable ? LinkTarget(full()) : std::string();
    aMemory.CountText(2 * link.size());
    entry.AppendUnchecked("link").setWideString(link);
  } while (win::FindNextFileW(search, &found));
  win::FindClose(search);
}

// Runs `aWork`; an exception it raises becomes the answer with its message.
template <typename Work>
void AnsweringExceptions(rtc::TRtcValue& aResult, Work&& aWork) {
  try {
    aWork();
  } catch (const rtl::Exception& e) {
    AnswerError(aResult, e.Message());
  } catch (const std::exception& e) {
    AnswerError(aResult, e.what());
  }
}

// The three times of a file or folder as the record "mod", "create",
// "access" in UTC; the answer stays null when they cannot be read.
void AnswerDates(const std::string& aName, rtc::TRtcValue& aResult) {
  TDateTime mod = kNoDate;
  TDateTime create = kNoDate;
  TDateTime access = kNoDate;
  win::DWORD attr = 0;
  // The layer keeps times in UTC: no detour through local time, which the
  // hour repeated when daylight time ends would make ambiguous.
  if (!TWindowsFS::GetFileDetailsUTC(aName, mod, create, access, attr, nullptr, false)) return;
  rtc::TRtcRecord& record = aResult.newRecord();
  record.setDateTime("mod", mod);
  record.setDateTime("create", create);
  record.setDateTime("access", access);
}

// True when `aName` exists and, a link followed to what it leads to, is a
// folder (`aFolder`) or a file (not `aFolder`). A link whose target is gone
// or out of reach is neither.
bool ExistsAs(const std::string& aName, bool aFolder) {
  win::DWORD attrs = win::GetFileAttributesW(aName);
  if (attrs == win::INVALID_FILE_ATTRIBUTES) return false;
  if (attrs & win::FILE_ATTRIBUTE_REPARSE_POINT) {
    win::FileHandle target =
        win::CreateFileW(aName, win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                         win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
    win::BY_HANDLE_FILE_INFORMATION info;
    if (!target || !win::GetFileInformationByHandle(target, &info)) return false;
    attrs = info.dwFileAttributes;
  }
  return ((attrs & win::FILE_ATTRIBUTE_DIRECTORY) != 0) == aFolder;
}

// Sets up to three times (UTC) of `aName`, recording each failure under its
// flag; a folder's name ends with a backslash. The layer keeps times in UTC,
// so a UTC time is set as it is: every UTC instant has a file time, also
// those that fall in a local hour skipped when daylight time begins.
void SetTimesUTC(const std::string& aName, TDateTime aMod, TDateTime aCreate, TDateTime aAccess,
                 TIOResultDetails& aDetails) {
  using TSetter = win::DWORD (*)(const std::string&, TDateTime, const TWinFileErrCallback&, bool);
  const struct {
    TDateTime value;
    std::int32_t flag;
    TSetter set;
  } steps[] = {
      {aMod, TIOResultDetails::kDateModified, &TWindowsFS::SetFileAgeUTC},
      {aCreate, TIOResultDetails::kDateCreated, &TWindowsFS::SetFileCreationUTC},
      {aAccess, TIOResultDetails::kDateAccessed, &TWindowsFS::SetFileLastAccessUTC},
  };
  for (const auto& step : steps) {
    if (!(step.value > kNoDate)) continue;
    try {
      const win::DWORD error = step.set(aName, step.value, nullptr, false);
      if (error != 0) aDetails.SetError(step.flag, SystemMessage(error));
    } catch (const rtl::Exception& e) {
      aDetails.SetError(step.flag, e.Message());
    }
  }
}

}  // namespace

// ---- listing ----------------------------------------------------------------

void TAppSrvFunctions::List(const std::string& aPath, std::int32_t aNTFSSecType, TRtcAnswerMemory& aMemory,
                            TRtcValue& aResult) {
  const std::string bare = TFilenameUtils::UnWideFilename(aPath, false);
  if (bare.empty() || bare == "\\") {
    ListDrives(aNTFSSecType, aResult);
    return;
  }
  if (TWindowsFS::DirectoryExists(aPath, nullptr)) {
    TListingMemory memory(aMemory, aNTFSSecType > 0);
    ListFolder(WithTrailingBackslash(aPath), aNTFSSecType, memory, aResult);
    return;
  }
  if (win::Utf16Length(bare) > 2 && bare[1] == ':') {
    bool no_disk = false;
    if (!TWindowsFS::DriveExists(static_cast<unsigned char>(bare[0]), no_disk, nullptr) || no_disk) {
      AnswerError(aResult, "Drive does not exist or does not contain any media");
      return;
    }
  }
  aResult.setInteger(kFolderMissing);
}

void TAppSrvFunctions::ListEx(const std::string& aPath, std::int32_t aNTFSSecType,
                              EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser,
                              TRtcAnswerMemory& aMemory, TRtcValue& aResult) {
  const std::string bare = TFilenameUtils::UnWideFilename(aPath, false);
  if (bare.empty() || bare == "\\" || aShadowCopyMode != ESC_Always) {
    List(aPath, aNTFSSecType, aMemory, aResult);
    return;
  }
  const std::string volume = TFilenameUtils::DrivePart(bare) + "\\";
  TVSSManager& shadows = VSSManager();
  std::string error;
  const EVSSState state = shadows.GetShadowVolumeState(volume, aSessionUser, error);
  if (state == EVSS_Created) {
    const std::string moved =
        TFilenameUtils::ChangeFilenameDrive(shadows.GetShadowVolumeID(volume, aSessionUser), aPath);
    shadows.SetVolumeUseTime(volume, aSessionUser);
    List(moved, aNTFSSecType, aMemory, aResult);
    return;
  }
  rtc::TRtcRecord& answer = aResult.newRecord();
  if (state == EVSS_Error) {
    answer.setBoolean("waitforVSS", false);
    answer.setWideString("vssError", error);
    return;
  }
  if (state == EVSS_NA && error.empty()) shadows.CreateSingle(volume, aSessionUser);
  answer.setBoolean("waitforVSS", true);
}

// ---- attributes -------------------------------------------------------------

void TAppSrvFunctions::GetAttrs(const std::string& aFilename, TRtcValue& aResult) {
  aResult.setLargeInt(GetFileAttrs(aFilename));
}

void TAppSrvFunctions::GetDirAttrs(const std::string& aPath, TRtcValue& aResult) {
  aResult.setLargeInt(IsRootOfAllDrives(aPath) ? kRootAttrs : GetFolderAttrs(aPath));
}

// The set goes to the layer as it is: -1, which would mean every bit, is
// refused there as an invalid parameter.
void TAppSrvFunctions::SetAttrs(const std::string& aFilename, std::int64_t aAttrs, TRtcValue& aResult) {
  const std::string error = SetFileAttrs(aFilename, aAttrs);
  if (!error.empty()) AnswerError(aResult, error);
}

void TAppSrvFunctions::SetDirAttrs(const std::string& aPath, std::int64_t aAttrs, TRtcValue& aResult) {
  const std::string error = SetFolderAttrs(aPath, aAttrs);
  if (!error.empty()) AnswerError(aResult, error);
}

// ---- dates ------------------------------------------------------------------

void TAppSrvFunctions::GetDates(const std::string& aFilename, TRtcValue& aResult) {
  AnswerDates(aFilename, aResult);
}

void TAppSrvFunctions::GetDirDates(const std::string& aPath, TRtcValue& aResult) {
  AnswerDates(aPath, aResult);
}

void TAppSrvFunctions::SetDates(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                                TDateTime aAccess, TRtcValue& aResult) {
  TIOResultDetails details;
  details.Clear();
  SetFileDatesUTC(aFilename, aMod, aCreate, aAccess, details);
  details.ToRecord(aResult.newRecord());
}

void TAppSrvFunctions::SetDirDates(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                                   TDateTime aAccess, TRtcValue& aResult) {
  TIOResultDetails details;
  details.Clear();
  SetDirDatesUTC(aPath, aMod, aCreate, aAccess, details);
  details.ToRecord(aResult.newRecord());
}

void TAppSrvFunctions::SetFileDatesUTC(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                                       TDateTime aAccess, TIOResultDetails& aDetails) {
  // A read-only file cannot take new times: its bit is cleared meanwhile and
  // put back whatever happens.
  struct TRestoreReadOnly {
    const std::string& name;
    bool cleared;
    ~TRestoreReadOnly() {
      if (cleared) TFilenameUtils::AddReadOnly(name);
    }
  } restore{aFilename, TFilenameUtils::RemoveReadOnly(aFilename)};
  SetTimesUTC(aFilename, aMod, aCreate, aAccess, aDetails);
}

void TAppSrvFunctions::SetDirDatesUTC(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                                      TDateTime aAccess, TIOResultDetails& aDetails) {
  SetTimesUTC(WithTrailingBackslash(aPath), aMod, aCreate, aAccess, aDetails);
}

// ---- security ---------------------------------------------------------------

void TAppSrvFunctions::GetNTFSSecurity(const std::string& aFilenameOrPath, std::int32_t aNTFSSecType,
                                       TRtcValue& aResult) {
  if (aNTFSSecType <= 0) {
    aResult.setString("");
    return;
  }
  std::string sddl;
  const std::string error = TFSSecurity::GetNTFSSecurity(aFilenameOrPath, aNTFSSecType, sddl);
  if (!error.empty()) {
    AnswerError(aResult, error);
    return;
  }
  aResult.setString(sddl);
}

void TAppSrvFunctions::SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity,
                                       std::int32_t aNTFSSecType, TRtcValue& aResult) {
  if (aNTFSSecurity.empty() || aNTFSSecType <= 0) return;
  const std::string error = TFSSecurity::SetNTFSSecurity(aFilenameOrPath, aNTFSSecType, aNTFSSecurity);
  if (!error.empty()) AnswerError(aResult, error);
}

// ---- files and folders ------------------------------------------------------

void TAppSrvFunctions::Delete(const std::string& aFilename, TRtcValue& aResult) {
  const std::string error = DeleteFileWithMessage(aFilename);
  if (!error.empty()) {
    AnswerError(aResult, error);
    return;
  }
  // A deleted safe copy must not be deleted again when the server stops.
  RemoveSafeFile(aFilename);
}

void TAppSrvFunctions::Rename(const std::string& aOldFilename, const std::string& aNewFilename,
                              TRtcValue& aResult) {
  const std::string error = RenameFileWithMessage(aOldFilename, aNewFilename);
  if (!error.empty()) {
    AnswerError(aResult, error);
    return;
  }
  // A safe copy moved to another name is no longer the service's to delete.
  RemoveSafeFile(aOldFilename);
}

void TAppSrvFunctions::MakeDir(const std::string& aPath, TDateTime aMod, TDateTime aCreate, TDateTime aAccess,
                               std::int64_t aAttrs, const std::string& aNTFSSecurity, std::int32_t aNTFSSecType,
                               TRtcValue& aResult) {
  if (TWindowsFS::ForceDirectories(TFilenameUtils::UnWideFilename(aPath, false), false, nullptr) != 0) {
    AnswerError(aResult, "Could not create directory: " + aPath);
    return;
  }
  TIOResultDetails details;
  details.Clear();
  if (aAttrs >= 0) {
    const std::string error = SetFolderAttrs(aPath, aAttrs);
    if (!error.empty()) details.SetError(TIOResultDetails::kSetAttrib, error);
  }
  SetDirDatesUTC(aPath, aMod, aCreate, aAccess, details);
  if (!aNTFSSecurity.empty() && aNTFSSecType > 0) {
    const std::string error = TFSSecurity::SetNTFSSecurity(aPath, aNTFSSecType, aNTFSSecurity);
    if (!error.empty()) details.SetError(TIOResultDetails::kSetNTFS, error);
  }
  details.ToRecord(aResult.newRecord());
}

void TAppSrvFunctions::RmDir(const std::string& aPath, TRtcValue& aResult) {
  AnsweringExceptions(aResult, [&] {
    if (win::RemoveDirectoryW(aPath)) return;
    const win::DWORD code = win::GetLastError();
    AnswerError(aResult, "Could not delete directory: " + aPath + ", ErrorCode: " + std::to_string(code) + " [" +
                             SystemMessage(code) + "]");
  });
}

void TAppSrvFunctions::MoveDir(const std::string& aOldPath, const std::string& aNewPath, TRtcValue& aResult) {
  const win::DWORD code = TWindowsFS::RenameFile(aOldPath, aNewPath, nullptr);
  if (code != 0) {
    AnswerError(aResult, "Rename failed with error code " + std::to_string(code) + ": " + SystemMessage(code));
  }
}

void TAppSrvFunctions::FileExists(const std::string& aFilename, TRtcValue& aResult) {
  AnsweringExceptions(aResult, [&] { aResult.setBoolean(ExistsAs(aFilename, false)); });
}

void TAppSrvFunctions::DirExists(const std::string& aPath, TRtcValue& aResult) {
  AnsweringExceptions(aResult, [&] { aResult.setBoolean(IsRootOfAllDrives(aPath) || ExistsAs(aPath, true)); });
}

}  // namespace twp
