/*
 * Turns a packed mode word into the arguments of CreateFileW and moves data through the resulting
 * handle in bounded chunks. TFileStream starts with an empty handle, opens the file in its
 * constructor and throws on failure; reading, writing, seeking and sizing come from THandleStream.
 * Read and Write show a failure only as a smaller count, Seek and Size as -1, while SetSize
 * raises.
 */
#include "platform/win/FileStream.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

// Keeps a 64-bit count within a DWORD: 2.5 GiB goes as two full chunks and one of 0.5 GiB.
constexpr std::int64_t kChunk = 1 << 30;  // one ReadFile/WriteFile call moves at most this

}  // namespace

FileStreamOpenArgs FileStreamOpenArgsFromMode(std::uint16_t mode) {
  static constexpr DWORD kShare[5] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE};
  FileStreamOpenArgs a;
  // The second hex digit picks the sharing: 0x0020 gives index 2, FILE_SHARE_READ. A digit above 4
  // shares nothing.
  const unsigned share_index = (mode & 0x00F0u) >> 4;
  a.share_mode = share_index < 5 ? kShare[share_index] : 0;
  // Creating ignores the access bits of the mode and empties a file that already exists.
  if ((mode & fmCreate) == fmCreate) {
    a.create = true;
    a.desired_access = GENERIC_READ | GENERIC_WRITE;
    a.creation_disposition = CREATE_ALWAYS;
    return a;
  }
  static constexpr DWORD kAccess[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  const unsigned access_index = mode & 0x3u;
  // Index 3 has no access right; the 0 tells the constructor to refuse the mode.
  a.desired_access = access_index < 3 ? kAccess[access_index] : 0;
  a.creation_disposition = OPEN_EXISTING;
  return a;
}

THandleStream::THandleStream(FileHandle handle) : handle_(std::move(handle)) {}

std::int64_t THandleStream::Read(void* buffer, std::int64_t count) {
  auto* p = static_cast<char*>(buffer);
  std::int64_t total = 0;
  while (count > 0) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(count, kChunk));
    // Bytes moved by earlier chunks still count when a later one fails.
    if (!ReadFile(handle_, p + total, want, &got)) return total;
    total += got;
    count -= got;
    // A short chunk means no more data for now, so asking again could block or be useless.
    if (got < want) break;
  }
  return total;
}

std::int64_t THandleStream::Write(const void* buffer, std::int64_t count) {
  const auto* p = static_cast<const char*>(buffer);
  std::int64_t total = 0;
  while (count > 0) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min(count, kChunk));
    if (!WriteFile(handle_, p + total, want, &put)) return total;
    total += put;
    count -= put;
    if (put < want) break;
  }
  return total;
}

std::int64_t THandleStream::Seek(std::int64_t offset, rtl::TSeekOrigin origin) {
  const DWORD method = origin == rtl::TSeekOrigin::soBeginning ? FILE_BEGIN
                       : origin == rtl::TSeekOrigin::soCurrent ? FILE_CURRENT
                                                              : FILE_END;
  std::int64_t pos = -1;
  if (!SetFilePointerEx(handle_, offset, &pos, method)) return -1;
  return pos;
}

std::int64_t THandleStream::Size() {
  std::int64_t size = -1;
  if (!GetFileSizeEx(handle_, &size)) return -1;
  return size;
}

void THandleStream::SetSize(std::int64_t new_size) {
  // The end is set at the current position, hence the seek first; the position stays at the new
  // end.
  if (Seek(new_size, rtl::TSeekOrigin::soBeginning) < 0 || !SetEndOfFile(handle_)) {
    RaiseOSError(GetLastError());
  }
}

TFileStream::TFileStream(std::string_view file_name, std::uint16_t mode)
    : TFileStream(file_name, mode, 0) {}

TFileStream::TFileStream(std::string_view file_name, std::uint16_t mode, std::uint32_t rights)
    : THandleStream(FileHandle()), file_name_(file_name) {
  const FileStreamOpenArgs a = FileStreamOpenArgsFromMode(mode);
  if (a.desired_access == 0) {
    // Sets the error code so that the check below reports a bad mode like a failed open.
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    handle_ = CreateFileW(file_name, a.desired_access, a.share_mode, a.creation_disposition,
                          FILE_ATTRIBUTE_NORMAL, rights != 0 ? rights : kDefaultNewFileRights);
  }
  if (!handle_.IsValid()) {
    // Read at once, before building the text can change the last error.
    const DWORD code = GetLastError();
    const std::string text = "\"" + file_name_ + "\". " + SysErrorMessage(code);
    if (a.create) throw rtl::EFCreateError("Cannot create file " + text);
    throw rtl::EFOpenError("Cannot open file " + text);
  }
}

}  // namespace twp::platform::win
