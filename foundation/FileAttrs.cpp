#include "foundation/FileAttrs.h"

#include <cstdio>

#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFiles.h"

namespace twp {

namespace {

// Bits a client may see in an attribute set (read-only, hidden, system,
// directory, archive, device, temporary, sparse, reparse point, compressed,
// offline, not indexed, encrypted, virtual).
constexpr DWORD kAttrSetBits = 0x17F77;
// Bits a listing entry shows (read-only, hidden, system, directory, archive,
// temporary, compressed, encrypted, virtual); the reparse point is moved.
constexpr DWORD kListSetBits = 0x14937;
constexpr DWORD kNormal = 0x80;
constexpr DWORD kInvalid = 0xFFFFFFFF;
constexpr DWORD kReparsePoint = 0x400;
constexpr std::int64_t kListReparsePoint = 0x20000;

}  // namespace

std::int64_t WinAttrsToAttrs(DWORD win_attrs) {
  if (win_attrs == kNormal) return 0;
  if (win_attrs == kInvalid) return -1;
  return win_attrs & kAttrSetBits;
}

DWORD AttrsToWinAttrs(std::int64_t attrs) {
  if (attrs == 0) return kNormal;
  if (attrs == -1) return kInvalid;
  const DWORD kept = static_cast<DWORD>(attrs) & kAttrSetBits;
  return kept != 0 ? kept : kNormal;
}

std::int64_t WinAttrsToListAttrs(DWORD win_attrs) {
  if (win_attrs == kInvalid) return -1;
  std::int64_t result = win_attrs & kListSetBits;
  if (win_attrs & kReparsePoint) result |= kListReparsePoint;
  return result;
}

namespace {

namespace win = platform::win;

std::string FailureText(const char* what, DWORD code) {
  char head[64];
  std::snprintf(head, sizeof head, "%s failed with error code %u: ", what, code);
  return head + SystemMessage(code);
}

// Clears the read-only bit of `attrs` on `name`; true when that worked.
bool ClearReadOnly(const std::string& name, std::int64_t attrs) {
  return attrs != -1 && (attrs & 0x1) && SetFileAttrs(name, attrs & ~std::int64_t{0x1}).empty();
}

}  // namespace

std::int64_t GetFileAttrs(const std::string& name) {
  return WinAttrsToAttrs(win::GetFileAttributesW(name));
}

std::int64_t GetFolderAttrs(const std::string& name) { return GetFileAttrs(name); }

std::string SetFileAttrs(const std::string& name, std::int64_t attrs) {
  if (win::SetFileAttributesW(name, AttrsToWinAttrs(attrs))) return std::string();
  return FailureText("Set attributes", win::GetLastError());
}

std::string SetFolderAttrs(const std::string& name, std::int64_t attrs) {
  return SetFileAttrs(name, attrs);
}

std::string DeleteFileWithMessage(const std::string& name) {
  // The existence test looks at the name itself, so a dangling link is seen
  // (and deleted) rather than taken for a missing file.
  if (win::GetFileAttributesW(name) == win::INVALID_FILE_ATTRIBUTES) {
    const DWORD err = win::GetLastError();
    if (err == win::ERROR_FILE_NOT_FOUND || err == win::ERROR_PATH_NOT_FOUND) return std::string();
  }
  if (win::DeleteFileW(name)) return std::string();
  DWORD err = win::GetLastError();
  const std::int64_t attrs = GetFileAttrs(name);
  if (ClearReadOnly(name, attrs)) {
    if (win::DeleteFileW(name)) return std::string();
    err = win::GetLastError();
    SetFileAttrs(name, attrs);  // the file stays as it was found
  }
  return FailureText("Delete", err);
}

std::string RenameFileWithMessage(const std::string& old_name, const std::string& new_name) {
  if (win::MoveFileExW(old_name, new_name, win::MOVEFILE_REPLACE_EXISTING)) return std::string();
  const std::string text = FailureText("Rename", win::GetLastError());
  const std::int64_t attrs = GetFileAttrs(old_name);
  if (ClearReadOnly(old_name, attrs)) {
    if (win::MoveFileExW(old_name, new_name, win::MOVEFILE_REPLACE_EXISTING)) return std::string();
    SetFileAttrs(old_name, attrs);  // a failed rename leaves the file as it was found
  }
  return text;
}

std::string SystemMessage(DWORD code) { return platform::win::SysErrorMessage(code); }

}  // namespace twp
