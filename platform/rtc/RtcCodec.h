// The native value encoding of remote calls ("code"): writing and reading.
//
// The writer gives the exact bytes platform peers produce (strings vs wide
// strings, byte arrays vs byte streams, number and date texts, `#code:` in
// exceptions, quoted names holding `:`). The reader takes hostile input: every
// length and count is checked against the bytes present before anything is
// allocated, nesting is bounded, and bad code ends in an error message, never
// a crash. A body may hold several values one after another.
//
// All functions are pure; a TRtcCodeReader is used by one thread at a time.
// Reading recurses once per nesting level: allow about 1 MiB of stack for the
// deepest accepted input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtc/RtcValue.h"

namespace twp::platform::rtc {

// Nesting levels a reader accepts (records, arrays, calls, data sets).
inline constexpr int kRtcMaxNesting = 1000;

// Exception codes the module itself uses.
inline constexpr std::int32_t kRtcErrParse = -32700;
inline constexpr std::int32_t kRtcErrInvalidRequest = -32600;
inline constexpr std::int32_t kRtcErrFunctionNotFound = -32601;
inline constexpr std::int32_t kRtcErrInternal = -32603;

// ---- writing

// Appends the code of `value` to `out`.
void RtcAppendCode(std::string& out, const TRtcValue& value);
// Appends the code of a record (`RE=n;...`), array or call.
void RtcAppendCode(std::string& out, const TRtcRecord& rec);
void RtcAppendCode(std::string& out, const TRtcArray& arr);
void RtcAppendCode(std::string& out, const TRtcFunctionInfo& fn);
// The code of one value.
std::string RtcToCode(const TRtcValue& value);

// An upper bound of the code length of `value`: RtcAppendCode never writes
// more. Exact but for the texts of floats, currencies and date-times, counted
// at their longest; cheap (no text is formatted).
std::size_t RtcCodeSizeBound(const TRtcValue& value);

// The room a large byte payload made for an answer (a file part) should have
// after its bytes, so that RtcMoveCode can write a small answer's code around
// it in place.
inline constexpr std::size_t kRtcCodeRoom = 16 * 1024;

// Appends the code of `value` to `out` as RtcAppendCode does, with room for
// `tail` more bytes after it, asking `charge` first for the bytes this
// allocates (a caller that counts its memory: at most what RtcCodeSizeBound
// gives, plus `tail`). When the value holds a byte payload of 64 KiB or more
// whose buffer has room for all the code, the code is written in that buffer
// around the payload, which then becomes `out`: the payload is moved once in
// place, never copied, and `charge` is asked for nothing. Otherwise `out`
// grows once to the room it needs. False when `charge` refuses (`out` and
// `value` unchanged); on success `value` may have lost payloads and is only
// fit to be cleared.
bool RtcMoveCode(std::string& out, TRtcValue& value, std::size_t tail,
                 const std::function<bool(std::size_t bytes)>& charge);

// ---- reading

// What reading one body may cost. Decoded values take more memory than their
// code (a null value is 3 bytes of code), so a reader with limits counts the
// values it makes and the memory they take, over all the values of the body.
struct TRtcDecodeLimits {
  std::size_t MaxValues = std::numeric_limits<std::size_t>::max();
  // Asked before the values read would take more than the memory granted so
  // far: grants `bytes` in all, or answers false to stop the reading.
  std::function<bool(std::size_t bytes)> Charge;
};

// Why a reader with limits stopped.
enum class TRtcDecodeStop { None, Values, Memory };

// Reads values one after another from a body. The body must outlive the
// reader. After an error the reader stays failed.
class TRtcCodeReader {
 public:
  explicit TRtcCodeReader(std::string_view code) noexcept : code_(code) {}
  TRtcCodeReader(std::string_view code, TRtcDecodeLimits limits) : code_(code), limits_(std::move(limits)) {}

  // True when every byte has been read (an empty body is at its end at once).
  bool AtEnd() const noexcept { return pos_ >= code_.size(); }
  // Reads the next value into `out`. Answers false at the end or on bad code;
  // tell them apart with Failed(). REQUIRES: !Failed().
  bool ReadNext(TRtcValue& out);
  bool Failed() const noexcept { return !error_.empty(); }
  // The reason, e.g. "Not enough data."; empty while nothing failed.
  const std::string& ErrorMessage() const noexcept { return error_; }
  // Offset of the next unread byte.
  std::size_t Position() const noexcept { return pos_; }
  // Which limit ended the reading, if one did.
  TRtcDecodeStop StoppedBy() const noexcept { return stopped_by_; }

  // What the values read so far count against the limits.
  struct Tally {
    std::size_t values = 0;
    std::size_t bytes = 0;    // estimated memory of the values
    std::size_t granted = 0;  // memory the limits' Charge granted
  };

 private:
  std::string_view code_;
  std::size_t pos_ = 0;
  std::string error_;
  TRtcDecodeLimits limits_;
  Tally tally_;
  TRtcDecodeStop stopped_by_ = TRtcDecodeStop::None;
};

// All values of a body, or the first error.
struct TRtcParsedCode {
  std::vector<TRtcValue> values;
  std::string error;  // empty when the whole body was read
  bool ok() const noexcept { return error.empty(); }
};
TRtcParsedCode RtcParseCode(std::string_view code);

// The module's answer to code it cannot read: an exception value with the
// parse-error code, e.g. `E=24"#-32700:Not enough data.";`.
TRtcValue RtcParseErrorValue(std::string_view message);

// Fields whose names hold `:` are written in the quoted form; exposed for the
// data-set and record writers of other units and for tests.
void RtcAppendName(std::string& out, std::string_view name);

}  // namespace twp::platform::rtc
