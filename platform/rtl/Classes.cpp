/*
 * Builds the exact-count and copying operations of a stream on the virtual Read, Write and Seek,
 * and implements those three over a byte vector. Loops in the base class absorb short transfers,
 * so a derived stream may move fewer bytes than asked. Seeking goes through one shared helper that
 * rejects negative positions but allows those past the end.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtl {

std::int64_t TStream::Size() {
  const std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(std::int64_t) { throw EStreamError("Stream does not support SetSize"); }

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const std::int64_t n = Read(p, count);
    // No progress counts as failure, or the loop would never end. Bytes moved before the throw
    // stay moved, and so does the position.
    if (n <= 0) throw EReadError("Stream read error");
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (count > 0) {
    const std::int64_t n = Write(p, count);
    if (n <= 0) throw EWriteError("Stream write error");
    p += n;
    count -= n;
  }
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  // This rewinds the source, whereas a nonzero count copies from its current position. An empty
  // source leaves count at 0 and nothing is copied.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr std::int64_t kChunk = 1 << 16;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(count, kChunk)));
  const std::int64_t total = count;
  while (count > 0) {
    const std::int64_t n = std::min(count, kChunk);
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    count -= n;
  }
  return total;
}

std::int64_t TStream::SeekTarget(std::int64_t offset, TSeekOrigin origin, std::int64_t position) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position;
  // A stream whose Seek calls this must override Size(), since the default Size() seeks to the end
  // and would recurse without end.
  if (origin == TSeekOrigin::soEnd) base = Size();
  const std::int64_t target = base + offset;
  if (target < 0) throw EStreamError("Invalid stream position");
  return target;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  const std::int64_t size = Size();
  if (count <= 0 || pos_ >= size) return 0;
  const std::int64_t n = std::min(count, size - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
  pos_ += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t end = pos_ + count;
  // Growing comes before the copy because resize may move the storage. It also zero-fills a gap:
  // one byte written at position 7 of a 5-byte stream makes the size 8, with bytes 5 and 6 zero.
  if (end > Size()) data_.resize(static_cast<std::size_t>(end));
  std::memcpy(data_.data() + pos_, buffer, static_cast<std::size_t>(count));
  pos_ = end;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  pos_ = SeekTarget(offset, origin, pos_);
  return pos_;
}

void TMemoryStream::SetSize(std::int64_t new_size) {
  if (new_size < 0) throw EStreamError("Invalid stream size");
  data_.resize(static_cast<std::size_t>(new_size));
  // Shrinking pulls the position back to the new end; growing leaves it where it was.
  pos_ = std::min(pos_, new_size);
}

}  // namespace twp::platform::rtl
