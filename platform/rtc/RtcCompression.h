// Compression framing of remote calls: a zlib stream followed by one 00 byte.
//
// A sender compresses only code of 256 bytes or more, and sends the
// compressed form only when the zlib stream is shorter than the code minus
// one byte. The platform's "fast" level is zlib level 1. A receiver inflates
// with a bound on the output that the caller gives, so a small body can never
// make it allocate more than the caller allows. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace twp::platform::rtc {

// Code shorter than this is never compressed.
inline constexpr std::size_t kRtcMinCompressSize = 256;
// The platform's "fast" compression.
inline constexpr int kRtcCompressFast = 1;

// How hard a module compresses what it sends (code shorter than 256 bytes
// never is).
enum class TRtcCompressLevel { cNone, cFast, cDefault, cMax };

// The zlib level of a compression setting; 0 for cNone.
int RtcZlibLevel(TRtcCompressLevel level) noexcept;

// The zlib stream (RFC 1950) of `data` at `level` (1..9).
std::string RtcZlibCompress(std::string_view data, int level = kRtcCompressFast);

// The sender's size rule: code of at least 256 bytes whose zlib stream is
// shorter than the code minus one byte goes compressed.
inline bool RtcCompressionPays(std::size_t code_len, std::size_t zlib_len) noexcept {
  return code_len >= kRtcMinCompressSize && zlib_len + 1 < code_len;
}

// Applies the sender's rule to `code`: answers true and sets `out` to
// zlib || 00 when that is what goes on the wire, false (out untouched) when
// the code goes as it is. Code of kRtcCompressProbeFrom bytes or more whose
// first kRtcCompressProbe bytes shrink by less than a sixteenth goes as it is
// without deflating the rest: such code is file content that does not
// compress, and deflating megabytes of it only to drop the result would cost
// more than moving it. The receiver reads both forms.
inline constexpr std::size_t kRtcCompressProbe = 64 * 1024;
inline constexpr std::size_t kRtcCompressProbeFrom = 1024 * 1024;
bool RtcCompressCode(std::string_view code, std::string& out, int level = kRtcCompressFast);
// As above, for a sender that counts its memory: the compressed form grows
// with what deflate gives (never to the size of the code unless it must),
// with `tail` bytes left free behind it. `reserve` is told the bytes the
// compressed form is about to hold in all before each time it grows (false
// refuses), and again once it holds less. When `reserve` refuses, or the
// compressed form stops paying on the way, the code goes as it is (false,
// `out` untouched).
bool RtcCompressCode(std::string_view code, std::string& out, int level,
                     const std::function<bool(std::size_t capacity)>& reserve, std::size_t tail);

// Inflates one complete zlib stream that fills `zlib` exactly. Answers false
// when the stream is invalid, incomplete, followed by other bytes, or would
// give more than `max_out` bytes.
bool RtcZlibInflate(std::string_view zlib, std::size_t max_out, std::string& out);

enum class TRtcInflateResult {
  Ok,
  Invalid,   // not one complete zlib stream filling the input exactly
  TooLarge,  // the output would pass max_out
  NoRoom,    // `reserve` refused the memory for the output
};
// RtcZlibInflate that also tells `reserve` (when set) the bytes the output
// is about to hold in all before it allocates them (false refuses), and
// again once it holds less, so the caller can charge the memory first. The
// output takes a buffer of a few times the stream's size first (16 MiB at
// most); a stream that gives more is run through once without keeping its
// output, so its size is known (and one that passes `max_out` refused)
// before it holds any more, and then inflated again into a buffer of exactly
// that size. No two output buffers are ever held at once, at the cost of
// inflating such streams twice.
TRtcInflateResult RtcZlibInflateBounded(std::string_view zlib, std::size_t max_out, std::string& out,
                                        const std::function<bool(std::size_t capacity)>& reserve);

// For a received unencrypted body: true when its last byte is 00, i.e. it is
// zlib || 00.
inline bool RtcIsCompressedBody(std::string_view body) noexcept {
  return !body.empty() && body.back() == '\0';
}

}  // namespace twp::platform::rtc
