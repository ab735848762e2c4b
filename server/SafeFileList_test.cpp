// The pending safe-copy list as "uploadstart" fills it and "delete", "rename"
// and the server's end empty it: a name is listed only once the service has
// made the file, and a leftover is deleted only while its path still leads to
// that very file through folders alone, with the rights of whoever made it.
#include "server/SafeFileList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TestFolder_test.h"
#include "platform/win/Identity.h"
#include "server/AppServer_fixture_test.h"
#include "server/FuncInterface.h"

namespace twp {
namespace {

namespace fs = std::filesystem;
namespace win = platform::win;

bool Listed(const std::string& name) {
  const auto names = PendingSafeFiles();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A name as the log shows it: backslashes and quotes escaped.
std::string Escaped(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

class SafeFileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is the process's: an earlier test may have freed it with a
    // server, or left names on it.
    ReopenSafeFilesForTesting();
    DeleteSafeFiles(false);
    ::chmod(folder_.Path().c_str(), 0755);
  }
  void TearDown() override { DeleteSafeFiles(false); }

  std::string Native(const std::string& name) const { return folder_.Path() + "/" + name; }
  std::string Win(const std::string& name) const {
    std::string windows = "\\\\?\\C:" + Native(name);
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
  }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(Native(name).c_str(), &st) == 0;
  }
  void Write(const std::string& name, const std::string& text = "safe copy") {
    std::ofstream(Native(name)) << text;
  }
  // "uploadstart" with a safe copy, as the calling thread's identity.
  void Start(const std::string& name) {
    platform::rtc::TRtcValue answer;
    functions_.UploadStart(Win(name), true, EDM_None, "", "", ESC_Never, 0, answer);
  }
  // Deletes the leftovers, collecting what is logged.
  std::vector<std::string> Sweep() {
    std::vector<std::string> logged;
    DeleteSafeFiles(false, [&](const std::string& text, std::uint32_t type) {
      EXPECT_EQ(type, kLogWarning);
      logged.push_back(text);
    });
    return logged;
  }

  testing::TTestFolder folder_{"twp-safe-"};
  TAppSrvFunctions functions_;
};

TEST_F(SafeFileListTest, OneRemovalTakesEveryEntryOfTheNameInItsExactCase) {
  Start("ä.tmp");
  Start("ä.tmp");
  Start("Ä.tmp");
  EXPECT_EQ(PendingSafeFiles(), (std::vector<std::string>{Win("ä.tmp"), Win("ä.tmp"), Win("Ä.tmp")}));
  EXPECT_TRUE(RemoveSafeFile(Win("ä.tmp")));
  EXPECT_FALSE(Listed(Win("ä.tmp")));
  EXPECT_TRUE(Listed(Win("Ä.tmp"))) << "another letter case is another name";
  EXPECT_TRUE(RemoveSafeFile(Win("nothing listed"))) << "removing what is not listed is no failure";
}

TEST_F(SafeFileListTest, DeleteAndRenameTakeTheirSafeCopyOffTheList) {
  for (const char* name : {"deleted.tmp", "renamed.tmp", "pending.tmp"}) Start(name);

  platform::rtc::TRtcValue answer;
  functions_.Delete(Win("deleted.tmp"), answer);
  EXPECT_TRUE(answer.isNull());
  EXPECT_FALSE(Listed(Win("deleted.tmp")));
  functions_.Rename(Win("renamed.tmp"), Win("final.txt"), answer);
  EXPECT_TRUE(answer.isNull());
  EXPECT_FALSE(Listed(Win("renamed.tmp")));
  EXPECT_FALSE(Listed(Win("final.txt")));

  // A failed rename leaves the list alone.
  functions_.Rename(Win("missing.tmp"), Win("x"), answer);
  EXPECT_EQ(answer.isType(), platform::rtc::TRtcValueTypes::rtc_Exception);
  EXPECT_TRUE(Listed(Win("pending.tmp")));

  // What is still listed goes at the end; the finished file stays.
  EXPECT_EQ(Sweep(), std::vector<std::string>{});
  EXPECT_FALSE(Exists("pending.tmp"));
  EXPECT_TRUE(Exists("final.txt"));
  EXPECT_TRUE(PendingSafeFiles().empty());
  Start("later");
  EXPECT_TRUE(Listed(Win("later"))) << "emptied, not freed";
}

TEST_F(SafeFileListTest, AFreedListListsNothingAndALateSweepDoesNothing) {
  Start("a");
  Write("b");
  DeleteSafeFiles(true);
  EXPECT_FALSE(Exists("a"));
  Start("b");
  EXPECT_TRUE(PendingSafeFiles().empty()) << "nothing is listed after the list was freed";
  EXPECT_FALSE(RemoveSafeFile(Win("b")));
  DeleteSafeFiles(true);
  EXPECT_TRUE(Exists("b"));
}

// Whatever stands at a leftover's place by the end, only the file the upload
// made is deleted, and never through a link.
TEST_F(SafeFileListTest, ALeftoverIsDeletedOnlyWhereItWasMadeAndNeverThroughALink) {
  struct Case {
    const char* why;
    void (*change)(const std::string& dir);  // run on the folder "d" holding the safe copy "d/x"
    const char* outcome;                     // the leftover, or what took its name, by the end
    bool deleted;                            // the sweep deletes it; else it is kept
    bool logged;
  };
  const Case cases[] = {
      {"untouched: deleted", [](const std::string&) {}, "d/x", true, false},
      {"renamed away: nothing to delete",
       [](const std::string& d) { fs::rename(d + "/x", d + "/moved"); }, "d/moved", false, false},
      {"the folder swapped for a link to another folder with the same name in it",
       [](const std::string& d) {
         fs::rename(d, d + ".old");
         fs::create_directory_symlink(d + "-victim", d);
       },
       "d.old/x", false, true},
      {"another file put at the name",
       [](const std::string& d) {
         fs::remove(d + "/x");
         std::ofstream(d + "/x") << "someone else's";
       },
       "d/x", false, true},
      {"the name made a link to another file",
       [](const std::string& d) {
         fs::remove(d + "/x");
         fs::create_symlink(d + "-victim/x", d + "/x");
       },
       "d/x", false, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(Native("d"));
    fs::remove_all(Native("d.old"));
    fs::remove_all(Native("d-victim"));
    fs::create_directory(Native("d"));
    fs::create_directory(Native("d-victim"));
    Write("d-victim/x", "victim");
    Start("d/x");
    ASSERT_TRUE(Listed(Win("d/x"))) << c.why;
    c.change(Native("d"));
    const std::vector<std::string> logged = Sweep();
    EXPECT_EQ(Exists(c.outcome), !c.deleted) << c.why << ": " << c.outcome;
    EXPECT_TRUE(Exists("d-victim/x")) << c.why;
    ASSERT_EQ(logged.size(), c.logged ? 1u : 0u) << c.why;
    if (c.logged) {
      EXPECT_EQ(logged[0], "A safe copy of an unfinished upload is kept: \"" + Escaped(Win("d/x")) +
                               "\" because its path now passes a link or leads to another file")
          << c.why;
    }
  }
}

// Impersonating a user who may not write the folder: a safe copy that cannot
// be made is never listed, and one that could only be emptied is not deleted
// with the service's rights.
TEST_F(SafeFileListTest, AUserGetsNoFileDeletedThatTheUserMayNotDelete) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  testing::TTestUser user("safe", "Safe-pass-1");
  win::TIdentity identity;
  ASSERT_TRUE(win::LookupIdentity(user.Name(), identity));
  Write("locked", "root's");
  ::chmod(Native("locked").c_str(), 0644);
  Write("writable", "root's too");
  ::chmod(Native("writable").c_str(), 0666);

  {
    const win::TImpersonation as_user(identity);
    ASSERT_TRUE(as_user.Active());
    platform::rtc::TRtcValue answer;
    try {
      functions_.UploadStart(Win("locked"), true, EDM_None, "", "", ESC_Never, 0, answer);
      ADD_FAILURE() << "a file the user may not write was emptied";
    } catch (const platform::rtl::EFCreateError& e) {
      EXPECT_EQ(e.Message(), "Cannot create file \"" + Win("locked") + "\". Access is denied");
    }
    EXPECT_FALSE(Listed(Win("locked"))) << "never made, never listed";
    functions_.UploadStart(Win("writable"), true, EDM_None, "", "", ESC_Never, 0, answer);
    EXPECT_TRUE(answer.isNull());
    EXPECT_TRUE(Listed(Win("writable")));
  }

  const std::vector<std::string> logged = Sweep();
  EXPECT_TRUE(Exists("locked"));
  EXPECT_TRUE(Exists("writable")) << "the user may empty it, not delete it";
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("because \"" + user.Name() + "\", who made it, cannot delete it: Access is denied"),
            std::string::npos)
      << logged[0];
}

}  // namespace
}  // namespace twp
