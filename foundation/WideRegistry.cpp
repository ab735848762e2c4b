/*
 * Wraps the Windows registry in an object that holds a root key, at most one open key with its
 * path, and the access mask for later opens. Names with a leading backslash start at the root,
 * others at the open key; API results mostly pass through CheckResult, which stores a failure as
 * the last error for the exceptions to pick up. On top of this the extended class copies trees,
 * walks keys recursively, searches names step by step, and exports or imports script text. The
 * walk feeds both exports and the size count, while an import drives the ordinary open and write
 * methods. Code that opens or closes keys must keep the handle and its path in step.
 */
#include "foundation/WideRegistry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "foundation/FileAttrs.h"
#include "foundation/StreamUtils.h"
#include "foundation/UnicodeUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/RegScript.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp {

using namespace platform::win;
namespace regscript = platform::win::regscript;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Separates the 32/64-bit view from the other rights. Code that swaps the access mask carries
// these bits over, since otherwise it could look at the other view of the same path.
constexpr DWORD kViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
// What RootKeyVal returns for a name that matches no predefined root; callers compare with it
// before using the handle.
constexpr HKEY kUnknownRoot = 0xFFFFFFFFu;

// Export and import files: three attempts, as the log files have, so a
// short-lived lock held by another program does not fail them.
constexpr int kFileAttempts = 3;
// Exports can hold secrets: a new export file is private to the service account.
constexpr std::uint32_t kExportFileRights = 0600;

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

std::string StripBackslashes(std::string s) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// Whether `inner` is `outer` or lies below it (paths below one root).
bool PathWithin(const std::string& inner, const std::string& outer) {
  // The length test comes first, so the prefix and the character after it exist when they are
  // looked at. With outer "A\B", "a\b\C" is within, but "A\BC" is not, because its next character
  // is 'C' and not a backslash.
  if (inner.size() < outer.size()) return false;
  if (!SameTextNoCase(std::string_view(inner).substr(0, outer.size()), outer)) return false;
  return inner.size() == outer.size() || outer.empty() || inner[outer.size()] == '\\';
}

// A key's values and subkeys, read whole before a copy writes anything, so that
// copying a key into its own tree copies the tree as it was.
struct KeyCopy {
  std::string name;
  std::vector<RegValue> values;
  std::vector<KeyCopy> subkeys;
};

// Fills `out` with the key's values, then reads each subkey by recursion. The first error ends the
// whole read and is returned, leaving `out` partly filled, so callers check the result before they
// write or delete anything.
LSTATUS ReadTree(HKEY key, KeyCopy& out) {
  for (DWORD i = 0;; ++i) {
    RegValue v;
    const LSTATUS rc = RegEnumValueW(key, i, &v.name, &v.type, &v.data);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != 0) return rc;
    out.values.push_back(std::move(v));
  }
  for (DWORD i = 0;; ++i) {
    KeyCopy sub;
    LSTATUS rc = RegEnumKeyExW(key, i, &sub.name);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != 0) return rc;
    HKEY child = 0;
    if ((rc = RegOpenKeyExW(key, sub.name, 0, KEY_READ, &child)) != 0) return rc;
    rc = ReadTree(child, sub);
    // Closed before the result is looked at, so that a failed branch does not leave its handle
    // open.
    RegCloseKey(child);
    if (rc != 0) return rc;
    out.subkeys.push_back(std::move(sub));
  }
  return ERROR_SUCCESS;
}

// The counterpart of ReadTree: sets a key's values before it creates the subkeys below it. It
// stops at the first error and undoes nothing, so a failed copy can leave part of the tree behind.
LSTATUS WriteTree(HKEY key, const KeyCopy& in) {
  for (const RegValue& v : in.values) {
    const LSTATUS rc = RegSetValueExW(key, v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    if (rc != 0) return rc;
  }
  for (const KeyCopy& sub : in.subkeys) {
    HKEY child = 0;
    LSTATUS rc = RegCreateKeyExW(key, sub.name, 0, KEY_ALL_ACCESS, &child, nullptr);
    if (rc != 0) return rc;
    rc = WriteTree(child, sub);
    RegCloseKey(child);
    if (rc != 0) return rc;
  }
  return ERROR_SUCCESS;
}

// The order of the platform's sorted string lists: without regard to case,
// and punctuation before digits before letters, as a user's locale sorts.
int CharClass(char32_t c) {
  if ((c >= '0' && c <= '9')) return 1;
  // Every character outside ASCII ranks as a letter, so accented and non-Latin text sorts after
  // digits.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80) return 2;
  return 0;
}

// Upper-cases the text and joins surrogate pairs, so that StringListLess compares whole
// characters. Compared as single units, a pair would sort below U+E000 to U+FFFF although its code
// point is higher.
std::u32string FoldedCodePoints(const std::string& s) {
  const std::u16string units = Utf8ToUtf16(UpperCaseUtf8(s));
  std::u32string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // For the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The index moves on here as
    // well, so the second half is not added again; a high half at the very end stays as it is.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    out.push_back(c);
  }
  return out;
}

// The first differing character decides, by class and then by code point; if there is none, the
// shorter text comes first. "a_" sorts before "A1" because '_' is punctuation, though its code is
// the higher one. Texts that differ only in case are equal, and a stable sort keeps their order.
bool StringListLess(const std::string& a, const std::string& b) {
  const std::u32string x = FoldedCodePoints(a), y = FoldedCodePoints(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] == y[i]) continue;
    const int cx = CharClass(x[i]), cy = CharClass(y[i]);
    return cx != cy ? cx < cy : x[i] < y[i];
  }
  return x.size() < y.size();
}

// Writes a whole export file through the retrying file streams (a missing
// folder is made, an existing file replaced by a new private one).
void WriteWholeFile(const std::string& fileName, const Bytes& bytes) {
  const auto stream = TStreamUtils::CreateFileStreamForWriting(
      fileName, platform::win::fmCreate, kFileAttempts, false,
      TStreamRetryPause::Default(), kExportFileRights);
  stream->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// Lines as a UTF-16LE text with a byte-order mark, each ended by CR LF.
Bytes Utf16File(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  Bytes out{0xFF, 0xFE};
  // The joined text is converted as a whole and placed after the mark, so the two mark bytes occur
  // once, at the start of the file.
  const Bytes body = Utf16ToLEBytes(Utf8ToUtf16(text));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A script's text: UTF-16 (either order) or UTF-8 by byte-order mark, else
// UTF-8 when it is valid, else Latin-1 (the older ANSI scripts).
std::string DecodeText(const Bytes& b) {
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return Utf16ToUtf8(LEBytesToUtf16(std::span(b).subspan(2)));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    std::u16string u;
    // High byte first: 00 41 gives 0x0041, 'A'. Stopping at i + 1 < size leaves out an odd byte at
    // the end instead of reading past the buffer.
    for (std::size_t i = 2; i + 1 < b.size(); i += 2) u.push_back(static_cast<char16_t>((b[i] << 8) | b[i + 1]));
    return Utf16ToUtf8(u);
  }
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  // The mark is removed before the validity test, so it becomes part of the text in neither the
  // UTF-8 nor the Latin-1 case.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (IsValidUtf8(text)) return std::string(text);
  std::string latin;
  // A Latin-1 byte equals its code point, so 0xE9 becomes U+00E9. The loop variable is unsigned
  // because a signed char would make bytes from 0x80 negative.
  for (unsigned char c : text) AppendUtf8(latin, c);
  return latin;
}

}  // namespace

// --- EExRegistryException ---

EExRegistryException::EExRegistryException(std::string message)
    : Exception(std::move(message)), fCode(static_cast<std::int32_t>(GetLastError())) {}

// Saves the code before asking for its message, so the text describes the failure that led here.
// Code 5 with system text M and `st` "Unable to copy value" gives "Error 5 : M:Unable to copy
// value"; without a system text the " : M" part is left out.
EExRegistryException EExRegistryException::CreateLastError(const std::string& st) {
  const DWORD code = GetLastError();
  const std::string message = SystemMessage(code);
  std::string text = "Error " + std::to_string(static_cast<std::int32_t>(code));
  if (!message.empty()) text += " : " + message;
  return EExRegistryException(text + ":" + st);
}

// --- TTWWideRegistry ---

TTWWideRegistry::TTWWideRegistry(bool Open64Bit)
    : FRootKey(HKEY_CURRENT_USER), FAccess(KEY_ALL_ACCESS | (Open64Bit ? DWORD{KEY_WOW64_64KEY} : DWORD{0})) {}

// The flag only ever adds the 64-bit view. False adds no view bit, which leaves the choice to the
// system's default for the process and does not ask for the 32-bit view; Create32 does that.
TTWWideRegistry::TTWWideRegistry(DWORD AAccess, bool Open64Bit)
    : FRootKey(HKEY_CURRENT_USER), FAccess(AAccess | (Open64Bit ? DWORD{KEY_WOW64_64KEY} : DWORD{0})) {}

std::unique_ptr<TTWWideRegistry> TTWWideRegistry::Create32() { return Create32(KEY_ALL_ACCESS); }

std::unique_ptr<TTWWideRegistry> TTWWideRegistry::Create32(DWORD AAccess) {
  // Built with false so that the 64-bit bit is not added, then given the 32-bit bit through
  // SetAccess, as the constructors have no parameter for it.
  auto reg = std::make_unique<TTWWideRegistry>(AAccess, false);
  reg->SetAccess(AAccess | KEY_WOW64_32KEY);
  return reg;
}

// The open key goes first, then the root, and the root only when FCloseRootKey marks it as a
// connection this object owns. Predefined roots are not closed.
TTWWideRegistry::~TTWWideRegistry() {
  CloseKey();
  if (FCloseRootKey) RegCloseKey(FRootKey);
}

// Setting the same root again does nothing and leaves the current key open. A different root
// closes the current key, because its stored path is relative to the old root.
void TTWWideRegistry::SetRootKey(HKEY Value) {
  if (FRootKey == Value) return;
  if (FCloseRootKey) {
    RegCloseKey(FRootKey);
    FCloseRootKey = false;
  }
  FRootKey = Value;
  CloseKey();
}

// Turns an API result into a bool and keeps a failure in the last error, where the exceptions and
// SystemMessage callers read it. Success does not clear an older error, so the last error means
// something only after a false result.
bool TTWWideRegistry::CheckResult(std::int32_t RetVal) {
  if (RetVal != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(RetVal));
  return RetVal == ERROR_SUCCESS;
}

// An absolute name, or any name while no key is open, is resolved from the root.
HKEY TTWWideRegistry::GetBaseKey(bool Relative) const {
  return (FCurrentKey == 0 || !Relative) ? FRootKey : FCurrentKey;
}

namespace {
// An empty name counts as relative, so it stands for the open key itself, or for the root when
// none is open.
bool IsRelative(const std::string& key) { return key.empty() || key[0] != '\\'; }
// Takes off one leading backslash, as the API expects names without it.
std::string WithoutLead(const std::string& key) { return IsRelative(key) ? key : key.substr(1); }
}  // namespace

// Gives the path below the root, without trailing backslashes. With "A\B" open, "C\" becomes
// "A\B\C" and "\C" becomes "C". It reads the current path, so it has to run before the current key
// is closed.
std::string TTWWideRegistry::AbsolutePath(const std::string& Key) const {
  const std::string s = StripBackslashes(WithoutLead(Key));
  return (FCurrentKey != 0 && IsRelative(Key)) ? JoinPath(FCurrentPath, s) : s;
}

// Opens a key beside the current one, with the rights in FAccess. The caller owns the handle and
// must close it; 0 means failure, with the reason in the last error.
HKEY TTWWideRegistry::GetKey(const std::string& Key) {
  HKEY result = 0;
  const LSTATUS rc = RegOpenKeyExW(GetBaseKey(IsRelative(Key)), WithoutLead(Key), 0, FAccess, &result);
  CheckResult(rc);
  return rc == ERROR_SUCCESS ? result : 0;
}

// Takes ownership of the handle. CloseKey empties the stored path, so `Path` must not refer to
// FCurrentPath itself, or it would be empty when it is assigned.
void TTWWideRegistry::ChangeKey(HKEY Value, const std::string& Path) {
  CloseKey();
  FCurrentKey = Value;
  FCurrentPath = Path;
}

// Makes the named key current, creating it if that is allowed. A failure leaves the previous key
// open and current, so a caller that ignores the result goes on working in that key.
bool TTWWideRegistry::OpenKey(const std::string& Key, bool CanCreate) {
  const bool relative = IsRelative(Key);
  const std::string s = WithoutLead(Key);
  HKEY temp = 0;
  bool ok;
  // An empty name means a key that exists already, so it is opened even when creating is allowed.
  if (!CanCreate || s.empty()) {
    ok = CheckResult(RegOpenKeyExW(GetBaseKey(relative), s, 0, FAccess, &temp));
  } else {
    DWORD disposition = 0;
    ok = CheckResult(
        RegCreateKeyExW(GetBaseKey(relative), s, REG_OPTION_NON_VOLATILE, FAccess, &temp, &disposition));
  }
  // AbsolutePath is evaluated as an argument, before ChangeKey closes the old key and clears the
  // path that a relative name builds on.
  if (ok) ChangeKey(temp, AbsolutePath(Key));
  return ok;
}

// Tries three sets of rights from wide to narrow, so a key that grants no more than reading values
// can still be opened. The set that worked stays in FAccess and governs later opens by this
// object; if none works, FAccess and the current key stay as they were.
bool TTWWideRegistry::OpenKeyReadOnly(const std::string& Key) {
  const bool relative = IsRelative(Key);
  const std::string s = WithoutLead(Key);
  const DWORD view = FAccess & kViewBits;
  const DWORD masks[] = {KEY_READ, STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, KEY_QUERY_VALUE};
  for (DWORD mask : masks) {
    HKEY temp = 0;
    if (CheckResult(RegOpenKeyExW(GetBaseKey(relative), s, 0, mask | view, &temp))) {
      // Worked out while the old path is still there; ChangeKey below clears it.
      const std::string path = AbsolutePath(Key);
      FAccess = mask | view;
      ChangeKey(temp, path);
      return true;
    }
  }
  return false;
}

// Does nothing without an open key, so it can be called repeatedly. Unless lazy writing is on,
// changes are flushed to disk first, which makes closing slower but the data durable.
void TTWWideRegistry::CloseKey() {
  if (FCurrentKey == 0) return;
  if (!FLazyWrite) RegFlushKey(FCurrentKey);
  RegCloseKey(FCurrentKey);
  FCurrentKey = 0;
  FCurrentPath.clear();
}

// Creates the key and closes it again, leaving the current key alone. A key that exists already
// also counts as success. Failure is an exception, so false is not returned.
bool TTWWideRegistry::CreateKey(const std::string& Key) {
  HKEY temp = 0;
  DWORD disposition = 0;
  if (!CheckResult(RegCreateKeyExW(GetBaseKey(IsRelative(Key)), WithoutLead(Key), REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS | (FAccess & kViewBits), &temp, &disposition)))
    throw ERegistryException("Failed to create key " + Key);
  RegCloseKey(temp);
  return true;
}

// Lowers FAccess to read rights for one GetKey call, so the test does not depend on write
// permission. A key that cannot be opened for another reason, such as denied access, also counts
// as missing.
bool TTWWideRegistry::KeyExists(const std::string& Key) {
  const DWORD old = FAccess;
  FAccess = STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | (old & kViewBits);
  const HKEY temp = GetKey(Key);
  // GetKey reports failure by returning 0, so this line puts the old rights back in both cases.
  FAccess = old;
  if (temp != 0) RegCloseKey(temp);
  return temp != 0;
}

namespace {
void DeleteSubkeys(HKEY key, DWORD access) {
  std::vector<std::string> names;
  std::string name;
  // The names are collected before anything is deleted, because deleting during the enumeration
  // would shift the indexes and skip keys.
  for (DWORD i = 0; RegEnumKeyExW(key, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    HKEY child = 0;
    if (RegOpenKeyExW(key, *it, 0, access, &child) == ERROR_SUCCESS) {
      // The children go first, as RegDeleteKeyExW does not remove a key that still has subkeys.
      // Errors are passed over here; a subkey that stays makes the delete of its parent fail in
      // turn, up to the result DeleteKey returns.
      DeleteSubkeys(child, access);
      RegCloseKey(child);
    }
    RegDeleteKeyExW(key, *it, access & kViewBits);
  }
}
}  // namespace

// Empties the key below its name, then deletes the key itself. If it cannot be opened, the delete
// is still tried, so the result and the last error come from that call. Subkeys removed before a
// failure are not restored.
bool TTWWideRegistry::DeleteKey(const std::string& Key) {
  const HKEY target = GetKey(Key);
  if (target != 0) {
    DeleteSubkeys(target, FAccess);
    RegCloseKey(target);
  }
  return CheckResult(RegDeleteKeyExW(GetBaseKey(IsRelative(Key)), WithoutLead(Key), FAccess & kViewBits));
}

bool TTWWideRegistry::DeleteValue(const std::string& Name) { return CheckResult(RegDeleteValueW(FCurrentKey, Name)); }

bool TTWWideRegistry::GetKeyInfo(TRegKeyInfo& Value) {
  // Cleared first, so after a failure the caller sees zeros and not the numbers of an earlier key.
  Value = TRegKeyInfo{};
  REG_KEY_INFO info;
  if (!CheckResult(RegQueryInfoKeyW(FCurrentKey, &info))) return false;
  Value.NumSubKeys = static_cast<int>(info.cSubKeys);
  Value.MaxSubKeyLen = static_cast<int>(info.cbMaxSubKeyLen);
  Value.NumValues = static_cast<int>(info.cValues);
  Value.MaxValueLen = static_cast<int>(info.cbMaxValueNameLen);
  Value.MaxDataLen = static_cast<int>(info.cbMaxValueLen);
  Value.FileTime = info.ftLastWriteTime;
  return true;
}

// Replaces the list with the names of the current key's direct subkeys. Any error ends the loop
// like the normal end does, so an empty list can also mean that the key could not be read.
void TTWWideRegistry::GetKeyNames(std::vector<std::string>& Strings) {
  Strings.clear();
  std::string name;
  for (DWORD i = 0; RegEnumKeyExW(FCurrentKey, i, &name) == ERROR_SUCCESS; ++i) Strings.push_back(name);
}

void TTWWideRegistry::GetValueNames(std::vector<std::string>& Strings) {
  Strings.clear();
  std::string name;
  for (DWORD i = 0; RegEnumValueW(FCurrentKey, i, &name, nullptr, nullptr) == ERROR_SUCCESS; ++i)
    Strings.push_back(name);
}

// Also false when the key cannot be queried.
bool TTWWideRegistry::HasSubKeys() {
  TRegKeyInfo info;
  return GetKeyInfo(info) && info.NumSubKeys > 0;
}

namespace {
// Types without a counterpart, REG_MULTI_SZ among them, become rdUnknown. ReadBinaryData accepts
// that result and hands out their raw bytes.
TRegDataType DataTypeToRegData(DWORD type) {
  switch (type) {
    case REG_SZ: return TRegDataType::rdString;
    case REG_EXPAND_SZ: return TRegDataType::rdExpandString;
    case REG_DWORD: return TRegDataType::rdInteger;
    case REG_BINARY: return TRegDataType::rdBinary;
    default: return TRegDataType::rdUnknown;
  }
}
}  // namespace

// Asks for type and size without fetching the data, which keeps ValueExists, GetDataSize and
// GetDataType cheap for large values.
bool TTWWideRegistry::GetDataInfo(const std::string& ValueName, TRegDataInfo& Value) {
  Value = TRegDataInfo{};
  DWORD type = REG_NONE, size = 0;
  if (!CheckResult(RegQueryValueExW(FCurrentKey, ValueName, &type, nullptr, &size))) return false;
  Value.RegData = DataTypeToRegData(type);
  Value.DataSize = static_cast<int>(size);
  return true;
}

bool TTWWideRegistry::ValueExists(const std::string& Name) {
  TRegDataInfo info;
  return GetDataInfo(Name, info);
}

// -1 means the value could not be queried, while 0 is a value that exists but is empty.
int TTWWideRegistry::GetDataSize(const std::string& ValueName) {
  TRegDataInfo info;
  return GetDataInfo(ValueName, info) ? info.DataSize : -1;
}

TRegDataType TTWWideRegistry::GetDataType(const std::string& ValueName) {
  TRegDataInfo info;
  return GetDataInfo(ValueName, info) ? info.RegData : TRegDataType::rdUnknown;
}

bool TTWWideRegistry::QueryValue(const std::string& Name, DWORD& Type, Bytes& Data) {
  return CheckResult(RegQueryValueBytes(FCurrentKey, Name, &Type, &Data));
}

// The one way the typed Write methods and the import store data. A negative size is refused before
// the cast, which would turn -1 into 4294967295.
void TTWWideRegistry::PutData(const std::string& Name, const void* Buffer, int BufSize, DWORD Type) {
  if (BufSize < 0 ||
      !CheckResult(RegSetValueExW(FCurrentKey, Name, Type, static_cast<const std::uint8_t*>(Buffer),
                                  static_cast<DWORD>(BufSize))))
    throw EExRegistryException("Failed to set data for '" + Name + "'");
}

// Shared by the readers of fixed-size types. Type and size must both match exactly, and that check
// is what keeps the copy within `Out`: a REG_BINARY value of 4 bytes is refused as a float, which
// needs 8.
void TTWWideRegistry::ReadFixed(const std::string& Name, DWORD Type, void* Out, std::size_t Size) {
  DWORD type = REG_NONE;
  Bytes data;
  if (!QueryValue(Name, type, data)) throw EExRegistryException("Failed to get data for '" + Name + "'");
  if (type != Type || data.size() != Size) throw EExRegistryException("Invalid data type for '" + Name + "'");
  std::memcpy(Out, data.data(), Size);
}

// A missing value gives an empty string instead of an exception. It leaves ERROR_FILE_NOT_FOUND as
// the last error, which tells it apart from a stored empty string if the caller clears the last
// error beforehand. Other failures throw.
std::string TTWWideRegistry::ReadString(const std::string& Name) {
  DWORD type = REG_NONE;
  Bytes data;
  const LSTATUS rc = RegQueryValueBytes(FCurrentKey, Name, &type, &data);
  if (rc == ERROR_FILE_NOT_FOUND) {
    SetLastError(static_cast<DWORD>(rc));
    return {};
  }
  if (!CheckResult(rc)) throw ERegistryException("Failed to get data for '" + Name + "'");
  // Tested before the type, so a value without data reads as an empty string whatever its type is.
  if (data.empty()) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) throw ERegistryException("Invalid data type for '" + Name + "'");
  return regscript::RegSzToText(data);
}

void TTWWideRegistry::WriteString(const std::string& Name, const std::string& Value) {
  const Bytes data = regscript::TextToRegSz(Value);
  PutData(Name, data.data(), static_cast<int>(data.size()), REG_SZ);
}

void TTWWideRegistry::WriteExpandString(const std::string& Name, const std::string& Value) {
  const Bytes data = regscript::TextToRegSz(Value);
  PutData(Name, data.data(), static_cast<int>(data.size()), REG_EXPAND_SZ);
}

// Reads a value by its full name without touching this object's root or open key.
// "HKEY_CURRENT_USER\Soft\App\Name" splits at the first and last backslash into root, path
// "Soft\App" and value "Name". A name ending in a backslash asks for the key's default value.
// Unknown roots, failures and other data types all give an empty string.
std::string TTWWideRegistry::ReadStringEx(const std::string& FullName) {
  try {
    const std::size_t first = FullName.find('\\');
    const std::size_t last = FullName.rfind('\\');
    if (first == std::string::npos) return {};
    const HKEY root = RootKeyVal(FullName.substr(0, first));
    if (root == kUnknownRoot) return {};
    // With a single backslash `first` and `last` are the same and the value lies directly in the
    // root, so the path is empty; the subtraction would wrap around otherwise.
    const std::string path = last > first ? FullName.substr(first + 1, last - first - 1) : std::string();
    const std::string value = FullName.substr(last + 1);
    // A second object does the reading. SetAccess then gives it this object's full mask, view bits
    // included.
    TTWWideRegistry reg(FAccess & ~kViewBits, false);
    reg.SetAccess(FAccess);
    reg.SetRootKey(root);
    // The added backslash makes the path absolute, so an empty path opens the root key.
    if (!reg.OpenKey("\\" + path, false)) return {};
    switch (reg.GetDataType(value)) {
      case TRegDataType::rdString:
      case TRegDataType::rdExpandString: return reg.ReadString(value);
      case TRegDataType::rdInteger: return std::to_string(reg.ReadInteger(value));
      default: return {};
    }
  } catch (const std::exception&) {
    return {};
  }
}

int TTWWideRegistry::ReadInteger(const std::string& Name) {
  std::int32_t value = 0;
  ReadFixed(Name, REG_DWORD, &value, sizeof value);
  return value;
}

void TTWWideRegistry::WriteInteger(const std::string& Name, int Value) {
  const std::int32_t v = Value;
  PutData(Name, &v, sizeof v, REG_DWORD);
}

bool TTWWideRegistry::ReadBool(const std::string& Name) { return ReadInteger(Name) != 0; }
void TTWWideRegistry::WriteBool(const std::string& Name, bool Value) { WriteInteger(Name, Value ? 1 : 0); }

double TTWWideRegistry::ReadFloat(const std::string& Name) {
  double value = 0;
  ReadFixed(Name, REG_BINARY, &value, sizeof value);
  return value;
}

void TTWWideRegistry::WriteFloat(const std::string& Name, double Value) { PutData(Name, &Value, sizeof Value, REG_BINARY); }

// The value is stored as a 64-bit count of ten-thousandths, so 123400 reads as 12.34.
double TTWWideRegistry::ReadCurrency(const std::string& Name) {
  std::int64_t value = 0;
  ReadFixed(Name, REG_BINARY, &value, sizeof value);
  return static_cast<double>(value) / 10000.0;
}

void TTWWideRegistry::WriteCurrency(const std::string& Name, double Value) {
  // Rounds to the nearest unit, because the product of a decimal fraction can land just below the
  // whole number and truncating would lose one ten-thousandth.
  const std::int64_t scaled = std::llround(Value * 10000.0);
  PutData(Name, &scaled, sizeof scaled, REG_BINARY);
}

// Dates and times are stored as the same eight raw bytes as a float, so these readers differ in
// name alone and a value written by one can be read by another.
TDateTime TTWWideRegistry::ReadDateTime(const std::string& Name) { return ReadFloat(Name); }
void TTWWideRegistry::WriteDateTime(const std::string& Name, TDateTime Value) { WriteFloat(Name, Value); }
TDateTime TTWWideRegistry::ReadDate(const std::string& Name) { return ReadFloat(Name); }
void TTWWideRegistry::WriteDate(const std::string& Name, TDateTime Value) { WriteFloat(Name, Value); }
TDateTime TTWWideRegistry::ReadTime(const std::string& Name) { return ReadFloat(Name); }
void TTWWideRegistry::WriteTime(const std::string& Name, TDateTime Value) { WriteFloat(Name, Value); }

// Returns the number of bytes copied, or 0 when the value is missing. A string or integer value,
// or one larger than the buffer, throws before anything is copied.
int TTWWideRegistry::ReadBinaryData(const std::string& Name, void* Buffer, int BufSize) {
  TRegDataInfo info;
  if (!GetDataInfo(Name, info)) return 0;
  if ((info.RegData != TRegDataType::rdBinary && info.RegData != TRegDataType::rdUnknown) || info.DataSize > BufSize)
    throw EExRegistryException("Invalid data type for '" + Name + "'");
  DWORD type = REG_NONE;
  Bytes data;
  // The size is tested again on the data itself, as another program can enlarge the value between
  // the two queries.
  if (!QueryValue(Name, type, data) || static_cast<int>(data.size()) > BufSize)
    throw EExRegistryException("Failed to get data for '" + Name + "'");
  // An empty vector may have a null data pointer, which memcpy must not be given even for a length
  // of 0.
  if (!data.empty()) std::memcpy(Buffer, data.data(), data.size());
  return static_cast<int>(data.size());
}

void TTWWideRegistry::WriteBinaryData(const std::string& Name, const void* Buffer, int BufSize) {
  PutData(Name, Buffer, BufSize, REG_BINARY);
}

bool TTWWideRegistry::LoadKey(const std::string& Key, const std::string& FileName) {
  // The name is taken below the root key, even when it has no leading backslash and another key is
  // open.
  return CheckResult(RegLoadKeyW(FRootKey, WithoutLead(Key), FileName));
}

bool TTWWideRegistry::UnLoadKey(const std::string& Key) { return CheckResult(RegUnLoadKeyW(FRootKey, WithoutLead(Key))); }

bool TTWWideRegistry::SaveKey(const std::string& Key, const std::string& FileName) {
  // GetKey opens a handle of its own, so the current key stays open and this one is closed whether
  // or not the save works.
  const HKEY key = GetKey(Key);
  if (key == 0) return false;
  const bool ok = CheckResult(RegSaveKeyW(key, FileName));
  RegCloseKey(key);
  return ok;
}

bool TTWWideRegistry::RestoreKey(const std::string& Key, const std::string& FileName) {
  const HKEY key = GetKey(Key);
  if (key == 0) return false;
  const bool ok = CheckResult(RegRestoreKeyW(key, FileName, 0));
  RegCloseKey(key);
  return ok;
}

bool TTWWideRegistry::ReplaceKey(const std::string& Key, const std::string& FileName,
                                 const std::string& BackUpFileName) {
  return CheckResult(RegReplaceKeyW(GetBaseKey(IsRelative(Key)), WithoutLead(Key), FileName, BackUpFileName));
}

// Copies a key with its values and subkeys and then, if asked, deletes the original. It does
// nothing when the source is missing or the target exists, so nothing is merged or overwritten.
// There is no result: a silent return can mean a refusal or a failure, while a target that cannot
// be created throws from CreateKey.
void TTWWideRegistry::MoveKey(const std::string& OldName, const std::string& NewName, bool Delete) {
  if (!KeyExists(OldName) || KeyExists(NewName)) return;
  // Deleting the old key would delete the copy made inside it.
  if (Delete && PathWithin(AbsolutePath(NewName), AbsolutePath(OldName))) return;
  // Opened again because KeyExists closed its handle; the key may have gone in between, hence the
  // second test.
  const HKEY source = GetKey(OldName);
  if (source == 0) return;
  KeyCopy tree;
  const LSTATUS rc = ReadTree(source, tree);
  RegCloseKey(source);
  if (!CheckResult(rc)) return;
  CreateKey(NewName);
  const HKEY dest = GetKey(NewName);
  if (dest == 0) return;
  const bool copied = CheckResult(WriteTree(dest, tree));
  RegCloseKey(dest);
  // The source goes only after the whole tree was written. A failed copy leaves the source
  // complete and a partial target behind.
  if (copied && Delete) DeleteKey(OldName);
}

// The registry calls used here have no rename, so the value is copied with its type and raw bytes.
// An existing target is left untouched.
void TTWWideRegistry::RenameValue(const std::string& OldName, const std::string& NewName) {
  if (!ValueExists(OldName) || ValueExists(NewName)) return;
  DWORD type = REG_NONE;
  Bytes data;
  if (!QueryValue(OldName, type, data)) return;
  // The new value is written before the old one goes, so a failure loses nothing.
  if (!CheckResult(RegSetValueExW(FCurrentKey, NewName, type, data.data(), static_cast<DWORD>(data.size())))) return;
  DeleteValue(OldName);
}

bool TTWWideRegistry::RegistryConnect(const std::string& UNCName) {
  HKEY temp = 0;
  const bool ok = CheckResult(RegConnectRegistryW(UNCName, FRootKey, &temp));
  if (ok) {
    // SetRootKey comes first because it closes a root this object already owns and resets the
    // flag. Setting the flag before the call would make it close the old root, even a predefined
    // one, as if it were owned.
    SetRootKey(temp);
    FCloseRootKey = true;
  }
  return ok;
}

std::string TTWWideRegistry::RootKeyName(HKEY Key) { return PredefinedKeyName(Key); }

// Tries each predefined handle from the first to the last, as they are consecutive numbers, and
// compares names without regard to case.
HKEY TTWWideRegistry::RootKeyVal(const std::string& Name) {
  for (HKEY key = HKEY_CLASSES_ROOT; key <= HKEY_DYN_DATA; ++key)
    if (SameTextNoCase(Name, PredefinedKeyName(key))) return key;
  return kUnknownRoot;
}

// --- TTWWideRegistryEx ---

TTWWideRegistryEx::TTWWideRegistryEx(bool Open64Bit) : TTWWideRegistry(Open64Bit) {}
TTWWideRegistryEx::TTWWideRegistryEx(DWORD AAccess, bool Open64Bit) : TTWWideRegistry(AAccess, Open64Bit) {}

std::unique_ptr<TTWWideRegistryEx> TTWWideRegistryEx::Create32() { return Create32(KEY_ALL_ACCESS); }

std::unique_ptr<TTWWideRegistryEx> TTWWideRegistryEx::Create32(DWORD AAccess) {
  auto reg = std::make_unique<TTWWideRegistryEx>(AAccess, false);
  reg->SetAccess(AAccess | KEY_WOW64_32KEY);
  return reg;
}

TTWWideRegistryEx::~TTWWideRegistryEx() { fSearchStack.clear(); }

// The local root must be set before connecting, because RegistryConnect opens the remote
// counterpart of FRootKey and then puts the connected handle in its place. If the connection
// fails, the object is left on the local root.
void TTWWideRegistryEx::SetRoot(HKEY root, const std::string& aServer) {
  fLocalRoot = root;
  fSaveServer = aServer;
  SetRootKey(root);
  if (!aServer.empty() && !RegistryConnect("\\\\" + aServer))
    throw EExRegistryException("Unable to connect to the registry on " + aServer + " (" +
                               std::to_string(static_cast<std::int32_t>(GetLastError())) + ")");
}

// Copies one value, type and bytes unchanged, between the open keys of two objects. One buffer of
// 65536 bytes serves the query, so a larger value ends in the exception instead of a shortened
// copy. The source is deleted after the write has succeeded.
void TTWWideRegistryEx::CopyValueFromReg(const std::string& valueName, TTWWideRegistryEx& otherReg,
                                         bool deleteSource) {
  constexpr DWORD kMaxCopy = 65536;
  Bytes buffer(kMaxCopy);
  DWORD type = REG_NONE, size = kMaxCopy;
  if (!CheckResult(RegQueryValueExW(otherReg.CurrentKey(), valueName, &type, buffer.data(), &size)) ||
      !CheckResult(RegSetValueExW(CurrentKey(), valueName, type, buffer.data(), size)))
    throw EExRegistryException::CreateLastError("Unable to copy value");
  if (deleteSource && !otherReg.DeleteValue(valueName))
    throw EExRegistryException::CreateLastError("Unable to delete moved value");
}

// Copies the named subkey of the other object's open key to the same name below this object's open
// key. Existing content at the destination is not cleared first, so the trees merge and equal
// value names are overwritten.
void TTWWideRegistryEx::CopyKeyFromReg(const std::string& keyName, TTWWideRegistryEx& otherReg, bool deleteSource) {
  HKEY source = 0;
  if (!CheckResult(RegOpenKeyExW(otherReg.CurrentKey(), keyName, 0, KEY_READ, &source)))
    throw EExRegistryException::CreateLastError("Unable to copy value");
  KeyCopy tree;
  const LSTATUS read = ReadTree(source, tree);
  HKEY source_root = 0, dest_root = 0;
  std::string source_path, dest_path;
  // The source's real root and path are asked for while its handle is still open; the check for a
  // move into itself needs them.
  RegGetKeyPath(source, &source_root, &source_path);
  RegCloseKey(source);
  if (!CheckResult(read)) throw EExRegistryException::CreateLastError("Unable to copy value");
  // Needed for a move alone, as a plain copy into the own tree works from the tree read above.
  // Moving "A\K" while "A\K\B" is open here would create "A\K\B\K", which lies within "A\K" and is
  // refused. With "A" open, the target is the source itself and is refused too.
  if (deleteSource && RegGetKeyPath(CurrentKey(), &dest_root, &dest_path) == ERROR_SUCCESS &&
      dest_root == source_root && PathWithin(JoinPath(dest_path, keyName), source_path)) {
    // Deleting the source would delete the copy made inside it.
    SetLastError(ERROR_INVALID_PARAMETER);
    throw EExRegistryException::CreateLastError("Unable to delete moved key");
  }
  HKEY dest = 0;
  if (!CheckResult(RegCreateKeyExW(CurrentKey(), keyName, 0, KEY_ALL_ACCESS, &dest, nullptr)))
    throw EExRegistryException::CreateLastError("Unable to open destination");
  const LSTATUS written = WriteTree(dest, tree);
  RegCloseKey(dest);
  if (!CheckResult(written)) throw EExRegistryException::CreateLastError("Unable to copy value");
  if (deleteSource && !otherReg.DeleteKey(keyName))
    throw EExRegistryException::CreateLastError("Unable to delete moved key");
}

DWORD TTWWideRegistryEx::GetValueType(const std::string& valueName) {
  DWORD type = REG_NONE;
  if (!CheckResult(RegQueryValueExW(CurrentKey(), valueName, &type, nullptr, nullptr)))
    throw EExRegistryException::CreateLastError("Unable to get value type");
  return type;
}

// Splits the stored units at each NUL: "a\0bc\0\0" gives "a" and "bc", and the next NUL finds an
// empty item and stops. The caller's list is cleared after the type check, so it stays unchanged
// when this throws.
void TTWWideRegistryEx::ReadStrings(const std::string& valueName, std::vector<std::string>& strings) {
  DWORD type = REG_NONE;
  Bytes data;
  if (!QueryValue(valueName, type, data))
    throw EExRegistryException::CreateLastError("Unable read MULTI_SZ value: " + valueName);
  if (type != REG_MULTI_SZ) throw EExRegistryException("String list expected: " + valueName);
  strings.clear();
  std::u16string item;
  for (const char16_t u : LEBytesToUtf16(data)) {
    if (u != 0) {
      item.push_back(u);
      continue;
    }
    if (item.empty()) break;  // the empty string that ends the list
    strings.push_back(Utf16ToUtf8(item));
    item.clear();
  }
  // Data that lacks the closing NULs still yields its last string.
  if (!item.empty()) strings.push_back(Utf16ToUtf8(item));
}

void TTWWideRegistryEx::WriteStrings(const std::string& valueName, const std::vector<std::string>& strings) {
  // Each string followed by a NUL, and one more NUL ends the list; no
  // characters at all still give two NULs (an empty multi-string).
  const Bytes data = Utf16ToLEBytes(
      Utf8ToUtf16(JoinToMultiSz(0, static_cast<int>(strings.size()) - 1, strings, true, true)));
  if (!CheckResult(RegSetValueExW(CurrentKey(), valueName, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()))))
    throw EExRegistryException::CreateLastError("Unable to write MULTI_SZ value");
}

// Stores raw bytes under any type number the caller gives, without checking that they fit it. Size
// 0 is accepted; a negative size throws.
void TTWWideRegistryEx::WriteTypedBinaryData(const std::string& valueName, DWORD tp, const void* data, int size) {
  if (size < 0 || !CheckResult(RegSetValueExW(CurrentKey(), valueName, tp, static_cast<const std::uint8_t*>(data),
                                              static_cast<DWORD>(size))))
    throw EExRegistryException::CreateLastError("Unable to set registry data for " + valueName);
}

// --- walk ---

bool TTWWideRegistryEx::WalkKey(const std::string& path, const TValueVisit& visit, bool valuesRequired,
                                bool Recursive, const TReadErrorCallback& ReadErrCallback,
                                const TFilterCallback& KeyFilter, const TFilterCallback& ValueFilter) {
  // Visits one key and then, when recursive, its subkeys in depth-first order. False means that a
  // filter asked to abort, and it passes up through every level. Read errors go to the callback
  // and the walk continues with the next key, so true does not promise that everything was read.
  const HKEY root = RootKey();
  if (KeyFilter) {
    bool abort = false;
    const bool take = KeyFilter(root, path, abort);
    if (abort) return false;
    // A key that is not taken is left out with its whole subtree, but the walk of its siblings
    // goes on.
    if (!take) return true;
  }
  HKEY key = 0;
  // Opened from the root by path, with the object's own view bits, so the walk does not depend on
  // the rights of the current key's handle.
  const LSTATUS opened = RegOpenKeyExW(root, path, 0, KEY_READ | (Access() & kViewBits), &key);
  if (opened != ERROR_SUCCESS) {
    if (ReadErrCallback) ReadErrCallback(root, path + "\\", SystemMessage(static_cast<DWORD>(opened)));
    return true;
  }
  bool result = true;
  DWORD count = 0;
  for (DWORD i = 0;; ++i) {
    RegValue v;
    LSTATUS rc = RegEnumValueW(key, i, &v.name, &v.type, valuesRequired ? &v.data : nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS && !valuesRequired) {
      // Only the size is wanted: a value of that many zero bytes stands in.
      DWORD size = 0;
      rc = RegQueryValueExW(key, v.name, nullptr, nullptr, &size);
      v.data.assign(size, 0);
    }
    if (rc != ERROR_SUCCESS) {
      if (ReadErrCallback) ReadErrCallback(root, path + "\\", SystemMessage(static_cast<DWORD>(rc)));
      break;
    }
    // Counted before the filter, so a key whose values are all filtered out is not reported below
    // as a key without values.
    ++count;
    if (ValueFilter) {
      bool abort = false;
      const bool take = ValueFilter(root, JoinPath(path, v.name), abort);
      if (abort) {
        result = false;
        break;
      }
      if (!take) continue;
    }
    visit(path, &v);
  }
  // A null value tells the visitor that the key holds no values; an export still writes its
  // heading that way.
  if (result && count == 0) visit(path, nullptr);
  if (result && Recursive) {
    // The subkey names are collected first, so the visitor may change keys during the recursion
    // without shifting the enumeration.
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      std::string name;
      const LSTATUS rc = RegEnumKeyExW(key, i, &name);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) {
        if (ReadErrCallback) ReadErrCallback(root, path + "\\", SystemMessage(static_cast<DWORD>(rc)));
        break;
      }
      names.push_back(std::move(name));
    }
    for (const std::string& name : names) {
      if (!WalkKey(JoinPath(path, name), visit, valuesRequired, Recursive, ReadErrCallback, KeyFilter,
                   ValueFilter)) {
        // Leaves the loop instead of returning, so that the handle below is closed on an abort as
        // well.
        result = false;
        break;
      }
    }
  }
  RegCloseKey(key);
  return result;
}

bool TTWWideRegistryEx::WalkAll(const TValueVisit& visit, bool valuesRequired, bool Recursive,
                                const TReadErrorCallback& ReadErrCallback, const TFilterCallback& KeyFilter,
                                const TFilterCallback& ValueFilter) {
  return WalkKey(CurrentPath(), visit, valuesRequired, Recursive, ReadErrCallback, KeyFilter, ValueFilter);
}

bool TTWWideRegistryEx::Walk(const TWalkProc& walkProc, bool valuesRequired, bool Recursive,
                             const TReadErrorCallback& ReadErrCallback, const TFilterCallback& KeyFilter,
                             const TFilterCallback& ValueFilter) {
  return WalkAll(
      [&](const std::string& keyPath, const RegValue* v) {
        if (!walkProc) return;
        // A key without values is passed on as an empty name with type 0, no data and size 0. When
        // the data was not asked for, the pointer is null but the size is still the real one.
        if (v == nullptr) {
          walkProc(keyPath, std::string(), 0, nullptr, 0);
        } else {
          walkProc(keyPath, v->name, v->type, valuesRequired ? v->data.data() : nullptr,
                   static_cast<int>(v->data.size()));
        }
      },
      valuesRequired, Recursive, ReadErrCallback, KeyFilter, ValueFilter);
}

// Adds up the data sizes of the open key and all keys below it, without reading the data. No
// filters are passed, so nothing aborts and the result is true even if some keys could not be
// read. A total of 0 is handed out as -1.
bool TTWWideRegistryEx::GetValuesSize(std::int64_t& size) {
  fValuesSize = 0;
  const bool ok = WalkAll(
      [&](const std::string&, const RegValue* v) {
        if (v) fValuesSize += static_cast<std::int64_t>(v->data.size());
      },
      false, true, {}, {}, {});
  size = fValuesSize == 0 ? -1 : fValuesSize;
  return ok;
}

// --- search ---

namespace {
// Fills two lists with the same indexes: names as stored for the results, and upper-case ones for
// comparing. A key that cannot be opened gives two empty lists, so the search passes over it.
void LoadNames(HKEY root, const std::string& path, bool values, std::vector<std::string>& names,
               std::vector<std::string>& upper) {
  names.clear();
  upper.clear();
  HKEY key = 0;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  std::string name;
  for (DWORD i = 0;; ++i) {
    const LSTATUS rc = values ? RegEnumValueW(key, i, &name, nullptr, nullptr) : RegEnumKeyExW(key, i, &name);
    if (rc != ERROR_SUCCESS) break;
    upper.push_back(UpperCaseUtf8(name));
    names.push_back(name);
  }
  RegCloseKey(key);
}
}  // namespace

// Starts a search at the open key and returns its first hit. The pending positions live in a stack
// with one node per level, which lets FindNext resume where the last hit was. With "A\B" open the
// stack holds the root positioned at "A", then "A" positioned at "B", and a fresh node for "A\B"
// on top.
bool TTWWideRegistryEx::FindFirst(const std::string& data, TSearchParams params, bool MatchWholeString,
                                  std::string& retPath, std::string& retValue) {
  fSearchStack.clear();
  fCancelSearch = false;
  fSearchString = UpperCaseUtf8(data);
  fSearchParams = params;
  fMatchWholeString = MatchWholeString;
  const HKEY root = RootKey();
  // One level for each part of the open key's path, positioned at that part:
  // the search goes on through the keys that follow the open key.
  std::string path;
  const std::string& current = CurrentPath();
  std::size_t pos = 0;
  while (pos < current.size()) {
    std::size_t slash = current.find('\\', pos);
    if (slash == std::string::npos) slash = current.size();
    const std::string part = current.substr(pos, slash - pos);
    TSearchNode node;
    node.fPath = path;
    node.fRegRoot = root;
    node.fValuesLoaded = true;  // an ancestor's values come before the open key
    node.fValueIDX = 0;
    // The siblings of this path part are needed, because after the open key's subtree the search
    // continues with those that follow it.
    LoadNames(root, path, false, node.fKeyNames, node.fKeyNamesUpper);
    node.fKeysLoaded = true;
    for (std::size_t i = 0; i < node.fKeyNames.size(); ++i)
      if (SameTextNoCase(node.fKeyNames[i], part)) node.fKeyIDX = static_cast<int>(i);
    fSearchStack.push_back(std::move(node));
    path = JoinPath(path, part);
    pos = slash + 1;
  }
  TSearchNode top;
  top.fPath = path;
  top.fRegRoot = root;
  fSearchStack.push_back(std::move(top));
  return SearchStep(retPath, retValue);
}

bool TTWWideRegistryEx::FindNext(std::string& retPath, std::string& retValue) { return SearchStep(retPath, retValue); }

// Advances until a name matches or the stack is empty. A node offers its values first, then its
// subkeys one at a time, each searched completely before the next. The indexes stay on the entry
// just tried, so a call after a hit moves on and does not return the same one again.
bool TTWWideRegistryEx::SearchStep(std::string& retPath, std::string& retValue) {
  auto matches = [&](const std::string& upper) {
    return fMatchWholeString ? upper == fSearchString : upper.find(fSearchString) != std::string::npos;
  };
  while (!fSearchStack.empty()) {
    if (fCancelSearch) {
      // Clearing the stack makes later FindNext calls return false as well.
      fSearchStack.clear();
      return false;
    }
    TSearchNode& node = fSearchStack.back();
    if ((fSearchParams & rsValues) != 0) {
      if (!node.fValuesLoaded) {
        LoadNames(node.fRegRoot, node.fPath, true, node.fValueNames, node.fValueNamesUpper);
        node.fValuesLoaded = true;
      }
      if (node.fValueIDX < static_cast<int>(node.fValueNames.size())) {
        // Moves on before testing. Once the index reaches the number of names, the outer test
        // fails and later passes go straight to the subkeys.
        ++node.fValueIDX;
        if (node.fValueIDX < static_cast<int>(node.fValueNames.size())) {
          if (matches(node.fValueNamesUpper[static_cast<std::size_t>(node.fValueIDX)])) {
            retPath = node.fPath;
            retValue = node.fValueNames[static_cast<std::size_t>(node.fValueIDX)];
            return true;
          }
          continue;
        }
      }
    }
    if (!node.fKeysLoaded) {
      LoadNames(node.fRegRoot, node.fPath, false, node.fKeyNames, node.fKeyNamesUpper);
      node.fKeysLoaded = true;
    }
    ++node.fKeyIDX;
    if (node.fKeyIDX < static_cast<int>(node.fKeyNames.size())) {
      const std::size_t idx = static_cast<std::size_t>(node.fKeyIDX);
      TSearchNode child;
      child.fPath = JoinPath(node.fPath, node.fKeyNames[idx]);
      child.fRegRoot = node.fRegRoot;
      const bool match = (fSearchParams & rsKeys) != 0 && matches(node.fKeyNamesUpper[idx]);
      // Copied before the push, which moves from `child` and may also relocate the stack's nodes;
      // `node` is not used after it for the same reason.
      const std::string childPath = child.fPath;
      fSearchStack.push_back(std::move(child));  // descend next, after a match too
      if (match) {
        retPath = childPath;
        // An empty value name marks the hit as a key.
        retValue.clear();
        return true;
      }
      continue;
    }
    // No subkeys are left, so the parent level on the stack continues with its next one.
    fSearchStack.pop_back();
  }
  return false;
}

// --- export and import ---

bool TTWWideRegistryEx::ExportKey(const std::string& FileName, bool Recursive,
                                  const TReadErrorCallback& ReadErrCallback, const TFilterCallback& KeyFilter,
                                  const TFilterCallback& ValueFilter) {
  // Collects a script in memory: the version line, then for each key a blank line, its heading and
  // its values. The file is written once the walk is over, also when a filter aborted it, so a
  // false result can come with a partial file.
  fExportStringsW.assign(1, std::string(regscript::kVersionLine));
  fHaveExportKey = false;
  const std::string rootName = RootKeyName(ExportRoot());
  const bool ok = WalkAll(
      [&](const std::string& keyPath, const RegValue* v) {
        // The visitor is called once per value, so the heading is written when the path differs
        // from that of the previous call. The separate flag covers the first call, where the path
        // may be empty and equal to an unset one.
        if (!fHaveExportKey || keyPath != fLastExportKey) {
          fExportStringsW.emplace_back();
          fExportStringsW.push_back("[" + rootName + "\\" + keyPath + "]");
          fLastExportKey = keyPath;
          fHaveExportKey = true;
        }
        if (v == nullptr) return;
        for (std::string& line : regscript::FormatValue(v->name, v->type, v->data, /*exact=*/false))
          fExportStringsW.push_back(std::move(line));
      },
      true, Recursive, ReadErrCallback, KeyFilter, ValueFilter);
  fExportStringsW.emplace_back();
  WriteWholeFile(FileName, Utf16File(fExportStringsW));
  fExportStringsW.clear();
  return ok;
}

bool TTWWideRegistryEx::ExportKeyToINI(const std::string& INIFilename, const std::string& aINISection, bool Recursive,
                                       const TReadErrorCallback& ReadErrCallback, const TFilterCallback& KeyFilter,
                                       const TFilterCallback& ValueFilter) {
  fExportStringsW.clear();
  fExportSection = aINISection;
  fHaveExportKey = false;
  const bool ok = WalkAll(
      [&](const std::string& keyPath, const RegValue* v) {
        if (!fHaveExportKey || keyPath != fLastExportKey) {
          if (!fExportStringsW.empty()) fExportStringsW.emplace_back();
          fExportStringsW.push_back("[" + fExportSection + "]");
          fLastExportKey = keyPath;
          fHaveExportKey = true;
        }
        if (v == nullptr) return;
        // The default value has no name and is written as "@".
        std::string line = v->name.empty() ? std::string("@=") : v->name + "=";
        if (v->type == REG_SZ) {
          // An INI entry is one line, so a line break in the text becomes a space: CR turns into
          // the space and LF is removed, making "a\r\nb" into "a b".
          line += ReplaceChar(ReplaceChar(regscript::RegSzToText(v->data), U'\r', U' '), U'\n', 0);
        } else if (v->type == REG_DWORD) {
          std::int32_t n = 0;
          // Copies at most four bytes into a zeroed number, so shorter data leaves the upper bytes
          // 0 and longer data cannot overrun it.
          std::memcpy(&n, v->data.data(), std::min<std::size_t>(v->data.size(), sizeof n));
          line += std::to_string(n);
        } else {
          line.clear();
        }
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.pop_back();
        fExportStringsW.push_back(std::move(line));
      },
      true, Recursive, ReadErrCallback, KeyFilter, ValueFilter);
  std::stable_sort(fExportStringsW.begin(), fExportStringsW.end(), StringListLess);
  WriteWholeFile(INIFilename, Utf16File(fExportStringsW));
  fExportStringsW.clear();
  return ok;
}

bool TTWWideRegistryEx::ImportRegFile(const std::string& fileName, const std::vector<std::string>& OldKeyNames,
                                      const std::string& NewKeyName, const TParseErrorCallback& ParseErrCallback,
                                      const TFilterCallback& KeyParsed, const TFilterCallback& ValueParsed) {
  // Opened so that other programs may keep the script open, and with the same number of attempts
  // as an export.
  const auto stream = TStreamUtils::CreateFileStreamForReading(
      fileName, platform::win::fmOpenRead | platform::win::fmShareDenyNone, false, kFileAttempts, false);
  return ImportFromStream(*stream, OldKeyNames, NewKeyName, ParseErrCallback, KeyParsed, ValueParsed);
}

// Applies a script, or just reports it to the callbacks. A bad line is reported and the import
// continues with the next, so false can mean that part of the script was applied; nothing is
// rolled back.
bool TTWWideRegistryEx::ImportFromStream(platform::rtl::TStream& stream, const std::vector<std::string>& OldKeyNames,
                                         const std::string& NewKeyName, const TParseErrorCallback& ParseErrCallback,
                                         const TFilterCallback& KeyParsed, const TFilterCallback& ValueParsed) {
  Bytes bytes;
  std::uint8_t buffer[65536];
  // Read to the end before decoding, because whether text without a mark is UTF-8 depends on all
  // of its bytes.
  for (std::int64_t n; (n = stream.Read(buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  const std::vector<std::string> lines = regscript::SplitLines(DecodeText(bytes));

  bool result = true;
  bool aborted = false;
  bool keyReady = false;  // a key line succeeded and values may follow
  HKEY keyRoot = 0;
  std::string keyPath;
  auto report = [&](const std::string& message, int line) {
    result = false;
    if (ParseErrCallback) ParseErrCallback(message, line);
  };
  const bool versioned = regscript::ScanScript(lines, [&](const regscript::ScriptEntry& e) {
    // The scan has no way to be stopped from here, so after an abort the remaining entries are
    // ignored one by one.
    if (aborted) return;
    switch (e.kind) {
      case regscript::ScriptEntry::kKey: {
        // Reset before anything can fail. Values under a key that could not be opened are then
        // reported and not written into the previous key, which is still open.
        keyReady = false;
        keyRoot = RootKeyVal(e.root_name);
        if (keyRoot == kUnknownRoot) {
          report("", e.line);
          return;
        }
        keyPath = e.path;
        for (const std::string& old : OldKeyNames) {
          // An empty old name is skipped because it would match every path. The first match wins:
          // old "Soft\Old" and new "Soft\New" turn "Soft\Old\X" into "Soft\New\X".
          if (!old.empty() && keyPath.size() >= old.size() &&
              SameTextNoCase(std::string_view(keyPath).substr(0, old.size()), old)) {
            keyPath = NewKeyName + keyPath.substr(old.size());
            break;
          }
        }
        if (KeyParsed) {
          bool abort = false;
          // With this callback no key is opened or created. Its return value is not used; setting
          // `abort` is what ends the import.
          KeyParsed(keyRoot, "\\" + keyPath + "\\", abort);
          if (abort) {
            aborted = true;
            result = false;
          }
          keyReady = true;
          return;
        }
        // The root is set first because changing it closes the current key. The leading backslash
        // then makes the path absolute, so a key is not created below the one opened for the
        // previous heading.
        SetRootKey(keyRoot);
        if (OpenKey("\\" + keyPath, true)) {
          keyReady = true;
        } else {
          report("Cannot create key: \\" + keyPath + " : " + SystemMessage(GetLastError()), e.line);
        }
        return;
      }
      case regscript::ScriptEntry::kValue: {
        if (!keyReady) {
          report("", e.line);
          return;
        }
        if (ValueParsed) {
          bool abort = false;
          ValueParsed(keyRoot, "\\" + JoinPath(keyPath, e.value.name), abort);
          if (abort) {
            aborted = true;
            result = false;
          }
          return;
        }
        // A value that cannot be stored is reported with its line, and the following lines are
        // still imported.
        try {
          PutData(e.value.name, e.value.data.data(), static_cast<int>(e.value.data.size()), e.value.type);
        } catch (const platform::rtl::Exception& ex) {
          report(ex.Message(), e.line);
        }
        return;
      }
      case regscript::ScriptEntry::kBad:
        report("", e.line);
        return;
    }
  });
  // A missing version line is an exception and not a false result, which sets a file of the wrong
  // kind apart from a script with bad lines.
  if (!versioned) throw EExRegistryException("Bad file format. Missing version information in first line.");
  return result && !aborted;
}

}  // namespace twp
