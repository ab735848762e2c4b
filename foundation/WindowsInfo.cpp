/*
 * Answers questions about the machine and the process from /proc, libc calls and compiled-in
 * version numbers, turning native paths and errno values into Windows form where callers expect
 * it. The memory figures build on each other: free memory needs the working set and the address
 * space. The parent's image is looked up through a chain of fallbacks that ends in an error text.
 * State is limited to a per-thread error mode and two values kept from their first computation.
 */
#include "foundation/WindowsInfo.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>

#include "foundation/FilenameUtils.h"
#include "platform/win/PathMapper.h"
#include "platform/win/ServiceApp.h"
#include "platform/win/WinError.h"
#include "twp_version.h"

namespace twp {

namespace win = platform::win;

namespace {

// One slot per thread, so a thread that brackets a query with its own mode does not disturb the
// others.
thread_local DWORD t_error_mode = 0;

// A value from /proc/meminfo in KB; -1 when missing.
std::int64_t MemInfoKB(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::int64_t value = 0;
  std::string unit;
  while (in >> name >> value) {
    // Takes the rest of the line, usually " kB". Some lines have no unit; reading it with >> would
    // then swallow the next line's name and put the loop out of step.
    std::getline(in, unit);
    if (name == key + ":") return value;
  }
  return -1;
}

pid_t ParentPid() { return ::getppid(); }

}  // namespace

bool IsWindows7OrLater(const TWindowsVersion& v) {
  // Version 6.1 passes and 6.0 does not. A platform above 2 passes whatever its version numbers
  // are.
  return v.PlatformId > 2 || (v.PlatformId == 2 && (v.Major > 6 || (v.Major == 6 && v.Minor > 0)));
}

bool IsWindows10OrLater(int aMinBuild, const TWindowsVersion& v) {
  const bool ten = v.PlatformId > 2 || (v.PlatformId == 2 && (v.Major > 6 || (v.Major == 6 && v.Minor >= 4)));
  if (!ten) return false;
  // The build counts for major version 10 alone: 10.0.19044 fails a minimum of 19045, while 6.4 or
  // 11.0 passes with any build. The test for above 0 also keeps a negative minimum from turning
  // into a huge unsigned one.
  if (aMinBuild > 0 && v.Major == 10) return v.Build >= static_cast<DWORD>(aMinBuild);
  return true;
}

bool IsWin64() { return true; }

std::int64_t GetWorkingSetKB() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  if (!(in >> size >> resident)) return -1;
  // The second field of statm counts resident pages. With pages of 4096 bytes, 2500 of them are
  // 2500 * 4 = 10000 KB.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::int64_t GetAddressSpaceKB() {
  static const std::int64_t kb = [] {
    // The user half of the address space: 47 bits on x86-64, 48 elsewhere.
#if defined(__x86_64__)
    std::uint64_t top = (1ull << 47) - 1;
#else
    std::uint64_t top = (1ull << 48) - 1;
#endif
    struct rlimit lim {};
    // A limit counts only when it is set and lies below the hardware bound. A limit of 4 GiB gives
    // 4194304 KB; without one, x86-64 gives 137438953471 KB. A limit changed after the first call
    // is not noticed.
    if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < top) {
      top = lim.rlim_cur;
    }
    return static_cast<std::int64_t>(top / 1024);
  }();
  return kb;
}

std::int64_t GetFreeMemoryKB() {
  const std::int64_t ws = GetWorkingSetKB();
  // Has to come before the subtraction, where -1 would pass as a working set and enlarge the
  // result by 1.
  if (ws < 0) return -1;
  const std::int64_t space = GetAddressSpaceKB() - ws;
  const std::int64_t avail = MemInfoKB("MemAvailable");
  // When MemAvailable is missing, avail is -1 and the address space figure is used instead of a
  // failure.
  return avail >= 0 && avail < space ? avail : space;
}

std::string GetComputerHostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name that
  // it cuts short.
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return std::string(name);
}

std::string GetProgramFileName(bool aFullPath) {
  std::string win_name;
  if (!win::NativeToWindowsName(win::ProgramPath(), win_name)) return std::string();
  if (aFullPath) return win_name;
  // Adding 1 skips the backslash. Without any backslash, rfind gives npos, which wraps to 0 and
  // keeps the whole name.
  return win_name.substr(win_name.rfind('\\') + 1);
}

std::string GetProgramFolder(bool aNoTrailingDelimiter) {
  const std::string file = GetProgramFileName(true);
  if (file.empty()) return std::string();
  const std::string folder = file.substr(0, file.rfind('\\') + 1);
  return aNoTrailingDelimiter ? TFilenameUtils::ExcludeTrailingPathDelimiter(folder) : folder;
}

bool IsOlderVersion(int aMajor1, int aMinor1, int aRelease1, int aBuild1, int aMajor2, int aMinor2,
                    int aRelease2, int aBuild2) {
  if (aMajor1 != aMajor2) return aMajor1 < aMajor2;
  if (aMinor1 != aMinor2) return aMinor1 < aMinor2;
  if (aRelease1 != aRelease2) return aRelease1 < aRelease2;
  return aBuild1 < aBuild2;
}

bool GetFileVersion(const std::string& aFilename, std::uint32_t& aMajor, std::uint32_t& aMinor,
                    std::uint32_t& aRelease, std::uint32_t& aBuild) {
  // Cleared before the first return, so a caller never sees old numbers after a failure.
  aMajor = aMinor = aRelease = aBuild = 0;
  if (!aFilename.empty()) {
    // Only the program itself carries a version: compare the inodes.
    win::MappedName m;
    struct stat file {};
    struct stat self {};
    // The order matters: m.native is filled by the mapping and must not be used before it
    // succeeds. An inode number is unique within one device only, hence the comparison of both.
    // stat follows links, so a link to the program counts as the program.
    if (!win::MapWindowsName(TFilenameUtils::WideFilename(aFilename), m) ||
        ::stat(m.native.c_str(), &file) != 0 || ::stat("/proc/self/exe", &self) != 0 ||
        file.st_dev != self.st_dev || file.st_ino != self.st_ino) {
      return false;
    }
  }
  aMajor = TWP_VERSION_MAJOR;
  aMinor = TWP_VERSION_MINOR;
  aRelease = TWP_VERSION_RELEASE;
  aBuild = TWP_VERSION_BUILD;
  return true;
}

bool SetThreadErrorModeEx(DWORD aMode, DWORD& aOldMode) {
  aOldMode = t_error_mode;
  t_error_mode = aMode;
  return true;
}

void RestoreThreadErrorMode(bool aWasSet, DWORD aOldMode) {
  // With nested brackets, the inner mode must be put back before the outer one.
  if (aWasSet) t_error_mode = aOldMode;
}

bool IsSystemCaseSensitive() { return true; }

DWORD QueryProcessImageName(pid_t aProcess, std::string& aName, DWORD aSize) {
  aName.clear();
  std::string path(PATH_MAX, '\0');
  // readlink adds no terminating zero and returns the length, so the string is cut to that length
  // below.
  const ssize_t n = ::readlink(("/proc/" + std::to_string(aProcess) + "/exe").c_str(), path.data(), path.size());
  if (n < 0) {
    // ENOENT is taken to mean that there is no such process, for which Windows reports an invalid
    // parameter and not a missing file.
    return errno == ENOENT ? DWORD{win::ERROR_INVALID_PARAMETER} : win::WinErrorFromErrno(errno);
  }
  path.resize(static_cast<std::size_t>(n));
  // The comparison leaves room for a terminating zero: a path of 10 characters needs aSize of at
  // least 11. aName is still empty at this point.
  if (path.size() >= aSize) return win::ERROR_INSUFFICIENT_BUFFER;
  aName = std::move(path);
  return 0;
}

std::string GetParentProcessExeName() {
  std::string image;
  if (QueryProcessImageName(ParentPid(), image, PATH_MAX) == 0) return image.substr(image.rfind('/') + 1);
  // The image may be unreadable (another user's process): its command name.
  std::ifstream in("/proc/" + std::to_string(ParentPid()) + "/comm");
  std::string comm;
  // The kernel keeps at most 15 characters of the command name, so a long name comes back
  // shortened. If the process is gone, the read fails and comm stays empty.
  std::getline(in, comm);
  return comm;
}

const std::string& ParentProcessImage() {
  // Keeps the first answer, even if the parent exits later and the process gets a new one.
  static const std::string image = [] {
    std::string name;
    // The error is kept for the text at the end, as the fallback in between returns no code of its
    // own. That fallback yields a name without a folder.
    const DWORD err = QueryProcessImageName(ParentPid(), name, 8192);
    if (err == 0) return name;
    name = GetParentProcessExeName();
    if (!name.empty()) return name;
    char buf[512];
    // The result is then a message in place of a path. snprintf cuts it to 511 characters if the
    // system's text is long.
    std::snprintf(buf, sizeof buf, "%s: %s (%u)", "QueryFullProcessImageName",
                  win::SysErrorMessage(err).c_str(), static_cast<unsigned>(err));
    return std::string(buf);
  }();
  return image;
}

}  // namespace twp
