// File attributes on POSIX, as GetFileAttributesW and SetFileAttributesW give
// and take them.
//
// Directory, reparse point (symbolic link), sparse, compressed and encrypted
// come from the file system (statx). Read-only is "no write bit" for files;
// for folders, where Windows' read-only does not stop writing, it is kept with
// the stored bits (and also shown for a folder nobody may write). Hidden,
// system, archive, not-indexed, offline and temporary are kept in the user
// extended attribute "user.twp.attrib"; a regular file without it reports
// archive. A final symbolic link is never followed. A file system without user
// extended attributes answers 50 when a stored bit would change, never a
// silent success.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <string_view>

#include "platform/win/WinFileTypes.h"
#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// The bits kept in the extended attribute.
inline constexpr DWORD kStoredAttributeBits =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// GetFileAttributesW: the attribute word of `name` (the link itself for a
// symbolic link: FILE_ATTRIBUTE_REPARSE_POINT, plus FILE_ATTRIBUTE_DIRECTORY
// when it points to a folder); INVALID_FILE_ATTRIBUTES with the last error set
// on failure. A trailing backslash is ignored.
DWORD GetFileAttributesW(std::string_view name);

// GetFileAttributesExW (GetFileExInfoStandard): attributes, three times and
// size (0 for folders and links) of `name`, the link itself for a link.
bool GetFileAttributesExW(std::string_view name, WIN32_FILE_ATTRIBUTE_DATA* data);

// SetFileAttributesW: sets read-only and the stored bits; bits Windows does
// not let a caller set (directory, compressed, sparse, ...) are ignored, and
// FILE_ATTRIBUTE_NORMAL alone clears every settable bit. 0xFFFFFFFF gives 87.
// The owner may change the attributes of a read-only file.
bool SetFileAttributesW(std::string_view name, DWORD attributes);

}  // namespace twp::platform::win
