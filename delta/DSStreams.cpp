/*
 * Moves bytes between class-library streams and chains of filters. An adapter reads straight from
 * its TStream, while the filter bases hand each request to the stream they wrap and keep a closed
 * flag of their own. Reads on a closed stream answer 0 bytes, but the exact-count reads and the
 * writes raise. Skipping and copying are shared functions built on the interfaces, so a filter
 * that overrides ReadBytes also sees the bytes that are skipped or copied through it.
 */
#include "delta/DSStreams.h"

#include <algorithm>
#include <array>

#include "delta/DSGenUtil.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileStream.h"
#include "platform/win/Unicode.h"

namespace twp {

namespace rtl = platform::rtl;

namespace {

constexpr std::int32_t kScratchSize = 16384;
constexpr const char* kClosedMessage = "DSStreams: operation not allowed on a closed stream";

// Streams that can move forward without reading (seeking past the end is
// allowed): memory streams and streams over file handles.
bool CanSkipBySeek(rtl::TStream* stream) {
  return dynamic_cast<rtl::TMemoryStream*>(stream) != nullptr ||
         dynamic_cast<platform::win::THandleStream*>(stream) != nullptr;
}

}  // namespace

// ---- TInputStream ----------------------------------------------------------

TInputStream::TInputStream(rtl::TStream* in_stream, bool owns) : stream_(in_stream), owns_(owns) {
  if (in_stream == nullptr) {
    throw EDSValidation("DSStreams.TInputStream.Create: parameter \"InStream\" is nil");
  }
}

// An adapter that does not own its TStream leaves it open at its current position for whoever
// holds it.
TInputStream::~TInputStream() {
  if (owns_ && stream_ != nullptr) {
    std::unique_ptr<rtl::TStream> owned(stream_);  // adopts the stream it was given to own
    stream_ = nullptr;
  }
}

rtl::TStream& TInputStream::Open() {
  if (stream_ == nullptr) throw EDSValidation(kClosedMessage);
  return *stream_;
}

// A closed adapter looks like one at its end, since both answer 0. In rmAll mode short reads are
// joined until the count is met or the source gives nothing, so a result below count then means
// the source ran out.
std::int32_t TInputStream::ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) {
  if (count <= 0 || stream_ == nullptr) return 0;
  if (mode == TReadBuffMode::rmAvailable) {
    return static_cast<std::int32_t>(stream_->Read(buffer, count));
  }
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::int32_t total = 0;
  while (total < count) {
    const std::int64_t n = stream_->Read(p + total, count - total);
    if (n <= 0) break;
    total += static_cast<std::int32_t>(n);
  }
  return total;
}

// Unlike ReadBytes this raises on a closed adapter, because the caller has no count to check. A
// count of zero or less returns before that test.
void TInputStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count <= 0) return;
  Open().ReadBuffer(buffer, count);
}

std::int64_t TInputStream::Skip(std::int64_t count) { return StreamSkip(stream_, count); }

std::string TInputStream::ReadString(std::int32_t count) {
  if (count < 0) {
    throw EDSValidation("DSStreams.TInputStream.ReadString: parameter \"Count\" is negative");
  }
  std::string text(static_cast<std::size_t>(count), '\0');
  ReadBuffer(text.data(), count);
  return text;
}

// Closing twice is harmless for an owning adapter: the second call adopts a null pointer. Without
// ownership each call raises, so a Close that runs down a chain ends in an exception at such an
// adapter.
void TInputStream::CloseThis() {
  if (!owns_) throw EDSValidation("DSStreams: unable to close stream");
  std::unique_ptr<rtl::TStream> owned(stream_);
  stream_ = nullptr;
}

bool TInputStream::ReadWillNotBlock() {
  return stream_ == nullptr || dynamic_cast<rtl::TMemoryStream*>(stream_) != nullptr;
}

// ---- TFilterInStream -------------------------------------------------------

TFilterInStream::TFilterInStream(IInputStreamPtr wrapped) : stream_(std::move(wrapped)) {
  if (!stream_) {
    throw EDSValidation("DSStreams.TFilterInStream.Create: parameter \"WrappedStream\" is nil");
  }
}

std::int32_t TFilterInStream::ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) {
  if (closed_) return 0;
  return stream_->ReadBytes(buffer, count, mode);
}

// Goes through the virtual ReadBytes, so a descendant need only override that method to see these
// bytes too. On a closed filter ReadBytes gives 0, which surfaces here as the read error.
void TFilterInStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count > 0 && ReadBytes(buffer, count, TReadBuffMode::rmAll) != count) {
    throw rtl::EReadError("Stream read error");
  }
}

// Passes this filter and not the wrapped stream, so skipped bytes are read through the filter's
// own ReadBytes and a running checksum stays right.
std::int64_t TFilterInStream::Skip(std::int64_t count) { return StreamSkip(this, count); }

std::string TFilterInStream::ReadString(std::int32_t count) {
  if (count < 0) count = 0;
  std::string text(static_cast<std::size_t>(count), '\0');
  ReadBuffer(text.data(), count);
  return text;
}

// This filter is closed first, so it stays closed even when a stream beneath raises from its own
// Close.
void TFilterInStream::Close() {
  CloseThis();
  stream_->Close();
}

bool TFilterInStream::ReadWillNotBlock() { return closed_ || stream_->ReadWillNotBlock(); }

// ---- TFilterOutStream ------------------------------------------------------

TFilterOutStream::TFilterOutStream(IOutputStreamPtr wrapped) : stream_(std::move(wrapped)) {
  if (!stream_) {
    throw EDSValidation("DSStreams.TFilterOutStream.Create: parameter \"WrappedStream\" is nil");
  }
}

void TFilterOutStream::WriteChecked(const void* buffer, std::int32_t count) {
  if (closed_) throw rtl::Exception("Attempt to write to a closed stream");
  stream_->WriteChecked(buffer, count);
}

// The order matters: FlushThis may push bytes down into the wrapped stream, which must then be
// flushed in turn.
void TFilterOutStream::Flush() {
  if (closed_) return;
  FlushThis();
  stream_->Flush();
}

std::int64_t TFilterOutStream::CopyFrom(const IInputStreamPtr& source, std::int64_t count) {
  return CopyStream(source.get(), this, count, TReadBuffMode::rmAvailable);
}

void TFilterOutStream::WriteString(std::string_view text) {
  if (text.empty()) return;
  const std::u16string wide = platform::win::Utf8ToUtf16(text);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  // The low byte goes first whatever the machine's byte order: U+20AC is written as AC 20. A
  // character outside the basic plane is two code units and so takes four bytes.
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  WriteChecked(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void TFilterOutStream::Close() {
  CloseThis();
  stream_->Close();
}

// ---- factories and shared operations ---------------------------------------

IInputStreamPtr CreateInputStream(rtl::TStream* stream, bool owns) {
  return std::make_shared<TInputStream>(stream, owns);
}

IRandomInputStreamPtr CreateRandomInputStream(rtl::TStream* stream, bool owns) {
  return std::make_shared<TRandomInputStream>(stream, owns);
}

std::int64_t StreamSkip(rtl::TStream* stream, std::int64_t count) {
  if (count < 0) throw EDSValidation("DSStreams.StreamSkip: parameter \"Count\" is negative");
  if (count == 0 || stream == nullptr) return 0;
  if (CanSkipBySeek(stream)) {
    const std::int64_t before = stream->Position();
    // The distance comes from the position and not from the data present: at offset 8 of a 10-byte
    // memory stream, skipping 5 lands on 13 and answers 5.
    return stream->Seek(count, rtl::TSeekOrigin::soCurrent) - before;
  }
  std::array<std::uint8_t, kScratchSize> scratch;
  std::int64_t total = 0;
  while (total < count) {
    const std::int64_t n = stream->Read(scratch.data(), std::min<std::int64_t>(count - total, kScratchSize));
    if (n <= 0) break;
    total += n;
  }
  return total;
}

std::int64_t StreamSkip(IInputStream* stream, std::int64_t count) {
  if (count < 0) throw EDSValidation("DSStreams.StreamSkip: parameter \"Count\" is negative");
  if (count == 0 || stream == nullptr) return 0;
  // Only a stream that is itself random-access is moved by seeking. A filter over one is read
  // instead, as its view of the bytes may differ from the stream beneath.
  if (auto* random = dynamic_cast<IRandomInputStream*>(stream)) {
    const std::int64_t before = random->Position();
    return random->Seek(count, rtl::TSeekOrigin::soCurrent) - before;
  }
  std::array<std::uint8_t, kScratchSize> scratch;
  std::int64_t total = 0;
  while (total < count) {
    const std::int32_t want = static_cast<std::int32_t>(std::min<std::int64_t>(count - total, kScratchSize));
    const std::int32_t n = stream->ReadBytes(scratch.data(), want, TReadBuffMode::rmAll);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

std::int64_t CopyStream(IInputStream* source, IOutputStream* dest, std::int64_t count,
                        TReadBuffMode mode) {
  if (source == nullptr) throw EDSValidation("DSStreams.CopyStream: parameter \"Source\" is nil");
  if (dest == nullptr) throw EDSValidation("DSStreams.CopyStream: parameter \"Dest\" is nil");
  std::array<std::uint8_t, kScratchSize> buffer;
  std::int64_t total = 0;
  for (;;) {
    std::int32_t n;
    if (count <= 0) {
      n = source->ReadBytes(buffer.data(), kScratchSize, mode);
    } else {
      // A positive count uses exact reads, so mode has no effect here. When the source runs short
      // the exception leaves the earlier chunks already written to dest.
      n = static_cast<std::int32_t>(std::min<std::int64_t>(count, kScratchSize));
      source->ReadBuffer(buffer.data(), n);
    }
    if (n <= 0) return total;
    dest->WriteChecked(buffer.data(), n);
    total += n;
    if (count > 0) {
      // Returning here keeps count from reaching 0, which the next round would take as "copy to
      // the end". For 40000 bytes the chunks are 16384, 16384 and 7232, and the last equals what
      // is left.
      if (n == count) return total;
      count -= n;
    }
  }
}

}  // namespace twp
