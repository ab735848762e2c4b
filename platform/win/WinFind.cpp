#include "platform/win/WinFind.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/win/PathMapper.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFilesInternal.h"

namespace twp::platform::win {

struct FindState {
  ~FindState() {
    if (dir != nullptr) ::closedir(dir);
  }
  bool done = false;
  DIR* dir = nullptr;            // the folder being read; null for an exact look-up
  std::string folder_native;     // native path of the folder
  std::u32string pattern;        // last component, folded unless case-sensitive
  bool case_sensitive = false;
  std::vector<std::string> dots;  // "." and ".." still to report, in order
  std::string entry_native;       // the current entry's native path, reused entry to entry
  StoredMetaCache* stored_meta = nullptr;  // where the folder's file system allows it
};

namespace {

std::mutex g_inject_mutex;
DWORD g_first_code = 0;  // guarded by g_inject_mutex
int g_first_times = 0;   // guarded by g_inject_mutex
DWORD g_next_code = 0;   // guarded by g_inject_mutex
int g_next_times = 0;    // guarded by g_inject_mutex

bool TakeInjected(DWORD& code, int& times) {
  std::lock_guard lock(g_inject_mutex);
  if (times <= 0) return false;
  --times;
  SetLastError(code);
  return true;
}

std::u32string Decode(std::string_view utf8, bool fold) {
  std::u32string out;
  const std::u16string u16 = Utf8ToUtf16(utf8);
  for (std::size_t i = 0; i < u16.size(); ++i) {
    char32_t c = u16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(fold ? UpperCaseCodePoint(c) : c);
  }
  return out;
}

// `*` any run, `?` exactly one character.
bool Glob(std::u32string_view name, std::u32string_view pat) {
  std::size_t n = 0, p = 0, star = std::u32string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == U'?' || pat[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pat.size() && pat[p] == U'*') {
      star = p++;
      mark = n;
    } else if (star != std::u32string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

// The Windows rules on top of the plain glob: "x.*" also matches "x" (so
// "*.*" matches every name), and "x." also matches "x" when the name has no dot.
bool WindowsMatch(std::u32string_view name, std::u32string_view pat) {
  if (Glob(name, pat)) return true;
  if (pat.size() >= 2 && pat.substr(pat.size() - 2) == U".*") {
    return Glob(name, pat.substr(0, pat.size() - 2));
  }
  if (pat.size() >= 2 && pat.back() == U'.' && name.find(U'.') == std::u32string_view::npos) {
    return Glob(name, pat.substr(0, pat.size() - 1));
  }
  return false;
}

bool Matches(const FindState& s, std::string_view name) {
  // "*" and "*.*" match every name: no need to decode and fold each one.
  if (s.pattern == U"*" || s.pattern == U"*.*") return true;
  return WindowsMatch(Decode(name, !s.case_sensitive), s.pattern);
}

void Fill(const EntryInfo& e, std::string name, WIN32_FIND_DATAW* data) {
  if (data == nullptr) return;
  data->dwFileAttributes = e.attributes;
  data->ftCreationTime = e.creation;
  data->ftLastAccessTime = e.last_access;
  data->ftLastWriteTime = e.last_write;
  data->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(e.size) >> 32);
  data->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFF);
  data->dwReserved0 = e.reparse_tag;
  data->dwReserved1 = 0;
  data->cFileName = std::move(name);
  data->cAlternateFileName.clear();
}

std::string ParentOf(const std::string& native) {
  const std::size_t slash = native.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : native.substr(0, slash);
}

// The next matching entry of a folder search; false at the end (last error
// 18) or on a failure (its code).
bool NextEntry(FindState& s, WIN32_FIND_DATAW* data) {
  while (!s.dots.empty()) {
    std::string dot = s.dots.front();
    s.dots.erase(s.dots.begin());
    // "." is the folder itself; ".." its parent, or the folder again where
    // the parent lies beyond the sandbox.
    std::string which = s.folder_native;
    if (dot == "..") {
      const std::string parent = ParentOf(s.folder_native);
      // The sandbox root's parent lies outside: it shows the root again.
      if (!IsUnderSandbox(s.folder_native) || IsUnderSandbox(parent)) which = parent;
    }
    UniqueFd fd(OpenNative(which, O_PATH, 0, true));
    if (!fd.Valid()) fd.Reset(OpenNative(s.folder_native, O_PATH, 0, true));
    EntryInfo e;
    if (fd.Valid() && ReadEntryFd(fd.Get(), e)) {
      Fill(e, dot, data);
      SetLastError(ERROR_SUCCESS);
      return true;
    }
  }
  while (true) {
    errno = 0;
    struct dirent* d = ::readdir(s.dir);
    if (d == nullptr) {
      if (errno != 0) {
        SetLastError(WinErrorFromErrno(errno));
        return false;
      }
      s.done = true;
      SetLastError(ERROR_NO_MORE_FILES);
      return false;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    if (!IsWindowsWritableComponent(name)) continue;  // cannot be named in Windows form
    if (!Matches(s, name)) continue;
    EntryInfo e;
    std::string leaf(name);
    s.entry_native.assign(s.folder_native == "/" ? std::string_view() : std::string_view(s.folder_native));
    s.entry_native += '/';
    s.entry_native += leaf;
    if (!ReadEntryAt(::dirfd(s.dir), leaf, s.entry_native, e, s.stored_meta)) continue;  // gone meanwhile
    Fill(e, std::move(leaf), data);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
}

}  // namespace

FindHandle::FindHandle() = default;
FindHandle::~FindHandle() = default;
FindHandle::FindHandle(FindHandle&&) noexcept = default;
FindHandle& FindHandle::operator=(FindHandle&&) noexcept = default;
FindHandle::FindHandle(std::unique_ptr<FindState> state) : state_(std::move(state)) {}

void InjectFindFirstFailure(DWORD code, int times) {
  std::lock_guard lock(g_inject_mutex);
  g_first_code = code;
  g_first_times = times;
}

void InjectFindNextFailure(DWORD code, int times) {
  std::lock_guard lock(g_inject_mutex);
  g_next_code = code;
  g_next_times = times;
}

FindHandle FindFirstFileW(std::string_view pattern, WIN32_FIND_DATAW* data) {
  return FindFirstFileExW(pattern, data, 0);
}

FindHandle FindFirstFileExW(std::string_view pattern, WIN32_FIND_DATAW* data, DWORD additional_flags) {
  if (TakeInjected(g_first_code, g_first_times)) return FindHandle();
  MappedName m;
  MapOptions opts;
  opts.allow_wildcards = true;
  if (!MapWindowsName(pattern, m, opts)) return FindHandle();
  if (m.trailing_separator || m.mapping_root) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // a search names entries, not folders
    return FindHandle();
  }
  const std::size_t slash = m.native.find_last_of('/');
  const std::string last = m.native.substr(slash + 1);
  auto s = std::make_unique<FindState>();
  s->folder_native = slash == 0 ? std::string("/") : m.native.substr(0, slash);

  if (last.find_first_of("*?") == std::string::npos) {
    // One name: looked up directly, the folder is not read.
    ParentAndLeaf pl;
    if (!OpenParent(m.native, pl)) {
      SetLastError(WinErrorFromResolve(errno, true));
      return FindHandle();
    }
    EntryInfo e;
    if (!ReadEntryAt(pl.dir.Get(), pl.leaf, m.native, e)) {
      SetLastError(WinErrorFromResolve(errno));
      return FindHandle();
    }
    Fill(e, last, data);
    s->done = true;
    SetLastError(ERROR_SUCCESS);
    return FindHandle(std::move(s));
  }

  s->case_sensitive = (additional_flags & FIND_FIRST_EX_CASE_SENSITIVE) != 0;
  s->pattern = Decode(last, !s->case_sensitive);
  const int fd = OpenNative(s->folder_native, O_RDONLY | O_DIRECTORY, 0, true);
  if (fd < 0) {
    const int err = errno;
    SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromResolve(err));
    return FindHandle();
  }
  s->dir = ::fdopendir(fd);
  if (s->dir == nullptr) {
    const int err = errno;
    ::close(fd);
    SetLastError(WinErrorFromErrno(err));
    return FindHandle();
  }
  s->stored_meta = StoredMetaCacheFor(fd);
  // A drive or shadow-copy root has no "." and ".." entries.
  std::string win(pattern);
  const bool long_form = win.rfind("\\\\?\\", 0) == 0;
  if (!long_form) {
    for (char& c : win) if (c == '/') c = '\\';
  }
  MappedName folder;
  const bool at_volume_root = MapWindowsName(win.substr(0, win.find_last_of('\\') + 1), folder) &&
                              folder.volume_root;
  if (!at_volume_root) {
    for (const char* dot : {".", ".."}) {
      if (Matches(*s, dot)) s->dots.emplace_back(dot);
    }
  }
  if (!NextEntry(*s, data)) {
    if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
    return FindHandle();
  }
  return FindHandle(std::move(s));
}

bool FindNextFileW(FindHandle& handle, WIN32_FIND_DATAW* data) {
  FindState* s = handle.State();
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (TakeInjected(g_next_code, g_next_times)) return false;
  if (s->done) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  return NextEntry(*s, data);
}

bool FindClose(FindHandle& handle) {
  if (!handle.IsValid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  handle.state_.reset();
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace twp::platform::win
