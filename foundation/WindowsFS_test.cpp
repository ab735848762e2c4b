/*
 * Checks the file side of TWindowsFS: attribute text, attributes, sizes, existence, folder
 * creation, deletion and the sorting of network errors. Most tests work on a scratch drive whose
 * files are written under native names and then queried under Windows names, so both views must
 * agree. Callbacks from Recorder() fill three parallel lists that the tests read back. Permission
 * cases run just the tested call through AsNobody, and one of them hands a file to another user,
 * which needs root rights.
 */
#include "foundation/WindowsFS.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "foundation/FsTestSupport.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileTypes.h"

namespace twp {
namespace {

TEST(WindowsFSTest, FileAttrToStr) {
  // One call and its exact text. The three switches are passed in this order after the texts for
  // an invalid and an empty value.
  struct Case {
    std::int64_t attrs;
    bool brackets, pad, unknown;
    const char* out;
    const char* why;
  };
  // In the first row 0x21 is 0x20 (archive, A) plus 0x01 (read-only, R). In the row with
  // 0xAB0000040 | 0x4000, bit 0x4000 becomes the letter E and is taken out, which leaves AB0000040
  // as the unknown rest. That rest begins with a space even when no letter precedes it, hence the
  // double opening in the 0x40 row.
  const Case cases[] = {
      {0x21, false, false, false, "RA", "letters of the set bits only"},
      {0x21, false, true, false, "R---A-------------", "padding shows every clear bit"},
      {0x40, true, false, true, "( (Unknown: 40))", "device has no letter"},
      {0x40, false, false, false, "", "unknown bits are silent unless asked"},
      {-5, false, false, false, "bad", "a negative value is invalid"},
      {-1, true, false, false, "(bad)", "invalid is bracketed too"},
      {0xFFFFFFFF, false, false, false, "bad", "the invalid word"},
      {0, true, true, true, "(none)", "the empty set"},
      {0x780, false, false, false, "NTPJ", "walk order runs column by column"},
      {0x5A0000 | 0x8000, false, false, false, "VXapu", "the newer cloud and integrity bits"},
      {0xAB0000040 | 0x4000, false, false, true, "E (Unknown: AB0000040)", "bits above 32 stay in the rest"},
      {0x8, false, false, true, " (Unknown: 8)", "volume label is unknown here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TWindowsFS::FileAttrToStr(c.attrs, "bad", "none", c.brackets, c.pad, c.unknown), c.out)
        << c.why;
  }
}

namespace win = platform::win;

class WindowsFSFilesTest : public ::testing::Test {
 protected:
  // Besides recording, the callback checks that a report carries a caller. It captures the fixture
  // and must not outlive it.
  TWinFileErrCallback Recorder() {
    return [this](const void* caller, DWORD err, const std::string& name, const std::string& m1,
                  const std::string&) {
      EXPECT_NE(caller, nullptr);
      errs.push_back(err);
      names.push_back(name);
      msgs.push_back(m1);
    };
  }
  fstest::ScratchDrive drive;
  // Filled together, so the same index in the three lists belongs to one report.
  std::vector<DWORD> errs;
  std::vector<std::string> names, msgs;
};

TEST_F(WindowsFSFilesTest, AttributeWordRoundTripAndErrors) {
  drive.WriteFile("f", "abc");
  // 0x7 is read-only (1), hidden (2) and system (4) together, so the word is checked to survive
  // bits that Linux permissions alone cannot express.
  EXPECT_EQ(TWindowsFS::SetFileAttr(drive.Win("f"), 0x7, nullptr), 0u);
  EXPECT_EQ(TWindowsFS::GetFileAttr(drive.Win("f"), nullptr), 0x7u);
  EXPECT_EQ(TWindowsFS::TWWideFileGetAttr(drive.Win("f"), nullptr), 0x7);
  // The all-ones word is the Windows mark for invalid attributes. Setting it succeeds without
  // touching the file, as reading 0x7 again shows.
  EXPECT_EQ(TWindowsFS::SetFileAttr(drive.Win("f"), 0xFFFFFFFF, nullptr), 0u) << "no change asked";
  EXPECT_EQ(TWindowsFS::GetFileAttr(drive.Win("f"), nullptr), 0x7u);
  EXPECT_EQ(TWindowsFS::TWWideFileSetAttr(drive.Win("f"), -5, nullptr), 0u);
  // The new word replaces the old one: 0x20 alone is read back, without the former 0x7.
  EXPECT_EQ(TWindowsFS::TWWideFileSetAttr(drive.Win("f"), 0x20, nullptr), 0u);
  EXPECT_EQ(TWindowsFS::GetFileAttr(drive.Win("f"), nullptr), 0x20u);

  // The last error survives a report that changes it.
  auto meddler = [this](const void* c, DWORD e, const std::string& n, const std::string& m1,
                        const std::string& m2) {
    Recorder()(c, e, n, m1, m2);
    // Spoils the last error inside the callback. The checks below pass only if the function sets
    // the error again after reporting.
    win::SetLastError(12345);
  };
  EXPECT_EQ(TWindowsFS::GetFileAttr(drive.Win("missing"), meddler), 0xFFFFFFFFu);
  EXPECT_EQ(win::GetLastError(), DWORD{win::ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(TWindowsFS::SetFileAttr(drive.Win("missing"), 1, meddler), DWORD{win::ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(win::GetLastError(), DWORD{win::ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(TWindowsFS::TWWideFileGetAttr(drive.Win("missing"), nullptr), -1);
  // The two meddler calls account for both entries; the call with a null callback adds none. Code
  // 2 is "file not found".
  EXPECT_EQ(errs, (std::vector<DWORD>{2, 2}));
  EXPECT_EQ(names[0], drive.Win("missing")) << "reports carry the name as passed";
}

TEST_F(WindowsFSFilesTest, Sizes) {
  // 70000 does not fit in 16 bits; a size cut to that width would come out as 4464.
  drive.WriteFile("f", std::string(70000, 'x'));
  EXPECT_EQ(TWindowsFS::GetFileSize(drive.Win("f"), nullptr), 70000);
  EXPECT_EQ(TWindowsFS::GetFileSize(drive.Win("missing"), nullptr), -1);

  // A file in a folder nobody may search: access denied, not a network fault.
  drive.MakeDir("private", 0700);
  drive.WriteFile("private/f", "x");
  // Both flags start as the opposite of what is expected, so a call that left them alone would
  // fail the test.
  bool denied = false, down = true;
  std::int64_t size = 0;
  // Mode 0700 would stop neither the folder's owner nor root, so the query has to run as someone
  // else. The expectations stay outside.
  fstest::AsNobody([&] {
    size = TWindowsFS::GetFileSize(drive.Win("private\\f"), denied, down, Recorder());
  });
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(denied);
  EXPECT_FALSE(down);
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs.back(), DWORD{win::ERROR_ACCESS_DENIED});
}

TEST_F(WindowsFSFilesTest, ExistenceTests) {
  drive.WriteFile("f", "x");
  drive.MakeDir("d");
  // The last argument decides about folders: with true a folder is refused and reported, with
  // false it counts as existing.
  EXPECT_TRUE(TWindowsFS::FileExists(drive.Win("f"), nullptr, true));
  EXPECT_TRUE(TWindowsFS::FileExists(drive.Win("d"), nullptr, false));
  EXPECT_FALSE(TWindowsFS::FileExists(drive.Win("d"), Recorder(), true));
  EXPECT_EQ(msgs.back(), "Is folder, not file");
  EXPECT_FALSE(TWindowsFS::FileExists(drive.Win("missing"), Recorder(), false));
  // The one entry is the folder refused above; the missing file added nothing.
  EXPECT_EQ(errs.size(), 1u) << "a plain no is not reported";
  bool down = true;
  EXPECT_FALSE(TWindowsFS::FileExists(drive.Win("missing"), down, nullptr, false));
  EXPECT_FALSE(down);

  EXPECT_TRUE(TWindowsFS::DirectoryExists(drive.Win("d"), nullptr));
  EXPECT_TRUE(TWindowsFS::DirectoryExists(drive.Win(""), nullptr)) << "the drive root";
  EXPECT_FALSE(TWindowsFS::DirectoryExists(drive.Win("missing"), nullptr));
  EXPECT_FALSE(TWindowsFS::DirectoryExists(drive.Win("f"), Recorder()));
  EXPECT_EQ(msgs.back(), "File, not folder - 32");
}

TEST_F(WindowsFSFilesTest, FolderCreation) {
  // Three missing levels are made in one call, and the trailing backslash does not ask for a
  // fourth, nameless one.
  EXPECT_EQ(TWindowsFS::ForceDirectories(drive.Win("a\\b\\c\\"), false, nullptr), 0u);
  EXPECT_TRUE(drive.Exists("a/b/c"));
  EXPECT_EQ(TWindowsFS::ForceDirectories(drive.Long("x\\y"), false, nullptr), 0u);
  EXPECT_TRUE(drive.Exists("x/y"));
  // A bare drive, its root and an empty path contain no level to create, which counts as success.
  EXPECT_EQ(TWindowsFS::ForceDirectories("T:", false, nullptr), 0u);
  EXPECT_EQ(TWindowsFS::ForceDirectories("T:\\", false, nullptr), 0u);
  EXPECT_EQ(TWindowsFS::ForceDirectories("", false, nullptr), 0u);

  EXPECT_EQ(TWindowsFS::CreateDirectory(drive.Win("a"), false, nullptr), 0u) << "already there";
  drive.WriteFile("file", "x");
  // An existing folder is a success, but a file of the same name is an error: the caller could not
  // use it as a folder.
  EXPECT_EQ(TWindowsFS::CreateDirectory(drive.Win("file"), false, nullptr), DWORD{win::ERROR_FILE_EXISTS});
  // The error is the one for "file" itself. Going on below it would replace that with a less
  // useful one.
  EXPECT_EQ(TWindowsFS::ForceDirectories(drive.Win("file\\sub\\deeper"), false, nullptr),
            DWORD{win::ERROR_FILE_EXISTS}) << "stops at the first level that fails";
  EXPECT_FALSE(drive.Exists("file/sub"));
}

TEST_F(WindowsFSFilesTest, DeleteFileEx) {
  // A file that is already gone counts as deleted, with result 0, but the callback still hears of
  // it.
  EXPECT_EQ(TWindowsFS::DeleteFileEx(drive.Win("missing"), Recorder(), false), 0u);
  EXPECT_EQ(msgs.back(), "Does not exist");
  drive.WriteFile("ro", "x");
  ASSERT_EQ(TWindowsFS::SetFileAttr(drive.Win("ro"), win::FILE_ATTRIBUTE_READONLY, nullptr), 0u);
  // Plain deletion respects the read-only attribute, as Windows does; the Ex form gets past it on
  // the same file.
  EXPECT_EQ(TWindowsFS::DeleteFile(drive.Win("ro"), nullptr), DWORD{win::ERROR_ACCESS_DENIED});
  EXPECT_EQ(TWindowsFS::DeleteFileEx(drive.Win("ro"), nullptr, false), 0u);
  EXPECT_FALSE(drive.Exists("ro"));

  // Removing a file needs write permission on its folder, and 0755 grants that to the owner alone.
  // The file itself will belong to uid 65534, so that user may change its mode but not delete it.
  // This reaches the case where the read-only bit can be cleared and the deletion then still
  // fails.
  drive.MakeDir("locked", 0755);
  drive.WriteFile("locked/f", "x");
  ::chown(drive.Native("locked/f").c_str(), 65534, 65534);
  ::chmod(drive.Native("locked/f").c_str(), 0444);
  DWORD result = 0;
  fstest::AsNobody([&] { result = TWindowsFS::DeleteFileEx(drive.Win("locked\\f"), nullptr, false); });
  EXPECT_EQ(result, DWORD{win::ERROR_ACCESS_DENIED});
  EXPECT_EQ(TWindowsFS::GetFileAttr(drive.Win("locked\\f"), nullptr) & win::FILE_ATTRIBUTE_READONLY,
            DWORD{win::FILE_ATTRIBUTE_READONLY}) << "the file keeps its read-only bit";
}

TEST(WindowsFSTest, NetworkIsDown) {
  std::vector<std::string> names;
  auto cb = [&](const void*, DWORD, const std::string& n, const std::string&, const std::string&) {
    names.push_back(n);
  };
  // The seven codes here each call back once, and the four below stay silent, which gives the
  // count of 7. The codes form a list and not a range: 1231 and 1326 are in it, 1237 between them
  // is not.
  for (DWORD code : {53u, 64u, 121u, 123u, 1231u, 1326u, 2250u}) EXPECT_TRUE(TWindowsFS::NetworkIsDown(code, cb));
  for (DWORD code : {0u, 2u, 5u, 1237u}) EXPECT_FALSE(TWindowsFS::NetworkIsDown(code, cb));
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names[0], "NetDown");
}

}  // namespace
}  // namespace twp
