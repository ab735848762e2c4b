// The runtime library's file streams over the Windows file calls: THandleStream
// over an open FileHandle, and TFileStream, which opens a file by its Windows
// name with the 16-bit mode word of the runtime library.
//
// Mode word: the low nibble is the access (fmOpenRead 0, fmOpenWrite 1,
// fmOpenReadWrite 2); 0x00F0 the sharing (fmShareCompat 0 and
// fmShareExclusive 0x10: none, fmShareDenyWrite 0x20: others may read,
// fmShareDenyRead 0x30: others may write, fmShareDenyNone 0x40: both); all of
// 0xFF00 (fmCreate) creates the file, emptying an existing one, and opens it
// for reading and writing with the sharing of 0x00F0. A failed open raises
// EFOpenError "Cannot open file "%s". %s", a failed create EFCreateError
// "Cannot create file "%s". %s", the second text being the system message of
// the Windows error.
//
// Thread safety: a stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/win/WinFiles.h"

namespace twp::platform::win {

inline constexpr std::uint16_t fmCreate = 0xFF00;
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmOpenWrite = 0x0001;
inline constexpr std::uint16_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint16_t fmShareCompat = 0x0000;
inline constexpr std::uint16_t fmShareExclusive = 0x0010;
inline constexpr std::uint16_t fmShareDenyWrite = 0x0020;
inline constexpr std::uint16_t fmShareDenyRead = 0x0030;
inline constexpr std::uint16_t fmShareDenyNone = 0x0040;

// A stream over an open handle. Read and Write answer the bytes moved (0 on a
// failed call); Seek and Size answer -1 when the call fails; SetSize raises
// EOSError "System Error.  Code: %d.\r\n%s" when the file cannot be cut or
// extended.
class THandleStream : public rtl::TStream {
 public:
  explicit THandleStream(FileHandle handle);

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t new_size) override;

  FileHandle& Handle() { return handle_; }
  // Takes the handle out of the stream (the stream is then closed); used by
  // streams that take over a file stream's handle.
  FileHandle ReleaseHandle() { return std::move(handle_); }

 protected:
  FileHandle handle_;
};

// A file stream opened by Windows name with the mode word above.
class TFileStream : public THandleStream {
 public:
  // Raises EFOpenError / EFCreateError on failure.
  TFileStream(std::string_view file_name, std::uint16_t mode);
  // The rights are the POSIX-style permission the runtime library passes on
  // creation; they are not used on this platform (the folder's defaults hold).
  TFileStream(std::string_view file_name, std::uint16_t mode, std::uint32_t rights);

  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
};

// The CreateFileW arguments a mode word stands for (exposed for the streams
// that open files the same way).
struct FileStreamOpenArgs {
  DWORD desired_access = 0;
  DWORD share_mode = 0;
  DWORD creation_disposition = 0;
  bool create = false;
};
FileStreamOpenArgs FileStreamOpenArgsFromMode(std::uint16_t mode);

}  // namespace twp::platform::win
