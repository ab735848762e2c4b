// TWindowsFS: the file-system layer. It wraps the Windows file calls that the
// rest of the service uses so that callers get long-path names, one error
// convention and a few retries and fall-backs without repeating them.
//
// Convention: no operation raises. Results are Windows error codes (0 is
// success), Booleans, sentinel values (1.0 for a date, -1, 0xFFFFFFFF) or
// empty texts; each failure can also be reported to an optional
// TWinFileErrCallback, which never changes the result. Names are Windows names
// (UTF-8 inside); each is turned into its long-path form before it reaches the
// platform.
//
// Times: the layer keeps file times in UTC. The *UTC forms take and give UTC
// date-time values and round-trip exactly to the millisecond, the repeated
// daylight-saving hour included; the plain forms take and give local time for
// callers that show times to a person (a local time inside the skipped hour
// fails with 1901). A date-time of 1.0 or less means "none" both ways.
//
// The class has no instances and no state: every operation is safe to call
// from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WinFileErrCallback.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/WinTypes.h"

namespace twp::platform::win {
class FileHandle;
}  // namespace twp::platform::win

namespace twp {

using platform::win::FILETIME;
using platform::rtl::TDateTime;
// The attribute word as the older signed form: -1 for a failed read.
using TOldWinAttribs = std::int32_t;

// What a link is, as the link readers tell it.
enum TWinFSLinkType : std::uint8_t {
  EWFSLT_None,
  EWFSLT_JunctionPoint,
  EWFSLT_RelativeSym,
  EWFSLT_AbsoluteSym,
  EWFSLT_Cloud,
  EWFSLT_Unknown,
};

// The kind of file system behind a volume, one byte. Only EFST_Unknown to
// EFST_CDFS are produced here; the later values name kinds of storage that
// the clients know, and only their names and places are fixed.
enum TFileSystemType : std::uint8_t {
  EFST_Unknown, EFST_FAT, EFST_FAT32, EFST_EXFAT, EFST_NTFS, EFST_ReFS, EFST_UDF,
  EFST_CDFS, EFST_FTP, EFST_ToEmail, EFST_Burn, EFST_Script, EFST_BackupEmail, EFST_Cloud,
  EFST_MTP, EFST_TWFS, EFST_GooglePhotos, EFST_HTTP, EFST_AllVolumes, EFST_Device, EFST_Pipe,
};

// A growable array of unsigned 32-bit numbers (physical disk numbers).
using TDynamicCardinalArray = std::vector<std::uint32_t>;

// What GetVolumeInformation tells about the volume holding a path.
struct TVolumeInformation {
  std::int32_t DriveType = 0;            // 0 unknown, 1 no root, 2 removable, 3 fixed, 4 remote, 5 CD-ROM, 6 RAM disk
  std::string VolumeName;                // the label
  std::uint32_t VolumeSerialNumber = 0;
  std::uint32_t MaximumComponentLength = 0;
  std::uint32_t FileSystemFlags = 0;     // the Windows flag word
  TFileSystemType FileSystemType = EFST_Unknown;
  std::string FileSystemName;            // as given; upper case unless one of the five mapped first
};

// NTFS with exactly the flag word 0x08010077.
bool IsNTFSWithFlagWord(const TVolumeInformation& v);
// NTFS with case-sensitive search, preserved case, Unicode names and
// persistent access lists all set.
bool IsFullNTFS(const TVolumeInformation& v);
// NTFS without all four of them.
bool IsPartialNTFS(const TVolumeInformation& v);
// Flag bit 0 (case-sensitive search) set.
bool IsCaseSensitiveVolume(const TVolumeInformation& v);

class TWindowsFS {
 public:
  TWindowsFS() = delete;

  // ---- Times (local) ----

  // Last-write time, local; 1.0 when the file cannot be found or the time
  // cannot be converted (reported with the last error).
  static TDateTime GetFileAge(const std::string& file_name, const TWinFileErrCallback& err_callback);
  // Creation time, local; as GetFileAge.
  static TDateTime GetFileCreation(const std::string& file_name,
                                   const TWinFileErrCallback& err_callback);
  // Last-access time, local; the link itself with `do_not_follow`.
  static TDateTime GetFileLastAccess(const std::string& file_name,
                                     const TWinFileErrCallback& err_callback, bool do_not_follow);
  // Last-access FILETIME (UTC), unconverted; both halves 0 on failure.
  static FILETIME GetFileLastAccessFT(const std::string& file_name,
                                      const TWinFileErrCallback& err_callback, bool do_not_follow);
  // The three local times and the attribute word in one look-up. False: the
  // times are 1.0 and `attr` is 0. A followed link gives its target's.
  static bool GetFileDetails(const std::string& file_name, TDateTime& mod, TDateTime& create,
                             TDateTime& access, DWORD& attr,
                             const TWinFileErrCallback& err_callback, bool do_not_follow);
  static bool GetFileDates(const std::string& file_name, TDateTime& mod, TDateTime& create,
                           TDateTime& access, const TWinFileErrCallback& err_callback,
                           bool do_not_follow);
  // Sets one time from a local date-time: 0 on success and when the date is
  // 1.0 or less (reported "Invalid DT", nothing changed); 1901 when the local
  // time does not exist or cannot be converted; else the Windows error.
  static DWORD SetFileAge(const std::string& file_name, TDateTime last_mod,
                          const TWinFileErrCallback& err_callback, bool do_not_follow);
  static DWORD SetFileCreation(const std::string& file_name, TDateTime creation,
                               const TWinFileErrCallback& err_callback, bool do_not_follow);
  static DWORD SetFileLastAccess(const std::string& file_name, TDateTime last_access,
                                 const TWinFileErrCallback& err_callback, bool do_not_follow);
  // Sets up to three local times with one open; failures only reach the callback.
  static void SetFileDates(const std::string& file_name, TDateTime mod, TDateTime create,
                           TDateTime access, const TWinFileErrCallback& err_callback,
                           bool do_not_follow);
  // Copies the three times of `from` onto `to`; the outs hold them (local) on
  // success, else 1.0. Answers 0 or the Windows error.
  static DWORD CopyFileDates(const std::string& from, const std::string& to, TDateTime& mod,
                             TDateTime& create, TDateTime& access,
                             const TWinFileErrCallback& err_callback, bool do_not_follow);

  // ---- Times (UTC): the same operations without any local-time step ----

  static TDateTime GetFileAgeUTC(const std::string& file_name,
                                 const TWinFileErrCallback& err_callback);
  static TDateTime GetFileCreationUTC(const std::string& file_name,
                                      const TWinFileErrCallback& err_callback);
  static TDateTime GetFileLastAccessUTC(const std::string& file_name,
                                        const TWinFileErrCallback& err_callback,
                                        bool do_not_follow);
  static bool GetFileDetailsUTC(const std::string& file_name, TDateTime& mod, TDateTime& create,
                                TDateTime& access, DWORD& attr,
                                const TWinFileErrCallback& err_callback, bool do_not_follow);
  static bool GetFileDatesUTC(const std::string& file_name, TDateTime& mod, TDateTime& create,
                              TDateTime& access, const TWinFileErrCallback& err_callback,
                              bool do_not_follow);
  // 1901 only for a date outside what a FILETIME can hold.
  static DWORD SetFileAgeUTC(const std::string& file_name, TDateTime last_mod,
                             const TWinFileErrCallback& err_callback, bool do_not_follow);
  static DWORD SetFileCreationUTC(const std::string& file_name, TDateTime creation,
                                  const TWinFileErrCallback& err_callback, bool do_not_follow);
  static DWORD SetFileLastAccessUTC(const std::string& file_name, TDateTime last_access,
                                    const TWinFileErrCallback& err_callback, bool do_not_follow);
  static void SetFileDatesUTC(const std::string& file_name, TDateTime mod, TDateTime create,
                              TDateTime access, const TWinFileErrCallback& err_callback,
                              bool do_not_follow);

  // ---- Attributes and sizes ----

  // The attribute word; 0xFFFFFFFF on failure, the last error kept through the report.
  static DWORD GetFileAttr(const std::string& file_name, const TWinFileErrCallback& err_callback);
  // Sets the attribute word; 0 without any call for 0xFFFFFFFF; else 0 or the
  // Windows error, the last error kept through the report.
  static DWORD SetFileAttr(const std::string& file_name, DWORD attrs,
                           const TWinFileErrCallback& err_callback);
  // Signed forms: -1 on failure; a negative value sets nothing and answers 0.
  static TOldWinAttribs TWWideFileGetAttr(const std::string& file_name,
                                          const TWinFileErrCallback& err_callback);
  static DWORD TWWideFileSetAttr(const std::string& file_name, TOldWinAttribs attrs,
                                 const TWinFileErrCallback& err_callback);
  // Size in bytes; -1 on failure.
  static std::int64_t GetFileSize(const std::string& file_name,
                                  const TWinFileErrCallback& err_callback);
  // As above; on failure `access_denied` tells error 5, `network_down` a network error.
  static std::int64_t GetFileSize(const std::string& file_name, bool& access_denied,
                                  bool& network_down, const TWinFileErrCallback& err_callback);
  // Letters for an attribute word: `invalid` for a negative value or
  // 0xFFFFFFFF, `none` for 0, else R H S D A N T C O P J I E V X a p u for the
  // bits set ("-" for clear bits when `pad`), then " (Unknown: %X)" with the
  // bits left when `show_unknown`; the whole text in brackets when `brackets`.
  static std::string FileAttrToStr(std::int64_t attrs, const std::string& invalid,
                                   const std::string& none, bool brackets, bool pad,
                                   bool show_unknown);

  // ---- Files and folders ----

  // True when the name exists (and is not a folder when `ignore_dirs`).
  static bool FileExists(const std::string& file_name, const TWinFileErrCallback& err_callback,
                         bool ignore_dirs);
  // As above; `network_down` True only when the look-up failed with a network error.
  static bool FileExists(const std::string& file_name, bool& network_down,
                         const TWinFileErrCallback& err_callback, bool ignore_dirs);
  // True only for an existing folder.
  static bool DirectoryExists(const std::string& dir, const TWinFileErrCallback& err_callback);
  // Creates every missing level from the top down; 0 when the folder exists
  // afterwards or the name is too short to create, else the first error.
  static DWORD ForceDirectories(const std::string& dir, bool ntfs_compress,
                                const TWinFileErrCallback& err_callback);
  // 0 also when the folder already existed; 80 when a file is in the way.
  static DWORD CreateDirectory(const std::string& dir, bool ntfs_compress,
                               const TWinFileErrCallback& err_callback);
  // Plain delete: 0 or the Windows error.
  static DWORD DeleteFile(const std::string& file_name, const TWinFileErrCallback& err_callback);
  // 0 when the file is gone or was never there; clears a read-only bit for a
  // second pass and puts it back when that fails too.
  static DWORD DeleteFileEx(const std::string& file_name, const TWinFileErrCallback& err_callback,
                            bool know_exists);
  // Removes an empty folder (a linked folder: the link only, never what it
  // leads to). 0 also when `not_if_jp` left a link alone. A read-only folder
  // loses that bit for one more attempt and gets it back when that fails too.
  static DWORD RemoveDirectory(const std::string& dir, const TWinFileErrCallback& err_callback,
                               bool not_if_jp);
  // True when the system accepted the file for deletion at the next start.
  // This platform keeps no such list: the answer is False (reported
  // "MoveFileExW" with 50) and the file keeps its attributes.
  static bool DeleteFileOnReboot(const std::string& file_name,
                                 const TWinFileErrCallback& err_callback);
  // Renames a file or folder; 0 without any call when the names are identical
  // (letter case counts). Never replaces an existing target: that gives 183.
  static DWORD RenameFile(const std::string& old_name, const std::string& new_name,
                          const TWinFileErrCallback& err_callback);
  // Renames through the temporary name `new_name` + "_$$$TWR", for file systems
  // that ignore a rename changing letter case only. When the second move fails
  // the file is moved back to `old_name`; the first error is answered.
  static DWORD RenameFile2Step(const std::string& old_name, const std::string& new_name,
                               const TWinFileErrCallback& err_callback);
  // True for the file systems that need RenameFile2Step for a change of
  // letter case only (FAT, FAT32, exFAT).
  static bool Requires2StepCaseRename(TFileSystemType fs_type) {
    return fs_type == EFST_FAT || fs_type == EFST_FAT32 || fs_type == EFST_EXFAT;
  }
  // Whether names in the folder `dir` (as passed) differ by letter case; a
  // failure answers False with `err_code` non-zero (31 when the folder opened
  // but could not be asked), else `err_code` is 0.
  static bool DirIsCaseSensitive(const std::string& dir, DWORD& err_code);
  // The 8.3 name of a file (empty when it has none); 0 or the Windows error.
  static DWORD GetShortFilename(const std::string& file_name, std::string& short_file_name);
  // Sets the 8.3 name; 0 without any call for an empty name.
  static DWORD SetShortFilename(const std::string& file_name, const std::string& short_file_name);
  // Gives `dest_file_name` the 8.3 name of `src_file_name` (0 when it has none).
  static DWORD CopyShortFilename(const std::string& src_file_name,
                                 const std::string& dest_file_name);
  // The name with its deepest linked folder replaced by the link's target
  // (one level only); the name itself when no folder of it is a link.
  static std::string RealFilename(const std::string& file_name);
  // True when the name lies inside the Windows folder (never on this platform,
  // which has no Windows folder).
  static bool IsInWindowsFolder(const std::string& file_name);
  // The name a file manager shows when it differs from the file's own name;
  // always empty here, where every file shows under its own name.
  static std::string GetExplorerDisplayName(const std::string& file_name);
  // The process's current folder in Windows form; empty on failure.
  static std::string WideGetCurrentDir();

  // True for the Windows network error codes (reported "NetDown").
  static bool NetworkIsDown(DWORD last_err, const TWinFileErrCallback& err_callback);

  // ---- Links ----
  //
  // Symbolic links stand for junctions and symbolic links alike. Targets are
  // Windows names; a target that lies outside every mapped drive is never
  // named: the readers then answer an empty text.

  // The target folder of a linked folder, always ending with a backslash (a
  // relative target resolved against the link's folder). Empty when `dir` is
  // no link or the target cannot be read or named; `err_msg` then tells why
  // ("DeviceIoControl: " and the system message when it is no link, which is
  // not reported).
  static std::string WhereJunctionPoint(const std::string& dir, std::string& err_msg,
                                        const TWinFileErrCallback& err_callback);

  // The target folder of a folder link with a trailing backslash (a relative
  // target stays relative) and its kind; empty and EWFSLT_None for no link.
  static std::string WhereJunctionPointDir(const std::string& file_name,
                                           TWinFSLinkType& link_type);
  // The target of a file link without trailing backslash, and its kind.
  static std::string WhereJunctionPointFile(const std::string& file_name,
                                            TWinFSLinkType& link_type);
  // The real path of the opened file; empty with `err_msg` on failure.
  static std::string WhereFileReallyIs(const std::string& file_name, std::string& err_msg,
                                       const TWinFileErrCallback& err_callback,
                                       bool can_return_with_drive);
  // The real path when it differs from the name; empty when it is the name
  // itself or on failure.
  static std::string WhereFileReallyIsEx(const std::string& file_name,
                                         bool can_return_with_drive);
  // The final path of an open handle; empty with `err` set on failure (`err`
  // starts as 2).
  static std::string WhereFileReallyIsEx(platform::win::FileHandle& handle, DWORD& err);
  // Turns the existing empty folder `dir` into a junction to `point_to` (a
  // drive path). 0 or the Windows error; 206 for a target too long for a
  // junction, 145 for a folder that is not empty.
  static DWORD CreateJunctionPoint(const std::string& dir, const std::string& point_to,
                                   const TWinFileErrCallback& err_callback);
  // Removes the junction of `file_name`; an empty folder of that name stays.
  static DWORD DeleteJunctionPoint(const std::string& file_name,
                                   const TWinFileErrCallback& err_callback);
  // True for a link (reparse bit in `attr`, read from the folder when `attr`
  // is 0xFFFFFFFF) whose folder the process itself may not list, or cannot
  // reach.
  static bool IsBackwardCompatibilityJunctionPoint(const std::string& dir, DWORD attr);
  // True for a cloud-file placeholder (reparse bit and tag 0x80000015).
  static bool IsPlaceHolder(DWORD file_attributes, DWORD reparse_tag);
  // Placeholder support: this platform has no cloud-file placeholder
  // functions, so support is off, both answer False and only the tag test of
  // IsPlaceHolder remains.
  static bool CanDetectPlaceHolders();
  static bool DetectPlaceHolders(bool do_detect, bool thread_only);

  // ---- Volumes, drives and free space ----
  //
  // Drives are the letters of the setting DriveMap. Disk queries run under the
  // critical-error switch (WindowsInfo.h), which on Linux only keeps the mode.

  // The letters of all drives in order ("CD"); empty on failure.
  static std::string Drives();
  // The Windows drive type of the folder named (0 for an empty path, reported "Unknown").
  static std::int32_t GetDriveType(const std::string& path, const TWinFileErrCallback& err_callback);
  // True for drive types 2 to 6; `no_disk` True only for a removable or CD-ROM
  // drive whose disk cannot be read. False reports "Drive does not exist".
  static bool DriveExists(char32_t drive_letter, bool& no_disk, const TWinFileErrCallback& err_callback);
  // The same for the drive of a path.
  static bool DriveExistsEx(const std::string& path, bool& no_disk,
                            const TWinFileErrCallback& err_callback);
  // The drive's size can be read ("Not a valid drive letter", "No disk").
  static bool DiskExists(char32_t drive_letter, const TWinFileErrCallback& err_callback);
  // The free space of the path's drive can be read.
  static bool DiskExistsEx(const std::string& path, const TWinFileErrCallback& err_callback);
  // Fills `v` for the volume holding `path` (a link's or a mount point's own
  // volume for a link or mount point); on failure the names are empty and
  // the type EFST_Unknown, the drive type kept.
  static bool GetVolumeInformation(const std::string& path, TVolumeInformation& v,
                                   const TWinFileErrCallback& err_callback);
  // Writes the buffers of the volume of `drive` to disk: 0 or the Windows error.
  static DWORD FlushOpenFiles(const std::string& drive, const TWinFileErrCallback& err_callback);
  static DWORD FlushDrive(const std::string& drive, const TWinFileErrCallback& err_callback);
  // Sets the compression state of a file or folder: 0 or the Windows error
  // (50 where the file system has no compression). A read-only file has its
  // bit cleared for the change and put back, also when the change fails.
  static DWORD SetNTFSCompression(const std::string& file_name, bool do_compress,
                                  const TWinFileErrCallback& err_callback);
  static DWORD CompressNTFSFile(const std::string& file_name, const TWinFileErrCallback& err_callback);
  static DWORD DecompressNTFSFile(const std::string& file_name, const TWinFileErrCallback& err_callback);
  // Bytes free to the caller on the volume of `path`, -1 on failure. A
  // missing folder (3) or invalid name (123) falls back to the drive
  // ("Fallback to drive"); a quota (caller's free space not the volume's) is
  // reported with 1816. `network_down` tells a network error.
  static std::int64_t DiskFreeBytes(const std::string& path, bool& network_down,
                                    const TWinFileErrCallback& err_callback);
  // The same without reports; `win_err` 0 on success.
  static std::int64_t DiskFreeBytes(const std::string& path, DWORD& win_err);
  // The share (or path) answers: a look-up that finds something or fails
  // with 2 or 5 counts as yes; else `err` holds the last error.
  static bool NetworkExists(const std::string& unc_path, DWORD& err,
                            const TWinFileErrCallback& err_callback);
  // The path is not on a fixed or RAM disk (a share always is slow).
  static bool IsSlowPath(const std::string& path);

  // ---- Volume names, physical disks and storage properties ----
  //
  // Volume names have the form "\\?\Volume{...}\" (see
  // platform/win/WinStorage.h for how the volumes, their names and the
  // physical disks under them are found). Failures answer False, 0, an empty
  // text or no list; only PhysicalDrives reports. No operation of the service
  // calls these.

  // True when the path's drive is on a USB or IEEE 1394 device or has
  // removable media; False when its device cannot be opened or asked.
  static bool NotInternalDrive(const std::string& path);
  // The program's folder is on a removable drive, a RAM disk or an external
  // device; decided once per process.
  static bool RunningFromExternal();
  // The same for the Windows folder, which this platform does not have: False.
  static bool WinRunningFromExternal();
  // True when the file carries a zone marker (the INI value ZoneID of section
  // ZoneTransfer in its Zone.Identifier stream, kept in the extended
  // attribute user.Zone.Identifier here) with a zone from 0 to 4.
  static bool NTFSFileBlocked(const std::string& file_name);
  // The volume name of a volume root (drive root or mount folder); empty on failure.
  static std::string GetVolumeGUID(const std::string& path);
  // The one drive ("D:") the volume is mounted on; empty when its mount paths
  // lie on more than one drive or it has none.
  static std::string GetDriveUsingVolumeGUID(const std::string& vol_guid);
  // The volume's first mount path ("D:\"); empty on failure.
  static std::string GetPathUsingVolumeGUID(const std::string& vol_guid);
  // All mount paths, sorted without regard to case and without duplicates;
  // none on failure. "Volume{...}" without "\\?\" is accepted.
  static std::optional<std::vector<std::string>> GetPathsUsingVolumeGUID(const std::string& vol_guid);
  // The name rewritten to use a drive letter (a device path or volume-name
  // path moved to its volume's drive); a drive-letter name unchanged; else empty.
  static std::string UseDriveLetter(const std::string& file_name);
  // The name rewritten to use its drive's volume name ("\\?\Volume{...}\dir");
  // a volume-name path unchanged; empty for shadow copies, shares and
  // drives without a volume name.
  static std::string UseVolumeGUID(const std::string& file_name);
  // The volume name behind a device path ("\\?\GLOBALROOT\Device\sdb1\dir");
  // empty for any other name or when no volume has that device.
  static std::string DeviceToVolume(const std::string& device);
  // Every volume name; `err` 0 after a full walk, else the error that ended
  // it (none when the walk could not start).
  static std::optional<std::vector<std::string>> AllVolumes(DWORD& err);
  // The physical disk numbers under drive `drive_letter` ("C"), one per
  // extent, in `phy_drives`: empty text on success, else the system message
  // of the error (reported with the code and the letter).
  static std::string PhysicalDrives(const std::string& drive_letter, TDynamicCardinalArray& phy_drives,
                                    const TWinFileErrCallback& err_callback);
  // Both paths lie on the same volume (their real names, mount folders counted).
  static bool SameVolume(const std::string& path1, const std::string& path2);
  // The two paths' drives share a physical disk (True at once for the same drive).
  static bool SamePhysicalDrive(const std::string& path1, const std::string& path2);
  // The first disk under the path's volume has no seek penalty.
  static bool FileIsOnSSD(const std::string& file_path);
  // Bytes per (logical) sector of the drive ("C"); 0 on failure.
  static std::uint32_t GetLogicalSectorSize(const std::string& drive_letter);
  // Bytes per physical sector of the drive ("C"); 0 on failure.
  static std::uint32_t GetPhysicalSectorSize(const std::string& drive_letter);
};

}  // namespace twp
