// The three file times on POSIX, as FILETIME values in UTC (100-ns units since
// 1601), by handle (GetFileTime / SetFileTime) and by name.
//
// Last write and last access are the inode's times, exact to 100 ns where the
// file system keeps nanoseconds. The creation time is read from the user
// extended attribute "user.twp.crtime" when one was set, else the file
// system's birth time, else the last-write time; setting it writes the
// extended attribute (50 where the file system has none, and then nothing is
// changed). Only the times named are set: a null pointer, a zero FILETIME or
// 0xFFFFFFFF'FFFFFFFF leaves that time as it is.
//
// Thread safety: all functions may be called from any thread; a handle is used
// by one thread at a time.
#pragma once

#include <ctime>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

class FileHandle;

// GetFileTime: the three times of an open file or folder; null pointers are skipped.
bool GetFileTime(FileHandle& handle, FILETIME* creation, FILETIME* last_access,
                 FILETIME* last_write);
// SetFileTime: sets the times given (see above). Any valid handle will do, as
// with FILE_WRITE_ATTRIBUTES on Windows; the caller must own the file (else 5).
bool SetFileTime(FileHandle& handle, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);

// The same by name, on the link itself unless `follow` (a trailing backslash
// is ignored).
bool GetFileTimeByName(std::string_view name, FILETIME* creation, FILETIME* last_access,
                       FILETIME* last_write, bool follow = false);
bool SetFileTimeByName(std::string_view name, const FILETIME* creation,
                       const FILETIME* last_access, const FILETIME* last_write,
                       bool follow = false);

// Conversions between FILETIME and POSIX time (exact; before 1970 allowed).
FILETIME FileTimeFromTimespec(const struct timespec& ts);
struct timespec TimespecFromFileTime(const FILETIME& ft);

}  // namespace twp::platform::win
