/*
 * Tests the translation of mode words on its own, with no file involved, and then the streams that
 * depend on it against real files. Each file case makes the files it needs, so none relies on
 * another having run. Where a file is opened twice, the scope of the first stream decides the
 * outcome: closed, it no longer counts, and still open, its sharing limits the second.
 */
#include "platform/win/FileStream.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "platform/rtl/SysUtils.h"
#include "platform/win/WinFsTestUtil.h"

namespace twp::platform::win {
namespace {

using testing::WinFsTest;

// The table test below needs no folder and uses plain TEST. It has a suite name of its own because
// gtest does not let TEST and TEST_F share one.
class FileStreamTest : public WinFsTest {};

TEST(FileStreamModeTest, ModeWordsBecomeOpenArguments) {
  struct Case { std::uint16_t mode; DWORD access, share, disposition; const char* why; };
  // In 0xFF20 the high byte selects creation, so the low nibble 0 does not mean read-only there:
  // access is read and write, and 0x20 still sets the sharing. Access 3 yields no access bits but
  // keeps OPEN_EXISTING.
  const Case cases[] = {
      {0x0022, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, "read/write, others may read"},
      {0xFF20, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, "create, others may read"},
      {0xFF00, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, "create, no sharing"},
      {0x0040, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, "read, others may do all"},
      {0x0020, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, "read, others may read"},
      {0x0030, GENERIC_READ, FILE_SHARE_WRITE, OPEN_EXISTING, "deny read: others may write"},
      {0x0011, GENERIC_WRITE, 0, OPEN_EXISTING, "write, exclusive"},
      {0x0003, 0, 0, OPEN_EXISTING, "no such access"},
  };
  for (const auto& c : cases) {
    const FileStreamOpenArgs a = FileStreamOpenArgsFromMode(c.mode);
    EXPECT_EQ(a.desired_access, c.access) << c.why;
    EXPECT_EQ(a.share_mode, c.share) << c.why;
    EXPECT_EQ(a.creation_disposition, c.disposition) << c.why;
  }
}

TEST_F(FileStreamTest, CreatesWritesAndReadsBack) {
  {
    // fmCreate alone shares nothing, so this stream must go out of scope before the file can be
    // opened again below.
    TFileStream s(W("f"), fmCreate);
    s.WriteBuffer("hello world", 11);
    EXPECT_EQ(s.Size(), 11);
    // The write left the position at 11, beyond the new end, and the cut has to bring it back to
    // 5.
    s.SetSize(5);
    EXPECT_EQ(s.Size(), 5);
    EXPECT_EQ(s.Position(), 5);
    EXPECT_EQ(s.FileName(), W("f"));
  }
  TFileStream r(W("f"), fmOpenRead | fmShareDenyWrite);
  char buf[8] = {};
  // Asking for 8 bytes of a 5-byte file is a short read, not an error.
  EXPECT_EQ(r.Read(buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Two back from the end of 5 is offset 3, where "lo" starts.
  EXPECT_EQ(r.Seek(-2, rtl::TSeekOrigin::soEnd), 3);
  EXPECT_EQ(r.Read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(r.Write("x", 1), 0) << "a read-only stream writes nothing";
  // Write reports the failure as a count of 0, and WriteBuffer turns that short count into an
  // exception.
  EXPECT_THROW(r.WriteBuffer("x", 1), rtl::EWriteError);
  try {
    r.SetSize(1);
    ADD_FAILURE() << "no error";
  } catch (const rtl::EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(e.Message(), "System Error.  Code: 5.\r\nAccess is denied");
  }
}

TEST_F(FileStreamTest, FailuresRaiseWithTheRuntimeLibraryTexts) {
  MakeFile("busy");
  struct Case { std::string name; std::uint16_t mode; const char* cls; std::string text; const char* why; };
  // The second row creates, since only a missing folder can make that fail here. "C:rel" has no
  // separator after the drive and is refused as a name, not reported as a missing file.
  const Case cases[] = {
      {W("missing"), fmOpenRead, "EFOpenError",
       "Cannot open file \"" + W("missing") + "\". The system cannot find the file specified", "missing file"},
      {W("nodir/f"), fmCreate, "EFCreateError",
       "Cannot create file \"" + W("nodir/f") + "\". The system cannot find the path specified", "missing folder"},
      {"C:rel", fmOpenRead, "EFOpenError",
       "Cannot open file \"C:rel\". The filename, directory name, or volume label syntax is incorrect", "bad name"},
  };
  for (const auto& c : cases) {
    try {
      TFileStream s(c.name, c.mode);
      ADD_FAILURE() << c.why;
    } catch (const rtl::Exception& e) {
      // The handler catches the base class, so the run-time class name is what tells an open error
      // from a create error.
      EXPECT_STREQ(e.ClassName(), c.cls) << c.why;
      EXPECT_EQ(e.Message(), c.text) << c.why;
    }
  }
}

TEST_F(FileStreamTest, SharingModesOfStreams) {
  MakeFile("f");
  TFileStream writer(W("f"), fmOpenReadWrite | fmShareDenyWrite);  // 0x0022
  try {
    // Sharing is checked both ways: the writer lets others read, but this reader tolerates no
    // writer, and one is already open.
    TFileStream reader(W("f"), fmOpenRead | fmShareDenyWrite);  // 0x0020 would deny the writer
    ADD_FAILURE() << "opened";
  } catch (const rtl::EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + W("f") +
                               "\". The process cannot access the file because it is being used by another process");
  }
  TFileStream reader(W("f"), fmOpenRead | fmShareDenyNone);  // 0x0040 admits it
  EXPECT_THROW(TFileStream(W("f"), fmCreate), rtl::EFCreateError) << "creating needs the writer to share writing";
}

TEST_F(FileStreamTest, HandleStreamOverAnAdoptedDescriptor) {
  MakeFile("f", "abc");
  // Opened for reading and writing because the test does both through the one descriptor.
  THandleStream s(FileHandle::Adopt(::open(N("f").c_str(), O_RDWR | O_CLOEXEC)));
  EXPECT_EQ(s.Size(), 3);
  s.Seek(0, rtl::TSeekOrigin::soEnd);
  s.WriteBuffer("def", 3);
  // Appending left the position at 6, so reading without going back would find nothing.
  s.SetPosition(0);
  char buf[6];
  s.ReadBuffer(buf, 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  FileHandle taken = s.ReleaseHandle();
  EXPECT_TRUE(taken.IsValid());
  EXPECT_EQ(s.Read(buf, 1), 0) << "the stream is closed once its handle is taken";
}

}  // namespace
}  // namespace twp::platform::win
