/*
 * Checks the volume side of TWindowsFS against real Linux file systems: drive letters and types,
 * volume records, free space, shares, flushing and compression. SetUp makes three fresh folders
 * and maps them to letters; TearDown clears both the drive and the share map, since the maps
 * outlive a test. Error callbacks built by Recorder() append to the fixture's list, which
 * Reported() then searches. The expectations presuppose that /tmp lies on ext4 and /dev/shm on
 * tmpfs.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/WindowsFS.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileTypes.h"

namespace twp {
namespace {

namespace win = platform::win;

// One error callback as the tests compare it: code, name and first message. The second message is
// dropped.
struct Report {
  DWORD err;
  std::string name;
  std::string msg;
};

// Two drives, D: and E:, on two temporary folders of the disk, and R: on a
// folder of the RAM file system.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = MakeTemp("/tmp");
    e_ = MakeTemp("/tmp");
    r_ = MakeTemp("/dev/shm");
    // The letters are given as E, D, R on purpose: the order test expects "DER", which the order
    // of entry would not give.
    ASSERT_TRUE(win::SetDriveMap("E=" + e_ + ";D=" + d_ + ";R=" + r_));
  }
  void TearDown() override {
    // An empty drive map brings back the default one, so a later test does not inherit letters
    // that point to deleted folders.
    win::SetDriveMap("");
    win::SetShareMap("");
    for (const std::string& f : {d_, e_, r_}) {
      // The error_code overloads keep the clean-up from throwing when a folder is already gone, as
      // e_ is after the drive existence test; the iterator then starts at its end.
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(f, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Gives back write and search permission first, or a read-only folder could stop
        // remove_all. Links are skipped because chmod follows them and would change the target
        // instead.
        if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
      }
      std::filesystem::remove_all(f, ec);
    }
  }
  static std::string MakeTemp(const std::string& where) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of its own
    // and not the literal.
    std::string tmpl = where + "/twp-vol-XXXXXX";
    return ::mkdtemp(tmpl.data());
  }
  // The callback captures the fixture, so it must not be called after the test ends.
  TWinFileErrCallback Recorder() {
    return [this](const void*, DWORD err, const std::string& name, const std::string& m1,
                  const std::string&) { reports.push_back({err, name, m1}); };
  }
  // Looks for an exact match of all three fields anywhere in the list; the position and additional
  // reports do not matter.
  bool Reported(DWORD err, const std::string& name, const std::string& msg) const {
    for (const Report& r : reports) {
      if (r.err == err && r.name == name && r.msg == msg) return true;
    }
    return false;
  }
  static std::int64_t NativeFree(const std::string& folder) {
    struct statvfs vfs {};
    ::statvfs(folder.c_str(), &vfs);
    // f_bavail counts the blocks open to an ordinary caller, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4,096,000. Both factors are widened before the multiplication.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  }

  // Native folders behind D:, E: and R:, without a trailing slash, so tests append "/name"
  // themselves.
  std::string d_, e_, r_;
  // Grows through a whole test. A test that must tell a later call's reports from earlier ones
  // clears it in between.
  std::vector<Report> reports;
};

TEST_F(VolumesTest, DrivesAreTheMappedLettersInOrder) {
  EXPECT_EQ(TWindowsFS::Drives(), "DER");
  ASSERT_TRUE(win::SetDriveMap(""));
  EXPECT_EQ(TWindowsFS::Drives(), "C") << "the default map";
}

TEST_F(VolumesTest, DriveTypesComeFromTheMounts) {
  // The numbers are the Windows drive type codes: 0 unknown, 1 no root folder, 3 fixed, 4 remote,
  // 6 RAM disk.
  EXPECT_EQ(TWindowsFS::GetDriveType("D:\\", nullptr), 3) << "a fixed disk";
  EXPECT_EQ(TWindowsFS::GetDriveType("\\\\?\\R:\\", nullptr), 6) << "tmpfs is a RAM disk";
  EXPECT_EQ(TWindowsFS::GetDriveType("Q:\\", nullptr), 1) << "no such drive";
  EXPECT_EQ(TWindowsFS::GetDriveType("", Recorder()), 0);
  EXPECT_TRUE(reports.empty()) << "an empty path asks nothing";

  // Slowness hangs on the drive alone: D:\dir\f was never created. An unmapped letter counts as
  // slow, just like a share, while an empty path does not.
  EXPECT_FALSE(TWindowsFS::IsSlowPath("D:\\dir\\f"));
  EXPECT_FALSE(TWindowsFS::IsSlowPath("r:\\f"));
  EXPECT_TRUE(TWindowsFS::IsSlowPath("\\\\srv\\share\\f"));
  EXPECT_TRUE(TWindowsFS::IsSlowPath("Q:\\f"));
  EXPECT_FALSE(TWindowsFS::IsSlowPath(""));
}

TEST_F(VolumesTest, DriveAndDiskExistence) {
  struct Case {
    char32_t letter;
    bool exists;
    const char* why;
  } const kCases[] = {
      {'D', true, "mapped disk"}, {'e', true, "lower case"}, {'R', true, "RAM disk"},
      {'Q', false, "unmapped"},
  };
  for (const Case& c : kCases) {
    // Starts as true so that the false expected below proves the call wrote it, for the unmapped
    // letter too.
    bool no_disk = true;
    EXPECT_EQ(TWindowsFS::DriveExists(c.letter, no_disk, Recorder()), c.exists) << c.why;
    EXPECT_FALSE(no_disk) << c.why;
    EXPECT_EQ(TWindowsFS::DiskExists(c.letter, Recorder()), c.exists) << c.why;
  }
  // Both reports stem from the Q row of the loop and name the bare letter; the Ex form further
  // down reports the whole path it was given.
  EXPECT_TRUE(Reported(0, "Q", "Drive does not exist"));
  EXPECT_TRUE(Reported(0, "Q", "No disk"));
  EXPECT_FALSE(TWindowsFS::DiskExists('1', Recorder()));
  EXPECT_TRUE(Reported(0, "1", "Not a valid drive letter"));

  bool no_disk = true;
  // The folders after D: do not exist, yet the answer is true: just the drive part of the path is
  // judged.
  EXPECT_TRUE(TWindowsFS::DriveExistsEx("\\\\?\\D:\\no\\such\\file", no_disk, nullptr));
  EXPECT_TRUE(TWindowsFS::DiskExistsEx("\\\\?\\E:\\x", nullptr));
  EXPECT_TRUE(TWindowsFS::DiskExistsEx("E", nullptr)) << "a bare letter";
  EXPECT_FALSE(TWindowsFS::DriveExistsEx("Q:\\x", no_disk, Recorder()));
  EXPECT_TRUE(Reported(0, "Q:\\x", "Drive does not exist"));

  // A drive whose folder went away no longer exists.
  std::filesystem::remove_all(e_);
  EXPECT_FALSE(TWindowsFS::DriveExists('E', no_disk, nullptr));
  EXPECT_FALSE(TWindowsFS::DiskExists('E', nullptr));
}

TEST_F(VolumesTest, VolumeInformation) {
  TVolumeInformation v;
  // Nothing was created at this path, so the record has to come from the drive that would hold it.
  ASSERT_TRUE(TWindowsFS::GetVolumeInformation("\\\\?\\D:\\some\\file", v, nullptr));
  EXPECT_EQ(v.DriveType, 3);
  EXPECT_EQ(v.FileSystemName, "EXT4") << "a name Windows does not know, in upper case";
  EXPECT_EQ(v.FileSystemType, EFST_Unknown);
  EXPECT_EQ(v.MaximumComponentLength, 255u);
  EXPECT_NE(v.VolumeSerialNumber, 0u);
  // The type is unknown here, so case sensitivity cannot depend on the file system being a
  // recognised one.
  EXPECT_TRUE(IsCaseSensitiveVolume(v));
  EXPECT_FALSE(IsFullNTFS(v));

  ASSERT_TRUE(TWindowsFS::GetVolumeInformation("R:\\x", v, nullptr));
  EXPECT_EQ(v.FileSystemName, "TMPFS");
  EXPECT_EQ(v.DriveType, 6);

  // A folder where another file system is mounted reports that one; so does
  // a link to a folder of it.
  ASSERT_TRUE(win::SetDriveMap("C=/;D=" + d_));
  ASSERT_TRUE(TWindowsFS::GetVolumeInformation("C:\\dev\\shm", v, nullptr));
  EXPECT_EQ(v.FileSystemName, "TMPFS");
  ASSERT_EQ(::symlink(r_.c_str(), (d_ + "/link").c_str()), 0);
  ASSERT_TRUE(TWindowsFS::GetVolumeInformation("D:\\link", v, nullptr));
  EXPECT_EQ(v.FileSystemName, "TMPFS");
  // Asking for the root after the link shows that the result belongs to the path and is not
  // remembered for the letter.
  ASSERT_TRUE(TWindowsFS::GetVolumeInformation("D:\\", v, nullptr));
  EXPECT_EQ(v.FileSystemName, "EXT4");

  // Stale values show that a failed call resets the record instead of leaving the previous volume
  // in it. The drive type is still filled in, with 1 for a missing drive.
  v.FileSystemName = "stale";
  v.FileSystemType = EFST_NTFS;
  EXPECT_FALSE(TWindowsFS::GetVolumeInformation("Q:\\x", v, Recorder()));
  EXPECT_EQ(v.FileSystemName, "");
  EXPECT_EQ(v.FileSystemType, EFST_Unknown);
  EXPECT_EQ(v.DriveType, 1);
  EXPECT_TRUE(Reported(win::ERROR_PATH_NOT_FOUND, "Q:\\x", "GetVolumeInformationW failed"));
}

TEST_F(VolumesTest, NtfsPredicatesReadTheFlagWord) {
  TVolumeInformation v;
  v.FileSystemType = EFST_NTFS;
  // This word and 0x0801007F below differ in bit 0x8 alone (0x77 against 0x7F). That one bit moves
  // the volume from partial to full NTFS and also breaks the exact match of IsNTFSWithFlagWord.
  v.FileSystemFlags = 0x08010077;
  EXPECT_TRUE(IsNTFSWithFlagWord(v));
  EXPECT_TRUE(IsPartialNTFS(v)) << "persistent access lists (8) are not in that word";
  EXPECT_TRUE(IsCaseSensitiveVolume(v));
  v.FileSystemFlags = 0x0801007F;
  EXPECT_FALSE(IsNTFSWithFlagWord(v)) << "exactly that word";
  EXPECT_TRUE(IsFullNTFS(v));
  EXPECT_FALSE(IsPartialNTFS(v));
  // Bit 0x2 says that the case of names is preserved; bit 0x1, case-sensitive search, is clear, so
  // the volume does not count as case-sensitive.
  v.FileSystemFlags = 0x2;
  EXPECT_FALSE(IsCaseSensitiveVolume(v));
  // The same flag word on ReFS satisfies none of the three predicates: the file system type has to
  // be NTFS as well.
  v.FileSystemType = EFST_ReFS;
  v.FileSystemFlags = 0x08010077;
  EXPECT_FALSE(IsNTFSWithFlagWord(v) || IsFullNTFS(v) || IsPartialNTFS(v));
}

TEST_F(VolumesTest, FreeSpaceOfAMissingFolderFallsBackToTheDrive) {
  bool network_down = true;
  const std::int64_t drive = TWindowsFS::DiskFreeBytes("\\\\?\\D:\\", network_down, Recorder());
  EXPECT_FALSE(network_down);
  // Other processes may write to the disk between the two measurements, so the figures need to
  // agree only within 64 MiB (67,108,864 bytes).
  EXPECT_NEAR(static_cast<double>(drive), static_cast<double>(NativeFree(d_)), 64.0 * 1024 * 1024);

  reports.clear();
  const std::int64_t missing = TWindowsFS::DiskFreeBytes("\\\\?\\D:\\no\\such", network_down, Recorder());
  EXPECT_NEAR(static_cast<double>(missing), static_cast<double>(drive), 64.0 * 1024 * 1024);
  // The report names the folder with a trailing backslash, although the path was passed without
  // one.
  EXPECT_TRUE(Reported(win::ERROR_PATH_NOT_FOUND, "\\\\?\\D:\\no\\such\\", "Fallback to drive"));

  // The odd start value shows that success writes 0. A path that is missing on a mapped drive
  // succeeds through the fallback; on an unmapped one there is no drive to fall back to, and the
  // result is -1.
  DWORD err = 99;
  EXPECT_GT(TWindowsFS::DiskFreeBytes("\\\\?\\D:\\no\\such", err), 0);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(TWindowsFS::DiskFreeBytes("Q:\\x", err), -1);
  EXPECT_EQ(err, win::ERROR_PATH_NOT_FOUND);
}

TEST_F(VolumesTest, FreeSpaceReportsQuotasAndNetworkErrors) {
  // ext4 keeps blocks for root: the caller's free space is not the volume's.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(d_.c_str(), &vfs), 0);
  bool network_down = true;
  TWindowsFS::DiskFreeBytes("D:\\", network_down, Recorder());
  bool quota = false;
  // 1816 is the Windows code for insufficient quota. rfind with position 0 tests for a prefix,
  // since the figures after "Caller free=" vary.
  for (const Report& r : reports) quota = quota || (r.err == 1816 && r.msg.rfind("Caller free=", 0) == 0);
  // The expectation is computed from the same disk, so the test holds whether or not this ext4
  // volume has a reserve: a report is due just when the two block counts differ.
  EXPECT_EQ(quota, vfs.f_bavail != vfs.f_bfree);

  reports.clear();
  TWindowsFS::DiskFreeBytes("R:\\", network_down, Recorder());
  for (const Report& r : reports) EXPECT_NE(r.err, 1816u) << "tmpfs keeps nothing back";

  EXPECT_EQ(TWindowsFS::DiskFreeBytes("\\\\nosrv\\share\\x", network_down, Recorder()), -1);
  EXPECT_TRUE(network_down) << "53, the network path was not found";
  // Also -1, but a missing drive is no network fault: the flag left true by the call before must
  // go back to false.
  EXPECT_EQ(TWindowsFS::DiskFreeBytes("Q:\\x", network_down, nullptr), -1);
  EXPECT_FALSE(network_down);
}

TEST_F(VolumesTest, SharesAnswerWhenMapped) {
  ASSERT_TRUE(win::SetShareMap("srv\\share=" + e_));
  DWORD err = 99;
  // The folder "sub" was never created below the share, so a mapped share answers even for a path
  // that does not exist on it.
  EXPECT_TRUE(TWindowsFS::NetworkExists("\\\\srv\\share\\sub", err, nullptr));
  EXPECT_EQ(err, 0u);
  EXPECT_FALSE(TWindowsFS::NetworkExists("\\\\other\\share", err, Recorder()));
  EXPECT_EQ(err, win::ERROR_BAD_NETPATH);
  EXPECT_EQ(TWindowsFS::GetDriveType("\\\\srv\\share\\", nullptr), 4) << "a share is remote";
  EXPECT_FALSE(TWindowsFS::NetworkIsDown(5, nullptr)) << "access denied is not a network error";
}

TEST_F(VolumesTest, FlushingADriveSyncsItsFileSystem) {
  // D:\dir does not exist either; flushing works on the drive that the path names, not on the
  // folder.
  EXPECT_EQ(TWindowsFS::FlushOpenFiles("\\\\?\\D:\\dir\\", Recorder()), 0u);
  EXPECT_EQ(TWindowsFS::FlushDrive("E:", Recorder()), 0u);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(TWindowsFS::FlushOpenFiles("Q:\\", Recorder()), win::ERROR_PATH_NOT_FOUND);
  // The failure is reported under the device name of the drive, \\.\Q:, and not under the path
  // that was passed.
  EXPECT_TRUE(Reported(win::ERROR_PATH_NOT_FOUND, "\\\\.\\Q:", "CreateFileW failed"));
}

TEST_F(VolumesTest, CompressionIsNotSupportedWithoutTheFileSystemAndKeepsReadOnly) {
  std::ofstream(d_ + "/ro") << "x";
  // Mode 0444 leaves no write bit, which shows as the read-only attribute in Windows form.
  ASSERT_EQ(::chmod((d_ + "/ro").c_str(), 0444), 0);
  std::filesystem::create_directory(d_ + "/rodir");
  const DWORD ro = win::FILE_ATTRIBUTE_READONLY;
  ASSERT_EQ(TWindowsFS::SetFileAttr("D:\\rodir", win::FILE_ATTRIBUTE_DIRECTORY | ro, nullptr), 0u);
  // Read back rather than assumed, so the later comparison covers the complete attribute word and
  // not just the read-only bit.
  const DWORD dir_attrs = TWindowsFS::GetFileAttr("D:\\rodir", nullptr);

  EXPECT_EQ(TWindowsFS::CompressNTFSFile("D:\\ro", Recorder()), win::ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(Reported(win::ERROR_NOT_SUPPORTED, "D:\\ro", "DeviceIoControl"));
  EXPECT_TRUE(TWindowsFS::GetFileAttr("D:\\ro", nullptr) & ro) << "the read-only bit is back";
  // The trailing backslash must be accepted, and the refusal must leave the folder's attributes as
  // they were.
  EXPECT_EQ(TWindowsFS::DecompressNTFSFile("D:\\rodir\\", nullptr), win::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(TWindowsFS::GetFileAttr("D:\\rodir", nullptr), dir_attrs) << "a folder keeps its attributes";
  // A missing file gives its own error, not the "not supported" that an existing one gets on this
  // file system.
  EXPECT_EQ(TWindowsFS::CompressNTFSFile("D:\\missing", nullptr), win::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace twp
