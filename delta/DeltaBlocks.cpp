/*
 * Packs and unpacks single blocks with zlib, and turns a hash or patch body back into one
 * continuous run of bytes. TUnpackInStream asks its TBlockReader for a block whenever its own is
 * used up; the reader takes lengths and data from the TStream, checks them and hands packed data
 * to UnpackBlock. The TStream is borrowed and read from wherever it stands, so it must outlive the
 * reader and not be moved between reads.
 */
#include "delta/DeltaBlocks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "delta/AlignedBuffer.h"
#include "delta/LittleEndian.h"
#include "platform/rtl/SysUtils.h"

namespace twp {

namespace rtl = platform::rtl;

std::int64_t PackBlock(TBDCompression method, int zlib_level, const std::uint8_t* in, std::size_t count,
                       std::uint8_t* out, std::size_t capacity) {
  z_stream z{};
  // The raw form takes no level of its own: the default level serves it.
  const int level = method == EBD_ZLib ? zlib_level : Z_DEFAULT_COMPRESSION;
  // A negative window size makes zlib leave out its header and checksum trailer, which gives raw
  // DEFLATE. UnpackBlock has to choose the same sign for the same method.
  const int window_bits = method == EBD_ZLib ? MAX_WBITS : -MAX_WBITS;
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw rtl::Exception("Compression could not be started");
  }
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(count);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(capacity);
  const int rc = deflate(&z, Z_FINISH);
  const std::int64_t packed = static_cast<std::int64_t>(z.total_out);
  deflateEnd(&z);
  // Z_STREAM_END shows that the single Z_FINISH call placed the whole stream in `out`. If the room
  // ran out first, `out` holds only a beginning that cannot be used.
  return rc == Z_STREAM_END ? packed : -1;
}

bool UnpackBlock(TBDCompression method, const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                 std::size_t expected) {
  z_stream z{};
  if (inflateInit2(&z, method == EBD_ZLib ? MAX_WBITS : -MAX_WBITS) != Z_OK) return false;
  std::uint8_t spare;  // a valid target even when nothing is expected
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(count);
  z.next_out = expected > 0 ? out : &spare;
  z.avail_out = static_cast<uInt>(expected);
  const int rc = inflate(&z, Z_FINISH);
  // avail_out stops a stream that would unpack to more than expected, and the total_out test
  // rejects one that ends early: with 100 bytes expected, both 101 and 99 fail.
  const bool ok = rc == Z_STREAM_END && z.total_out == expected;
  inflateEnd(&z);
  return ok;
}

TBlockReader::TBlockReader(rtl::TStream* stream, std::int64_t length, TBlockLayout layout,
                           TBDCompression method, std::int64_t max_unpacked)
    : stream_(stream), remaining_(std::max<std::int64_t>(length, 0)), layout_(layout), method_(method),
      max_unpacked_(max_unpacked) {}

void TBlockReader::Corrupt() const {
  throw rtl::Exception(layout_ == TBlockLayout::kHashFile ? "The hash file is corrupted or not a hash file"
                                                         : "The patch file is corrupted or not a patch file");
}

std::int64_t TBlockReader::ReadSome(void* buffer, std::int64_t count) {
  count = std::min(count, remaining_);
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::int64_t got = 0;
  // A stream may deliver fewer bytes than asked, so the loop goes on until the count is met or
  // Read brings nothing. A short result therefore means that the region or the stream has ended.
  while (got < count) {
    const std::int64_t n = stream_->Read(p + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  remaining_ -= got;
  return got;
}

bool TBlockReader::ReadLength(std::uint32_t& value) {
  std::uint8_t b[4];
  const std::int64_t got = ReadSome(b, 4);
  // No byte at all is a normal end between blocks; one to three bytes are a length cut off in the
  // middle.
  if (got == 0) return false;
  if (got < 4) Corrupt();
  value = GetLE32(b);
  return true;
}

std::int32_t TBlockReader::Next(std::uint8_t* out) {
  if (ended_) return 0;
  if (layout_ == TBlockLayout::kRaw) {
    const std::int64_t got = ReadSome(out, kDeltaBlockSize);
    if (got == 0) ended_ = true;
    return static_cast<std::int32_t>(got);
  }
  std::uint32_t raw_length = 0, stored_length = 0;
  if (!ReadLength(raw_length)) {
    ended_ = true;
    return 0;
  }
  if (!ReadLength(stored_length)) Corrupt();
  if (raw_length > static_cast<std::uint32_t>(kDeltaBlockSize)) Corrupt();
  // Tested before anything is unpacked: with a limit of 300000 and 262144 bytes already out, a
  // block of 37857 is refused.
  if (static_cast<std::int64_t>(raw_length) > max_unpacked_ - unpacked_) Corrupt();
  // R = 100 with S = 101 means that 100 plain bytes follow; S = 100 or less means S packed bytes.
  // A patch block has no plain form, so there a larger S is still a packed length.
  const bool stored_raw = layout_ == TBlockLayout::kHashFile && stored_length > raw_length;
  if (stored_raw) {
    if (ReadSome(out, raw_length) != raw_length) throw rtl::EReadError("Stream read error");
    // A block that brought no byte ends the blocks.
    if (raw_length == 0) ended_ = true;
  } else {
    // Checked before the resize, so that a damaged length cannot ask for gigabytes.
    if (stored_length < 1 || stored_length > static_cast<std::uint32_t>(kDeltaBufferSize)) Corrupt();
    packed_.resize(stored_length);
    if (ReadSome(packed_.data(), stored_length) != stored_length) Corrupt();
    if (!UnpackBlock(method_, packed_.data(), stored_length, out, raw_length)) Corrupt();
  }
  unpacked_ += raw_length;
  // A patch's blocks end with its announced length.
  if (layout_ == TBlockLayout::kPatchFile && remaining_ == 0) ended_ = true;
  return static_cast<std::int32_t>(raw_length);
}

void WriteInPieces(rtl::TStream& stream, const std::uint8_t* data, std::int64_t count) {
  constexpr std::int64_t kPiece = 65536;
  while (count > 0) {
    const std::int64_t n = std::min(count, kPiece);
    stream.WriteBuffer(data, n);
    data += n;
    count -= n;
  }
}

namespace {

// The unpacked bytes of a body, one block at a time.
class TUnpackInStream final : public IInputStream {
 public:
  TUnpackInStream(rtl::TStream* stream, std::int64_t length, TBlockLayout layout, TBDCompression method,
                  std::int64_t max_unpacked)
      : reader_(stream, length, layout, method, max_unpacked), block_(kDeltaBlockSize) {}

  std::int32_t ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) override {
    if (closed_ || count <= 0) return 0;
    auto* dest = static_cast<std::uint8_t*>(buffer);
    std::int32_t copied = 0;
    while (copied < count) {
      // Both start at 0, so the first read loads a block too. With rmAvailable a request stops at
      // a block's end once it has something: asking for 300000 bytes gives 262144 from a full
      // block, where rmAll goes on for the other 37856.
      if (index_ == size_) {
        if (copied > 0 && mode == TReadBuffMode::rmAvailable) break;
        size_ = reader_.Next(block_.data());
        index_ = 0;
        if (size_ == 0) break;
      }
      const std::int32_t n = std::min(count - copied, size_ - index_);
      std::memcpy(dest + copied, block_.data() + index_, static_cast<std::size_t>(n));
      index_ += n;
      copied += n;
    }
    return copied;
  }
  void ReadBuffer(void* buffer, std::int32_t count) override {
    if (count > 0 && ReadBytes(buffer, count, TReadBuffMode::rmAll) != count) {
      throw rtl::EReadError("Stream read error");
    }
  }
  std::int64_t Skip(std::int64_t count) override { return StreamSkip(this, count); }
  std::string ReadString(std::int32_t count) override {
    std::string text(static_cast<std::size_t>(std::max(count, 0)), '\0');
    ReadBuffer(text.data(), static_cast<std::int32_t>(text.size()));
    return text;
  }
  bool IsClosed() override { return closed_; }
  // Only marks this stream closed, so that later reads give 0 bytes; the borrowed TStream stays
  // open for its owner.
  void Close() override { closed_ = true; }
  void CloseThis() override { closed_ = true; }
  bool ReadWillNotBlock() override { return true; }
  std::vector<IInputStreamPtr> FilteredStreams() override { return {}; }

 private:
  TBlockReader reader_;
  TAlignedBuffer block_;
  std::int32_t index_ = 0;
  std::int32_t size_ = 0;
  bool closed_ = false;
};

}  // namespace

IInputStreamPtr CreateUnpackStream(rtl::TStream* stream, std::int64_t length, TBlockLayout layout,
                                   TBDCompression method, std::int64_t max_unpacked) {
  return std::make_shared<TUnpackInStream>(stream, length, layout, method, max_unpacked);
}

}  // namespace twp
