/*
 * Puts one buffer between callers and an owned stream, and that buffer holds either pending writes
 * or read-ahead, so Read flushes first and Write drops what was read. pos_ is the caller's
 * position; the file's own position may differ, so the code seeks the file before it touches the
 * data. Requests at least as large as the buffer go straight to the file.
 */
#include "foundation/BufferedFileStream.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace twp {

using platform::rtl::EStreamError;
using platform::rtl::EWriteError;
using platform::rtl::TSeekOrigin;
using platform::rtl::TStream;

TBufferedFileStream::TBufferedFileStream(std::unique_ptr<TStream> file, std::int64_t buffer_size)
    : file_(std::move(file)), buf_(static_cast<std::size_t>(std::max<std::int64_t>(buffer_size, 1))) {
  pos_ = file_->Position();
}

TBufferedFileStream::~TBufferedFileStream() {
  try {
    Flush();
  } catch (...) {
    // A destructor cannot report; callers that care call Flush() first.
  }
}

void TBufferedFileStream::Flush() {
  if (write_len_ == 0) return;
  file_->Seek(buf_start_, TSeekOrigin::soBeginning);
  const std::int64_t len = write_len_;
  write_len_ = 0;  // a failed flush must not be retried with stale data by the destructor
  file_->WriteBuffer(buf_.data(), len);
}

std::int64_t TBufferedFileStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  Flush();
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int64_t done = 0;
  const std::int64_t cap = static_cast<std::int64_t>(buf_.size());
  while (done < count) {
    // With buf_start_ 10 and read_len_ 8, positions 10 to 17 are served from memory; a read that
    // runs past 17 takes the rest from the file.
    if (pos_ >= buf_start_ && pos_ < buf_start_ + read_len_) {
      const std::int64_t n = std::min(count - done, buf_start_ + read_len_ - pos_);
      std::memcpy(out + done, buf_.data() + (pos_ - buf_start_), static_cast<std::size_t>(n));
      pos_ += n;
      done += n;
      continue;
    }
    read_len_ = 0;
    file_->Seek(pos_, TSeekOrigin::soBeginning);
    if (count - done >= cap) {  // large reads bypass the buffer
      const std::int64_t n = file_->Read(out + done, count - done);
      if (n <= 0) break;
      pos_ += n;
      done += n;
      continue;
    }
    buf_start_ = pos_;
    read_len_ = std::max<std::int64_t>(file_->Read(buf_.data(), cap), 0);
    if (read_len_ == 0) break;
  }
  return done;
}

std::int64_t TBufferedFileStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  read_len_ = 0;
  const std::int64_t cap = static_cast<std::int64_t>(buf_.size());
  // Pending bytes must stay one contiguous run. With a 16-byte buffer, eight 2-byte writes fill it
  // and the ninth causes the flush.
  if (write_len_ > 0 && (pos_ != buf_start_ + write_len_ || write_len_ + count > cap)) Flush();
  if (count >= cap) {
    file_->Seek(pos_, TSeekOrigin::soBeginning);
    file_->WriteBuffer(buffer, count);
    pos_ += count;
    return count;
  }
  if (write_len_ == 0) buf_start_ = pos_;
  std::memcpy(buf_.data() + write_len_, buffer, static_cast<std::size_t>(count));
  write_len_ += count;
  pos_ += count;
  return count;
}

std::int64_t TBufferedFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  const std::int64_t target = SeekTarget(offset, origin, pos_);
  // Asking for the current position costs no flush. The read-ahead is kept, so a short seek back
  // can still be served from it.
  if (target != pos_) Flush();
  pos_ = target;
  return pos_;
}

std::int64_t TBufferedFileStream::Size() {
  const std::int64_t file_size = file_->Size();
  // Pending bytes may lie past the file's end, or wholly inside it when old data is overwritten,
  // hence the maximum.
  return write_len_ > 0 ? std::max(file_size, buf_start_ + write_len_) : file_size;
}

void TBufferedFileStream::SetSize(std::int64_t new_size) {
  Flush();
  read_len_ = 0;
  file_->SetSize(new_size);
}

}  // namespace twp
