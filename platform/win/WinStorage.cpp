/*
 * Answers Windows volume and storage-device queries from the Linux mount table and sysfs. A name
 * or path is first resolved to a mount, the mount to a file-system identity, and from there either
 * to a volume name made by hashing that identity or to the sysfs folder of its block device.
 * Device queries start from a DeviceHandle filled in by OpenDeviceW, which holds a sysfs path and
 * no open descriptor; they walk down from it to the whole disks and read their attributes. Mounts
 * and disks are read afresh on each call, so the only state carried between calls is the handle
 * and the name list in a VolumeSearch. The public functions report through the last error and
 * reset their outputs before doing any work.
 */
#include "platform/win/WinStorage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/win/NativePath.h"
#include "platform/win/PathMapper.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"
#include "platform/win/WinVolume.h"

namespace twp::platform::win {

namespace {

namespace fs = std::filesystem;

// This prefix and kDevicePrefix must both stay four characters long: GetDiskFreeSpaceW strips
// either one with a fixed count.
constexpr std::string_view kLongPrefix = "\\\\?\\";
constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kVolumePrefix = "\\\\?\\Volume{";
// Sizes of the Windows result structure that callers allocate, used only to work out how many
// extents fit. A 32-byte buffer has room for one extent, a 56-byte buffer for two.
constexpr std::size_t kExtentHeaderBytes = 8;
constexpr std::size_t kExtentBytes = 24;
constexpr int kMaxStacking = 8;  // device-mapper over md over partitions is three

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextNoCase(text.substr(0, prefix.size()), prefix);
}

// Resolves all links and needs the path to exist. Failure gives an empty string rather than an
// exception, and callers test for that as "no such device or folder".
std::string Canonical(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// The first word of a sysfs attribute; empty when it cannot be read.
std::string ReadWord(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

std::string Sysfs() { return GetSystemTables().sysfs; }

// The identity of the file system behind a mount: bind mounts share it.
std::string KeyOf(const MountEntry& e) {
  // The zero bytes keep the fields from running into each other, as neither text can contain one.
  // The mount point is left out on purpose: with it, two mounts of one file system would count as
  // two volumes.
  return std::to_string(e.major) + ":" + std::to_string(e.minor) + '\0' + e.source + '\0' +
         e.fs_type;
}

// The sysfs folder of the block device behind a mount; empty for none. A
// file system with an anonymous device number (btrfs) is found by its source.
std::string BlockDirOf(const MountEntry& e, const std::string& sys) {
  if (e.major != 0) {
    const std::string dir =
        Canonical(sys + "/dev/block/" + std::to_string(e.major) + ":" + std::to_string(e.minor));
    if (!dir.empty()) return dir;
  }
  // Without a usable device number only a source under /dev/ can lead to a block device; a network
  // share or tmpfs ends here with an empty result.
  if (e.source.rfind("/dev/", 0) != 0) return std::string();
  const std::string device = Canonical(e.source);
  // sysfs lists devices by kernel name, so links are resolved first: /dev/mapper/data pointing to
  // /dev/dm-0 is looked up as dm-0. If the node cannot be resolved, the last part of the source
  // itself is tried.
  const std::string name = fs::path(device.empty() ? e.source : device).filename().string();
  return name.empty() ? std::string() : Canonical(sys + "/class/block/" + name);
}

// Decides which mounts are shown as volumes. The tests on type and source come first, so sysfs is
// consulted only for mounts they do not settle; a mount that fails them all is skipped by
// ListVolumes and refused by the path lookups.
bool IsVolumeMount(const MountEntry& e, const std::string& sys) {
  return IsRemoteFsType(e.fs_type) || e.fs_type == "tmpfs" || e.fs_type == "ramfs" ||
         e.source.rfind("/dev/", 0) == 0 || !BlockDirOf(e, sys).empty();
}

// "\\?\Volume{...}\" for the file system of a mount: a version-5 UUID of its
// identity, so that the name stays the same while it is mounted.
std::string VolumeNameOf(const MountEntry& e) {
  // Both this text and the layout of KeyOf feed the hash. Changing either gives every volume a new
  // name, and names that clients have kept would no longer be found.
  const std::string seed = "TidewellPerch volume\n" + KeyOf(e);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha1(), nullptr);
  // Sets the version digit to 5 and keeps the low half: 0xA7 becomes 0x57.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  // Sets the top two bits to binary 10, the standard UUID variant: 0xFF becomes 0xBF. SHA-1 yields
  // 20 bytes, of which the first 16 are used.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  char text[64];
  std::snprintf(text, sizeof text,
                "\\\\?\\Volume{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}\\",
                digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6],
                digest[7], digest[8], digest[9], digest[10], digest[11], digest[12], digest[13],
                digest[14], digest[15]);
  return text;
}

struct Volume {
  std::string name;                       // "\\?\Volume{...}\"
  MountEntry entry;                       // its first mount
  std::vector<std::string> mount_points;  // native folders where it is visible
};

// Every volume of the mount table, in the order of their first mounts. A
// mount that a later one covers at the same folder is not visible there.
std::vector<Volume> ListVolumes(const std::vector<MountEntry>& table, const std::string& sys) {
  std::vector<Volume> volumes;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const MountEntry& e = table[i];
    if (!IsVolumeMount(e, sys)) continue;
    const std::string key = KeyOf(e);
    auto it = std::find_if(volumes.begin(), volumes.end(),
                           [&](const Volume& v) { return KeyOf(v.entry) == key; });
    // The first mount of an identity creates the volume and later ones only add folders. The
    // volume is added before visibility is checked, so one whose mounts are all covered is still
    // listed, with no mount points.
    if (it == volumes.end()) {
      volumes.push_back({VolumeNameOf(e), e, {}});
      it = volumes.end() - 1;
    }
    // Only entries after this one can cover it. With A and then B mounted on /mnt, A loses /mnt
    // while B, having no later entry there, keeps it.
    const bool covered = std::any_of(table.begin() + static_cast<std::ptrdiff_t>(i) + 1, table.end(),
                                     [&](const MountEntry& later) {
                                       return later.mount_point == e.mount_point;
                                     });
    if (!covered) it->mount_points.push_back(e.mount_point);
  }
  return volumes;
}

// The volume of a name "\\?\Volume{...}" with or without trailing backslash.
std::optional<Volume> FindVolume(std::string_view name, const std::vector<MountEntry>& table,
                                 const std::string& sys) {
  std::string wanted(name);
  // Names made by VolumeNameOf end with a backslash, so one is added when missing to let both
  // spellings compare equal.
  if (wanted.empty() || wanted.back() != '\\') wanted += '\\';
  for (Volume& v : ListVolumes(table, sys)) {
    if (SameTextNoCase(v.name, wanted)) return std::move(v);
  }
  return std::nullopt;
}

// The mount paths of a volume in Windows form, each ending with a backslash.
std::vector<std::string> MountPathsOf(const Volume& v, const std::vector<MountEntry>& table) {
  std::vector<std::string> paths;
  const std::string key = KeyOf(v.entry);
  // Drive letters come first in the result. A drive's root need not be a mount point itself: the
  // letter belongs to whichever volume holds its folder.
  for (char letter : MappedDriveLetters()) {
    const std::string real = Canonical(DriveRootFolder(letter));
    if (real.empty()) continue;
    const auto mount = MountHolding(table, real);
    if (mount && KeyOf(*mount) == key) paths.push_back(std::string(1, letter) + ":\\");
  }
  for (const std::string& mp : v.mount_points) {
    std::string win;
    // A mount folder that has no Windows name cannot be reported and is left out.
    if (!NativeToWindowsName(mp, win)) continue;
    if (win.back() != '\\') win += '\\';
    // A mount point that is also a drive's root was already added by the loop over letters, so it
    // is not listed twice.
    if (std::find(paths.begin(), paths.end(), win) == paths.end()) paths.push_back(win);
  }
  return paths;
}

// The UTF-16 units of a list of zero-terminated texts ending with one more zero.
std::size_t MultiStringUnits(const std::vector<std::string>& texts) {
  // Starts at one for the closing zero. A list holding only "C:\" needs 3 + 1 + 1 = 5 units, and
  // an empty list needs 1.
  std::size_t units = 1;
  for (const std::string& t : texts) units += Utf16Length(t) + 1;
  return units;
}

// The whole disks of sysfs, in the order that numbers them.
std::vector<std::string> WholeDisks(const std::string& sys) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(sys + "/block", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    // Only entries with a "device" link count, which leaves out virtual devices such as loop and
    // device-mapper ones. The link's own status is read, so its target does not matter.
    if (fs::exists(fs::symlink_status(it->path() / "device", link_ec))) {
      names.push_back(it->path().filename().string());
    }
  }
  // Shorter names sort first, so sdb comes before sdaa, which plain text order would reverse. The
  // position in this list is the PhysicalDrive number, and OpenDeviceW and DisksOf must both use
  // this order for their numbers to agree.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

// The sysfs folders of the whole disks below a block device, in order.
void DisksBelow(const std::string& dir, int depth, std::vector<std::string>& disks) {
  // Walks down through stacked devices, adding to `disks` as it goes. An unresolved folder, or one
  // nested deeper than kMaxStacking, adds nothing, which also bounds the recursion.
  if (dir.empty() || depth > kMaxStacking) return;
  std::error_code ec;
  // sysfs places a partition's folder inside that of its disk, so .../block/sda/sda1 yields
  // .../block/sda. This relies on `dir` being a resolved path, not a link under /sys/class/block.
  if (fs::exists(dir + "/partition", ec)) {
    disks.push_back(fs::path(dir).parent_path().string());
    return;
  }
  std::vector<std::string> slaves;
  for (auto it = fs::directory_iterator(dir + "/slaves", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    slaves.push_back(it->path().string());
  }
  // Nothing lies beneath this device, so it stands for itself. If it is not a physical disk,
  // DisksOf drops it later.
  if (slaves.empty()) {
    disks.push_back(dir);
    return;
  }
  std::sort(slaves.begin(), slaves.end());
  // The entries in "slaves" are links; resolving them gives the real folders that the partition
  // test needs. A disk reached by two routes is added twice.
  for (const std::string& slave : slaves) DisksBelow(Canonical(slave), depth + 1, disks);
}

struct Disk {
  DWORD number;
  std::string dir;
};

// The physical disks a device stands on (the device itself for a disk handle).
std::vector<Disk> DisksOf(const DeviceHandle& device, const std::string& sys) {
  std::vector<std::string> dirs;
  if (device.is_disk) {
    dirs.push_back(device.block_dir);
  } else {
    DisksBelow(device.block_dir, 0, dirs);
  }
  const std::vector<std::string> whole = WholeDisks(sys);
  std::vector<Disk> disks;
  for (const std::string& dir : dirs) {
    // Numbers a disk by its position among the whole disks and drops those not listed there, so
    // the result can be empty even when the handle has a block device. Repeated disks stay
    // repeated.
    const auto it = std::find(whole.begin(), whole.end(), fs::path(dir).filename().string());
    if (it != whole.end()) disks.push_back({static_cast<DWORD>(it - whole.begin()), dir});
  }
  return disks;
}

// Works out the bus from the folder names along the disk's resolved sysfs path, from the root
// downwards. USB and FireWire win wherever they appear; among the others the first match stands,
// so a path with ata1 followed by host0 is SATA and not SCSI.
DWORD BusTypeOf(const std::string& disk_dir) {
  // Requires a digit right after the prefix: "ata1" matches, while "ata" and "atab" do not.
  auto begins = [](const std::string& part, std::string_view prefix) {
    return part.size() > prefix.size() && part.compare(0, prefix.size(), prefix) == 0 &&
           part[prefix.size()] >= '0' && part[prefix.size()] <= '9';
  };
  DWORD bus = BusTypeUnknown;
  for (const fs::path& part : fs::path(disk_dir)) {
    const std::string p = part.string();
    if (begins(p, "usb")) return BusTypeUsb;
    if (p == "firewire" || begins(p, "fw")) return BusType1394;
    // The walk goes on after a match because a USB or FireWire part further down must still
    // override it.
    if (bus != BusTypeUnknown) continue;
    if (p == "nvme") bus = BusTypeNvme;
    else if (begins(p, "ata")) bus = BusTypeSata;
    else if (begins(p, "mmc")) bus = BusTypeSd;
    else if (begins(p, "virtio")) bus = BusTypeVirtual;
    else if (begins(p, "host")) bus = BusTypeScsi;
  }
  return bus;
}

// The queue folder that holds a block device's limits (a partition has its disk's).
std::string QueueDirOf(const std::string& block_dir) {
  std::error_code ec;
  if (fs::exists(block_dir + "/queue", ec)) return block_dir + "/queue";
  return fs::path(block_dir).parent_path().string() + "/queue";
}

bool ReadDword(const std::string& path, DWORD& value) {
  const std::string word = ReadWord(path);
  char* end = nullptr;
  const unsigned long v = std::strtoul(word.c_str(), &end, 10);
  // The check for an empty word is needed because strtoul leaves `end` at the terminating zero for
  // it too, which would pass as the number 0. On failure `value` is left untouched, which lets
  // GetDiskFreeSpaceW keep its default.
  if (word.empty() || *end != '\0') return false;
  value = static_cast<DWORD>(v);
  return true;
}

// The mount that holds the root of drive `letter`, when it is a volume.
std::optional<MountEntry> DriveVolume(char letter, const std::string& sys) {
  MappedName m;
  std::string real;
  // Whatever error the mapping set is replaced, so a drive that cannot be resolved is reported as
  // a device that does not exist.
  if (!RealFolderPathW(std::string(1, letter) + ":\\", m, real)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  auto mount = MountHolding(real);
  if (!mount || !IsVolumeMount(*mount, sys)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  return mount;
}

bool IsDriveLetterChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool GetVolumeNameForVolumeMountPointW(std::string_view mount_point, std::string& volume_name) {
  volume_name.clear();
  const std::string sys = Sysfs();
  const std::vector<MountEntry> table = ReadMountTable();
  // A volume name is accepted as well as a folder, and is answered with the stored spelling:
  // lower-case digits and a closing backslash.
  if (StartsWithNoCase(mount_point, kVolumePrefix)) {
    const auto v = FindVolume(mount_point, table, sys);
    if (!v) return FailWithError(ERROR_FILE_NOT_FOUND);
    volume_name = v->name;
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  MappedName m;
  std::string real;
  if (!RealFolderPathW(mount_point, m, real)) return false;
  const auto mount = MountHolding(table, real);
  // The folder must be a mapping root or exactly a mount point; an ordinary folder inside a volume
  // is refused here. A mapping root may lie deep inside a mount and is answered with the volume
  // that holds it.
  if (!m.mapping_root && !(mount && mount->mount_point == real)) {
    return FailWithError(ERROR_NOT_A_REPARSE_POINT);
  }
  if (!mount || !IsVolumeMount(*mount, sys)) return FailWithError(ERROR_UNRECOGNIZED_VOLUME);
  volume_name = VolumeNameOf(*mount);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetVolumePathNameW(std::string_view file_name, DWORD buffer_chars, std::string& volume_path) {
  volume_path.clear();
  std::string_view rest = file_name;
  std::string prefix;
  // The long-path prefix is set aside for the syntax check and put back in front of the answer, so
  // the caller gets the form it passed in.
  if (rest.substr(0, kLongPrefix.size()) == kLongPrefix) {
    prefix = kLongPrefix;
    rest.remove_prefix(kLongPrefix.size());
  }
  if (rest.size() < 2 || rest[1] != ':' || !IsDriveLetterChar(rest[0])) {
    return FailWithError(ERROR_INVALID_NAME);
  }
  const char letter = rest[0];
  std::string real;
  if (!DeepestRealPathW(file_name, real)) return false;
  std::string answer = prefix + std::string(1, letter) + ":\\";
  const std::string drive_real = Canonical(DriveRootFolder(letter));
  const auto mount = MountHolding(real);
  if (mount && !drive_real.empty()) {
    // A mount below the drive's root: the volume path names its folder.
    const std::optional<std::string_view> below = NativePathBelow(mount->mount_point, drive_real);
    // An absent or empty remainder leaves the answer at the drive's root. With the drive at /srv/d
    // and a mount at /srv/d/data, a file in that mount gives "D:\data\".
    if (below && !below->empty()) {
      std::string folder;
      if (RelativeNativeToWindows(*below, folder)) answer += folder + "\\";
    }
  }
  // The extra unit is the terminating zero: "C:\" needs a buffer of 4. The output is assigned only
  // after this check and stays empty on failure.
  if (Utf16Length(answer) + 1 > buffer_chars) return FailWithError(ERROR_FILENAME_EXCED_RANGE);
  volume_path = answer;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetVolumePathNamesForVolumeNameW(std::string_view volume_name, DWORD buffer_chars,
                                      std::vector<std::string>& paths) {
  paths.clear();
  if (!StartsWithNoCase(volume_name, kVolumePrefix)) return FailWithError(ERROR_INVALID_NAME);
  const std::vector<MountEntry> table = ReadMountTable();
  const auto v = FindVolume(volume_name, table, Sysfs());
  if (!v) return FailWithError(ERROR_FILE_NOT_FOUND);
  std::vector<std::string> found = MountPathsOf(*v, table);
  if (MultiStringUnits(found) > buffer_chars) return FailWithError(ERROR_MORE_DATA);
  paths = std::move(found);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool FindFirstVolumeW(VolumeSearch& search, std::string& volume_name) {
  search.names_.clear();
  search.next_ = 0;
  // The names are copied once, so mounts that come or go during the search do not disturb it.
  // Delegating to FindNextVolumeW also gives an empty list the usual ERROR_NO_MORE_FILES.
  for (const Volume& v : ListVolumes(ReadMountTable(), Sysfs())) search.names_.push_back(v.name);
  return FindNextVolumeW(search, volume_name);
}

bool FindNextVolumeW(VolumeSearch& search, std::string& volume_name) {
  if (search.next_ >= search.names_.size()) {
    volume_name.clear();
    return FailWithError(ERROR_NO_MORE_FILES);
  }
  volume_name = search.names_[search.next_++];
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool QueryDosDeviceW(std::string_view device_name, DWORD buffer_chars,
                     std::vector<std::string>& targets) {
  targets.clear();
  const std::string sys = Sysfs();
  const std::string full = std::string(kLongPrefix) + std::string(device_name);
  // The caller passes the name without its leading "\\?\"; putting it back lets FindVolume do the
  // matching. FindVolume would accept a trailing backslash, so that has to be refused here.
  if (!StartsWithNoCase(full, kVolumePrefix) || device_name.ends_with('\\')) {
    return FailWithError(ERROR_FILE_NOT_FOUND);
  }
  const auto v = FindVolume(full, ReadMountTable(), sys);
  if (!v) return FailWithError(ERROR_FILE_NOT_FOUND);
  const std::string block = BlockDirOf(v->entry, sys);
  std::vector<std::string> found;
  if (!block.empty()) {
    found.push_back("\\Device\\" + fs::path(block).filename().string());
  } else {
    // Without a block device the target is built from the type and device number, for example
    // "\Device\tmpfs_0_45".
    found.push_back("\\Device\\" + v->entry.fs_type + "_" + std::to_string(v->entry.major) + "_" +
                    std::to_string(v->entry.minor));
  }
  if (MultiStringUnits(found) > buffer_chars) return FailWithError(ERROR_INSUFFICIENT_BUFFER);
  targets = std::move(found);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Accepts a physical drive number, a drive letter or a volume name. `valid` is set only at the
// very end, so every early return hands back an unusable handle with the last error set.
DeviceHandle OpenDeviceW(std::string_view device_name) {
  const std::string sys = Sysfs();
  DeviceHandle h;
  constexpr std::string_view kPhysicalDrive = "\\\\.\\PhysicalDrive";
  if (StartsWithNoCase(device_name, kPhysicalDrive)) {
    const std::string digits(device_name.substr(kPhysicalDrive.size()));
    const std::vector<std::string> disks = WholeDisks(sys);
    // The order of these tests matters: std::stoul throws on empty, non-numeric or overlong text,
    // and at most nine digits always fit. The number must also be below the count of whole disks.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) >= disks.size()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return h;
    }
    h.block_dir = Canonical(sys + "/block/" + disks[std::stoul(digits)]);
    h.is_disk = true;
  } else if (device_name.size() == 6 && device_name.substr(0, 4) == kDevicePrefix &&
             IsDriveLetterChar(device_name[4]) && device_name[5] == ':') {
    const auto mount = DriveVolume(device_name[4], sys);
    if (!mount) return h;
    // This may be empty, for example for tmpfs. The handle still opens, and the disk queries then
    // answer ERROR_INVALID_FUNCTION.
    h.block_dir = BlockDirOf(*mount, sys);
  } else if (StartsWithNoCase(device_name, kVolumePrefix)) {
    const auto v = FindVolume(device_name, ReadMountTable(), sys);
    if (!v) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return h;
    }
    h.block_dir = BlockDirOf(v->entry, sys);
  } else {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return h;
  }
  h.valid = true;
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool GetVolumeDiskExtentsW(const DeviceHandle& device, std::size_t buffer_bytes,
                           std::vector<DWORD>& disk_numbers) {
  disk_numbers.clear();
  if (!device.valid) return FailWithError(ERROR_INVALID_HANDLE);
  if (device.is_disk) return FailWithError(ERROR_INVALID_FUNCTION);
  const std::vector<Disk> disks = DisksOf(device, Sysfs());
  if (disks.empty()) return FailWithError(ERROR_INVALID_FUNCTION);
  if (buffer_bytes < kExtentHeaderBytes + kExtentBytes) return FailWithError(ERROR_INSUFFICIENT_BUFFER);
  // Whole extents only: 40 bytes give (40 - 8) / 24 = 1. For a volume on two disks the first
  // number is then returned together with ERROR_MORE_DATA, so the list can be filled although the
  // call answers false.
  const std::size_t room = (buffer_bytes - kExtentHeaderBytes) / kExtentBytes;
  for (std::size_t i = 0; i < disks.size() && i < room; ++i) disk_numbers.push_back(disks[i].number);
  if (room < disks.size()) return FailWithError(ERROR_MORE_DATA);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool QueryStorageDeviceW(const DeviceHandle& device, StorageDeviceInfo& info) {
  info = StorageDeviceInfo{};
  if (!device.valid) return FailWithError(ERROR_INVALID_HANDLE);
  const std::vector<Disk> disks = DisksOf(device, Sysfs());
  if (disks.empty()) return FailWithError(ERROR_INVALID_FUNCTION);
  // The first disk sets the bus type, but a USB or FireWire disk anywhere below the volume
  // overrides it, and one removable disk marks the whole device as removable.
  info.BusType = BusTypeOf(disks.front().dir);
  for (const Disk& d : disks) {
    const DWORD bus = BusTypeOf(d.dir);
    if (bus == BusTypeUsb || bus == BusType1394) info.BusType = bus;
    if (ReadWord(d.dir + "/removable") == "1") info.RemovableMedia = true;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool QuerySeekPenaltyW(const DeviceHandle& device, bool& incurs_seek_penalty) {
  incurs_seek_penalty = false;
  if (!device.valid) return FailWithError(ERROR_INVALID_HANDLE);
  const std::vector<Disk> disks = DisksOf(device, Sysfs());
  if (disks.empty()) return FailWithError(ERROR_INVALID_FUNCTION);
  // Only the first disk is consulted, even when the volume spans several. A value other than 0 or
  // 1, including an unreadable one, is reported as unsupported instead of guessed.
  const std::string rotational = ReadWord(disks.front().dir + "/queue/rotational");
  if (rotational != "0" && rotational != "1") return FailWithError(ERROR_INVALID_FUNCTION);
  incurs_seek_penalty = rotational == "1";
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool QueryAccessAlignmentW(const DeviceHandle& device, DWORD& bytes_per_logical_sector,
                           DWORD& bytes_per_physical_sector) {
  bytes_per_logical_sector = 0;
  bytes_per_physical_sector = 0;
  if (!device.valid) return FailWithError(ERROR_INVALID_HANDLE);
  if (device.block_dir.empty()) return FailWithError(ERROR_INVALID_FUNCTION);
  const std::string queue = QueueDirOf(device.block_dir);
  // Both sizes are read into locals first, so that if either fails the caller sees two zeros and
  // never just one of the values.
  DWORD logical = 0;
  DWORD physical = 0;
  if (!ReadDword(queue + "/logical_block_size", logical) ||
      !ReadDword(queue + "/physical_block_size", physical)) {
    return FailWithError(ERROR_INVALID_FUNCTION);
  }
  bytes_per_logical_sector = logical;
  bytes_per_physical_sector = physical;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetDiskFreeSpaceW(std::string_view root, DWORD* bytes_per_sector) {
  std::string_view rest = root;
  if (rest.substr(0, kDevicePrefix.size()) == kDevicePrefix ||
      rest.substr(0, kLongPrefix.size()) == kLongPrefix) {
    rest.remove_prefix(4);
  }
  // Exactly a root such as "C:\" is accepted; "C:" and "C:\dir" are both refused.
  if (rest.size() != 3 || !IsDriveLetterChar(rest[0]) || rest[1] != ':' || rest[2] != '\\') {
    return FailWithError(ERROR_INVALID_NAME);
  }
  const std::string sys = Sysfs();
  MappedName m;
  std::string real;
  if (!RealFolderPathW(std::string(rest), m, real)) return false;
  const auto mount = MountHolding(real);
  if (!mount || !IsVolumeMount(*mount, sys)) return FailWithError(ERROR_UNRECOGNIZED_VOLUME);
  // Stays in force when the volume has no block device or its sector size cannot be read; neither
  // case fails the call.
  DWORD logical = 512;
  const std::string block = BlockDirOf(*mount, sys);
  if (!block.empty()) ReadDword(QueueDirOf(block) + "/logical_block_size", logical);
  if (bytes_per_sector) *bytes_per_sector = logical;
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace twp::platform::win
