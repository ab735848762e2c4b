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

TRtcInflateResult RtcZlibInflateBounded(std::string_view zlib, std::size_t max_out, std::string& out,
                                        const std::function<bool(std::size_t capacity)>& reserve) {
  if (zlib.size() > 0xFFFFFFFFu) return TRtcInflateResult::Invalid;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return TRtcInflateResult::Invalid;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zlib.data()));
  zs.avail_in = static_cast<uInt>(zlib.size());
  // Grow the output as data arrives rather than trusting any size the input
  // suggests; never beyond max_out (+1 byte to notice an overrun).
  std::string buf;
  std::size_t cap = std::min<std::size_t>(max_out + 1, std::max<std::size_t>(zlib.size() * 4, 4096));
  bool refused = reserve && !reserve(cap);
  if (!refused) buf.resize(cap);
  std::size_t produced = 0;
  int rc = Z_OK;
  while (!refused) {
    if (produced == cap) {
      if (cap > max_out) break;
      cap = std::min<std::size_t>(max_out + 1, cap * 2);
      if (reserve && !reserve(cap)) {
        refused = true;
        break;
      }
      buf.resize(cap);
    }
    const std::size_t room = std::min<std::size_t>(cap - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    // Z_BUF_ERROR: no progress possible, i.e. the input ended inside the stream.
    if (rc != Z_OK || produced > max_out) break;
  }
  inflateEnd(&zs);
  if (refused) return TRtcInflateResult::NoRoom;
  if (produced > max_out) return TRtcInflateResult::TooLarge;
  if (rc != Z_STREAM_END || zs.avail_in != 0) return TRtcInflateResult::Invalid;
  buf.resize(produced);
  out = std::move(buf);
  return TRtcInflateResult::Ok;
}

}  // namespace twp::platform::rtc
