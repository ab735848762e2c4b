// Questions about the machine the service runs on and about the running
// program: the Windows version the service presents itself as, memory
// figures, the host name, the program's file, folder and version, the
// thread error mode, the system-wide case sensitivity of names and the parent
// process's image.
//
// The service answers every client in Windows form, so it presents itself as
// one Windows version, kEmulatedWindowsVersion (Windows 10 22H2): every
// version test takes the branch of a current Windows. The version tests also
// take a version record, so their rules can be checked on their own.
//
// Thread-safety: every function may be called from any thread. Values kept
// for the life of the process are computed by whichever call comes first;
// concurrent first calls compute the same value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/win/WinTypes.h"

namespace twp {

using platform::win::DWORD;

// The operating-system version as Windows reports it.
struct TWindowsVersion {
  DWORD PlatformId = 2;  // VER_PLATFORM_WIN32_NT
  DWORD Major = 0;
  DWORD Minor = 0;
  DWORD Build = 0;
};
inline constexpr TWindowsVersion kEmulatedWindowsVersion{2, 10, 0, 19045};

// NT 6.1 or later (a platform above NT counts too).
bool IsWindows7OrLater(const TWindowsVersion& v = kEmulatedWindowsVersion);
// NT 6.4 or later; with aMinBuild above 0 and major version 10, only from
// that build on.
bool IsWindows10OrLater(int aMinBuild, const TWindowsVersion& v = kEmulatedWindowsVersion);
// True: the service is a 64-bit program.
bool IsWin64();

// The process's resident set in KB; -1 when it cannot be read.
std::int64_t GetWorkingSetKB();
// The highest address available to the program, in KB (the address-space
// limit when one is set); computed once.
std::int64_t GetAddressSpaceKB();
// What the process can still use, in KB: the address space less the working
// set, or the available physical memory when that is smaller; -1 on failure.
std::int64_t GetFreeMemoryKB();

// The host name as gethostname gives it; empty when it cannot be read.
std::string GetComputerHostName();

// The running program's file in Windows form ("C:\usr\sbin\tidewellperch"),
// the name alone unless aFullPath; empty when no drive holds it.
std::string GetProgramFileName(bool aFullPath);
// The program's folder in Windows form, with a trailing backslash unless
// aNoTrailingDelimiter; empty when no drive holds it.
std::string GetProgramFolder(bool aNoTrailingDelimiter);

// True when version 1 is lower than version 2 (major, minor, release and
// build compared in that order as signed numbers); equal versions give False.
bool IsOlderVersion(int aMajor1, int aMinor1, int aRelease1, int aBuild1, int aMajor2, int aMinor2,
                    int aRelease2, int aBuild2);

// The file version of aFilename, or of the running program when aFilename is
// empty. Only the program itself carries one (the version compiled in, see
// twp_version.h): any other file gives False. The outputs are 0 on False.
bool GetFileVersion(const std::string& aFilename, std::uint32_t& aMajor, std::uint32_t& aMinor,
                    std::uint32_t& aRelease, std::uint32_t& aBuild);

// The calling thread's error mode. Linux shows no critical-error boxes, so
// the mode is only kept (per thread) for the callers that bracket their disk
// queries with it; setting always succeeds.
bool SetThreadErrorModeEx(DWORD aMode, DWORD& aOldMode);
// Puts back aOldMode when aWasSet.
void RestoreThreadErrorMode(bool aWasSet, DWORD aOldMode);

// True: names on Linux are case-sensitive system-wide.
bool IsSystemCaseSensitive();

// The full image path of process aProcess in aName and 0; the Windows error
// otherwise (87 for no such process, 5 when it may not be read, 122 when the
// path does not fit in aSize characters), aName then empty.
DWORD QueryProcessImageName(pid_t aProcess, std::string& aName, DWORD aSize);
// The executable file name (without folder) of the parent process; '' when
// it cannot be found.
std::string GetParentProcessExeName();
// The parent process's image path, or what failed while finding it; set once.
const std::string& ParentProcessImage();

}  // namespace twp
