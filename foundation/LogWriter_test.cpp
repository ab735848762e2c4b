/*
 * Runs the log writer against files on a scratch drive and compares the exact bytes that end up
 * there. Writers live in inner scopes, because a buffered one hands over its last bytes only when
 * it is destroyed, and the file is compared after that. The full-disk test also reads the file
 * while its unbuffered writer is still open, to notice the restart.
 */
#include "foundation/LogWriter.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/FsTestSupport.h"

namespace twp {
namespace {

using fstest::ScratchDrive;

class LogWriterTest : public testing::Test {
 protected:
  ScratchDrive drive_;
};

TEST_F(LogWriterTest, HeadersOfNewFilesAndNoneForAppendedOnes) {
  drive_.WriteFile("old.log", "before\r\n");
  // Expected strings with NUL bytes need an explicit length: FF FE, 0D 00 0A 00 and 78 00 make the
  // 8 bytes of the UTF-16LE case.
  const struct {
    const char* reason;
    std::function<std::unique_ptr<TLogWriter>(const std::string&)> open;
    const char* file;
    std::string expected;
  } cases[] = {
      {"UTF-8 with mark", [](const std::string& n) { return TLogWriter::Create(n, false, false, true); }, "a.log",
       std::string("\xEF\xBB\xBF\r\nx", 6)},
      {"UTF-16LE with mark",
       [](const std::string& n) { return TLogWriter::CreateUnicode(n, false, false, true); }, "b.log",
       std::string("\xFF\xFE\r\0\n\0x\0", 8)},
      {"no mark asked", [](const std::string& n) { return TLogWriter::Create(n, false, true, false); }, "c.log",
       "x"},
      {"CreateNoBOM", [](const std::string& n) { return TLogWriter::CreateNoBOM(n); }, "d.log", "x"},
      {"CreateFlushed", [](const std::string& n) { return TLogWriter::CreateFlushed(n); }, "e.log",
       std::string("\xEF\xBB\xBF\r\nx", 6)},
      {"append to an existing file: no header even when asked",
       [](const std::string& n) { return TLogWriter::Create(n, true, false, true); }, "old.log", "before\r\nx"},
      {"append to a missing file creates it with the header",
       [](const std::string& n) { return TLogWriter::Create(n, true, false, true); }, "new.log",
       std::string("\xEF\xBB\xBF\r\nx", 6)},
  };
  for (const auto& c : cases) {
    {
      auto w = c.open(drive_.Long(c.file));
      EXPECT_EQ(w->LinesWritten(), 0) << c.reason;  // the header does not count
      EXPECT_TRUE(w->Write("x")) << c.reason;
    }
    EXPECT_EQ(drive_.Read(c.file), c.expected) << c.reason;
  }
}

TEST_F(LogWriterTest, RepeatsAreSkippedAndEmptyWritesDoNothing) {
  {
    auto w = TLogWriter::CreateNoBOM(drive_.Long("d.log"));
    w->SetSkipDupes(true);
    EXPECT_TRUE(w->Write("x"));
    EXPECT_FALSE(w->Write("x"));  // the same line again
    EXPECT_TRUE(w->Write("y"));
    // Only the last accepted line is remembered, so x passes again after y.
    EXPECT_TRUE(w->Write("x"));
    EXPECT_FALSE(w->Write(""));
    EXPECT_TRUE(w->WriteLn(""));  // CR LF is not empty
    EXPECT_FALSE(w->WriteLn(""));  // ... but a repeat
    // Write does not count lines, and only the first of the two WriteLn calls was accepted.
    EXPECT_EQ(w->LinesWritten(), 1);
  }
  EXPECT_EQ(drive_.Read("d.log"), "xyx\r\n");
}

TEST_F(LogWriterTest, UnicodeLinesAreUtf16CodeUnits) {
  {
    auto w = TLogWriter::CreateUnicode(drive_.Long("u.log"), false, true, false);
    w->WriteLn("\xC3\xA9\xF0\x9F\x98\x80");  // é and one character outside the BMP
  }
  // U+00E9 is one unit, U+1F600 becomes the surrogates D83D and DE00, and CR and LF add two: five
  // units, 10 bytes, low byte first.
  EXPECT_EQ(drive_.Read("u.log"), std::string("\xE9\x00\x3D\xD8\x00\xDE\r\0\n\0", 10));
}

TEST_F(LogWriterTest, AFileThatCannotBeOpenedRaises) {
  drive_.MakeDir("dir");
  // A folder already has this name, so every attempt to create the file fails and no writer is
  // returned.
  EXPECT_THROW(TLogWriter::Create(drive_.Long("dir"), false, true, true), std::exception);
}

TEST_F(LogWriterTest, RightsMakeANewLogPrivate) {
  { auto w = TLogWriter::Create(drive_.Long("p.log"), false, true, true, 0600); }
  struct stat st {};
  ASSERT_EQ(::stat(drive_.Native("p.log").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A full disk starts the file again: header, "DISK FULL", the line that did
// not fit, then whatever older bytes lie beyond.
TEST_F(LogWriterTest, AFullDiskStartsTheFileAgainWithoutCuttingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  drive_.MakeDir("full");
  if (::mount("tmpfs", drive_.Native("full").c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Unmounts on each way out of the test, including a failed ASSERT, which returns early;
  // MNT_DETACH works even while the mount is in use.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{drive_.Native("full")};

  std::string failed;
  {
    // Auto-flush makes the new file unbuffered, so a full disk shows up in the very write that
    // does not fit.
    auto w = TLogWriter::Create(drive_.Long("full\\x.log"), false, true, true);
    w->SetRewindIfFull(true);
    // A line is 17 bytes, so 16384 bytes hold about 960 of them; the bound of 10000 ends the loop
    // if no restart comes.
    for (int i = 0; i < 10000; ++i) {
      char line[32];
      std::snprintf(line, sizeof(line), "line %05d ....\r\n", i);
      w->Write(line);
      if (drive_.Read("full/x.log").find("DISK FULL") != std::string::npos) {
        failed = line;
        break;
      }
    }
  }
  ASSERT_FALSE(failed.empty()) << "the disk never filled";
  const std::string content = drive_.Read("full/x.log");
  // The fixed part is 3 bytes of mark, 2 of line break, 9 of text and 2 of line break, 16 in all.
  const std::string head = std::string("\xEF\xBB\xBF\r\nDISK FULL\r\n", 16) + failed;
  ASSERT_EQ(content.substr(0, head.size()), head);
  EXPECT_GT(content.size(), head.size() + 1000) << "older lines stay beyond the new end";
}

}  // namespace
}  // namespace twp
