// TWindowsFS: links, junctions and placeholders. Links here are symbolic
// links, standing for junctions too; there are no cloud files or
// deduplication markers on this platform, so those kinds never appear.
#include "foundation/FileAttrs.h"
#include "foundation/WindowsFS.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WindowsFSNames.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFiles.h"

namespace twp {

namespace win = platform::win;
using namespace fsnames;

namespace {

constexpr DWORD kTagPlaceholder = 0x80000015u;

// How links and junctions are opened to read or change the link itself:
// backup semantics, POSIX semantics, the reparse point itself.
constexpr DWORD kOpenLinkFlags = win::FILE_FLAG_BACKUP_SEMANTICS |
                                 win::FILE_FLAG_POSIX_SEMANTICS |
                                 win::FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kChangeLinkFlags = win::FILE_FLAG_BACKUP_SEMANTICS |
                                   win::FILE_FLAG_OPEN_REPARSE_POINT;
// The reparse data buffer a junction is written into; its header and the
// zero after the name take 20 bytes besides the UTF-16 name.
constexpr std::size_t kReparseBufferSize = 16384;

// Link targets to shares come back as long share names ("\\?\UNC\srv\share"),
// as Windows writes a share target ("UNC\srv\share") back.
std::string FixUncTarget(const std::string& target) {
  if (target.size() >= 4 && win::SameTextNoCase(target.substr(0, 4), "UNC\\")) {
    return "\\\\?\\UNC\\" + target.substr(4);
  }
  if (target.rfind("\\\\", 0) == 0 && target.rfind("\\\\?\\", 0) != 0) {
    return "\\\\?\\UNC\\" + target.substr(2);
  }
  return target;
}

std::string WithTrailingBackslash(std::string name) {
  if (name.empty() || name.back() != '\\') name.push_back('\\');
  return name;
}

// A failed step of a reader at `caller`: `err_msg` becomes the step's name and the system
// message of the last error, reported unless it is the expected answer
// `quiet_code`. Answers the empty result.
std::string StepFailed(const void* caller, const char* step, const std::string& name,
                       std::string& err_msg, const TWinFileErrCallback& cb,
                       DWORD quiet_code = 0) {
  const DWORD err = win::GetLastError();
  err_msg = step + SystemMessage(err);
  if (quiet_code == 0 || err != quiet_code) ReportWinFileErr(cb, caller, err, name, err_msg);
  return std::string();
}

bool ReadLink(const std::string& file_name, std::string& target, TWinFSLinkType& link_type) {
  link_type = EWFSLT_None;
  bool relative = false;
  if (!win::GetSymbolicLinkTarget(TFilenameUtils::ExcludeTrailingPathDelimiter(TFilenameUtils::WideFilename(file_name)), &target, &relative)) {
    target.clear();
    return false;
  }
  link_type = relative ? EWFSLT_RelativeSym : EWFSLT_AbsoluteSym;
  target = FixUncTarget(target);
  return true;
}

}  // namespace

std::string TWindowsFS::WhereJunctionPoint(const std::string& dir, std::string& err_msg,
                                           const TWinFileErrCallback& cb) {
  err_msg.clear();
  win::FileHandle handle = win::CreateFileW(TFilenameUtils::WideDirectory(dir), 0,
                                            win::FILE_SHARE_READ, win::OPEN_EXISTING,
                                            kOpenLinkFlags);
  if (!handle) return StepFailed(CodeAddressHere(), "CreateFile: ", dir, err_msg, cb);
  std::string absolute;
  if (!win::GetSymbolicLinkTargetByHandle(handle, nullptr, nullptr, &absolute)) {
    // A target outside every mapped drive ends here too (4392): it is
    // reported, never replaced by a made-up name. No link at all is an
    // expected answer.
    return StepFailed(CodeAddressHere(), "DeviceIoControl: ", dir, err_msg, cb, win::ERROR_NOT_A_REPARSE_POINT);
  }
  return WithTrailingBackslash(FixUncTarget(absolute));
}

std::string TWindowsFS::WhereJunctionPointDir(const std::string& file_name,
                                              TWinFSLinkType& link_type) {
  std::string target;
  if (!ReadLink(file_name, target, link_type)) return std::string();
  target = WithTrailingBackslash(std::move(target));
  // A link with an empty target stands for the folder itself.
  if (target == "\\") target = TFilenameUtils::ExcludeTrailingPathDelimiter(file_name) + "\\";
  return target;
}

std::string TWindowsFS::WhereJunctionPointFile(const std::string& file_name,
                                               TWinFSLinkType& link_type) {
  std::string target;
  if (!ReadLink(file_name, target, link_type)) return std::string();
  return target;
}

std::string TWindowsFS::WhereFileReallyIs(const std::string& file_name, std::string& err_msg,
                                          const TWinFileErrCallback& cb,
                                          bool can_return_with_drive) {
  err_msg.clear();
  const std::string long_name = TFilenameUtils::WideFilename(file_name);
  win::FileHandle handle = win::CreateFileW(long_name, 0, win::FILE_SHARE_READ,
                                            win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) {
    handle = win::CreateFileW(long_name, 0, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                              win::FILE_ATTRIBUTE_NORMAL);
  }
  if (!handle) return StepFailed(CodeAddressHere(), "CreateFile: ", file_name, err_msg, cb);
  std::string path;
  bool ok = win::GetFinalPathNameByHandleW(handle, &path, win::VOLUME_NAME_DOS);
  if (!ok && can_return_with_drive) {
    ok = win::GetFinalPathNameByHandleW(handle, &path, win::VOLUME_NAME_GUID) ||
         win::GetFinalPathNameByHandleW(handle, &path, win::VOLUME_NAME_NT);
  }
  if (!ok || path.empty()) {
    return StepFailed(CodeAddressHere(), "GetFinalPathNameByHandle: ", file_name, err_msg, cb);
  }
  return path;
}

std::string TWindowsFS::WhereFileReallyIsEx(const std::string& file_name,
                                            bool can_return_with_drive) {
  std::string err_msg;
  const std::string real = WhereFileReallyIs(file_name, err_msg, nullptr, can_return_with_drive);
  if (!err_msg.empty()) return std::string();
  if (TFilenameUtils::SameFilename(TFilenameUtils::WideFilename(file_name), TFilenameUtils::WideFilename(real), false)) {
    return std::string();
  }
  return real;
}

std::string TWindowsFS::WhereFileReallyIsEx(win::FileHandle& handle, DWORD& err) {
  err = win::ERROR_FILE_NOT_FOUND;
  std::string path;
  for (DWORD flags : {win::VOLUME_NAME_DOS, win::VOLUME_NAME_GUID, win::VOLUME_NAME_NT,
                      win::VOLUME_NAME_NONE}) {
    if (win::GetFinalPathNameByHandleW(handle, &path, flags)) return path;
  }
  err = win::GetLastError();
  return std::string();
}

DWORD TWindowsFS::CreateJunctionPoint(const std::string& dir, const std::string& point_to,
                                      const TWinFileErrCallback& cb) {
  win::FileHandle handle = win::CreateFileW(TFilenameUtils::WideDirectory(dir), win::GENERIC_WRITE,
                                            0, win::OPEN_EXISTING, kChangeLinkFlags);
  DWORD result = 0;
  if (!handle) {
    result = win::GetLastError();
  } else {
    // The target travels as "\??\" and the name in UTF-16 with a 20-byte
    // frame; one that does not fit the reparse buffer is refused whole.
    const std::string target = TFilenameUtils::ExcludeTrailingPathDelimiter(point_to);
    const std::size_t units = 4 + win::Utf16Length(target);
    if (2 * units + 20 > kReparseBufferSize) {
      result = win::ERROR_FILENAME_EXCED_RANGE;
    } else if (!win::SetJunctionPoint(handle, target)) {
      result = win::GetLastError();
    }
  }
  if (result != 0) ReportWinFileErr(cb, CodeAddressHere(), result, dir);
  return result;
}

DWORD TWindowsFS::DeleteJunctionPoint(const std::string& file_name, const TWinFileErrCallback& cb) {
  win::FileHandle handle = win::CreateFileW(TFilenameUtils::WideFilename(file_name),
                                            win::GENERIC_READ | win::GENERIC_WRITE, 0,
                                            win::OPEN_EXISTING, kChangeLinkFlags);
  DWORD result = 0;
  if (!handle || !win::DeleteJunctionPoint(handle)) result = win::GetLastError();
  if (result != 0) ReportWinFileErr(cb, CodeAddressHere(), result, file_name);
  return result;
}

bool TWindowsFS::IsBackwardCompatibilityJunctionPoint(const std::string& dir, DWORD attr) {
  const DWORD attrs = attr == win::INVALID_FILE_ATTRIBUTES ? GetFileAttr(dir, nullptr) : attr;
  if (attrs == win::INVALID_FILE_ATTRIBUTES) return false;
  if (!(attrs & win::FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  bool granted = false;
  if (!win::ProcessMayListFolder(TFilenameUtils::WideDirectory(dir), &granted)) return true;
  return !granted;
}

bool TWindowsFS::CanDetectPlaceHolders() { return false; }

bool TWindowsFS::DetectPlaceHolders(bool /*do_detect*/, bool /*thread_only*/) { return false; }

bool TWindowsFS::IsPlaceHolder(DWORD file_attributes, DWORD reparse_tag) {
  // The platform has no cloud-file placeholders: the tag test is the answer.
  return (file_attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) && reparse_tag == kTagPlaceholder;
}

}  // namespace twp
