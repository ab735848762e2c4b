// TWindowsFS: volume names, physical disks and storage properties.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "foundation/FileAttrs.h"
#include "foundation/FilenameUtils.h"
#include "foundation/WinSpecialFolders.h"
#include "foundation/WindowsFS.h"
#include "foundation/WindowsInfo.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinProfile.h"
#include "platform/win/WinStorage.h"

namespace twp {

namespace win = platform::win;

namespace {

constexpr std::int32_t kDriveRemovable = 2;
constexpr std::int32_t kDriveRamDisk = 6;
constexpr std::string_view kLongPrefix = "\\\\?\\";
// "\\?\GLOBALROOT": what comes after it in a device path's drive part is the device.
constexpr std::size_t kDeviceRootChars = 14;

// An empty name becomes a lone backslash, so callers test for empty before or after as they need.
std::string WithBackslash(const std::string& name) {
  return !name.empty() && name.back() == '\\' ? name : name + "\\";
}

// Takes off one backslash at most and leaves an empty name empty.
std::string WithoutBackslash(const std::string& name) {
  return !name.empty() && name.back() == '\\' ? name.substr(0, name.size() - 1) : name;
}

// Decided once per process: -1 until first asked, then 0 or 1. Two threads
// asking at once both compute the same answer.
bool Cached(std::atomic<int>& cache, bool (*decide)()) {
  int value = cache.load(std::memory_order_acquire);
  if (value < 0) {
    value = decide() ? 1 : 0;
    cache.store(value, std::memory_order_release);
  }
  return value == 1;
}

// The drive type alone is not enough, since Windows reports a USB hard disk as a fixed drive. The
// device is therefore asked for its bus, but only when the type has not settled the matter.
bool FolderIsExternal(const std::string& folder) {
  const std::int32_t type = TWindowsFS::GetDriveType(folder, nullptr);
  return type == kDriveRemovable || type == kDriveRamDisk || TWindowsFS::NotInternalDrive(folder);
}

// A whole decimal number with an optional sign, as the zone marker holds it; -1 otherwise.
int ZoneNumber(const std::string& text) {
  // Empty text is turned away here because strtol would read it as 0, which is a valid zone.
  if (text.empty() || text.size() > 10) return -1;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // strtol skips leading blanks and stops at the first character it cannot use. "3x" is refused
  // because end stays at the x, " 3" because of its blank, and a lone "-" because nothing was
  // converted.
  if (*end != '\0' || text.find_first_of(" \t") != std::string::npos) return -1;
  return static_cast<int>(value);
}

// The mount paths of a volume (its drive part with a trailing backslash);
// none on failure.
std::optional<std::vector<std::string>> MountPaths(const std::string& vol_guid, DWORD buffer_chars) {
  std::vector<std::string> paths;
  const std::string volume = WithBackslash(TFilenameUtils::ExtractDrive(vol_guid));
  // No value means that the query failed; an empty list means that the volume is mounted nowhere.
  // Callers have to handle both.
  if (!win::GetVolumePathNamesForVolumeNameW(volume, buffer_chars, paths)) return std::nullopt;
  return paths;
}

// The drive part by which SameVolume compares a path: its volume name. A
// folder where another file system is mounted is a mount point on Windows,
// which the real name already resolves to that volume's name; here the
// folder is found through the mount table.
std::string VolumeDriveOf(const std::string& path) {
  const std::string real = WithBackslash(TWindowsFS::RealFilename(path));
  std::string mount_point;
  if (TFilenameUtils::IsUsingDriveLetter(real) && win::GetVolumePathNameW(real, 1024, mount_point)) {
    const std::string root = TFilenameUtils::UnWideFilename(mount_point, false);
    // "T:\" has three characters and is a plain drive root, left to the last line. Something
    // longer such as "T:\mnt\" is a folder with its own file system, and its volume counts instead
    // of the drive's.
    if (root.size() > 3) {
      const std::string volume = TWindowsFS::GetVolumeGUID(root);
      if (!volume.empty()) return TFilenameUtils::ExtractDrive(volume);
    }
  }
  // Reached too when the mounted folder has no volume name. The result is empty when the path has
  // none either, which SameVolume treats as no match.
  return TFilenameUtils::ExtractDrive(TWindowsFS::UseVolumeGUID(real));
}

}  // namespace

// Just the first character of the path is used, as a drive letter: "E:\tools" opens "\\.\E:". A
// device that cannot be opened or queried counts as internal.
bool TWindowsFS::NotInternalDrive(const std::string& path) {
  if (path.empty()) return false;
  const win::DeviceHandle device = win::OpenDeviceW("\\\\.\\" + path.substr(0, 1) + ":");
  win::StorageDeviceInfo info;
  if (!device.IsValid() || !win::QueryStorageDeviceW(device, info)) return false;
  return info.BusType == win::BusType1394 || info.BusType == win::BusTypeUsb || info.RemovableMedia;
}

bool TWindowsFS::RunningFromExternal() {
  // The cache is local to this function, so WinRunningFromExternal keeps its own. The first answer
  // holds until the process ends.
  static std::atomic<int> cache{-1};
  return Cached(cache, [] { return FolderIsExternal(GetProgramFolder(false)); });
}

bool TWindowsFS::WinRunningFromExternal() {
  static std::atomic<int> cache{-1};
  return Cached(cache, [] { return FolderIsExternal(GetSpecialFolder(CSIDL_WINDOWS, false)); });
}

bool TWindowsFS::NTFSFileBlocked(const std::string& file_name) {
  std::string zone;
  // The zone is read as an ini value from the file's Zone.Identifier stream. Without a marker the
  // default "" comes back, ZoneNumber makes it -1 and the file counts as not blocked.
  win::GetPrivateProfileStringW("ZoneTransfer", "ZoneID", "", zone, 17,
                                TFilenameUtils::WideFilename(file_name) + ":Zone.Identifier");
  const int id = ZoneNumber(zone);
  // A marker of 3 gives true, while 5 or text that is no number gives false.
  return id >= 0 && id <= 4;
}

// Expects the root of a drive or mounted folder, not just some path on it. The name that comes
// back ends in a backslash, which callers cut off before they join or open it.
std::string TWindowsFS::GetVolumeGUID(const std::string& path) {
  std::string name;
  if (!win::GetVolumeNameForVolumeMountPointW(TFilenameUtils::WideDirectory(path), name)) return "";
  return name;
}

std::string TWindowsFS::GetDriveUsingVolumeGUID(const std::string& vol_guid) {
  const auto paths = MountPaths(vol_guid, 261);
  if (!paths || paths->empty()) return "";
  const std::string drive = TFilenameUtils::ExtractDrive(paths->front());
  // The answer has to be unambiguous. Mounts at "T:\" and "T:\mnt\" agree on "T:", but mounts at
  // "T:\" and "U:\" give an empty result.
  for (const std::string& p : *paths) {
    if (!win::SameTextNoCase(TFilenameUtils::ExtractDrive(p), drive)) return "";
  }
  return drive;
}

std::string TWindowsFS::GetPathUsingVolumeGUID(const std::string& vol_guid) {
  const auto paths = MountPaths(vol_guid, 261);
  // Takes the first mount path as it comes, so unlike GetDriveUsingVolumeGUID it can answer with a
  // folder, and more than one drive is no obstacle.
  return paths && !paths->empty() ? paths->front() : "";
}

std::optional<std::vector<std::string>> TWindowsFS::GetPathsUsingVolumeGUID(const std::string& vol_guid) {
  std::string name = vol_guid;
  // A bare "Volume{...}" is accepted too. It gets the long prefix first, because MountPaths takes
  // the drive part of the name it is given.
  if (name.size() >= 7 && win::SameTextNoCase(std::string_view(name).substr(0, 7), "Volume{")) {
    name = std::string(kLongPrefix) + name;
  }
  auto paths = MountPaths(name, 16384);
  if (!paths) return std::nullopt;
  const auto less = [](const std::string& a, const std::string& b) {
    return win::CompareTextNoCase(a, b) < 0;
  };
  const auto same = [](const std::string& a, const std::string& b) { return win::SameTextNoCase(a, b); };
  // std::unique drops neighbours only, so equal paths must first be brought together by the same
  // case-blind order. The stable sort keeps the spelling that was listed first.
  std::stable_sort(paths->begin(), paths->end(), less);
  paths->erase(std::unique(paths->begin(), paths->end(), same), paths->end());
  return paths;
}

std::string TWindowsFS::UseDriveLetter(const std::string& file_name) {
  if (TFilenameUtils::IsUsingDriveLetter(file_name)) return file_name;
  if (TFilenameUtils::IsDevicePath(file_name)) {
    // Goes from device to volume to drive letter. If either step finds nothing the answer is
    // empty, not a name with a wrong drive.
    const std::string volume = DeviceToVolume(file_name);
    const std::string drive = volume.empty() ? "" : GetDriveUsingVolumeGUID(volume);
    return drive.empty() ? "" : TFilenameUtils::ChangeFilenameDrive(drive, file_name);
  }
  if (TFilenameUtils::IsVolumeGUID(file_name)) {
    const std::string drive = GetDriveUsingVolumeGUID(file_name);
    if (drive.empty()) return "";
    // The search starts behind "\\?\" and so finds the backslash after the volume name: with drive
    // T:, "\\?\Volume{x}\a\b" becomes "T:\a\b". A bare volume name gives just "T:".
    const std::size_t root_end = file_name.find('\\', kLongPrefix.size());
    return drive + (root_end == std::string::npos ? "" : file_name.substr(root_end));
  }
  return "";
}

std::string TWindowsFS::UseVolumeGUID(const std::string& file_name) {
  if (TFilenameUtils::IsVolumeGUID(file_name)) return file_name;
  // Shadow copies and network shares have no volume name to change to, so they are turned away
  // before the lookup.
  if (TFilenameUtils::IsVSSPath(file_name) || TFilenameUtils::IsNetworkShare(file_name)) return "";
  const std::string name = TFilenameUtils::UnWideFilename(file_name, false);
  const std::string volume = GetVolumeGUID(TFilenameUtils::ExtractDrive(name));
  if (volume.empty()) return "";
  // The rest of the name brings its own backslash, so the one at the end of the volume name goes:
  // "T:\a" becomes "\\?\Volume{x}\a".
  return TFilenameUtils::ChangeFilenameDrive(WithoutBackslash(volume), name);
}

std::string TWindowsFS::DeviceToVolume(const std::string& device) {
  if (!TFilenameUtils::IsDevicePath(device)) return "";
  const std::string drive = TFilenameUtils::ExtractDrive(device);
  // Cutting "\\?\GLOBALROOT" leaves the device as QueryDosDeviceW spells it, "\Device\..." without
  // a closing backslash, so the two can be compared whole.
  const std::string wanted = WithoutBackslash(drive.size() > kDeviceRootChars ? drive.substr(kDeviceRootChars) : "");
  DWORD err = 0;
  const auto volumes = AllVolumes(err);
  if (!volumes) return "";
  for (const std::string& volume : *volumes) {
    // QueryDosDeviceW takes the bare "Volume{x}", without prefix or closing backslash. std::min
    // keeps substr from throwing on a name shorter than the prefix.
    const std::string name = WithoutBackslash(volume.substr(std::min(volume.size(), kLongPrefix.size())));
    std::vector<std::string> devices;
    // A volume that cannot be queried is passed over, so one bad volume does not hide a match
    // further on.
    if (!win::QueryDosDeviceW(name, 2048, devices)) continue;
    for (const std::string& d : devices) {
      // Whole names are compared, so a device ending in 1 does not match one ending in 10. The
      // result has the same form as that of GetVolumeGUID.
      if (win::SameTextNoCase(d, wanted)) return std::string(kLongPrefix) + name + "\\";
    }
  }
  return "";
}

std::optional<std::vector<std::string>> TWindowsFS::AllVolumes(DWORD& err) {
  err = win::ERROR_NO_MORE_FILES;
  win::VolumeSearch search;
  std::string name;
  if (!win::FindFirstVolumeW(search, name)) {
    err = win::GetLastError();
    return std::nullopt;
  }
  std::vector<std::string> volumes;
  // The first name came with the opened search, so it is stored before the next one is asked for.
  do {
    volumes.push_back(name);
  } while (win::FindNextVolumeW(search, name));
  err = win::GetLastError();
  // Running out of volumes is the normal end and becomes 0. After another error the names found so
  // far are still returned, so callers must look at err as well as at the list.
  if (err == win::ERROR_NO_MORE_FILES) err = 0;
  return volumes;
}

// Takes a bare letter without a colon. The return value is the error text, so empty means success;
// phy_drives is emptied first and stays empty on failure.
std::string TWindowsFS::PhysicalDrives(const std::string& drive_letter, TDynamicCardinalArray& phy_drives,
                                       const TWinFileErrCallback& err_callback) {
  phy_drives.clear();
  const win::DeviceHandle volume = win::OpenDeviceW("\\\\.\\" + drive_letter + ":");
  if (!volume.IsValid()) {
    // The code is kept before reporting, since the callback may make calls that change the last
    // error.
    const DWORD code = win::GetLastError();
    ReportWinFileErr(err_callback, CodeAddressHere(), code, drive_letter);
    return SystemMessage(code);
  }
  // Grown while the reply does not fit. Windows asks again only on 122; a
  // volume with more extents than the first buffer holds answers 234, which
  // is grown for too rather than failing a volume that is merely large.
  std::size_t buffer_bytes = 2048;
  std::vector<DWORD> disks;
  bool ok = win::GetVolumeDiskExtentsW(volume, buffer_bytes, disks);
  // The size goes 2048, 4096, 6144 and so on until the reply fits or an error of another kind ends
  // the loop.
  while (!ok && (win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER ||
                 win::GetLastError() == win::ERROR_MORE_DATA)) {
    buffer_bytes += 2048;
    ok = win::GetVolumeDiskExtentsW(volume, buffer_bytes, disks);
  }
  if (!ok) {
    const DWORD code = win::GetLastError();
    ReportWinFileErr(err_callback, CodeAddressHere(), code, drive_letter);
    return SystemMessage(code);
  }
  phy_drives.assign(disks.begin(), disks.end());
  return "";
}

bool TWindowsFS::SameVolume(const std::string& path1, const std::string& path2) {
  const std::string v1 = VolumeDriveOf(path1);
  const std::string v2 = VolumeDriveOf(path2);
  // An empty name means that the volume is unknown, so two paths that both fail to resolve are not
  // taken for the same volume.
  return !v1.empty() && !v2.empty() && win::SameTextNoCase(v1, v2);
}

bool TWindowsFS::SamePhysicalDrive(const std::string& path1, const std::string& path2) {
  const std::string d1 = TFilenameUtils::ExtractDrive(path1);
  const std::string d2 = TFilenameUtils::ExtractDrive(path2);
  // Equal drive parts settle it without opening a device. For shares this is the one way to get
  // true, as the letter test below turns them away.
  if (win::SameTextNoCase(d1, d2)) return true;
  const auto is_letter = [](const std::string& d) { return d.size() >= 2 && d[1] == ':'; };
  if (!is_letter(d1) || !is_letter(d2)) return false;
  TDynamicCardinalArray disks1;
  TDynamicCardinalArray disks2;
  // The empty string from PhysicalDrives means success here, so this line leaves on an error text
  // or on an empty disk list.
  if (!PhysicalDrives(d1.substr(0, 1), disks1, nullptr).empty() || disks1.empty()) return false;
  if (!PhysicalDrives(d2.substr(0, 1), disks2, nullptr).empty() || disks2.empty()) return false;
  // A volume can span several disks, and one in common is enough: {0, 1} and {1, 2} share disk 1.
  return std::any_of(disks1.begin(), disks1.end(), [&](std::uint32_t n) {
    return std::find(disks2.begin(), disks2.end(), n) != disks2.end();
  });
}

bool TWindowsFS::FileIsOnSSD(const std::string& file_path) {
  std::string mount_point;
  std::string volume;
  // Going through the mount point finds the right volume even when the file lies below a folder
  // with another file system mounted on it.
  if (!win::GetVolumePathNameW(file_path, 1024, mount_point) ||
      !win::GetVolumeNameForVolumeMountPointW(mount_point, volume)) {
    return false;
  }
  // With its closing backslash the name would mean the volume's root folder; without it the volume
  // device is opened.
  const win::DeviceHandle handle = win::OpenDeviceW(WithoutBackslash(volume));
  std::vector<DWORD> extents;
  if (!handle.IsValid()) return false;
  // ERROR_MORE_DATA is accepted because the first extent is all that is needed below.
  if (!win::GetVolumeDiskExtentsW(handle, 1024, extents) &&
      win::GetLastError() != win::ERROR_MORE_DATA) {
    return false;
  }
  if (extents.empty()) return false;
  // The first extent decides for the whole volume: with extents on disks 2 and 3,
  // "\\.\PhysicalDrive2" is asked.
  const win::DeviceHandle disk = win::OpenDeviceW("\\\\.\\PhysicalDrive" + std::to_string(extents.front()));
  bool seek_penalty = true;
  // A disk without seek penalty counts as an SSD. One that cannot be opened or does not answer
  // gives false, so false can also mean unknown.
  return disk.IsValid() && win::QuerySeekPenaltyW(disk, seek_penalty) && !seek_penalty;
}

// Takes a bare letter. 0 means unknown, so callers have to check before they divide by it or align
// to it.
std::uint32_t TWindowsFS::GetLogicalSectorSize(const std::string& drive_letter) {
  DWORD bytes_per_sector = 0;
  if (!win::GetDiskFreeSpaceW("\\\\.\\" + drive_letter + ":\\", &bytes_per_sector)) return 0;
  return bytes_per_sector;
}

std::uint32_t TWindowsFS::GetPhysicalSectorSize(const std::string& drive_letter) {
  // Opened as a device, hence no closing backslash, unlike the root path in GetLogicalSectorSize.
  // The query fills both sizes and the logical one is dropped.
  const win::DeviceHandle volume = win::OpenDeviceW("\\\\.\\" + drive_letter + ":");
  DWORD logical = 0;
  DWORD physical = 0;
  if (!volume.IsValid() || !win::QueryAccessAlignmentW(volume, logical, physical)) return 0;
  return physical;
}

}  // namespace twp
