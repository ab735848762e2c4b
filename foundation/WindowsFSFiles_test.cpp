/*
 * Runs the folder, rename, short-name, link and current-folder calls of TWindowsFS on a scratch
 * drive that is a real native folder. A test lays out entries through the fixture's drive member,
 * calls TWindowsFS with Windows-form names and then looks at the native side, since a result code
 * alone does not show what changed on disk. Failures sent to Recorder() collect in errs, names and
 * msgs, which grow together, so one index reads one report. They are not cleared within a test, so
 * counts cover the calls made so far.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/FsTestSupport.h"
#include "foundation/WindowsFS.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileTypes.h"

namespace twp {
namespace {

namespace win = platform::win;

class WindowsFSFoldersTest : public ::testing::Test {
 protected:
  // The callback holds this, so it must not outlive the fixture. One push to each vector per
  // report keeps the indexes aligned; the caller address and the last text are dropped.
  TWinFileErrCallback Recorder() {
    return [this](const void*, DWORD err, const std::string& name, const std::string& m1,
                  const std::string&) {
      errs.push_back(err);
      names.push_back(name);
      msgs.push_back(m1);
    };
  }
  // Counts direct children alone: directory_iterator does not descend and leaves out "." and "..".
  std::size_t EntriesAtRoot() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(drive.Native())) ++n;
    return n;
  }
  // A failed lookup gives INVALID_FILE_ATTRIBUTES, which has all bits set, so testing one bit
  // means something only for a name known to exist.
  DWORD Attrs(const std::string& rel) const { return TWindowsFS::GetFileAttr(drive.Win(rel), nullptr); }

  fstest::ScratchDrive drive;
  std::vector<DWORD> errs;
  std::vector<std::string> names, msgs;
};

TEST_F(WindowsFSFoldersTest, ForceDirectoriesOfBareDrivesCreatesNothing) {
  for (const char* name : {"T:", "T:\\", "\\\\?\\T:", "\\\\?\\T:\\", "T"}) {
    EXPECT_EQ(TWindowsFS::ForceDirectories(name, false, nullptr), 0u) << name;
  }
  // The calls would also answer 0 had they made a folder, so the root is counted to show that none
  // appeared.
  EXPECT_EQ(EntriesAtRoot(), 0u);
}

TEST_F(WindowsFSFoldersTest, ForceDirectoriesStopsAtTheFirstLevelThatFails) {
  // Three missing levels below a folder only root may write: the first level
  // fails, its code is the answer and nothing deeper is tried.
  drive.MakeDir("closed", 0755);
  DWORD result = 0;
  // Mode 0755 lets others enter and list the folder but not write to it. The answer leaves the
  // lambda through result, so the checks run after the identity switch has ended.
  fstest::AsNobody([&] {
    result = TWindowsFS::ForceDirectories(drive.Win("closed\\a\\b\\c"), false, Recorder());
  });
  EXPECT_EQ(result, DWORD{win::ERROR_ACCESS_DENIED});
  EXPECT_FALSE(drive.Exists("closed/a"));
  ASSERT_EQ(errs.size(), 1u) << "one report, from the level that failed";
  // The report names the level that failed, closed\a, and not the longer path that was asked for.
  EXPECT_EQ(names[0], drive.Win("closed\\a"));

  // The same three levels succeed with the test's own rights, so the refusal above came from the
  // rights and not from the name. This call also covers the long form with a trailing backslash.
  EXPECT_EQ(TWindowsFS::ForceDirectories(drive.Long("closed\\a\\b\\c\\"), false, nullptr), 0u);
  EXPECT_TRUE(drive.Exists("closed/a/b/c"));
}

TEST_F(WindowsFSFoldersTest, RemoveDirectory) {
  drive.MakeDir("empty");
  EXPECT_EQ(TWindowsFS::RemoveDirectory(drive.Win("empty\\"), nullptr, false), 0u);
  EXPECT_FALSE(drive.Exists("empty"));

  drive.MakeDir("full");
  drive.WriteFile("full/f", "x");
  EXPECT_EQ(TWindowsFS::RemoveDirectory(drive.Win("full"), Recorder(), false),
            DWORD{win::ERROR_DIR_NOT_EMPTY});
  EXPECT_EQ(names.back(), drive.Win("full"));
  EXPECT_EQ(TWindowsFS::RemoveDirectory(drive.Win("missing"), nullptr, false),
            DWORD{win::ERROR_FILE_NOT_FOUND});
}

TEST_F(WindowsFSFoldersTest, RemoveDirectoryNeverFollowsALinkedFolder) {
  drive.MakeDir("target");
  drive.WriteFile("target/keep", "data");
  drive.Symlink(drive.Native("target"), "link");

  // Left alone when asked to spare links; removed as a link (only) otherwise.
  EXPECT_EQ(TWindowsFS::RemoveDirectory(drive.Win("link\\"), nullptr, true), 0u);
  // Sparing a link counts as success: the result is 0 although the link is still there, so callers
  // cannot take 0 as proof of removal.
  EXPECT_TRUE(drive.Exists("link"));
  EXPECT_EQ(TWindowsFS::RemoveDirectory(drive.Win("link\\"), nullptr, false), 0u);
  EXPECT_FALSE(drive.Exists("link"));
  // Reading the file through its real folder shows that just the link entry went, not what it
  // pointed to.
  EXPECT_EQ(drive.Read("target/keep"), "data");
}

TEST_F(WindowsFSFoldersTest, RemoveDirectoryOfAReadOnlyFolder) {
  drive.MakeDir("ro");
  ASSERT_EQ(TWindowsFS::SetFileAttr(drive.Win("ro"), win::FILE_ATTRIBUTE_READONLY, nullptr), 0u);
  // A read-only folder is refused at first, so success here depends on the attribute being taken
  // off and the removal tried again.
  EXPECT_EQ(TWindowsFS::RemoveDirectory(drive.Win("ro"), nullptr, false), 0u);
  EXPECT_FALSE(drive.Exists("ro"));

  // The retry fails too (not empty): the first error stands and the folder
  // gets its read-only bit back.
  drive.MakeDir("ro2");
  // The file makes the second attempt fail as well. Without the read-only bit a filled folder
  // answers ERROR_DIR_NOT_EMPTY, as in the RemoveDirectory test, so ERROR_ACCESS_DENIED below can
  // come only from the first attempt.
  drive.WriteFile("ro2/f", "x");
  ASSERT_EQ(TWindowsFS::SetFileAttr(drive.Win("ro2"), win::FILE_ATTRIBUTE_READONLY, nullptr), 0u);
  EXPECT_EQ(TWindowsFS::RemoveDirectory(drive.Win("ro2"), nullptr, false),
            DWORD{win::ERROR_ACCESS_DENIED});
  EXPECT_TRUE(Attrs("ro2") & win::FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(drive.Read("ro2/f"), "x");
}

TEST_F(WindowsFSFoldersTest, DeleteFileOnRebootIsRefusedAndChangesNothing) {
  drive.WriteFile("ro", "x");
  // The attribute is set so that a call which cleared it before being refused would be noticed by
  // the last check on this file.
  ASSERT_EQ(TWindowsFS::SetFileAttr(drive.Win("ro"), win::FILE_ATTRIBUTE_READONLY, nullptr), 0u);
  EXPECT_FALSE(TWindowsFS::DeleteFileOnReboot(drive.Win("ro"), Recorder()));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "MoveFileExW");
  EXPECT_EQ(errs[0], DWORD{win::ERROR_NOT_SUPPORTED});
  EXPECT_TRUE(Attrs("ro") & win::FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(TWindowsFS::DeleteFileOnReboot(drive.Win("missing"), nullptr));
}

TEST_F(WindowsFSFoldersTest, RenameFile) {
  struct Case {
    const char* from;
    const char* to;
    DWORD result;
    const char* why;
  };
  drive.WriteFile("a", "A");
  drive.WriteFile("taken", "T");
  drive.MakeDir("dir");
  // The rows run in order on shared files. Those that must fail on "a" come before the row that
  // renames it to "b", and the next row needs that "b" to exist.
  const Case cases[] = {
      {"ghost", "ghost", 0, "identical names: nothing is called, even for a missing file"},
      {"a", "taken", win::ERROR_ALREADY_EXISTS, "an existing target is never replaced"},
      {"a", "dir", win::ERROR_ALREADY_EXISTS, "nor an existing folder"},
      {"ghost", "new", win::ERROR_FILE_NOT_FOUND, "a missing source"},
      {"a", "b", 0, "a plain rename"},
      {"b", "B", 0, "a change of letter case alone reaches the file system"},
      {"dir", "dir2", 0, "folders move too"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TWindowsFS::RenameFile(drive.Win(c.from), drive.Win(c.to), Recorder()), c.result)
        << c.why;
  }
  EXPECT_EQ(drive.Read("taken"), "T");
  EXPECT_EQ(drive.Read("B"), "A");
  EXPECT_FALSE(drive.Exists("a"));
  EXPECT_FALSE(drive.Exists("b"));
  EXPECT_TRUE(drive.Exists("dir2"));
  // Of the seven rows, a to taken, a to dir and ghost to new fail. The ghost to ghost row answers
  // 0 and so adds no report.
  ASSERT_EQ(msgs.size(), 3u) << "each failure is reported";
  EXPECT_EQ(names[0], drive.Win("a"));
  EXPECT_EQ(msgs[0], drive.Win("taken")) << "with the new name as its text";
}

TEST_F(WindowsFSFoldersTest, RenameFile2Step) {
  drive.WriteFile("a", "A");
  EXPECT_EQ(TWindowsFS::RenameFile2Step(drive.Win("a"), drive.Win("A"), nullptr), 0u);
  EXPECT_EQ(drive.Read("A"), "A");
  EXPECT_FALSE(drive.Exists("a"));
  // Identical names are a success with nothing to do, and the file stays in place for the next
  // step.
  EXPECT_EQ(TWindowsFS::RenameFile2Step(drive.Win("A"), drive.Win("A"), nullptr), 0u);

  // The second move fails (the target exists): the file goes back under its
  // old name and the target is untouched.
  drive.WriteFile("taken", "T");
  EXPECT_EQ(TWindowsFS::RenameFile2Step(drive.Win("A"), drive.Win("taken"), Recorder()),
            DWORD{win::ERROR_ALREADY_EXISTS});
  EXPECT_EQ(drive.Read("A"), "A");
  EXPECT_EQ(drive.Read("taken"), "T");
  // The file travels through the new name plus "_$$$TWR". After a failed second move that name
  // must be gone again, or the file would be left under it.
  EXPECT_FALSE(drive.Exists("taken_$$$TWR"));
  // One report for the whole operation: the move out and the move back add none, and the text is
  // the name the caller asked for, not the temporary one.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], drive.Win("taken"));

  // The first move fails: nothing changes.
  EXPECT_EQ(TWindowsFS::RenameFile2Step(drive.Win("ghost"), drive.Win("new"), nullptr),
            DWORD{win::ERROR_FILE_NOT_FOUND});
  EXPECT_FALSE(drive.Exists("new_$$$TWR"));
}

TEST_F(WindowsFSFoldersTest, DirIsCaseSensitive) {
  drive.MakeDir("d");
  // A value that no call here returns, so the 0 expected below must have been written by the call.
  DWORD err = 99;
  EXPECT_TRUE(TWindowsFS::DirIsCaseSensitive(drive.Win("d"), err)) << "ext4 and tmpfs keep case apart";
  EXPECT_EQ(err, 0u);
  // False stands both for a folder that ignores case and for a failed query; err is what tells
  // them apart.
  EXPECT_FALSE(TWindowsFS::DirIsCaseSensitive(drive.Win("missing"), err));
  EXPECT_EQ(err, DWORD{win::ERROR_FILE_NOT_FOUND});
}

TEST_F(WindowsFSFoldersTest, ShortNames) {
  drive.WriteFile("a long file name.text", "x");
  drive.WriteFile("other", "y");
  // Filled beforehand to show that the output is emptied when the file has no short name.
  std::string short_name = "stale";
  EXPECT_EQ(TWindowsFS::GetShortFilename(drive.Win("a long file name.text"), short_name), 0u);
  EXPECT_EQ(short_name, "") << "no 8.3 names on these file systems";
  EXPECT_EQ(TWindowsFS::GetShortFilename(drive.Win("missing"), short_name),
            DWORD{win::ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(TWindowsFS::SetShortFilename(drive.Win("missing"), ""), 0u) << "empty: nothing called";
  EXPECT_EQ(TWindowsFS::SetShortFilename(drive.Win("other"), "OTHER~1"), DWORD{win::ERROR_NOT_SUPPORTED});
  // A missing file gives not found where an existing one gives not supported, so the file is
  // looked up before the request is turned down.
  EXPECT_EQ(TWindowsFS::SetShortFilename(drive.Win("missing"), "M~1"), DWORD{win::ERROR_FILE_NOT_FOUND});
  // The source has no short name. Setting one on "other" was refused above, yet this answers 0, so
  // an empty short name is nothing to copy and no error.
  EXPECT_EQ(TWindowsFS::CopyShortFilename(drive.Win("a long file name.text"), drive.Win("other")), 0u);
  EXPECT_EQ(TWindowsFS::CopyShortFilename(drive.Win("missing"), drive.Win("other")),
            DWORD{win::ERROR_FILE_NOT_FOUND});
}

TEST_F(WindowsFSFoldersTest, RealFilenameReplacesTheDeepestLinkedFolder) {
  drive.MakeDir("real");
  drive.MakeDir("real/sub");
  drive.MakeDir("other");
  drive.Symlink(drive.Native("real"), "link");
  drive.Symlink(drive.Native("other"), "real/sub/inner");
  struct Case {
    std::string name, real;
  };
  const Case cases[] = {
      {drive.Win("link\\f.txt"), drive.Win("real\\f.txt")},
      {drive.Win("link\\sub\\f.txt"), drive.Win("real\\sub\\f.txt")},
      {drive.Win("link\\sub\\inner\\f"), drive.Win("other\\f")},
      {drive.Win("real\\sub\\f.txt"), drive.Win("real\\sub\\f.txt")},
      {drive.Win("link"), drive.Win("link")},
  };
  // For link\sub\inner\f the deepest link is inner, whose target "other" replaces all that stands
  // before f, so the outer link no longer matters. A link in last place stays as it is, and the
  // files named need not exist.
  for (const Case& c : cases) EXPECT_EQ(TWindowsFS::RealFilename(c.name), c.real) << c.name;
}

TEST_F(WindowsFSFoldersTest, CurrentFolderInWindowsForm) {
  // The current folder belongs to the whole process, so it is remembered here and put back at the
  // end for the tests that follow.
  const std::string saved = std::filesystem::current_path();
  drive.MakeDir("here");
  ASSERT_EQ(::chdir(drive.Native("here").c_str()), 0);
  EXPECT_EQ(TWindowsFS::WideGetCurrentDir(), drive.Win("here"));
  ASSERT_EQ(::chdir(drive.Native().c_str()), 0);
  EXPECT_EQ(TWindowsFS::WideGetCurrentDir(), drive.Win());
  ASSERT_EQ(::chdir("/proc"), 0);
  EXPECT_EQ(TWindowsFS::WideGetCurrentDir(), "") << "outside every drive there is no Windows name";
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST_F(WindowsFSFoldersTest, NoWindowsFolderAndPlainDisplayNames) {
  drive.WriteFile("f.txt", "x");
  EXPECT_FALSE(TWindowsFS::IsInWindowsFolder("C:\\Windows\\System32\\x.dll"));
  EXPECT_FALSE(TWindowsFS::IsInWindowsFolder(drive.Win("f.txt")));
  // The file exists, so an empty display name does not mean that it is missing.
  EXPECT_EQ(TWindowsFS::GetExplorerDisplayName(drive.Win("f.txt")), "");
}

}  // namespace
}  // namespace twp
