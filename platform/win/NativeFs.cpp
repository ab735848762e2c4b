#include "platform/win/NativeFs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/win/NativePath.h"
#include "platform/win/SandboxRoot.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

// ---- sandbox root ----

namespace sandbox {
namespace {
std::mutex g_root_mutex;
std::shared_ptr<const Root> g_root;  // guarded by g_root_mutex
std::atomic<bool> g_force_walk{false};
}  // namespace

std::shared_ptr<const Root> Current() {
  std::lock_guard lock(g_root_mutex);
  return g_root;
}

void Replace(std::shared_ptr<const Root> root) {
  std::lock_guard lock(g_root_mutex);
  g_root = std::move(root);
}

void ForceComponentWalkForTesting(bool force) { g_force_walk = force; }
}  // namespace sandbox

namespace {

// The part of `native` below `root` ("" for the root itself), or nullopt when
// `native` does not lie under `root`, as a string of its own for the calls
// that open it.
std::optional<std::string> RelativeTo(const std::string& native, const std::string& root) {
  const std::optional<std::string_view> below = NativePathBelow(native, root);
  if (!below) return std::nullopt;
  return std::string(*below);
}

int RawOpenat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof(how)));
}

// Resolution without openat2: every component is opened without following;
// any symbolic link on the way (and a final one when `follow`) is refused as
// leaving the sandbox, the strict reading of "never reaches outside".
int WalkBeneath(int rootfd, const std::string& rel, int flags, mode_t mode, bool follow) {
  std::vector<std::string> comps;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t pos = rel.find('/', start);
    std::string c = rel.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (!c.empty() && c != ".") comps.push_back(std::move(c));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  UniqueFd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return -1;
  if (comps.empty()) {
    return ::openat(cur.Get(), ".", flags | O_CLOEXEC, mode);
  }
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    if (comps[i] == "..") { errno = EXDEV; return -1; }
    struct stat st {};
    if (::fstatat(cur.Get(), comps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) { errno = EXDEV; return -1; }
    const int next = ::openat(cur.Get(), comps[i].c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    cur.Reset(next);
  }
  const std::string& leaf = comps.back();
  if (leaf == "..") { errno = EXDEV; return -1; }
  if (follow) {
    struct stat st {};
    if (::fstatat(cur.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = EXDEV;
      return -1;
    }
  }
  return ::openat(cur.Get(), leaf.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string NativePathOf(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(ProcFdPath(fd).c_str(), buf, sizeof(buf) - 1);
  if (n <= 0 || buf[0] != '/') return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ParentAndLeaf::ProcPath() const { return ProcFdPath(dir.Get()) + "/" + leaf; }

bool IsUnderSandbox(const std::string& native) {
  auto root = sandbox::Current();
  return root && IsNativePathUnder(native, root->path);
}

namespace {

// A shadow copy holds an older state of the sandbox at the same place below
// the copied drive's root: a name in the copy resolves beneath that place,
// or its links would lead out of the sandbox (an absolute link even into the
// live tree). True with `rel` unset when `native` lies in no copy; true with
// `place` and `rel` set when it lies at the sandbox's place in one; false
// (errno set) otherwise.
bool SandboxPlaceInCopy(const std::string& native, const std::string& sandbox_path, UniqueFd& place,
                        std::optional<std::string>& rel) {
  std::string copy_folder;
  std::string drive_folder;
  if (!sandbox::SnapshotOf(native, copy_folder, drive_folder)) return true;
  std::optional<std::string> inner;
  if (!drive_folder.empty()) inner = RelativeTo(sandbox_path, drive_folder);
  if (!inner) {
    errno = EACCES;
    return false;
  }
  const std::string place_path =
      inner->empty() ? copy_folder : (copy_folder == "/" ? "/" : copy_folder + "/") + *inner;
  std::optional<std::string> below = RelativeTo(native, place_path);
  if (!below) {
    errno = EACCES;
    return false;
  }
  UniqueFd base(::open(copy_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.Valid()) return false;
  if (inner->empty()) {
    place = std::move(base);
  } else {
    int fd = RawOpenat2(base.Get(), inner->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd < 0 && errno == ENOSYS) fd = WalkBeneath(base.Get(), *inner, O_PATH | O_DIRECTORY, 0, true);
    if (fd < 0) return false;
    place.Reset(fd);
  }
  rel = std::move(below);
  return true;
}

}  // namespace

int OpenNative(const std::string& native, int flags, mode_t mode, bool follow) {
  if (!follow) flags |= O_NOFOLLOW;
  flags |= O_CLOEXEC;
  auto root = sandbox::Current();
  std::optional<std::string> rel;
  UniqueFd copy_place;
  int rootfd = -1;
  if (root) {
    rel = RelativeTo(native, root->path);
    if (rel) {
      rootfd = root->fd.Get();
    } else {
      if (!SandboxPlaceInCopy(native, root->path, copy_place, rel)) return -1;
      rootfd = copy_place.Get();
    }
  }
  if (!rel) return ::open(native.c_str(), flags, mode);
  const std::string path = rel->empty() ? std::string(".") : *rel;
  if (!sandbox::g_force_walk) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const int fd = RawOpenat2(rootfd, path.c_str(), flags, mode,
                                RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
      if (fd >= 0) return fd;
      if (errno == EAGAIN) continue;  // a rename raced the resolution: try again
      if (errno != ENOSYS) return -1;
      break;
    }
    if (errno == EAGAIN) return -1;
  }
  return WalkBeneath(rootfd, path, flags & ~O_NOFOLLOW, mode, follow);
}

bool OpenParent(const std::string& native, ParentAndLeaf& out) {
  out.dir.Reset();
  out.leaf.clear();
  if (native.empty() || native.front() != '/') {
    errno = EINVAL;
    return false;
  }
  const std::size_t slash = native.find_last_of('/');
  std::string parent;
  if (native == "/") {
    parent = "/";
    out.leaf = ".";
  } else {
    parent = slash == 0 ? std::string("/") : native.substr(0, slash);
    out.leaf = native.substr(slash + 1);
  }
  const int fd = OpenNative(parent, O_PATH | O_DIRECTORY, 0, true);
  if (fd < 0) return false;
  out.dir.Reset(fd);
  return true;
}

DWORD WinErrorFromResolve(int err, bool parent_missing, DWORD exists_code) noexcept {
  if (err == EXDEV) return ERROR_ACCESS_DENIED;
  return WinErrorFromErrno(err, parent_missing, exists_code);
}

bool StatAt(int dirfd, const std::string& leaf, bool follow, NativeStat& out) {
  struct statx stx {};
  int flags = AT_STATX_SYNC_AS_STAT;
  if (leaf.empty()) flags |= AT_EMPTY_PATH;
  if (!follow) flags |= AT_SYMLINK_NOFOLLOW;
  if (::statx(dirfd, leaf.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return false;
  }
  out.mode = stx.stx_mode;
  out.dev = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  out.ino = stx.stx_ino;
  out.nlink = stx.stx_nlink;
  out.size = static_cast<std::int64_t>(stx.stx_size);
  out.blocks = static_cast<std::int64_t>(stx.stx_blocks);
  out.blksize = stx.stx_blksize;
  out.uid = stx.stx_uid;
  out.gid = stx.stx_gid;
  out.statx_attributes = stx.stx_attributes & stx.stx_attributes_mask;
  out.atime = {stx.stx_atime.tv_sec, static_cast<long>(stx.stx_atime.tv_nsec)};
  out.mtime = {stx.stx_mtime.tv_sec, static_cast<long>(stx.stx_mtime.tv_nsec)};
  out.ctime = {stx.stx_ctime.tv_sec, static_cast<long>(stx.stx_ctime.tv_nsec)};
  out.has_btime = (stx.stx_mask & STATX_BTIME) != 0;
  if (out.has_btime) out.btime = {stx.stx_btime.tv_sec, static_cast<long>(stx.stx_btime.tv_nsec)};
  return true;
}

namespace {

template <typename Getter>
std::optional<std::string> ReadXattr(Getter get) {
  std::string buf(64, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t n = get(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
    const ssize_t need = get(nullptr, 0);
    if (need < 0) return std::nullopt;
    buf.assign(static_cast<std::size_t>(need) + 16, '\0');
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GetXattr(const std::string& path, const char* name, bool follow) {
  return ReadXattr([&](char* b, std::size_t n) {
    return follow ? ::getxattr(path.c_str(), name, b, n) : ::lgetxattr(path.c_str(), name, b, n);
  });
}

std::optional<std::string> GetXattrFd(int fd, const char* name) {
  auto v = ReadXattr([&](char* b, std::size_t n) { return ::fgetxattr(fd, name, b, n); });
  if (!v && errno == EBADF) return GetXattr(ProcFdPath(fd), name, true);  // O_PATH descriptor
  return v;
}

namespace {

// getxattrat and listxattrat (Linux 6.13; one number on every architecture)
// read through a folder's descriptor without a path walk through /proc, which
// costs a listing more than the rest of an entry together. Older kernels
// answer ENOSYS and take the walk.
constexpr long kSysGetxattrat = 464;
constexpr long kSysListxattrat = 465;
std::atomic<bool> g_xattrat_unsupported{false};

}  // namespace

std::optional<std::string> ListXattrAt(int dirfd, const std::string& leaf) {
  if (g_xattrat_unsupported.load(std::memory_order_relaxed)) return std::nullopt;
  // On the stack: most entries have no attributes, and the answer then
  // needs no allocation at all.
  char list[256];
  const auto n = static_cast<ssize_t>(
      ::syscall(kSysListxattrat, dirfd, leaf.c_str(), AT_SYMLINK_NOFOLLOW, list, sizeof list));
  if (n < 0) {
    if (errno == ENOSYS) g_xattrat_unsupported.store(true, std::memory_order_relaxed);
    return std::nullopt;  // too many to list here, or unknown
  }
  return std::string(list, static_cast<std::size_t>(n));
}

bool MayHoldXattr(const std::optional<std::string>& list, const char* name) {
  if (!list) return true;
  const std::string_view wanted(name);
  for (std::size_t at = 0; at < list->size();) {
    const std::string_view one(list->c_str() + at);
    if (one == wanted) return true;
    at += one.size() + 1;
  }
  return false;
}

std::optional<std::string> GetXattrAt(int dirfd, const std::string& leaf, const char* name) {
  struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
  };
  if (!g_xattrat_unsupported.load(std::memory_order_relaxed)) {
    auto v = ReadXattr([&](char* b, std::size_t n) {
      XattrArgs args{reinterpret_cast<std::uintptr_t>(b), static_cast<std::uint32_t>(n), 0};
      return static_cast<ssize_t>(
          ::syscall(kSysGetxattrat, dirfd, leaf.c_str(), AT_SYMLINK_NOFOLLOW, name, &args, sizeof args));
    });
    if (v || errno != ENOSYS) return v;
    g_xattrat_unsupported.store(true, std::memory_order_relaxed);
  }
  return GetXattr(ProcFdPath(dirfd) + "/" + leaf, name, false);
}

bool SetXattr(const std::string& path, const char* name, const std::string& value, bool follow) {
  auto set = [&] {
    return follow ? ::setxattr(path.c_str(), name, value.data(), value.size(), 0)
                  : ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0);
  };
  if (set() == 0) return true;
  if (errno != EACCES) return false;
  // The owner of a file without write permission: lend the owner's write bit
  // for the moment of the change, as Windows lets attributes of read-only
  // files change.
  struct stat st {};
  const int stat_rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (stat_rc != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) {
    errno = EACCES;
    return false;
  }
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    errno = EACCES;
    return false;
  }
  const int rc = set();
  const int saved = errno;
  ::chmod(path.c_str(), st.st_mode & 07777);
  errno = saved;
  return rc == 0;
}

bool SetXattrFd(int fd, const char* name, const std::string& value) {
  if (::fsetxattr(fd, name, value.data(), value.size(), 0) == 0) return true;
  if (errno != EBADF && errno != EACCES) return false;
  return SetXattr(ProcFdPath(fd), name, value, true);
}

}  // namespace twp::platform::win
