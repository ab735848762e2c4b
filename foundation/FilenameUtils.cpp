#include "foundation/FilenameUtils.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "foundation/ThreadTimer.h"
#include "foundation/UnicodeUtils.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinFind.h"

namespace twp {

namespace pw = platform::win;

namespace {

// The UNC, device, shadow and volume prefixes below all begin with this one. Code that strips it
// must therefore test for the longer ones first, or it would cut them in the middle.
constexpr std::string_view kLongPrefix = "\\\\?\\";
constexpr std::string_view kLongUncPrefix = "\\\\?\\UNC\\";
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kPipeName = "\\\\.\\pipe";
constexpr std::string_view kDevicePrefix = "\\\\?\\GLOBALROOT\\";
constexpr std::string_view kShadowPrefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
constexpr std::string_view kVolumePrefix = "\\\\?\\Volume{";
// MAX_PATH: 260 characters with the terminating NUL.
constexpr std::size_t kMaxPath = 260;

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters pass through untouched, so it
// can run over UTF-8 text byte by byte.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Case is ignored for ASCII letters alone; other characters must match byte for byte. An empty
// prefix matches every string.
bool StartsText(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (AsciiUpper(s[i]) != AsciiUpper(prefix[i])) return false;
  return true;
}

bool SameAsciiText(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsText(a, b); }

// The runtime's Trim: characters up to the blank go at both ends.
std::string_view Trim(std::string_view s) {
  // The bytes are compared as unsigned. With a signed char, UTF-8 bytes from 0x80 up would be
  // negative and would be trimmed as if they were blanks.
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string_view TrimLeft(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  return s.substr(b);
}

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

// Only a backslash counts as present, so "a/" becomes "a/\". Empty input gives a lone "\".
std::string IncludeTrailingBackslash(std::string_view s) {
  std::string out(s);
  if (out.empty() || out.back() != '\\') out += '\\';
  return out;
}

// Byte length of the first character (1 for ASCII and for invalid bytes), and
// whether it takes two UTF-16 units.
std::size_t FirstCharBytes(std::string_view s, bool* wide) {
  const std::size_t n = Utf8PrefixBytes(s, 1);
  *wide = pw::Utf16Length(s.substr(0, n)) > 1;
  // The result is at least 1 even for empty text, so an index built from it has to be checked
  // against the size, as DrivePart does.
  return n == 0 ? 1 : n;
}

// Index of the `nth` backslash (1-based) at or after byte `from`; npos if fewer.
std::size_t NthBackslash(std::string_view s, std::size_t from, int nth) {
  // For \\srv\share\dir with from 2 and nth 2, the backslashes met are at 5 and 11, and 11 is
  // returned. An nth of 0 or less finds nothing, because the countdown never lands on zero.
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\' && --nth == 0) return i;
  }
  return std::string_view::npos;
}

// The whole name has to match, so "NUL" is reserved here but "NUL.txt" is not. COM and LPT need
// one digit from 1 to 9, which leaves out "COM0".
bool IsReservedDeviceName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view n : kNames)
    if (SameAsciiText(name, n)) return true;
  if (name.size() == 4 && (StartsText(name, "COM") || StartsText(name, "LPT")) && name[3] >= '1' && name[3] <= '9')
    return true;
  return false;
}

// Both delimiters count as invalid, so this applies to a single path component and not to a path.
// The unsigned cast keeps UTF-8 bytes from 0x80 up from looking like control characters.
bool IsInvalidNameChar(char c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return static_cast<unsigned char>(c) < 32;
  }
}

// --- Comparison as the file system compares ---

char32_t FoldUnit(char32_t u) {
  if (u < 0x80) return (u >= 'a' && u <= 'z') ? u - 32 : u;
  if (u >= 0xD800 && u <= 0xDFFF) return u;  // surrogates compare as they are
  if (u > 0xFFFF) return u;                  // invalid bytes compare as themselves
  const char32_t up = pw::UpperCaseCodePoint(u);
  // An upper-case form that needs more than 16 bits is dropped, so that one unit always folds to
  // one unit and lengths stay comparable.
  return up <= 0xFFFF ? up : u;
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Both lengths are cut to max_len before anything is compared, so "abc" and "abd" are equal at a
// limit of 2. Otherwise the first differing unit decides, and if there is none the shorter text
// sorts first. The result is a difference, so use its sign and not its size.
int CompareUnits(const std::u32string& a, const std::u32string& b, bool case_sensitive, std::size_t max_len) {
  const std::size_t la = std::min(a.size(), max_len);
  const std::size_t lb = std::min(b.size(), max_len);
  const std::size_t n = std::min(la, lb);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t ca = case_sensitive ? a[i] : FoldUnit(a[i]);
    const char32_t cb = case_sensitive ? b[i] : FoldUnit(b[i]);
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
  }
  return static_cast<int>(la) - static_cast<int>(lb);
}

// A max_len of 0 or less means no limit. Folding goes to upper case, which places characters
// between the two letter ranges after the letters: "a_" against "ab" compares 95 with 66 and gives
// 29.
int CompareNames(std::string_view a, std::string_view b, bool case_sensitive, int max_len) {
  const std::size_t limit = max_len > 0 ? static_cast<std::size_t>(max_len) : std::string_view::npos;
  // In pure ASCII text one byte is one UTF-16 unit, so this path gives the same order and honours
  // the same limit as CompareUnits without converting either name.
  if (IsAscii(a) && IsAscii(b)) {
    const std::size_t la = std::min(a.size(), limit);
    const std::size_t lb = std::min(b.size(), limit);
    const std::size_t n = std::min(la, lb);
    for (std::size_t i = 0; i < n; ++i) {
      const char ca = case_sensitive ? a[i] : AsciiUpper(a[i]);
      const char cb = case_sensitive ? b[i] : AsciiUpper(b[i]);
      if (ca != cb) return static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb);
    }
    return static_cast<int>(la) - static_cast<int>(lb);
  }
  return CompareUnits(ToUtf16Units(a), ToUtf16Units(b), case_sensitive, limit);
}

// --- Process-wide state ---

constexpr std::string_view kDefaultBlocked[] = {
    "ADE", "ADP", "BAS", "BAT", "BCA", "CHM", "CMD", "COM", "CPL", "CRT", "DLL", "EXE", "EXX", "HLP", "HTA", "INF",
    "INS", "ISP", "JBC", "JSE", "KBB", "LNK", "MDB", "MDE", "MSC", "MSI", "MSP", "MST", "OCX", "PCD", "PIF", "POT",
    "PPT", "REG", "SCR", "SCT", "SHB", "SHS", "SYS", "URL", "VBE", "VBS", "VMX", "WSC", "WSF", "WSH"};

// Keeps the set together with the mutex that guards it. The default entries are upper case and
// carry no dot, and LoadBannedExtensions upper-cases what it adds. The optional separates a list
// that was never created from one that is merely empty.
struct BlockedList {
  std::mutex mutex;
  std::optional<std::set<std::string>> extensions;  // guarded by mutex; empty when never created
};

std::set<std::string> DefaultBlocked() {
  std::set<std::string> list;
  for (std::string_view e : kDefaultBlocked) list.emplace(e);
  return list;
}

// The list is a function-local static, built on first use under the language's own lock. Static
// initialisers can therefore call this in any order.
BlockedList& GBlockedExt() {
  static BlockedList list;
  return list;
}

// The flag stands alone and publishes no other data, which is why relaxed loads and stores are
// enough.
std::atomic<bool> g_visual_alt_sort{false};

// Unit start: the blocked list exists from the beginning.
const bool g_filename_unit_started = [] {
  // An exception leaving a static initialiser would terminate the process. When it is caught here
  // the list stays unset, and LoadBannedExtensions creates the defaults later.
  try {
    BlockedList& list = GBlockedExt();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.extensions = DefaultBlocked();
  } catch (const std::exception& e) {
    ReportThreadError("GBlockedExt", e.what());
  }
  return true;
}();

// Joins the items in the set's sorted order. An item is put in quotes if it is empty or holds a
// comma, a quote, a blank or a control character, and inner quotes are doubled: a"b is written as
// "a""b".
std::string CommaText(const std::set<std::string>& items) {
  std::string out;
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out += ',';
    first = false;
    bool quote = item.empty();
    for (char c : item) quote = quote || static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"';
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Hex digit value or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The code at `i` ("%XY") or -1.
int PercentCode(std::string_view s, std::size_t i) {
  // Two characters must follow the percent sign. For "%3A" the digits 3 and 10 give 3 * 16 + 10 =
  // 58, the colon. Results lie in 0 to 255, which leaves -1 free to mean that there is no code.
  if (i + 2 >= s.size()) return -1;
  if (s[i] != '%') return -1;
  const int hi = HexValue(s[i + 1]);
  const int lo = HexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Components of a path after its root, "." and ".." resolved; keeps a
// trailing backslash.
std::string Canonicalize(std::string_view path) {
  std::string root = TFilenameUtils::DrivePart(path);
  std::string_view rest = path.substr(root.size());
  bool rooted = !root.empty() || (!rest.empty() && rest[0] == '\\');
  if (rooted && !rest.empty() && rest[0] == '\\') {
    root += '\\';
    rest.remove_prefix(1);
  } else if (!root.empty() && rest.empty()) {
    // A bare root such as C: or \\srv\share is returned without a backslash being added.
    return root;
  }
  std::vector<std::string_view> parts;
  bool trailing = false;
  std::size_t start = 0;
  // The test is <= so that text ending in a backslash gets one more round with an empty last part.
  // That round is what detects the trailing backslash.
  while (start <= rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    const bool last = end == rest.size();
    if (part == ".") {
      if (last) trailing = false;
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      if (last) trailing = false;
    } else if (last) {
      // With no parts collected the root already ends the path, and a trailing backslash would
      // double it.
      if (part.empty()) trailing = !parts.empty();
      else parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out.append(parts[i]);
  }
  if (trailing && !parts.empty()) out += '\\';
  // A path without a root whose parts cancel out, such as a\.., would leave nothing, so it becomes
  // "\".
  if (out.empty()) out = "\\";
  return out;
}

// Empty parts are dropped, so doubled and trailing backslashes make no difference here, unlike in
// Canonicalize. The returned views point into s, whose text must outlive them.
std::vector<std::string_view> SplitComponents(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\\', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The test is strict because the limit includes the terminating NUL: 259 units fit and 260 do not.
bool FitsMaxPath(std::string_view s) { return pw::Utf16Length(s) < kMaxPath; }

// Natural ("logical") order: digit runs compare by value, other characters
// without regard to case.
int CompareLogical(std::string_view a, std::string_view b) {
  // "file10" against "file9" matches up to the digits, where a run of two digits beats a run of
  // one, so "file10" sorts later. The results are -1, 0 and 1.
  const std::u32string ua = ToUtf16Units(a);
  const std::u32string ub = ToUtf16Units(b);
  auto is_digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  int zero_tiebreak = 0;
  while (i < ua.size() && j < ub.size()) {
    if (is_digit(ua[i]) && is_digit(ub[j])) {
      std::size_t si = i, sj = j;
      while (si < ua.size() && ua[si] == '0') ++si;
      while (sj < ub.size() && ub[sj] == '0') ++sj;
      std::size_t ei = si, ej = sj;
      while (ei < ua.size() && is_digit(ua[ei])) ++ei;
      while (ej < ub.size() && is_digit(ub[ej])) ++ej;
      // With leading zeros skipped, the longer run is the larger number, and equal lengths compare
      // digit by digit. No run is converted to an integer, so its length can't cause an overflow.
      const std::size_t li = ei - si, lj = ej - sj;
      if (li != lj) return li < lj ? -1 : 1;
      for (std::size_t k = 0; k < li; ++k)
        if (ua[si + k] != ub[sj + k]) return ua[si + k] < ub[sj + k] ? -1 : 1;
      // Equal values: more leading zeros sort first, decided only at the end.
      if (zero_tiebreak == 0 && (si - i) != (sj - j)) zero_tiebreak = (si - i) > (sj - j) ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const char32_t ca = FoldUnit(ua[i]);
    const char32_t cb = FoldUnit(ub[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // Text left over on one side sorts that name last, and this outranks the zero tiebreak. The
  // tiebreak counts only when both names end together: "a01" comes before "a1".
  if (i < ua.size()) return 1;
  if (j < ub.size()) return -1;
  return zero_tiebreak;
}

}  // namespace

// ---------------------------------------------------------------------------
// Long-path form

std::string TFilenameUtils::WideFilename(std::string_view aFilename) {
  if (aFilename.empty()) return "";
  // Names already in long form and pipe names pass unchanged, so calling this twice does no harm.
  if (aFilename.substr(0, kLongPrefix.size()) == kLongPrefix || IsPipe(aFilename)) return std::string(aFilename);
  // A share needs its own prefix: \\srv\share loses its leading backslashes and becomes
  // \\?\UNC\srv\share.
  if (IsNetworkShare(aFilename)) {
    std::size_t k = 0;
    while (k < aFilename.size() && aFilename[k] == '\\') ++k;
    return std::string(kLongUncPrefix) + std::string(aFilename.substr(k));
  }
  return std::string(kLongPrefix) + std::string(aFilename);
}

std::string TFilenameUtils::UnWideFilename(std::string_view aFilename, bool aSafe) {
  if (aFilename.substr(0, kLongPrefix.size()) != kLongPrefix) return std::string(aFilename);
  // With aSafe set, device and volume names keep the prefix, because "GLOBALROOT\..." or
  // "Volume{...}" without it would read as relative names.
  if (aSafe && (IsDevicePath(aFilename) || IsVolumeGUID(aFilename))) return std::string(aFilename);
  // This has to come before the plain cut, which would turn \\?\UNC\srv\share into UNC\srv\share
  // instead of \\srv\share.
  if (StartsText(aFilename, kLongUncPrefix)) return "\\\\" + std::string(aFilename.substr(kLongUncPrefix.size()));
  return std::string(aFilename.substr(kLongPrefix.size()));
}

// An empty directory gives "\", where WideFilename would give an empty string. Callers that treat
// empty as missing have to test before the call.
std::string TFilenameUtils::WideDirectory(std::string_view aDirectory) {
  return IncludeTrailingBackslash(WideFilename(aDirectory));
}

std::string TFilenameUtils::UnWideDirectory(std::string_view aDirectory, bool aSafe) {
  return IncludeTrailingBackslash(UnWideFilename(aDirectory, aSafe));
}

// ---------------------------------------------------------------------------
// Kinds of names

bool TFilenameUtils::IsPipe(std::string_view aFilename) {
  // The second test accepts the pipe root itself, written without its closing backslash.
  return StartsText(aFilename, kPipePrefix) || SameAsciiText(aFilename, kPipeName);
}

bool TFilenameUtils::IsNetworkShare(std::string_view aFilename) {
  // Two backslashes and at least five UTF-16 units are required, so \\a\b qualifies and \\ab does
  // not.
  if (aFilename.substr(0, 2) != "\\\\" || pw::Utf16Length(aFilename) <= 4) return false;
  if (IsPipe(aFilename) || IsDevicePath(aFilename) || IsVolumeGUID(aFilename)) return false;
  if (aFilename.substr(0, kLongPrefix.size()) == kLongPrefix) return StartsText(aFilename, kLongUncPrefix);
  return true;
}

bool TFilenameUtils::IsDevicePath(std::string_view aFilename) { return StartsText(aFilename, kDevicePrefix); }
// Accepts the same names as IsDevicePath. IsReallyVSSPath is the narrower test that asks for the
// shadow-copy volume itself.
bool TFilenameUtils::IsVSSPath(std::string_view aFilename) { return IsDevicePath(aFilename); }
bool TFilenameUtils::IsReallyVSSPath(std::string_view aFilename) { return StartsText(aFilename, kShadowPrefix); }
// Surrounding blanks are ignored here, unlike in the device and pipe tests. Code that goes on to
// cut the name has to trim it as well, as RemoveVolumeGUID does.
bool TFilenameUtils::IsVolumeGUID(std::string_view aFilename) { return StartsText(Trim(aFilename), kVolumePrefix); }
bool TFilenameUtils::IsFolder(std::string_view aFilename) { return !aFilename.empty() && aFilename.back() == '\\'; }

bool TFilenameUtils::IsDriveLetter(char32_t aChar) {
  return (aChar >= 'A' && aChar <= 'Z') || (aChar >= 'a' && aChar <= 'z');
}

// Accepts the drive alone: "C:", "C:\" or "C:/", with blanks around it allowed. Anything after the
// one delimiter makes it false.
bool TFilenameUtils::IsDrive(std::string_view aFilename) {
  std::string_view s = Trim(aFilename);
  if (!s.empty() && IsDelimiter(s.back())) s.remove_suffix(1);
  return s.size() == 2 && IsDriveLetter(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool TFilenameUtils::IsUsingDriveLetter(std::string_view aFilename) {
  if (IsNetworkShare(aFilename) || IsDevicePath(aFilename) || IsVolumeGUID(aFilename) || IsPipe(aFilename))
    return false;
  // The long prefix is removed first, so \\?\C:\dir counts as well. Nothing is asked of the text
  // after the colon, so "C:name" also passes.
  const std::string s = UnWideFilename(aFilename, false);
  return s.size() >= 2 && IsDriveLetter(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The host name must be followed by a backslash, so "\\wsl$" by itself is not recognised.
bool TFilenameUtils::IsWSL(std::string_view aFilename) {
  const std::string_view s = Trim(aFilename);
  return StartsText(s, "\\\\wsl$\\") || StartsText(s, "\\\\wsl.localhost\\");
}

// ---------------------------------------------------------------------------
// Delimiters

std::string TFilenameUtils::ExcludeTrailingPathDelimiter(std::string_view aFilename) {
  // Removes one delimiter, not a whole run. "C:\" becomes "C:" and a lone "\" becomes empty.
  if (!aFilename.empty() && IsDelimiter(aFilename.back())) aFilename.remove_suffix(1);
  return std::string(aFilename);
}

std::string TFilenameUtils::IncludeLeadingPathDelimiter(std::string_view aFilename) {
  if (aFilename.empty() || IsDelimiter(aFilename[0])) return std::string(aFilename);
  return "\\" + std::string(aFilename);
}

std::string TFilenameUtils::ExcludeLeadingPathDelimiter(std::string_view aFilename) {
  // A lone delimiter is kept, so "\" is not reduced to nothing.
  if (aFilename.size() > 1 && IsDelimiter(aFilename[0])) aFilename.remove_prefix(1);
  return std::string(aFilename);
}

// A trailing backslash also counts as a slash, so "a\" comes back unchanged.
std::string TFilenameUtils::IncludeTrailingForwardSlash(std::string_view aFilename) {
  if (HasTrailingSlash(aFilename)) return std::string(aFilename);
  return std::string(aFilename) + "/";
}

bool TFilenameUtils::HasTrailingSlash(std::string_view aFilename) {
  return !aFilename.empty() && IsDelimiter(aFilename.back());
}

std::string TFilenameUtils::UnixPathToDosPath(std::string_view aFilename) {
  std::string s(aFilename);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string TFilenameUtils::DosPathToUnixPath(std::string_view aFilename) {
  std::string s(aFilename);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string TFilenameUtils::RemoveDoubleBackslashes(std::string_view aFilename, bool aNotUNC) {
  // Forward slashes are turned before runs are collapsed, so "a//b" also becomes "a\b". Blanks at
  // both ends are dropped too. With aNotUNC false, three leading backslashes shrink to two; with
  // it true they shrink to one.
  const std::string replaced = UnixPathToDosPath(aFilename);
  const std::string_view s = Trim(replaced);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A backslash in the first position opens no run unless aNotUNC, so "\\srv" survives.
    if (c == '\\' && !out.empty() && out.back() == '\\' && (aNotUNC || out.size() > 1)) continue;
    out += c;
  }
  return out;
}

std::string TFilenameUtils::RemoveDoubleForwardSlashes(std::string_view aFilename) {
  static constexpr std::string_view kSchemes[] = {"http://", "https://", "ftp://", "ftps://", "sftp://"};
  std::string out;
  std::string_view rest = aFilename;
  for (std::string_view scheme : kSchemes) {
    if (StartsText(aFilename, scheme)) {
      out.assign(aFilename.substr(0, scheme.size()));
      rest = aFilename.substr(scheme.size());
      break;
    }
  }
  bool previous_slash = false;  // the scheme's own "//" is not part of a run
  for (char c : rest) {
    if (c == '/' && previous_slash) continue;
    previous_slash = c == '/';
    out += c;
  }
  return out;
}

// The result starts with a root and ends with a backslash: "a\b" becomes "\a\b\", while C:\a
// already has a drive and becomes C:\a\.
std::string TFilenameUtils::WrapDirectory(std::string_view aDirectory) {
  if (aDirectory.empty()) return "\\";
  if (aDirectory[0] == '\\' || !DrivePart(aDirectory).empty()) return IncludeTrailingBackslash(aDirectory);
  return IncludeTrailingBackslash("\\" + std::string(aDirectory));
}

std::string TFilenameUtils::UnWrapDirectory(std::string_view aDirectory) {
  // The trailing delimiter goes first, so "\" ends up empty; in the other order
  // ExcludeLeadingPathDelimiter would see one more character. "\a\b\" becomes "a\b".
  return ExcludeLeadingPathDelimiter(ExcludeTrailingPathDelimiter(aDirectory));
}

// ---------------------------------------------------------------------------
// Parts of names

std::string TFilenameUtils::DrivePart(std::string_view s) {
  bool wide = false;
  const std::size_t first = s.empty() ? 0 : FirstCharBytes(s, &wide);
  // Whatever character of one UTF-16 unit stands before the colon is accepted, so "1:" is a drive
  // here. Callers that need a letter have to check it, as IsValidCompleteFilename does.
  if (!s.empty() && !wide && first < s.size() && s[first] == ':') return std::string(s.substr(0, first + 1));
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    std::size_t cut = std::string_view::npos;
    // For \\?\UNC\srv\share\a the cut is the second backslash after the prefix, giving
    // \\?\UNC\srv\share. For \\?\C:\a it is the first one, giving \\?\C:.
    if (s.size() >= 4 && (s[2] == '?' || s[2] == '.') && s[3] == '\\') {
      if (s.size() >= 8 && StartsText(s.substr(4), "UNC\\")) cut = NthBackslash(s, 8, 2);
      else cut = NthBackslash(s, 4, 1);
    } else {
      cut = NthBackslash(s, 2, 2);
    }
    // Without a closing backslash the whole text is the root, as for \\srv\share. The cut leaves
    // the backslash to the remainder, so root and remainder join back into the original.
    return std::string(cut == std::string_view::npos ? s : s.substr(0, cut));
  }
  return "";
}

std::string TFilenameUtils::ExtractParentDirectory(std::string_view aDirectory) {
  const std::string t = ExcludeTrailingPathDelimiter(aDirectory);
  const std::size_t p = t.rfind('\\');
  if (p == std::string::npos) return "";
  return std::string(aDirectory.substr(0, p + 1));
}

// Levels count backslashes from the front: C:\a\b at level 2 gives C:\a\. Levels below 1 are taken
// as 1, and a level deeper than the path gives an empty string. The two leading backslashes of a
// share count as well.
std::string TFilenameUtils::ExtractParentDirectory(std::string_view aDirectory, int Level) {
  const std::string wrapped = WrapDirectory(aDirectory);
  const std::size_t p = NthBackslash(wrapped, 0, Level < 1 ? 1 : Level);
  if (p == std::string::npos) return "";
  return wrapped.substr(0, p + 1);
}

// The last component comes back with a backslash on both sides: C:\a\b gives "\b\".
std::string TFilenameUtils::ExtractChildDirectory(std::string_view aDirectory) {
  const std::string t = ExcludeTrailingPathDelimiter(aDirectory);
  const std::size_t p = t.rfind('\\');
  if (p == std::string::npos) return "";
  return t.substr(p) + "\\";
}

std::string TFilenameUtils::ExtractFilenameEx(std::string_view aFilename) {
  const std::string t = ExcludeTrailingPathDelimiter(aFilename);
  const std::size_t p = t.find_last_of("\\/:");
  return p == std::string::npos ? t : t.substr(p + 1);
}

std::string TFilenameUtils::ExtractUNCServer(std::string_view aFolder) {
  if (!IsNetworkShare(aFolder)) return "";
  const std::size_t start = StartsText(aFolder, kLongUncPrefix) ? kLongUncPrefix.size() : 2;
  const std::size_t end = aFolder.find('\\', start);
  return std::string(aFolder.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Counts backslashes, not names: C:\a\b gives 2, and a trailing backslash adds one more.
int TFilenameUtils::DirectoryCount(std::string_view aDirectory) {
  return static_cast<int>(std::count(aDirectory.begin(), aDirectory.end(), '\\'));
}

std::string TFilenameUtils::ChangeFilename(std::string_view aFilename, std::string_view aNewFilename) {
  if (aNewFilename.empty()) return std::string(aFilename);
  if (pw::SameTextNoCase(aFilename, aNewFilename)) return std::string(aNewFilename);
  const bool trailing = !aFilename.empty() && aFilename.back() == '\\';
  const std::string_view t = trailing ? aFilename.substr(0, aFilename.size() - 1) : aFilename;
  const std::size_t p = t.rfind('\\');
  if (p == std::string_view::npos) return std::string(aFilename) + std::string(aNewFilename);
  std::string out(t.substr(0, p + 1));
  out.append(aNewFilename);
  if (trailing) out += '\\';
  return out;
}

std::string TFilenameUtils::ChangeFilenameDrive(std::string_view aNewDrive, std::string_view aFilename) {
  if (IsDevicePath(aFilename)) {
    const std::string_view r = aFilename.substr(kDevicePrefix.size());
    const std::size_t second = NthBackslash(r, 0, 2);
    if (second == std::string_view::npos) return std::string(aFilename);
    return std::string(aNewDrive) + std::string(r.substr(second));
  }
  const std::string d = DrivePart(aFilename);
  return std::string(aNewDrive) + std::string(aFilename.substr(d.size()));
}

std::string TFilenameUtils::RemoveVolumeGUID(std::string_view aFilename, std::string& aVolumeGUID) {
  // The output is cleared before aFilename is read, so aFilename must not be a view of that same
  // string.
  aVolumeGUID.clear();
  if (!IsVolumeGUID(aFilename)) return std::string(aFilename);
  const std::string_view t = Trim(aFilename);
  // The brace ends the volume part, so the remainder keeps its backslash: \\?\Volume{x}\a gives
  // the volume \\?\Volume{x} and returns "\a". With no brace the name is returned untrimmed and
  // the volume stays empty.
  const std::size_t brace = t.find('}');
  if (brace == std::string_view::npos) return std::string(aFilename);
  aVolumeGUID.assign(t.substr(0, brace + 1));
  return std::string(t.substr(brace + 1));
}

std::string TFilenameUtils::RemoveDrive(std::string_view aFilename) {
  // Volume, device and pipe names are handled first because the steps further down strip the long
  // prefix and would cut these names in the wrong place.
  if (IsVolumeGUID(aFilename)) {
    std::string guid;
    return RemoveVolumeGUID(aFilename, guid);
  }
  if (IsDevicePath(aFilename)) {
    const std::size_t second = NthBackslash(aFilename, kDevicePrefix.size(), 2);
    return std::string(second == std::string_view::npos ? aFilename : aFilename.substr(second));
  }
  // The eight bytes are the length of "\\.\pipe", so the pipe's name is left with its leading
  // backslash.
  if (IsPipe(aFilename)) return std::string(aFilename.substr(std::min<std::size_t>(8, aFilename.size())));
  const std::string s = UnWideFilename(aFilename, false);
  const std::string d = DrivePart(s);
  // Without a drive the original text is returned, long prefix included, and not the stripped
  // copy.
  if (d.empty()) return std::string(aFilename);
  return s.substr(d.size());
}

std::string TFilenameUtils::ExtractDrive(std::string_view aFilename) {
  if (StartsText(aFilename, kLongUncPrefix)) return DrivePart(aFilename);
  // DrivePart would stop at \\?\GLOBALROOT, so device paths are cut here at the second backslash
  // after the prefix. With none after the prefix there is no volume name, and the result is empty.
  if (IsDevicePath(aFilename)) {
    const std::size_t first = NthBackslash(aFilename, kDevicePrefix.size(), 1);
    if (first == std::string_view::npos) return "";
    const std::size_t second = NthBackslash(aFilename, kDevicePrefix.size(), 2);
    return std::string(second == std::string_view::npos ? aFilename : aFilename.substr(0, second));
  }
  return DrivePart(TrimLeft(aFilename));
}

// Prints the high and low halves in hexadecimal: 0x1234ABCD gives "1234-ABCD". That is nine
// characters and a NUL, well within the buffer.
std::string TFilenameUtils::DiskSerialNumber(std::uint32_t SerialNumber) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X-%04X", SerialNumber >> 16, SerialNumber & 0xFFFFu);
  return buf;
}

// One component made of blanks is enough for true. Empty components, as left by a doubled or
// trailing backslash, do not count.
bool TFilenameUtils::FolderNamesAreSpaces(std::string_view aFolder) {
  std::size_t start = 0;
  while (start <= aFolder.size()) {
    std::size_t end = aFolder.find('\\', start);
    if (end == std::string_view::npos) end = aFolder.size();
    const std::string_view part = aFolder.substr(start, end - start);
    if (!part.empty() && part.find_first_not_of(' ') == std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// Keeps the spelling of the first name for its full length and takes what lies beyond it from the
// second: C:\Foo with c:\foo\bar gives C:\Foo\bar. The overlapping parts are not compared, so both
// names must denote the same path apart from case.
std::string TFilenameUtils::CasePriority(std::string_view aKeepCaseFilename, std::string_view aFilename) {
  const std::string keep = RemoveDoubleBackslashes(UnixPathToDosPath(aKeepCaseFilename), false);
  const std::string other = RemoveDoubleBackslashes(UnixPathToDosPath(aFilename), false);
  // The cut is measured in UTF-16 units because the two spellings can differ in UTF-8 byte length
  // even when they differ only in case.
  const std::size_t keep_units = pw::Utf16Length(keep);
  if (keep_units >= pw::Utf16Length(other)) return keep;
  return keep + other.substr(Utf8PrefixBytes(other, keep_units));
}

std::string TFilenameUtils::IMAPFolderToDos(std::string_view aFolder) {
  return WrapDirectory(UnixPathToDosPath(aFolder));
}

// ---------------------------------------------------------------------------
// Valid names

std::string TFilenameUtils::MakeValidFilename(std::string_view aFilename, char aValidChar, bool aStrict) {
  // A reserved name has no bad character to replace, so a character is appended instead: "NUL"
  // becomes "NUL_" when aValidChar is 0. Elsewhere in this method 0 means that bad characters are
  // dropped.
  if (IsReservedDeviceName(aFilename)) return std::string(aFilename) + (aValidChar != 0 ? aValidChar : '_');
  std::string out;
  out.reserve(aFilename.size());
  for (char c : aFilename) {
    if (!IsInvalidNameChar(c)) out += c;
    else if (aValidChar != 0) out += aValidChar;
  }
  // Windows drops blanks and periods at the end of a name, so strict mode replaces that run one
  // for one: "a. ." with '_' becomes "a___". With aValidChar 0 the run is removed.
  if (aStrict) {
    std::size_t end = out.size();
    while (end > 0 && (out[end - 1] == ' ' || out[end - 1] == '.')) --end;
    const std::size_t run = out.size() - end;
    out.resize(end);
    if (aValidChar != 0) out.append(run, aValidChar);
  }
  return out;
}

bool TFilenameUtils::IsValidFilename(std::string_view aFilename, bool aBlankValid) {
  if (aFilename.empty()) return aBlankValid;
  for (char c : aFilename)
    if (IsInvalidNameChar(c)) return false;
  // This also rejects "." and "..", so relative components do not pass.
  if (aFilename.back() == ' ' || aFilename.back() == '.') return false;
  return !IsReservedDeviceName(aFilename);
}

// Returns false with aInvalidPart empty when the name is empty or has no root; otherwise
// aInvalidPart holds the offending piece.
bool TFilenameUtils::IsValidCompleteFilename(std::string_view aFilename, std::string& aInvalidPart) {
  aInvalidPart.clear();
  const std::string name = UnWideFilename(aFilename, true);
  if (name.empty()) return false;
  const std::string drive = DrivePart(name);
  if (drive.empty()) return false;
  if (drive.size() == 2 && drive[1] == ':' && !IsDriveLetter(static_cast<unsigned char>(drive[0]))) {
    aInvalidPart = drive;
    return false;
  }
  const std::string_view rest = std::string_view(name).substr(drive.size());
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    parts.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  // Components are checked from the end, so the last bad one is reported: C:\a?\b* gives "b*".
  // Empty parts are allowed, which lets doubled and trailing backslashes pass.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!IsValidFilename(*it, true)) {
      aInvalidPart.assign(*it);
      return false;
    }
  }
  return true;
}

// With aSlashes the text is one single name, so its slashes are encoded as %2F and %5C. Without it
// they separate components and come out as backslashes.
std::string TFilenameUtils::UNIXToDOS(std::string_view aFilename, bool aSlashes) {
  if (aFilename == "." || aFilename == "..") return std::string(aFilename);
  std::string out;
  out.reserve(aFilename.size() + 8);
  for (std::size_t i = 0; i < aFilename.size(); ++i) {
    const char c = aFilename[i];
    const bool separator = c == '/' || c == '\\';
    if (separator) {
      if (aSlashes) out += c == '/' ? "%2F" : "%5C";
      else out += '\\';
      continue;
    }
    // Blanks and periods are a problem on Windows only at the end of a component, so only the last
    // character is encoded: "a. /b" becomes "a.%20\b".
    const bool last_of_component =
        aSlashes ? i + 1 == aFilename.size() : (i + 1 == aFilename.size() || IsDelimiter(aFilename[i + 1]));
    if (last_of_component && c == ' ') { out += "%20"; continue; }
    if (last_of_component && c == '.') { out += "%2E"; continue; }
    switch (c) {
      case ':': out += "%3A"; break;
      case '*': out += "%2A"; break;
      case '?': out += "%3F"; break;
      case '"': out += "%22"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '|': out += "%7C"; break;
      default:
        if (static_cast<unsigned char>(c) < 32) {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Reverses UNIXToDOS for the codes listed below; aSlashes must be the same in both calls. Other
// codes, those of control characters included, stay in the text as they are.
std::string TFilenameUtils::DOSToUNIX(std::string_view aFilename, bool aSlashes) {
  std::string out;
  out.reserve(aFilename.size());
  for (std::size_t i = 0; i < aFilename.size();) {
    const char c = aFilename[i];
    if (c == '\\' && !aSlashes) {
      out += '/';
      ++i;
      continue;
    }
    const int code = PercentCode(aFilename, i);
    if (code >= 0) {
      const std::size_t next = i + 3;
      // Mirrors the end-of-component test in UNIXToDOS. "a%20\b" becomes "a /b", while "a%20b"
      // keeps its code because UNIXToDOS would not have produced it there.
      const bool end_of_component =
          aSlashes ? next == aFilename.size() : (next == aFilename.size() || aFilename[next] == '\\');
      bool decode = false;
      switch (code) {
        case 0x3A: case 0x2A: case 0x3F: case 0x22: case 0x3C: case 0x3E: case 0x7C:
          decode = true;
          break;
        case 0x20: case 0x2E:
          decode = end_of_component;
          break;
        case 0x2F: case 0x5C:
          decode = aSlashes;
          break;
        default:
          break;
      }
      if (decode) {
        out += static_cast<char>(code);
        i = next;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Relative and absolute

std::string TFilenameUtils::RelativeToAbsolute(std::string_view RelPath, std::string_view BasePath) {
  // RelPath is appended to the base whatever it starts with. "..\x" on C:\a\b is first C:\a\b\..\x
  // and then C:\a\x. Too long a path gives an empty string, and the limit applies before resolving
  // as well as after.
  const std::string combined = IncludeTrailingBackslash(BasePath) + std::string(RelPath);
  if (!FitsMaxPath(combined)) return "";
  const std::string result = Canonicalize(combined);
  return FitsMaxPath(result) ? result : "";
}

std::string TFilenameUtils::AbsoluteToRelative(std::string_view AbsPath, std::string_view BasePath) {
  const std::string from_root = DrivePart(BasePath);
  const std::string to_root = DrivePart(AbsPath);
  // There is no relative path between two different roots, nor from a base without a root, so the
  // result is empty.
  if (from_root.empty() || !SameFilename(from_root, to_root, false)) return "";
  const std::vector<std::string_view> from = SplitComponents(BasePath.substr(from_root.size()));
  const std::vector<std::string_view> to = SplitComponents(AbsPath.substr(to_root.size()));
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && SameFilename(from[common], to[common], false)) ++common;
  std::string out;
  // One ".." is written for each base component that is not shared. From C:\a\b to C:\a\c\d one
  // component is shared, which gives "..\c\d". From C:\a to C:\a\b the whole base is shared, which
  // gives ".\b".
  if (common == from.size()) {
    out = ".";
  } else {
    for (std::size_t k = common; k < from.size(); ++k) out += k == common ? ".." : "\\..";
  }
  for (std::size_t k = common; k < to.size(); ++k) {
    out += '\\';
    out.append(to[k]);
  }
  return FitsMaxPath(out) ? out : "";
}

std::string TFilenameUtils::RemoveBaseFolder(std::string_view aBaseDir, std::string_view aFilename) {
  if (aBaseDir.empty() || IsDevicePath(aBaseDir) || IsNetworkShare(aBaseDir)) return "";
  // Both names are brought to long form, so it doesn't matter which of them had the prefix. The
  // base also gets a trailing backslash, which keeps C:\ab from passing as a child of C:\a.
  const std::string name = WideFilename(aFilename);
  const std::string base = WideDirectory(aBaseDir);
  if (!StartsFilename(name, base, false)) return "";
  // The matched text can take a different number of bytes in another case, so the cut goes by the
  // base's length in UTF-16 units and not by its size.
  return name.substr(Utf8PrefixBytes(name, pw::Utf16Length(base)));
}

// ---------------------------------------------------------------------------
// Comparison

bool TFilenameUtils::SameFilename(std::string_view Filename1, std::string_view Filename2, bool CaseSensitive) {
  if (CaseSensitive) return Filename1 == Filename2;
  return CompareNames(Filename1, Filename2, false, 0) == 0;
}

// MaxLen counts UTF-16 units, and a value of 0 or less compares the whole names.
bool TFilenameUtils::SameFilename(std::string_view Filename1, std::string_view Filename2, int MaxLen,
                                  bool CaseSensitive) {
  return CompareNames(Filename1, Filename2, CaseSensitive, MaxLen) == 0;
}

// The long prefix is dropped on both sides, so \\?\C:\a equals C:\a. Volume and device names keep
// theirs, because the safe form of UnWideFilename is used.
bool TFilenameUtils::SameFilenameEx(std::string_view Filename1, std::string_view Filename2, bool CaseSensitive) {
  return SameFilename(UnWideFilename(Filename1, true), UnWideFilename(Filename2, true), CaseSensitive);
}

bool TFilenameUtils::SameFilenameEx(std::string_view Filename1, std::string_view Filename2, int MaxLen,
                                    bool CaseSensitive) {
  return SameFilename(UnWideFilename(Filename1, true), UnWideFilename(Filename2, true), MaxLen, CaseSensitive);
}

int TFilenameUtils::CompareFilename(std::string_view Filename1, std::string_view Filename2, bool CaseSensitive,
                                    int MaxLen) {
  return CompareNames(Filename1, Filename2, CaseSensitive, MaxLen);
}

// The lengths are in bytes, so they are halved to count units. The buffers need no terminating
// NUL, and a null pointer counts as an empty name.
int TFilenameUtils::CompareFilename(const char16_t* Filename1, const char16_t* Filename2, std::uint32_t Len1Bytes,
                                    std::uint32_t Len2Bytes, bool CaseSensitive) {
  std::u32string a, b;
  if (Filename1 != nullptr) a.assign(Filename1, Filename1 + Len1Bytes / 2);
  if (Filename2 != nullptr) b.assign(Filename2, Filename2 + Len2Bytes / 2);
  return CompareUnits(a, b, CaseSensitive, std::u32string::npos);
}

bool TFilenameUtils::StartsFilename(std::string_view S, std::string_view StartText, bool aCaseSensitive) {
  const std::size_t n = pw::Utf16Length(StartText);
  // An empty start text must be answered here, because a MaxLen of 0 would mean no limit and
  // compare the whole names.
  if (n == 0) return true;
  return SameFilename(S, StartText, static_cast<int>(n), aCaseSensitive) && pw::Utf16Length(S) >= n;
}

// This is a plain prefix test, so aParent needs its trailing backslash: "C:\a" would also accept
// "C:\ab". A folder counts as a subfolder of itself.
bool TFilenameUtils::IsSubFolder(std::string_view aParent, std::string_view aChild) {
  return StartsFilename(aChild, aParent, false);
}

// Units are folded as in the comparison, so names that compare equal hash equal when both use the
// same case setting. The sum wraps at 32 bits and the upper half of the result is 0. For "ab"
// without case it is 65 * 65599 + 66 = 4264001.
std::uint64_t TFilenameUtils::HashFilename(std::string_view aStr, bool aCaseSensitive) {
  std::uint32_t h = 0;
  for (char32_t u : ToUtf16Units(aStr)) {
    if (u > 0xFFFF) u = 0xFFFD;  // an invalid byte hashes as the replacement character
    if (!aCaseSensitive) u = FoldUnit(u);
    h = h * 65599u + static_cast<std::uint32_t>(u);
  }
  return h;
}

int TFilenameUtils::CompareFilenameVisual(std::string_view aFilename1, std::string_view aFilename2) {
  // The alternative order compares character by character, so "file10" comes before "file9", the
  // reverse of CompareLogical. The difference is reduced to -1, 0 or 1 so that both methods return
  // the same range.
  if (g_visual_alt_sort.load(std::memory_order_relaxed)) {
    const int c = CompareNames(aFilename1, aFilename2, false, 0);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return CompareLogical(aFilename1, aFilename2);
}

// The flag is read on each comparison, so switching it while a list is being sorted would mix two
// orders.
void TFilenameUtils::SetFilenameVisualSortMethod(bool aAltSort) {
  g_visual_alt_sort.store(aAltSort, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// URLs

bool TFilenameUtils::ParseFTPUrl(std::string_view aURL, TFTPType& aType, std::string& aUsername,
                                 std::string& aPassword, std::string& aHostname, std::string& aPath, int& aPort) {
  // The outputs are reset first, so none of them keeps an old value. When the result is false they
  // may still hold the pieces that were found.
  aType = EFTPT_Unknown;
  aUsername.clear();
  aPassword.clear();
  aHostname.clear();
  aPath.clear();
  aPort = 0;
  std::string_view s = Trim(aURL);
  bool has_scheme = true;
  if (StartsText(s, "ftp://")) { aType = EFTPT_FTP; s.remove_prefix(6); }
  else if (StartsText(s, "ftps://")) { aType = EFTPT_FTPS; s.remove_prefix(7); }
  else if (StartsText(s, "sftp://")) { aType = EFTPT_SFTP; s.remove_prefix(7); }
  else has_scheme = false;

  const std::size_t slash = s.find('/');
  const std::string_view authority = s.substr(0, slash);
  if (slash != std::string_view::npos) aPath.assign(s.substr(slash));
  std::string_view host_port = authority;
  // The last '@' is the separator, so a password may contain one: "me:p@x@host" gives the user
  // "me", the password "p@x" and the host "host". A slash can't appear there, as the first one
  // already starts the path.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    const std::size_t colon = user_info.find(':');
    aUsername.assign(user_info.substr(0, colon));
    if (colon != std::string_view::npos) aPassword.assign(user_info.substr(colon + 1));
  }
  const std::size_t colon = host_port.rfind(':');
  aHostname.assign(host_port.substr(0, colon));
  if (colon != std::string_view::npos) {
    int port = 0;
    bool digits = colon + 1 < host_port.size();
    for (char c : host_port.substr(colon + 1)) {
      // The range is tested before each multiplication, so port can't pass 655359 and the int
      // can't overflow. A port that is empty, too large or not numeric is reported as 0.
      if (c < '0' || c > '9' || port > 65535) { digits = false; break; }
      port = port * 10 + (c - '0');
    }
    aPort = digits && port <= 65535 ? port : 0;
  }
  if (has_scheme) return true;
  // Without a scheme, only a plain host with a valid port is taken for an FTP address: "host:21"
  // passes, "host" and "host:21/dir" do not.
  return at == std::string_view::npos && slash == std::string_view::npos && !aHostname.empty() && aPort > 0;
}

bool TFilenameUtils::ParseHTTPUrl(std::string_view aURL, bool& aHTTPS, std::string& aStrippedURL) {
  aHTTPS = false;
  aStrippedURL.clear();
  std::string_view s = Trim(aURL);
  if (StartsText(s, "http://")) s.remove_prefix(7);
  else if (StartsText(s, "https://")) { s.remove_prefix(8); aHTTPS = true; }
  else return false;
  aStrippedURL.assign(s.substr(0, s.find('/')));
  return true;
}

std::string TFilenameUtils::StripHTTPFromUrl(std::string_view aURL) {
  const std::string_view s = Trim(aURL);
  if (StartsText(s, "http://")) return std::string(s.substr(7));
  if (StartsText(s, "https://")) return std::string(s.substr(8));
  return "";
}

// ---------------------------------------------------------------------------
// Blocked extensions

std::string TFilenameUtils::RandomExtension() {
  // Each thread has its own generator, so drawing numbers needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> kind(0, 35);
  std::uniform_int_distribution<int> letter(0, 25);
  std::uniform_int_distribution<int> digit(0, 9);
  BlockedList& list = GBlockedExt();
  // Draws three upper-case characters, letters in 27 of 36 cases and digits otherwise, until the
  // result is not blocked. The default entries contain no digits, so they can't use up all
  // combinations.
  for (;;) {
    std::string ext;
    for (int k = 0; k < 3; ++k)
      ext += kind(rng) < 27 ? static_cast<char>('A' + letter(rng)) : static_cast<char>('0' + digit(rng));
    std::lock_guard<std::mutex> lock(list.mutex);
    if (!list.extensions || list.extensions->count(ext) == 0) return ext;
  }
}

std::string TFilenameUtils::BannedExtensions() {
  BlockedList& list = GBlockedExt();
  std::lock_guard<std::mutex> lock(list.mutex);
  // "None" means that the list was never created; an existing list without entries gives an empty
  // string.
  if (!list.extensions) return "None";
  return CommaText(*list.extensions);
}

// ---------------------------------------------------------------------------
// On disk

namespace {

// The runtime's ExtractFileDir: up to the last '\\' or ':', without a
// trailing backslash unless it follows a delimiter ("C:\\" stays).
std::string ExtractFileDir(std::string_view name) {
  const std::size_t p = name.find_last_of("\\:");
  if (p == std::string_view::npos) return "";
  std::size_t end = p + 1;
  if (p > 0 && name[p] == '\\' && name[p - 1] != '\\' && name[p - 1] != ':') end = p;
  return std::string(name.substr(0, end));
}

std::string ExtractFileName(std::string_view name) {
  const std::size_t p = name.find_last_of("\\:");
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

// The attribute bits written back when read-only is switched; 0x400 (reparse
// point) and everything above 0x4000 are never written.
constexpr pw::DWORD kWritableAttributeBits = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x800 |
                                             0x1000 | 0x2000 | 0x4000;

// The attributes of an existing file, links followed; false for folders and
// every failure.
bool ReadFileAttributes(const std::string& long_name, pw::DWORD* attributes) {
  // Only the right to read attributes is requested and all sharing is allowed, so a file that
  // others hold open can usually still be queried. Opening it, instead of asking by name, is what
  // follows links to their target.
  pw::FileHandle handle =
      pw::CreateFileW(long_name, pw::FILE_READ_ATTRIBUTES,
                      pw::FILE_SHARE_READ | pw::FILE_SHARE_WRITE | pw::FILE_SHARE_DELETE, pw::OPEN_EXISTING,
                      pw::FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle) return false;
  pw::BY_HANDLE_FILE_INFORMATION info;
  if (!pw::GetFileInformationByHandle(handle, &info)) return false;
  // The backup flag above lets folders open too, so they have to be turned away here.
  if ((info.dwFileAttributes & pw::FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  *attributes = info.dwFileAttributes;
  return true;
}

// True means that the attribute was really changed. A file already in the wanted state gives
// false, just as a failure does.
bool SwitchReadOnly(std::string_view name, bool read_only) {
  if (name.empty()) return false;
  const std::string long_name = TFilenameUtils::WideFilename(name);
  pw::DWORD attributes = 0;
  if (!ReadFileAttributes(long_name, &attributes)) return false;
  if (((attributes & pw::FILE_ATTRIBUTE_READONLY) != 0) == read_only) return false;
  pw::DWORD word = attributes & kWritableAttributeBits;
  word = read_only ? (word | pw::FILE_ATTRIBUTE_READONLY) : (word & ~pw::FILE_ATTRIBUTE_READONLY);
  return pw::SetFileAttributesW(long_name, word);
}

}  // namespace

std::string TFilenameUtils::GetLongPathName(std::string_view aPathName) {
  const std::string drive = DrivePart(aPathName);
  if (drive.size() >= 2 && drive[0] == '\\' && drive[1] == '\\') return "";
  const std::string_view rest = aPathName.substr(drive.size());
  if (rest.empty()) return std::string(aPathName) + "\\";
  if (rest == "\\") return std::string(aPathName);
  const std::string folder = ExtractFileDir(aPathName);
  // A folder equal to the path itself, as for a drive followed by two backslashes, would make the
  // recursion endless.
  if (SameFilename(folder, aPathName, false)) return "";
  const std::string parent = GetLongPathName(folder);
  if (parent.empty()) return "";
  std::string last = ExtractFileName(aPathName);
  // A wildcard would find some other entry; such a name has no stored spelling.
  if (last.find_first_of("*?") == std::string::npos) {
    pw::WIN32_FIND_DATAW data;
    pw::FindHandle search = pw::FindFirstFileW(WideFilename(aPathName), &data);
    // If nothing is found the given spelling is kept, so a path whose last parts do not exist
    // still gets a result.
    if (search) {
      last = data.cFileName;
      pw::FindClose(search);
    }
  }
  // The parent may be a root that already ends in a backslash, so the doubled one is removed.
  return RemoveDoubleBackslashes(parent + "\\" + last, false);
}

bool TFilenameUtils::RemoveReadOnly(std::string_view aFilename) { return SwitchReadOnly(aFilename, false); }

bool TFilenameUtils::AddReadOnly(std::string_view aFilename) { return SwitchReadOnly(aFilename, true); }

// Returns an error text; an empty string means success. Entries are added to the list and none are
// removed, so several files can be loaded one after another.
std::string TFilenameUtils::LoadBannedExtensions(std::string_view aFilename) {
  try {
    const std::string long_name = WideFilename(aFilename);
    pw::FileHandle file = pw::CreateFileW(long_name, pw::GENERIC_READ, pw::FILE_SHARE_READ | pw::FILE_SHARE_WRITE,
                                          pw::OPEN_EXISTING, 0);
    if (!file) {
      const pw::DWORD error = pw::GetLastError();
      if (error == pw::ERROR_FILE_NOT_FOUND || error == pw::ERROR_PATH_NOT_FOUND) return "";  // no file: nothing to add
      return pw::SystemMessageText(error);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
      pw::DWORD read = 0;
      if (!pw::ReadFile(file, buffer, sizeof buffer, &read)) return pw::SystemMessageText(pw::GetLastError());
      if (read == 0) break;
      text.append(buffer, read);
    }
    // A UTF-8 byte order mark would otherwise become part of the first extension.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    BlockedList& list = GBlockedExt();
    // The lock is taken after the file has been read, so other threads do not wait on the disk.
    std::lock_guard<std::mutex> lock(list.mutex);
    if (!list.extensions) list.extensions = DefaultBlocked();
    std::size_t start = 0;
    while (start < text.size()) {
      // A CR LF pair gives an empty line between the two characters, which is skipped below like
      // other blank lines.
      std::size_t end = text.find_first_of("\r\n", start);
      if (end == std::string::npos) end = text.size();
      // Upper case matches the default entries and what RandomExtension looks up. Trim returns a
      // view into the upper-cased temporary, so the text is copied before that temporary is gone.
      const std::string line(Trim(pw::UpperCaseUtf8(std::string_view(text).substr(start, end - start))));
      if (!line.empty()) list.extensions->insert(line);
      start = end + 1;
    }
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace twp
