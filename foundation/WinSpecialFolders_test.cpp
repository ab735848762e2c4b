/*
 * Runs GetSpecialFolder against a temporary tree, with the environment and drive map pointed at
 * it, so that expected names can be worked out from the root and the user's home. Environment and
 * drive map belong to the whole process, so the fixture sets them before each test and resets them
 * after it. The tests cover the mapping itself, another user's view, creation, and a drive map
 * that leaves folders out.
 */
#include "foundation/WinSpecialFolders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/FsTestSupport.h"
#include "platform/win/PathMapper.h"

namespace twp {
namespace {

namespace win = platform::win;

// The expected form ends in a backslash, as GetSpecialFolder's non-empty results do.
std::string OnC(const std::string& native) { return fstest::WindowsNameOnC(native) + "\\"; }

std::string HomeOf(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_dir : "";
}

// A state folder, XDG folders with a user-dirs.dirs of their own, and C:
// mapped to the root so every folder has a Windows name.
class SpecialFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/twp-sf-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/config");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test reads it. Music has no entry, which leaves its default to be tested.
    std::ofstream(root_ + "/config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
        << "XDG_DOCUMENTS_DIR=\"$HOME/Docs Here\"\n"
        << "XDG_DOWNLOAD_DIR=\"" << root_ << "/dl\"\n";
    ::setenv("TIDEWELLPERCH_HOME", (root_ + "/state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ASSERT_TRUE(win::SetDriveMap("C=/"));
  }
  void TearDown() override {
    ::unsetenv("TIDEWELLPERCH_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    win::SetDriveMap("");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// Some rows give raw numbers: 0x02 equals CSIDL_PROGRAMS, while 0xF01A and 0x7FFF are in neither
// enum.
TEST_F(SpecialFolders, OneTableFromIdToLinuxFolder) {
  const std::string home = HomeOf(::geteuid());
  struct Case {
    int id;
    std::string folder;
    const char* why;
  } const kCases[] = {
      {CSIDL_PERSONAL, OnC(home + "/Docs Here"), "XDG user folder from user-dirs.dirs"},
      {SF_FOLDERID_Documents, OnC(home + "/Docs Here"), "the known folder is the same folder"},
      {SF_FOLDERID_Downloads, OnC(root_ + "/dl"), "an absolute XDG user folder"},
      {CSIDL_MYMUSIC, OnC(home + "/Music"), "XDG default when not configured"},
      {CSIDL_PROFILE, OnC(home), "the home folder"},
      {CSIDL_LOCAL_APPDATA, OnC(root_ + "/data"), "XDG data home"},
      {CSIDL_APPDATA, OnC(root_ + "/config"), "XDG config home"},
      {SF_LOCAL_APPDATA_PROFILES_BACKUP, OnC(root_ + "/data/Profiles Backup"), "subfolder of app data"},
      {SF_ROAMING_APPDATA_PROFILES_BACKUP, OnC(root_ + "/config/Profiles Backup"), ""},
      {CSIDL_INTERNET_CACHE, OnC(home + "/.cache"), "XDG cache default"},
      {CSIDL_COMMON_DOCUMENTS, OnC(root_ + "/state/public/Documents"), "public folders under the state folder"},
      {SF_FOLDERID_PublicMusic, OnC(root_ + "/state/public/Music"), ""},
      {CSIDL_COMMON_APPDATA, OnC(root_ + "/state/programdata"), ""},
      {SF_FOLDERID_PublicDownloads, OnC(root_ + "/state/data"), "the state folder's data folder"},
      {CSIDL_WINDOWS, "", "only Windows has it"},
      {CSIDL_PROGRAM_FILES, "", "only Windows has it"},
      {0x02, "", "start menu programs"},
      {0xF01A, "", "an identifier without an entry"},
      {0x7FFF, "", "not a shell folder"},
  };
  for (const Case& c : kCases) EXPECT_EQ(GetSpecialFolder(c.id, false), c.folder) << c.id << " " << c.why;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/state/public")) << "nothing made without aCreate";
}

TEST_F(SpecialFolders, AnotherUserGetsHisOwnFoldersWithoutOurEnvironment) {
  const std::string home = HomeOf(65534);
  ASSERT_FALSE(home.empty());
  fstest::AsNobody([&] {
    // The fixture's user-dirs.dirs and XDG_DATA_HOME are still in place here, yet the defaults
    // below this user's home must come back.
    EXPECT_EQ(GetSpecialFolder(CSIDL_PERSONAL, false), OnC(home + "/Documents"));
    EXPECT_EQ(GetSpecialFolder(CSIDL_LOCAL_APPDATA, false), OnC(home + "/.local/share"));
    // Common folders do not depend on the user, so the result matches the first test's.
    EXPECT_EQ(GetSpecialFolder(CSIDL_COMMON_DOCUMENTS, false), OnC(root_ + "/state/public/Documents"));
  });
}

TEST_F(SpecialFolders, CreateMakesTheMissingFolder) {
  EXPECT_EQ(GetSpecialFolder(CSIDL_COMMON_PICTURES, true), OnC(root_ + "/state/public/Pictures"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/state/public/Pictures"));
}

TEST_F(SpecialFolders, AFolderNoDriveHoldsIsEmpty) {
  // Only the state folder now has a drive, so state/public/Music becomes a name on T:, while the
  // home and root_/data lie outside it and have none.
  ASSERT_TRUE(win::SetDriveMap("T=" + root_ + "/state"));
  EXPECT_EQ(GetSpecialFolder(CSIDL_COMMON_MUSIC, false), "T:\\public\\Music\\");
  EXPECT_EQ(GetSpecialFolder(CSIDL_PROFILE, false), "");
  EXPECT_EQ(GetSpecialFolder(CSIDL_LOCAL_APPDATA, false), "")
      << "neither app data nor the program's folder has a Windows name";
}

}  // namespace
}  // namespace twp
