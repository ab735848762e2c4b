// The block layer of hash and patch files: packing one block (zlib format or
// raw DEFLATE), and reading the blocks of a file body back with every length
// checked before use.
//
// Hash-file block: raw length R (uint32), stored length S (uint32), then R raw
// bytes when S > R, else S bytes that unpack to exactly R bytes.
// Patch-file block: raw length R, packed length C, C bytes that unpack to R.
// The readers refuse R above 262144 and packed data above 0x80000 bytes, bound
// the total they unpack, and never read past the region they were given; a
// corrupt block raises an Exception with the file kind's "corrupted" text.
//
// Thread-safety: a reader belongs to one thread at a time; the pack and unpack
// functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "delta/DSStreams.h"
#include "delta/DeltaBase.h"
#include "platform/rtl/Classes.h"

namespace twp {

// Packs `count` bytes in one piece into `out` (capacity `capacity`): zlib at
// `zlib_level` for EBD_ZLib, raw DEFLATE for EBD_madZip. Answers the packed
// size, or -1 when it does not fit.
std::int64_t PackBlock(TBDCompression method, int zlib_level, const std::uint8_t* in, std::size_t count,
                       std::uint8_t* out, std::size_t capacity);

// Unpacks `count` bytes that must give exactly `expected` bytes into `out`.
// Answers false on corrupt data or another size.
bool UnpackBlock(TBDCompression method, const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                 std::size_t expected);

enum class TBlockLayout {
  kHashFile,   // R, S and raw-or-packed data
  kPatchFile,  // R, C and packed data
  kRaw,        // no blocks: the region's bytes as they are
};

// Reads the blocks of a body: the bytes of `stream` from its current position,
// at most `length` of them.
class TBlockReader {
 public:
  // `max_unpacked`: the most bytes all blocks may unpack to together.
  TBlockReader(platform::rtl::TStream* stream, std::int64_t length, TBlockLayout layout,
               TBDCompression method, std::int64_t max_unpacked);

  // Unpacks the next block into `out` (capacity kDeltaBlockSize); answers its
  // size, 0 once the blocks have ended. Raises on a corrupt block.
  std::int32_t Next(std::uint8_t* out);
  std::int64_t Unpacked() const { return unpacked_; }

 private:
  // Reads up to `count` bytes of the region; answers how many came.
  std::int64_t ReadSome(void* buffer, std::int64_t count);
  // Reads a 32-bit length: true with the value, false when nothing came.
  bool ReadLength(std::uint32_t& value);
  [[noreturn]] void Corrupt() const;

  platform::rtl::TStream* stream_;
  std::int64_t remaining_;
  TBlockLayout layout_;
  TBDCompression method_;
  std::int64_t max_unpacked_;
  std::int64_t unpacked_ = 0;
  bool ended_ = false;
  std::vector<std::uint8_t> packed_;
};

// Writes `count` bytes in pieces of at most 64 KiB: the page cache takes
// moderate writes at a steadier cost than very large ones.
void WriteInPieces(platform::rtl::TStream& stream, const std::uint8_t* data, std::int64_t count);

// An input stream of the unpacked bytes of a body (the signature stream of a
// hash file, or the delta stream of a patch).
IInputStreamPtr CreateUnpackStream(platform::rtl::TStream* stream, std::int64_t length, TBlockLayout layout,
                                   TBDCompression method, std::int64_t max_unpacked);

}  // namespace twp
