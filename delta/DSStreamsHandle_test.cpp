// Handle, buffered and print streams over real descriptors: pipes, a
// pseudo-terminal standing in for the console, and files in a temporary folder.
#include "delta/DSStreamsHandle.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "delta/DeltaTestUtil.h"
#include "foundation/FilenameUtils.h"
#include "platform/rtl/Classes.h"

namespace twp {
namespace {

namespace rtl = platform::rtl;
using delta_test::MessageOf;

// An input stream over fixed bytes that hands out at most `chunk` per read.
class ChunkedSource : public TInputStream {
 public:
  // The base class is built before memory_, so at that point it is handed only the member's
  // address. The bytes go in afterwards, in the body, and the position returns to 0 because
  // writing leaves it at the end.
  ChunkedSource(std::string bytes, std::int32_t chunk)
      : TInputStream(&memory_, false), chunk_(chunk) {
    memory_.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    memory_.SetPosition(0);
  }
  // The cap applies to rmAll as well: a caller asking for 10 bytes with a chunk of 3 gets at most
  // 3, so it has to call again for the rest.
  std::int32_t ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) override {
    ++reads;
    return TInputStream::ReadBytes(buffer, std::min(count, chunk_), mode);
  }
  int reads = 0;

 private:
  rtl::TMemoryStream memory_;
  std::int32_t chunk_;
};

// A pipe whose write end the test fills; the read end goes to a stream.
struct Pipe {
  // A non-fatal check, because gtest's ASSERT macros return from the function and cannot be used
  // in a constructor.
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      // A descriptor that was closed earlier, or by a stream that owned it, must be set to -1
      // first, or its number would be closed a second time here.
      if (fd >= 0) ::close(fd);
    }
  }
  // Nothing drains the pipe during the call, so keep the data small: a write larger than the
  // pipe's capacity would block the test. A failed ASSERT leaves only this function, not the
  // calling test.
  void Write(std::string_view bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Readers see the end of input only once the write end is closed; until then a read on an empty
  // pipe waits.
  void CloseWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Works for ASCII only: each byte becomes a little-endian code unit with a zero high byte, so "x"
// gives 78 00.
std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Collects what a print stream writes.
class Sink : public TFilterOutStream {
 public:
  // The filter base refuses a nil stream, so a handle stream without a descriptor fills the place.
  // WriteChecked below never forwards to it.
  Sink() : TFilterOutStream(CreateHandleOutputStream(-1, false)) {}
  void WriteChecked(const void* b, std::int32_t n) override { bytes.append(static_cast<const char*>(b), n); }
  std::string bytes;
};

TEST(BufInStreamTest, ReadlineTakesEveryLineEnding) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a\r\nb", {"a", "b"}, "CR LF"},
      {"a\rb", {"a", "b"}, "CR alone"},
      {"a\nb\n", {"a", "b"}, "LF, and a last line with its ending"},
      {"", {""}, "nothing: one empty line"},
      {"a\r\n\r\nb", {"a", "", "b"}, "an empty line between"},
  };
  for (const auto& c : cases) {
    // A two-byte buffer puts the line endings across buffer boundaries.
    auto source = std::make_shared<ChunkedSource>(c.input, 3);
    // With "a\r\nb" the buffer holds "a\r" first and "\nb" next, so Readln must look into the next
    // fill to drop the LF that belongs to the CR.
    auto buffered = CreateBufInStream(source, 2);
    std::vector<std::string> lines;
    // Reading comes before the end test, so empty input still yields one empty line, while
    // "a\nb\n" yields two lines and no empty third.
    do {
      lines.push_back(buffered->Readln());
    } while (!buffered->Eof());
    EXPECT_EQ(lines, c.lines) << c.why;
  }
}

TEST(BufInStreamTest, LargeReadsPassTheBufferAndShortOnesAreServedFromIt) {
  std::string bytes;
  for (int i = 0; i < 12; ++i) bytes.push_back(static_cast<char>('a' + i));
  // A chunk of 100 exceeds all 12 bytes, so short results in this test come from the buffer or the
  // end of input, not from the source's cap.
  auto source = std::make_shared<ChunkedSource>(bytes, 100);
  auto buffered = CreateBufInStream(source, 4);
  char next = 0;
  // Peek fills the empty buffer with 4 bytes and consumes none, so Available still answers 4 and
  // the next read starts at 'a'.
  ASSERT_TRUE(buffered->Peek(next));
  EXPECT_EQ(next, 'a');
  EXPECT_EQ(buffered->Available(), 4);
  char out[16] = {};
  EXPECT_EQ(buffered->ReadBytes(out, 10, TReadBuffMode::rmAll), 10);
  EXPECT_EQ(std::string(out, 10), "abcdefghij") << "4 from the buffer, 6 read directly";
  // Ten of the twelve bytes are gone, so even rmAll returns 2 instead of raising; a short count is
  // how ReadBytes reports the end.
  EXPECT_EQ(buffered->ReadBytes(out, 5, TReadBuffMode::rmAll), 2);
  EXPECT_EQ(std::string(out, 2), "kl");
  EXPECT_TRUE(buffered->Eof());
  EXPECT_EQ(MessageOf([] { TInStreamBuf(0); }), "EDSValidation: DSStreams.TInStreamBuf.Create: parameter \"BufSize\" is not positive");
}

TEST(HandleStreamTest, ConsoleInputEndsAtCtrlZ) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // Ctrl-Z arrives as a byte, not as a signal
  ::tcsetattr(slave, TCSANOW, &raw);
  // Written only after raw mode is set; in the terminal's default mode the line discipline would
  // act on these bytes itself.
  ASSERT_EQ(::write(master, "ab\x1a", 3), 3);
  auto console = CreateHandleInputStream(slave, true);
  char out[3] = {};
  // Three bytes are waiting, but the count stops before the Ctrl-Z, which is not handed to the
  // caller.
  EXPECT_EQ(console->ReadBytes(out, 3, TReadBuffMode::rmAvailable), 2);
  EXPECT_EQ(std::string(out, 2), "ab");
  // The master is still open and nothing more was written, so a read that reached the terminal
  // would wait. The 0 shows that the stream remembers the end it met.
  EXPECT_EQ(console->ReadBytes(out, 3, TReadBuffMode::rmAvailable), 0) << "the console's input has ended";
  ::close(master);
}

TEST(HandleStreamTest, PipesReadToTheirEndAndOwnershipDecidesClosing) {
  Pipe pipe;
  pipe.Write("hello world");
  pipe.CloseWriter();
  auto in = CreateHandleInputStream(pipe.fds[0], false);
  // Skips "hello ", which leaves exactly the five bytes that ReadString takes next.
  EXPECT_EQ(in->Skip(6), 6) << "a pipe skips by reading";
  EXPECT_EQ(in->ReadString(5), "world");
  char c = 0;
  EXPECT_EQ(in->ReadBytes(&c, 1, TReadBuffMode::rmAll), 0);
  EXPECT_EQ(MessageOf([&] { in->ReadBuffer(&c, 1); }), "EReadError: Stream read error");
  // Without ownership the close raises and leaves the stream open, which is why the same stream
  // can be given ownership and closed below.
  EXPECT_EQ(MessageOf([&] { in->CloseThis(); }), "EDSValidation: DSStreams: unable to close stream");
  in->SetOwns(true);
  in->CloseThis();
  EXPECT_TRUE(in->IsClosed());
  EXPECT_EQ(::fcntl(pipe.fds[0], F_GETFD), -1) << "an owned descriptor is closed";
  // The stream has closed this number already; clearing it stops the Pipe destructor from closing
  // it again, or closing another file that has since received it.
  pipe.fds[0] = -1;
  // The count is checked even on a closed stream, where a valid count would not raise this error.
  EXPECT_EQ(MessageOf([&] { in->ReadBytes(&c, -1, TReadBuffMode::rmAll); }),
            "EDSValidation: DSStreams.TSafeHandleStream.ReadBytes: parameter \"Count\" cannot be negative");
}

TEST(HandleStreamTest, FilesOpenedByNameWriteSeekAndCut) {
  // The process id in the folder name keeps test runs going on at the same time apart.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("dsh." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The streams take a Windows path such as C:\tmp\dsh.123\f.bin, while the size check and the
  // cleanup use the native path to the same file.
  std::string windows = "C:" + (folder / "f.bin").string();
  std::replace(windows.begin(), windows.end(), '/', '\\');
  const std::string name = TFilenameUtils::WideFilename(windows);
  {
    // The inner block ends the stream's life, and so closes the file, before its size is checked
    // and the name is opened again.
    auto out = std::make_shared<TSafeHandleStream_O>(name, TFileAccess{faWrite}, TFileShare{fsRead},
                                                     fdCreateNew, TFileFlags{ffNormal},
                                                     platform::win::kDefaultNewFileRights, false);
    out->WriteString("hi");
    out->WriteChecked("\x01\x02", 2);
    // The two writes leave more than three bytes, so this call shortens the file.
    out->SetSize(3);
    out->Flush();
  }
  EXPECT_EQ(std::filesystem::file_size(folder / "f.bin"), 3u);
  // fdCreateNew requires that the file does not exist, so opening the same name a second time must
  // fail.
  const std::string taken = MessageOf([&] {
    TSafeHandleStream_O(name, TFileAccess{faWrite}, TFileShare{fsRead}, fdCreateNew, TFileFlags{},
                        platform::win::kDefaultNewFileRights, false);
  });
  // Only the start is compared, because the text after the prefix comes from the platform.
  EXPECT_EQ(taken.rfind("EOSError: DSStreams.TSafeHandleStream.Create: Unable to create file \"" + name + "\": ", 0), 0u)
      << taken;
  auto in = std::make_shared<TSafeHandleStream_I>(name, std::uint16_t{0x0040});
  EXPECT_EQ(in->Skip(100), 3) << "a file skips to its end, no further";
  EXPECT_EQ(MessageOf([] { FileAccessValue({static_cast<TFileAccessLevel>(9)}); }), "Exception: Invalid file access level");
  EXPECT_EQ(MessageOf([] { FileShareValue({static_cast<TFileShareFlag>(9)}); }), "Exception: Invalid file share mode");
  EXPECT_EQ(MessageOf([] { FileDistribValue(static_cast<TFileDistrib>(9)); }), "Exception: Invalid file creation distribution");
  EXPECT_EQ(MessageOf([] { FileFlagsValue({static_cast<TFileFlag>(99)}); }), "Exception: Invalid file flag/attribute");
  // Each flag adds its own bits: 0x2 for ffHidden and 0x80000000 for ffWriteThrough.
  EXPECT_EQ(FileFlagsValue({ffHidden, ffWriteThrough}), 0x80000002u);
  // Closes the file before its folder is removed.
  in.reset();
  std::filesystem::remove_all(folder);
}

TEST(PrintStreamTest, WritesValuesAsUtf16TextWithTheChosenLineBreak) {
  auto sink = std::make_shared<Sink>();
  auto print = CreatePrintStream(sink);
  struct Case {
    std::function<void()> print;
    std::string text;
  };
  // A currency value counts ten-thousandths, so 125000 prints as 12.5. In the date, 45000 is the
  // day number and .5 is noon.
  const std::vector<Case> cases = {
      {[&] { print->Print("x"); }, "x"},
      {[&] { print->Print(std::int64_t{-42}); }, "-42"},
      {[&] { print->Print(true); }, "True"},
      {[&] { print->Print(0.5); }, "0.5"},
      {[&] { print->Print(1e20); }, "1E20"},
      {[&] { print->Print(TDSCurrency{125000}); }, "12.5"},
      {[&] { print->Print(TDSVariant{std::int64_t{7}}); }, "7"},
      {[&] { print->PrintF("%d-%s", 3, "z"); }, "3-z"},
      {[&] { print->PrintDateTime(45000.5, "yyyy-mm-dd hh:nn"); }, "2023-03-15 12:00"},
      {[&] { print->Print(u'\u00e9'); }, std::string("\xe9\x00", 2)},
  };
  for (const auto& c : cases) {
    sink->bytes.clear();
    c.print();
    // A two-byte text ending in a zero byte is taken as already encoded. Only the last case is so,
    // since its character is outside the ASCII range that Utf16 handles.
    const std::string expected = c.text.size() == 2 && c.text[1] == '\0' ? c.text : Utf16(c.text);
    EXPECT_EQ(sink->bytes, expected) << c.text;
  }
  sink->bytes.clear();
  print->SetLineBreakStyle(tlbsCRLF);
  print->PrintLn("x");
  EXPECT_EQ(sink->bytes, Utf16("x\r\n"));
  sink->bytes.clear();
  print->SetLineBreakStyle(tlbsLF);
  print->PrintLn("x");
  EXPECT_EQ(sink->bytes, Utf16("x\n"));
  // The bad style is stored before the exception is raised, so the steps after this one print no
  // line break.
  EXPECT_EQ(MessageOf([&] { print->SetLineBreakStyle(static_cast<TTextLineBreakStyle>(5)); }),
            "EDSValidation: DSStreams.TPrintStream.SetLineBreakStyle: unknown line-break style");
  print->CloseThis();
  sink->bytes.clear();
  print->Print("y");
  EXPECT_EQ(sink->bytes, Utf16("y")) << "a print stream closed by itself still prints";
}

}  // namespace
}  // namespace twp
