/*
 * Enumerates files, folders or volumes by name or pattern, delivering one entry at a time into a
 * record the caller keeps. A first call resets that record and then picks its source: a read-ahead
 * finder, a list of volume names, or a platform search handle. The record remembers the choice,
 * and FindNext tests for the three in that order. Raw find records pass through FillDetails, which
 * classifies links and, where following is allowed, replaces the link's own data with its
 * target's. Read LastError before calling FindClose, because closing resets it to 0.
 */
#include "foundation/FindingFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "foundation/WindowsFS.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFSNames.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/PathMapper.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFiles.h"

namespace twp {

namespace win = platform::win;
using namespace fsnames;

namespace {

// Counts calls, not pauses: five calls have at most four pauses between them, 250, 500, 750 and
// 1000 ms, so a search that keeps asking for a retry gives up after about 2.5 s of waiting.
constexpr int kMaxAttempts = 5;
constexpr std::uint32_t kRetryStepMs = 250;

const char* const kAllVolumesBase = "\\\\?\\";
const char* const kAllVolumesPattern = "\\\\?\\*.*";

// Releases whatever source the record still holds, so a record can be reused without closing it
// first. Of Details only LastError is cleared; the other fields keep the previous entry until a
// new one is filled in.
void ResetRecord(TFindingFilesRec& rec, const std::string& filename, bool no_follow_files,
                 bool no_follow_dirs) {
  rec.PFind.reset();
  if (rec.SearchHandle) win::FindClose(rec.SearchHandle);
  rec.SearchHandle = win::FindHandle();
  rec.FindFirstBase = filename;
  rec.Details.LastError = 0;
  rec.FDoNotFollowFileSymLinks = no_follow_files;
  rec.FDoNotFollowDirLinks = no_follow_dirs;
  rec.FDrives.reset();
  rec.FCurrentDrive = -1;
}

void Pause(const TFindingFilesRec& rec, int attempts_made) {
  const std::uint32_t ms = kRetryStepMs * static_cast<std::uint32_t>(attempts_made);
  if (rec.Sleeper) {
    rec.Sleeper(ms);
  } else {
    FindSleep(ms);
  }
}

// Translates the lookup's result for a file. follow is only ever lowered here, so a refusal
// decided earlier by the caller stands. A kind that makes no sense for a file link falls out of
// the switch and is reported as an absolute link with an unknown target.
TFSLinkType FileLinkType(TWinFSLinkType kind, bool& follow, std::string& link_to) {
  switch (kind) {
    case EWFSLT_RelativeSym: return EFSLT_RelativeSymLink;
    case EWFSLT_AbsoluteSym: return EFSLT_AbsoluteSymLink;
    case EWFSLT_Cloud: follow = false; return EFSLT_PlaceHolder;
    case EWFSLT_Unknown: follow = false; return EFSLT_None;
    case EWFSLT_None:
    case EWFSLT_JunctionPoint:
      break;
  }
  follow = false;
  link_to = "\"";
  return EFSLT_AbsoluteSymLink;
}

// Works like FileLinkType, except that a junction is a normal result for a folder. When the lookup
// finds no link kind, the reparse tag still tells a mount point from a symbolic link, so the type
// is kept although the target is unknown.
TFSLinkType DirLinkType(TWinFSLinkType kind, DWORD tag, bool& follow, std::string& link_to) {
  switch (kind) {
    case EWFSLT_JunctionPoint: return EFSLT_JunctionPoint;
    case EWFSLT_RelativeSym: return EFSLT_RelativeSymLink;
    case EWFSLT_AbsoluteSym: return EFSLT_AbsoluteSymLink;
    case EWFSLT_Cloud: follow = false; return EFSLT_PlaceHolder;
    case EWFSLT_Unknown: follow = false; return EFSLT_None;
    case EWFSLT_None: break;
  }
  follow = false;
  link_to = "\"";
  return tag == win::IO_REPARSE_TAG_MOUNT_POINT ? EFSLT_JunctionPoint : EFSLT_AbsoluteSymLink;
}

void FillFromFindData(TFindingFilesDetails& d, const win::WIN32_FIND_DATAW& fd, bool placeholder) {
  d.Attr = fd.dwFileAttributes;
  // A placeholder is presented as an ordinary file or folder: the reparse and sparse bits are
  // removed, so attributes 0x620 become 0x20, and only LinkType tells what it is.
  if (placeholder && d.LinkType == EFSLT_None) {
    d.LinkType = EFSLT_PlaceHolder;
    d.Attr &= ~(win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_SPARSE_FILE);
  }
  d.Size = win::FileSizeOf(fd.nFileSizeHigh, fd.nFileSizeLow);
  d.Name = fd.cFileName;
  d.LastWriteTime = fd.ftLastWriteTime;
  d.CreationTime = fd.ftCreationTime;
  d.LastAccessTime = fd.ftLastAccessTime;
  d.LastError = 0;
}

// Opens a followed link's target and takes its data; false when it cannot.
bool FillFromTarget(TFindingFilesDetails& d, const std::string& full_name, bool is_dir,
                    const win::WIN32_FIND_DATAW& fd) {
  // Opened without the open-reparse-point flag, so the system goes through the link to its target.
  // Only attribute access is requested, and a folder cannot be opened this way without backup
  // semantics.
  win::FileHandle target = win::CreateFileW(
      full_name, win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ, win::OPEN_EXISTING,
      is_dir ? win::FILE_FLAG_BACKUP_SEMANTICS : win::FILE_ATTRIBUTE_NORMAL);
  if (!target) return false;
  win::BY_HANDLE_FILE_INFORMATION info;
  // Both failure exits come before d is written, so the caller can still fill it from the find
  // record.
  if (!win::GetFileInformationByHandle(target, &info)) return false;
  // The target folder's own attributes don't show that it was reached through a link, so the
  // reparse bit is put back: 0x10 becomes 0x410. For a file the target's attributes are taken
  // unchanged.
  d.Attr = info.dwFileAttributes | (is_dir ? win::FILE_ATTRIBUTE_REPARSE_POINT : 0);
  d.Size = win::FileSizeOf(info.nFileSizeHigh, info.nFileSizeLow);
  d.LastWriteTime = info.ftLastWriteTime;
  d.CreationTime = info.ftCreationTime;
  d.LastAccessTime = info.ftLastAccessTime;
  // The name stays that of the link, since this is what the folder contains; only the data comes
  // from the target.
  d.Name = fd.cFileName;
  d.LastError = 0;
  target.Close();
  // The access time read through the handle is replaced by one looked up under the resolved path;
  // if no path comes back, the handle's value stays.
  const std::string real = TFilenameUtils::ExcludeTrailingPathDelimiter(TWindowsFS::WhereFileReallyIsEx(full_name, false));
  if (!real.empty()) d.LastAccessTime = TWindowsFS::GetFileLastAccessFT(real, nullptr, true);
  return true;
}

// Fills rec.Details from a find record, resolving a link. Raises when the
// entry has no name.
void FillDetails(TFindingFilesRec& rec, const win::WIN32_FIND_DATAW& fd) {
  TFindingFilesDetails& d = rec.Details;
  const DWORD attrs = fd.dwFileAttributes;
  // Windows stores the reparse tag in this field when the entry has the reparse attribute.
  const DWORD tag = fd.dwReserved0;
  const bool placeholder = TWindowsFS::IsPlaceHolder(attrs, tag);
  // Entries whose content may not be held locally are never opened, as opening is only worthwhile
  // for data at hand.
  bool follow = !(attrs & win::FILE_ATTRIBUTE_OFFLINE) &&
                !(attrs & win::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS) && !placeholder;
  // The record is reused from entry to entry, and neither fill function clears the link fields, so
  // an earlier link would otherwise show on a plain file.
  d.LinkTo.clear();
  d.LinkType = EFSLT_None;
  bool done = false;
  if ((attrs & win::FILE_ATTRIBUTE_REPARSE_POINT) && !placeholder && !fd.cFileName.empty()) {
    // A find record holds a bare name, so the path is rebuilt from the folder of the starting
    // pattern. FindFirstBase must therefore stay unchanged while the search is open.
    const std::string full_name = TFilenameUtils::WideFilename(FolderPart(rec.FindFirstBase)) + fd.cFileName;
    const bool is_dir = (attrs & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
    TWinFSLinkType kind = EWFSLT_None;
    if (!is_dir) {
      d.LinkTo = TWindowsFS::WhereJunctionPointFile(full_name, kind);
      d.LinkType = FileLinkType(kind, follow, d.LinkTo);
      // Applied after the lookup, so LinkTo and LinkType are reported even when following is
      // switched off.
      if (rec.FDoNotFollowFileSymLinks) follow = false;
    } else {
      d.LinkTo = TWindowsFS::WhereJunctionPointDir(full_name, kind);
      d.LinkType = DirLinkType(kind, tag, follow, d.LinkTo);
      if (rec.FDoNotFollowDirLinks) follow = false;
    }
    if (follow) done = FillFromTarget(d, full_name, is_dir, fd);
  }
  // Also the fallback for a link whose target cannot be opened: a broken link is still listed,
  // with its own attributes, size and times.
  if (!done) FillFromFindData(d, fd, placeholder);
  if (d.Name.empty()) {
    // The longest text needs 36 bytes: 5 for punctuation and spaces, 20 for the size, 10 for the
    // attributes and the terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "], %lld, %u", static_cast<long long>(d.Size), d.Attr);
    throw platform::rtl::Exception("FindFirst (" + rec.FindFirstBase +
                                   ") returned an empty filename: [" + fd.cAlternateFileName +
                                   buf);
  }
}

// The volumes of this machine: one per file system behind a mapped drive,
// named by a stable identifier derived from its device number.
DWORD ListVolumes(std::vector<std::string>& names) {
  // Device numbers already listed; two letters mapped to the same file system yield one volume,
  // and letters whose root cannot be examined are skipped.
  std::set<std::uint64_t> seen;
  for (char letter : win::MappedDriveLetters()) {
    const std::string root = win::DriveRootFolder(letter);
    struct stat st{};
    if (root.empty() || ::stat(root.c_str(), &st) != 0) continue;
    const std::uint64_t dev = st.st_dev;
    if (!seen.insert(dev).second) continue;
    char name[64];
    // The upper 32 bits of the device number fill the first group and the lower 32 the last:
    // device 0x801 gives Volume{00000000-0000-0000-0000-000000000801}.
    std::snprintf(name, sizeof name, "Volume{%08x-0000-0000-0000-%012llx}",
                  static_cast<unsigned>(dev >> 32), static_cast<unsigned long long>(dev & 0xFFFFFFFFull));
    names.emplace_back(name);
  }
  return names.empty() ? DWORD{win::ERROR_NO_MORE_FILES} : DWORD{0};
}

// Needs FDrives set and FCurrentDrive within it. Volumes carry no size or times, so these are
// zeroed rather than left from an earlier entry.
void FillVolume(TFindingFilesRec& rec) {
  TFindingFilesDetails& d = rec.Details;
  d.Name = (*rec.FDrives)[static_cast<std::size_t>(rec.FCurrentDrive)];
  d.Attr = win::FILE_ATTRIBUTE_DIRECTORY;
  d.LastWriteTime = d.CreationTime = d.LastAccessTime = FILETIME{};
  d.Size = 0;
  d.LinkTo.clear();
  d.LinkType = EFSLT_None;
  d.LastError = 0;
}

bool StartVolumes(TFindingFilesRec& rec) {
  auto names = std::make_unique<std::vector<std::string>>();
  const DWORD err = ListVolumes(*names);
  if (names->empty()) {
    rec.Details.LastError = err;
    return false;
  }
  // The list is handed over only when it has a name, so a failed start leaves no volume source for
  // FindNext to use.
  rec.FDrives = std::move(names);
  rec.FCurrentDrive = 0;
  FillVolume(rec);
  return true;
}

bool StartSearch(const std::string& filename, TFindingFilesRec& rec, bool extended,
                 DWORD ex_flags) {
  // Compared with the name as given, before WideFilename can alter it.
  if (platform::win::SameTextNoCase(filename, kAllVolumesPattern)) return StartVolumes(rec);
  const std::string long_name = TFilenameUtils::WideFilename(filename);
  for (int attempt = 1;; ++attempt) {
    win::WIN32_FIND_DATAW fd;
    win::FindHandle handle = extended ? win::FindFirstFileExW(long_name, &fd, ex_flags)
                                      : win::FindFirstFileW(long_name, &fd);
    if (handle) {
      rec.SearchHandle = std::move(handle);
      try {
        FillDetails(rec, fd);
        return true;
      } catch (...) {
        // A first entry that cannot be filled ends the search as a plain failure, without a retry
        // and with the handle released. In FindNext the same exception reaches the caller instead.
        win::FindClose(rec.SearchHandle);
        rec.SearchHandle = win::FindHandle();
        rec.Details.LastError = win::ERROR_INVALID_FUNCTION;
        return false;
      }
    }
    // Fetched straight after the failed call, before another system call can overwrite it.
    rec.Details.LastError = win::GetLastError();
    if (rec.Details.LastError != win::ERROR_RETRY || attempt >= kMaxAttempts) return false;
    Pause(rec, attempt);
  }
}

// Hands the search to `finder` and takes its first entry; a finder that has
// none is dropped again.
bool StartParallel(TFindingFilesRec& rec, std::unique_ptr<TParallelFind> finder) {
  rec.PFind = std::move(finder);
  if (rec.PFind->Pop(rec)) return true;
  // With the finder gone and the record freshly reset, a later FindNext finds no source and
  // returns false.
  rec.PFind.reset();
  return false;
}

}  // namespace

void FindSleep(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TFindingFilesRec::TFindingFilesRec() = default;

// Defined here, where TParallelFind is complete; the header declares the record while that class
// is only a name, and unique_ptr cannot delete an incomplete type.
TFindingFilesRec::~TFindingFilesRec() = default;

bool TFindingFiles::FindFirstLegacy(const std::string& filename, TFindingFilesRec& find_data,
                                    bool parallel_find, bool do_not_follow_file_sym_link,
                                    bool do_not_follow_dir_link) {
  ResetRecord(find_data, filename, do_not_follow_file_sym_link, do_not_follow_dir_link);
  if (parallel_find) {
    // The three literals are fast_find off, legacy on and disk_only off, matching the plain search
    // below.
    return StartParallel(find_data, std::make_unique<TParallelFind>(filename, false, true, false,
                                                                    do_not_follow_file_sym_link,
                                                                    do_not_follow_dir_link));
  }
  return StartSearch(filename, find_data, false, 0);
}

bool TFindingFiles::FindFirst(const std::string& filename, TFindingFilesRec& find_data,
                              bool fast_find, bool parallel_find, bool disk_only,
                              bool do_not_follow_file_sym_link, bool do_not_follow_dir_link,
                              bool case_sensitive) {
  // Must precede the choice of source: FindNext asks PFind first, so a finder left from an earlier
  // search would answer for the new one.
  ResetRecord(find_data, filename, do_not_follow_file_sym_link, do_not_follow_dir_link);
  if (parallel_find) {
    return StartParallel(find_data, std::make_unique<TParallelFind>(filename, fast_find, false, disk_only,
                                                                    do_not_follow_file_sym_link,
                                                                    do_not_follow_dir_link));
  }
  DWORD flags = 0;
  if (disk_only) flags |= win::FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY;
  if (case_sensitive) flags |= win::FIND_FIRST_EX_CASE_SENSITIVE;
  if (fast_find) flags |= win::FIND_FIRST_EX_LARGE_FETCH;
  return StartSearch(filename, find_data, true, flags);
}

bool TFindingFiles::FindNext(TFindingFilesRec& find_data) {
  if (find_data.PFind) return find_data.PFind->Pop(find_data);
  if (find_data.FCurrentDrive >= 0 && find_data.FDrives) {
    // The first call delivered index 0. With two volumes this call yields index 1, and the next
    // reaches 2 and ends the list.
    ++find_data.FCurrentDrive;
    if (static_cast<std::size_t>(find_data.FCurrentDrive) < find_data.FDrives->size()) {
      FillVolume(find_data);
      return true;
    }
    // Dropping the list makes further calls fall through to the handle test below, which returns
    // false and leaves LastError at the end-of-list code.
    find_data.FDrives.reset();
    find_data.FCurrentDrive = -1;
    find_data.Details.LastError = win::ERROR_NO_MORE_FILES;
    return false;
  }
  // LastError is not touched, so the reason an earlier call failed remains readable.
  if (!find_data.SearchHandle) return false;
  for (int attempt = 1;; ++attempt) {
    win::WIN32_FIND_DATAW fd;
    if (win::FindNextFileW(find_data.SearchHandle, &fd)) {
      FillDetails(find_data, fd);  // an entry without a name raises to the caller
      return true;
    }
    // The normal end of the folder arrives here as an error code too. The handle stays open until
    // FindClose or the next reset.
    find_data.Details.LastError = win::GetLastError();
    if (find_data.Details.LastError != win::ERROR_RETRY || attempt >= kMaxAttempts) return false;
    Pause(find_data, attempt);
  }
}

void TFindingFiles::FindClose(TFindingFilesRec& find_data) {
  if (find_data.PFind) {
    find_data.PFind.reset();
  } else if (find_data.SearchHandle) {
    win::FindClose(find_data.SearchHandle);
  }
  ResetRecord(find_data, std::string(), false, false);
}

std::string TFindingFiles::AllVolumesBase() { return kAllVolumesBase; }

// Accepts only the root itself; the listing pattern with its trailing *.* gives false.
bool TFindingFiles::IsAllVolumes(const std::string& filename) {
  return platform::win::SameTextNoCase(filename, "\\\\?\\") ||
         platform::win::SameTextNoCase(filename, "\\\\?");
}

}  // namespace twp
