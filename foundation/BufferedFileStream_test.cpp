/*
 * Runs TBufferedFileStream over memory streams with tiny buffers, so that full buffers and direct
 * transfers occur after a few bytes. One test counts the writes that reach the file; the other
 * applies the same operations to an unbuffered stream and compares the data, sizes and final
 * bytes.
 */
#include "foundation/BufferedFileStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace twp {
namespace {

using platform::rtl::TMemoryStream;
using platform::rtl::TSeekOrigin;

// A memory "file" that counts the writes reaching it and reports its bytes
// into `sink` when it is freed, so a test sees what the owner left in it.
class CountingStream : public TMemoryStream {
 public:
  CountingStream(int& writes, std::vector<std::uint8_t>& sink) : writes_(writes), sink_(sink) {}
  // The base part still exists here, so Bytes() can be copied out. The sink must outlive the
  // stream.
  ~CountingStream() override { sink_ = Bytes(); }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    ++writes_;
    return TMemoryStream::Write(buffer, count);
  }

 private:
  int& writes_;
  std::vector<std::uint8_t>& sink_;
};

TEST(BufferedFileStreamTest, SmallWritesReachTheFileWhenFullOrFreed) {
  int writes = 0;
  std::vector<std::uint8_t> on_disk;
  {
    TBufferedFileStream s(std::make_unique<CountingStream>(writes, on_disk), 16);
    // Writes 9 and 17 each push out 16 bytes, which leaves 8 of the 40 held.
    for (int i = 0; i < 20; ++i) s.WriteBuffer("ab", 2);
    EXPECT_EQ(writes, 2) << "two full buffers written, the rest still held";
    EXPECT_EQ(s.Size(), 40);
  }
  EXPECT_EQ(writes, 3) << "the rest is written when the stream is freed";
  EXPECT_EQ(on_disk.size(), 40u);
}

TEST(BufferedFileStreamTest, MixedSeeksReadsAndWritesMatchAPlainStream) {
  std::vector<std::uint8_t> seed(100);
  std::iota(seed.begin(), seed.end(), 0);
  auto file = std::make_unique<TMemoryStream>(seed);
  // Owned by s after the move, so it is valid only inside the block below.
  TMemoryStream* raw = file.get();
  TMemoryStream plain(seed);
  {
    TBufferedFileStream s(std::move(file), 8);
    auto both = [&](auto&& op) { op(static_cast<platform::rtl::TStream&>(s)); op(static_cast<platform::rtl::TStream&>(plain)); };
    std::uint8_t a[64], b[64];
    s.Seek(10, TSeekOrigin::soBeginning);
    plain.Seek(10, TSeekOrigin::soBeginning);
    ASSERT_EQ(s.Read(a, 5), plain.Read(b, 5));
    EXPECT_EQ(0, std::memcmp(a, b, 5));
    both([](platform::rtl::TStream& t) { t.WriteBuffer("XYZ", 3); });
    // The position is 10 + 5 + 3 = 18 here, so this goes back to 12 and the next read covers the
    // new bytes.
    both([](platform::rtl::TStream& t) { t.Seek(-6, TSeekOrigin::soCurrent); });
    ASSERT_EQ(s.Read(a, 20), plain.Read(b, 20));
    EXPECT_EQ(0, std::memcmp(a, b, 20));
    // Eighteen bytes from 98 end at 116, past the 100 seeded ones, and exceed the 8-byte buffer,
    // so they are written directly.
    both([](platform::rtl::TStream& t) { t.Seek(98, TSeekOrigin::soBeginning); t.WriteBuffer("0123456789ABCDEFGH", 18); });
    EXPECT_EQ(s.Size(), plain.Size());
    both([](platform::rtl::TStream& t) { t.Seek(0, TSeekOrigin::soBeginning); });
    ASSERT_EQ(s.Read(a, 64), plain.Read(b, 64));
    EXPECT_EQ(0, std::memcmp(a, b, 64));
    s.Flush();
    EXPECT_EQ(raw->Bytes(), plain.Bytes());
  }
}

}  // namespace
}  // namespace twp
