// The pending safe-copy list, alone and as "delete" and "rename" keep it: a
// safe copy deleted or moved by a client is never deleted again at the end.
#include "server/SafeFileList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/rtl/TestFolder_test.h"
#include "server/FuncInterface.h"

namespace twp {
namespace {

bool Listed(const std::string& name) {
  const auto names = PendingSafeFiles();
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SafeFileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list lives as long as the process or the first server: a test
    // program that destroyed a server before has none left.
    if (!AddSafeFile("probe")) GTEST_SKIP() << "a server of this process has freed the list already";
    RemoveSafeFile("probe");
  }

  // A new file of the test folder: its native path and its long Windows name.
  std::string Make(const std::string& name) {
    std::ofstream(folder_.Path() + "/" + name) << "safe copy";
    return Win(name);
  }
  std::string Win(const std::string& name) const {
    std::string windows = "\\\\?\\C:" + folder_.Path() + "/" + name;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(folder_.Path() + "/" + name); }

  testing::TTestFolder folder_{"twp-safe-"};
  TAppSrvFunctions functions_;
};

TEST_F(SafeFileListTest, OneRemovalTakesEveryEntryOfTheNameInItsExactCase) {
  const std::string a = Win("ä.tmp");
  EXPECT_TRUE(AddSafeFile(a));
  EXPECT_TRUE(AddSafeFile(a));
  EXPECT_TRUE(AddSafeFile(Win("Ä.tmp")));
  EXPECT_TRUE(RemoveSafeFile(a));
  EXPECT_FALSE(Listed(a));
  EXPECT_TRUE(Listed(Win("Ä.tmp"))) << "another letter case is another name";
  EXPECT_TRUE(RemoveSafeFile(Win("nothing listed"))) << "removing what is not listed is no failure";
  RemoveSafeFile(Win("Ä.tmp"));
}

TEST_F(SafeFileListTest, DeleteAndRenameTakeTheirSafeCopyOffTheList) {
  const std::string deleted = Make("deleted.tmp");
  const std::string renamed = Make("renamed.tmp");
  const std::string pending = Make("pending.tmp");
  for (const auto& name : {deleted, renamed, pending}) ASSERT_TRUE(AddSafeFile(name));

  platform::rtc::TRtcValue answer;
  functions_.Delete(deleted, answer);
  EXPECT_TRUE(answer.isNull());
  EXPECT_FALSE(Listed(deleted));
  functions_.Rename(renamed, Win("final.txt"), answer);
  EXPECT_TRUE(answer.isNull());
  EXPECT_FALSE(Listed(renamed));
  EXPECT_FALSE(Listed(Win("final.txt")));

  // A failed rename leaves the list alone.
  functions_.Rename(Win("missing.tmp"), Win("x"), answer);
  EXPECT_EQ(answer.isType(), platform::rtc::TRtcValueTypes::rtc_Exception);
  EXPECT_TRUE(Listed(pending));

  // What is still listed goes at the end; the finished file stays.
  DeleteSafeFiles(false);
  EXPECT_FALSE(Exists("pending.tmp"));
  EXPECT_TRUE(Exists("final.txt"));
  EXPECT_TRUE(PendingSafeFiles().empty());
  EXPECT_TRUE(AddSafeFile(Win("later"))) << "emptied, not freed";
  RemoveSafeFile(Win("later"));
}

}  // namespace
}  // namespace twp
