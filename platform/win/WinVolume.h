// Drives and volumes on Linux: the stand-ins for GetLogicalDriveStringsW,
// GetDriveTypeW, GetVolumeInformationW, opening and flushing a volume, and
// FSCTL_SET_COMPRESSION.
//
// The drives are the letters of DriveMap (PathMapper.h). What Windows calls a
// volume is the mount that holds a drive's folder, found in
// /proc/self/mountinfo: its file-system type gives the drive type (remote
// file systems 4, tmpfs and ramfs 6, iso9660 and udf 5, a block device that
// sysfs calls removable 2, else 3) and the volume's file-system name; statvfs
// gives the serial number (from the file-system id) and the longest name.
// Compression is the file system's own flag (FS_COMPR_FL) where the file
// system honours it (btrfs); elsewhere it is "not supported" (50).
//
// The mount table and sysfs are read from the places SystemTables names, so
// that tests can put a made-up machine in their place (the one seam for both).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/WinFiles.h"
#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// Drive types (GetDriveTypeW).
inline constexpr DWORD DRIVE_UNKNOWN = 0;
inline constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
inline constexpr DWORD DRIVE_REMOVABLE = 2;
inline constexpr DWORD DRIVE_FIXED = 3;
inline constexpr DWORD DRIVE_REMOTE = 4;
inline constexpr DWORD DRIVE_CDROM = 5;
inline constexpr DWORD DRIVE_RAMDISK = 6;

// File-system flags (GetVolumeInformationW).
inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
inline constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;
inline constexpr DWORD FILE_FILE_COMPRESSION = 0x10;
inline constexpr DWORD FILE_SUPPORTS_SPARSE_FILES = 0x40;
inline constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x80;
inline constexpr DWORD FILE_READ_ONLY_VOLUME = 0x80000;
inline constexpr DWORD FILE_SUPPORTS_HARD_LINKS = 0x400000;
inline constexpr DWORD FILE_SUPPORTS_EXTENDED_ATTRIBUTES = 0x800000;

// ---- The mount table (the Linux side of volumes) ----

// Where the machine's mount table and sysfs are read.
struct SystemTables {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sysfs = "/sys";  // no trailing slash
};
// Replaces the places for the whole process (tests only; a default-built
// value puts the real ones back). Calls in progress finish with the old ones.
void SetSystemTables(SystemTables tables);
SystemTables GetSystemTables();

// One line of the mount table.
struct MountEntry {
  std::string mount_point;  // native, unescaped
  std::string fs_type;      // "ext4", "tmpfs", "nfs4", ...
  std::string source;       // "/dev/sda1", "tmpfs", "srv:/export", ...
  unsigned major = 0;       // device numbers of the file system
  unsigned minor = 0;
  bool read_only = false;
};

// Every line of the mount table in its order (later mounts stack on earlier
// ones); empty when it cannot be read.
std::vector<MountEntry> ReadMountTable();
// The mount that holds the absolute real path `path`: the entry with the
// longest mount point above it, the later one where two are stacked.
std::optional<MountEntry> MountHolding(const std::string& path);
// The same within a table already read.
std::optional<MountEntry> MountHolding(const std::vector<MountEntry>& table,
                                       const std::string& path);
// True for the network file systems (nfs, cifs, sshfs, ...).
bool IsRemoteFsType(const std::string& fs_type);
// The real native path of the existing folder `win_name` (links followed
// beneath the sandbox) and its mapping; false with the last error set (267
// for a file).
struct MappedName;
bool RealFolderPathW(std::string_view win_name, MappedName& m, std::string& real);
// The real native path of `name`, or of its deepest existing folder when it
// does not exist (links followed beneath the sandbox); false with the last
// error set when it cannot be mapped or opened.
bool DeepestRealPathW(std::string_view name, std::string& real);

// GetLogicalDriveStringsW: the roots of the mapped drives ("C:\", "D:\"),
// each followed by a zero character, into `out`. Answers the characters
// written without the final zero, or the size needed (with it) when
// `buffer_chars` is too small, as Windows does.
DWORD GetLogicalDriveStringsW(DWORD buffer_chars, std::string& out);

// GetDriveTypeW: the drive type of the volume holding `root` (a drive root,
// a share root, or any existing folder); 1 when the name maps to no existing
// folder.
DWORD GetDriveTypeW(std::string_view root);

// GetVolumeInformationW: for a volume root (a drive, share or shadow-copy
// root, or a folder where a file system is mounted) the label, the serial
// number, the longest name part, the flag word and the file-system name
// ("NTFS", "FAT32", "exFAT", "CDFS", "UDF", or the Linux type such as "ext4").
// False with 144 for a folder that is not a volume root, else the mapping or
// open error. Null pointers are skipped.
bool GetVolumeInformationW(std::string_view root, std::string* label, DWORD* serial,
                           DWORD* max_component, DWORD* flags, std::string* fs_name);

// The Windows name ("C:\mnt\usb", no "\\?\" and no trailing backslash) of
// the folder where the file system holding `name` is mounted: the Linux
// stand-in for a volume mount point. A missing name is looked up through its
// deepest existing folder. Empty (last error set) when the name cannot be
// mapped or no drive or share holds that folder.
std::string MountPointOfW(std::string_view name);

// Opens a volume by its device name "\\.\C:" for flushing; an invalid handle
// with the last error set (123 for a name of another form, 3 for an unmapped
// drive).
FileHandle OpenVolumeW(std::string_view volume_name);
// FlushFileBuffers on a volume handle: writes every dirty buffer of the file
// system to disk (syncfs).
bool FlushVolumeW(FileHandle& volume);

// DeviceIoControl (FSCTL_SET_COMPRESSION): sets or clears the compression
// flag of an open file or folder. 50 where the file system does not honour it.
bool SetCompressionW(FileHandle& handle, bool compress);

}  // namespace twp::platform::win
