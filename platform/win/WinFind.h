// Directory searches on POSIX, as FindFirstFileW / FindFirstFileExW /
// FindNextFileW / FindClose give them.
//
// A pattern is a folder and a last component. A last component without `*`
// or `?` is looked up directly (the folder is not read). Otherwise the folder
// is read and names match by the Windows wildcard rules: `*` any run, `?` one
// character, `*.*` every name, a trailing `.` also names without a dot;
// letters match without regard to case unless FIND_FIRST_EX_CASE_SENSITIVE.
// `.` and `..` are reported first except at a drive or shadow-copy root.
// Entries report the entry itself: a symbolic link has
// FILE_ATTRIBUTE_REPARSE_POINT, the reparse tag IO_REPARSE_TAG_SYMLINK in
// dwReserved0 and FILE_ATTRIBUTE_DIRECTORY when it points to a folder. Names
// that cannot be written in Windows form are skipped. No match gives 2, a
// missing folder 3, the end 18.
//
// Thread safety: the functions may be called from any thread; one FindHandle
// is used by one thread at a time.
#pragma once

#include <memory>
#include <string_view>

#include "platform/win/WinFileTypes.h"
#include "platform/win/WinTypes.h"

namespace twp::platform::win {

struct FindState;  // defined in WinFind.cpp

// An open search. Move-only; the destructor closes it. Default: invalid.
class FindHandle {
 public:
  FindHandle();
  ~FindHandle();
  FindHandle(FindHandle&&) noexcept;
  FindHandle& operator=(FindHandle&&) noexcept;
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;

  bool IsValid() const { return state_ != nullptr; }
  explicit operator bool() const { return IsValid(); }
  FindState* State() const { return state_.get(); }

 private:
  friend FindHandle FindFirstFileExW(std::string_view, WIN32_FIND_DATAW*, DWORD);
  friend bool FindClose(FindHandle&);
  explicit FindHandle(std::unique_ptr<FindState> state);
  std::unique_ptr<FindState> state_;
};

// FindFirstFileW: opens a search and fills `data` with the first entry; an
// invalid handle with the last error set (2, 3, 5, 123, ...) when there is none.
FindHandle FindFirstFileW(std::string_view pattern, WIN32_FIND_DATAW* data);
// FindFirstFileExW (basic information level, plain name match) with the
// additional flags FIND_FIRST_EX_* (only CASE_SENSITIVE changes anything here).
FindHandle FindFirstFileExW(std::string_view pattern, WIN32_FIND_DATAW* data,
                            DWORD additional_flags);
// FindNextFileW: the next entry; false with 18 at the end (also again after
// the end), 6 for an invalid handle.
bool FindNextFileW(FindHandle& handle, WIN32_FIND_DATAW* data);
// FindClose: ends the search; false (6) for an invalid handle.
bool FindClose(FindHandle& handle);

// Test seam: the next `times` calls of FindFirstFileW/FindFirstFileExW (or of
// FindNextFileW) in this process fail with `code` before touching the disk, as
// a search that Windows asks to be retried answers 1237. 0 times clears it.
void InjectFindFirstFailure(DWORD code, int times);
void InjectFindNextFailure(DWORD code, int times);

}  // namespace twp::platform::win
