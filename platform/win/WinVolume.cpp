/*
 * Answers Windows volume questions by turning a Windows name into a real native path and finding
 * the mount that holds it. The path is opened first and read back from its descriptor, since mount
 * points can be compared only with a path whose links are resolved. The mount's type, source and
 * device number then give the drive type, label, flags and file-system name, while statvfs adds
 * the serial number and name length. The mount table is read afresh for each query, and the only
 * state kept here is the pair of table locations behind a mutex. Flushing and compression work on
 * open handles instead and do not consult the mount table.
 */
#include "platform/win/WinVolume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/win/NativeFs.h"
#include "platform/win/NativePath.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

// Undoes the octal escapes mountinfo uses for blanks and backslashes.
std::string Unescape(const std::string& text) {
  // "a\040b" becomes "a b", as octal 040 is 32. A backslash without three octal digits after it is
  // copied unchanged.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::mutex tables_mutex;
// The reference may be used only while the caller holds tables_mutex; the accessors below
// therefore move or copy the whole value under the lock.
SystemTables& TablesLocked() {
  static SystemTables tables;  // guarded by tables_mutex
  return tables;
}

}  // namespace

bool RealFolderPathW(std::string_view win_name, MappedName& m, std::string& real) {
  if (!MapWindowsName(win_name, m)) return false;
  // O_PATH needs no read permission on the folder itself, and O_DIRECTORY makes a plain file fail
  // with ENOTDIR, which becomes ERROR_DIRECTORY.
  UniqueFd fd(OpenNative(m.native, O_PATH | O_DIRECTORY, 0, true));
  if (!fd.Valid()) {
    return FailWithError(errno == ENOTDIR ? ERROR_DIRECTORY : WinErrorFromResolve(errno, errno == ENOENT));
  }
  std::error_code ec;
  // The descriptor's proc link holds the path the kernel reached, with symbolic links resolved.
  real = std::filesystem::read_symlink(ProcFdPath(fd.Get()), ec).string();
  if (ec) return FailWithError(ERROR_PATH_NOT_FOUND);
  return true;
}

// The match is exact: "fuse.sshfs" counts as remote, but a FUSE type missing from the list does
// not.
bool IsRemoteFsType(const std::string& t) {
  static constexpr const char* kRemote[] = {"nfs",  "nfs4",       "cifs",  "smb3",      "smbfs",
                                            "ncpfs", "afs",       "ceph",  "glusterfs", "9p",
                                            "sshfs", "fuse.sshfs", "davfs", "lustre",   "fuse.rclone"};
  for (const char* r : kRemote) {
    if (t == r) return true;
  }
  return false;
}

namespace {

// sysfs says whether the block device (or the disk of a partition) is removable.
bool IsRemovableDevice(unsigned major, unsigned minor) {
  // The entry for 8:1 is a link to the partition's directory, which has no "removable" file. The
  // kernel follows the link before applying "..", so the second candidate reads the file of the
  // whole disk.
  const std::string base = GetSystemTables().sysfs + "/dev/block/" + std::to_string(major) + ":" +
                           std::to_string(minor);
  for (const std::string& file : {base + "/removable", base + "/../removable"}) {
    std::ifstream in(file);
    char c = 0;
    if (in >> c) return c == '1';
  }
  return false;
}

// The order matters: optical drives usually count as removable in sysfs too, so the disc file
// systems must be recognised before the device is asked.
DWORD DriveTypeOf(const MountEntry& e) {
  if (IsRemoteFsType(e.fs_type)) return DRIVE_REMOTE;
  if (e.fs_type == "tmpfs" || e.fs_type == "ramfs") return DRIVE_RAMDISK;
  if (e.fs_type == "iso9660" || e.fs_type == "udf") return DRIVE_CDROM;
  if (e.source.rfind("/dev/", 0) == 0 && IsRemovableDevice(e.major, e.minor)) return DRIVE_REMOVABLE;
  return DRIVE_FIXED;
}

// The file-system name as Windows would give it for the kinds it knows.
std::string WindowsFsName(const std::string& t) {
  if (t == "ntfs" || t == "ntfs3") return "NTFS";
  if (t == "vfat") return "FAT32";
  if (t == "msdos") return "FAT";
  if (t == "exfat") return "exFAT";
  if (t == "iso9660") return "CDFS";
  if (t == "udf") return "UDF";
  return t;
}

// ext4 gives 0xC000CF and vfat 0x6; a read-only mount adds 0x80000 to either.
DWORD FlagsOf(const std::string& t, bool read_only) {
  DWORD flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  const bool fat_like = t == "vfat" || t == "msdos" || t == "exfat" || t == "iso9660" || t == "udf";
  if (!fat_like) {
    flags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS | FILE_SUPPORTS_SPARSE_FILES |
             FILE_SUPPORTS_REPARSE_POINTS | FILE_SUPPORTS_HARD_LINKS | FILE_SUPPORTS_EXTENDED_ATTRIBUTES;
  }
  if (t == "btrfs") flags |= FILE_FILE_COMPRESSION;
  if (read_only) flags |= FILE_READ_ONLY_VOLUME;
  return flags;
}

// The label of a block device from /dev/disk/by-label; empty when it has none.
std::string LabelOf(const std::string& source) {
  if (source.rfind("/dev/", 0) != 0) return std::string();
  std::error_code ec;
  // Both sides are made canonical, so that a source such as a /dev/mapper link still matches the
  // device node its label link leads to.
  const auto device = std::filesystem::canonical(source, ec);
  if (ec) return std::string();
  // A missing by-label folder sets ec, so the loop does not run and the label is empty.
  for (auto it = std::filesystem::directory_iterator("/dev/disk/by-label", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A separate error code, because ec controls the loop: a dangling link skips its own entry
    // without ending the search.
    std::error_code ec2;
    if (std::filesystem::canonical(it->path(), ec2) == device && !ec2) {
      std::string label;
      const std::string name = it->path().filename().string();
      // udev writes blanks and slashes as \x20 and \x2f.
      for (std::size_t i = 0; i < name.size(); ++i) {
        // "MY\x20DISK" becomes "MY DISK": the two hex digits make one byte, and the index moves
        // past the escape.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
          label += static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16));
          i += 3;
        } else {
          label += name[i];
        }
      }
      return label;
    }
  }
  return std::string();
}

}  // namespace

void SetSystemTables(SystemTables tables) {
  std::lock_guard<std::mutex> lock(tables_mutex);
  TablesLocked() = std::move(tables);
}

SystemTables GetSystemTables() {
  std::lock_guard<std::mutex> lock(tables_mutex);
  // The copy is made before the lock is released, so a later replacement cannot change it under
  // the caller.
  return TablesLocked();
}

std::vector<MountEntry> ReadMountTable() {
  std::ifstream in(GetSystemTables().mountinfo);
  std::vector<MountEntry> mounts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point, options;
    // For example, "25 1 8:1 / /data ro,noatime shared:5 - ext4 /dev/sda1 rw" gives mount point
    // /data, type ext4, source /dev/sda1, device 8:1 and read-only true.
    if (!(fields >> id >> parent >> devno >> root >> mount_point >> options)) continue;
    std::string word;
    // The number of optional fields varies, so they are skipped up to the lone "-". Without one
    // the stream runs out, and the next read rejects the line.
    while (fields >> word && word != "-") {
    }
    MountEntry e;
    if (!(fields >> e.fs_type >> e.source)) continue;
    // Unescaping waits until the line is split, since a decoded blank would otherwise cut the path
    // in two.
    e.mount_point = Unescape(mount_point);
    e.source = Unescape(e.source);
    // Accepts "ro" alone or followed by a comma, not a longer option that merely begins with those
    // letters.
    e.read_only = options.rfind("ro", 0) == 0 && (options.size() == 2 || options[2] == ',');
    if (std::sscanf(devno.c_str(), "%u:%u", &e.major, &e.minor) != 2) continue;
    mounts.push_back(std::move(e));
  }
  return mounts;
}

std::optional<MountEntry> MountHolding(const std::vector<MountEntry>& table,
                                       const std::string& path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& e : table) {
    const std::string& mp = e.mount_point;
    const bool holds = IsNativePathUnder(path, mp);
    // Two mount points of equal length above one path are the same folder, so >= lets the later,
    // covering mount win. The pointer refers into the table and is copied on return.
    if (holds && (!best || mp.size() >= best->mount_point.size())) best = &e;
  }
  return best ? std::optional<MountEntry>(*best) : std::nullopt;
}

std::optional<MountEntry> MountHolding(const std::string& path) {
  return MountHolding(ReadMountTable(), path);
}

DWORD GetLogicalDriveStringsW(DWORD buffer_chars, std::string& out) {
  std::string list;
  for (char letter : MappedDriveLetters()) {
    list += letter;
    list += ":\\";
    list += '\0';
  }
  const DWORD length = static_cast<DWORD>(list.size());
  // Drives C and D make 8 characters, so the buffer needs 9: with 8 the answer is 9 and out is
  // empty, with 9 the answer is 8.
  if (length + 1 > buffer_chars) {
    out.clear();
    return length + 1;
  }
  out = list + '\0';
  SetLastError(ERROR_SUCCESS);
  return length;
}

DWORD GetDriveTypeW(std::string_view root) {
  MappedName m;
  std::string real;
  if (!RealFolderPathW(root, m, real)) return DRIVE_NO_ROOT_DIR;
  // The folder was opened first, so a missing share answers DRIVE_NO_ROOT_DIR. A share is remote
  // even when its mapped folder is on a local disk; "\\?\C:\" goes on to the mount look-up.
  if (root.rfind("\\\\", 0) == 0 && root.rfind("\\\\?\\", 0) != 0) return DRIVE_REMOTE;
  if (root.rfind("\\\\?\\UNC\\", 0) == 0) return DRIVE_REMOTE;
  const auto mount = MountHolding(real);
  return mount ? DriveTypeOf(*mount) : DRIVE_UNKNOWN;
}

bool DeepestRealPathW(std::string_view name, std::string& real) {
  MappedName m;
  if (!MapWindowsName(name, m)) return false;
  std::string native = m.native;
  UniqueFd fd(OpenNative(native, O_PATH, 0, true));
  // With only /data present, /data/a/b is tried as /data/a and then /data. ENOTDIR also climbs,
  // for a file in the middle of the path; other errors, such as denied access, stop the search.
  // Without O_DIRECTORY, an existing file is accepted as it is.
  while (!fd.Valid() && (errno == ENOENT || errno == ENOTDIR) && native != "/") {
    const std::size_t slash = native.rfind('/');
    native = slash == 0 ? "/" : native.substr(0, slash);
    fd.Reset(OpenNative(native, O_PATH, 0, true));
  }
  if (!fd.Valid()) return FailWithError(WinErrorFromResolve(errno));
  std::error_code ec;
  real = std::filesystem::read_symlink(ProcFdPath(fd.Get()), ec).string();
  if (ec) return FailWithError(ERROR_PATH_NOT_FOUND);
  return true;
}

std::string MountPointOfW(std::string_view name) {
  std::string real;
  if (!DeepestRealPathW(name, real)) return std::string();
  const auto mount = MountHolding(real);
  std::string win_name;
  if (!mount || !NativeToWindowsName(mount->mount_point, win_name)) return std::string();
  // A mount at a drive's root gives "C:" rather than "C:\".
  if (win_name.size() > 1 && win_name.back() == '\\') win_name.pop_back();
  SetLastError(ERROR_SUCCESS);
  return win_name;
}

bool GetVolumeInformationW(std::string_view root, std::string* label, DWORD* serial,
                           DWORD* max_component, DWORD* flags, std::string* fs_name) {
  MappedName m;
  std::string real;
  if (!RealFolderPathW(root, m, real)) return false;
  const auto mount = MountHolding(real);
  // A mapped root passes even when it is an ordinary folder inside a larger mount; other folders
  // must be mount points themselves. This test precedes the one for a missing mount, so such a
  // folder reports ERROR_DIR_NOT_ROOT in both cases.
  if (!m.mapping_root && !m.volume_root && !(mount && mount->mount_point == real)) {
    return FailWithError(ERROR_DIR_NOT_ROOT);
  }
  if (!mount) return FailWithError(ERROR_UNRECOGNIZED_VOLUME);
  struct statvfs vfs {};
  // The last step that can fail: the outputs are written after it, so a failed call leaves them
  // untouched.
  if (::statvfs(real.c_str(), &vfs) != 0) return FailWithError(WinErrorFromErrno(errno));
  const std::uint64_t fsid = vfs.f_fsid;
  if (label) *label = LabelOf(mount->source);
  // Folds both halves into 32 bits: 0x1122334455667788 gives 0x55667788 ^ 0x11223344 = 0x444444CC.
  if (serial) *serial = static_cast<DWORD>(fsid ^ (fsid >> 32));
  if (max_component) *max_component = static_cast<DWORD>(vfs.f_namemax);
  if (flags) *flags = FlagsOf(mount->fs_type, mount->read_only || (vfs.f_flag & ST_RDONLY));
  if (fs_name) *fs_name = WindowsFsName(mount->fs_type);
  SetLastError(ERROR_SUCCESS);
  return true;
}

FileHandle OpenVolumeW(std::string_view volume_name) {
  // "\\.\C:": the device of drive C.
  if (volume_name.size() != 6 || volume_name.substr(0, 4) != "\\\\.\\" || volume_name[5] != ':') {
    SetLastError(ERROR_INVALID_NAME);
    return FileHandle();
  }
  // Only the form has been checked so far; whether the character is a mapped drive is left to
  // MapWindowsName.
  const std::string root = std::string(1, volume_name[4]) + ":\\";
  MappedName m;
  if (!MapWindowsName(root, m)) return FileHandle();
  // A real read-only open, as syncfs refuses an O_PATH descriptor.
  const int fd = OpenNative(m.native, O_RDONLY | O_DIRECTORY, 0, true);
  if (fd < 0) {
    SetLastError(WinErrorFromResolve(errno, errno == ENOENT));
    return FileHandle();
  }
  SetLastError(ERROR_SUCCESS);
  return FileHandle::Adopt(fd);
}

bool FlushVolumeW(FileHandle& volume) {
  if (!volume.IsValid()) return FailWithError(ERROR_INVALID_HANDLE);
  // Acts on the whole file system, so other drives mapped into the same mount are flushed too.
  if (::syncfs(volume.NativeDescriptor()) != 0) return FailWithError(WinErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return true;
}

// The reopen goes through the descriptor's proc link, so it reaches the same file even after a
// rename. O_NONBLOCK keeps a FIFO without a writer from blocking the call.
bool SetCompressionW(FileHandle& handle, bool compress) {
  if (!handle.IsValid()) return FailWithError(ERROR_INVALID_HANDLE);
  // Folders are held as O_PATH descriptors: the flag needs a real open.
  UniqueFd reopened(::open(ProcFdPath(handle.NativeDescriptor()).c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!reopened.Valid()) return FailWithError(WinErrorFromErrno(errno));
  struct statfs sfs {};
  if (::fstatfs(reopened.Get(), &sfs) != 0) return FailWithError(WinErrorFromErrno(errno));
  // Checked before the flag is touched, since another file system might store it without
  // compressing anything.
  if (sfs.f_type != BTRFS_SUPER_MAGIC) return FailWithError(ERROR_NOT_SUPPORTED);
  int attr = 0;
  // FS_IOC_SETFLAGS replaces the whole flag word, so the current one is read first to keep the
  // unrelated flags.
  if (::ioctl(reopened.Get(), FS_IOC_GETFLAGS, &attr) != 0) {
    return FailWithError(errno == ENOTTY ? ERROR_NOT_SUPPORTED : WinErrorFromErrno(errno));
  }
  if (compress) {
    // Btrfs rejects a word holding both flags, so the no-compression flag must go when compression
    // is set. Turning compression off leaves that flag as it was.
    attr = (attr | FS_COMPR_FL) & ~FS_NOCOMP_FL;
  } else {
    attr &= ~FS_COMPR_FL;
  }
  if (::ioctl(reopened.Get(), FS_IOC_SETFLAGS, &attr) != 0) {
    return FailWithError(errno == ENOTTY || errno == EOPNOTSUPP ? ERROR_NOT_SUPPORTED : WinErrorFromErrno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace twp::platform::win
