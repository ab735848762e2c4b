/*
 * Opens streams on a scratch drive against conflicting locks, missing folders and read-only files,
 * and checks contents, exceptions and pauses. FakePause takes the place of sleeping and of chance,
 * so waits can be compared to the millisecond. A test that expects pauses fills the list of random
 * parts before the open, since each pause draws from it.
 */
#include "foundation/StreamUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/FsTestSupport.h"
#include "foundation/WindowsFS.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/WinFileTypes.h"

namespace twp {
namespace {

namespace win = platform::win;
using platform::rtl::EFOpenError;

// Records the pauses instead of sleeping; the random part comes from a list.
struct FakePause {
  // The requested pauses in milliseconds, in order.
  std::vector<std::uint32_t> slept;
  // Used in turn, beginning again after the last one.
  std::vector<std::uint32_t> randoms;
  std::size_t next = 0;
  // The returned functions point back to this object, so it must outlive them. The list of random
  // parts must not be empty when a pause comes, because the index is taken modulo its size.
  TStreamRetryPause Get() {
    return TStreamRetryPause{[this](std::uint32_t ms) { slept.push_back(ms); },
                             [this] { return randoms.at(next++ % randoms.size()); }};
  }
};

TEST(StreamUtilsTest, PauseFormula) {
  struct Case { int attempt; std::uint32_t r; std::uint32_t ms; };
  // The cases cover both ends of the random range; the last one is (250 + 10) * 4 = 1040.
  const Case cases[] = {{1, 0, 250}, {1, 249, 499}, {2, 0, 500}, {2, 249, 998}, {4, 10, 1040}};
  for (const Case& c : cases) EXPECT_EQ(TStreamUtils::PauseMs(c.attempt, c.r), c.ms);
}

class StreamUtilsFileTest : public ::testing::Test {
 protected:
  fstest::ScratchDrive drive;
  FakePause pause;
};

TEST_F(StreamUtilsFileTest, ReaderFallsBackToSharedModeWhileAWriterHoldsTheFile) {
  drive.WriteFile("f", "content");
  win::TFileStream writer(drive.Long("f"), 0x0022);  // read-write, others may read
  // Mode 0x0020 shuts out writers while one is open, so the first open fails; with deny_write off,
  // 0x0040 is tried in the same attempt and succeeds.
  auto reader = TStreamUtils::CreateFileStreamForReading(drive.Win("f"), 0x0020, false, 3, false,
                                                         pause.Get());
  char buf[7];
  reader->ReadBuffer(buf, 7);
  EXPECT_EQ(std::string(buf, 7), "content");
  EXPECT_TRUE(pause.slept.empty()) << "the fall-back works at once";

  pause.randoms = {7, 100};
  try {
    // With deny_write on there is no second mode, so all three attempts meet the same conflict.
    TStreamUtils::CreateFileStreamForReading(drive.Win("f"), 0x0020, true, 3, true, pause.Get());
    FAIL() << "a reader that denies writing cannot share with a writer";
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message().find("Cannot open file"), std::string::npos) << e.Message();
  }
  // (250 + 7) * 1 = 257 and (250 + 100) * 2 = 700; the third failure is raised without a pause.
  EXPECT_EQ(pause.slept, (std::vector<std::uint32_t>{257, 700})) << "two pauses between three attempts";
}

TEST_F(StreamUtilsFileTest, WriterTriesAgainAfterEachPause) {
  drive.WriteFile("f", "old");
  auto holder = std::make_unique<win::TFileStream>(drive.Long("f"), 0x0010);  // read, nobody else
  pause.randoms = {3, 40};
  EXPECT_THROW(TStreamUtils::CreateFileStreamForWriting(drive.Win("f"), 0x0001, 3, false, pause.Get()), EFOpenError);
  // (250 + 3) * 1 = 253 and (250 + 40) * 2 = 580.
  EXPECT_EQ(pause.slept, (std::vector<std::uint32_t>{253, 580})) << "two pauses between three attempts";

  // The holder lets go during the first pause: the second attempt opens it.
  std::vector<std::uint32_t> slept;
  const TStreamRetryPause releasing{[&](std::uint32_t ms) {
                                      slept.push_back(ms);
                                      // Letting go inside the sleeper places the release exactly
                                      // between two attempts, without a second thread.
                                      holder.reset();
                                    },
                                    [] { return 0u; }};
  // Mode 0x0001 lacks the create bits, so the old file is kept and its three bytes are overwritten
  // by the three of "new".
  auto writer = TStreamUtils::CreateFileStreamForWriting(drive.Win("f"), 0x0001, 3, false, releasing);
  writer->WriteBuffer("new", 3);
  writer.reset();
  EXPECT_EQ(slept, (std::vector<std::uint32_t>{250}));
  EXPECT_EQ(drive.Read("f"), "new");
}

TEST_F(StreamUtilsFileTest, OneAttemptWithoutRetries) {
  pause.randoms = {0};
  // Zero and negative counts are raised to one attempt, and a single attempt has nothing to pause
  // for. Mode 0x0040 also rules out the second open, which needs 0x0020.
  for (int retries : {0, -3, 1}) {
    EXPECT_THROW(TStreamUtils::CreateFileStreamForReading(drive.Win("missing"), 0x0040, false,
                                                          retries, false, pause.Get()),
                 EFOpenError);
  }
  EXPECT_TRUE(pause.slept.empty());
}

TEST_F(StreamUtilsFileTest, WritingMakesFoldersAndReplacesReadOnlyFiles) {
  {
    // None of the three folders exists yet. The stream is buffered, so the text is read back only
    // after the scope has closed it.
    auto s = TStreamUtils::CreateFileStreamForWriting(drive.Win("a\\b\\c\\log.txt"), 0xFF20, 2,
                                                      true, pause.Get());
    s->WriteBuffer("hello", 5);
  }
  EXPECT_EQ(drive.Read("a/b/c/log.txt"), "hello");

  drive.WriteFile("ro", "old contents");
  ASSERT_EQ(TWindowsFS::SetFileAttr(drive.Win("ro"), win::FILE_ATTRIBUTE_READONLY, nullptr), 0u);
  {
    // The create bits have the read-only file deleted before the open, so a single attempt is
    // enough.
    auto s = TStreamUtils::CreateFileStreamForWriting(drive.Win("ro"), 0xFF20, 1, false, pause.Get());
    s->WriteBuffer("new", 3);
  }
  EXPECT_EQ(drive.Read("ro"), "new");

  // Opening for reading and writing keeps the contents.
  {
    auto s = TStreamUtils::CreateFileStreamForWriting(drive.Win("ro"), 0x0022, 1, false, pause.Get());
    // Without this the two bytes would land on the start of "new" instead of after it.
    s->Seek(0, platform::rtl::TSeekOrigin::soEnd);
    s->WriteBuffer("er", 2);
  }
  EXPECT_EQ(drive.Read("ro"), "newer");
  EXPECT_TRUE(pause.slept.empty());
}

TEST_F(StreamUtilsFileTest, RightsMakeTheCreatedFilePrivateAlsoWhenItReplacesOne) {
  drive.WriteFile("secret.reg", "old");
  ::chmod(drive.Native("secret.reg").c_str(), 0644);
  {
    // The old file was made readable by everyone, so the 0600 found below must come from the newly
    // created one.
    auto s = TStreamUtils::CreateFileStreamForWriting(drive.Win("secret.reg"), 0xFF00, 1, false,
                                                      pause.Get(), 0600);
    s->WriteBuffer("new", 3);
  }
  struct stat st {};
  ASSERT_EQ(::stat(drive.Native("secret.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the readable old file is deleted, not reused";
  EXPECT_EQ(drive.Read("secret.reg"), "new");
}

TEST_F(StreamUtilsFileTest, OnlyRegularFilesAreOpened) {
  // The name exists but is no regular file, so the open must fail by raising, not by waiting for a
  // writer.
  ASSERT_EQ(::mkfifo(drive.Native("fifo").c_str(), 0666), 0);
  EXPECT_THROW(TStreamUtils::CreateFileStreamForReading(drive.Win("fifo"), 0x0040, false, 1, false,
                                                        pause.Get()),
               EFOpenError) << "a FIFO would block the reader for ever";
}

}  // namespace
}  // namespace twp
