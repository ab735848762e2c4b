/*
 * Translates names between Windows form and absolute native paths through three tables: drive
 * letters, shares and numbered shadow copies. All three sit in one structure under a reader-writer
 * lock; the map setters parse into a local table and swap it in only when the whole text is valid.
 * MapWindowsName splits a name into a root and components, validates them, then looks the root up
 * and joins; NativeToWindowsName goes back by picking the deepest root that holds the path.
 * Refusals return false and leave their reason in the thread's last error. The sandbox root is
 * kept apart from these tables, behind sandbox::Replace.
 */
#include "platform/win/PathMapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/win/NativeFs.h"
#include "platform/win/NativePath.h"
#include "platform/win/SandboxRoot.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

struct ShareEntry {
  std::string server;  // as configured
  std::string share;
  // Lookups and the duplicate check compare this key, so case does not matter; the configured
  // spelling is kept for output. Neither part may contain a backslash, so the joined key is
  // unambiguous.
  std::string key;     // upper-cased "SERVER\SHARE"
  std::string native;
};

struct SnapshotEntry {
  std::string folder;  // the copy's folder: the drive's root as it was
  std::string drive;   // the native folder of the drive it copies ("" when unknown)
};

// Before any setter runs, C: is mapped to the native root. Drive keys are upper-case letters, on
// which GetLogicalDrives relies for its bit positions, and stored folders have passed
// NormaliseNativeFolder.
struct Tables {
  std::map<char, std::string> drives{{'C', "/"}};
  std::vector<ShareEntry> shares;
  std::map<unsigned, SnapshotEntry> snapshots;
};

std::shared_mutex g_mutex;
Tables g_tables;  // guarded by g_mutex
std::atomic<std::uint64_t> g_maps_generation{0};  // bumped after each change of a map

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Changes ASCII letters only ('a' is 97, 97 - 32 = 65 is 'A'), so the bytes of multi-byte UTF-8
// characters pass through unchanged.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiUpper(s[i]) != AsciiUpper(prefix[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces: "a;;b" gives three parts and an empty input gives one empty part, so callers
// must skip or refuse them. The parts view `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos
                                                                  : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// An absolute native folder with single slashes, no "." or "..", no trailing
// slash (except "/"). False when it is not such a path.
bool NormaliseNativeFolder(std::string_view in, std::string& out) {
  // "//srv//a/" comes out as "/srv/a". On a refused "." or "..", `out` may already hold the
  // components before it, so callers must not use it after false.
  if (in.empty() || in.front() != '/') return false;
  if (in.find('\0') != std::string_view::npos) return false;
  out.clear();
  for (std::string_view comp : Split(in, '/')) {
    if (comp.empty()) continue;
    if (comp == "." || comp == "..") return false;
    out += '/';
    out += comp;
  }
  // Input made of slashes alone has only empty components and means the root.
  if (out.empty()) out = "/";
  return true;
}

bool IsForbiddenChar(unsigned char c, bool allow_wildcards) {
  // The unsigned type matters: bytes from 0x80 up, which belong to UTF-8 sequences, would be
  // negative as signed char and fail this test.
  if (c < 0x20) return true;
  switch (c) {
    case '\\': case '/': case ':': case '"': case '<': case '>': case '|':
      return true;
    case '*': case '?':
      return !allow_wildcards;
    default:
      return false;
  }
}

// Refusing ".", ".." and both separators ensures that a joined native path cannot climb above its
// root through a component. MapWindowsName applies this after its own normalisation,
// NativeToWindowsName to each component it writes out.
bool IsValidComponent(std::string_view c, bool allow_wildcards) {
  if (c.empty() || c == "." || c == "..") return false;
  for (unsigned char ch : c) {
    if (IsForbiddenChar(ch, allow_wildcards)) return false;
  }
  return IsValidUtf8(c);
}

// Sets the thread's last error and answers false, so a caller can refuse in a single return
// statement.
bool Refuse(DWORD code) {
  SetLastError(code);
  return false;
}

std::string JoinNative(const std::string& root, const std::vector<std::string>& comps) {
  // The root "/" contributes nothing here because each component brings its own slash; otherwise
  // "/" and "x" would give "//x". With no components the slash is restored below.
  std::string out = root == "/" ? std::string() : root;
  for (const auto& c : comps) {
    out += '/';
    out += c;
  }
  if (out.empty()) out = "/";
  return out;
}

// Win32 normalisation of a name that is not in `\\?\` form: runs of
// separators collapse, "." and ".." resolve (never above the root), a
// component ending in a single period loses it, and the last component loses
// trailing periods and spaces unless the name ends with a separator.
std::vector<std::string> CanonicaliseComponents(std::string_view rest, bool ends_with_sep) {
  std::vector<std::string> comps;
  std::vector<std::string_view> raw = Split(rest, '\\');
  // Index of the last non-empty raw component.
  std::ptrdiff_t last = -1;
  // Finds the final name even when separators follow it, as empty pieces do not count.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!raw[i].empty()) last = static_cast<std::ptrdiff_t>(i);
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string c(raw[i]);
    if (c.empty()) continue;
    if (c == ".") continue;
    if (c == "..") {
      // With nothing left to remove, ".." is dropped, so "..\..\x" gives "x".
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    // A single final period goes from any component, but "a.." in the middle of a name keeps both
    // of its periods.
    if (c.size() >= 2 && c.back() == '.' && c[c.size() - 2] != '.') c.pop_back();
    // For the last component "x. ." becomes "x", while a name that ends with a separator keeps its
    // trailing spaces.
    if (static_cast<std::ptrdiff_t>(i) == last && !ends_with_sep) {
      while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();
    }
    // A last component of periods or spaces alone, such as "...", has been trimmed to nothing and
    // disappears.
    if (c.empty()) continue;
    comps.push_back(std::move(c));
  }
  return comps;
}

// Components of a `\\?\` name: no normalisation at all, so an empty component
// inside the name, "." or ".." stay and are refused by validation.
bool LiteralComponents(std::string_view rest, std::vector<std::string>& comps) {
  comps.clear();
  if (rest.empty()) return true;
  // "a\b\" gives two components, because the empty piece at the end is only the trailing
  // separator; "a\\b" has an empty piece inside and is refused.
  std::vector<std::string_view> raw = Split(rest, '\\');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].empty()) {
      if (i + 1 == raw.size()) break;  // the trailing separator
      return false;
    }
    comps.emplace_back(raw[i]);
  }
  return true;
}

bool ParseSnapshotNumber(std::string_view s, unsigned& n) {
  // Nine digits at most keep the value within 999999999, which a 32-bit unsigned holds without
  // overflow. Refusing a leading zero rules out 0 itself and leaves each copy number one spelling.
  if (s.empty() || s.size() > 9 || s.front() == '0') return false;
  n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Records which table the name's root is looked up in; it also decides whether an empty remainder
// counts as a volume root.
enum class RootKind { kDrive, kShare, kSnapshot };

}  // namespace

// ---- settings ----

bool SetDriveMap(std::string_view text) {
  // Filled aside, so text refused halfway leaves the current map in force. For example "c:=/srv/;
  // D=/data" gives C at /srv and D at /data.
  std::map<char, std::string> drives;
  text = Trim(text);
  if (text.empty()) {
    // Blank text restores the default map, whereas text holding only separators, such as ";", ends
    // with no drive and is refused below.
    drives['C'] = "/";
  } else {
    for (std::string_view item : Split(text, ';')) {
      item = Trim(item);
      if (item.empty()) continue;
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) return Refuse(ERROR_INVALID_PARAMETER);
      std::string_view key = Trim(item.substr(0, eq));
      if (key.size() == 2 && key[1] == ':') key.remove_suffix(1);
      if (key.size() != 1 || !IsAsciiLetter(key[0])) return Refuse(ERROR_INVALID_PARAMETER);
      std::string folder;
      if (!NormaliseNativeFolder(Trim(item.substr(eq + 1)), folder)) {
        return Refuse(ERROR_INVALID_PARAMETER);
      }
      // emplace does not replace an existing letter, so "C=/a;c=/b" is refused instead of one
      // entry silently winning.
      if (!drives.emplace(AsciiUpper(key[0]), folder).second) {
        return Refuse(ERROR_INVALID_PARAMETER);
      }
    }
    if (drives.empty()) return Refuse(ERROR_INVALID_PARAMETER);
  }
  {
    std::unique_lock lock(g_mutex);
    g_tables.drives = std::move(drives);
  }
  // Comes after the swap, so a caller that sees the new number also finds the new table.
  g_maps_generation.fetch_add(1);
  return true;
}

// Lets a caller notice that results derived from the drive or share map may be stale. Registering
// a shadow copy or changing the sandbox root does not move this number.
std::uint64_t MapsGeneration() { return g_maps_generation.load(); }

std::string GetDriveMap() {
  std::shared_lock lock(g_mutex);
  std::string out;
  // The map is ordered by letter, so the text does not depend on the order in which drives were
  // configured: "D=/data;C=/" reads back as "C=/;D=/data".
  for (const auto& [letter, folder] : g_tables.drives) {
    if (!out.empty()) out += ';';
    out += letter;
    out += '=';
    out += folder;
  }
  return out;
}

bool SetShareMap(std::string_view text) {
  // Unlike the drive map, blank text is accepted and leaves no shares, since Split yields one
  // empty item that is skipped.
  std::vector<ShareEntry> shares;
  for (std::string_view item : Split(Trim(text), ';')) {
    item = Trim(item);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Refuse(ERROR_INVALID_PARAMETER);
    std::string_view key = Trim(item.substr(0, eq));
    while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    // Leading backslashes are gone by now, so "\\srv\data" and "srv\data" are the same entry.
    // Everything after the first remaining backslash becomes the share, and a further backslash
    // there fails validation.
    const std::size_t bs = key.find('\\');
    if (bs == std::string_view::npos) return Refuse(ERROR_INVALID_PARAMETER);
    ShareEntry e;
    e.server = std::string(key.substr(0, bs));
    e.share = std::string(key.substr(bs + 1));
    if (!IsValidComponent(e.server, false) || !IsValidComponent(e.share, false)) {
      return Refuse(ERROR_INVALID_PARAMETER);
    }
    e.key = UpperCaseUtf8(e.server + "\\" + e.share);
    if (!NormaliseNativeFolder(Trim(item.substr(eq + 1)), e.native)) {
      return Refuse(ERROR_INVALID_PARAMETER);
    }
    // Keys are upper-cased, so "Srv\Data" and "srv\DATA" clash and the whole text is refused.
    for (const auto& other : shares) {
      if (other.key == e.key) return Refuse(ERROR_INVALID_PARAMETER);
    }
    shares.push_back(std::move(e));
  }
  {
    std::unique_lock lock(g_mutex);
    g_tables.shares = std::move(shares);
  }
  g_maps_generation.fetch_add(1);
  return true;
}

std::string GetShareMap() {
  std::shared_lock lock(g_mutex);
  std::string out;
  for (const auto& e : g_tables.shares) {
    if (!out.empty()) out += ';';
    out += e.server + "\\" + e.share + "=" + e.native;
  }
  return out;
}

// An unusable copy folder is ignored without an error, and an entry already stored under that
// number stays. Registering a number again with a usable folder replaces its entry.
void RegisterSnapshotFolder(unsigned n, std::string_view native_folder, std::string_view drive_folder) {
  std::string folder;
  if (!NormaliseNativeFolder(native_folder, folder)) return;
  std::string drive;
  // Cleared because a refused folder may have been written in part. An empty drive folder means
  // unknown, and with a sandbox root set OpenNative then refuses names inside the copy, as it
  // cannot tell where the sandbox lies in it.
  if (!drive_folder.empty() && !NormaliseNativeFolder(drive_folder, drive)) drive.clear();
  std::unique_lock lock(g_mutex);
  g_tables.snapshots[n] = SnapshotEntry{std::move(folder), std::move(drive)};
}

// OpenNative asks this for a path outside the sandbox root, to find the place in the copy that it
// must resolve beneath. The outputs are written only on a match, and if copy folders nest, the
// lowest number wins.
bool sandbox::SnapshotOf(const std::string& native, std::string& copy_folder, std::string& drive_folder) {
  std::shared_lock lock(g_mutex);
  for (const auto& [n, e] : g_tables.snapshots) {
    if (IsNativePathUnder(native, e.folder)) {
      copy_folder = e.folder;
      drive_folder = e.drive;
      return true;
    }
  }
  return false;
}

void UnregisterSnapshotFolder(unsigned n) {
  std::unique_lock lock(g_mutex);
  g_tables.snapshots.erase(n);
}

bool SetSandboxRoot(std::string_view native_folder) {
  // An empty folder lifts the restriction altogether.
  if (native_folder.empty()) {
    sandbox::Replace(nullptr);
    return true;
  }
  std::string folder;
  if (!NormaliseNativeFolder(native_folder, folder)) return Refuse(ERROR_INVALID_PARAMETER);
  // OpenNative resolves beneath this descriptor and not by walking the root's path again, so
  // renaming the folder later does not redirect it. O_PATH suffices for that and needs no read
  // permission on the folder.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno, true);
    return false;
  }
  // The root is swapped as a shared pointer: an open already under way keeps the old one alive
  // through its own copy until it finishes.
  sandbox::Replace(std::make_shared<sandbox::Root>(folder, fd));
  return true;
}

std::string GetSandboxRoot() {
  auto root = sandbox::Current();
  return root ? root->path : std::string();
}

// ---- drives ----

std::string MappedDriveLetters() {
  std::shared_lock lock(g_mutex);
  std::string out;
  for (const auto& entry : g_tables.drives) out += entry.first;
  return out;
}

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  // Bit 0 stands for A, so C sets bit 2, value 4. Stored letters are upper-case, which keeps the
  // shift between 0 and 25.
  for (char c : MappedDriveLetters()) mask |= 1u << (c - 'A');
  return mask;
}

// An empty answer means that the letter is not mapped, since a stored folder is at least "/". The
// string is a copy and stays usable after the lock is released.
std::string DriveRootFolder(char letter) {
  std::shared_lock lock(g_mutex);
  auto it = g_tables.drives.find(AsciiUpper(letter));
  return it == g_tables.drives.end() ? std::string() : it->second;
}

// ---- Windows to native ----

bool IsWindowsWritableComponent(std::string_view component) {
  return IsValidComponent(component, false);
}

// With the default drive map "c:/a/./b/../x." becomes "/a/x": slashes turn into backslashes, the
// components reduce to a and x, and the drive's folder is put in front. `out` is reset first, so a
// refused name leaves no earlier result in it.
bool MapWindowsName(std::string_view name, MappedName& out, const MapOptions& options) {
  out = MappedName{};
  if (name.empty()) return Refuse(ERROR_PATH_NOT_FOUND);
  // An embedded NUL would cut the path short when it is handed to a system call as a C string.
  if (name.find('\0') != std::string_view::npos || !IsValidUtf8(name)) {
    return Refuse(ERROR_INVALID_NAME);
  }

  RootKind kind;
  char drive = 0;
  std::string server, share;
  unsigned snapshot = 0;
  std::vector<std::string> comps;
  bool trailing = false;

  // Fills `server` and `share` even when it fails, so that the callers can tell a malformed server
  // name from a path that merely lacks its share. The remainder after the share goes to `tail`.
  auto parse_unc_head = [&](std::string_view rest, std::string_view& tail) -> bool {
    // rest: "srv\share[\...]"
    const std::size_t a = rest.find('\\');
    server = std::string(rest.substr(0, a));
    if (a == std::string_view::npos) return false;
    rest.remove_prefix(a + 1);
    const std::size_t b = rest.find('\\');
    share = std::string(rest.substr(0, b));
    tail = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
    if (b != std::string_view::npos && tail.empty()) trailing = true;
    return !server.empty() && !share.empty();
  };

  // Matches backslashes only; the same prefix written with forward slashes takes the other branch
  // and is refused there.
  if (name.size() >= 4 && name.substr(0, 4) == "\\\\?\\") {
    // Long form: no normalisation; what Windows would pass on literally.
    std::string_view rest = name.substr(4);
    std::string_view tail;
    if (StartsWithNoCase(rest, "UNC\\")) {
      kind = RootKind::kShare;
      if (!parse_unc_head(rest.substr(4), tail)) {
        if (!IsValidComponent(server, false)) return Refuse(ERROR_INVALID_NAME);
        return Refuse(ERROR_BAD_NETPATH);
      }
    } else if (StartsWithNoCase(rest, "GLOBALROOT\\")) {
      kind = RootKind::kSnapshot;
      rest.remove_prefix(11);
      constexpr std::string_view kDevice = "Device\\HarddiskVolumeShadowCopy";
      if (!StartsWithNoCase(rest, kDevice)) return Refuse(ERROR_PATH_NOT_FOUND);
      rest.remove_prefix(kDevice.size());
      const std::size_t bs = rest.find('\\');
      // For "...ShadowCopy12\dir" this reads "12", and "dir" becomes the tail. The number is only
      // checked for form here; whether such a copy exists is decided at the table lookup.
      if (!ParseSnapshotNumber(rest.substr(0, bs), snapshot)) return Refuse(ERROR_PATH_NOT_FOUND);
      tail = bs == std::string_view::npos ? std::string_view() : rest.substr(bs + 1);
      if (bs != std::string_view::npos && tail.empty()) trailing = true;
    } else if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == ':' &&
               (rest.size() == 2 || rest[2] == '\\')) {
      kind = RootKind::kDrive;
      drive = AsciiUpper(rest[0]);
      tail = rest.size() > 3 ? rest.substr(3) : std::string_view();
      // True only for a bare "C:\"; longer names get the flag from their tail below. "C:" without
      // a separator is accepted in this form, though the ordinary form refuses it.
      trailing = rest.size() >= 3 && rest.size() == 3;
    } else if (StartsWithNoCase(rest, "Volume{")) {
      return Refuse(ERROR_PATH_NOT_FOUND);  // no volume GUID names are known here
    } else {
      return Refuse(ERROR_INVALID_NAME);  // relative or unknown object names
    }
    if (!tail.empty() && tail.back() == '\\') trailing = true;
    if (!LiteralComponents(tail, comps)) return Refuse(ERROR_INVALID_NAME);
  } else {
    std::string s(name);
    std::replace(s.begin(), s.end(), '/', '\\');
    std::string_view v(s);
    // The length test admits the bare pipe prefix without its final separator, while a longer name
    // that only begins the same, such as "\\.\pipes", falls through to the device refusal.
    if (StartsWithNoCase(v, "\\\\.\\pipe\\") || (v.size() == 8 && StartsWithNoCase(v, "\\\\.\\pipe"))) {
      return Refuse(ERROR_FILE_NOT_FOUND);  // no pipe of that name is served here
    }
    // Must precede the share branch, which would otherwise read the "." or "?" as a server name.
    if (v.size() >= 4 && v.substr(0, 2) == "\\\\" && (v[2] == '.' || v[2] == '?') && v[3] == '\\') {
      return Refuse(v[2] == '.' ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME);  // devices
    }
    // Taken before the components are split, because splitting loses the separator. It both
    // shields the last component from trimming and is reported to the caller.
    const bool ends_with_sep = v.back() == '\\';
    std::string_view tail;
    if (v.size() >= 2 && v.substr(0, 2) == "\\\\") {
      kind = RootKind::kShare;
      std::string_view rest = v.substr(2);
      while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
      if (!parse_unc_head(rest, tail)) {
        // "\\srv" alone is a bad network path, but "\\s*v" is an invalid name because the server
        // part itself is malformed.
        if (!server.empty() && !IsValidComponent(server, false)) return Refuse(ERROR_INVALID_NAME);
        return Refuse(ERROR_BAD_NETPATH);
      }
    } else if (v.size() >= 3 && IsAsciiLetter(v[0]) && v[1] == ':' && v[2] == '\\') {
      kind = RootKind::kDrive;
      drive = AsciiUpper(v[0]);
      tail = v.substr(3);
    } else {
      return Refuse(ERROR_INVALID_NAME);  // relative, drive-relative or rooted without drive
    }
    comps = CanonicaliseComponents(tail, ends_with_sep);
    trailing = ends_with_sep;
  }

  // Runs after normalisation, so a "." or ".." still present comes from the literal form and is
  // refused. Wildcards may stand only in the last component: with them allowed, "a\*" passes and
  // "*\a" does not.
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const bool last = i + 1 == comps.size();
    if (!IsValidComponent(comps[i], options.allow_wildcards && last)) {
      return Refuse(ERROR_INVALID_NAME);
    }
  }
  // Server and share never went through the component rules above, so a share named ".." is caught
  // here.
  if (kind == RootKind::kShare &&
      (!IsValidComponent(server, false) || !IsValidComponent(share, false))) {
    return Refuse(ERROR_INVALID_NAME);
  }

  std::string root;
  {
    // The folder is copied out under the shared lock; joining happens after it is released.
    std::shared_lock lock(g_mutex);
    switch (kind) {
      case RootKind::kDrive: {
        auto it = g_tables.drives.find(drive);
        if (it == g_tables.drives.end()) return Refuse(ERROR_PATH_NOT_FOUND);
        root = it->second;
        break;
      }
      case RootKind::kShare: {
        const std::string key = UpperCaseUtf8(server + "\\" + share);
        // The closing backslash makes the prefix test cover the whole server name, so SRV does not
        // match an entry of SRV2.
        const std::string server_key = UpperCaseUtf8(server) + "\\";
        bool server_known = false;
        for (const auto& e : g_tables.shares) {
          if (e.key == key) root = e.native;
          if (e.key.compare(0, server_key.size(), server_key) == 0) server_known = true;
        }
        // Stored folders are never empty, so an empty root means that no share matched. The code
        // then tells a known server without that share from an unknown server.
        if (root.empty()) return Refuse(server_known ? ERROR_BAD_NET_NAME : ERROR_BAD_NETPATH);
        break;
      }
      case RootKind::kSnapshot: {
        auto it = g_tables.snapshots.find(snapshot);
        if (it == g_tables.snapshots.end()) return Refuse(ERROR_PATH_NOT_FOUND);
        root = it->second.folder;
        break;
      }
    }
  }
  out.native = JoinNative(root, comps);
  out.trailing_separator = trailing;
  // The root of a share, as in "\\srv\data", is a mapping root but not a volume root; drives and
  // shadow copies are both.
  out.mapping_root = comps.empty();
  out.volume_root = comps.empty() && kind != RootKind::kShare;
  return true;
}

// ---- native to Windows ----

bool NativeToWindowsName(std::string_view native, std::string& win_name) {
  win_name.clear();
  if (native.empty() || native.front() != '/') return Refuse(ERROR_PATH_NOT_FOUND);
  // Lexical form: single slashes, "." dropped, ".." resolved.
  std::vector<std::string> comps;
  // Works on the text alone: ".." removes the component before it without asking the file system,
  // so a symbolic link in that place is not followed.
  for (std::string_view c : Split(native, '/')) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.emplace_back(c);
  }
  std::string path = JoinNative("/", comps);

  auto depth_under = [&](const std::string& root) -> std::ptrdiff_t {
    // Number of components of `root` when it holds `path`, else -1.
    if (!IsNativePathUnder(path, root)) return -1;
    // The root holds one slash but no component, so counting slashes would be off by one. For
    // other normalised folders the count fits: "/srv/a" has two.
    if (root == "/") return 0;
    return std::count(root.begin(), root.end(), '/');
  };

  // The deepest root wins: with C at / and D at /srv, "/srv/x" scores 0 and 1 and becomes "D:\x".
  // Only a strictly greater depth replaces the choice, so on a tie drives come before shares,
  // shares before copies, and the earlier entry before the later.
  std::ptrdiff_t best = -1;
  std::string prefix;
  {
    std::shared_lock lock(g_mutex);
    for (const auto& [letter, folder] : g_tables.drives) {
      const auto d = depth_under(folder);
      if (d > best) {
        best = d;
        prefix = std::string(1, letter) + ":";
      }
    }
    for (const auto& e : g_tables.shares) {
      const auto d = depth_under(e.native);
      if (d > best) {
        best = d;
        prefix = "\\\\" + e.server + "\\" + e.share;
      }
    }
    for (const auto& [n, e] : g_tables.snapshots) {
      const auto d = depth_under(e.folder);
      if (d > best) {
        best = d;
        prefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(n);
      }
    }
  }
  if (best < 0) return Refuse(ERROR_PATH_NOT_FOUND);
  std::string out = prefix;
  // The first `best` components belong to the chosen root and are already expressed by the prefix.
  // A remaining one that Windows cannot spell, for example with a colon in it, refuses the whole
  // name.
  for (std::size_t i = static_cast<std::size_t>(best); i < comps.size(); ++i) {
    if (!IsValidComponent(comps[i], false)) return Refuse(ERROR_INVALID_NAME);
    out += '\\';
    out += comps[i];
  }
  // The path is the root itself: "D:" becomes "D:\", the form that MapWindowsName accepts.
  if (static_cast<std::size_t>(best) == comps.size()) out += '\\';
  win_name = std::move(out);
  return true;
}

// Uses no table and keeps "." and "..", as their meaning depends on a starting folder that is not
// known here: "../a//b" gives "..\a\b". Absolute and empty input is refused, and `win_relative` is
// then left empty.
bool RelativeNativeToWindows(std::string_view native_relative, std::string& win_relative) {
  win_relative.clear();
  if (native_relative.empty() || native_relative.front() == '/') return Refuse(ERROR_INVALID_NAME);
  std::string out;
  for (std::string_view c : Split(native_relative, '/')) {
    if (c.empty()) continue;
    if (c != "." && c != ".." && !IsValidComponent(c, false)) return Refuse(ERROR_INVALID_NAME);
    if (!out.empty()) out += '\\';
    out += c;
  }
  if (out.empty()) return Refuse(ERROR_INVALID_NAME);
  win_relative = std::move(out);
  return true;
}

}  // namespace twp::platform::win
