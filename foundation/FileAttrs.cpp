#include "foundation/FileAttrs.h"

#include "platform/win/WinError.h"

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

std::string SystemMessage(DWORD code) {
  std::string text = platform::win::SystemMessageText(code);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace twp
