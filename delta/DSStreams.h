// The delta engine's stream interfaces and the pieces every stream shares.
//
// Bytes of the delta engine travel through chains of input streams: a
// class-library TStream is wrapped once in an adapter (TInputStream, or
// TRandomInputStream for the old file a patch copies from) and then read
// through filters (TFilterInStream descendants) that transform or checksum
// what passes. Output chains mirror this with TFilterOutStream. Other code that
// moves bytes (digests, uploads, downloads) reuses the same interfaces.
//
// Interfaces are abstract classes held by std::shared_ptr: a filter holds a
// counted reference to the stream it wraps, so a chain lives as long as its
// outermost stream is referenced. Adapters never own their TStream unless made
// with `owns` (the delta engine always passes false).
//
// Thread-safety: none. A chain belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"

namespace twp {

// rmAvailable: one read of the source, which may bring fewer bytes than asked;
// rmAll: read until the count is reached or the source is exhausted.
enum class TReadBuffMode { rmAvailable = 0, rmAll = 1 };

class IInputStream;
using IInputStreamPtr = std::shared_ptr<IInputStream>;

class IInputStream {
 public:
  virtual ~IInputStream() = default;
  // Places up to `count` bytes in `buffer`; answers how many (0 at the end).
  virtual std::int32_t ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) = 0;
  // Reads exactly `count` bytes or raises EReadError("Stream read error").
  virtual void ReadBuffer(void* buffer, std::int32_t count) = 0;
  // Skips up to `count` bytes; answers how many were skipped.
  virtual std::int64_t Skip(std::int64_t count) = 0;
  // Reads `count` bytes and answers them as (UTF-8) text.
  virtual std::string ReadString(std::int32_t count) = 0;
  virtual bool IsClosed() = 0;
  // Closes this stream and every stream beneath it.
  virtual void Close() = 0;
  // Closes this stream only.
  virtual void CloseThis() = 0;
  // True when a read now would return without waiting.
  virtual bool ReadWillNotBlock() = 0;
  // The streams this one reads from directly (empty for an adapter).
  virtual std::vector<IInputStreamPtr> FilteredStreams() = 0;
};

// An input stream of known length.
class IFixedInputStream : public virtual IInputStream {
 public:
  virtual std::int64_t Size() = 0;
  // Offset of the next byte.
  virtual std::int64_t Position() = 0;
};

// An input stream that can be positioned.
class IRandomInputStream : public IFixedInputStream {
 public:
  virtual void SetPosition(std::int64_t position) = 0;
  // Answers the new position.
  virtual std::int64_t Seek(std::int64_t offset, platform::rtl::TSeekOrigin origin) = 0;
};
using IRandomInputStreamPtr = std::shared_ptr<IRandomInputStream>;

class IOutputStream;
using IOutputStreamPtr = std::shared_ptr<IOutputStream>;

class IOutputStream {
 public:
  virtual ~IOutputStream() = default;
  // Writes all `count` bytes or raises.
  virtual void WriteChecked(const void* buffer, std::int32_t count) = 0;
  // Flushes this stream's own buffer, then the streams beneath it.
  virtual void Flush() = 0;
  // Flushes this stream's own buffer only.
  virtual void FlushThis() = 0;
  // Copies from `source` (see CopyStream); answers the bytes copied.
  virtual std::int64_t CopyFrom(const IInputStreamPtr& source, std::int64_t count) = 0;
  // Writes the text's UTF-16 code units, two bytes (little-endian) a character.
  virtual void WriteString(std::string_view text) = 0;
  virtual bool IsClosed() = 0;
  virtual void Close() = 0;
  virtual void CloseThis() = 0;
  virtual std::vector<IOutputStreamPtr> FilteredStreams() = 0;
};

// Adapter offering IInputStream over a TStream. Reads continue at the TStream's
// current position; the adapter adds no buffer and never moves the position
// on its own.
class TInputStream : public virtual IInputStream {
 public:
  // REQUIRES: in_stream is not null (else EDSValidation). Frees the TStream on
  // close or destruction only when `owns`.
  TInputStream(platform::rtl::TStream* in_stream, bool owns);
  ~TInputStream() override;

  std::int32_t ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) override;
  void ReadBuffer(void* buffer, std::int32_t count) override;
  std::int64_t Skip(std::int64_t count) override;
  std::string ReadString(std::int32_t count) override;
  bool IsClosed() override { return stream_ == nullptr; }
  void Close() override { CloseThis(); }
  // Raises EDSValidation "DSStreams: unable to close stream" unless it owns the TStream.
  void CloseThis() override;
  bool ReadWillNotBlock() override;
  std::vector<IInputStreamPtr> FilteredStreams() override { return {}; }

 protected:
  // The TStream, raising EDSValidation when closed.
  platform::rtl::TStream& Open();

 private:
  platform::rtl::TStream* stream_;  // null once closed
  bool owns_;
};

// Adapter offering IRandomInputStream over a TStream.
class TRandomInputStream : public TInputStream, public IRandomInputStream {
 public:
  TRandomInputStream(platform::rtl::TStream* in_stream, bool owns)
      : TInputStream(in_stream, owns) {}
  std::int64_t Size() override { return Open().Size(); }
  std::int64_t Position() override { return Open().Position(); }
  void SetPosition(std::int64_t position) override { Open().SetPosition(position); }
  std::int64_t Seek(std::int64_t offset, platform::rtl::TSeekOrigin origin) override {
    return Open().Seek(offset, origin);
  }
};

// Base of input filters: every operation is virtual and, by default, passes to
// the wrapped stream. Destroying an open filter calls its CloseThis but never
// closes the wrapped stream.
class TFilterInStream : public virtual IInputStream {
 public:
  // REQUIRES: wrapped is not null (else EDSValidation).
  explicit TFilterInStream(IInputStreamPtr wrapped);
  ~TFilterInStream() override = default;

  std::int32_t ReadBytes(void* buffer, std::int32_t count, TReadBuffMode mode) override;
  void ReadBuffer(void* buffer, std::int32_t count) override;
  std::int64_t Skip(std::int64_t count) override;
  std::string ReadString(std::int32_t count) override;
  bool IsClosed() override { return closed_; }
  void Close() override;
  void CloseThis() override { closed_ = true; }
  bool ReadWillNotBlock() override;
  std::vector<IInputStreamPtr> FilteredStreams() override { return {stream_}; }
  virtual IInputStreamPtr FilteredStream() { return stream_; }

 protected:
  // Descendants that hold resources override CloseThis and call this from
  // their destructor, since a base destructor cannot reach their override.
  void CloseIfOpen() {
    if (!closed_) CloseThis();
  }
  IInputStream& Wrapped() { return *stream_; }

 private:
  IInputStreamPtr stream_;
  bool closed_ = false;
};

// Base of output filters; mirrors TFilterInStream. Destroying an open filter
// neither flushes nor closes the wrapped stream.
class TFilterOutStream : public virtual IOutputStream {
 public:
  // REQUIRES: wrapped is not null (else EDSValidation).
  explicit TFilterOutStream(IOutputStreamPtr wrapped);

  // Raises "Attempt to write to a closed stream" when closed.
  void WriteChecked(const void* buffer, std::int32_t count) override;
  void Flush() override;
  void FlushThis() override {}
  std::int64_t CopyFrom(const IInputStreamPtr& source, std::int64_t count) override;
  void WriteString(std::string_view text) override;
  bool IsClosed() override { return closed_; }
  void Close() override;
  void CloseThis() override { closed_ = true; }
  std::vector<IOutputStreamPtr> FilteredStreams() override { return {stream_}; }
  virtual IOutputStreamPtr FilteredStream() { return stream_; }

 private:
  IOutputStreamPtr stream_;
  bool closed_ = false;
};

// A new adapter over `stream` as IInputStream.
IInputStreamPtr CreateInputStream(platform::rtl::TStream* stream, bool owns);
// A new random-access adapter over `stream`.
IRandomInputStreamPtr CreateRandomInputStream(platform::rtl::TStream* stream, bool owns);

// Skips `count` bytes of a TStream: seeks on memory and file streams (past the
// end counts in full), else reads and drops. Raises on a negative count.
std::int64_t StreamSkip(platform::rtl::TStream* stream, std::int64_t count);
// Skips `count` bytes of an input stream: seeks when it is random-access, else
// reads and drops. Raises on a negative count.
std::int64_t StreamSkip(IInputStream* stream, std::int64_t count);

// Copies `count` bytes (count <= 0: to the end of source) from source to dest
// through one 16384-byte buffer; answers the bytes copied. With a positive
// count a short source raises the read error.
std::int64_t CopyStream(IInputStream* source, IOutputStream* dest, std::int64_t count,
                        TReadBuffMode mode);
inline std::int64_t CopyStream(IInputStream* source, IOutputStream* dest, std::int64_t count) {
  return CopyStream(source, dest, count, TReadBuffMode::rmAvailable);
}

}  // namespace twp
