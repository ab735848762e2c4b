// TDeltaPatch rebuilds a new file from a patch file and the original (old)
// file: it reads the patch header, unpacks the body when it is packed, and
// writes the rebuilt file block by block, checking at the end that its size and
// checksum equal what the patch recorded.
//
// The patch comes from a client: every length is checked, what the body may
// unpack to and the rebuilt size are bounded by the header's new-file size, and
// a malformed patch ends with EBD_NotValidPatchFile (or EBD_SourceMayHaveChanged
// when the rebuilt file does not match), never with a crash.
//
// Usage: construct, Prepare(), then PatchFile() until it answers 0 or -1. The
// output of a failed rebuild is left to the caller to delete.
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

class TDeltaPatch : public TDeltaBase {
 public:
  // Streams owned by the caller. The patch is read from its current position;
  // `patch_size_bytes` below 1 takes the rest of the patch stream. A caller
  // with a program-prefixed patch positions the stream at the magic and passes
  // the patch's own length.
  TDeltaPatch(platform::rtl::TStream* original, platform::rtl::TStream* patch, platform::rtl::TStream* output,
              std::int64_t patch_size_bytes);
  // Creates the output file `output_filename` (a Windows name). The output is
  // never deleted here, even after a failure.
  TDeltaPatch(platform::rtl::TStream* original, platform::rtl::TStream* patch, std::string output_filename,
              std::int64_t patch_size_bytes);
  ~TDeltaPatch() override;

  // Reads the header, checks a packed body and opens the rebuild stream.
  bool Prepare();
  // Writes one block of the new file; answers its bytes, 0 when finished
  // (OutputHash is then set), -1 on failure.
  std::int32_t PatchFile();

  // The new file's size from the header.
  std::int64_t OutputSizeBytes() const { return output_size_bytes_; }
  // The rebuilt file's checksum text (verified against the patch), set at the end.
  const std::string& OutputHash() const { return output_hash_; }
  std::int64_t OutputPosition() const;

 private:
  bool Fail(TBDErrors code, std::string message) {
    SetResult(code, std::move(message));
    return false;
  }
  bool ReadHeader();
  bool OpenDeltaStream();
  // Reads up to `count` bytes of the patch, taking them off the remaining size.
  std::int64_t ReadPatch(void* buffer, std::int64_t count);

  std::uint32_t magic_ = 0;
  TBDHashing hash_method_ = EBD_CRC128;
  TBDCompression comp_method_ = EBD_madZip;
  bool compressed_ = false;
  platform::rtl::TStream* original_;
  IRandomInputStreamPtr original_stream_;
  platform::rtl::TStream* patch_;
  IInputStreamPtr patch_stream_;           // the delta stream
  ICheckSumInStream128Ptr chk_stream_;     // the rebuild stream
  std::int64_t patch_size_bytes_;          // patch bytes not yet read
  platform::rtl::TStream* output_;
  std::int64_t output_size_bytes_ = 0;
  std::int64_t output_written_ = 0;
  std::string output_hash_;
  TAlignedBuffer buffer_;
  std::string output_filename_;
  std::unique_ptr<platform::rtl::TStream> owned_output_;
  bool output_read_only_ = false;  // preparation cleared a read-only attribute on the output
};

}  // namespace twp
