// The checksum interfaces of the delta engine and the value types they answer.
//
// ICheckSum is a one-shot calculator (stateless: one shared instance serves
// every thread); IChunkCheckSum is an incremental calculator fed chunk by chunk
// (one owner at a time). The 32-, 64- and 128-bit forms answer the value as
// Cardinal, TCardinal64 or TCardinal128. ICheckSumInStream is an input stream
// that checksums what passes through it. The CRC family (DSCRC) and MD5/MD4
// (DSMD5, DSMD4) implement them.
//
// TCardinal128 is the binary form of every 128-bit checksum: four 32-bit
// lanes, stored lane 0 first, each lane little-endian (16 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delta/DSStreams.h"

namespace twp {

struct TCardinal64 {
  std::array<std::uint32_t, 2> v{};
  bool operator==(const TCardinal64&) const = default;
};

struct TCardinal128 {
  std::array<std::uint32_t, 4> v{};
  bool operator==(const TCardinal128&) const = default;

  // The 16 stored bytes: lane 0 first, each lane little-endian.
  void ToBytes(std::uint8_t out[16]) const;
  static TCardinal128 FromBytes(const std::uint8_t in[16]);
};

// The 16 bytes in stored order as 32 lowercase hexadecimal digits.
std::string Cardinal128ToStr(const TCardinal128& value);
// Inverse of Cardinal128ToStr; any letter case. Raises EDSValidation on a text
// that is not 32 hexadecimal digits.
TCardinal128 StrToCardinal128(std::string_view text);
// "%0.8x%0.8x" of word 0 and word 1: 16 uppercase digits.
std::string Cardinal64ToStr(const TCardinal64& value);
// Inverse of Cardinal64ToStr; raises EDSValidation unless 16 hexadecimal digits.
TCardinal64 StrToCardinal64(std::string_view text);
// "%0.8x": 8 uppercase digits.
std::string CardinalToStr(std::uint32_t value);
// One hexadecimal digit (any case) to 0..15; raises EDSValidation otherwise.
std::uint8_t HexCharToByte(char c);
inline bool SameCardinal64(const TCardinal64& a, const TCardinal64& b) { return a == b; }
inline bool SameCardinal128(const TCardinal128& a, const TCardinal128& b) { return a == b; }

class IChunkCheckSum;
class IChunkCheckSum32;
class IChunkCheckSum64;
class IChunkCheckSum128;

// A one-shot calculator with text results. Every form starts a fresh checksum;
// stream forms read from the current position to the end. Text forms: 8-bit
// text is checksummed over its bytes, wide text over its UTF-16LE code units.
class ICheckSum {
 public:
  virtual ~ICheckSum() = default;
  virtual std::int32_t CheckSumBits() = 0;
  virtual std::string CheckSumStr(const void* buffer, std::int32_t count) = 0;
  virtual std::string CheckSumStr(const IInputStreamPtr& stream) = 0;
  virtual std::string CheckSumStr(platform::rtl::TStream* stream) = 0;
  virtual std::string CheckSumStr(std::string_view text) = 0;
  virtual std::string CheckSumStr(std::u16string_view text) = 0;
  virtual std::string CheckSumStr_W(std::u16string_view text) = 0;
  // A new incremental calculator of the same kind.
  virtual std::shared_ptr<IChunkCheckSum> NewChunkCalc() = 0;
};

class ICheckSum32 : public ICheckSum {
 public:
  virtual std::uint32_t CheckSum(const void* buffer, std::int32_t count) = 0;
  virtual std::uint32_t CheckSum(const IInputStreamPtr& stream) = 0;
  virtual std::uint32_t CheckSum(platform::rtl::TStream* stream) = 0;
  virtual std::uint32_t CheckSum(std::string_view text) = 0;
  virtual std::uint32_t CheckSum(std::u16string_view text) = 0;
  virtual std::uint32_t CheckSum_W(std::u16string_view text) = 0;
  virtual std::shared_ptr<IChunkCheckSum32> NewChunkCalc32() = 0;
};

class ICheckSum64 : public ICheckSum {
 public:
  virtual TCardinal64 CheckSum(const void* buffer, std::int32_t count) = 0;
  virtual TCardinal64 CheckSum(const IInputStreamPtr& stream) = 0;
  virtual TCardinal64 CheckSum(platform::rtl::TStream* stream) = 0;
  virtual TCardinal64 CheckSum(std::string_view text) = 0;
  virtual TCardinal64 CheckSum(std::u16string_view text) = 0;
  virtual TCardinal64 CheckSum_W(std::u16string_view text) = 0;
  virtual std::shared_ptr<IChunkCheckSum64> NewChunkCalc64() = 0;
};

class ICheckSum128 : public ICheckSum {
 public:
  virtual TCardinal128 CheckSum(const void* buffer, std::int32_t count) = 0;
  virtual TCardinal128 CheckSum(const IInputStreamPtr& stream) = 0;
  virtual TCardinal128 CheckSum(platform::rtl::TStream* stream) = 0;
  virtual TCardinal128 CheckSum(std::string_view text) = 0;
  virtual TCardinal128 CheckSum(std::u16string_view text) = 0;
  virtual TCardinal128 CheckSum_W(std::u16string_view text) = 0;
  virtual std::shared_ptr<IChunkCheckSum128> NewChunkCalc128() = 0;
  // The checksums of `count` separate buffers of `length` bytes each, into
  // out[0..count): the same values as CheckSum of each. Calculators that can
  // work on several buffers at once do so.
  virtual void CheckSumMany(const std::uint8_t* const* buffers, std::int32_t count, std::int32_t length,
                            TCardinal128* out) {
    for (std::int32_t i = 0; i < count; ++i) out[i] = CheckSum(buffers[i], length);
  }
  // Whether a chunk calculator runs faster than its input can be copied, so
  // that feeding it on the caller's thread costs less than handing the bytes
  // to a helper thread.
  virtual bool CheaperThanCopy() { return false; }
};
using ICheckSum128Ptr = std::shared_ptr<ICheckSum128>;

// An incremental calculator. Before the first Update the value is that of
// empty input and TotalSize is 0. Feeding chunks gives the one-shot value of
// their concatenation.
class IChunkCheckSum {
 public:
  virtual ~IChunkCheckSum() = default;
  virtual std::int32_t CheckSumBits() = 0;
  // Adds the bytes; a count of 0 or less does nothing.
  virtual void Update(const void* buffer, std::int32_t count) = 0;
  // Text of the checksum of everything added so far.
  virtual std::string CheckSumStr() = 0;
  // Bytes added so far.
  virtual std::int64_t TotalSize() = 0;
};

class IChunkCheckSum32 : public IChunkCheckSum {
 public:
  virtual std::uint32_t CheckSum() = 0;
};
class IChunkCheckSum64 : public IChunkCheckSum {
 public:
  virtual TCardinal64 CheckSum() = 0;
};
class IChunkCheckSum128 : public IChunkCheckSum {
 public:
  virtual TCardinal128 CheckSum() = 0;
};
using IChunkCheckSum128Ptr = std::shared_ptr<IChunkCheckSum128>;

// An input stream that checksums the bytes passing through it.
class ICheckSumInStream : public virtual IInputStream {
 public:
  virtual std::int32_t CheckSumBits() = 0;
  virtual std::string CheckSumStr() = 0;
  // Bytes the checksum covers.
  virtual std::int64_t TotalSize() = 0;
};

class ICheckSumInStream128 : public ICheckSumInStream {
 public:
  virtual TCardinal128 CheckSum() = 0;
};
using ICheckSumInStream128Ptr = std::shared_ptr<ICheckSumInStream128>;

}  // namespace twp
