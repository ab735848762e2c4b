// The rsync streams of the delta engine.
//
// A file is described by its block signature: cut into blocks of one size,
// each block described by a 32-bit rolling (weak) checksum and a 128-bit strong
// checksum. TSumCalcStream reads a source and yields its signature stream;
// CreateSumMap reads a signature stream back into lookup tables; the delta
// stream (TDiffCalcStream) reads a new version of the file against an old
// version's signature and yields records that carry new bytes or copy runs of
// the old file; the rebuild stream (TReconstructStream) reads a delta stream
// and the old file and yields the new file, checking its size and checksum at
// the end. All three are input streams read block by block, with the strong
// checksum of the calculator they are given (CRC-128 by default).
//
// Signature stream (little-endian): block size (int16); chunk records, each a
// count k (uint8, 1..16) and k entries of weak (uint32) + strong (16 bytes);
// end mark 0 (uint8); total size (int64); total checksum (16 bytes).
// Delta stream: records starting with int64 n: n > 0 then n literal bytes;
// n < 0 then an int64 old offset (copy -n bytes); n = 0 then the new file's
// size (int64) and checksum (16 bytes), ending the stream.
//
// Thread-safety: each stream and map belongs to one thread at a time; only the
// stateless shared one-shot calculators are shared between threads.
#pragma once

#include <cstdint>
#include <memory>

#include "delta/DSCheckSum.h"
#include "delta/DSStreams.h"

namespace twp {

// The weak checksum of `length` bytes continuing from `initial` (low 16 bits
// s1, high 16 bits s2).
std::uint32_t RSyncWeakSum(const void* data, std::int32_t length, std::uint32_t initial);

// The weak checksum of the window moved on by one byte: `out_byte` leaves,
// `in_byte` enters, `block_size` bytes in the window.
inline std::uint32_t RSyncRollSum(std::uint32_t sum, std::int32_t block_size, std::uint8_t out_byte,
                                  std::uint8_t in_byte) {
  const std::uint32_t s1 = (sum - out_byte + in_byte) & 0xFFFF;
  const std::uint32_t s2 =
      ((sum >> 16) - static_cast<std::uint32_t>(block_size) * out_byte + s1) & 0xFFFF;
  return (s2 << 16) | s1;
}

// A signature read back into lookup tables. Complete when made; read-only after.
class ISumMap {
 public:
  virtual ~ISumMap() = default;
  virtual std::int16_t BlockSize() = 0;
  virtual std::int64_t TotalSize() = 0;
  virtual TCardinal128 TotalStrongSum() = 0;
  // Whether any block had this weak checksum.
  virtual bool LookupCheapSum(std::uint32_t cheap_sum) = 0;
  // Whether a block had this pair; gives its byte offset (the last such block).
  virtual bool LookupStrongSum(const TCardinal128& strong_sum, std::uint32_t cheap_sum,
                               std::int64_t& byte_offset) = 0;
  // Releases both tables; no lookups follow.
  virtual void FreeSums() = 0;
};
using ISumMapPtr = std::shared_ptr<ISumMap>;

// The delta stream's counters: bytes copied from the old file, matched blocks
// and literal additions.
class IEffectiveness : public virtual IInputStream {
 public:
  virtual std::int64_t BytesSaved() = 0;
  virtual std::int64_t ABlocks() = 0;
  virtual std::int64_t BBlocks() = 0;
};

// The most blocks a signature read back into memory may describe: 2^23 blocks
// (64 GiB of file at 8 KiB blocks, about 240 MiB of tables). A signature with
// more is refused rather than allowed to take memory its sender chose.
constexpr std::int64_t kMaxSignatureBlocks = std::int64_t{1} << 23;

// The signature stream of `wrapped` (read from its position to its end).
ICheckSumInStream128Ptr CreateSumCalcStream(IInputStreamPtr wrapped);
ICheckSumInStream128Ptr CreateSumCalcStream(IInputStreamPtr wrapped, ICheckSum128Ptr calc);

// Reads a whole signature stream. A short stream raises the read error; more
// than `max_blocks` entries raise EDSValidation.
ISumMapPtr CreateSumMap(const IInputStreamPtr& sum_stream,
                        std::int64_t max_blocks = kMaxSignatureBlocks);

// The delta stream of new file `raw_stream_b` against signature `sum_stream`
// (read whole here). The calculator must be of the signature's kind. The
// answer also offers IEffectiveness.
ICheckSumInStream128Ptr CreateDiffCalcStream(const IInputStreamPtr& sum_stream,
                                             IInputStreamPtr raw_stream_b);
ICheckSumInStream128Ptr CreateDiffCalcStream(const IInputStreamPtr& sum_stream,
                                             IInputStreamPtr raw_stream_b, ICheckSum128Ptr calc,
                                             std::int64_t max_blocks = kMaxSignatureBlocks);

// The rebuilt file from `diff_stream` and old file `raw_stream_a`. At the end a
// size or checksum that differs from the recorded one raises
// EDSValidationPatchMismatch (after every byte was delivered).
ICheckSumInStream128Ptr CreateReconstructStream(IInputStreamPtr diff_stream,
                                                IRandomInputStreamPtr raw_stream_a);
ICheckSumInStream128Ptr CreateReconstructStream(IInputStreamPtr diff_stream,
                                                IRandomInputStreamPtr raw_stream_a,
                                                ICheckSum128Ptr calc);

}  // namespace twp
