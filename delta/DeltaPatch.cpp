/*
 * Rebuilds a file in two phases. Prepare opens the original, parses the header, checks and opens
 * the delta body, and creates a named output last, so a patch refused earlier leaves an existing
 * file as it was. PatchFile then pulls one block per call from the rebuild stream, which draws on
 * the delta stream and the original. The budget patch_size_bytes_ links the steps: header reads
 * shrink it and the remainder bounds the body.
 */
#include "delta/DeltaPatch.h"

#include <limits>
#include <new>

#include "delta/DSGenUtil.h"
#include "delta/DSRSync.h"
#include "delta/DeltaBlocks.h"
#include "delta/DeltaUtils.h"
#include "delta/LittleEndian.h"

namespace twp {

namespace rtl = platform::rtl;

namespace {

// The tests compare this text exactly, so a change here must be made there too.
constexpr const char* kCorruptPatch = "The patch file is corrupted or not a patch file";

// The most bytes a delta stream rebuilding `size` bytes can take: every record
// yields at least one byte for at most 16 bytes of record, plus the end record.
std::int64_t MaxDeltaBytes(std::int64_t size) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 2;
  // For 100 bytes the bound is 16 * 100 + 32 = 1632. Comparing with kLimit / 16 before multiplying
  // keeps the product from overflowing. `size` must not be negative, which ReadHeader ensures.
  return size >= kLimit / 16 ? kLimit : 16 * size + 32;
}

}  // namespace

TDeltaPatch::TDeltaPatch(rtl::TStream* original, rtl::TStream* patch, rtl::TStream* output,
                         std::int64_t patch_size_bytes)
    : original_(original), patch_(patch), patch_size_bytes_(patch_size_bytes), output_(output) {}

TDeltaPatch::TDeltaPatch(rtl::TStream* original, rtl::TStream* patch, std::string output_filename,
                         std::int64_t patch_size_bytes)
    : TDeltaPatch(original, patch, static_cast<rtl::TStream*>(nullptr), patch_size_bytes) {
  // The null output_ left by the delegated constructor is what tells Prepare to create this file.
  output_filename_ = std::move(output_filename);
}

TDeltaPatch::~TDeltaPatch() {
  // The rebuild stream reads from the patch: release it before the streams go.
  chk_stream_.reset();
  patch_stream_.reset();
  owned_output_.reset();
}

std::int64_t TDeltaPatch::OutputPosition() const { return output_ != nullptr ? output_->Position() : 0; }

std::int64_t TDeltaPatch::ReadPatch(void* buffer, std::int64_t count) {
  // A budget of 3 and a request for 4 reads at most 3 bytes, so callers detect a short patch by
  // comparing the answer with what they asked for.
  count = std::min(count, patch_size_bytes_);
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::int64_t got = 0;
  // One Read may deliver only part of the request, so reading goes on until the count is met or
  // the stream gives nothing more.
  while (got < count) {
    const std::int64_t n = patch_->Read(p + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  patch_size_bytes_ -= got;
  return got;
}

bool TDeltaPatch::ReadHeader() {
  ResetResult();
  try {
    if (patch_ == nullptr) return Fail(EBD_NotValidPatchFile, "");
    if (patch_size_bytes_ < 1) patch_size_bytes_ = patch_->Size() - patch_->Position();
    std::uint8_t head[8];
    if (ReadPatch(head, 4) != 4) return Fail(EBD_NotValidPatchFile, "");
    // Bytes EB EB 1F 00 read as 0x001FEBEB.
    magic_ = GetLE32(head);
    switch (magic_) {
      case kOldPatchMagic: return Fail(EBD_OldPatchFile, "");
      case kLegacyPatchMagic:
        // This form carries no method bytes: the size follows the magic at once, so both methods
        // are fixed here.
        hash_method_ = EBD_CRC128;
        comp_method_ = EBD_madZip;
        break;
      case kDeltaHeaderMagic:
        if (ReadPatch(head, 2) != 2) return Fail(EBD_NotValidPatchFile, "");
        hash_method_ = HashingFromByte(head[0]);
        comp_method_ = CompressionFromByte(head[1]);
        break;
      default: return Fail(EBD_NotValidPatchFile, "");
    }
    if (ReadPatch(head, 8) != 8) return Fail(EBD_NotValidPatchFile, "");
    output_size_bytes_ = static_cast<std::int64_t>(GetLE64(head));
    // A value with the top bit set turns negative in the cast. It must stop here, because the
    // delta bound and the size check in PatchFile both rely on a size of zero or more.
    if (output_size_bytes_ < 0) return Fail(EBD_NotValidPatchFile, "");
    if (ReadPatch(head, 1) != 1) return Fail(EBD_NotValidPatchFile, "");
    compressed_ = head[0] != 0;
    return true;
  } catch (const std::exception& e) {
    return Fail(EBD_NotValidPatchFile, e.what());
  }
}

// A packed body is walked once to check every block and the total it unpacks
// to, then read a second time block by block while rebuilding; a raw body is
// read in place. Either way the rebuild reads no further than the patch's length.
bool TDeltaPatch::OpenDeltaStream() {
  ResetResult();
  try {
    const std::int64_t limit = MaxDeltaBytes(output_size_bytes_);
    if (compressed_) {
      // The checking pass moves the patch stream, so the start of the body is kept for the second
      // read. buffer_ serves as scratch space and must already be sized.
      const std::int64_t body = patch_->Position();
      TBlockReader check(patch_, patch_size_bytes_, TBlockLayout::kPatchFile, comp_method_, limit);
      while (check.Next(buffer_.data()) > 0) {
      }
      patch_->SetPosition(body);
      patch_stream_ = CreateUnpackStream(patch_, patch_size_bytes_, TBlockLayout::kPatchFile, comp_method_, limit);
    } else {
      // Nothing is checked ahead for a raw body, so damage in it shows up only while PatchFile
      // runs.
      patch_stream_ = CreateUnpackStream(patch_, patch_size_bytes_, TBlockLayout::kRaw, comp_method_, limit);
    }
    return true;
  } catch (const std::exception& e) {
    return Fail(EBD_NotValidPatchFile, e.what());
  }
}

bool TDeltaPatch::Prepare() {
  ResetResult();
  if (prepared_) return true;
  prepared_ = true;
  if (original_ == nullptr) return Fail(EBD_OpenSourceFailed, "");
  try {
    // The original is read from its start wherever the caller left it, unlike the patch, which is
    // read from its current position.
    original_->SetPosition(0);
    original_stream_ = CreateRandomInputStream(original_, false);
  } catch (const std::exception& e) {
    return Fail(EBD_CreateOriginalStreamFailed, e.what());
  }
  if (!ReadHeader()) return false;
  try {
    buffer_.Resize(kDeltaBufferSize);
  } catch (const std::bad_alloc& e) {
    return Fail(EBD_OutOfMemory, e.what());
  }
  if (!OpenDeltaStream()) return false;
  ResetResult();
  try {
    chk_stream_ = CreateReconstructStream(patch_stream_, original_stream_, CalculatorFor(hash_method_));
  } catch (const std::exception& e) {
    return Fail(EBD_OpenDiffFile, e.what());
  }
  if (output_ == nullptr) {
    if (output_filename_.empty()) return Fail(EBD_CreateNewFailed, "No output filename was given");
    try {
      // Windows refuses to overwrite a read-only file, so the attribute goes first and the flag
      // remembers to put it back.
      output_read_only_ = TDeltaUtils::RemoveReadOnly(output_filename_);
      owned_output_ = TDeltaUtils::CreateForWriting(output_filename_);
      output_ = owned_output_.get();
    } catch (const std::exception& e) {
      return Fail(EBD_CreateNewFailed, e.what());
    }
  }
  prepare_ok_ = true;
  return true;
}

std::int32_t TDeltaPatch::PatchFile() {
  ResetResult();
  if (!CheckPrepared()) return -1;
  try {
    const std::int32_t n = chk_stream_->ReadBytes(buffer_.data(), kDeltaBlockSize, TReadBuffMode::rmAll);
    if (n > 0) {
      // The rebuilt file may not grow past the size the header announced.
      if (n > output_size_bytes_ - output_written_) {
        SetResult(EBD_NotValidPatchFile, kCorruptPatch);
        return -1;
      }
      WriteInPieces(*output_, buffer_.data(), n);
      output_written_ += n;
      return n;
    }
    output_hash_ = chk_stream_->CheckSumStr();
    if (output_read_only_) {
      // Dropping the flag first keeps a further call after the end from setting the attribute
      // again.
      output_read_only_ = false;
      TDeltaUtils::AddReadOnly(output_filename_);
    }
    return 0;
  } catch (const EDSValidationPatchMismatch&) {
    // The checksum covers the whole file, so this arrives after the rebuilt bytes have been
    // written.
    SetResult(EBD_SourceMayHaveChanged, "");
    return -1;
  } catch (const std::exception& e) {
    // Errors in reading the delta land here as well as write errors; the message tells them apart.
    SetResult(EBD_WritingToNewFile, e.what());
    return -1;
  }
}

}  // namespace twp
