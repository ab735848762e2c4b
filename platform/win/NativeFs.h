// Native path resolution that honours the sandbox root, and the small POSIX
// helpers the Windows file calls share (descriptor ownership, statx, the user
// extended attributes that hold what POSIX has no place for).
//
// Every open, create, rename, delete and attribute or time change on a path
// under the sandbox root goes through OpenParent() or OpenNative(), which
// resolve beneath that root (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, or a component walk that refuses symbolic links where
// openat2 is missing), so a link inside the sandbox never reaches outside it.
//
// Thread safety: all functions may be called from any thread. UniqueFd is a
// value owned by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) { Reset(); fd_ = o.Release(); }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership; answers the descriptor.
  int Release() { int f = fd_; fd_ = -1; return f; }
  // Closes the descriptor (if any) and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The folder holding a path, opened (O_PATH) beneath the sandbox where it
// applies, and the last component. For a root path ("/") the folder is the
// root itself and the leaf is ".".
struct ParentAndLeaf {
  UniqueFd dir;
  std::string leaf;
  // "/proc/self/fd/<dir>/<leaf>": a name for calls that have no *at form
  // (xattrs without following, chmod of an O_PATH descriptor).
  std::string ProcPath() const;
};

// Opens the folder that holds `native`. Returns false with errno set
// (ENOENT/ENOTDIR when the folder is missing, EXDEV when a link would leave the
// sandbox).
bool OpenParent(const std::string& native, ParentAndLeaf& out);

// Opens `native` with open(2) flags (O_CLOEXEC is added); `follow` false adds
// O_NOFOLLOW semantics for the last component. Under the sandbox root the path
// is resolved beneath it. Returns the descriptor or -1 with errno set (EXDEV
// when a link leaves the sandbox).
int OpenNative(const std::string& native, int flags, mode_t mode, bool follow);

// True when `native` lies under the sandbox root (the root itself included).
bool IsUnderSandbox(const std::string& native);

// The Windows code for an errno met while resolving: EXDEV (a link leaving
// the sandbox) gives 5; ENOENT gives 3 when `parent_missing`; else the table
// of WinError.h with `exists_code` for EEXIST.
DWORD WinErrorFromResolve(int err, bool parent_missing = false,
                          DWORD exists_code = 183) noexcept;

// "/proc/self/fd/<fd>": reaches the inode of any descriptor, O_PATH ones too.
std::string ProcFdPath(int fd);
// The native path the kernel knows a descriptor's file by; empty when /proc
// cannot tell (or the file lies beyond this process's root).
std::string NativePathOf(int fd);

// What the file calls read about one inode.
struct NativeStat {
  mode_t mode = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::int64_t size = 0;
  std::int64_t blocks = 0;      // 512-byte units
  std::uint32_t blksize = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint64_t statx_attributes = 0;  // STATX_ATTR_* bits the file system reported
  struct timespec atime {};
  struct timespec mtime {};
  struct timespec ctime {};  // the inode's change time
  struct timespec btime {};
  bool has_btime = false;
};

// statx of `leaf` under `dirfd` without following a final link (follow false),
// or of the descriptor itself when `leaf` is empty. False with errno set.
bool StatAt(int dirfd, const std::string& leaf, bool follow, NativeStat& out);

// Reads a user extended attribute through a path (`follow` false: the final
// component itself) or a descriptor (O_PATH ones too). Empty optional when
// absent, unreadable or unsupported.
std::optional<std::string> GetXattr(const std::string& path, const char* name, bool follow);
std::optional<std::string> GetXattrFd(int fd, const char* name);
// The same for the entry `leaf` of the folder open as `dirfd`, never following
// a final link; the name is looked up in that folder alone.
std::optional<std::string> GetXattrAt(int dirfd, const std::string& leaf, const char* name);
// The names of that entry's extended attributes, each ended by U+0000; empty
// optional when they cannot be listed this way (then read what is wanted).
std::optional<std::string> ListXattrAt(int dirfd, const std::string& leaf);
// True when `list` (as ListXattrAt gives it) is unknown or holds `name`.
bool MayHoldXattr(const std::optional<std::string>& list, const char* name);
// Writes one; false with errno set (ENOTSUP where the file system has none).
// An owner without write permission on the inode gets it for the moment of
// the write, as Windows lets the owner change attributes of a read-only file.
bool SetXattr(const std::string& path, const char* name, const std::string& value, bool follow);
bool SetXattrFd(int fd, const char* name, const std::string& value);

// The names of the extended attributes this layer keeps.
inline constexpr const char* kXattrAttributes = "user.twp.attrib";
inline constexpr const char* kXattrCreationTime = "user.twp.crtime";

}  // namespace twp::platform::win
