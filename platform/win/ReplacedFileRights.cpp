#include "platform/win/ReplacedFileRights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/win/NativeFs.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

// The umask as the kernel reports it; umask(2) cannot be read without
// changing it for every thread at once.
mode_t ProcessUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 022;
}

bool SetBits(int fd, mode_t now, mode_t bits) {
  if ((now & 07777) == bits) return true;
  // chmod has no form for an O_PATH descriptor; its /proc name reaches the
  // inode itself.
  if (::chmod(ProcFdPath(fd).c_str(), bits) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace

unsigned DefaultNewFileBits() { return 0666 & ~ProcessUmask(); }

bool TakeReplacedFileRights(std::string_view name, std::string_view replaced, bool fresh) {
  MappedName own_name;
  if (!MapWindowsName(name, own_name)) return false;
  UniqueFd own(OpenNative(own_name.native, O_PATH, 0, false));
  if (!own.Valid()) {
    // Nothing to prepare: the rename meets the same and says why.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    SetLastError(WinErrorFromResolve(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(own.Get(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) return true;

  // The entry at the name itself: a rename replaces a link, not what it
  // leads to.
  MappedName target_name;
  ParentAndLeaf place;
  NativeStat target;
  const bool replaces_file = MapWindowsName(replaced, target_name) && OpenParent(target_name.native, place) &&
                             StatAt(place.dir.Get(), place.leaf, false, target) && S_ISREG(target.mode);
  if (!replaces_file) {
    return !fresh || SetBits(own.Get(), st.st_mode, static_cast<mode_t>(DefaultNewFileBits()));
  }
  mode_t bits = target.mode & 0777;
  if (st.st_gid != target.gid &&
      ::fchownat(own.Get(), "", static_cast<uid_t>(-1), target.gid, AT_EMPTY_PATH) != 0) {
    // The file keeps a group of its own, which may have no more than
    // everyone else had.
    bits = (bits & ~static_cast<mode_t>(070)) | (bits & 070 & ((bits & 07) << 3));
  }
  // A change of group clears setuid and setgid; the bits set now have none.
  return SetBits(own.Get(), st.st_mode, bits);
}

}  // namespace twp::platform::win
