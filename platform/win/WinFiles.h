// The Windows file calls the file-system layer is written against, on POSIX.
//
// Every call takes Windows names (UTF-8), maps them through PathMapper.h,
// sets the calling thread's last error (WinError.h) and answers as the Windows
// call does: a valid handle or true on success, an invalid handle or false on
// failure with the code Windows would give. Share modes hold between the opens
// of this process (a table keyed by device and inode, answering 32 exactly
// when Windows would) and, for regular files, across processes through
// open-file-description locks. Only regular files and folders are opened for
// data; FIFOs, sockets and devices are refused (5) so a worker never hangs.
//
// Thread safety: all functions may be called from any thread. A FileHandle is
// used by one thread at a time (like a Windows handle, its file position is
// shared by every call on it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win/WinFileTypes.h"
#include "platform/win/WinTypes.h"

namespace twp::platform::win {

struct OpenFile;  // defined in WinFiles.cpp

// The permission bits of a new file when the caller names none (less the umask).
inline constexpr std::uint32_t kDefaultNewFileRights = 0666;

// An open file or folder: the stand-in for a Windows file handle. Move-only;
// the destructor closes it (and releases its share-mode claims). A default
// constructed handle is invalid (INVALID_HANDLE_VALUE).
class FileHandle {
 public:
  FileHandle();
  ~FileHandle();
  FileHandle(FileHandle&&) noexcept;
  FileHandle& operator=(FileHandle&&) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Takes ownership of a native descriptor opened elsewhere (standard
  // handles, pipes of child processes); it joins no share-mode table.
  static FileHandle Adopt(int fd);

  bool IsValid() const;
  explicit operator bool() const { return IsValid(); }
  // The native descriptor, -1 when invalid. For a folder, a link opened with
  // FILE_FLAG_OPEN_REPARSE_POINT or an attributes-only open it is an O_PATH
  // descriptor (no data).
  int NativeDescriptor() const;
  // True when the handle was opened with read / write data access.
  bool CanRead() const;
  bool CanWrite() const;
  // Closes now; the handle becomes invalid. Closing an invalid handle is a no-op.
  void Close();

  OpenFile* Impl() const { return impl_.get(); }

 private:
  explicit FileHandle(std::unique_ptr<OpenFile> impl);
  friend FileHandle CreateFileW(std::string_view, DWORD, DWORD, DWORD, DWORD, std::uint32_t);
  std::unique_ptr<OpenFile> impl_;
};

// CreateFileW: opens or creates `name` with the desired access, share mode,
// creation disposition (CREATE_NEW ... TRUNCATE_EXISTING) and flags and
// attributes. Folders need FILE_FLAG_BACKUP_SEMANTICS (else 5); a final link
// is followed unless FILE_FLAG_OPEN_REPARSE_POINT. On success the last error
// is 183 when CREATE_ALWAYS or OPEN_ALWAYS found the file, else 0. Returns an
// invalid handle on failure (2, 3, 5, 32, 80, 87, 123, ...). A new file takes
// the hidden, system, read-only, ... attributes given. `new_file_rights` is
// this platform's stand-in for a security descriptor: the permission bits a
// newly made file gets, less the process umask (an existing file keeps its
// own, as Windows ignores the descriptor then).
FileHandle CreateFileW(std::string_view name, DWORD desired_access, DWORD share_mode,
                       DWORD creation_disposition, DWORD flags_and_attributes,
                       std::uint32_t new_file_rights = kDefaultNewFileRights);

// CloseHandle: closes the handle; false (6) when it was not valid.
bool CloseHandle(FileHandle& handle);

// ReadFile: reads up to `to_read` bytes at the file position; `*read` 0 at the
// end of the file. False with 5 when the handle has no read access.
bool ReadFile(FileHandle& handle, void* buffer, DWORD to_read, DWORD* read);
// WriteFile: writes at the file position (at the end for append-only access).
bool WriteFile(FileHandle& handle, const void* buffer, DWORD to_write, DWORD* written);
// SetFilePointerEx: moves the position (FILE_BEGIN / FILE_CURRENT / FILE_END);
// a negative result gives 131. `new_position` may be null.
bool SetFilePointerEx(FileHandle& handle, std::int64_t distance, std::int64_t* new_position,
                      DWORD move_method);
// SetEndOfFile: the file ends at the current position (needs write access).
bool SetEndOfFile(FileHandle& handle);
// GetFileSizeEx: the size in bytes.
bool GetFileSizeEx(FileHandle& handle, std::int64_t* size);
// FlushFileBuffers: writes the file's data and metadata to the disk.
bool FlushFileBuffers(FileHandle& handle);
// GetFileInformationByHandle: attributes, three times, size, links, file index.
bool GetFileInformationByHandle(FileHandle& handle, BY_HANDLE_FILE_INFORMATION* info);
// GetFinalPathNameByHandleW: the file's real name in Windows form:
// VOLUME_NAME_DOS gives "\\?\C:\dir\f" (or "\\?\UNC\srv\share\f"),
// VOLUME_NAME_NONE the part after the drive ("\dir\f"); VOLUME_NAME_GUID and
// VOLUME_NAME_NT fail with 50 (there are no volume names here). Fails with 3
// when no mapping holds the file.
bool GetFinalPathNameByHandleW(FileHandle& handle, std::string* path, DWORD flags);

// DeleteFileW: deletes a file or a symbolic link (never what it points to; a
// dangling link is deleted too). A folder or a link to a folder gives 5, a
// read-only file 5, a file open without FILE_SHARE_DELETE 32.
bool DeleteFileW(std::string_view name);
// RemoveDirectoryW: removes an empty folder, or a link to a folder (the link
// only). 145 when not empty, 267 for a file or any other link (one to a
// file, a dangling one, one whose target cannot be reached), 5 for a
// read-only folder.
bool RemoveDirectoryW(std::string_view name);
// CreateDirectoryW: 183 when the name exists (file or folder), 3 when the
// parent is missing.
bool CreateDirectoryW(std::string_view name);
// MoveFileExW: renames a file or folder. Without MOVEFILE_REPLACE_EXISTING an
// existing new name gives 183; with it a file (also a read-only one) is
// replaced, a folder never (5). MOVEFILE_COPY_ALLOWED copies files across file
// systems (else 17); MOVEFILE_WRITE_THROUGH syncs; MOVEFILE_DELAY_UNTIL_REBOOT
// gives 50. Identical names succeed without change.
bool MoveFileExW(std::string_view existing_name, std::string_view new_name, DWORD flags);
// MoveFileW: MoveFileExW with MOVEFILE_COPY_ALLOWED.
bool MoveFileW(std::string_view existing_name, std::string_view new_name);
// CopyFileW: copies data, attributes and last-write time; the copy gets a new
// creation time. With `fail_if_exists` an existing target gives 80; a
// read-only or hidden target gives 5 (Windows refuses to overwrite those).
bool CopyFileW(std::string_view existing_name, std::string_view new_name, bool fail_if_exists);

// Reads the target of the symbolic link `name` (the link itself, never
// followed). An absolute target comes back in Windows form ("C:\data\x",
// without "\\?\") with `relative` false; a relative one with backslashes
// ("..\x") and `relative` true. 4390 when `name` is no link, 4392 when the
// target cannot be written in Windows form.
bool GetSymbolicLinkTarget(std::string_view name, std::string* target, bool* relative);

// CreateSymbolicLinkW stand-in: makes `link_name` a symbolic link to
// `target` (a Windows name, absolute or relative to the link's folder).
bool CreateSymbolicLinkW(std::string_view link_name, std::string_view target);

// ---- links, folders and names (WinFilesLinks.cpp) ----
//
// Symbolic links stand for both junctions and symbolic links: the reparse
// point of a handle opened with FILE_FLAG_OPEN_REPARSE_POINT is the link
// itself, and setting or deleting a junction turns a folder into a link and
// back.

// Reading the reparse data of `handle` (FSCTL_GET_REPARSE_POINT): the link's
// target as GetSymbolicLinkTarget gives it. `absolute`, when given, receives
// the target as an absolute Windows name, a relative one resolved against the
// folder that really holds the link. 4390 when the handle is no link, 4392
// when the target (or, when asked, its absolute form) lies outside every
// mapping or cannot be written in Windows form: no name is ever made up.
bool GetSymbolicLinkTargetByHandle(FileHandle& handle, std::string* target, bool* relative,
                                   std::string* absolute);

// Setting a junction (FSCTL_SET_REPARSE_POINT) on the open folder `handle`:
// the empty folder is replaced by a link to `target` (a Windows name) in one
// step; an existing link gets the new target. 145 when the folder is not
// empty, 267 for a file, 5 for the root of a mapping; the target's mapping
// errors (3, 123, ...) as MapWindowsName gives them.
bool SetJunctionPoint(FileHandle& handle, std::string_view target);

// Deleting a junction (FSCTL_DELETE_REPARSE_POINT) from the open link
// `handle`: the link becomes an empty folder of the same name. 4390 when the
// handle is no link, 4394 when it is a link to a file.
bool DeleteJunctionPoint(FileHandle& handle);

// The access check of reading a folder: whether the process's own identity
// (never a thread's impersonated one) may list `name`, links followed beneath
// the sandbox. False with the last error set when the folder cannot be reached.
bool ProcessMayListFolder(std::string_view name, bool* granted);

// The per-folder case-sensitivity information of the open folder `handle`:
// FAT and exFAT folders and folders with the case-folding flag ignore letter
// case; every other folder tells names apart by it.
bool GetFolderCaseSensitivity(FileHandle& handle, bool* case_sensitive);

// GetCurrentDirectoryW: the process's current folder in Windows form ("C:\dir",
// "C:\" for a drive root); false (3) when no mapping holds it.
bool GetCurrentDirectoryW(std::string* dir);

// SetFileShortNameW: the file systems here keep no 8.3 names, so setting one
// fails with 50 (6 for an invalid handle).
bool SetFileShortNameW(FileHandle& handle, std::string_view short_name);

// GetDiskFreeSpaceExW: bytes free to the caller, total bytes and total free
// bytes of the file system holding `name`. Null pointers are skipped.
bool GetDiskFreeSpaceExW(std::string_view name, std::uint64_t* free_to_caller,
                         std::uint64_t* total_bytes, std::uint64_t* total_free);

}  // namespace twp::platform::win
