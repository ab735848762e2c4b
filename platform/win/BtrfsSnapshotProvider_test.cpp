/*
 * Runs the snapshot provider against a real btrfs file system, with one drive mapped into it and
 * another mapped to a folder that is not btrfs. The fixture builds a new volume and provider for
 * each test and skips where no volume can be made. The tests go through the provider's calls, then
 * look at the result with plain file access.
 */
#include "platform/win/BtrfsSnapshotProvider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/BtrfsTestVolume.h"
#include "platform/win/PathMapper.h"

namespace twp::platform::win {
namespace {

class BtrfsSnapshotProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    volume_ = std::make_unique<btrfstest::BtrfsTestVolume>();
    // The skip returns from SetUp before the drives are mapped, and the test body does not run.
    if (!volume_->ok()) GTEST_SKIP() << "no btrfs file system can be made here: " << volume_->problem();
    // The folder "data" lies below the subvolume's top, so SnapshotFolder has to append "/data" to
    // the snapshot's path. N has a mapping and gets as far as the file system check.
    SetDriveMap("B=" + volume_->Native("data") + ";N=/proc");
  }
  void TearDown() override { SetDriveMap(""); }

  std::unique_ptr<btrfstest::BtrfsTestVolume> volume_;
  TBtrfsSnapshotProvider provider_;
};

TEST_F(BtrfsSnapshotProviderTest, ASnapshotKeepsTheOldContentUntilItIsDeleted) {
  std::ofstream(volume_->Native("data/f.txt")) << "old";
  std::string id;
  ASSERT_EQ(provider_.Create("B:\\", id), 0);
  std::ofstream(volume_->Native("data/f.txt"), std::ios::trunc) << "new";

  const std::string folder = provider_.SnapshotFolder(id);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(btrfstest::ReadNative(folder + "/f.txt"), "old");
  // The volume can only be made as root, whom mode bits do not stop from writing; the refusal
  // comes from the read-only subvolume.
  EXPECT_NE(::access((folder + "/f.txt").c_str(), W_OK), 0) << "the snapshot is read-only";
  struct stat st {};
  ASSERT_EQ(::stat(volume_->Native(TBtrfsSnapshotProvider::kSnapshotFolderName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);

  provider_.Delete(id);
  EXPECT_FALSE(std::filesystem::exists(id));
  EXPECT_EQ(provider_.SnapshotFolder(id), "");
  EXPECT_EQ(btrfstest::ReadNative(volume_->Native("data/f.txt")), "new");
}

TEST_F(BtrfsSnapshotProviderTest, VolumesItCannotSnapshotAnswerNotSupportedOrNotFound) {
  std::string id;
  EXPECT_EQ(provider_.Create("N:\\", id), 4) << "not btrfs";
  // Refused by its shape, before any drive lookup: a drive root has exactly three characters.
  EXPECT_EQ(provider_.Create("\\\\srv\\share\\", id), 4) << "shares are not ours";
  EXPECT_EQ(provider_.Create("Q:\\", id), 3) << "no such drive";
  // Create clears the id before its first check, so a failed call leaves none behind.
  EXPECT_EQ(id, "");
}


// At a start only the provider's own leftovers go: read-only subvolumes in
// its snapshot folder, named after a process that no longer runs (or this
// one, which made none it does not hold). Whatever else is there stays, and
// a link is never followed.
TEST_F(BtrfsSnapshotProviderTest, OnlyTheLeftoversOfAProcessThatEndedAreDeleted) {
  namespace fs = std::filesystem;
  std::ofstream(volume_->Native("data/f.txt")) << "kept";
  std::string held;
  // This call also makes the snapshot folder, with the owner and mode that DeleteLeftovers insists
  // on, for the snapshots added by hand below.
  ASSERT_EQ(provider_.Create("B:\\", held), 0);
  const std::string folder = volume_->Native(TBtrfsSnapshotProvider::kSnapshotFolderName);
  // Snapshots made through the shell are unknown to the provider's map, just like those of an
  // earlier run.
  const auto snapshot = [this, &folder](const std::string& name, bool read_only) {
    return std::system(("btrfs subvolume snapshot " + std::string(read_only ? "-r " : "") + volume_->Native("") +
                        " " + folder + "/" + name + " >/dev/null")
                           .c_str()) == 0;
  };
  // 0x3FFFFFFF is 1073741823, and the numbers just below it used further on are out of range for a
  // pid too. Those entries pass the check for an ended process, so only their kind can save them.
  const std::string dead = "copy-" + std::to_string(0x3FFFFFFF) + "-1-1";  // beyond any pid
  const std::string mine = "copy-" + std::to_string(::getpid()) + "-1-1";
  ASSERT_TRUE(snapshot(dead, true));
  ASSERT_TRUE(snapshot(mine, true));
  ASSERT_TRUE(snapshot("copy-1-1-1", true)) << "pid 1 runs";
  ASSERT_TRUE(snapshot("copy-1073741822-1-1", false)) << "a writable subvolume";
  ASSERT_TRUE(snapshot("other-1073741822-1-1", true)) << "not a name the provider gives";
  // A plain folder shares the device of the snapshot folder, while a subvolume has one of its own.
  fs::create_directory(folder + "/copy-1073741821-1-1");
  fs::create_directory_symlink(volume_->Native("data"), folder + "/copy-1073741820-1-1");

  std::vector<std::string> deleted;
  for (const auto& leftover : provider_.DeleteLeftovers("B:\\")) {
    EXPECT_EQ(leftover.error, "") << leftover.id;
    deleted.push_back(fs::path(leftover.id).filename().string());
  }
  // Leftovers come in the order the directory is read, which is not defined, so both lists are
  // sorted before comparing.
  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> expected{dead, mine};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deleted, expected);
  for (const std::string& name : expected) EXPECT_FALSE(fs::exists(folder + "/" + name)) << name;
  for (const char* kept : {"copy-1-1-1", "copy-1073741822-1-1", "other-1073741822-1-1", "copy-1073741821-1-1"})
    EXPECT_TRUE(fs::exists(folder + "/" + kept)) << kept;
  // Asks about the link itself, since exists would follow it to its target.
  EXPECT_TRUE(fs::is_symlink(folder + "/copy-1073741820-1-1"));
  EXPECT_EQ(btrfstest::ReadNative(volume_->Native("data/f.txt")), "kept") << "nothing through the link";
  EXPECT_FALSE(provider_.SnapshotFolder(held).empty()) << "the snapshot it holds stays";
  EXPECT_TRUE(provider_.DeleteLeftovers("N:\\").empty()) << "not btrfs";
  provider_.Delete(held);
}

}  // namespace
}  // namespace twp::platform::win
