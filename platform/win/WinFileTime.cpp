/*
 * Reads and sets the creation, last-access and last-write times of a file and converts between
 * FILETIME and timespec. The handle calls use the handle's own descriptor and the by-name calls
 * open an O_PATH one; both routes then meet in GetOnFd or SetOnFd, so they follow the same rules.
 * SetOnFd writes the creation time to an extended attribute first and the inode times second, and
 * undoes the first step when the second fails.
 */
#include "platform/win/WinFileTime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <limits>

#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinFilesInternal.h"

namespace twp::platform::win {

namespace {

constexpr std::int64_t kUnitsPerSecond = 10'000'000;
// 134,774 days lie between the two epochs: 11,644,473,600 seconds, times kUnitsPerSecond.
constexpr std::int64_t kEpochDifference = 116'444'736'000'000'000;  // 1601 to 1970, 100 ns

// Zero and all-ones mean "leave this time alone", as they do for SetFileTime.
bool Named(const FILETIME* ft) {
  if (ft == nullptr) return false;
  const std::uint64_t v = FileTimeToUInt64(*ft);
  return v != 0 && v != std::numeric_limits<std::uint64_t>::max();
}

void FillOut(const EntryInfo& e, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  if (creation) *creation = e.creation;
  if (last_access) *last_access = e.last_access;
  if (last_write) *last_write = e.last_write;
}

// The three times come from one ReadEntryFd call. On failure the caller's outputs stay untouched.
bool GetOnFd(int fd, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  EntryInfo e;
  if (!ReadEntryFd(fd, e)) {
    SetLastError(WinErrorFromErrno(errno));
    return false;
  }
  FillOut(e, creation, last_access, last_write);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetOnFd(int fd, const FILETIME* creation, const FILETIME* last_access,
             const FILETIME* last_write) {
  // Holds the old attribute text for the undo below; an empty optional makes the undo remove the
  // attribute instead.
  std::optional<std::string> old_crtime;
  const bool set_creation = Named(creation);
  if (set_creation) {
    // First, so a file system without extended attributes changes nothing.
    old_crtime = GetXattrFd(fd, kXattrCreationTime);
    if (!SetXattrFd(fd, kXattrCreationTime, std::to_string(FileTimeToUInt64(*creation)))) {
      const int err = errno;
      // Linux answers EPERM for a user attribute on a symbolic link, so a link's creation time
      // ends here with access denied.
      SetLastError(err == ENOTSUP ? ERROR_NOT_SUPPORTED
                   : err == EPERM ? ERROR_ACCESS_DENIED
                                  : WinErrorFromErrno(err));
      return false;
    }
  }
  if (Named(last_access) || Named(last_write)) {
    struct timespec ts[2];
    // UTIME_OMIT makes the kernel skip that slot, so one call can set either time without reading
    // the other first.
    ts[0] = Named(last_access) ? TimespecFromFileTime(*last_access) : timespec{0, UTIME_OMIT};
    ts[1] = Named(last_write) ? TimespecFromFileTime(*last_write) : timespec{0, UTIME_OMIT};
    // The empty path names the descriptor itself, which also works for O_PATH descriptors and
    // links; futimens would refuse O_PATH. A kernel that rejects the flag answers EINVAL, and the
    // descriptor's /proc path is tried instead.
    int rc = ::utimensat(fd, "", ts, AT_EMPTY_PATH);
    if (rc != 0 && errno == EINVAL) rc = ::utimensat(AT_FDCWD, ProcFdPath(fd).c_str(), ts, 0);
    if (rc != 0) {
      // Saved first, because the undo calls below can overwrite errno.
      const int err = errno;
      if (set_creation) {
        // Put the creation time back: a failed call changes nothing.
        if (old_crtime) {
          SetXattrFd(fd, kXattrCreationTime, *old_crtime);
        } else {
          ::removexattr(ProcFdPath(fd).c_str(), kXattrCreationTime);
        }
      }
      SetLastError(WinErrorFromErrno(err));
      return false;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

int OpenByName(std::string_view name, bool follow) {
  MappedName m;
  if (!MapWindowsName(name, m)) return -1;
  const int fd = OpenNative(m.native, O_PATH, 0, follow);
  if (fd < 0) {
    const int err = errno;
    bool parent_missing = false;
    // ENOENT does not tell a missing leaf from a missing folder, so the parent is opened to choose
    // between file-not-found and path-not-found.
    if (err == ENOENT) {
      ParentAndLeaf pl;
      parent_missing = !OpenParent(m.native, pl);
    }
    SetLastError(WinErrorFromResolve(err, parent_missing));
  }
  return fd;
}

}  // namespace

FILETIME FileTimeFromTimespec(const struct timespec& ts) {
  // For {-1 s, 999,999,900 ns}: -10,000,000 + 9,999,999 + the epoch difference gives one unit
  // before 1970. Nanoseconds below 100 are dropped, and times before 1601 become 0.
  const std::int64_t v =
      static_cast<std::int64_t>(ts.tv_sec) * kUnitsPerSecond + ts.tv_nsec / 100 + kEpochDifference;
  return UInt64ToFileTime(v < 0 ? 0 : static_cast<std::uint64_t>(v));
}

struct timespec TimespecFromFileTime(const FILETIME& ft) {
  std::uint64_t u = FileTimeToUInt64(ft);
  // Capped so that the cast to a signed value below cannot turn negative.
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    u = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  const std::int64_t d = static_cast<std::int64_t>(u) - kEpochDifference;
  std::int64_t sec = d / kUnitsPerSecond;
  std::int64_t rem = d % kUnitsPerSecond;
  // C++ division rounds toward zero, but tv_nsec must not be negative. One unit before 1970 gives
  // sec 0, rem -1, which becomes sec -1, rem 9,999,999, so 999,999,900 ns.
  if (rem < 0) {
    rem += kUnitsPerSecond;
    --sec;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

bool GetFileTime(FileHandle& handle, FILETIME* creation, FILETIME* last_access,
                 FILETIME* last_write) {
  if (!handle.IsValid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return GetOnFd(handle.NativeDescriptor(), creation, last_access, last_write);
}

bool SetFileTime(FileHandle& handle, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write) {
  if (!handle.IsValid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return SetOnFd(handle.NativeDescriptor(), creation, last_access, last_write);
}

bool GetFileTimeByName(std::string_view name, FILETIME* creation, FILETIME* last_access,
                       FILETIME* last_write, bool follow) {
  UniqueFd fd(OpenByName(name, follow));
  if (!fd.Valid()) return false;
  return GetOnFd(fd.Get(), creation, last_access, last_write);
}

bool SetFileTimeByName(std::string_view name, const FILETIME* creation,
                       const FILETIME* last_access, const FILETIME* last_write, bool follow) {
  UniqueFd fd(OpenByName(name, follow));
  if (!fd.Valid()) return false;
  return SetOnFd(fd.Get(), creation, last_access, last_write);
}

}  // namespace twp::platform::win
