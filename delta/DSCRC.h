// The CRC family of the delta engine: the standard CRC-32 (reflected,
// polynomial 0xEDB88320, as zlib and PNG), two variants that checksum 8-bit
// text as if it were UTF-16 (plain and lower-cased), and the 64- and 128-bit
// checksums built from two or four interleaved CRC-32 lanes: byte i of the
// input goes to lane i mod 4 (mod 2), each lane being an independent standard
// CRC-32 of the bytes it received. The 128-bit CRC is the strong block checksum
// and whole-file checksum of the hash-file method EBD_CRC128.
//
// Thread-safety: a TCRCUtil is read-only after construction (SetBufferSize
// aside, which nothing calls), so the shared one-shot calculators serve every
// thread at once; running values live in the caller's variables. A chunk
// calculator belongs to one user at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "delta/DSCheckSum.h"

namespace twp {

// The raw CRC routines behind every calculator. `crc` is the value to continue
// from (0, or all lanes 0, for a fresh start); `index` is the lane of the next
// byte, read and updated. Stream forms read from the current position to the
// end through one buffer of GetBufferSize() bytes and start fresh.
class ICRCUtil {
 public:
  virtual ~ICRCUtil() = default;

  virtual std::uint32_t CalcCRC32(const void* buffer, std::int32_t count, std::uint32_t crc) = 0;
  virtual std::uint32_t CalcCRC32(const IInputStreamPtr& s) = 0;
  virtual std::uint32_t CalcCRC32(platform::rtl::TStream* s) = 0;
  virtual std::uint32_t CalcCRC32(std::string_view text) = 0;
  virtual std::uint32_t CalcCRC32(std::u16string_view text) = 0;
  virtual std::uint32_t CalcCRC32_W(std::u16string_view text) = 0;

  // Each byte b is fed as b then 0 (8-bit text widened to UTF-16LE).
  virtual std::uint32_t CalcCRC32_Wide(const void* buffer, std::int32_t count, std::uint32_t crc) = 0;
  virtual std::uint32_t CalcCRC32_Wide(const IInputStreamPtr& s) = 0;
  virtual std::uint32_t CalcCRC32_Wide(platform::rtl::TStream* s) = 0;
  virtual std::uint32_t CalcCRC32_Wide(std::string_view text) = 0;
  // Raises EDSValidation: wide text is not supported by the widening family.
  virtual std::uint32_t CalcCRC32_Wide(std::u16string_view text) = 0;
  virtual std::uint32_t CalcCRC32_Wide_W(std::u16string_view text) = 0;

  // As CalcCRC32_Wide after mapping 'A'..'Z' to 'a'..'z' (no other byte changes).
  virtual std::uint32_t CalcCRC32_WideLowerCase(const void* buffer, std::int32_t count,
                                                std::uint32_t crc) = 0;
  virtual std::uint32_t CalcCRC32_WideLowerCase(const IInputStreamPtr& s) = 0;
  virtual std::uint32_t CalcCRC32_WideLowerCase(platform::rtl::TStream* s) = 0;
  virtual std::uint32_t CalcCRC32_WideLowerCase(std::string_view text) = 0;
  virtual std::uint32_t CalcCRC32_WideLowerCase(std::u16string_view text) = 0;
  virtual std::uint32_t CalcCRC32_WideLowerCase_W(std::u16string_view text) = 0;

  virtual TCardinal64 CalcCRC64(const void* buffer, std::int32_t count, TCardinal64 crc,
                                std::int32_t& index) = 0;
  virtual TCardinal64 CalcCRC64(const void* buffer, std::int32_t count) = 0;
  virtual TCardinal64 CalcCRC64(const IInputStreamPtr& s) = 0;
  virtual TCardinal64 CalcCRC64(platform::rtl::TStream* s) = 0;
  virtual TCardinal64 CalcCRC64(std::string_view text) = 0;
  virtual TCardinal64 CalcCRC64(std::u16string_view text) = 0;
  virtual TCardinal64 CalcCRC64_W(std::u16string_view text) = 0;
  virtual std::string Cardinal64ToStr(const TCardinal64& value) = 0;
  virtual TCardinal64 StrToCardinal64(std::string_view text) = 0;

  virtual TCardinal128 CalcCRC128(const void* buffer, std::int32_t count, TCardinal128 crc,
                                  std::int32_t& index) = 0;
  virtual TCardinal128 CalcCRC128(const void* buffer, std::int32_t count) = 0;
  virtual TCardinal128 CalcCRC128(const IInputStreamPtr& s) = 0;
  virtual TCardinal128 CalcCRC128(platform::rtl::TStream* s) = 0;
  virtual TCardinal128 CalcCRC128(std::string_view text) = 0;
  virtual TCardinal128 CalcCRC128(std::u16string_view text) = 0;
  virtual TCardinal128 CalcCRC128_W(std::u16string_view text) = 0;
  virtual std::string Cardinal128ToStr(const TCardinal128& value) = 0;
  virtual TCardinal128 StrToCardinal128(std::string_view text) = 0;

  virtual std::int32_t GetBufferSize() = 0;
  // Stores the smallest multiple of 16 not below `size`, at least 4096.
  virtual void SetBufferSize(std::int32_t size) = 0;

  virtual bool SameHash(std::uint32_t a, std::uint32_t b) = 0;
  virtual bool SameHash(const TCardinal64& a, const TCardinal64& b) = 0;
  virtual bool SameHash(const TCardinal128& a, const TCardinal128& b) = 0;
};
using ICRCUtilPtr = std::shared_ptr<ICRCUtil>;

// A new TCRCUtil (its own table, buffer size 32768).
ICRCUtilPtr NewCRCUtil();

// The process-wide one-shot calculators, made on first use and kept to the end.
std::shared_ptr<ICheckSum32> CRC32Calc();
std::shared_ptr<ICheckSum32> CRC32WideCalc();
std::shared_ptr<ICheckSum32> CRC32WideLowerCaseCalc();
std::shared_ptr<ICheckSum64> CRC64Calc();
// The shared CRC-128 calculator: the rsync streams' default strong checksum.
ICheckSum128Ptr CRC128Calc();

// New one-shot calculators over a given ICRCUtil.
std::shared_ptr<ICheckSum32> NewCRC32(ICRCUtilPtr util);
std::shared_ptr<ICheckSum32> NewCRC32_Wide(ICRCUtilPtr util);
std::shared_ptr<ICheckSum32> NewCRC32_WideLowerCase(ICRCUtilPtr util);
std::shared_ptr<ICheckSum64> NewCRC64(ICRCUtilPtr util);
ICheckSum128Ptr NewCRC128(ICRCUtilPtr util);

// The fast kernels, exposed for the engine's hot loops and for tests. `lanes`
// hold the finished (non-inverted) values, as in TCardinal128.
std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t count);
void Crc128Update(TCardinal128& crc, std::int32_t& index, const std::uint8_t* data,
                  std::size_t count);

// The bulk kernels behind Crc128Update (the fastest one the processor offers is
// used); exposed so that tests can check each against the others.
enum class TCrc128Kernel { kPortable, kSsse3, kPclmul, kVpclmul };
// As Crc128Update with the given kernel; false when the processor lacks it.
bool Crc128UpdateWith(TCrc128Kernel kernel, TCardinal128& crc, std::int32_t& index,
                      const std::uint8_t* data, std::size_t count);

}  // namespace twp
