// Placeholders while the file calls are written: every call fails with 120.
#include "platform/win/FileStream.h"
#include "platform/win/NativeFs.h"
#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFileTime.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinFind.h"
#include "platform/rtl/SysUtils.h"

namespace twp::platform::win {
namespace { bool Fail() { SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return false; } }
// A unique_ptr member can be destroyed or reset only where the type it points to is complete, so
// both records are defined before the handle members that follow. Moving either definition below
// the defaulted destructors would stop the file compiling.
struct OpenFile { int fd = -1; };
struct FindState { int dummy = 0; };
FileHandle::FileHandle() = default;
// Written here rather than in the class so that the record's deletion is compiled where OpenFile
// is complete.
FileHandle::~FileHandle() = default;
FileHandle::FileHandle(FileHandle&&) noexcept = default;
FileHandle& FileHandle::operator=(FileHandle&&) noexcept = default;
// Takes ownership of the record. A null pointer is accepted and gives the same state as a
// default-made handle.
FileHandle::FileHandle(std::unique_ptr<OpenFile> impl) : impl_(std::move(impl)) {}
// The descriptor passed in is neither kept nor closed, so it stays with the caller, who gets an
// empty handle.
FileHandle FileHandle::Adopt(int) { return FileHandle(); }
// Validity is only the presence of a record, whatever descriptor that record holds.
bool FileHandle::IsValid() const { return impl_ != nullptr; }
int FileHandle::NativeDescriptor() const { return -1; }
bool FileHandle::CanRead() const { return false; }
bool FileHandle::CanWrite() const { return false; }
// Dropping the record turns IsValid false; a second Close finds nothing to reset and does no harm.
void FileHandle::Close() { impl_.reset(); }
// The result of Fail cannot be returned as a handle, so the call is made for its last error alone
// and the caller learns of the failure from an empty handle.
FileHandle CreateFileW(std::string_view, DWORD, DWORD, DWORD, DWORD) { Fail(); return FileHandle(); }
bool CloseHandle(FileHandle&) { return Fail(); }
bool ReadFile(FileHandle&, void*, DWORD, DWORD*) { return Fail(); }
bool WriteFile(FileHandle&, const void*, DWORD, DWORD*) { return Fail(); }
bool SetFilePointerEx(FileHandle&, std::int64_t, std::int64_t*, DWORD) { return Fail(); }
bool SetEndOfFile(FileHandle&) { return Fail(); }
bool GetFileSizeEx(FileHandle&, std::int64_t*) { return Fail(); }
bool FlushFileBuffers(FileHandle&) { return Fail(); }
bool GetFileInformationByHandle(FileHandle&, BY_HANDLE_FILE_INFORMATION*) { return Fail(); }
bool GetFinalPathNameByHandleW(FileHandle&, std::string*, DWORD) { return Fail(); }
bool DeleteFileW(std::string_view) { return Fail(); }
bool RemoveDirectoryW(std::string_view) { return Fail(); }
bool CreateDirectoryW(std::string_view) { return Fail(); }
bool MoveFileExW(std::string_view, std::string_view, DWORD) { return Fail(); }
bool MoveFileW(std::string_view, std::string_view) { return Fail(); }
bool CopyFileW(std::string_view, std::string_view, bool) { return Fail(); }
bool GetSymbolicLinkTarget(std::string_view, std::string*, bool*) { return Fail(); }
bool CreateSymbolicLinkW(std::string_view, std::string_view) { return Fail(); }
bool GetDiskFreeSpaceExW(std::string_view, std::uint64_t*, std::uint64_t*, std::uint64_t*) { return Fail(); }
// Returning Fail() directly would convert false to 0, which a caller would read as an attribute
// word with no bits set; the failure value has to be given explicitly.
DWORD GetFileAttributesW(std::string_view) { Fail(); return INVALID_FILE_ATTRIBUTES; }
bool GetFileAttributesExW(std::string_view, WIN32_FILE_ATTRIBUTE_DATA*) { return Fail(); }
bool SetFileAttributesW(std::string_view, DWORD) { return Fail(); }
bool GetFileTime(FileHandle&, FILETIME*, FILETIME*, FILETIME*) { return Fail(); }
bool SetFileTime(FileHandle&, const FILETIME*, const FILETIME*, const FILETIME*) { return Fail(); }
bool GetFileTimeByName(std::string_view, FILETIME*, FILETIME*, FILETIME*, bool) { return Fail(); }
bool SetFileTimeByName(std::string_view, const FILETIME*, const FILETIME*, const FILETIME*, bool) { return Fail(); }
// The two conversions have no way to report failure: they answer zeroed values and leave the last
// error alone.
FILETIME FileTimeFromTimespec(const struct timespec&) { return {}; }
struct timespec TimespecFromFileTime(const FILETIME&) { return {}; }
FindHandle::FindHandle() = default;
FindHandle::~FindHandle() = default;
FindHandle::FindHandle(FindHandle&&) noexcept = default;
FindHandle& FindHandle::operator=(FindHandle&&) noexcept = default;
FindHandle::FindHandle(std::unique_ptr<FindState> s) : state_(std::move(s)) {}
FindHandle FindFirstFileW(std::string_view, WIN32_FIND_DATAW*) { Fail(); return FindHandle(); }
FindHandle FindFirstFileExW(std::string_view, WIN32_FIND_DATAW*, DWORD) { Fail(); return FindHandle(); }
bool FindNextFileW(FindHandle&, WIN32_FIND_DATAW*) { return Fail(); }
bool FindClose(FindHandle&) { return Fail(); }
void InjectFindFirstFailure(DWORD, int) {}
void InjectFindNextFailure(DWORD, int) {}
THandleStream::THandleStream(FileHandle h) : handle_(std::move(h)) {}
// The stream members answer 0 without touching the last error, so a reader sees the same as at the
// end of a stream.
std::int64_t THandleStream::Read(void*, std::int64_t) { return 0; }
std::int64_t THandleStream::Write(const void*, std::int64_t) { return 0; }
std::int64_t THandleStream::Seek(std::int64_t, rtl::TSeekOrigin) { return 0; }
std::int64_t THandleStream::Size() { return 0; }
void THandleStream::SetSize(std::int64_t) {}
// The base gets an empty handle and the name is stored first, since the message reads it from the
// member. The throw then leaves no stream object behind; the base and the name are destroyed on
// the way out.
TFileStream::TFileStream(std::string_view n, std::uint16_t) : THandleStream(FileHandle()), file_name_(n) {
  throw rtl::EFOpenError("Cannot open file \"" + file_name_ + "\". ");
}
// Drops the third argument and delegates, so it ends in the same exception.
TFileStream::TFileStream(std::string_view n, std::uint16_t m, std::uint32_t) : TFileStream(n, m) {}
FileStreamOpenArgs FileStreamOpenArgsFromMode(std::uint16_t) { return {}; }
}  // namespace twp::platform::win
