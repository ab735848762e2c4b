// TBufferedFileStream: a file stream that keeps up to 65536 bytes in memory.
// Writes collect in the buffer and reach the file when it is full, on a seek,
// on Flush() and when the stream is freed; reads are served from one
// buffer-sized read of the file. The log writer and the registry files use it
// so that many small writes cost few system calls.
//
// Used by one thread at a time, like every TStream. The destructor writes what
// is left but cannot report a failure: call Flush() first where that matters.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rtl/Classes.h"

namespace twp {

class TBufferedFileStream : public platform::rtl::TStream {
 public:
  static constexpr std::int64_t kDefaultBufferSize = 65536;

  // Takes ownership of the opened file stream.
  explicit TBufferedFileStream(std::unique_ptr<platform::rtl::TStream> file,
                               std::int64_t buffer_size = kDefaultBufferSize);
  ~TBufferedFileStream() override;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, platform::rtl::TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t new_size) override;

  // Writes the buffered bytes to the file; raises EWriteError when it cannot.
  void Flush();

  // The file stream below the buffer (bytes still buffered have not reached it).
  platform::rtl::TStream& File() { return *file_; }

 private:

  std::unique_ptr<platform::rtl::TStream> file_;
  std::vector<std::uint8_t> buf_;
  std::int64_t pos_ = 0;         // the stream's position
  std::int64_t buf_start_ = 0;   // file offset of buf_[0]
  std::int64_t write_len_ = 0;   // bytes waiting to be written; 0 when reading
  std::int64_t read_len_ = 0;    // bytes read ahead from buf_start_; 0 when writing
};

}  // namespace twp
