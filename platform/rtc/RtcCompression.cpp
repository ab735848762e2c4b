#include "platform/rtc/RtcCompression.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace twp::platform::rtc {

int RtcZlibLevel(TRtcCompressLevel level) noexcept {
  switch (level) {
    case TRtcCompressLevel::cNone:
      return 0;
    case TRtcCompressLevel::cFast:
      return kRtcCompressFast;
    case TRtcCompressLevel::cDefault:
      return 6;
    case TRtcCompressLevel::cMax:
      return 9;
  }
  return 0;
}

std::string RtcZlibCompress(std::string_view data, int level) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::string out(bound, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                           reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), level);
  if (rc != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(bound);
  return out;
}

bool RtcCompressCode(std::string_view code, std::string& out, int level) {
  return RtcCompressCode(code, out, level, {}, 0);
}

bool RtcCompressCode(std::string_view code, std::string& out, int level,
                     const std::function<bool(std::size_t capacity)>& reserve, std::size_t tail) {
  if (code.size() < kRtcMinCompressSize) return false;
  if (code.size() >= kRtcCompressProbeFrom) {
    const std::string probe = RtcZlibCompress(code.substr(0, kRtcCompressProbe), level);
    if (probe.size() > kRtcCompressProbe - kRtcCompressProbe / 16) return false;
  }
  // The stream pays only while it stays shorter than the code minus one byte.
  const std::size_t most = code.size() - 2;
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) throw std::runtime_error("zlib compression failed");
  std::string z;
  // Code worth compressing mostly shrinks to a fraction: start there and grow.
  std::size_t cap = std::min(most, std::max<std::size_t>(code.size() / 8, 4096));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  bool pays = true;
  int rc = Z_OK;
  for (;;) {
    if (produced == z.size()) {
      if (produced >= most) {
        pays = false;
        break;
      }
      if (!z.empty()) cap = std::min(most, z.size() * 2);
      // The buffer so far and the grown one live together while it is copied.
      if (reserve && !reserve(z.capacity() + cap + 1 + tail)) {
        pays = false;
        break;
      }
      {
        std::string grown;
        grown.reserve(cap + 1 + tail);
        grown.assign(z, 0, produced);
        grown.resize(cap);
        z.swap(grown);
      }
      if (reserve) reserve(z.capacity());
    }
    const std::size_t in = std::min<std::size_t>(code.size() - consumed, 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(code.data() + consumed));
    zs.avail_in = static_cast<uInt>(in);
    const std::size_t room = std::min<std::size_t>(z.size() - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(z.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    const bool last = consumed + in == code.size();
    rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += in - zs.avail_in;
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("zlib compression failed");
    }
  }
  deflateEnd(&zs);
  if (!pays || !RtcCompressionPays(code.size(), produced)) return false;
  z.resize(produced);
  z.push_back('\0');
  out = std::move(z);
  return true;
}

bool RtcZlibInflate(std::string_view zlib, std::size_t max_out, std::string& out) {
  return RtcZlibInflateBounded(zlib, max_out, out, {}) == TRtcInflateResult::Ok;
}

namespace {

// Runs `zs` on to the end of its stream without keeping what it gives, and
// adds that to `produced`; stops once `produced` passes `max_out`. The zlib
// answer of the last step.
int CountRest(z_stream& zs, std::size_t max_out, std::size_t& produced) {
  Bytef scratch[16 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK && produced <= max_out) {
    zs.next_out = scratch;
    zs.avail_out = sizeof scratch;
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += sizeof scratch - zs.avail_out;
  }
  return rc;
}

}  // namespace

TRtcInflateResult RtcZlibInflateBounded(std::string_view zlib, std::size_t max_out, std::string& out,
                                        const std::function<bool(std::size_t capacity)>& reserve) {
  if (zlib.size() > 0xFFFFFFFFu) return TRtcInflateResult::Invalid;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return TRtcInflateResult::Invalid;
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};
  const auto start = [&] {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zlib.data()));
    zs.avail_in = static_cast<uInt>(zlib.size());
  };
  start();
  // Most code inflates to a few times its compressed size: a buffer that
  // large takes it in one pass. Never beyond max_out (+1 byte to notice an
  // overrun), nor beyond 16 MiB, so that a guess never holds much more than
  // the code needs.
  constexpr std::size_t kFirstBufferMost = 16 << 20;
  const std::size_t cap =
      std::min({max_out + 1, std::max<std::size_t>(zlib.size() * 4, 4096), kFirstBufferMost});
  if (reserve && !reserve(cap)) return TRtcInflateResult::NoRoom;
  std::string buf(cap, '\0');
  std::size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK && produced < cap) {
    const std::size_t room = std::min<std::size_t>(cap - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
  }
  if (rc == Z_OK && produced <= max_out) {
    // More is to come. Rather than grow the buffer step by step (the old
    // and the new one live together while it is copied, and the last step
    // may double what the code needs), the rest of the stream is run
    // through once without keeping it: its size is then known, a stream
    // that passes max_out costs no more memory, and the code is inflated
    // again into a buffer of exactly its size.
    buf = std::string();
    if (reserve) reserve(0);
    rc = CountRest(zs, max_out, produced);
    // Z_BUF_ERROR: no progress possible, i.e. the input ended inside the stream.
    if (produced > max_out) return TRtcInflateResult::TooLarge;
    if (rc != Z_STREAM_END || zs.avail_in != 0) return TRtcInflateResult::Invalid;
    if (reserve && !reserve(produced)) return TRtcInflateResult::NoRoom;
    if (inflateReset(&zs) != Z_OK) return TRtcInflateResult::Invalid;
    start();
    buf.assign(produced, '\0');
    // The same bytes give the same code again, to its last byte.
    std::size_t again = 0;
    do {
      const std::size_t room = std::min<std::size_t>(produced - again, 1u << 30);
      zs.next_out = reinterpret_cast<Bytef*>(buf.data() + again);
      zs.avail_out = static_cast<uInt>(room);
      rc = inflate(&zs, Z_NO_FLUSH);
      again += room - zs.avail_out;
    } while (rc == Z_OK && again < produced);
    if (again != produced) return TRtcInflateResult::Invalid;
    out = std::move(buf);
    return TRtcInflateResult::Ok;
  }
  if (produced > max_out) return TRtcInflateResult::TooLarge;
  if (rc != Z_STREAM_END || zs.avail_in != 0) return TRtcInflateResult::Invalid;
  buf.resize(produced);
  out = std::move(buf);
  return TRtcInflateResult::Ok;
}

}  // namespace twp::platform::rtc
