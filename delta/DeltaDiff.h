// TDeltaDiff writes a patch file from a hash file (the old version's
// signature) and the modified file: the delta stream behind a header, stored
// raw or as packed blocks.
//
// Patch file (little-endian): [program prefix]; magic 0x001FEBEB (then the
// hash file's checksum and compression bytes) or 0x01134C94 when the hash file
// had no header; the new file's size (int64); a flag byte (1: packed blocks of
// raw length R, packed length C and C bytes; 0: the delta stream as it is);
// the body; [with a prefix: the patch's own length as int64].
//
// The hash file comes from a client: every length in it is checked, the
// signature it unpacks to is bounded (SetMaxSignatureBlocks), and a malformed
// file ends Prepare with EBD_NotValidHashFile (or EBD_CreateDiffStream for a
// broken signature), never with a crash.
//
// Usage: construct, Prepare(), then CreatePatchFile() until it answers 0 or -1.
// Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "delta/DSCheckSum.h"
#include "delta/AlignedBuffer.h"
#include "delta/DeltaBase.h"
#include "platform/rtl/Classes.h"

namespace twp {

class TDeltaDiff : public TDeltaBase {
 public:
  // Streams owned by the caller; `exe` (may be null) is a program copied in
  // front of the patch. `hash_type` only stands until the hash file is read.
  TDeltaDiff(bool compress, TCompLevel level, platform::rtl::TStream* modified, platform::rtl::TStream* hash,
             platform::rtl::TStream* patch, platform::rtl::TStream* exe, TBDHashing hash_type);
  // Files by Windows name: the hash file is opened for reading, the patch file
  // created (missing folders are made) and the program file, when named,
  // copied in front. A patch file made here is deleted by the destructor
  // unless the last call succeeded.
  TDeltaDiff(bool compress, TCompLevel level, platform::rtl::TStream* modified, std::string hash_filename,
             std::string patch_filename, std::string exe_filename, TBDHashing hash_type);
  // Compression wanted, ECL_Max, EBD_MD5, no prefix.
  TDeltaDiff(platform::rtl::TStream* modified, platform::rtl::TStream* hash, platform::rtl::TStream* patch);
  ~TDeltaDiff() override;

  // The most blocks the uploaded signature may describe (default kMaxSignatureBlocks).
  void SetMaxSignatureBlocks(std::int64_t blocks) { max_signature_blocks_ = blocks; }

  // Reads the hash file, opens the delta stream and writes the patch header.
  bool Prepare();
  // Writes one block of the patch; answers the delta bytes handled, 0 when
  // finished (ModifiedFileHash is then set), -1 on failure. `max_patch_size`
  // of 0 or less means no limit. The out-counters receive the delta stream's
  // counters so far; `comp_saved` grows by the bytes compression saved.
  std::int32_t CreatePatchFile(std::int64_t max_patch_size, std::int64_t& comp_saved, std::int64_t& patch_saved,
                               std::int64_t& a_block_count, std::int64_t& b_block_count);

  std::int64_t ModifiedFileSize() const { return modified_file_size_; }
  // The whole modified file's checksum text, set at the end.
  const std::string& ModifiedFileHash() const { return modified_file_hash_; }
  // Bytes written to the patch so far, prefix included, trailer not.
  std::int64_t PatchSizeBytes() const { return patch_size_bytes_; }
  std::int64_t ModifiedPosition() const;
  std::int64_t PatchPosition() const;

 private:
  bool Fail(TBDErrors code, std::string message) {
    SetResult(code, std::move(message));
    return false;
  }
  bool ReadHashHeader();
  bool CheckHashBlocks();
  bool OpenSignature();
  bool WritePatchHeader();
  void Write(const void* data, std::int64_t count);

  bool compress_;
  TCompLevel comp_level_;
  std::uint32_t magic_ = kOldPatchMagic;  // until the hash file's header is read
  TBDHashing hash_method_;
  TBDCompression comp_method_ = EBD_madZip;
  platform::rtl::TStream* modified_;
  platform::rtl::TStream* hash_;
  platform::rtl::TStream* patch_;
  platform::rtl::TStream* exe_;  // until copied during preparation
  std::int64_t modified_file_size_ = 0;
  std::int64_t hash_body_start_ = 0;
  std::int64_t max_signature_blocks_;
  IInputStreamPtr calc_stream_;          // the unpacked signature
  ICheckSumInStream128Ptr diff_stream_;  // the delta stream
  std::string modified_file_hash_;
  bool first_block_ = true;
  std::int64_t patch_size_bytes_ = 0;
  std::int64_t exe_size_ = 0;
  bool has_prefix_ = false;  // a program was copied in front: a trailer follows the body
  TAlignedBuffer buffer_;
  TAlignedBuffer zip_buffer_;
  // The file-name form's own streams.
  std::string hash_filename_, patch_filename_, exe_filename_;
  std::unique_ptr<platform::rtl::TStream> owned_hash_, owned_patch_;
  bool patch_read_only_ = false;  // preparation cleared a read-only attribute on the patch file
};

}  // namespace twp
