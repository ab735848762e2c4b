/*
 * Checks the attribute conversions with tables of input, expected output and reason, then runs the
 * file operations on real files in a scratch drive. Long gives the name passed to the operations,
 * and Native gives the host path used to set up or inspect the same file. Failures that depend on
 * permissions run inside AsNobody, on files handed to that user beforehand. Expected texts are
 * compared whole, so the wording, the error code and the system message are all fixed here.
 */
#include "foundation/FileAttrs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/FsTestSupport.h"

namespace twp {
namespace {

TEST(FileAttrsTest, WinAttrsToAttrs) {
  struct Case { DWORD in; std::int64_t out; const char* why; };
  // Only exactly 0x80 takes the early return; 0x81 goes through the mask 0x17F77, which lacks
  // 0x80, and leaves 0x1. The same mask removes 0x8 and 0x8000.
  const Case cases[] = {
      {0x80, 0, "normal alone is the empty set"},
      {0x81, 0x1, "normal beside another bit is dropped"},
      {0x8, 0, "the volume-label bit is unknown to clients"},
      {0xFFFFFFFF, -1, "a failed read stays a failure"},
      {0x410, 0x410, "a junction keeps its reparse bit in the attribute set"},
      {0x17F77, 0x17F77, "every known bit passes"},
      {0x8000 | 0x20000 | 0x400000 | 0x21, 0x21, "integrity, no-scrub and recall bits are dropped"},
      {0x40, 0x40, "device is kept"},
      {0x0, 0, "no bit at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(WinAttrsToAttrs(c.in), c.out) << c.why;
}

TEST(FileAttrsTest, AttrsToWinAttrs) {
  struct Case { std::int64_t in; DWORD out; const char* why; };
  // 0x100000021 is first cut to 32 bits, giving 0x21, and then masked. 0x8 and 0x20000 mask to
  // zero, which must become 0x80 because zero is not passed on as an attribute word.
  const Case cases[] = {
      {0, 0x80, "the empty set is normal"},
      {-1, 0xFFFFFFFF, "unknown passes as the invalid word"},
      {0x8, 0x80, "no known bit left gives normal"},
      {0x20000, 0x80, "the listing's reparse marker is not an attribute"},
      {0x80, 0x80, "normal alone stays normal"},
      {0x81, 0x1, "normal beside read-only is dropped"},
      {0x22, 0x22, "hidden and archive pass"},
      {0x100000021, 0x21, "bits above 32 are dropped"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttrsToWinAttrs(c.in), c.out) << c.why;
}

TEST(FileAttrsTest, WinAttrsToListAttrs) {
  struct Case { DWORD in; std::int64_t out; const char* why; };
  // 0x410 masked with 0x14937 leaves 0x10, and the separate test of 0x400 then adds 0x20000,
  // giving 0x20010. A native 0x20000 is masked away, so that bit in a result can come only from
  // 0x400.
  const Case cases[] = {
      {0x410, 0x20010, "a junction folder shows the listing reparse marker"},
      {0x2020, 0x20, "not-indexed is not shown in listings"},
      {0xFFFFFFFF, -1, "a failed read stays a failure"},
      {0x80, 0, "normal is not shown"},
      {0x1240, 0, "device, sparse and offline are not shown"},
      {0x14937, 0x14937, "every listing bit passes"},
      {0x20000, 0, "a native 0x20000 bit is not the reparse marker"},
  };
  for (const Case& c : cases) EXPECT_EQ(WinAttrsToListAttrs(c.in), c.out) << c.why;
}

TEST(FileAttrsTest, SystemMessageDropsLineBreakAndFullStop) {
  EXPECT_EQ(SystemMessage(5), "Access is denied");
  EXPECT_EQ(SystemMessage(2), "The system cannot find the file specified");
}

class FileOpsTest : public ::testing::Test {
 protected:
  fstest::ScratchDrive drive;
  // Uses lstat, so a link reports its own mode. A missing name gives 0, the same as a file without
  // permission bits, so a check for cleared bits needs an Exists check beside it.
  mode_t Mode(const std::string& rel) {
    struct stat st {};
    ::lstat(drive.Native(rel).c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(FileOpsTest, AttributesRoundTrip) {
  drive.WriteFile("f", "x");
  EXPECT_EQ(SetFileAttrs(drive.Long("f"), 0x23), "");
  EXPECT_EQ(GetFileAttrs(drive.Long("f")), 0x23);
  // The empty set is sent as 0x80, since AttrsToWinAttrs never passes zero.
  EXPECT_EQ(SetFileAttrs(drive.Long("f"), 0), "");
  EXPECT_EQ(GetFileAttrs(drive.Long("f")), 0) << "normal clears every settable bit";
  drive.MakeDir("d");
  // 0x12 is hidden plus directory; the directory bit is part of what a folder reads back.
  EXPECT_EQ(SetFolderAttrs(drive.Long("d"), 0x12), "");
  EXPECT_EQ(GetFolderAttrs(drive.Long("d")), 0x12);
  EXPECT_EQ(GetFileAttrs(drive.Long("missing")), -1);
  // -1 becomes 0xFFFFFFFF, which the platform refuses, so the result of a failed read cannot be
  // written back as attributes.
  EXPECT_EQ(SetFileAttrs(drive.Long("f"), -1),
            "Set attributes failed with error code 87: The parameter is incorrect");
  EXPECT_EQ(SetFileAttrs(drive.Long("missing"), 0x1),
            "Set attributes failed with error code 2: The system cannot find the file specified");
}

TEST_F(FileOpsTest, Delete) {
  drive.WriteFile("ro", "x");
  // Makes the first delete fail, so success here depends on clearing bit 0x1 and trying again.
  ASSERT_EQ(SetFileAttrs(drive.Long("ro"), 0x1), "");
  EXPECT_EQ(DeleteFileWithMessage(drive.Long("ro")), "") << "read-only is cleared for a second try";
  EXPECT_FALSE(drive.Exists("ro"));

  EXPECT_EQ(DeleteFileWithMessage(drive.Long("missing")), "") << "a missing file is no failure";
  // A missing folder is reported as path not found rather than file not found; both count as
  // already gone.
  EXPECT_EQ(DeleteFileWithMessage(drive.Long("nodir\\x")), "");

  // The first argument is the link's target, the second its name; "gone" is never created.
  drive.Symlink("gone", "dangling");
  EXPECT_EQ(DeleteFileWithMessage(drive.Long("dangling")), "");
  EXPECT_FALSE(drive.Exists("dangling")) << "a dangling link is deleted, not taken for missing";

  drive.WriteFile("target", "keep");
  drive.Symlink("target", "link");
  EXPECT_EQ(DeleteFileWithMessage(drive.Long("link")), "");
  EXPECT_FALSE(drive.Exists("link"));
  EXPECT_EQ(drive.Read("target"), "keep") << "deleting a link never touches its target";
}

TEST_F(FileOpsTest, DeleteWithoutPermissionReportsAndKeepsTheFile) {
  // Deleting needs write access to the folder, which nobody lacks, while owning the file allows
  // its mode to be changed. The read-only bit is therefore cleared, the second delete still fails,
  // and the restoring step runs.
  drive.MakeDir("locked", 0755);
  drive.WriteFile("locked/f", "x");
  ::chown(drive.Native("locked/f").c_str(), 65534, 65534);
  ::chmod(drive.Native("locked/f").c_str(), 0444);
  std::string text;
  fstest::AsNobody([&] { text = DeleteFileWithMessage(drive.Long("locked\\f")); });
  EXPECT_EQ(text, "Delete failed with error code 5: Access is denied");
  EXPECT_TRUE(drive.Exists("locked/f"));
  EXPECT_EQ(Mode("locked/f") & 0222, 0u) << "the read-only bit cleared for the retry is put back";
}

TEST_F(FileOpsTest, Rename) {
  drive.WriteFile("a", "new");
  drive.WriteFile("b", "old");
  // The read-only bit is on the target, but the retry in RenameFileWithMessage only clears the
  // source's. The first move must therefore replace a read-only target by itself.
  ASSERT_EQ(SetFileAttrs(drive.Long("b"), 0x1), "");
  EXPECT_EQ(RenameFileWithMessage(drive.Long("a"), drive.Long("b")), "")
      << "an existing file, read-only too, is replaced";
  EXPECT_EQ(drive.Read("b"), "new");
  EXPECT_FALSE(drive.Exists("a"));

  // "a" was moved away above, so its attributes read as -1 and no second move is tried.
  EXPECT_EQ(RenameFileWithMessage(drive.Long("a"), drive.Long("b")),
            "Rename failed with error code 2: The system cannot find the file specified");
  EXPECT_EQ(drive.Read("b"), "new") << "a failed move leaves the target alone";

  drive.MakeDir("dir");
  drive.WriteFile("dir/inside", "x");
  drive.MakeDir("empty");
  // Both directions are covered: a file onto a folder, then a folder onto an empty folder.
  EXPECT_EQ(RenameFileWithMessage(drive.Long("b"), drive.Long("dir")),
            "Rename failed with error code 5: Access is denied");
  EXPECT_EQ(RenameFileWithMessage(drive.Long("dir"), drive.Long("empty")),
            "Rename failed with error code 5: Access is denied")
      << "a folder is never replaced, not even an empty one";
  // Checked after both refusals, so a partial replacement by either one would show here.
  EXPECT_TRUE(drive.Exists("dir/inside"));
  EXPECT_TRUE(drive.Exists("empty"));
  EXPECT_EQ(drive.Read("b"), "new");
}

TEST_F(FileOpsTest, FailedRenamePutsTheReadOnlyBitBack) {
  // nobody owns the file (so it may change its attributes) but may not write
  // the folder, so both moves fail.
  drive.MakeDir("locked", 0755);
  drive.WriteFile("locked/f", "x");
  ::chown(drive.Native("locked/f").c_str(), 65534, 65534);
  ::chmod(drive.Native("locked/f").c_str(), 0444);
  std::string text;
  fstest::AsNobody(
      [&] { text = RenameFileWithMessage(drive.Long("locked\\f"), drive.Long("locked\\g")); });
  // This text was built from the first move's error, before the attributes were touched, whereas a
  // failed delete reports its second try.
  EXPECT_EQ(text, "Rename failed with error code 5: Access is denied");
  EXPECT_TRUE(drive.Exists("locked/f"));
  // No write bit for owner, group or others means the file is read-only again.
  EXPECT_EQ(Mode("locked/f") & 0222, 0u);
}

}  // namespace
}  // namespace twp
