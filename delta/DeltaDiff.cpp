/*
 * Builds a patch from a hash file's signature and the bytes of the modified file. Prepare settles
 * the formats from the hash header, checks and loads the signature, and writes the optional prefix
 * from exe_ and the patch header. Each CreatePatchFile call then moves one block of delta from
 * diff_stream_ to the patch, until a call returns 0 and finishes it. Apart from the trailer, bytes
 * go out through Write, whose running count serves the size limit and the trailer's value.
 */
#include "delta/DeltaDiff.h"

#include <new>

#include "delta/DSRSync.h"
#include "delta/DeltaBlocks.h"
#include "delta/DeltaUtils.h"
#include "delta/LittleEndian.h"
#include "foundation/WindowsFS.h"
#include "platform/rtl/SysUtils.h"

namespace twp {

namespace rtl = platform::rtl;

namespace {

// The most bytes a signature of `blocks` entries can take: one record per
// entry at worst, plus block size and end record.
std::int64_t MaxSignatureBytes(std::int64_t blocks) { return 2 + 21 * blocks + 25; }

}  // namespace

TDeltaDiff::TDeltaDiff(bool compress, TCompLevel level, rtl::TStream* modified, rtl::TStream* hash,
                       rtl::TStream* patch, rtl::TStream* exe, TBDHashing hash_type)
    : compress_(compress), comp_level_(level), hash_method_(hash_type), modified_(modified), hash_(hash),
      patch_(patch), exe_(exe), max_signature_blocks_(kMaxSignatureBlocks) {}

TDeltaDiff::TDeltaDiff(rtl::TStream* modified, rtl::TStream* hash, rtl::TStream* patch)
    : TDeltaDiff(true, ECL_Max, modified, hash, patch, nullptr, EBD_MD5) {}

TDeltaDiff::TDeltaDiff(bool compress, TCompLevel level, rtl::TStream* modified, std::string hash_filename,
                       std::string patch_filename, std::string exe_filename, TBDHashing hash_type)
    : TDeltaDiff(compress, level, modified, nullptr, nullptr, nullptr, hash_type) {
  hash_filename_ = std::move(hash_filename);
  patch_filename_ = std::move(patch_filename);
  exe_filename_ = std::move(exe_filename);
}

TDeltaDiff::~TDeltaDiff() {
  owned_hash_.reset();
  if (owned_patch_) {
    owned_patch_.reset();
    // The owned patch is closed before this, since an open handle can block deletion. A patch
    // stream lent by the caller is left alone even after a failure.
    if (LastResult() != EBD_Success) TDeltaUtils::DeleteFileEx(TDeltaUtils::WideFilename(patch_filename_));
  }
}

std::int64_t TDeltaDiff::ModifiedPosition() const { return modified_ != nullptr ? modified_->Position() : 0; }
std::int64_t TDeltaDiff::PatchPosition() const { return patch_ != nullptr ? patch_->Position() : 0; }

void TDeltaDiff::Write(const void* data, std::int64_t count) {
  WriteInPieces(*patch_, static_cast<const std::uint8_t*>(data), count);
  // The count includes a copied prefix, so max_patch_size in CreatePatchFile limits prefix and
  // patch together.
  patch_size_bytes_ += count;
}

// The header decides the checksum, the compression and the patch's magic; a
// file without it is the legacy form (CRC-128, raw DEFLATE).
bool TDeltaDiff::ReadHashHeader() {
  ResetResult();
  try {
    hash_->SetPosition(0);
    std::uint8_t head[6];
    bool with_header = false;
    // The last two bytes are read only when the magic matches. A file too short for six bytes is
    // taken as the legacy form here instead of failing.
    if (hash_->Read(head, 4) == 4 && GetLE32(head) == kDeltaHeaderMagic && hash_->Read(head + 4, 2) == 2) {
      with_header = true;
    }
    if (with_header) {
      hash_method_ = HashingFromByte(head[4]);
      comp_method_ = CompressionFromByte(head[5]);
      magic_ = kDeltaHeaderMagic;
      hash_body_start_ = 6;
    } else {
      hash_->SetPosition(0);
      hash_method_ = EBD_CRC128;
      comp_method_ = EBD_madZip;
      magic_ = kLegacyPatchMagic;
      hash_body_start_ = 0;
    }
    return true;
  } catch (const std::exception& e) {
    return Fail(EBD_ReadHashFailed, e.what());
  }
}

// Walks every block once before the signature is used, so that a corrupt hash
// file is reported as such, and bounds what it unpacks to.
bool TDeltaDiff::CheckHashBlocks() {
  ResetResult();
  try {
    hash_->SetPosition(hash_body_start_);
    TBlockReader reader(hash_, hash_->Size() - hash_body_start_, TBlockLayout::kHashFile, comp_method_,
                        MaxSignatureBytes(max_signature_blocks_));
    while (reader.Next(buffer_.data()) > 0) {
    }
    return true;
  } catch (const std::exception& e) {
    return Fail(EBD_NotValidHashFile, e.what());
  }
}

bool TDeltaDiff::OpenSignature() {
  ResetResult();
  try {
    // CheckHashBlocks has moved the stream through the body, so it is set back. The unpack stream
    // draws on hash_ only as it is read, which is why the hash file stays open until Prepare has
    // built diff_stream_.
    hash_->SetPosition(hash_body_start_);
    calc_stream_ = CreateUnpackStream(hash_, hash_->Size() - hash_body_start_, TBlockLayout::kHashFile,
                                      comp_method_, MaxSignatureBytes(max_signature_blocks_));
    return true;
  } catch (const std::exception& e) {
    return Fail(EBD_OpenHashFailed, e.what());
  }
}

bool TDeltaDiff::WritePatchHeader() {
  ResetResult();
  try {
    if (patch_ == nullptr) {
      if (patch_filename_.empty()) return Fail(EBD_CreateDiffFile, "No patch filename was given");
      const std::string folder = TDeltaUtils::ExtractFilePath(TDeltaUtils::WideFilename(patch_filename_));
      // An existing folder may hold a read-only file of this name, whose attribute is lifted and
      // remembered for CreatePatchFile to restore. A missing folder can hold no such file and is
      // created.
      if (folder.empty() || TWindowsFS::DirectoryExists(folder, nullptr)) {
        patch_read_only_ = TDeltaUtils::RemoveReadOnly(patch_filename_);
      } else {
        TWindowsFS::ForceDirectories(folder, false, nullptr);
      }
      owned_patch_ = TDeltaUtils::CreateForWriting(patch_filename_);
      patch_ = owned_patch_.get();
    }
    std::unique_ptr<rtl::TStream> owned_exe;
    if (exe_ == nullptr && !exe_filename_.empty()) {
      owned_exe = TDeltaUtils::OpenForReading(exe_filename_);
      exe_ = owned_exe.get();
    }
    if (exe_ != nullptr) {
      std::int64_t copied = 0;
      exe_->SetPosition(0);
      for (;;) {
        const std::int64_t n = exe_->Read(buffer_.data(), kDeltaBlockSize);
        if (n <= 0) break;
        Write(buffer_.data(), n);
        copied += n;
      }
      // Holds the prefix's length for now; CreatePatchFile replaces it with the patch's own length
      // for the trailer.
      exe_size_ = copied;
      has_prefix_ = true;
      exe_ = nullptr;  // closed below when opened here
    }
    std::uint8_t head[4 + 2 + 8];
    std::size_t length = 0;
    PutLE32(head, magic_);
    length = 4;
    if (magic_ == kDeltaHeaderMagic) {
      head[4] = hash_method_;
      head[5] = comp_method_;
      length = 6;
    }
    // The size starts at offset 6 behind the two method bytes, or at 4 in the legacy form, which
    // makes headers of 14 and 12 bytes.
    PutLE64(head + length, static_cast<std::uint64_t>(modified_file_size_));
    Write(head, static_cast<std::int64_t>(length + 8));
    return true;
  } catch (const std::exception& e) {
    return Fail(EBD_CreateDiffFile, e.what());
  }
}

// The order of steps matters: the header gives the body's start and the compression that the block
// walk needs, and an owned patch file is created last, so that a bad hash file is found before an
// existing patch is overwritten. prepare_ok_ is set only after every step has succeeded, and
// CreatePatchFile depends on it.
bool TDeltaDiff::Prepare() {
  ResetResult();
  if (prepared_) return true;
  prepared_ = true;
  if (modified_ == nullptr) return Fail(EBD_OpenNewFailed, "");
  try {
    buffer_.Resize(kDeltaBufferSize);
    zip_buffer_.Resize(kDeltaBufferSize);
  } catch (const std::bad_alloc& e) {
    return Fail(EBD_OutOfMemory, e.what());
  } catch (const std::exception& e) {
    return Fail(EBD_UnknownError, e.what());
  }
  if (hash_ == nullptr) {
    if (hash_filename_.empty()) return Fail(EBD_OpenHashFailed, "No hash filename was given");
    try {
      owned_hash_ = TDeltaUtils::OpenForReading(hash_filename_);
      hash_ = owned_hash_.get();
    } catch (const std::exception& e) {
      return Fail(EBD_OpenHashFailed, e.what());
    }
  }
  if (!ReadHashHeader() || !CheckHashBlocks() || !OpenSignature()) return false;
  try {
    modified_file_size_ = modified_->Size();
    modified_->SetPosition(0);
    diff_stream_ = CreateDiffCalcStream(calc_stream_, CreateInputStream(modified_, false),
                                        CalculatorFor(hash_method_), max_signature_blocks_);
    calc_stream_.reset();  // the signature has been read whole
    owned_hash_.reset();
    hash_ = nullptr;
  } catch (const std::exception& e) {
    return Fail(EBD_CreateDiffStream, e.what());
  }
  if (!WritePatchHeader()) return false;
  prepare_ok_ = true;
  return true;
}

// Returns the delta bytes handled, counted before compression. comp_saved is added to from call to
// call, so the caller starts it at 0; the other three counters are set anew each time.
std::int32_t TDeltaDiff::CreatePatchFile(std::int64_t max_patch_size, std::int64_t& comp_saved,
                                         std::int64_t& patch_saved, std::int64_t& a_block_count,
                                         std::int64_t& b_block_count) {
  ResetResult();
  patch_saved = a_block_count = b_block_count = 0;
  if (!CheckPrepared()) return -1;
  try {
    if (comp_level_ == ECL_None) compress_ = false;
    const std::int32_t n = diff_stream_->ReadBytes(buffer_.data(), kDeltaBlockSize, TReadBuffMode::rmAll);
    // Read before the end is tested, so that the finishing call reports the counters too.
    if (auto* counters = dynamic_cast<IEffectiveness*>(diff_stream_.get())) {
      patch_saved = counters->BytesSaved();
      a_block_count = counters->ABlocks();
      b_block_count = counters->BBlocks();
    }
    if (n < 1) {
      if (has_prefix_) {
        // With a prefix of 1000 bytes and 1500 written in all, the trailer holds 500. It bypasses
        // Write and stays out of that count; in the finished 1508 bytes, 1508 - 8 - 500 = 1000 is
        // where the patch begins.
        exe_size_ = patch_size_bytes_ - exe_size_;  // the patch's own length
        std::uint8_t trailer[8];
        PutLE64(trailer, static_cast<std::uint64_t>(exe_size_));
        patch_->WriteBuffer(trailer, 8);
        has_prefix_ = false;  // written once
      }
      modified_file_hash_ = diff_stream_->CheckSumStr();
      if (patch_read_only_) {
        patch_read_only_ = false;
        TDeltaUtils::AddReadOnly(patch_filename_);
      }
      return n;
    }
    std::int64_t packed = -1;
    if (compress_) {
      packed = PackBlock(comp_method_, ZLibLevel(comp_level_), buffer_.data(), static_cast<std::size_t>(n),
                         zip_buffer_.data(), zip_buffer_.size());
    }
    if (first_block_) {
      first_block_ = false;
      // Compression is tried on the first block only and kept for the whole
      // patch when it saves more than 1024 bytes there.
      compress_ = compress_ && packed >= 0 && packed < n - 1024;
      const std::uint8_t flag = compress_ ? 1 : 0;
      Write(&flag, 1);
    }
    if (compress_) {
      // The flag already written binds the later blocks. One that grows is still stored packed and
      // lowers comp_saved, and one that does not fit zip_buffer_ cannot fall back to plain bytes,
      // so the call fails.
      if (packed < 0) throw rtl::Exception("The block could not be compressed");
      std::uint8_t head[8];
      PutLE32(head, static_cast<std::uint32_t>(n));
      PutLE32(head + 4, static_cast<std::uint32_t>(packed));
      Write(head, 8);
      Write(zip_buffer_.data(), packed);
      comp_saved += n - packed;
    } else {
      Write(buffer_.data(), n);
    }
    // Tested after the write, so the patch may pass the limit by part of a block before this stops
    // it; a limit of 0 or less means none. The destructor deletes an owned patch if this is still
    // the last result.
    if (max_patch_size > 0 && patch_size_bytes_ > max_patch_size) {
      SetResult(EBD_DiffTooBig, ErrorMessage(EBD_DiffTooBig));
      return -1;
    }
    return n;
  } catch (const std::exception& e) {
    SetResult(EBD_WritingToDiffFile, e.what());
    return -1;
  }
}

}  // namespace twp
