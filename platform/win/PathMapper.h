// The one place where Windows names become native paths and native paths
// become Windows names again.
//
// Above this layer every name is a Windows name as the system builds it
// (`\\?\C:\dir\f`, `\\?\UNC\srv\share\f`, shadow-copy device paths); below it
// every name is an absolute native path. Drive letters come from the setting
// DriveMap, shares from ShareMap, shadow copies from the folders the snapshot
// provider registers. Anything else (pipes, devices, volume GUID names,
// relative names, U+0000, `.`/`..` components that survive canonicalisation,
// characters a Windows name cannot hold) is refused with the Windows code the
// Windows call would give.
//
// Thread safety: every function may be called from any thread at any time. The
// setters replace their table atomically; a mapping in progress sees either the
// old or the new table, never a mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// ---- Settings (called at start-up by the service; safe at any time) ----

// Replaces the drive map from text such as "C=/;D=/srv/data" (letters in any
// case, folders absolute native paths; blanks around items ignored). An empty
// text restores the default "C=/". Returns false and keeps the old map (last
// error 87) when the text is malformed.
bool SetDriveMap(std::string_view text);
// The drive map in its canonical text form ("C=/;D=/srv/data").
std::string GetDriveMap();

// Replaces the share map from text such as "srv\share=/srv/export;nas\pub=/mnt/pub"
// (server and share compared without regard to case). Empty text: no shares.
// Returns false and keeps the old map (last error 87) when the text is malformed.
bool SetShareMap(std::string_view text);
std::string GetShareMap();

// Counts the changes of the drive and share maps. Whoever derives something
// from them (the sandbox root) compares it with the value it derived from, to
// know when to derive again.
std::uint64_t MapsGeneration();

// The snapshot provider registers the native folder of shadow copy N, reached
// as `\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN\...`; only registered
// copies map. Registering again replaces the folder. `drive_folder` is the
// native folder of the drive the copy was made of: under a sandbox, names in
// the copy resolve beneath the sandbox's place in it (a copy of an unknown
// drive, or one that does not hold the sandbox, cannot be opened then).
void RegisterSnapshotFolder(unsigned n, std::string_view native_folder,
                            std::string_view drive_folder = {});
void UnregisterSnapshotFolder(unsigned n);

// The process-wide sandbox root (an absolute native folder; empty = none).
// Paths under it are resolved beneath it: a symbolic link inside never leads
// outside (error 5). Returns false (last error 3 or 87) when the folder cannot
// be opened; the old root then stays.
bool SetSandboxRoot(std::string_view native_folder);
std::string GetSandboxRoot();

// ---- Drives ----

// The mapped drive letters, upper case and sorted ("CD"): the root of all drives.
std::string MappedDriveLetters();
// The same as a bit mask, bit 0 = A (as Windows GetLogicalDrives answers).
DWORD GetLogicalDrives();
// The native folder of a drive letter (any case); empty when unmapped.
std::string DriveRootFolder(char letter);

// ---- Windows name to native path ----

struct MapOptions {
  // The last component may hold the wildcards `*` and `?` (directory searches).
  bool allow_wildcards = false;
};

struct MappedName {
  std::string native;               // absolute native path, never ending in '/' (except "/")
  bool trailing_separator = false;  // the Windows name ended with a backslash
  bool volume_root = false;         // a drive root or a shadow-copy root (no "." or "..")
  bool mapping_root = false;        // the root of any mapping (drive, share or shadow copy)
};

// Maps a Windows name (UTF-8). Returns false with the thread's last error set
// to the code the Windows call would give: 123 for invalid names, 3 for an
// unmapped drive or an unknown device, 53 for an unmapped share, 2 for pipes,
// 5 for devices. Drive letters, `\\?\C:` without a backslash meaning the root.
bool MapWindowsName(std::string_view win_name, MappedName& out, const MapOptions& options = {});

// ---- Native path to Windows name ----

// True when one native name component can be written as a Windows name:
// valid UTF-8, not empty, not "." or "..", and none of \ / : * ? " < > | or
// control characters. Entries failing this are left out of listings.
bool IsWindowsWritableComponent(std::string_view component);

// Writes an absolute native path in Windows form, through the deepest mapping
// that holds it: "C:\dir\f", "\\srv\share\f" or
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\f" (no `\\?\` for drive
// and share forms; callers add it where they want the long form). Returns
// false (last error 3, or 123 for a component that cannot be written) when no
// mapping holds the path.
bool NativeToWindowsName(std::string_view native, std::string& win_name);

// Converts a relative native link target ("../a/b") to Windows form ("..\a\b").
// False (last error 123) when a component cannot be written in Windows form.
bool RelativeNativeToWindows(std::string_view native_relative, std::string& win_relative);

}  // namespace twp::platform::win
