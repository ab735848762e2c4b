/*
 * Checks how TWindowsFS and the win layer beneath it name volumes, map them to drives and folders,
 * and find the disks under them. The fixture writes a small sysfs tree and a mount table into a
 * temporary folder, then points the process-wide system tables and drive map at them, so the
 * expected answers follow from known device numbers. The remaining tests work on a temporary
 * folder with real files or on the real machine. Tables and drive map are shared state, so a test
 * has to set them before it asks anything.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "foundation/WindowsFS.h"
#include "foundation/WindowsInfo.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinStorage.h"
#include "platform/win/WinVolume.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace win = platform::win;

// A made-up machine: sysfs with a USB stick (sdb), a SATA disk (sda) and an
// NVMe disk (nvme0n1), an LVM volume (dm-0) over a partition of each of the
// last two, and a mount table that mounts a SATA partition on / (so on O:,
// a plain folder), the USB stick's partition on U: and again (bind) under
// O:, an NVMe partition on N:, the LVM volume on L:, a tmpfs on R: and proc
// on P:. Physical disks are numbered by name: sda 0,
// sdb 1, nvme0n1 2.
class FakeMachine : public ::testing::Test {
 protected:
  // Builds the tree first and switches the tables and the drive map over last, so the layer is not
  // pointed at a half-written machine. A fatal failure in here skips the test body, but TearDown
  // still runs and resets the globals.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/twp-storage-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    sys_ = base_ + "/sys";
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
    const std::string sata = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
    const std::string nvme = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
    // The values after the name are the major:minor number, the removable flag, the rotational
    // flag and the logical and physical sector sizes.
    Disk(usb, "sdb", "8:16", "1", "1", 512, 4096);
    Partition(usb + "/block/sdb", "sdb1", "8:17");
    Disk(sata, "sda", "8:0", "0", "1", 512, 4096);
    Partition(sata + "/block/sda", "sda1", "8:1");
    Partition(sata + "/block/sda", "sda2", "8:2");
    Disk(nvme, "nvme0n1", "259:0", "0", "0", 4096, 4096);
    Partition(nvme + "/block/nvme0n1", "nvme0n1p1", "259:1");
    Partition(nvme + "/block/nvme0n1", "nvme0n1p2", "259:2");
    // dm-0 gets no removable and no rotational file, so those two answers have to come from the
    // disks below it. Its sector sizes are its own.
    const std::string dm = "devices/virtual/block/dm-0";
    Write(dm + "/dev", "253:0");
    Write(dm + "/queue/logical_block_size", "512");
    Write(dm + "/queue/physical_block_size", "4096");
    // A relative link is read from the folder that holds it. Five steps up from dm-0/slaves pass
    // dm-0, block, virtual and devices and end at the sysfs root.
    Link(dm + "/slaves/sda1", "../../../../../" + sata + "/block/sda/sda1");
    Link(dm + "/slaves/nvme0n1p2", "../../../../../" + nvme + "/block/nvme0n1/nvme0n1p2");
    Link("block/dm-0", "../" + dm);
    Link("dev/block/253:0", "../../" + dm);

    // Creating other/usbbind also creates other, the root of O:, which has no mount line of its
    // own and so falls to the file system on /. usb/sub stays a plain folder inside a mount.
    for (const char* folder : {"usb", "nvme", "lvm", "ram", "proc", "other/usbbind", "usb/sub"}) {
      fs::create_directories(base_ + "/" + folder);
    }
    // The third field ties a mount to the tree: 8:17 leads through dev/block/8:17 to sdb1, and it
    // stands on two lines because of the bind mount. 0:77 and 0:22 have no entry under dev/block,
    // as tmpfs and proc have no block device.
    std::ofstream(base_ + "/mountinfo")
        << "20 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
        << "21 1 8:17 / " << base_ << "/usb rw,relatime - vfat /dev/sdb1 rw\n"
        << "22 1 259:1 / " << base_ << "/nvme rw,relatime - ext4 /dev/nvme0n1p1 rw\n"
        << "23 1 253:0 / " << base_ << "/lvm rw,relatime - ext4 /dev/mapper/vg-lv rw\n"
        << "24 1 0:77 / " << base_ << "/ram rw,relatime - tmpfs tmpfs rw\n"
        << "25 1 0:22 / " << base_ << "/proc rw,relatime - proc proc rw\n"
        << "26 1 8:17 / " << base_ << "/other/usbbind rw,relatime - vfat /dev/sdb1 rw\n";
    win::SetSystemTables({base_ + "/mountinfo", sys_});
    ASSERT_TRUE(win::SetDriveMap("U=" + base_ + "/usb;N=" + base_ + "/nvme;L=" + base_ +
                                 "/lvm;R=" + base_ + "/ram;P=" + base_ + "/proc;O=" + base_ + "/other"));
  }
  // Resets both globals, since later tests in the same process would otherwise look into a deleted
  // folder. The error code overload keeps a failed removal from throwing.
  void TearDown() override {
    win::SetSystemTables({});
    win::SetDriveMap("");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The path is relative to the made-up sysfs root. The stream is a temporary, so the file is
  // flushed and closed before the method returns.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(sys_ + "/" + rel).parent_path());
    std::ofstream(sys_ + "/" + rel) << text << "\n";
  }
  // The target is stored as given and need not exist yet, so links and the folders they point to
  // may be made in either order.
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(sys_ + "/" + rel).parent_path());
    fs::create_directory_symlink(target, sys_ + "/" + rel);
  }
  // A whole disk below the device folder `device`, reachable as sysfs does.
  void Disk(const std::string& device, const std::string& name, const std::string& dev,
            const std::string& removable, const std::string& rotational, int logical, int physical) {
    const std::string dir = device + "/block/" + name;
    Write(dir + "/dev", dev);
    Write(dir + "/removable", removable);
    Write(dir + "/queue/rotational", rotational);
    Write(dir + "/queue/logical_block_size", std::to_string(logical));
    Write(dir + "/queue/physical_block_size", std::to_string(physical));
    Link(dir + "/device", "../..");
    Link("block/" + name, "../" + dir);
    Link("dev/block/" + dev, "../../" + dir);
  }
  // Writes neither a queue folder nor a removable flag, as on a real system: whoever asks a
  // partition for these has to step up to the disk folder that contains it.
  void Partition(const std::string& disk_dir, const std::string& name, const std::string& dev) {
    Write(disk_dir + "/" + name + "/dev", dev);
    Write(disk_dir + "/" + name + "/partition", "1");
    Link("dev/block/" + dev, "../../" + disk_dir + "/" + name);
  }

  // Holds the mount points and the mount table; tests that need another table write it here, and
  // TearDown removes the lot.
  std::string base_;
  std::string sys_;
};

// The fixed 5 and the [89ab] are the version and variant digits of a name-based UUID. Only
// lower-case hex digits and a closing backslash match.
const std::regex kVolumeName(
    R"(\\\\\?\\Volume\{[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\}\\)");

// Asks with a root path, a bare drive and a long-path prefix in turn, so the three spellings are
// covered along with the names. Four file systems have to give four different names, while two
// mounts of 8:17 share one.
TEST_F(FakeMachine, VolumeNamesBelongToFileSystemsNotToMounts) {
  const std::string usb = TWindowsFS::GetVolumeGUID("U:\\");
  const std::string nvme = TWindowsFS::GetVolumeGUID("N:");
  const std::string lvm = TWindowsFS::GetVolumeGUID("\\\\?\\L:\\");
  const std::string ram = TWindowsFS::GetVolumeGUID("R:\\");
  for (const std::string& v : {usb, nvme, lvm, ram}) EXPECT_TRUE(std::regex_match(v, kVolumeName)) << v;
  EXPECT_EQ(std::set<std::string>({usb, nvme, lvm, ram}).size(), 4u);
  EXPECT_EQ(TWindowsFS::GetVolumeGUID("O:\\usbbind\\"), usb) << "a bind mount is the same volume";
  EXPECT_EQ(TWindowsFS::GetVolumeGUID("U:\\"), usb) << "stable";
  EXPECT_EQ(TWindowsFS::GetVolumeGUID(usb), usb) << "a volume name names itself";
  EXPECT_EQ(TWindowsFS::GetVolumeGUID("P:\\"), "") << "proc is no volume";
  EXPECT_EQ(TWindowsFS::GetVolumeGUID("U:\\sub\\"), "") << "a plain folder is no mount point";
  EXPECT_EQ(TWindowsFS::GetVolumeGUID("Q:\\"), "") << "no such drive";
}

TEST_F(FakeMachine, MountPathsAndDrives) {
  const std::string usb = TWindowsFS::GetVolumeGUID("U:\\");
  const std::string nvme = TWindowsFS::GetVolumeGUID("N:\\");
  const auto paths = TWindowsFS::GetPathsUsingVolumeGUID(usb);
  ASSERT_TRUE(paths);
  // The full list has O: before U:, so the single-path getter below can't just take the first
  // entry: it has to prefer the drive root.
  EXPECT_EQ(*paths, (std::vector<std::string>{"O:\\usbbind\\", "U:\\"}));
  EXPECT_EQ(TWindowsFS::GetDriveUsingVolumeGUID(usb), "")
      << "mounted as a drive and as a folder on another drive";
  EXPECT_EQ(TWindowsFS::GetPathUsingVolumeGUID(usb), "U:\\") << "drive roots come first";
  EXPECT_EQ(TWindowsFS::GetDriveUsingVolumeGUID(nvme), "N:");
  EXPECT_EQ(TWindowsFS::GetDriveUsingVolumeGUID(nvme + "dir\\f.txt"), "N:") << "a path on the volume";
  const auto bare = TWindowsFS::GetPathsUsingVolumeGUID(nvme.substr(4));
  ASSERT_TRUE(bare) << "Volume{...} without the long-path prefix";
  EXPECT_EQ(*bare, std::vector<std::string>{"N:\\"});
  // Well formed, but no mount has this name. The list getter then gives no value at all, while the
  // string getters give an empty string.
  const std::string unknown = "\\\\?\\Volume{00000000-0000-5000-8000-000000000000}\\";
  EXPECT_FALSE(TWindowsFS::GetPathsUsingVolumeGUID(unknown));
  EXPECT_EQ(TWindowsFS::GetDriveUsingVolumeGUID(unknown), "");
  EXPECT_EQ(TWindowsFS::GetPathUsingVolumeGUID("C:\\"), "") << "not a volume name";
}

TEST_F(FakeMachine, AllVolumesListsEachFileSystemOnce) {
  // Starts at a value that no outcome here produces, so the check for 0 proves that the call wrote
  // it.
  DWORD err = 99;
  const auto volumes = TWindowsFS::AllVolumes(err);
  ASSERT_TRUE(volumes);
  EXPECT_EQ(err, 0u) << "the end of the list is no error";
  // The comparison depends on order: volumes come as their file systems first appear in the mount
  // table, 8:2, 8:17, 259:1, 253:0, 0:77. The last line repeats 8:17 and adds nothing.
  const std::vector<std::string> expected{TWindowsFS::GetVolumeGUID("O:\\"),
                                          TWindowsFS::GetVolumeGUID("U:\\"), TWindowsFS::GetVolumeGUID("N:\\"),
                                          TWindowsFS::GetVolumeGUID("L:\\"), TWindowsFS::GetVolumeGUID("R:\\")};
  EXPECT_EQ(*volumes, expected) << "proc left out, the bind mount counted once";

  // Replaces the table in place without another SetSystemTables, so the next call has to read the
  // file again. With proc alone there is no volume, which is reported as an error and not as an
  // empty list.
  std::ofstream(base_ + "/mountinfo") << "25 1 0:22 / /proc rw - proc proc rw\n";
  const auto none = TWindowsFS::AllVolumes(err);
  EXPECT_FALSE(none);
  EXPECT_EQ(err, 18u);
}

TEST_F(FakeMachine, NamesMoveBetweenDrivesVolumesAndDevices) {
  const std::string nvme = TWindowsFS::GetVolumeGUID("N:\\");
  const std::string usb = TWindowsFS::GetVolumeGUID("U:\\");
  // The long-path prefix goes and the rest of the path is kept behind the volume name, so the
  // result can be turned back into N:\dir\f.txt below.
  const std::string by_volume = TWindowsFS::UseVolumeGUID("\\\\?\\N:\\dir\\f.txt");
  EXPECT_EQ(by_volume, nvme + "dir\\f.txt");
  EXPECT_EQ(TWindowsFS::UseVolumeGUID(by_volume), by_volume) << "already a volume name";
  EXPECT_EQ(TWindowsFS::UseDriveLetter(by_volume), "N:\\dir\\f.txt");
  EXPECT_EQ(TWindowsFS::UseDriveLetter("N:\\x"), "N:\\x") << "already a drive letter";
  // The USB volume is mounted at U: and inside O:, so a drive letter would be ambiguous and the
  // result is empty, in line with GetDriveUsingVolumeGUID.
  EXPECT_EQ(TWindowsFS::UseDriveLetter(usb + "x"), "") << "the volume has no single drive";
  EXPECT_EQ(TWindowsFS::UseVolumeGUID("\\\\srv\\share\\x"), "");
  EXPECT_EQ(TWindowsFS::UseVolumeGUID("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x"), "");
  EXPECT_EQ(TWindowsFS::UseVolumeGUID("P:\\x"), "") << "a drive without a volume name";

  // The part after Device is the kernel's block device name. What follows it, here \dir, is
  // dropped, since only the volume is asked for.
  EXPECT_EQ(TWindowsFS::DeviceToVolume("\\\\?\\GLOBALROOT\\Device\\nvme0n1p1\\dir"), nvme);
  EXPECT_EQ(TWindowsFS::DeviceToVolume("\\\\?\\GLOBALROOT\\Device\\DM-0"), TWindowsFS::GetVolumeGUID("L:\\"))
      << "case is ignored";
  // Without a block device the name is made of the file system type and the device number: tmpfs
  // on 0:77 becomes tmpfs_0_77.
  EXPECT_EQ(TWindowsFS::DeviceToVolume("\\\\?\\GLOBALROOT\\Device\\tmpfs_0_77\\"),
            TWindowsFS::GetVolumeGUID("R:\\"));
  EXPECT_EQ(TWindowsFS::DeviceToVolume("\\\\?\\GLOBALROOT\\Device\\sdz9\\x"), "");
  EXPECT_EQ(TWindowsFS::DeviceToVolume("N:\\Device\\nvme0n1p1"), "") << "not a device path";
  // Joins both steps, device to volume and volume to drive, and unlike DeviceToVolume keeps the
  // path behind the device.
  EXPECT_EQ(TWindowsFS::UseDriveLetter("\\\\?\\GLOBALROOT\\Device\\nvme0n1p1\\dir\\f"), "N:\\dir\\f");
}

TEST_F(FakeMachine, PhysicalDrivesFollowPartitionsAndDeviceMapper) {
  // Collects only the error code and the name from each report; the address and the other texts
  // are ignored.
  std::vector<std::pair<DWORD, std::string>> reports;
  const TWinFileErrCallback cb = [&](const void*, DWORD err, const std::string& name, const std::string&,
                                     const std::string&) { reports.emplace_back(err, name); };
  const struct {
    const char* letter;
    TDynamicCardinalArray disks;
  } cases[] = {
      {"U", {1}},     // a partition of the USB stick
      {"N", {2}},     // a partition of the NVMe disk
      {"L", {2, 0}},  // LVM over the NVMe and the SATA partition, slaves in name order
      {"O", {0}},     // a folder of the root file system
  };
  for (const auto& c : cases) {
    // 7 is not a disk of this machine, so the comparison fails if the call appends to the array
    // instead of replacing its contents.
    TDynamicCardinalArray disks{7};
    EXPECT_EQ(TWindowsFS::PhysicalDrives(c.letter, disks, cb), "") << c.letter;
    EXPECT_EQ(disks, c.disks) << c.letter;
  }
  EXPECT_TRUE(reports.empty());

  // A failed query has to empty the array too, or the caller would take the stale 7 for a disk.
  TDynamicCardinalArray disks{7};
  EXPECT_EQ(TWindowsFS::PhysicalDrives("R", disks, cb), "Incorrect function") << "tmpfs has no disk";
  EXPECT_TRUE(disks.empty());
  EXPECT_EQ(TWindowsFS::PhysicalDrives("Q", disks, cb), "The system cannot find the file specified");
  // Two failures give two reports, in call order, each with the letter as it was passed in and a
  // code that fits the returned message.
  EXPECT_EQ(reports, (std::vector<std::pair<DWORD, std::string>>{{1, "R"}, {2, "Q"}}));
}

TEST_F(FakeMachine, SameVolumeAndSamePhysicalDrive) {
  // Only the folders a and b exist; the files f and g are not created. The volume therefore has to
  // be found from the path, not by opening the file.
  fs::create_directories(base_ + "/nvme/a/b");
  EXPECT_TRUE(TWindowsFS::SameVolume("U:\\f", "O:\\usbbind\\f")) << "the bind mount";
  EXPECT_TRUE(TWindowsFS::SameVolume("N:\\a\\b\\f", "\\\\?\\N:\\g"));
  EXPECT_FALSE(TWindowsFS::SameVolume("O:\\usbbind\\f", "O:\\f")) << "a mount folder inside a drive";
  EXPECT_TRUE(TWindowsFS::SameVolume("O:\\f", "O:\\g\\h"));
  EXPECT_FALSE(TWindowsFS::SameVolume("N:\\f", "L:\\f"));
  EXPECT_FALSE(TWindowsFS::SameVolume("\\\\srv\\share\\f", "\\\\srv\\share\\g")) << "shares have no volume name";

  // One shared disk is enough. L: stands on disks 2 and 0, N: on 2 and O: on 0, so L: matches
  // both, while U: on disk 1 matches neither N: nor an empty set.
  EXPECT_TRUE(TWindowsFS::SamePhysicalDrive("N:\\a", "L:\\b")) << "LVM stands partly on the NVMe disk";
  EXPECT_TRUE(TWindowsFS::SamePhysicalDrive("O:\\a", "L:\\b")) << "and partly on the SATA disk";
  EXPECT_FALSE(TWindowsFS::SamePhysicalDrive("U:\\a", "N:\\a"));
  EXPECT_FALSE(TWindowsFS::SamePhysicalDrive("U:\\a", "R:\\a")) << "tmpfs has no disk";
  EXPECT_FALSE(TWindowsFS::SamePhysicalDrive("N:\\a", "\\\\srv\\share\\a"));
  // Q: is not mapped, so a look-up of its disks would fail. True can only come from comparing the
  // letters first, without regard to case.
  EXPECT_TRUE(TWindowsFS::SamePhysicalDrive("Q:\\a", "q:\\b")) << "same drive: no device opened";
}

TEST_F(FakeMachine, StorageProperties) {
  // L: tells two sources apart: its first disk by slave name, nvme0n1, has 4096-byte logical
  // sectors, so an answer of 512 must come from dm-0 itself, while the SSD answer must come from
  // the disk.
  const struct {
    const char* letter;
    bool external;
    bool ssd;
    std::uint32_t logical;
    std::uint32_t physical;
  } cases[] = {
      {"U", true, false, 512, 4096},    // USB, removable, rotational; a partition reads its disk
      {"N", false, true, 4096, 4096},   // NVMe
      {"L", false, true, 512, 4096},    // first disk NVMe; sizes of the mapper device itself
      {"R", false, false, 512, 0},      // tmpfs: no disk
      {"P", false, false, 0, 0},        // proc: no volume
  };
  for (const auto& c : cases) {
    const std::string root = std::string(c.letter) + ":\\";
    EXPECT_EQ(TWindowsFS::NotInternalDrive(root + "f"), c.external) << c.letter;
    // The folder missing does not exist on these drives; the drive alone has to decide the answer.
    EXPECT_EQ(TWindowsFS::FileIsOnSSD(root + "missing\\f"), c.ssd) << c.letter;
    EXPECT_EQ(TWindowsFS::GetLogicalSectorSize(c.letter), c.logical) << c.letter;
    EXPECT_EQ(TWindowsFS::GetPhysicalSectorSize(c.letter), c.physical) << c.letter;
  }
  EXPECT_FALSE(TWindowsFS::NotInternalDrive("")) << "no drive";
  EXPECT_FALSE(TWindowsFS::FileIsOnSSD("\\\\srv\\share\\f"));
}

TEST_F(FakeMachine, DiskExtentsReplyLikeTheIoctl) {
  // L: is used because it spans two disks, which is what makes a buffer that holds only part of
  // the answer possible.
  const win::DeviceHandle lvm = win::OpenDeviceW("\\\\.\\L:");
  ASSERT_TRUE(lvm.IsValid());
  std::vector<DWORD> disks;
  // The reply is an 8-byte header and 24 bytes for each extent. One extent needs 8 + 24 = 32
  // bytes, so 31 is one byte short.
  EXPECT_FALSE(win::GetVolumeDiskExtentsW(lvm, 31, disks));
  EXPECT_EQ(win::GetLastError(), 122u) << "not even one extent fits";
  // Room for one of two extents: the call fails but still delivers the first one, so a caller must
  // not discard or trust the list by the return value alone.
  EXPECT_FALSE(win::GetVolumeDiskExtentsW(lvm, 32, disks));
  EXPECT_EQ(win::GetLastError(), 234u);
  EXPECT_EQ(disks, std::vector<DWORD>{2}) << "the extents that fit";
  // 8 + 2 * 24 = 56 is the exact size for both extents.
  EXPECT_TRUE(win::GetVolumeDiskExtentsW(lvm, 56, disks));
  EXPECT_FALSE(win::GetVolumeDiskExtentsW(win::OpenDeviceW("\\\\.\\PhysicalDrive0"), 1024, disks))
      << "a disk is no volume";
  // The three real disks take the numbers 0 to 2, so 3 is the number dm-0 would get if it were
  // counted.
  EXPECT_FALSE(win::OpenDeviceW("\\\\.\\PhysicalDrive3").IsValid()) << "dm-0 is no physical disk";
}

// The zone marker lives in the extended attribute user.Zone.Identifier.
TEST(ZoneMarker, BlockedForZonesZeroToFour) {
  char tmpl[] = "/tmp/twp-zone-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ASSERT_TRUE(win::SetDriveMap("Z=" + dir));
  // Zones 0 and 4 test the ends of the blocked range, 5 and -1 the values just outside. The last
  // case starts with a UTF-8 byte order mark, which must not hide the section name.
  const struct {
    const char* marker;  // nullptr: none
    bool blocked;
  } cases[] = {
      {nullptr, false},
      {"[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.com/\r\n", true},
      {"[zonetransfer]\nzoneid = 0\n", true},  // names ignore case, blanks trimmed
      {"[ZoneTransfer]\nZoneId=4", true},
      {"[ZoneTransfer]\nZoneId=5\n", false},
      {"[ZoneTransfer]\nZoneId=-1\n", false},
      {"[ZoneTransfer]\nZoneId=three\n", false},  // not a number
      {"[ZoneTransfer]\nZoneId=3x\n", false},
      {"[Other]\nZoneId=3\n", false},
      {"\xEF\xBB\xBF[ZoneTransfer]\nZoneId=2\n", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter moves on here, so the check below uses i - 1 to name the same file: in the first
    // case both are f0.
    const std::string native = dir + "/f" + std::to_string(i++);
    std::ofstream(native) << "data";
    if (c.marker) {
      // The file has to exist before an attribute can be set on it. The length leaves out the
      // terminating zero, so the marker ends with its text.
      ASSERT_EQ(::setxattr(native.c_str(), "user.Zone.Identifier", c.marker, std::strlen(c.marker), 0), 0);
    }
    EXPECT_EQ(TWindowsFS::NTFSFileBlocked("Z:\\f" + std::to_string(i - 1)), c.blocked)
        << (c.marker ? c.marker : "no marker");
  }
  EXPECT_FALSE(TWindowsFS::NTFSFileBlocked("Z:\\missing"));
  win::SetDriveMap("");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Read from sysfs directly, not through the layer under test: whether the
// disk that holds `native` reports no seek penalty (queue/rotational 0). A
// partition answers for its disk, a device-mapper volume for its first slave
// by name; a file on no block device (tmpfs, overlay) is on no SSD.
bool DiskIsNonRotational(const std::string& native) {
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return false;
  std::error_code ec;
  // The entry is a link named by major:minor. Resolving it gives the real device folder, which the
  // step from a partition to its parent needs. Without a block device there is no entry, and the
  // answer is false.
  fs::path dir = fs::canonical("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                   std::to_string(minor(st.st_dev)),
                               ec);
  if (ec) return false;
  // Follows stacked mapper devices down, at most eight levels. A missing slaves folder only sets
  // the error code and yields no entries, which ends the loop at a partition or disk.
  for (int depth = 0; depth < 8; ++depth) {
    std::vector<std::string> slaves;
    for (const auto& e : fs::directory_iterator(dir / "slaves", ec)) slaves.push_back(e.path().filename().string());
    if (slaves.empty()) break;
    std::sort(slaves.begin(), slaves.end());
    dir = fs::canonical(dir / "slaves" / slaves.front(), ec);
    if (ec) return false;
  }
  if (fs::exists(dir / "partition")) dir = dir.parent_path();
  std::ifstream in(dir / "queue" / "rotational");
  std::string rotational;
  // A missing or empty file makes the read fail, and the result is then false, not a guess.
  return static_cast<bool>(in >> rotational) && rotational == "0";
}

// The program's own folder: external when its drive is removable or a RAM
// disk, or the drive's device hangs on USB or IEEE 1394 or has removable
// media (asked through the parts, apart from the cached answer).
bool ProgramFolderIsExternal() {
  const std::string folder = GetProgramFolder(false);
  const std::int32_t type = TWindowsFS::GetDriveType(folder, nullptr);
  return type == 2 || type == 6 || TWindowsFS::NotInternalDrive(folder);
}

// RunningFromExternal is decided on first use and then kept: a machine whose
// program drive turns into the opposite kind afterwards does not change it.
TEST_F(FakeMachine, RunningFromExternalIsDecidedOnce) {
  // Drops the fixture's tables first: the kept answer must be formed from the real machine,
  // because StorageSmoke compares it with the real machine too.
  win::SetSystemTables({});
  ASSERT_TRUE(win::SetDriveMap(""));  // C=/
  const bool real = ProgramFolderIsExternal();
  EXPECT_EQ(TWindowsFS::RunningFromExternal(), real) << "the real machine";
  // A made-up machine whose root (drive C:, the program's drive) is the USB
  // stick, or the SATA disk when the real one is external.
  std::ofstream(base_ + "/mountinfo-c")
      << (real ? "20 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n" : "20 1 8:17 / / rw,relatime - vfat /dev/sdb1 rw\n");
  win::SetSystemTables({base_ + "/mountinfo-c", sys_});
  // Guards the last check: if the made-up root did not flip the uncached answer, an unchanged
  // RunningFromExternal would prove nothing.
  ASSERT_EQ(ProgramFolderIsExternal(), !real) << "the made-up machine is of the other kind";
  EXPECT_EQ(TWindowsFS::RunningFromExternal(), real) << "decided once, on first use";
}

// The real machine: whatever it has, the answers hang together.
TEST(StorageSmoke, RealMachine) {
  win::SetSystemTables({});
  ASSERT_TRUE(win::SetDriveMap(""));  // C=/
  DWORD err = 99;
  const auto volumes = TWindowsFS::AllVolumes(err);
  const std::string c_volume = TWindowsFS::GetVolumeGUID("C:\\");
  // What follows needs a volume on C:, so a machine without one skips the test instead of failing
  // it.
  if (c_volume.empty()) GTEST_SKIP() << "the root file system is not a volume here";
  ASSERT_TRUE(volumes);
  EXPECT_EQ(err, 0u);
  EXPECT_NE(std::find(volumes->begin(), volumes->end(), c_volume), volumes->end());
  const auto paths = TWindowsFS::GetPathsUsingVolumeGUID(c_volume);
  ASSERT_TRUE(paths);
  EXPECT_NE(std::find(paths->begin(), paths->end(), "C:\\"), paths->end());
  EXPECT_EQ(TWindowsFS::UseDriveLetter(TWindowsFS::UseVolumeGUID("C:\\etc\\hostname")), "C:\\etc\\hostname");
  EXPECT_TRUE(TWindowsFS::SameVolume("C:\\etc", "C:\\usr"));
  for (const std::string& v : *volumes) {
    EXPECT_TRUE(std::regex_match(v, kVolumeName)) << v;
    EXPECT_TRUE(TWindowsFS::GetPathsUsingVolumeGUID(v)) << v;
  }
  TDynamicCardinalArray disks;
  // Passes no callback, and the result is tested only if a disk was found, since the root file
  // system may stand on none.
  const std::string msg = TWindowsFS::PhysicalDrives("C", disks, nullptr);
  if (msg.empty()) {
    EXPECT_FALSE(disks.empty());
    EXPECT_GT(TWindowsFS::GetPhysicalSectorSize("C"), 0u);
  }
  EXPECT_GE(TWindowsFS::GetLogicalSectorSize("C"), 512u);
  // Two separate routes to the same fact: the layer by drive letter, the helper by stat and sysfs.
  EXPECT_EQ(TWindowsFS::FileIsOnSSD("C:\\etc\\hostname"), DiskIsNonRotational("/etc/hostname"))
      << "as sysfs tells of the disk under the root file system";
  EXPECT_EQ(TWindowsFS::RunningFromExternal(), ProgramFolderIsExternal());
  EXPECT_FALSE(TWindowsFS::WinRunningFromExternal()) << "no Windows folder here";
}

}  // namespace
}  // namespace twp
