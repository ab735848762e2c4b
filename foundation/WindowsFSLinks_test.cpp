/*
 * Checks how TWindowsFS reads, creates and deletes links and junctions, resolves real paths and
 * recognises placeholders. The links are native symbolic links on a scratch drive, made either
 * directly or through CreateJunctionPoint, and lstat shows what really lies on disk afterwards.
 * Failures passed to Recorder() add up in errs and msgs over a whole test. The share map is state
 * outside the fixture, so the destructor resets it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/FsTestSupport.h"
#include "foundation/WindowsFS.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileTypes.h"
#include "platform/win/WinFiles.h"

namespace twp {
namespace {

namespace win = platform::win;

class WindowsFSLinksTest : public ::testing::Test {
 protected:
  // The share map is set through a free function and outlasts the fixture. Left filled, it would
  // keep a share mapped onto this test's scratch folder while the next test runs.
  ~WindowsFSLinksTest() override { win::SetShareMap(""); }
  TWinFileErrCallback Recorder() {
    return [this](const void*, DWORD err, const std::string&, const std::string& m1,
                  const std::string&) {
      errs.push_back(err);
      msgs.push_back(m1);
    };
  }
  // lstat looks at the entry itself, so a link whose target is gone still counts, and a missing
  // entry gives false.
  bool IsLink(const std::string& rel) const {
    struct stat st {};
    return ::lstat(drive.Native(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  // A link to a folder gives false here, which lets the junction tests tell a real folder from a
  // link.
  bool IsFolder(const std::string& rel) const {
    struct stat st {};
    return ::lstat(drive.Native(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  fstest::ScratchDrive drive;
  std::vector<DWORD> errs;
  std::vector<std::string> msgs;
};

TEST_F(WindowsFSLinksTest, WhereJunctionPointNamesTargetsInWindowsForm) {
  drive.MakeDir("data");
  drive.MakeDir("base");
  drive.MakeDir("shared");
  // Maps the share onto a native folder so that a link to that folder has a share name to be
  // reported under.
  ASSERT_TRUE(win::SetShareMap("srv\\share=" + drive.Native("shared")));
  drive.Symlink(drive.Native("data"), "abs");
  // A relative target counts from the folder holding the link: from base, "../data" leads to data
  // at the drive's root.
  drive.Symlink("../data", "base/rel");
  drive.Symlink(drive.Native("shared"), "unc");
  drive.Symlink(drive.Native(), "root");
  struct Case {
    std::string dir, target;
    const char* why;
  };
  const Case cases[] = {
      {drive.Win("abs"), drive.Win("data\\"), "absolute target, trailing backslash added"},
      {drive.Long("abs\\"), drive.Win("data\\"), "long form with a trailing backslash"},
      {drive.Win("base\\rel"), drive.Win("data\\"), "relative target made absolute"},
      {drive.Win("unc"), "\\\\?\\UNC\\srv\\share\\", "a share in long form"},
      {drive.Win("root"), drive.Win(), "the drive root keeps one backslash"},
  };
  for (const Case& c : cases) {
    // Filled beforehand, because a successful call has to clear the message of an earlier failure.
    std::string err_msg = "stale";
    EXPECT_EQ(TWindowsFS::WhereJunctionPoint(c.dir, err_msg, Recorder()), c.target) << c.why;
    EXPECT_EQ(err_msg, "") << c.why;
  }
  EXPECT_TRUE(errs.empty());

  TWinFSLinkType kind = EWFSLT_None;
  // Two readers, two answers for one link: WhereJunctionPoint gave the full path of data above,
  // while this one keeps the stored relative target and adds the backslash.
  EXPECT_EQ(TWindowsFS::WhereJunctionPointDir(drive.Win("base\\rel"), kind), "..\\data\\");
  EXPECT_EQ(kind, EWFSLT_RelativeSym) << "the enumeration's reader keeps it relative";
  EXPECT_EQ(TWindowsFS::WhereJunctionPointDir(drive.Win("unc"), kind), "\\\\?\\UNC\\srv\\share\\");
  EXPECT_EQ(kind, EWFSLT_AbsoluteSym);
}

TEST_F(WindowsFSLinksTest, WhereJunctionPointFailures) {
  drive.MakeDir("plain");
  drive.MakeDir("deep");
  drive.MakeDir("deep/er");
  drive.Symlink("/proc", "outside");
  // The link sits two levels deep. Two steps up reach the drive's root and the third leaves it, so
  // no Windows name exists for the target.
  drive.Symlink("../../..", "deep/er/climbs");
  std::string err_msg;

  // Not a link: an expected answer, not reported.
  EXPECT_EQ(TWindowsFS::WhereJunctionPoint(drive.Win("plain"), err_msg, Recorder()), "");
  // The message is filled in even though the callback stays silent; callers without a callback can
  // still see why the answer is empty.
  EXPECT_EQ(err_msg, "DeviceIoControl: The file or directory is not a reparse point");
  EXPECT_TRUE(errs.empty());

  EXPECT_EQ(TWindowsFS::WhereJunctionPoint(drive.Win("missing"), err_msg, Recorder()), "");
  EXPECT_EQ(err_msg, "CreateFile: The system cannot find the file specified");
  ASSERT_EQ(errs.size(), 1u);

  // Targets no drive holds give no name at all, never a made-up one.
  for (const char* rel : {"outside", "deep\\er\\climbs"}) {
    EXPECT_EQ(TWindowsFS::WhereJunctionPoint(drive.Win(rel), err_msg, Recorder()), "") << rel;
    // The prefix shows which step failed: opening the link itself works, and reading its target
    // does not.
    EXPECT_EQ(err_msg.rfind("DeviceIoControl: ", 0), 0u) << err_msg;
    EXPECT_EQ(errs.back(), DWORD{win::ERROR_INVALID_REPARSE_DATA});
  }
  // Starts at another value so that EWFSLT_None must have been written by the failed read.
  TWinFSLinkType kind = EWFSLT_Unknown;
  EXPECT_EQ(TWindowsFS::WhereJunctionPointDir(drive.Win("outside"), kind), "");
  EXPECT_EQ(kind, EWFSLT_None);
}

TEST_F(WindowsFSLinksTest, CreateAndDeleteJunctionPoint) {
  drive.MakeDir("data");
  drive.WriteFile("data/f", "payload");
  drive.MakeDir("j");
  // The trailing backslash is cut off before the target is stored; WhereJunctionPoint puts one
  // back when it reads the junction.
  ASSERT_EQ(TWindowsFS::CreateJunctionPoint(drive.Win("j"), drive.Win("data\\"), nullptr), 0u);
  EXPECT_TRUE(IsLink("j"));
  EXPECT_EQ(drive.Read("j/f"), "payload");
  std::string err_msg;
  EXPECT_EQ(TWindowsFS::WhereJunctionPoint(drive.Win("j"), err_msg, nullptr), drive.Win("data\\"));

  // Deleting the junction leaves an empty folder; the target keeps its files.
  ASSERT_EQ(TWindowsFS::DeleteJunctionPoint(drive.Win("j"), nullptr), 0u);
  EXPECT_TRUE(IsFolder("j"));
  EXPECT_FALSE(drive.Exists("j/f"));
  EXPECT_EQ(drive.Read("data/f"), "payload");
  // The name is a plain folder by now, so it opens normally and the deletion itself is what fails.
  EXPECT_EQ(TWindowsFS::DeleteJunctionPoint(drive.Win("j"), Recorder()),
            DWORD{win::ERROR_NOT_A_REPARSE_POINT});
}

TEST_F(WindowsFSLinksTest, CreateJunctionPointRefusals) {
  drive.MakeDir("data");
  drive.MakeDir("full");
  drive.WriteFile("full/f", "x");
  drive.MakeDir("empty");
  drive.WriteFile("file", "x");
  drive.Symlink(drive.Native("file"), "filelink");
  struct Case {
    std::string dir, target;
    DWORD result;
    const char* why;
  };
  const Case cases[] = {
      {drive.Win("full"), drive.Win("data"), win::ERROR_DIR_NOT_EMPTY, "only an empty folder"},
      {drive.Win("missing"), drive.Win("data"), win::ERROR_FILE_NOT_FOUND, "a missing folder"},
      {drive.Win(), drive.Win("data"), win::ERROR_ACCESS_DENIED, "never a drive root"},
      {drive.Win("empty"), "Q:\\data", win::ERROR_PATH_NOT_FOUND, "a target on no drive"},
      {drive.Win("empty"), "T:\\" + std::string(8200, 'x'), win::ERROR_FILENAME_EXCED_RANGE,
       "a target too long for the reparse buffer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TWindowsFS::CreateJunctionPoint(c.dir, c.target, Recorder()), c.result) << c.why;
  }
  EXPECT_EQ(errs.size(), std::size(cases)) << "every failure is reported";
  EXPECT_EQ(drive.Read("full/f"), "x");
  // Two of the refusals above were aimed at this folder; it must come out of them as a folder, not
  // as a half-made link.
  EXPECT_TRUE(IsFolder("empty"));
  EXPECT_EQ(TWindowsFS::DeleteJunctionPoint(drive.Win("filelink"), nullptr),
            DWORD{win::ERROR_REPARSE_TAG_MISMATCH}) << "a file link is no junction";
  EXPECT_TRUE(IsLink("filelink"));
}

TEST_F(WindowsFSLinksTest, BackwardCompatibilityJunctionPoints) {
  // Mode 0700 lets the owner alone list the folder, which is what the AsNobody call below relies
  // on.
  drive.MakeDir("data", 0700);
  drive.MakeDir("plain");
  drive.Symlink(drive.Native("data"), "link");
  drive.Symlink(drive.Native("gone"), "dangling");
  // 0xFFFFFFFF is INVALID_FILE_ATTRIBUTES and makes the call fetch the attributes itself.
  EXPECT_FALSE(TWindowsFS::IsBackwardCompatibilityJunctionPoint(drive.Win("plain"), 0xFFFFFFFF));
  EXPECT_FALSE(TWindowsFS::IsBackwardCompatibilityJunctionPoint(drive.Win("dangling"), 0x10))
      << "the attributes given decide: no reparse bit, no link";
  // Now the link's own attributes are read and show the reparse bit. Its target cannot be listed,
  // and that is what makes the answer true.
  EXPECT_TRUE(TWindowsFS::IsBackwardCompatibilityJunctionPoint(drive.Win("dangling"), 0xFFFFFFFF));
  // The process decides, not a thread acting for a client that may not read.
  bool answer = true;
  // Run as a user who may not list data. The answer would be true if that user's rights were
  // asked, so false shows that the process's rights count.
  fstest::AsNobody([&] {
    answer = TWindowsFS::IsBackwardCompatibilityJunctionPoint(drive.Win("link"), 0xFFFFFFFF);
  });
  EXPECT_FALSE(answer);
}

TEST_F(WindowsFSLinksTest, FinalPathOfAHandle) {
  drive.MakeDir("real");
  drive.WriteFile("real/f", "x");
  drive.Symlink(drive.Native("real"), "via");
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the open follows the link and the handle
  // belongs to real\f.
  win::FileHandle handle = win::CreateFileW(drive.Long("via\\f"), win::GENERIC_READ,
                                            win::FILE_SHARE_READ, win::OPEN_EXISTING, 0);
  ASSERT_TRUE(handle);
  DWORD err = 0;
  EXPECT_EQ(TWindowsFS::WhereFileReallyIsEx(handle, err), "\\\\?\\" + drive.Win("real\\f"));
  EXPECT_EQ(TWindowsFS::WhereFileReallyIsEx(drive.Win("via\\f"), false), "\\\\?\\" + drive.Win("real\\f"));
  // Empty means that the real name equals the given one. The same overload also answers empty on
  // failure, so the two cannot be told apart by it.
  EXPECT_EQ(TWindowsFS::WhereFileReallyIsEx(drive.Win("real\\f"), false), "") << "no link on the way";
  win::FileHandle none;
  EXPECT_EQ(TWindowsFS::WhereFileReallyIsEx(none, err), "");
  EXPECT_EQ(err, DWORD{win::ERROR_INVALID_HANDLE});
}

TEST(WindowsFSPlaceholdersTest, OnlyTheTagTestRemains) {
  EXPECT_FALSE(TWindowsFS::CanDetectPlaceHolders());
  EXPECT_FALSE(TWindowsFS::DetectPlaceHolders(true, true));
  // Both conditions are needed: the reparse bit 0x400 and the placeholder tag. The next two lines
  // each take one of them away.
  EXPECT_TRUE(TWindowsFS::IsPlaceHolder(0x400, 0x80000015));
  EXPECT_FALSE(TWindowsFS::IsPlaceHolder(0x20, 0x80000015));
  EXPECT_FALSE(TWindowsFS::IsPlaceHolder(0x400, 0xA000000C));
}

}  // namespace
}  // namespace twp
