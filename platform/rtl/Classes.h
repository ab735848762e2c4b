// The runtime library's seekable byte stream (TStream) and its memory form.
//
// A TStream is used by one thread at a time. Read() and Write() move the
// position and answer the number of bytes moved; ReadBuffer() and WriteBuffer()
// move exactly the count asked or raise EReadError / EWriteError. File streams
// with share modes live with the file-system layer.
#pragma once

#include <cstdint>
#include <vector>

namespace twp::platform::rtl {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to `count` bytes; answers how many were read (0 at the end).
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes up to `count` bytes; answers how many were written.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Moves the position; answers the new position from the beginning.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

  // Size in bytes; the default measures by seeking and restores the position.
  virtual std::int64_t Size();
  // Truncates or extends the stream. The default raises EStreamError.
  virtual void SetSize(std::int64_t new_size);

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }

  // Exactly `count` bytes or EReadError("Stream read error").
  void ReadBuffer(void* buffer, std::int64_t count);
  // Exactly `count` bytes or EWriteError("Stream write error").
  void WriteBuffer(const void* buffer, std::int64_t count);
  // Copies `count` bytes from `source`; a count of 0 copies all of `source`
  // from its beginning. Answers the bytes copied.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);

 protected:
  // For Seek: the position `offset` from `origin` names, `position` being the
  // current one (Size() is asked only from the end); raises
  // EStreamError("Invalid stream position") before the beginning.
  std::int64_t SeekTarget(std::int64_t offset, TSeekOrigin origin, std::int64_t position);
};

// A stream over a growable byte vector held in memory.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<std::uint8_t> bytes) : data_(std::move(bytes)) {}

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t new_size) override;

  const std::vector<std::uint8_t>& Bytes() const { return data_; }
  std::vector<std::uint8_t> TakeBytes() { pos_ = 0; return std::move(data_); }
  void Clear() { data_.clear(); pos_ = 0; }

 private:
  std::vector<std::uint8_t> data_;
  std::int64_t pos_ = 0;  // may lie past the end; a write there fills with zeros
};

}  // namespace twp::platform::rtl
