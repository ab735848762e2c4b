// File attributes as the remote functions exchange them with clients, and the
// small file operations that report their failures as text.
//
// An attribute set is a signed 64-bit integer of Windows attribute bits: 0 is
// normal, -1 unknown or failed, and in a listing entry 0x20000 marks a reparse
// point. The conversions are pure. The operations work on long-path Windows
// names as given, never raise, and keep no state: all functions are safe to
// call from any thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/WinTypes.h"

namespace twp {

using platform::win::DWORD;

// Windows attributes to an attribute set: 0x80 alone gives 0, 0xFFFFFFFF gives
// -1, anything else keeps only the bits clients know.
std::int64_t WinAttrsToAttrs(DWORD win_attrs);
// An attribute set to Windows attributes: 0 gives 0x80 (normal), -1 gives
// 0xFFFFFFFF, anything else its known bits, or 0x80 when none is left.
DWORD AttrsToWinAttrs(std::int64_t attrs);
// Windows attributes to the set of a listing entry: fewer bits, and the
// reparse point (0x400) reported as 0x20000; 0xFFFFFFFF gives -1.
std::int64_t WinAttrsToListAttrs(DWORD win_attrs);

// The attribute set of a file or folder; -1 when it cannot be read.
std::int64_t GetFileAttrs(const std::string& name);
std::int64_t GetFolderAttrs(const std::string& name);
// Sets the attribute set; empty text on success, else
// "Set attributes failed with error code %d: %s".
std::string SetFileAttrs(const std::string& name, std::int64_t attrs);
std::string SetFolderAttrs(const std::string& name, std::int64_t attrs);

// Deletes a file (a link itself, never its target), clearing a read-only bit
// for one more try. Empty text when the file is gone or was never there, else
// "Delete failed with error code %d: %s". When the second try fails too the
// read-only bit is put back.
std::string DeleteFileWithMessage(const std::string& name);
// Moves a file, replacing an existing file (never a folder) of the new name;
// clears a read-only bit for one more try and puts it back when that try fails
// too. Empty text on success, else "Rename failed with error code %d: %s".
std::string RenameFileWithMessage(const std::string& old_name, const std::string& new_name);

// The system message of a Windows code as the texts above embed it: the
// system's text without its line break and trailing full stops.
std::string SystemMessage(DWORD code);

}  // namespace twp
