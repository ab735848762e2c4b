/*
 * Checks stream adapters, filters and copying in memory, without touching files. Test data made by
 * Bytes sits in a memory stream or a PlainStream, an adapter reads from it, and filters or
 * CopyStream pass the bytes on, with CollectStream receiving output. An adapter shares the
 * position of the stream below it, so each step in a test depends on the reads and skips before
 * it. Streams on the stack are wrapped with ownership set to false, and errors are compared as
 * class name and message together.
 */
#include "delta/DSStreams.h"

#include <gtest/gtest.h>

#include <numeric>

#include "delta/DSGenUtil.h"
#include "delta/DeltaTestUtil.h"

namespace twp {
namespace {

namespace rtl = platform::rtl;

// A TStream of another class than the memory and file streams: it cannot skip by seeking.
class PlainStream : public rtl::TStream {
 public:
  explicit PlainStream(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
  std::int64_t Read(void* b, std::int64_t n) override { ++reads; return inner_.Read(b, n); }
  std::int64_t Write(const void* b, std::int64_t n) override { return inner_.Write(b, n); }
  std::int64_t Seek(std::int64_t o, rtl::TSeekOrigin origin) override { return inner_.Seek(o, origin); }
  int reads = 0;

 private:
  // Held as a member, not inherited from, so that the code under test does not see a memory stream
  // and take its seeking path.
  rtl::TMemoryStream inner_;
};

// An output stream that collects what it is given.
class CollectStream : public IOutputStream {
 public:
  void WriteChecked(const void* b, std::int32_t n) override {
    bytes.insert(bytes.end(), static_cast<const std::uint8_t*>(b), static_cast<const std::uint8_t*>(b) + n);
  }
  void Flush() override {}
  void FlushThis() override {}
  std::int64_t CopyFrom(const IInputStreamPtr& s, std::int64_t n) override { return CopyStream(s.get(), this, n); }
  // Drops the text on purpose or not at all noticed by callers: encoded text reaches bytes only
  // through WriteChecked, which is the route a filter's WriteString takes.
  void WriteString(std::string_view) override {}
  bool IsClosed() override { return closed; }
  void Close() override { closed = true; }
  void CloseThis() override { closed = true; }
  std::vector<IOutputStreamPtr> FilteredStreams() override { return {}; }
  std::vector<std::uint8_t> bytes;
  bool closed = false;
};

// Each value equals its index modulo 256, so a byte read back tells which offset it came from;
// index 256 holds 0 again.
std::vector<std::uint8_t> Bytes(int n) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

using delta_test::MessageOf;

TEST(InputStreamTest, ReadsContinueAtThePosition) {
  rtl::TMemoryStream s(Bytes(10));
  auto in = CreateInputStream(&s, false);
  std::uint8_t buf[100];
  EXPECT_EQ(in->ReadBytes(buf, 0, TReadBuffMode::rmAll), 0);
  EXPECT_EQ(in->ReadBytes(buf, 100, TReadBuffMode::rmAll), 10);
  EXPECT_EQ(in->ReadBytes(buf, 100, TReadBuffMode::rmAll), 0);
  // Moving the stream itself moves the adapter too. Five bytes remain, and ReadBuffer raises for 8
  // where ReadBytes would return a short count.
  s.SetPosition(5);
  EXPECT_EQ(MessageOf([&] { in->ReadBuffer(buf, 8); }), "EReadError: Stream read error");
  // A failed read does not close the stream.
  EXPECT_FALSE(in->IsClosed());
  EXPECT_TRUE(in->ReadWillNotBlock());
  EXPECT_TRUE(in->FilteredStreams().empty());
}

TEST(InputStreamTest, ReadAllRepeatsShortReads) {
  // A stream that hands out 3 bytes per read.
  class Trickle : public PlainStream {
   public:
    using PlainStream::PlainStream;
    // After the single read of 3 below, rmAll gathers the remaining 7 as 3, 3 and 1.
    std::int64_t Read(void* b, std::int64_t n) override { return PlainStream::Read(b, std::min<std::int64_t>(n, 3)); }
  } s(Bytes(10));
  auto in = CreateInputStream(&s, false);
  std::uint8_t buf[10];
  EXPECT_EQ(in->ReadBytes(buf, 10, TReadBuffMode::rmAvailable), 3);
  EXPECT_EQ(in->ReadBytes(buf, 10, TReadBuffMode::rmAll), 7);
  // The seventh byte of the second read is the last of the source, so the repeated reads were
  // placed one after another in the buffer.
  EXPECT_EQ(buf[6], 9);
  EXPECT_FALSE(in->ReadWillNotBlock());
}

TEST(InputStreamTest, SkipSeeksOnMemoryStreamsAndReadsOtherwise) {
  rtl::TMemoryStream memory(Bytes(10));
  // From 8, a skip of 5 seeks to 13 although the stream has only 10 bytes; seeking does not stop
  // at the end.
  memory.SetPosition(8);
  auto in = CreateInputStream(&memory, false);
  EXPECT_EQ(in->Skip(5), 5);  // past the end counts in full
  EXPECT_EQ(memory.Position(), 13);
  PlainStream plain(Bytes(10));
  plain.SetPosition(8);
  auto in2 = CreateInputStream(&plain, false);
  // Reading from 8 finds only bytes 8 and 9, so the same request counts 2 here.
  EXPECT_EQ(in2->Skip(5), 2);
  EXPECT_EQ(in2->Skip(0), 0);
  EXPECT_EQ(MessageOf([&] { in2->Skip(-1); }),
            "EDSValidation: DSStreams.StreamSkip: parameter \"Count\" is negative");
  // Over a random-access stream the interface form seeks too.
  memory.SetPosition(0);
  auto random = CreateRandomInputStream(&memory, false);
  EXPECT_EQ(StreamSkip(random.get(), 4), 4);
  EXPECT_EQ(random->Position(), 4);
  EXPECT_EQ(random->Size(), 10);
}

TEST(InputStreamTest, CloseNeedsOwnership) {
  rtl::TMemoryStream s(Bytes(4));
  auto in = CreateInputStream(&s, false);
  // An adapter that does not own its stream refuses to close and stays open.
  EXPECT_EQ(MessageOf([&] { in->Close(); }), "EDSValidation: DSStreams: unable to close stream");
  EXPECT_FALSE(in->IsClosed());
  // The adapter takes a raw pointer, so release gives up the unique_ptr's claim and leaves the
  // adapter as the sole owner.
  auto owned = CreateRandomInputStream(std::make_unique<rtl::TMemoryStream>(Bytes(4)).release(), true);
  owned->Close();
  EXPECT_TRUE(owned->IsClosed());
  std::uint8_t b[4];
  // On a closed adapter, ReadBytes and Skip answer 0 as at the end of input, while Size and
  // ReadBuffer raise.
  EXPECT_EQ(owned->ReadBytes(b, 4, TReadBuffMode::rmAll), 0);
  EXPECT_EQ(owned->Skip(3), 0);
  EXPECT_EQ(MessageOf([&] { owned->Size(); }),
            "EDSValidation: DSStreams: operation not allowed on a closed stream");
  EXPECT_EQ(MessageOf([&] { owned->ReadBuffer(b, 1); }),
            "EDSValidation: DSStreams: operation not allowed on a closed stream");
  EXPECT_EQ(MessageOf([] { TInputStream(nullptr, false); }),
            "EDSValidation: DSStreams.TInputStream.Create: parameter \"InStream\" is nil");
}

TEST(FilterStreamTest, ClosingAChain) {
  rtl::TMemoryStream s(Bytes(10));
  // The chain runs from outer through inner and adapter to s, and only the adapter touches s.
  auto adapter = CreateInputStream(&s, false);
  auto inner = std::make_shared<TFilterInStream>(adapter);
  auto outer = std::make_shared<TFilterInStream>(inner);
  // Lists just the stream directly wrapped, not the whole chain.
  EXPECT_EQ(outer->FilteredStreams().size(), 1u);
  std::uint8_t buf[4];
  outer->ReadBuffer(buf, 4);
  EXPECT_EQ(buf[3], 3);
  EXPECT_EQ(outer->Skip(2), 2);  // through the filter, by reading
  // Four bytes read and two skipped through both filters have moved the stream at the bottom to 6.
  EXPECT_EQ(s.Position(), 6);
  // CloseThis closes this one filter. The outer filter is still open but now finds an exhausted
  // source, so ReadBuffer reports a read error, not a closed stream.
  inner->CloseThis();
  EXPECT_FALSE(adapter->IsClosed());
  EXPECT_EQ(outer->ReadBytes(buf, 4, TReadBuffMode::rmAll), 0);
  EXPECT_EQ(MessageOf([&] { outer->ReadBuffer(buf, 1); }), "EReadError: Stream read error");
  EXPECT_EQ(outer->ReadString(-3), "");
  // Close on the outermost filter closes the filters and fails at the adapter.
  EXPECT_EQ(MessageOf([&] { outer->Close(); }), "EDSValidation: DSStreams: unable to close stream");
  // The filter counts as closed even though Close raised further down the chain.
  EXPECT_TRUE(outer->IsClosed());
  EXPECT_TRUE(outer->ReadWillNotBlock());
  EXPECT_EQ(MessageOf([] { TFilterInStream(nullptr); }),
            "EDSValidation: DSStreams.TFilterInStream.Create: parameter \"WrappedStream\" is nil");
}

TEST(FilterStreamTest, OutputFilter) {
  auto sink = std::make_shared<CollectStream>();
  TFilterOutStream out(sink);
  out.WriteChecked("ab", 2);
  // The two UTF-8 bytes C3 A9 form one character, written as the code unit E9 00.
  out.WriteString("x\xC3\xA9");  // UTF-16LE: two bytes a character
  EXPECT_EQ(sink->bytes, (std::vector<std::uint8_t>{'a', 'b', 'x', 0, 0xE9, 0}));
  // Closes the filter alone; later writes through it raise, but the sink stays open.
  out.CloseThis();
  EXPECT_FALSE(sink->closed);
  EXPECT_EQ(MessageOf([&] { out.WriteChecked("a", 1); }), "Exception: Attempt to write to a closed stream");
  EXPECT_EQ(MessageOf([] { TFilterOutStream(nullptr); }),
            "EDSValidation: DSStreams.TFilterOutStream.Create: parameter \"WrappedStream\" is nil");
}

TEST(CopyStreamTest, CountsAndShortSources) {
  rtl::TMemoryStream s(Bytes(40000));
  CollectStream dest;
  // A count of 0 means copy to the end of the source. The temporary adapter lives until the full
  // expression ends, so the raw pointer stays valid during the call.
  EXPECT_EQ(CopyStream(CreateInputStream(&s, false).get(), &dest, 0), 40000);
  EXPECT_EQ(dest.bytes.size(), 40000u);
  rtl::TMemoryStream four(Bytes(4));
  CollectStream dest2;
  EXPECT_EQ(MessageOf([&] { CopyStream(CreateInputStream(&four, false).get(), &dest2, 10); }),
            "EReadError: Stream read error");
  // The missing bytes are noticed before anything is written, so none of the four available bytes
  // reach the destination.
  EXPECT_TRUE(dest2.bytes.empty());
  // With both streams nil the error names Source, so that parameter is checked first.
  EXPECT_EQ(MessageOf([&] { CopyStream(nullptr, nullptr, 1); }),
            "EDSValidation: DSStreams.CopyStream: parameter \"Source\" is nil");
  EXPECT_EQ(MessageOf([&] { CopyStream(CreateInputStream(&four, false).get(), nullptr, 1); }),
            "EDSValidation: DSStreams.CopyStream: parameter \"Dest\" is nil");
}

}  // namespace
}  // namespace twp
