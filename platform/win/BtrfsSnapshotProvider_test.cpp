#include "platform/win/BtrfsSnapshotProvider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/win/BtrfsTestVolume.h"
#include "platform/win/PathMapper.h"

namespace twp::platform::win {
namespace {

class BtrfsSnapshotProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    volume_ = std::make_unique<btrfstest::BtrfsTestVolume>();
    if (!volume_->ok()) GTEST_SKIP() << "no btrfs file system can be made here: " << volume_->problem();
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
  EXPECT_EQ(provider_.Create("\\\\srv\\share\\", id), 4) << "shares are not ours";
  EXPECT_EQ(provider_.Create("Q:\\", id), 3) << "no such drive";
  EXPECT_EQ(id, "");
}

}  // namespace
}  // namespace twp::platform::win
