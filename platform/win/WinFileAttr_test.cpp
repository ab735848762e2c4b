/*
 * Runs the attribute calls on real files, folders and links and compares both the attribute word
 * and the last error. The first test prepares its entries without SetFileAttributesW, so it checks
 * reading alone; the round-trip test sets and then reads back, and the last two cover refusals and
 * ownership. A check of the last error has to follow its call directly, because the next call
 * overwrites it. The ownership test needs root, since it gives a file away with chown.
 */
#include "platform/win/WinFileAttr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/win/WinFiles.h"
#include "platform/win/WinFsTestUtil.h"

namespace twp::platform::win {
namespace {

using testing::WinFsTest;

class WinFileAttrTest : public WinFsTest {};

TEST_F(WinFileAttrTest, ReadsWhatTheFileSystemAndTheStoreSay) {
  MakeFile("file");
  MakeDir("dir");
  MakeLink("filelink", N("file"));
  MakeLink("dirlink", N("dir"));
  MakeLink("dangling", N("missing"));
  MakeFile("ro");
  ::chmod(N("ro").c_str(), 0444);
  MakeDir("rodir");
  ::chmod(N("rodir").c_str(), 0555);
  {
    const int fd = ::open(N("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Growing an empty file writes no data, so it holds next to no blocks: with a block size of
    // 4096, 0 * 512 + 4096 <= 1048576 and the file counts as sparse.
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    ::close(fd);
  }
  struct Case { const char* rel; DWORD attrs; const char* why; };
  const Case cases[] = {
      {"file", FILE_ATTRIBUTE_ARCHIVE, "a file without stored bits reports archive"},
      {"dir", FILE_ATTRIBUTE_DIRECTORY, "a folder"},
      {"filelink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, "the link, not its target"},
      {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, "a folder link is a directory"},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, "a dangling link is a file link"},
      {"ro", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, "no write bit is read-only"},
      {"rodir", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY, "a folder nobody may write"},
      {"sparse", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE, "holes make a sparse file"},
      {"dir\\", FILE_ATTRIBUTE_DIRECTORY, "a trailing backslash is ignored"},
      {"file\\", FILE_ATTRIBUTE_ARCHIVE, "also on a file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesW(W(c.rel)), c.attrs) << c.why;
    // Success stores 0 explicitly, so an error left by an earlier call cannot show through.
    EXPECT_EQ(GetLastError(), 0u) << c.why;
  }
  EXPECT_EQ(GetFileAttributesW(W("missing")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Here opening the parent already fails, which gives 3; above, the parent opened and only the
  // last name was missing, which gives 2.
  EXPECT_EQ(GetFileAttributesW(W("nodir\\x")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(R"(\\?\Q:\x)"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(R"(\\?\T:\)"), FILE_ATTRIBUTE_DIRECTORY) << "the drive root";

  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(W("file"), &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(FileSizeOf(data.nFileSizeHigh, data.nFileSizeLow), 4);
  ASSERT_TRUE(GetFileAttributesExW(W("filelink"), &data));
  // The file system gives a link the length of its target path as size; only regular files pass
  // theirs on.
  EXPECT_EQ(FileSizeOf(data.nFileSizeHigh, data.nFileSizeLow), 0) << "a link reports no size";
}

TEST_F(WinFileAttrTest, SetThenGetRoundTrips) {
  struct Case { bool folder; DWORD set; DWORD get; const char* why; };
  constexpr DWORD H = FILE_ATTRIBUTE_HIDDEN, S = FILE_ATTRIBUTE_SYSTEM, A = FILE_ATTRIBUTE_ARCHIVE,
                  R = FILE_ATTRIBUTE_READONLY, D = FILE_ATTRIBUTE_DIRECTORY;
  // Read-only alone on a new file: archive is reported by default and not wanted, so a stored
  // value of 0 is written before the write bits go. Reading then finds 0 instead of no value and
  // adds only read-only; without the written 0, archive would come back.
  const Case cases[] = {
      {false, H | A, H | A, "hidden"},
      {false, R, R, "read-only alone clears archive"},
      {false, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, "normal clears everything"},
      {false, 0, FILE_ATTRIBUTE_NORMAL, "zero too"},
      {false, H | S | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       H | S | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       "every stored bit"},
      {false, D | H, H, "directory cannot be set on a file"},
      {false, FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE | A, A, "file-system bits are ignored"},
      {true, R | H, D | R | H, "a folder keeps read-only with its stored bits"},
      {true, FILE_ATTRIBUTE_NORMAL, D, "a folder back to plain"},
      {true, S, D | S, "system folder"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new entry for each case, so stored bits do not carry over into the next.
    const std::string rel = "e" + std::to_string(i++);
    if (c.folder) {
      MakeDir(rel);
    } else {
      MakeFile(rel);
    }
    ASSERT_TRUE(SetFileAttributesW(W(rel), c.set)) << c.why << ": " << GetLastError();
    EXPECT_EQ(GetFileAttributesW(W(rel)), c.get) << c.why;
  }
  // A read-only folder still takes new entries, as on Windows.
  MakeDir("rofolder");
  ASSERT_TRUE(SetFileAttributesW(W("rofolder"), R));
  struct stat st {};
  ASSERT_EQ(::stat(N("rofolder").c_str(), &st), 0);
  // The mode is checked too, because root can create entries even in a folder without write bits.
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_TRUE(CreateFileW(W("rofolder\\new"), GENERIC_WRITE, 0, CREATE_NEW, 0).IsValid());
  // Clearing read-only makes a file writable for its owner again.
  MakeFile("was_ro");
  ::chmod(N("was_ro").c_str(), 0444);
  // Archive is already reported, so only the mode changes: 0444 becomes 0644, with the write bit
  // given back to the owner alone.
  ASSERT_TRUE(SetFileAttributesW(W("was_ro"), A));
  ASSERT_EQ(::stat(N("was_ro").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

TEST_F(WinFileAttrTest, RefusalsOfSetting) {
  MakeFile("file");
  MakeFile("target");
  MakeLink("link", N("target"));
  EXPECT_FALSE(SetFileAttributesW(W("file"), INVALID_FILE_ATTRIBUTES));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetFileAttributesW(W("missing"), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(SetFileAttributesW(W("link"), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a final link is never followed";
  EXPECT_EQ(GetFileAttributesW(W("target")), FILE_ATTRIBUTE_ARCHIVE);
  // The link already reports archive, so the request matches and nothing is written.
  EXPECT_TRUE(SetFileAttributesW(W("link"), FILE_ATTRIBUTE_ARCHIVE)) << "no change is no failure";
  // /proc keeps no extended attributes: the answer is "not supported".
  EXPECT_FALSE(SetFileAttributesW(R"(\\?\C:\proc\self\comm)", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(WinFileAttrTest, OwnersChangeTheirReadOnlyFilesOthersNothing) {
  ::chmod(root_.c_str(), 0755);
  MakeFile("mine");
  ::chmod(N("mine").c_str(), 0444);
  ASSERT_EQ(::chown(N("mine").c_str(), testing::kNobody, testing::kNobody), 0);
  MakeFile("theirs");
  // From here on the calls run as kNobody, so the chown and the new files have to come first.
  testing::ScopedFsIdentity nobody(testing::kNobody, testing::kNobody);
  ASSERT_TRUE(SetFileAttributesW(W("mine"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN))
      << GetLastError();
  EXPECT_EQ(GetFileAttributesW(W("mine")), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(SetFileAttributesW(W("theirs"), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Read-only alone also drops archive, and that stored change comes before the chmod, so the
  // refusal comes from the attribute write.
  EXPECT_FALSE(SetFileAttributesW(W("theirs"), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace twp::platform::win
