// TWindowsFS: the link readers the directory enumeration resolves links with.
// Links here are symbolic links; there are no junctions, cloud files or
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

// A target of the form "UNC\srv\share" is a share in long form.
std::string FixUncTarget(const std::string& target) {
  if (target.size() >= 4 && win::SameTextNoCase(target.substr(0, 4), "UNC\\")) {
    return "\\\\?\\UNC\\" + target.substr(4);
  }
  return target;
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

std::string TWindowsFS::WhereJunctionPointDir(const std::string& file_name,
                                              TWinFSLinkType& link_type) {
  std::string target;
  if (!ReadLink(file_name, target, link_type)) return std::string();
  if (target.empty() || target.back() != '\\') target.push_back('\\');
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
  if (!handle) {
    const DWORD err = win::GetLastError();
    err_msg = "CreateFile: " + SystemMessage(err);
    ReportWinFileErr(cb, CodeAddressHere(), err, file_name, err_msg);
    return std::string();
  }
  std::string path;
  bool ok = win::GetFinalPathNameByHandleW(handle, &path, win::VOLUME_NAME_DOS);
  if (!ok && can_return_with_drive) {
    ok = win::GetFinalPathNameByHandleW(handle, &path, win::VOLUME_NAME_GUID) ||
         win::GetFinalPathNameByHandleW(handle, &path, win::VOLUME_NAME_NT);
  }
  if (!ok || path.empty()) {
    const DWORD err = win::GetLastError();
    err_msg = "GetFinalPathNameByHandle: " + SystemMessage(err);
    ReportWinFileErr(cb, CodeAddressHere(), err, file_name, err_msg);
    return std::string();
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

bool TWindowsFS::IsPlaceHolder(DWORD file_attributes, DWORD reparse_tag) {
  // The platform has no cloud-file placeholders: the tag test is the answer.
  return (file_attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) && reparse_tag == kTagPlaceholder;
}

}  // namespace twp
