// TWindowsFS: removing folders, renaming, short names and the name look-ups
// (real path, current folder). The existence tests, folder creation and file
// deletion live in WindowsFS.cpp.
#include <exception>

#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFS.h"
#include "foundation/WindowsFSNames.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinFind.h"

namespace twp {

namespace win = platform::win;
using namespace fsnames;

namespace {

// Appended to the new name for the middle step of a two-step rename.
constexpr const char* kTwoStepSuffix = "_$$$TWR";
// The longest 8.3 name a directory entry holds.
constexpr std::size_t kShortNameMax = 14;
// The Windows folder: this platform has none, so no name lies inside it.
constexpr const char* kNoWindowsFolder = "*NOTVALID*";

// INVALID_FILE_ATTRIBUTES has every bit set, so it must be ruled out before the mask; otherwise a
// failed read would pass as read-only.
bool IsReadOnly(DWORD attrs) {
  return attrs != win::INVALID_FILE_ATTRIBUTES && (attrs & win::FILE_ATTRIBUTE_READONLY);
}

}  // namespace

// Returns 0 or a Windows error code. With not_if_jp set, a reparse point such as a junction is
// left in place and still yields 0, so 0 does not prove that the folder is gone.
DWORD TWindowsFS::RemoveDirectory(const std::string& dir, const TWinFileErrCallback& cb,
                                  bool not_if_jp) {
  DWORD result = 0;
  try {
    const std::string bare = TFilenameUtils::ExcludeTrailingPathDelimiter(dir);
    DWORD attrs = win::INVALID_FILE_ATTRIBUTES;
    // Records that the query was made, not that it succeeded, so the retry below does not ask a
    // second time.
    bool attrs_read = false;
    if (not_if_jp) {
      attrs = GetFileAttr(bare, cb);
      attrs_read = true;
      if (attrs != win::INVALID_FILE_ATTRIBUTES && (attrs & win::FILE_ATTRIBUTE_REPARSE_POINT)) {
        return 0;
      }
    }
    const std::string long_dir = TFilenameUtils::WideDirectory(dir);
    if (!win::RemoveDirectoryW(long_dir)) {
      result = win::GetLastError();
      // Only a denied access is retried, since a read-only attribute can cause it. Other errors,
      // such as a folder that is not empty, go straight to the report.
      if (result == win::ERROR_ACCESS_DENIED) {
        if (!attrs_read) attrs = GetFileAttr(bare, cb);
        // Only the read-only bit is dropped: 0x11 (folder and read-only) becomes 0x10. The retry
        // runs only if that change succeeded.
        if (IsReadOnly(attrs) &&
            SetFileAttr(bare, attrs & ~win::FILE_ATTRIBUTE_READONLY, cb) == 0) {
          if (win::RemoveDirectoryW(long_dir)) {
            result = 0;
          } else {
            // The folder stays, so it gets its old attributes back; result still holds the access
            // error from the first attempt.
            SetFileAttr(bare, attrs, cb);
          }
        }
      }
    }
  } catch (const std::exception&) {
    result = win::GetLastError();
  }
  if (result != 0) ReportWinFileErr(cb, CodeAddressHere(), result, dir);
  return result;
}

// True means the deletion is scheduled: the file remains until the restart, without its read-only
// attribute if it had one.
bool TWindowsFS::DeleteFileOnReboot(const std::string& file_name, const TWinFileErrCallback& cb) {
  const DWORD attrs = GetFileAttr(file_name, cb);
  if (attrs == win::INVALID_FILE_ATTRIBUTES) return false;
  // Remembered so that a failed scheduling restores only what was changed here: 0x21 is set to
  // 0x20 and later back to 0x21.
  const bool cleared = IsReadOnly(attrs);
  if (cleared && SetFileAttr(file_name, attrs & ~win::FILE_ATTRIBUTE_READONLY, cb) != 0) {
    return false;
  }
  if (win::MoveFileExW(TFilenameUtils::WideFilename(file_name), std::string(),
                       win::MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return true;
  }
  // The error is read before the attributes are restored, because that call can overwrite the
  // thread's last error.
  ReportWinFileErr(cb, CodeAddressHere(), win::GetLastError(), file_name, "MoveFileExW");
  if (cleared) SetFileAttr(file_name, attrs, cb);
  return false;
}

DWORD TWindowsFS::RenameFile(const std::string& old_name, const std::string& new_name,
                             const TWinFileErrCallback& cb) {
  if (TFilenameUtils::SameFilename(old_name, new_name, true)) return 0;
  // MoveFileW never replaces an existing target: the new name is taken in one
  // step that fails (183) when it exists.
  if (win::MoveFileW(TFilenameUtils::WideFilename(old_name), TFilenameUtils::WideFilename(new_name))) {
    return 0;
  }
  // Saved before the callback runs, as calls made there could change the last error.
  const DWORD err = win::GetLastError();
  ReportWinFileErr(cb, CodeAddressHere(), err, old_name, new_name);
  return err;
}

// Renames by way of a temporary name, so that the final move starts from a name that differs from
// the target by more than letter case.
DWORD TWindowsFS::RenameFile2Step(const std::string& old_name, const std::string& new_name,
                                  const TWinFileErrCallback& cb) {
  if (TFilenameUtils::SameFilename(old_name, new_name, true)) return 0;
  const std::string long_old = TFilenameUtils::WideFilename(old_name);
  const std::string long_new = TFilenameUtils::WideFilename(new_name);
  const std::string temp = TFilenameUtils::ExcludeTrailingPathDelimiter(long_new) + kTwoStepSuffix;
  if (!win::MoveFileExW(long_old, temp, win::MOVEFILE_COPY_ALLOWED)) {
    const DWORD err = win::GetLastError();
    ReportWinFileErr(cb, CodeAddressHere(), err, old_name, new_name);
    return err;
  }
  if (win::MoveFileExW(temp, long_new, win::MOVEFILE_COPY_ALLOWED)) return 0;
  // Taken before the move back to the old name, so the caller gets the reason the second step
  // failed, whatever the outcome of the move back.
  const DWORD err = win::GetLastError();
  ReportWinFileErr(cb, CodeAddressHere(), err, old_name, new_name);
  win::MoveFileExW(temp, long_old, win::MOVEFILE_COPY_ALLOWED);
  return err;
}

// False has two meanings: err_code is 0 when the folder was queried and is not case-sensitive, and
// nonzero when the query failed.
bool TWindowsFS::DirIsCaseSensitive(const std::string& dir, DWORD& err_code) {
  err_code = 0;
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  win::FileHandle handle = win::CreateFileW(
      dir, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
      win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) {
    err_code = win::GetLastError();
    return false;
  }
  bool case_sensitive = false;
  if (!win::GetFolderCaseSensitivity(handle, &case_sensitive)) {
    err_code = win::ERROR_GEN_FAILURE;
    return false;
  }
  return case_sensitive;
}

// The short name is read from the directory entry. An entry without one gives 0 and an empty
// string, so callers must check both.
DWORD TWindowsFS::GetShortFilename(const std::string& file_name, std::string& short_file_name) {
  short_file_name.clear();
  win::WIN32_FIND_DATAW data;
  win::FindHandle search = win::FindFirstFileW(TFilenameUtils::WideFilename(file_name), &data);
  if (!search) return win::GetLastError();
  short_file_name = data.cAlternateFileName.substr(0, kShortNameMax);
  win::FindClose(search);
  return 0;
}

DWORD TWindowsFS::SetShortFilename(const std::string& file_name,
                                   const std::string& short_file_name) {
  if (short_file_name.empty()) return 0;
  // Setting a short name needs a handle with strong access rights, hence GENERIC_ALL, and backup
  // semantics.
  win::FileHandle handle = win::CreateFileW(
      TFilenameUtils::WideFilename(file_name), win::GENERIC_ALL,
      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, win::OPEN_EXISTING,
      win::FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle || !win::SetFileShortNameW(handle, short_file_name)) return win::GetLastError();
  return 0;
}

DWORD TWindowsFS::CopyShortFilename(const std::string& src_file_name,
                                    const std::string& dest_file_name) {
  std::string short_name;
  const DWORD err = GetShortFilename(src_file_name, short_name);
  // A source without a short name counts as success, and the destination keeps whatever short name
  // it has.
  if (err != 0 || short_name.empty()) return err;
  return SetShortFilename(dest_file_name, short_name);
}

// Tries parent folders from the highest level number down to 1 and stops at the first junction
// that gives a target. The result is not looked up again, and a name with no junction comes back
// unchanged.
std::string TWindowsFS::RealFilename(const std::string& file_name) {
  const int levels = TFilenameUtils::DirectoryCount(FolderPart(file_name));
  for (int level = levels; level >= 1; --level) {
    const std::string prefix = TFilenameUtils::ExtractParentDirectory(file_name, level);
    if (prefix.empty()) break;
    // The tail is cut off by prefix length, which is valid only if the name begins with exactly
    // this text.
    if (file_name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string err_msg;
    const std::string target = WhereJunctionPoint(prefix, err_msg, nullptr);
    if (!target.empty()) return target + file_name.substr(prefix.size());
  }
  return file_name;
}

bool TWindowsFS::IsInWindowsFolder(const std::string& file_name) {
  return TFilenameUtils::StartsFilename(file_name, kNoWindowsFolder, false);
}

std::string TWindowsFS::GetExplorerDisplayName(const std::string& /*file_name*/) {
  // No file manager here renames what it shows: the plain name is the display name.
  return std::string();
}

// An empty string signals that the current folder could not be read.
std::string TWindowsFS::WideGetCurrentDir() {
  std::string dir;
  return win::GetCurrentDirectoryW(&dir) ? dir : std::string();
}

}  // namespace twp
