/*
 * Each test points the state folder at a fresh folder below /tmp through TIDEWELLPERCH_HOME and
 * then checks the paths, the modes of folders made on demand, and which existing entries are
 * refused. The fixture changes the environment and the umask, which belong to the whole process,
 * and puts both right after each test. Tests that plant a bad entry first make the state folder,
 * then place the entry where the service would put its own.
 */
#include "platform/win/StateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/WinError.h"

namespace twp::platform::win {
namespace {

class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/twp-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    home_ = base_ + "/home/state";  // parents missing on purpose
    ::setenv("TIDEWELLPERCH_HOME", (home_ + "/").c_str(), 1);
    old_umask_ = ::umask(0);  // modes must not depend on the umask
  }
  void TearDown() override {
    ::umask(old_umask_);
    ::unsetenv("TIDEWELLPERCH_HOME");
    std::system(("rm -rf " + base_).c_str());
  }
  // Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
  // matches none of the expected modes.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string base_, home_;
  mode_t old_umask_ = 0;
};

TEST_F(StateFolderTest, FoldersComeFromTheEnvironment) {
  // SetUp sets the variable with a trailing slash, so equality with home_ also shows that the
  // slash is dropped.
  EXPECT_EQ(StateFolderPath(), home_);
  EXPECT_EQ(RegistryFolderPath(), home_ + "/registry");
  EXPECT_EQ(TempFolderPath(), home_ + "/tmp");
  EXPECT_EQ(DataFolderPath(), home_ + "/data");
  ::unsetenv("TIDEWELLPERCH_HOME");
  // No restart or reset is needed between the two answers, because the variable is read at each
  // call.
  EXPECT_EQ(StateFolderPath(), "/var/lib/tidewellperch");
}

TEST_F(StateFolderTest, FoldersAreCreatedWithSafeModes) {
  std::string problem;
  ASSERT_TRUE(EnsureRegistryFolder(&problem)) << problem;
  ASSERT_TRUE(EnsureTempFolder(&problem)) << problem;
  ASSERT_TRUE(EnsureDataFolder(&problem)) << problem;
  EXPECT_EQ(Mode(home_), 0755u);
  EXPECT_EQ(Mode(RegistryFolderPath()), 0700u);
  EXPECT_EQ(Mode(TempFolderPath()), 0700u);
  EXPECT_EQ(Mode(DataFolderPath()), 0755u);
  EXPECT_TRUE(EnsureRegistryFolder()) << "an existing safe folder is accepted";
}

TEST_F(StateFolderTest, UnsafeFoldersAreRefused) {
  // The cases below use plain mkdir and symlink, which make one level only, so the parent has to
  // exist first.
  ASSERT_TRUE(EnsureStateFolder());
  struct Case {
    const char* why;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"others can write it", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0777); }},
      {"group can write it", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0770); }},
      {"owned by another user", [](const std::string& p) { ::mkdir(p.c_str(), 0700); (void)::chown(p.c_str(), 65534, 65534); }},
      {"a link, not a folder", [](const std::string& p) { (void)::symlink("/tmp", p.c_str()); }},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left. Otherwise mkdir or symlink would fail on the existing
    // name and the old entry would be tested again. For a link, rm removes the link and not /tmp.
    std::system(("rm -rf " + RegistryFolderPath()).c_str());
    c.make(RegistryFolderPath());
    std::string problem;
    EXPECT_FALSE(EnsureRegistryFolder(&problem)) << c.why;
    EXPECT_FALSE(problem.empty()) << c.why;
  }
}

TEST_F(StateFolderTest, OnlyTheDataFolderMayBeALink) {
  ASSERT_TRUE(EnsureStateFolder());
  const std::string disk = base_ + "/bigdisk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(disk.c_str(), DataFolderPath().c_str()), 0);
  EXPECT_TRUE(EnsureDataFolder()) << "the shared data folder may live on another disk";
  ASSERT_EQ(::symlink(disk.c_str(), TempFolderPath().c_str()), 0);
  EXPECT_FALSE(EnsureTempFolder()) << "the private folders may not";
}

TEST_F(StateFolderTest, RelativeHomeIsRefused) {
  ::setenv("TIDEWELLPERCH_HOME", "relative/state", 1);
  EXPECT_FALSE(EnsureStateFolder());
  // The last error is kept per thread, so it is read on the thread that made the failing call.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
}

}  // namespace
}  // namespace twp::platform::win
