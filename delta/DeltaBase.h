// What the file-level workers of the delta engine share: the result codes with
// their texts, the enumerations naming a hash or patch file's strong checksum,
// compression and compression level, and the base class TDeltaBase.
//
// The workers (TDeltaHashing, TDeltaDiff, TDeltaPatch) share one calling
// pattern: construct, call Prepare() once, then call the working operation
// repeatedly; each call handles one block and answers the bytes it handled
// (> 0), 0 when the work is complete, or -1 on failure, with the cause in
// LastResult() and LastErrMsg(). They never throw to their callers.
//
// Thread-safety: a worker belongs to the one thread that made it.
#pragma once

#include <cstdint>
#include <string>

#include "delta/DSCheckSum.h"

namespace twp {

// The result of every file-level operation; the numbers travel inside job
// error texts, so they never change.
enum TBDErrors : std::uint8_t {
  EBD_Success = 0,
  EBD_Aborted = 1,
  EBD_OpenSourceFailed = 2,
  EBD_OpenHashFailed = 3,
  EBD_CreateHashFile = 4,
  EBD_WritingToHashFile = 5,
  EBD_OpenNewFailed = 6,
  EBD_OpenNewLocked = 7,
  EBD_CreateDiffFile = 8,
  EBD_WritingToDiffFile = 9,
  EBD_OpenDiffFile = 10,
  EBD_CreateNewFailed = 11,
  EBD_CreateNewLocked = 12,
  EBD_WritingToNewFile = 13,
  EBD_CreateDiffStream = 14,
  EBD_DiffTooBig = 15,
  EBD_NotValidPatchFile = 16,
  EBD_OldPatchFile = 17,
  EBD_SourceMayHaveChanged = 18,
  EBD_NotValidHashFile = 19,
  EBD_CreateHashStreamFailed = 20,
  EBD_OutOfMemory = 21,
  EBD_ReadHashFailed = 22,
  EBD_CreateOriginalStreamFailed = 23,
  EBD_IncompatibleCompression = 24,
  EBD_UnknownError = 26,
};

// The strong checksum of a hash or patch file (one byte in the file).
enum TBDHashing : std::uint8_t { EBD_CRC128 = 0, EBD_MD5 = 1, EBD_MD4 = 2 };

// The block compression of a hash or patch file (one byte in the file):
// raw DEFLATE (RFC 1951) or the zlib format (RFC 1950).
enum TBDCompression : std::uint8_t { EBD_madZip = 0, EBD_ZLib = 1 };

enum TCompLevel : std::uint8_t { ECL_None = 0, ECL_Fastest = 1, ECL_Default = 2, ECL_Max = 3 };

// Magic numbers of the two files.
constexpr std::uint32_t kDeltaHeaderMagic = 0x001FEBEB;  // hash and patch files with a header
constexpr std::uint32_t kLegacyPatchMagic = 0x01134C94;  // patch from a hash file without header
constexpr std::uint32_t kOldPatchMagic = 0x016F2813;     // an older patch format, refused

// Sizes shared by the writers and readers of both files.
constexpr std::int32_t kDeltaBlockSize = 262144;    // bytes of signature or delta per block
constexpr std::int32_t kDeltaBufferSize = 0x80000;  // each worker buffer

// Reading a checksum or compression byte: unknown values read as the defaults.
inline TBDHashing HashingFromByte(std::uint8_t b) {
  return b == EBD_MD5 ? EBD_MD5 : b == EBD_MD4 ? EBD_MD4 : EBD_CRC128;
}
inline TBDCompression CompressionFromByte(std::uint8_t b) { return b == EBD_ZLib ? EBD_ZLib : EBD_madZip; }

// The shared one-shot calculator of a method (CRC-128 for anything unknown).
ICheckSum128Ptr CalculatorFor(TBDHashing method);

// zlib's level for a compression level (ECL_None stores; unknown values count
// as ECL_Default).
int ZLibLevel(TCompLevel level);

// Base of the three file-level workers.
class TDeltaBase {
 public:
  TDeltaBase() = default;
  TDeltaBase(const TDeltaBase&) = delete;
  TDeltaBase& operator=(const TDeltaBase&) = delete;
  virtual ~TDeltaBase() = default;

  // The outcome of the last call.
  TBDErrors LastResult() const { return last_result_; }
  // The message behind a failure (may be empty even on failure).
  const std::string& LastErrMsg() const { return last_err_msg_; }

  // The text of a result code; empty for EBD_Success, 25 and unknown values.
  static std::string ErrorMessage(int error);

 protected:
  void ResetResult() {
    last_result_ = EBD_Success;
    last_err_msg_.clear();
  }
  void SetResult(TBDErrors result, std::string message) {
    last_result_ = result;
    last_err_msg_ = std::move(message);
  }
  // For the working operations: -1 with "Prepare was not called" unless a
  // Prepare succeeded.
  bool CheckPrepared();

  bool prepared_ = false;     // Prepare has run (whatever its outcome)
  bool prepare_ok_ = false;   // and answered true

 private:
  TBDErrors last_result_ = EBD_Success;
  std::string last_err_msg_;
};

}  // namespace twp
