// TWindowsFS: drives, volumes, free space, flushing and compression.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <exception>

#include "foundation/FilenameUtils.h"
#include "foundation/FindingFiles.h"
#include "foundation/WindowsFS.h"
#include "foundation/WindowsFSNames.h"
#include "foundation/WindowsInfo.h"
#include "platform/win/PathMapper.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinVolume.h"

namespace twp {

namespace win = platform::win;

namespace {

constexpr DWORD SEM_FAILCRITICALERRORS = 1;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// Runs a disk query with critical-error boxes switched off and puts the old
// mode back on every path.
class CriticalErrorSwitch {
 public:
  // The in-class initialisers run before this body, so old_ and set_ hold defined values even if
  // the call fails. set_ tells the destructor whether there is a mode to put back.
  CriticalErrorSwitch() { set_ = SetThreadErrorModeEx(SEM_FAILCRITICALERRORS, old_); }
  ~CriticalErrorSwitch() { RestoreThreadErrorMode(set_, old_); }
  // A copy would put the old mode back a second time, perhaps while the original is still in use.
  CriticalErrorSwitch(const CriticalErrorSwitch&) = delete;
  CriticalErrorSwitch& operator=(const CriticalErrorSwitch&) = delete;

 private:
  bool set_ = false;
  DWORD old_ = 0;
};

std::string LetterText(char32_t letter) {
  std::string text;
  win::AppendUtf8(text, letter);
  return text;
}

// An empty name becomes a lone backslash, so callers that need a real drive must check for empty
// first.
std::string WithBackslash(const std::string& name) {
  return !name.empty() && name.back() == '\\' ? name : name + "\\";
}

// The first report of DiskFreeBytes when the caller's share of the free space
// is not the volume's (a quota).
void ReportQuota(const TWinFileErrCallback& cb, const std::string& path, std::uint64_t caller,
                 std::uint64_t total_free) {
  // total_free is still 0 if the query never filled it in, so 0 is passed over like equal figures.
  if (caller == total_free || total_free == 0) return;
  // The fixed text takes 25 characters and each number at most 20, so with the terminator 66 bytes
  // are enough.
  char text[96];
  std::snprintf(text, sizeof text, "Caller free=%" PRId64 ", Total free=%" PRId64,
                static_cast<std::int64_t>(caller), static_cast<std::int64_t>(total_free));
  ReportWinFileErr(cb, CodeAddressHere(), ERROR_NOT_ENOUGH_QUOTA, path, text);
}

// The free bytes of `path`, falling back to its drive when the folder is
// missing or its name invalid. -1 with `err` set on failure; `fell_back` tells
// the fall-back was taken (and `first_err` what made it).
std::int64_t FreeBytes(const std::string& path, DWORD& err, DWORD& first_err, bool& fell_back,
                       std::uint64_t& total_free) {
  fell_back = false;
  first_err = 0;
  std::uint64_t caller = 0;
  // The caller's own share is what gets returned; the volume's total goes out through total_free
  // for ReportQuota to compare.
  if (win::GetDiskFreeSpaceExW(path, &caller, nullptr, &total_free)) {
    err = 0;
    return static_cast<std::int64_t>(caller);
  }
  err = win::GetLastError();
  // Any other error is returned as it is, so that DiskFreeBytes can ask NetworkIsDown about the
  // real cause.
  if (err == win::ERROR_PATH_NOT_FOUND || err == win::ERROR_INVALID_NAME) {
    // Kept apart because err is overwritten below; it later goes into the "Fallback to drive"
    // report.
    first_err = err;
    // The drive itself: "\\?\C:" names its root.
    const std::string drive = TFilenameUtils::WideFilename(TFilenameUtils::DrivePart(path));
    if (!drive.empty() && win::GetDiskFreeSpaceExW(drive, &caller, nullptr, &total_free)) {
      fell_back = true;
      err = 0;
      return static_cast<std::int64_t>(caller);
    }
    err = win::GetLastError();
  }
  return -1;
}

// Changes name as a side effect: a name that none of the first five tests match is left in ASCII
// capitals. "ext4" becomes "EXT4" and gives EFST_Unknown, while "Ntfs" is matched early and keeps
// its spelling.
TFileSystemType TypeFromName(std::string& name, std::int32_t drive_type) {
  if (win::SameTextNoCase(name, "NTFS")) return EFST_NTFS;
  if (win::SameTextNoCase(name, "REFS")) return EFST_ReFS;
  if (win::SameTextNoCase(name, "FAT32")) return EFST_FAT32;
  if (win::SameTextNoCase(name, "FAT")) return EFST_FAT;
  if (win::SameTextNoCase(name, "EXFAT")) return EFST_EXFAT;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Must come before the exact test for "CDFS", which "INCDFS" would not pass. With another drive
  // type such a name ends as EFST_Unknown.
  if (drive_type == 5 && name.find("INCDFS") != std::string::npos) return EFST_UDF;
  if (name.find("UDF") != std::string::npos) return EFST_UDF;
  if (name == "CDFS") return EFST_CDFS;
  return EFST_Unknown;
}

// The root folder GetVolumeInformation asks about for `path`.
std::string VolumeRootOf(const std::string& path) {
  const DWORD attrs = win::GetFileAttributesW(TFilenameUtils::WideFilename(path));
  if (attrs != win::INVALID_FILE_ATTRIBUTES && (attrs & win::FILE_ATTRIBUTE_REPARSE_POINT)) {
    const std::string target = TWindowsFS::WhereFileReallyIsEx(path, true);
    // A link that can't be resolved falls through and is treated like an ordinary path.
    if (!target.empty()) return WithBackslash(target);
  }
  // A file system mounted on a folder inside the drive is a volume of its
  // own, as a volume mounted on a folder is on Windows: its folder is the root.
  const std::string drive = TFilenameUtils::DrivePart(TFilenameUtils::UnWideFilename(path, false));
  const std::string mount_point = win::MountPointOfW(TFilenameUtils::WideFilename(path));
  // Accepts only a mount point deeper than the drive's root. With drive "C:" the length must
  // exceed 3, so "C:\" is passed over and "C:\mnt" gives the root "C:\mnt\". The second test drops
  // mount points that lie on another drive.
  if (!drive.empty() && mount_point.size() > drive.size() + 1 &&
      win::SameTextNoCase(TFilenameUtils::DrivePart(mount_point), drive)) {
    return mount_point + "\\";
  }
  if (TFilenameUtils::IsNetworkShare(path)) return WithBackslash(TFilenameUtils::DrivePart(path));
  std::string root = win::UpperCaseUtf8(TFilenameUtils::DrivePart(path)) + "\\";
  // Just the backslash is left when the path names no drive, so the drive of the current directory
  // is used. If that can't be found either, the root stays "\".
  if (root == "\\") {
    char cwd[4096];
    std::string current;
    if (::getcwd(cwd, sizeof cwd) && win::NativeToWindowsName(cwd, current)) {
      root = win::UpperCaseUtf8(TFilenameUtils::DrivePart(current)) + "\\";
    }
  }
  return root;
}

}  // namespace

// Compares the whole flag word, so one extra or missing bit gives false. The low four bits of this
// word are 7, so such a volume also counts as partial below, not as full.
bool IsNTFSWithFlagWord(const TVolumeInformation& v) {
  return v.FileSystemType == EFST_NTFS && v.FileSystemFlags == 0x08010077;
}

bool IsFullNTFS(const TVolumeInformation& v) {
  return v.FileSystemType == EFST_NTFS && (v.FileSystemFlags & 0xF) == 0xF;
}

// The exact opposite of IsFullNTFS among NTFS volumes; a volume of another type is neither.
bool IsPartialNTFS(const TVolumeInformation& v) {
  return v.FileSystemType == EFST_NTFS && (v.FileSystemFlags & 0xF) != 0xF;
}

bool IsCaseSensitiveVolume(const TVolumeInformation& v) { return (v.FileSystemFlags & 1) != 0; }

std::string TWindowsFS::Drives() {
  CriticalErrorSwitch no_boxes;
  std::string list;
  const DWORD n = win::GetLogicalDriveStringsW(257, list);
  // A result above the size passed in means the list didn't fit, so list can't be relied on.
  if (n == 0 || n > 257) return std::string();
  std::string letters;
  // Each entry is a letter, a colon, a backslash and a null, four characters in all. For C and D,
  // n is 8 and the letters at 0 and 4 give "CD".
  for (std::size_t i = 0; i < n && i < list.size(); i += 4) letters += list[i];
  return letters;
}

// An empty path gives 0 with no report, while a 0 from the system is reported. Type 1, a root that
// doesn't exist, is returned without a report.
std::int32_t TWindowsFS::GetDriveType(const std::string& path, const TWinFileErrCallback& cb) {
  if (path.empty()) return 0;
  const auto type = static_cast<std::int32_t>(win::GetDriveTypeW(TFilenameUtils::WideDirectory(path)));
  if (type == 0) ReportWinFileErr(cb, CodeAddressHere(), 0, path, "Unknown");
  return type;
}

namespace {

// What DriveExists and DriveExistsEx share: the answer for a drive type.
bool DriveTypeExists(std::int32_t type, bool& no_disk, const std::function<bool()>& disk_exists) {
  switch (type) {
    case 2:
    case 5:
      // These types can be present with no medium inside, so the drive exists either way and the
      // disk query just fills in no_disk. For the other types the query isn't run and no_disk
      // keeps the caller's false.
      no_disk = !disk_exists();
      return true;
    case 3:
    case 4:
    case 6:
      return true;
    default:
      return false;
  }
}

}  // namespace

// May return true and still have called cb, because DiskExists reports "No disk" for an empty
// drive. A missing drive can bring two reports, one from GetDriveType and one from here.
bool TWindowsFS::DriveExists(char32_t drive_letter, bool& no_disk, const TWinFileErrCallback& cb) {
  no_disk = false;
  const std::string letter = LetterText(drive_letter);
  if (DriveTypeExists(GetDriveType(letter + ":\\", cb), no_disk,
                      [&] { return DiskExists(drive_letter, cb); })) {
    return true;
  }
  ReportWinFileErr(cb, CodeAddressHere(), 0, letter, "Drive does not exist");
  return false;
}

bool TWindowsFS::DriveExistsEx(const std::string& path, bool& no_disk, const TWinFileErrCallback& cb) {
  no_disk = false;
  // The type is asked of the drive's root alone: "D:\a\b" asks about "D:\". The folders need not
  // exist.
  if (DriveTypeExists(GetDriveType(WithBackslash(TFilenameUtils::DrivePart(path)), cb), no_disk,
                      [&] { return DiskExistsEx(path, cb); })) {
    return true;
  }
  ReportWinFileErr(cb, CodeAddressHere(), 0, path, "Drive does not exist");
  return false;
}

bool TWindowsFS::DiskExists(char32_t drive_letter, const TWinFileErrCallback& cb) {
  const char32_t letter = win::UpperCaseCodePoint(drive_letter);
  if (!TFilenameUtils::IsDriveLetter(letter)) {
    // Reports the letter as it was given; the report further down uses the capital.
    ReportWinFileErr(cb, CodeAddressHere(), 0, LetterText(drive_letter), "Not a valid drive letter");
    return false;
  }
  CriticalErrorSwitch no_boxes;
  std::uint64_t total = 0;
  if (win::GetDiskFreeSpaceExW(LetterText(letter) + ":\\", nullptr, &total, nullptr)) return true;
  ReportWinFileErr(cb, CodeAddressHere(), 0, LetterText(letter), "No disk");
  return false;
}

bool TWindowsFS::DiskExistsEx(const std::string& path, const TWinFileErrCallback& cb) {
  CriticalErrorSwitch no_boxes;
  std::string drive = TFilenameUtils::DrivePart(path);
  // Tries the drive part, then the folder part, then a bare letter: "C" becomes "C:" and is
  // queried as "C:\". If all three fail, no query is made and the report has an empty name.
  if (drive.empty()) drive = fsnames::FolderPart(path);
  // Without the cast a byte above 0x7F would be negative where char is signed, and would widen to
  // a huge code point.
  if (drive.empty() && path.size() == 1 && TFilenameUtils::IsDriveLetter(static_cast<unsigned char>(path[0]))) {
    drive = path + ":";
  }
  if (!drive.empty()) {
    std::uint64_t free = 0;
    if (win::GetDiskFreeSpaceExW(WithBackslash(drive), &free, nullptr, nullptr)) return true;
  }
  ReportWinFileErr(cb, CodeAddressHere(), 0, drive, "No disk");
  return false;
}

bool TWindowsFS::GetVolumeInformation(const std::string& path, TVolumeInformation& v,
                                      const TWinFileErrCallback& cb) {
  const std::string root = VolumeRootOf(path);
  // Set before the query and left in place if it fails, so the drive type is filled in even when
  // the function returns false.
  v.DriveType = GetDriveType(root, cb);
  CriticalErrorSwitch no_boxes;
  v.VolumeSerialNumber = 0;
  v.MaximumComponentLength = 0;
  v.FileSystemFlags = 0;
  std::string label;
  std::string fs_name;
  DWORD serial = 0, max_component = 0, flags = 0;
  if (win::GetVolumeInformationW(root, &label, &serial, &max_component, &flags, &fs_name)) {
    v.VolumeName = label;
    v.VolumeSerialNumber = serial;
    v.MaximumComponentLength = max_component;
    v.FileSystemFlags = flags;
    v.FileSystemType = TypeFromName(fs_name, v.DriveType);
    // Must follow TypeFromName, which may have put the name in capitals.
    v.FileSystemName = fs_name;
    return true;
  }
  // Saved at once, since resolving the link and the nested call can change the last error, and the
  // final report needs this one.
  const DWORD first = win::GetLastError();
  if (first == win::ERROR_DIR_NOT_ROOT) {
    // A link whose target is a folder, not a volume: where the target really is.
    const std::string real = WhereFileReallyIsEx(path, true);
    // A separate record, so that a failed second attempt leaves v as it was. That attempt sends
    // its own reports to cb before the one below.
    TVolumeInformation real_v;
    if (!real.empty() && GetVolumeInformation(real, real_v, cb)) {
      v = real_v;
      return true;
    }
  }
  v.VolumeName.clear();
  v.FileSystemName.clear();
  v.FileSystemType = EFST_Unknown;
  ReportWinFileErr(cb, CodeAddressHere(), first, path, "GetVolumeInformationW failed");
  return false;
}

DWORD TWindowsFS::FlushOpenFiles(const std::string& drive, const TWinFileErrCallback& cb) {
  // "C:\data" becomes "\\.\C:". The trailing backslash has to go, because with it Windows takes
  // the name as the root folder and not the volume.
  const std::string volume =
      "\\\\.\\" + TFilenameUtils::ExcludeTrailingPathDelimiter(
                      TFilenameUtils::DrivePart(TFilenameUtils::UnWideDirectory(drive, false)));
  win::FileHandle handle = win::OpenVolumeW(volume);
  if (!handle.IsValid()) {
    // Read before the report is sent, as the callback may make calls that change the last error.
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, volume, "CreateFileW failed");
    return err;
  }
  if (!win::FlushVolumeW(handle)) {
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, volume, "FlushFileBuffers failed");
    return err;
  }
  return 0;
}

DWORD TWindowsFS::FlushDrive(const std::string& drive, const TWinFileErrCallback& cb) {
  return FlushOpenFiles(drive, cb);
}

DWORD TWindowsFS::SetNTFSCompression(const std::string& file_name, bool do_compress,
                                     const TWinFileErrCallback& cb) {
  const DWORD attrs = GetFileAttr(file_name, cb);
  if (attrs == win::INVALID_FILE_ATTRIBUTES) return win::GetLastError();
  bool changed = false;
  // Windows refuses write access to a read-only file, so the flag is lifted for a while. On a
  // folder the flag doesn't block opening, so folders are left alone.
  if ((attrs & win::FILE_ATTRIBUTE_READONLY) && !(attrs & win::FILE_ATTRIBUTE_DIRECTORY)) {
    const DWORD err = SetFileAttr(file_name, attrs & ~win::FILE_ATTRIBUTE_READONLY, cb);
    if (err != 0) return err;
    changed = true;
  }
  DWORD result = 0;
  {
    // The backup flag is what allows a folder to be opened. The inner block destroys the handle
    // before the attributes are put back.
    win::FileHandle handle = win::CreateFileW(
        TFilenameUtils::WideFilename(TFilenameUtils::ExcludeTrailingPathDelimiter(file_name)),
        win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ, win::OPEN_EXISTING,
        win::FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle.IsValid()) {
      result = win::GetLastError();
      ReportWinFileErr(cb, CodeAddressHere(), result, file_name, "CreateFileW");
    } else if (!win::SetCompressionW(handle, do_compress)) {
      result = win::GetLastError();
      ReportWinFileErr(cb, CodeAddressHere(), result, file_name, "DeviceIoControl");
    }
  }
  // Runs after a failure too, so a file that was read-only doesn't stay writable. The result
  // returned is that of the compression.
  if (changed) SetFileAttr(file_name, attrs, cb);
  return result;
}

DWORD TWindowsFS::CompressNTFSFile(const std::string& file_name, const TWinFileErrCallback& cb) {
  return SetNTFSCompression(file_name, true, cb);
}

DWORD TWindowsFS::DecompressNTFSFile(const std::string& file_name, const TWinFileErrCallback& cb) {
  return SetNTFSCompression(file_name, false, cb);
}

std::int64_t TWindowsFS::DiskFreeBytes(const std::string& path, bool& network_down,
                                       const TWinFileErrCallback& cb) {
  network_down = false;
  const std::string name = WithBackslash(path);
  CriticalErrorSwitch no_boxes;
  // An exception, even one thrown by the callback, becomes a report and -1 and doesn't reach the
  // caller.
  try {
    DWORD err = 0, first = 0;
    bool fell_back = false;
    std::uint64_t total_free = 0;
    const std::int64_t free = FreeBytes(name, err, first, fell_back, total_free);
    if (free >= 0) {
      // The figure is the drive's here, not the folder's; this report is the caller's one hint of
      // that.
      if (fell_back) ReportWinFileErr(cb, CodeAddressHere(), first, name, "Fallback to drive");
      // With 1000 bytes for the caller and 5000 free on the volume, the quota is reported and 1000
      // is returned.
      ReportQuota(cb, name, static_cast<std::uint64_t>(free), total_free);
      return free;
    }
    ReportWinFileErr(cb, CodeAddressHere(), err, name);
    network_down = NetworkIsDown(err, cb);
    return -1;
  } catch (const std::exception& e) {
    ReportWinFileErr(cb, CodeAddressHere(), 0, name, e.what());
    return -1;
  }
}

// The quiet form: a fall-back to the drive or a quota goes unmentioned, and win_err is 0 whenever
// the result isn't -1.
std::int64_t TWindowsFS::DiskFreeBytes(const std::string& path, DWORD& win_err) {
  CriticalErrorSwitch no_boxes;
  try {
    DWORD first = 0;
    bool fell_back = false;
    std::uint64_t total_free = 0;
    return FreeBytes(WithBackslash(path), win_err, first, fell_back, total_free);
  } catch (const std::exception&) {
    win_err = win::GetLastError();
    return -1;
  }
}

bool TWindowsFS::NetworkExists(const std::string& unc_path, DWORD& err, const TWinFileErrCallback& cb) {
  // A look-up that finds something, or finds nothing (2) or may not look (5),
  // reached the share.
  auto reached = [](const std::string& pattern, DWORD& e) {
    TFindingFilesRec rec;
    if (TFindingFiles::FindFirstLegacy(pattern, rec, false, false, false)) {
      // The search is closed on success alone; after a failed look-up just the error is read.
      TFindingFiles::FindClose(rec);
      return true;
    }
    e = rec.Details.LastError;
    return e == win::ERROR_FILE_NOT_FOUND || e == win::ERROR_ACCESS_DENIED;
  };
  DWORD e = 0;
  // A pattern that matches nothing tests only the share itself.
  const std::string share = TFilenameUtils::WideDirectory(TFilenameUtils::DrivePart(unc_path)) + "*.xyz123";
  if (reached(share, e)) {
    err = 0;
    return true;
  }
  // Reported before the next tries, so cb can hear of an error although the function goes on to
  // return true with err 0.
  err = e;
  ReportWinFileErr(cb, CodeAddressHere(), e, share);
  if (reached(TFilenameUtils::WideDirectory(unc_path) + "*.*", e)) {
    err = 0;
    return true;
  }
  // The last try looks for the path itself without a pattern, which also suits a path that names a
  // file. If it fails, err holds this error and not the first one.
  const std::string whole = TFilenameUtils::WideFilename(unc_path);
  if (reached(whole, e)) {
    err = 0;
    return true;
  }
  err = e;
  ReportWinFileErr(cb, CodeAddressHere(), e, whole);
  return false;
}

bool TWindowsFS::IsSlowPath(const std::string& path) {
  // Comes first so that a share is answered without asking for its drive type.
  if (TFilenameUtils::IsNetworkShare(path)) return true;
  if (path.empty()) return false;
  const std::int32_t type =
      GetDriveType(win::UpperCaseUtf8(WithBackslash(TFilenameUtils::DrivePart(path))), nullptr);
  // Anything but 3 and 6 counts as slow, including the 0 and 1 of an unknown or missing drive.
  return type != 3 && type != 6;
}

}  // namespace twp
