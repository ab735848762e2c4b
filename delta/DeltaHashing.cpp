/*
 * Turns a source stream into a hash file, one block per call. Prepare wraps the source in a stream
 * that yields its signature, opens or creates the output and writes the header; ProduceHashValues
 * then pulls signature bytes, packs them if wanted and writes them behind their two lengths.
 * Errors, thrown or detected, end as a result code in the base class, which the destructor reads
 * to decide whether a file made here may stay.
 */
#include "delta/DeltaHashing.h"

#include <new>

#include "delta/DSRSync.h"
#include "delta/DeltaBlocks.h"
#include "delta/DeltaUtils.h"
#include "delta/LittleEndian.h"
#include "foundation/WindowsFS.h"

namespace twp {

namespace rtl = platform::rtl;

TDeltaHashing::TDeltaHashing(TBDHashing hash_method, bool use_zlib, TCompLevel level, rtl::TStream* source,
                             rtl::TStream* hash)
    : hash_method_(hash_method), comp_method_(use_zlib ? EBD_ZLib : EBD_madZip), comp_level_(level),
      source_(source), hash_(hash) {}

TDeltaHashing::TDeltaHashing(TBDHashing hash_method, bool use_zlib, TCompLevel level, rtl::TStream* source,
                             std::string hash_filename)
    : TDeltaHashing(hash_method, use_zlib, level, source, static_cast<rtl::TStream*>(nullptr)) {
  // hash_ was left null by the call above, and that is what makes OpenHashFile create a file from
  // this name.
  hash_filename_ = std::move(hash_filename);
}

TDeltaHashing::TDeltaHashing(rtl::TStream* source, rtl::TStream* hash)
    : TDeltaHashing(EBD_MD5, true, ECL_Max, source, hash) {}

TDeltaHashing::~TDeltaHashing() {
  if (owned_hash_) {
    // Closes the file before deleting it, because an open handle can block the deletion on
    // Windows.
    owned_hash_.reset();
    if (LastResult() != EBD_Success) TDeltaUtils::DeleteFileEx(TDeltaUtils::WideFilename(hash_filename_));
  }
}

std::int64_t TDeltaHashing::SourcePosition() const { return source_ != nullptr ? source_->Position() : 0; }
std::int64_t TDeltaHashing::HashPosition() const { return hash_ != nullptr ? hash_->Position() : 0; }

bool TDeltaHashing::OpenHashFile() {
  if (hash_ != nullptr) return true;
  if (hash_filename_.empty()) return Fail(EBD_CreateHashFile, "No hash filename was given");
  hash_read_only_ = TDeltaUtils::RemoveReadOnly(hash_filename_);
  const std::string folder = TDeltaUtils::ExtractFilePath(TDeltaUtils::WideFilename(hash_filename_));
  if (!folder.empty() && !TWindowsFS::DirectoryExists(folder, nullptr)) {
    TWindowsFS::ForceDirectories(folder, false, nullptr);
  }
  owned_hash_ = TDeltaUtils::CreateForWriting(hash_filename_);
  hash_ = owned_hash_.get();
  return true;
}

bool TDeltaHashing::Prepare() {
  ResetResult();
  if (prepared_) return true;
  prepared_ = true;
  if (source_ == nullptr) return Fail(EBD_OpenSourceFailed, "");
  try {
    source_file_size_ = source_->Size();
    // Starts from the beginning wherever the caller left the stream, so the signature covers the
    // whole source.
    source_->SetPosition(0);
    calc_stream_ = CreateSumCalcStream(CreateInputStream(source_, false), CalculatorFor(hash_method_));
  } catch (const std::exception& e) {
    return Fail(EBD_CreateHashStreamFailed, e.what());
  }
  try {
    if (!OpenHashFile()) return false;
  } catch (const std::exception& e) {
    return Fail(EBD_CreateHashFile, e.what());
  }
  // Without a header the file starts with the first raw length. That is at most 262144, well below
  // the magic 0x001FEBEB (2092011), so a reader can tell the two forms apart.
  if (hash_method_ != EBD_CRC128 || comp_method_ != EBD_madZip) {
    try {
      std::uint8_t header[6];
      PutLE32(header, kDeltaHeaderMagic);
      header[4] = hash_method_;
      header[5] = comp_method_;
      hash_->WriteBuffer(header, sizeof header);
    } catch (const std::exception& e) {
      return Fail(EBD_WritingToHashFile, e.what());
    }
  }
  try {
    buffer_.Resize(kDeltaBufferSize);
    zip_buffer_.Resize(kDeltaBufferSize);
  } catch (const std::bad_alloc&) {
    return Fail(EBD_OutOfMemory, "Out of memory");
  }
  // Reached only when all steps above succeeded; an early return leaves it unset.
  prepare_ok_ = true;
  return true;
}

std::int32_t TDeltaHashing::ProduceHashValues(std::int64_t& comp_saved) {
  ResetResult();
  if (!CheckPrepared()) return -1;
  try {
    // rmAll asks for a full buffer, so a short block is expected only at the end of the signature.
    const std::int32_t raw = calc_stream_->ReadBytes(buffer_.data(), kDeltaBlockSize, TReadBuffMode::rmAll);
    if (raw > 0) {
      std::int64_t stored;
      if (comp_level_ == ECL_None) {
        stored = raw + 1;
      } else {
        stored = PackBlock(comp_method_, ZLibLevel(comp_level_), buffer_.data(), static_cast<std::size_t>(raw),
                           zip_buffer_.data(), zip_buffer_.size());
        if (stored < 0) stored = raw + 1;  // cannot happen at these sizes; store the block raw
      }
      std::uint8_t head[8];
      PutLE32(head, static_cast<std::uint32_t>(raw));
      PutLE32(head + 4, static_cast<std::uint32_t>(stored));
      hash_->WriteBuffer(head, sizeof head);
      // A stored length above the raw one is the mark for raw data, and then only the raw bytes
      // follow: 27 signature bytes are written with lengths 27 and 28. Equal lengths mean packed
      // data.
      if (raw < stored) {
        WriteInPieces(*hash_, buffer_.data(), raw);
      } else {
        WriteInPieces(*hash_, zip_buffer_.data(), stored);
        comp_saved += raw - stored;
      }
      return raw;
    }
    // The checksum covers the whole source only once the signature has been read to its end, so it
    // is taken here and not earlier.
    source_hash_ = calc_stream_->CheckSumStr();
    hash_size_ = hash_->Size();
    if (hash_read_only_) {
      // Cleared first, so a further call after the end does not set the attribute again.
      hash_read_only_ = false;
      TDeltaUtils::AddReadOnly(hash_filename_);
    }
    return 0;
  } catch (const std::exception& e) {
    SetResult(EBD_WritingToHashFile, e.what());
    return -1;
  }
}

}  // namespace twp
