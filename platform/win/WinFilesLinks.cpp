// The Windows link, junction and folder-information calls on POSIX. Links are
// symbolic links; a junction set on a folder replaces the empty folder by a
// link in one rename, and deleting it puts an empty folder back the same way,
// so no other opener ever sees the name missing.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinFilesInternal.h"

namespace twp::platform::win {

namespace {

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

bool FailErrno(int err) {
  SetLastError(WinErrorFromResolve(err));
  return false;
}

bool Succeed() {
  SetLastError(ERROR_SUCCESS);
  return true;
}

// The folder part of an absolute native path ("/" for "/x").
std::string NativeFolderOf(const std::string& native) {
  const std::size_t slash = native.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : native.substr(0, slash);
}

// Opens the folder that holds the entry behind `handle` and reads the entry
// there; fails when the name no longer holds the handle's inode (renamed or
// deleted meanwhile), or when the entry is the root of a mapping or lies
// outside every mapping. `native` receives the entry's native path.
bool OpenParentOfHandle(FileHandle& handle, std::string& native, ParentAndLeaf& pl,
                        NativeStat& st) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  NativeStat own;
  if (!StatAt(handle.NativeDescriptor(), std::string(), false, own)) return FailErrno(errno);
  native = NativePathOf(handle.NativeDescriptor());
  std::string win;
  MappedName m;
  if (native.empty() || !NativeToWindowsName(native, win) || !MapWindowsName(win, m)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (m.mapping_root) return Fail(ERROR_ACCESS_DENIED);
  if (!OpenParent(native, pl)) return FailErrno(errno);
  if (!StatAt(pl.dir.Get(), pl.leaf, false, st)) return FailErrno(errno);
  if (st.dev != own.dev || st.ino != own.ino) return Fail(ERROR_FILE_NOT_FOUND);
  return true;
}

// A fresh name for a short-lived sibling entry (the next step renames it).
std::string SiblingName() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng(std::random_device{}());
  char buf[40];
  std::snprintf(buf, sizeof buf, ".twp-%08x%04x", static_cast<unsigned>(rng()),
                counter.fetch_add(1) & 0xFFFF);
  return buf;
}

// Makes a symbolic link to `native_target` beside the entries of `dir` under
// a fresh name, answered in `name`. False with errno set.
bool MakeSiblingLink(int dir, const std::string& native_target, std::string& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = SiblingName();
    if (::symlinkat(native_target.c_str(), dir, name.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool MakeSiblingFolder(int dir, std::string& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = SiblingName();
    if (::mkdirat(dir, name.c_str(), 0777) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Swaps the entries `a` and `b` of `dir`; EINVAL where the file system cannot.
int Exchange(int dir, const std::string& a, const std::string& b) {
  return ::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE);
}

// Puts the new entry `fresh` (a link or an empty folder) in place of the
// entry `leaf`, then removes the old entry with `remove_flags`. When the old
// entry cannot be removed (a folder that is not empty) everything is put back
// and the error answered.
bool ReplaceEntry(int dir, const std::string& leaf, const std::string& fresh, int remove_flags) {
  if (Exchange(dir, fresh, leaf) == 0) {
    if (::unlinkat(dir, fresh.c_str(), remove_flags) == 0) return Succeed();
    const int err = errno;
    Exchange(dir, fresh, leaf);
    ::unlinkat(dir, fresh.c_str(), remove_flags == 0 ? AT_REMOVEDIR : 0);
    return FailErrno(err == EEXIST ? ENOTEMPTY : err);
  }
  if (errno != EINVAL) {
    const int err = errno;
    ::unlinkat(dir, fresh.c_str(), remove_flags == 0 ? AT_REMOVEDIR : 0);
    return FailErrno(err);
  }
  // A file system without exchange: remove, then rename (a short gap).
  if (::unlinkat(dir, leaf.c_str(), remove_flags) != 0) {
    const int err = errno;
    ::unlinkat(dir, fresh.c_str(), remove_flags == 0 ? AT_REMOVEDIR : 0);
    return FailErrno(err == EEXIST ? ENOTEMPTY : err);
  }
  if (::renameat(dir, fresh.c_str(), dir, leaf.c_str()) != 0) return FailErrno(errno);
  return Succeed();
}

}  // namespace

bool LinkTextToWindows(std::string_view text, const std::string& link_native, std::string* target,
                       bool* relative, std::string* absolute) {
  std::string win;
  const bool is_relative = text.empty() || text.front() != '/';
  const bool ok = is_relative ? RelativeNativeToWindows(text, win) : NativeToWindowsName(text, win);
  if (!ok) return Fail(ERROR_INVALID_REPARSE_DATA);
  if (absolute) {
    if (!is_relative) {
      *absolute = win;
    } else if (!NativeToWindowsName(NativeFolderOf(link_native) + "/" + std::string(text), *absolute)) {
      absolute->clear();
      return Fail(ERROR_INVALID_REPARSE_DATA);
    }
  }
  if (target) *target = std::move(win);
  if (relative) *relative = is_relative;
  return Succeed();
}

bool GetSymbolicLinkTargetByHandle(FileHandle& handle, std::string* target, bool* relative,
                                   std::string* absolute) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  const int fd = handle.NativeDescriptor();
  NativeStat st;
  if (!StatAt(fd, std::string(), false, st)) return FailErrno(errno);
  if (!S_ISLNK(st.mode)) return Fail(ERROR_NOT_A_REPARSE_POINT);
  char buf[8192];
  const ssize_t n = ::readlinkat(fd, "", buf, sizeof(buf) - 1);
  if (n < 0) return FailErrno(errno);
  return LinkTextToWindows(std::string_view(buf, static_cast<std::size_t>(n)), NativePathOf(fd),
                           target, relative, absolute);
}

bool SetJunctionPoint(FileHandle& handle, std::string_view target) {
  std::string native;
  ParentAndLeaf pl;
  NativeStat st;
  if (!OpenParentOfHandle(handle, native, pl, st)) return false;
  if (!S_ISDIR(st.mode) && !S_ISLNK(st.mode)) return Fail(ERROR_DIRECTORY);
  MappedName t;
  if (!MapWindowsName(target, t)) return false;
  std::string fresh;
  if (!MakeSiblingLink(pl.dir.Get(), t.native, fresh)) return FailErrno(errno);
  if (S_ISLNK(st.mode)) {
    // A link already: the new one takes its place in one rename.
    if (::renameat(pl.dir.Get(), fresh.c_str(), pl.dir.Get(), pl.leaf.c_str()) == 0) return Succeed();
    const int err = errno;
    ::unlinkat(pl.dir.Get(), fresh.c_str(), 0);
    return FailErrno(err);
  }
  return ReplaceEntry(pl.dir.Get(), pl.leaf, fresh, AT_REMOVEDIR);
}

bool DeleteJunctionPoint(FileHandle& handle) {
  std::string native;
  ParentAndLeaf pl;
  NativeStat st;
  if (!OpenParentOfHandle(handle, native, pl, st)) return false;
  if (!S_ISLNK(st.mode)) return Fail(ERROR_NOT_A_REPARSE_POINT);
  // A link that leads to a file is a file link, not a junction; one whose
  // target is missing (or out of the sandbox's reach) counts as a folder
  // link, as nothing tells otherwise.
  UniqueFd target(OpenNative(native, O_PATH, 0, true));
  struct stat target_st {};
  if (target.Valid() && ::fstat(target.Get(), &target_st) == 0 && !S_ISDIR(target_st.st_mode)) {
    return Fail(ERROR_REPARSE_TAG_MISMATCH);
  }
  std::string fresh;
  if (!MakeSiblingFolder(pl.dir.Get(), fresh)) return FailErrno(errno);
  return ReplaceEntry(pl.dir.Get(), pl.leaf, fresh, 0);
}

bool ProcessMayListFolder(std::string_view name, bool* granted) {
  MappedName m;
  if (!MapWindowsName(name, m)) return false;
  UniqueFd fd(OpenNative(m.native, O_PATH | O_DIRECTORY, 0, true));
  if (!fd.Valid()) return FailErrno(errno);
  // access(2) checks with the real user and group, which impersonation
  // (a thread's file-system identity) leaves as the process's own.
  const bool ok = ::access(ProcFdPath(fd.Get()).c_str(), R_OK) == 0;
  if (granted) *granted = ok;
  return Succeed();
}

bool GetFolderCaseSensitivity(FileHandle& handle, bool* case_sensitive) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  UniqueFd dir(::open(ProcFdPath(handle.NativeDescriptor()).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir.Valid()) return FailErrno(errno);
  struct statfs fs {};
  if (::fstatfs(dir.Get(), &fs) != 0) return FailErrno(errno);
  bool sensitive = true;
  if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == EXFAT_SUPER_MAGIC) {
    sensitive = false;
  } else {
    int flags = 0;
    // File systems without inode flags answer ENOTTY: nothing folds case there.
    if (::ioctl(dir.Get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL)) {
      sensitive = false;
    }
  }
  if (case_sensitive) *case_sensitive = sensitive;
  return Succeed();
}

bool GetCurrentDirectoryW(std::string* dir) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return FailErrno(errno);
  std::string win;
  if (!NativeToWindowsName(buf, win)) return false;
  if (dir) *dir = std::move(win);
  return Succeed();
}

bool SetFileShortNameW(FileHandle& handle, std::string_view /*short_name*/) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  return Fail(ERROR_NOT_SUPPORTED);
}

}  // namespace twp::platform::win
