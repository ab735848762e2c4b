// Volume names, physical disks and storage properties on Linux: the
// stand-ins for GetVolumeNameForVolumeMountPointW, GetVolumePathNameW,
// GetVolumePathNamesForVolumeNameW, FindFirstVolumeW / FindNextVolumeW,
// QueryDosDeviceW, the bytes per sector of GetDiskFreeSpaceW, opening volume
// and disk devices with CreateFileW, and the storage questions asked with
// DeviceIoControl (the disk extents of a volume; the device, seek-penalty and
// access-alignment properties).
//
// Volumes are the file systems of the mount table (WinVolume.h) that hold
// files of their own: those backed by a block device, tmpfs and ramfs, and
// network file systems; pseudo file systems (proc, sysfs, cgroup, devpts,
// ...) are none. Mounts with the same device numbers, source and type are one
// volume, so bind mounts of a device share it. A volume's name is
// "\\?\Volume{xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx}\", a name-based UUID
// (SHA-1, version 5) of those three: the same for as long as the file system
// stays mounted. A drive root counts as a volume root (as in WinVolume.h):
// the mount paths of a volume are the roots of the drives whose folder lies
// on it, then the folders where it is mounted, in Windows form.
//
// Physical disks are the whole disks of sysfs (block entries with a `device`
// link), numbered from 0 in the order of their names, shorter names first
// (sda, sdb, ..., sdaa, nvme0n1, nvme10n1). A partition stands on its disk;
// a device-mapper or md volume on the disks of its `slaves`, in name order.
// Bus type comes from the disk's sysfs path (usb, firewire, nvme, ata, mmc,
// virtio), removable media from `removable`, the seek penalty from
// `queue/rotational`, sector sizes from `queue/logical_block_size` and
// `queue/physical_block_size` (a partition reads its disk's).
//
// Every function reads the mount table and sysfs anew (no cache) and may be
// called from any thread; failures answer false with the last error set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

// ---- Volume names ----

// GetVolumeNameForVolumeMountPointW: the volume name ("\\?\Volume{...}\") of
// a volume root (a drive or share root, a folder where a file system is
// mounted, or a volume name). 4390 for a folder that is no volume root, 1005
// for a mount that is no volume, 2 for an unknown volume name, else the
// mapping error.
bool GetVolumeNameForVolumeMountPointW(std::string_view mount_point, std::string& volume_name);

// GetVolumePathNameW: the volume root that holds `file_name` (a drive-letter
// name; "\\?\" kept when given), with a trailing backslash: the folder of the
// deepest mount below the drive root, else the drive root. A name that does
// not exist is looked up through its deepest existing folder. 123 for other
// kinds of names, 206 when the answer does not fit in `buffer_chars`.
bool GetVolumePathNameW(std::string_view file_name, DWORD buffer_chars, std::string& volume_path);

// GetVolumePathNamesForVolumeNameW: every mount path of the volume
// ("\\?\Volume{...}\"), each with a trailing backslash. 123 for a name of
// another form, 2 for an unknown volume, 234 (paths empty) when the list with
// its zero characters does not fit in `buffer_chars` UTF-16 units.
bool GetVolumePathNamesForVolumeNameW(std::string_view volume_name, DWORD buffer_chars,
                                      std::vector<std::string>& paths);

// A walk over every volume (the handle of FindFirstVolumeW); the walk is
// closed when the object goes (FindVolumeClose). Used by one thread at a time.
class VolumeSearch {
 public:
  VolumeSearch() = default;

 private:
  friend bool FindFirstVolumeW(VolumeSearch&, std::string&);
  friend bool FindNextVolumeW(VolumeSearch&, std::string&);
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};
// FindFirstVolumeW: starts the walk and gives the first volume name; false
// with 18 when there is no volume.
bool FindFirstVolumeW(VolumeSearch& search, std::string& volume_name);
// FindNextVolumeW: the next volume name; false with 18 at the end.
bool FindNextVolumeW(VolumeSearch& search, std::string& volume_name);

// QueryDosDeviceW: the devices behind a volume name given without "\\?\" and
// trailing backslash ("Volume{...}"): "\Device\" and the kernel name of its
// block device ("\Device\sdb1", "\Device\dm-0"), or "\Device\<type>_<major>_<minor>"
// for a volume without one. 2 for an unknown name, 122 when the list with
// its zero characters does not fit in `buffer_chars`.
bool QueryDosDeviceW(std::string_view device_name, DWORD buffer_chars,
                     std::vector<std::string>& targets);

// ---- Devices ----

// An open volume or disk device. A plain value: copying it copies the handle.
struct DeviceHandle {
  bool valid = false;
  bool is_disk = false;   // "\\.\PhysicalDriveN" rather than a volume
  std::string block_dir;  // sysfs folder of the block device; empty for a volume without one
  bool IsValid() const { return valid; }
};

// CreateFileW on a device: "\\.\C:" (the volume of a drive), "\\?\Volume{...}"
// or "\\.\PhysicalDriveN". An invalid handle with 2 for a device that does
// not exist, else the mapping error.
DeviceHandle OpenDeviceW(std::string_view device_name);

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: the disk number of every extent of a
// volume, in order (one per disk it stands on). The reply takes 8 bytes plus
// 24 per extent: 122 when `buffer_bytes` holds not even one extent, 234 with
// the extents that fit when it holds not all. 1 for a disk handle or a
// volume on no physical disk (tmpfs, a network or loop-device volume).
bool GetVolumeDiskExtentsW(const DeviceHandle& device, std::size_t buffer_bytes,
                           std::vector<DWORD>& disk_numbers);

// STORAGE_BUS_TYPE values.
inline constexpr DWORD BusTypeUnknown = 0;
inline constexpr DWORD BusTypeScsi = 1;
inline constexpr DWORD BusType1394 = 4;
inline constexpr DWORD BusTypeUsb = 7;
inline constexpr DWORD BusTypeSata = 11;
inline constexpr DWORD BusTypeSd = 12;
inline constexpr DWORD BusTypeVirtual = 14;
inline constexpr DWORD BusTypeNvme = 17;

// What the standard device property tells.
struct StorageDeviceInfo {
  DWORD BusType = BusTypeUnknown;
  bool RemovableMedia = false;
};
// IOCTL_STORAGE_QUERY_PROPERTY, StorageDeviceProperty. For a volume on
// several disks the answer is external (USB, IEEE 1394, removable) when any
// disk is. 1 for a volume on no physical disk.
bool QueryStorageDeviceW(const DeviceHandle& device, StorageDeviceInfo& info);
// StorageDeviceSeekPenaltyProperty of the (first) disk. 1 when it cannot be told.
bool QuerySeekPenaltyW(const DeviceHandle& device, bool& incurs_seek_penalty);
// StorageAccessAlignmentProperty: bytes per logical and physical sector. 1
// for a volume without a block device.
bool QueryAccessAlignmentW(const DeviceHandle& device, DWORD& bytes_per_logical_sector,
                           DWORD& bytes_per_physical_sector);

// GetDiskFreeSpaceW, the bytes per sector only, of a drive given as "C:\" or
// "\\.\C:\": the logical sector size of the volume's block device, 512 for a
// volume without one; 1005 for a drive on no volume.
bool GetDiskFreeSpaceW(std::string_view root, DWORD* bytes_per_sector);

}  // namespace twp::platform::win
