// TDeltaHashing writes the hash file of a source file: the source's signature
// stream cut into blocks of at most 262144 bytes, each stored raw or packed,
// behind a header naming the strong checksum and the compression.
//
// Hash file (little-endian): magic 0x001FEBEB, checksum byte, compression byte
// (the header is left out for EBD_CRC128 with EBD_madZip, the legacy form);
// then blocks of raw length R, stored length S and data (raw when S > R; with
// ECL_None every block is raw with S = R + 1).
//
// Usage: construct, Prepare(), then ProduceHashValues() until it answers 0
// (done) or -1 (failed; see LastResult). Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "delta/AlignedBuffer.h"
#include "delta/DeltaBase.h"
#include "platform/rtl/Classes.h"

namespace twp {

class TDeltaHashing : public TDeltaBase {
 public:
  // Writes into `hash`, a stream the caller owns, from `source` (also the
  // caller's). `use_zlib` selects EBD_ZLib, else EBD_madZip.
  TDeltaHashing(TBDHashing hash_method, bool use_zlib, TCompLevel level, platform::rtl::TStream* source,
                platform::rtl::TStream* hash);
  // Creates the hash file `hash_filename` (a Windows name; missing folders
  // are made). A file made here is deleted by the destructor unless the last
  // call succeeded.
  TDeltaHashing(TBDHashing hash_method, bool use_zlib, TCompLevel level, platform::rtl::TStream* source,
                std::string hash_filename);
  // EBD_MD5, EBD_ZLib, ECL_Max.
  TDeltaHashing(platform::rtl::TStream* source, platform::rtl::TStream* hash);
  ~TDeltaHashing() override;

  // Opens the signature stream and writes the header. A second call answers true.
  bool Prepare();
  // Writes one block; answers the signature bytes handled, 0 when finished
  // (SourceHash and HashSize are then set), -1 on failure. `comp_saved` grows
  // by the bytes compression saved.
  std::int32_t ProduceHashValues(std::int64_t& comp_saved);

  // The whole source's checksum text (32 lowercase hex digits), set at the end.
  const std::string& SourceHash() const { return source_hash_; }
  std::int64_t SourceSize() const { return source_file_size_; }
  std::int64_t HashSize() const { return hash_size_; }
  std::int64_t SourcePosition() const;
  std::int64_t HashPosition() const;

 private:
  bool Fail(TBDErrors code, std::string message) {
    SetResult(code, std::move(message));
    return false;
  }
  bool OpenHashFile();

  TBDHashing hash_method_;
  TBDCompression comp_method_;
  TCompLevel comp_level_;
  platform::rtl::TStream* source_;
  platform::rtl::TStream* hash_;  // the hash file's stream: the caller's, or owned_hash_
  std::unique_ptr<platform::rtl::TStream> owned_hash_;
  std::string hash_filename_;
  bool hash_read_only_ = false;  // Prepare cleared a read-only attribute on the hash file
  std::string source_hash_;
  std::int64_t source_file_size_ = 0;
  std::int64_t hash_size_ = 0;
  TAlignedBuffer buffer_;
  TAlignedBuffer zip_buffer_;
  ICheckSumInStream128Ptr calc_stream_;
};

}  // namespace twp
