/*
 * Carries out Windows-style file calls on POSIX descriptors: open, read, write, seek, query,
 * delete, move, copy and link. Names are mapped to native paths first, and entries are then mostly
 * reached through an open parent folder plus a leaf name, so checks and changes work in the same
 * folder. CreateFileW builds an OpenFile record with the descriptors, access rights and share
 * claim, and the data calls consult that record through the handle. Removing or renaming an entry
 * first asks the share bookkeeping whether open handles allow it. Results are reported as a bool
 * or handle, with the detail in the last error.
 */
#include "platform/win/WinFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win/PathMapper.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileAttr.h"
#include "platform/win/WinFileTime.h"
#include "platform/win/WinFilesInternal.h"

namespace twp::platform::win {

namespace {

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// parent_missing separates a missing folder from a missing file when err is ENOENT, and
// exists_code picks the Windows code for an entry that is already there. Callers pass errno
// straight in, before another call can change it.
bool FailErrno(int err, bool parent_missing = false, DWORD exists_code = ERROR_ALREADY_EXISTS) {
  SetLastError(WinErrorFromResolve(err, parent_missing, exists_code));
  return false;
}

FileHandle Refused(DWORD code) {
  SetLastError(code);
  return FileHandle();
}

// Looks at the mode alone, not at what this caller may do: 0444 counts as read-only even for root,
// while 0644 does not.
bool NoWriteBit(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// For removing an entry: maps the name, opens its folder and reads the entry's
// own status (a link is not followed). The mapping's root is never removed.
bool OpenEntryToRemove(std::string_view name, MappedName& m, ParentAndLeaf& pl, NativeStat& st) {
  // The order matters: the root check comes before the stat, so a mapping root is refused without
  // looking at the leaf. On success pl holds the open folder that the caller later passes to
  // unlinkat.
  if (!MapAndOpenParent(name, m, pl)) return false;
  if (m.mapping_root) return Fail(ERROR_ACCESS_DENIED);
  if (!StatAt(pl.dir.Get(), pl.leaf, false, st)) return FailErrno(errno);
  return true;
}

// A readable descriptor of the regular file `leaf` for asking other processes'
// share locks; -1 when it cannot be had (then only this process is asked).
UniqueFd ProbeDescriptor(const ParentAndLeaf& pl, mode_t mode) {
  // Opening a FIFO or device could block or have side effects, so only regular files are opened.
  // O_NOFOLLOW and O_NONBLOCK cover the name having been replaced by a link or FIFO since its mode
  // was read.
  if (!S_ISREG(mode)) return UniqueFd();
  return UniqueFd(::openat(pl.dir.Get(), pl.leaf.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Stored bits the caller gave with a new (or recreated) file.
DWORD StoredBitsFromFlags(DWORD flags_and_attributes) {
  // The argument mixes open flags with attributes; the mask drops everything that is not stored.
  // The archive bit is set on each new or recreated file.
  return (flags_and_attributes & kStoredAttributeBits) | FILE_ATTRIBUTE_ARCHIVE;
}

// Gives a file just created or recreated the attributes the caller asked for.
// False (last error set) when the stored bits cannot be kept.
bool ApplyCreateAttributes(int fd, const std::optional<DWORD>& current_stored,
                           DWORD flags_and_attributes) {
  const DWORD stored = StoredBitsFromFlags(flags_and_attributes);
  const DWORD current = current_stored.value_or(FILE_ATTRIBUTE_ARCHIVE);
  // A file without the stored attribute counts as archive only. Creating with flags 0 gives 0x20
  // on both sides, so nothing is written and plain files work on file systems without extended
  // attributes.
  if (stored != current && !SetXattrFd(fd, kXattrAttributes, std::to_string(stored))) {
    return Fail(errno == ENOTSUP ? ERROR_NOT_SUPPORTED : WinErrorFromErrno(errno));
  }
  // Read-only is kept in the mode, not in the stored bits: 0644 becomes 0444. A descriptor that is
  // already open for writing keeps its access, so the creator can still fill the file.
  if (flags_and_attributes & FILE_ATTRIBUTE_READONLY) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) ::fchmod(fd, st.st_mode & 07777 & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  }
  return true;
}

// One CreateFileW call in decoded form, so that Finish need not take the rights apart again.
struct OpenRequest {
  DWORD access = 0;
  DWORD share = 0;
  DWORD disposition = 0;
  DWORD flags = 0;
  ShareAccess share_access;
  bool read_data = false;
  bool write_data = false;
  // Set when appending is the only write right asked for; it turns into O_APPEND, so writes go to
  // the end wherever the file pointer stands.
  bool append_only = false;
};

// Opens the data descriptor and claims the share modes for an existing or new
// regular file or a folder behind `pathfd`; returns the handle's record.
std::unique_ptr<OpenFile> Finish(UniqueFd pathfd, const NativeStat& st, const OpenRequest& r,
                                 bool truncate) {
  auto of = std::make_unique<OpenFile>();
  of->dev = st.dev;
  of->ino = st.ino;
  of->is_dir = S_ISDIR(st.mode);
  // Folders, links, special files and attribute-only opens need no data access; they keep the
  // O_PATH descriptor and leave `data` false.
  const bool needs_data = S_ISREG(st.mode) && (r.read_data || r.write_data || truncate);
  if (needs_data) {
    int oflags = O_NOCTTY | O_CLOEXEC;
    // ftruncate needs a writable descriptor even if the caller asked only to read. CREATE_ALWAYS
    // with GENERIC_READ therefore opens O_RDWR, but `writable` stays false and WriteFile still
    // refuses.
    const bool writer = r.write_data || truncate;
    oflags |= (r.read_data && writer) ? O_RDWR : writer ? O_WRONLY : O_RDONLY;
    if (r.append_only) oflags |= O_APPEND;
    if (r.flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
    // Reopening through the descriptor's /proc path reaches the very inode that was checked, even
    // if its name has since been given to another file.
    const int fd = ::open(ProcFdPath(pathfd.Get()).c_str(), oflags);
    if (fd < 0) {
      FailErrno(errno);
      return nullptr;
    }
    of->fd.Reset(fd);
    of->data = true;
    of->readable = r.read_data;
    of->writable = r.write_data;
    // Share locks are asked through a readable descriptor, so a write-only open gets a second one.
    // If that open fails, the -1 chosen below is passed on and the open still goes ahead.
    if (!r.read_data) {
      of->lock_fd.Reset(::open(ProcFdPath(pathfd.Get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    }
  } else {
    of->fd = std::move(pathfd);
  }
  const int lock_fd = !of->data ? -1 : (of->lock_fd.Valid() ? of->lock_fd.Get()
                                                            : (of->readable ? of->fd.Get() : -1));
  // Claimed before truncating: a sharing conflict must leave the other user's data whole.
  const DWORD share_rc = AcquireShare(of->dev, of->ino, r.share_access, r.share, lock_fd, &of->claim);
  if (share_rc != ERROR_SUCCESS) {
    Fail(share_rc);
    return nullptr;
  }
  if (truncate && ::ftruncate(of->fd.Get(), 0) != 0) {
    FailErrno(errno);
    return nullptr;
  }
  return of;
}

// Remembers where the file of `of` lies so closing it removes it.
// A read-only file cannot be deleted, so Windows refuses to arm it (5).
bool ArmDeleteOnClose(OpenFile& of, const std::string& native, mode_t mode) {
  if (S_ISREG(mode) && NoWriteBit(mode)) return Fail(ERROR_ACCESS_DENIED);
  // Keeps the open folder and the leaf rather than a path, so renaming a folder further up does
  // not send the later removal elsewhere.
  ParentAndLeaf pl;
  if (!OpenParent(native, pl)) return FailErrno(errno, true);
  of.delete_dir = std::move(pl.dir);
  of.delete_leaf = pl.leaf;
  return true;
}

}  // namespace

// ---- FileHandle ----

FileHandle::FileHandle() = default;
// Defaulted here, where OpenFile is a complete type, as the unique_ptr needs to destroy it.
FileHandle::~FileHandle() = default;
FileHandle::FileHandle(FileHandle&&) noexcept = default;
FileHandle& FileHandle::operator=(FileHandle&&) noexcept = default;
FileHandle::FileHandle(std::unique_ptr<OpenFile> impl) : impl_(std::move(impl)) {}

// Takes ownership of a descriptor opened elsewhere and derives the rights from its open flags. An
// O_PATH descriptor gets no data access. No share claim is made, so other opens do not see this
// handle in the share checks.
FileHandle FileHandle::Adopt(int fd) {
  if (fd < 0) return FileHandle();
  auto of = std::make_unique<OpenFile>();
  of->fd.Reset(fd);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_PATH) == 0) {
    of->data = true;
    of->readable = (fl & O_ACCMODE) != O_WRONLY;
    of->writable = (fl & O_ACCMODE) != O_RDONLY;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    of->is_dir = S_ISDIR(st.st_mode);
    of->dev = st.st_dev;
    of->ino = st.st_ino;
  }
  return FileHandle(std::move(of));
}

bool FileHandle::IsValid() const { return impl_ != nullptr && impl_->fd.Valid(); }
int FileHandle::NativeDescriptor() const { return impl_ ? impl_->fd.Get() : -1; }
bool FileHandle::CanRead() const { return impl_ && impl_->readable; }
bool FileHandle::CanWrite() const { return impl_ && impl_->writable; }
// Drops the whole record, which leaves the handle invalid; on an already empty handle it does
// nothing.
void FileHandle::Close() { impl_.reset(); }

// ---- CreateFileW ----

FileHandle CreateFileW(std::string_view name, DWORD desired_access, DWORD share_mode,
                       DWORD creation_disposition, DWORD flags_and_attributes,
                       std::uint32_t new_file_rights) {
  // Arguments are checked before the name is mapped, so a bad call never touches the file system.
  if (creation_disposition < CREATE_NEW || creation_disposition > TRUNCATE_EXISTING ||
      (share_mode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return FileHandle();
  }
  OpenRequest r;
  r.access = desired_access;
  r.share = share_mode;
  r.disposition = creation_disposition;
  r.flags = flags_and_attributes;
  r.share_access = ShareAccessFromDesired(desired_access);
  r.read_data = r.share_access.read;
  r.write_data = r.share_access.write;
  // FILE_APPEND_DATA alone gives append-only. Together with FILE_WRITE_DATA the caller may write
  // at any position, and O_APPEND would break that.
  r.append_only = (desired_access & FILE_APPEND_DATA) &&
                  !(desired_access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL));
  const bool truncate_disp =
      creation_disposition == CREATE_ALWAYS || creation_disposition == TRUNCATE_EXISTING;
  // Append access is not enough to throw away existing data, so one of the full write rights is
  // required.
  if (creation_disposition == TRUNCATE_EXISTING &&
      !(desired_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) {
    Fail(ERROR_INVALID_PARAMETER);
    return FileHandle();
  }
  const bool delete_on_close = (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (delete_on_close && !r.share_access.del) {
    Fail(ERROR_INVALID_PARAMETER);  // Windows asks for DELETE access with it
    return FileHandle();
  }
  const bool follow = !(flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT);
  const bool backup = (flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  // These two dispositions succeed on an existing file but tell the caller so through
  // ERROR_ALREADY_EXISTS.
  const bool found_code = creation_disposition == CREATE_ALWAYS || creation_disposition == OPEN_ALWAYS;

  MappedName m;
  if (!MapWindowsName(name, m)) return FileHandle();

  // Another process may create the name between the failed open and the exclusive create. Only
  // that race repeats the loop; every other path returns.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_PATH reads nothing and does not block on a FIFO, so the type can be checked before any
    // data access is opened.
    UniqueFd pathfd(OpenNative(m.native, O_PATH, 0, follow));
    if (pathfd.Valid()) {
      NativeStat st;
      if (!StatAt(pathfd.Get(), std::string(), false, st)) {
        FailErrno(errno);
        return FileHandle();
      }
      if (S_ISDIR(st.mode)) {
        // Folders open only with backup semantics and are never truncated. OPEN_ALWAYS on an
        // existing folder passes and simply opens it.
        if (!backup || truncate_disp) return Refused(ERROR_ACCESS_DENIED);
        if (creation_disposition == CREATE_NEW) return Refused(ERROR_FILE_EXISTS);
      } else if (S_ISLNK(st.mode)) {
        // A link shows up here only with FILE_FLAG_OPEN_REPARSE_POINT; otherwise the open already
        // went on to its target.
        if (creation_disposition == CREATE_NEW) return Refused(ERROR_FILE_EXISTS);
        if (truncate_disp) return Refused(ERROR_ACCESS_DENIED);
      } else if (S_ISREG(st.mode)) {
        // A name ending in a separator asks for a folder, and this is a file.
        if (m.trailing_separator) return Refused(ERROR_INVALID_NAME);
        if (creation_disposition == CREATE_NEW) return Refused(ERROR_FILE_EXISTS);
        // Checked by mode so that root is refused too; the kernel alone would let root write.
        if (NoWriteBit(st.mode) && (r.write_data || truncate_disp)) {
          return Refused(ERROR_ACCESS_DENIED);
        }
      } else {
        // FIFOs, sockets and devices: attributes may be read, data never.
        if (r.read_data || r.write_data || truncate_disp || creation_disposition == CREATE_NEW) {
          return Refused(creation_disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
        }
      }
      std::optional<DWORD> stored;
      if (creation_disposition == CREATE_ALWAYS && S_ISREG(st.mode)) {
        // Read before the file is recreated, both for the check below and so that
        // ApplyCreateAttributes can tell whether the stored bits change.
        stored = ParseStoredBits(GetXattrFd(pathfd.Get(), kXattrAttributes));
        // Windows refuses to recreate a hidden or system file unless the
        // caller names those attributes again.
        const DWORD have = stored.value_or(FILE_ATTRIBUTE_ARCHIVE);
        const DWORD keep = have & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        // With a stored hidden bit, keep is 0x2: flags of 0 give 0, which differs, so the call is
        // refused; flags containing 0x2 pass.
        if ((keep & flags_and_attributes) != keep) return Refused(ERROR_ACCESS_DENIED);
      }
      auto of = Finish(std::move(pathfd), st, r, truncate_disp && S_ISREG(st.mode));
      if (!of) return FileHandle();
      if (creation_disposition == CREATE_ALWAYS && S_ISREG(st.mode) &&
          !ApplyCreateAttributes(of->fd.Get(), stored, flags_and_attributes)) {
        return FileHandle();
      }
      if (delete_on_close && !ArmDeleteOnClose(*of, m.native, st.mode)) return FileHandle();
      // Set last, since the helper calls above may have changed the last error.
      SetLastError(found_code ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return FileHandle(std::move(of));
    }

    const int err = errno;
    // ENOTDIR means that a file stands where the path needs a folder, so it is reported like a
    // missing folder.
    if (err != ENOENT) {
      FailErrno(err, err == ENOTDIR);
      return FileHandle();
    }
    // Missing: the folder, the name, or the target of a link.
    ParentAndLeaf pl;
    // The open failed with ENOENT, which fits a missing folder as well as a missing leaf. If the
    // parent opens, only the leaf or a link's target is missing.
    if (!OpenParent(m.native, pl)) {
      FailErrno(errno, true);
      return FileHandle();
    }
    if (creation_disposition == OPEN_EXISTING || creation_disposition == TRUNCATE_EXISTING) {
      Fail(ERROR_FILE_NOT_FOUND);
      return FileHandle();
    }
    // A file cannot be created under a name that ends in a separator, nor in place of the mapping
    // root.
    if (m.trailing_separator || m.mapping_root) {
      Fail(ERROR_INVALID_NAME);
      return FileHandle();
    }
    // O_EXCL makes the check and the creation one step: if the name exists by now, even as a link,
    // the call fails with EEXIST instead of opening it.
    int oflags = O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    oflags |= (r.read_data && r.write_data) ? O_RDWR : r.write_data ? O_WRONLY : O_RDONLY;
    if (r.append_only) oflags |= O_APPEND;
    if (flags_and_attributes & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
    // Only the nine permission bits are passed, and the process umask still applies: 0666 under
    // umask 022 gives 0644.
    const int fd = ::openat(pl.dir.Get(), pl.leaf.c_str(), oflags, static_cast<mode_t>(new_file_rights & 0777));
    if (fd < 0) {
      const int cerr = errno;
      if (cerr != EEXIST) {
        FailErrno(cerr);
        return FileHandle();
      }
      NativeStat lst;
      // The first open said ENOENT and the create says EEXIST. Either a link with no target holds
      // the name, or another process won the race; looking at the leaf itself tells which.
      if (StatAt(pl.dir.Get(), pl.leaf, false, lst) && S_ISLNK(lst.mode)) {
        // A dangling link: never create a file wherever it points.
        Fail(creation_disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
        return FileHandle();
      }
      continue;  // created by someone else meanwhile: open what is there now
    }
    auto of = std::make_unique<OpenFile>();
    of->fd.Reset(fd);
    of->data = true;
    of->readable = r.read_data;
    of->writable = r.write_data;
    NativeStat st;
    StatAt(fd, std::string(), false, st);
    of->dev = st.dev;
    of->ino = st.ino;
    // As in Finish, a write-only handle needs a readable descriptor for the share locks.
    if (!r.read_data) {
      of->lock_fd.Reset(::open(ProcFdPath(fd).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    }
    const int lock_fd = of->lock_fd.Valid() ? of->lock_fd.Get() : (of->readable ? fd : -1);
    const DWORD share_rc = AcquireShare(of->dev, of->ino, r.share_access, share_mode, lock_fd, &of->claim);
    if (share_rc != ERROR_SUCCESS ||
        !ApplyCreateAttributes(fd, std::nullopt, flags_and_attributes)) {
      // The code is saved first because closing and unlinking can change the last error. The
      // record is dropped before the unlink, so its descriptors are gone when the name goes.
      const DWORD code = share_rc != ERROR_SUCCESS ? share_rc : GetLastError();
      of.reset();
      ::unlinkat(pl.dir.Get(), pl.leaf.c_str(), 0);  // nothing half-made stays behind
      Fail(code);
      return FileHandle();
    }
    // The parent folder is already open, so it is moved into the record instead of being opened
    // again.
    if (delete_on_close) {
      of->delete_dir = std::move(pl.dir);
      of->delete_leaf = pl.leaf;
    }
    SetLastError(ERROR_SUCCESS);
    return FileHandle(std::move(of));
  }
  // The name came and went on each of the attempts; the caller is told that the file is in use.
  Fail(ERROR_SHARING_VIOLATION);
  return FileHandle();
}

// Close empties the handle, so a second CloseHandle on it fails with ERROR_INVALID_HANDLE.
bool CloseHandle(FileHandle& handle) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  handle.Close();
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ---- data calls ----

bool ReadFile(FileHandle& handle, void* buffer, DWORD to_read, DWORD* read) {
  // Zeroed before the checks, so the caller gets a defined count on the early failures too.
  if (read) *read = 0;
  OpenFile* of = handle.Impl();
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  if (of->is_dir) return Fail(ERROR_INVALID_FUNCTION);
  if (!of->readable) return Fail(ERROR_ACCESS_DENIED);
  auto* p = static_cast<char*>(buffer);
  DWORD done = 0;
  // read may return less than asked, so it is repeated until the buffer is full or the file ends.
  // Asking for 16 bytes of a 10-byte file succeeds with a count of 10; at the end of the file the
  // count is 0.
  while (done < to_read) {
    const ssize_t n = ::read(of->fd.Get(), p + done, to_read - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the error are still reported.
      if (read) *read = done;
      return FailErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WriteFile(FileHandle& handle, const void* buffer, DWORD to_write, DWORD* written) {
  if (written) *written = 0;
  OpenFile* of = handle.Impl();
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  if (of->is_dir) return Fail(ERROR_INVALID_FUNCTION);
  if (!of->writable) return Fail(ERROR_ACCESS_DENIED);
  const auto* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  // write may also stop short, for instance on a nearly full disk; the next round then returns the
  // error, and the count tells how much was stored.
  while (done < to_write) {
    const ssize_t n = ::write(of->fd.Get(), p + done, to_write - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return FailErrno(errno);
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetFilePointerEx(FileHandle& handle, std::int64_t distance, std::int64_t* new_position,
                      DWORD move_method) {
  OpenFile* of = handle.Impl();
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  // An O_PATH descriptor has no file position, so attribute-only handles and folders opened here
  // are refused.
  if (!of->data) return Fail(ERROR_INVALID_FUNCTION);
  std::int64_t base = 0;
  switch (move_method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = ::lseek(of->fd.Get(), 0, SEEK_CUR); break;
    // The size comes from fstat rather than from SEEK_END, so the position does not move before
    // the range check has passed.
    case FILE_END: {
      struct stat st {};
      if (::fstat(of->fd.Get(), &st) != 0) return FailErrno(errno);
      base = st.st_size;
      break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  // Only a failed lseek in the FILE_CURRENT case gives a negative base, and errno is still its
  // own.
  if (base < 0) return FailErrno(errno);
  // The upper limit is tested by subtraction, since base + distance could overflow. Base 10 with
  // distance -11 is refused; a position past the end of the file is allowed.
  if ((distance < 0 && base + distance < 0) ||
      (distance > 0 && base > INT64_MAX - distance)) {
    return Fail(ERROR_NEGATIVE_SEEK);
  }
  const off_t pos = ::lseek(of->fd.Get(), base + distance, SEEK_SET);
  if (pos < 0) return FailErrno(errno);
  if (new_position) *new_position = pos;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetEndOfFile(FileHandle& handle) {
  OpenFile* of = handle.Impl();
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  if (!of->writable) return Fail(ERROR_ACCESS_DENIED);
  // The current position becomes the new size: at position 100 a 40-byte file grows to 100 with
  // zeros, and a 500-byte file is cut.
  const off_t pos = ::lseek(of->fd.Get(), 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(of->fd.Get(), pos) != 0) return FailErrno(errno);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetFileSizeEx(FileHandle& handle, std::int64_t* size) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  NativeStat st;
  if (!StatAt(handle.NativeDescriptor(), std::string(), false, st)) return FailErrno(errno);
  // Folders, links and special files report 0 whatever size the file system gives them.
  if (size) *size = S_ISREG(st.mode) ? st.size : 0;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool FlushFileBuffers(FileHandle& handle) {
  OpenFile* of = handle.Impl();
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  if (of->is_dir) {
    // fsync does not accept an O_PATH descriptor, so the folder is reopened for reading. Syncing a
    // folder makes its entries durable, not the contents of the files in it.
    UniqueFd dir(::open(ProcFdPath(of->fd.Get()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid() || ::fsync(dir.Get()) != 0) return FailErrno(errno);
  } else {
    if (!of->writable) return Fail(ERROR_ACCESS_DENIED);
    if (::fsync(of->fd.Get()) != 0) return FailErrno(errno);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetFileInformationByHandle(FileHandle& handle, BY_HANDLE_FILE_INFORMATION* info) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  EntryInfo e;
  if (!ReadEntryFd(handle.NativeDescriptor(), e)) return FailErrno(errno);
  if (info) {
    info->dwFileAttributes = e.attributes;
    info->ftCreationTime = e.creation;
    info->ftLastAccessTime = e.last_access;
    info->ftLastWriteTime = e.last_write;
    // Folds the upper half of the device number into the lower, so both halves count: 0x100000002
    // gives 3.
    info->dwVolumeSerialNumber = static_cast<DWORD>(e.st.dev ^ (e.st.dev >> 32));
    // A 5 GiB size, 0x140000000, is split into high 1 and low 0x40000000; FileSizeOf joins the
    // halves again.
    info->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(e.size) >> 32);
    info->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFF);
    info->nNumberOfLinks = static_cast<DWORD>(e.st.nlink);
    info->nFileIndexHigh = static_cast<DWORD>(e.st.ino >> 32);
    info->nFileIndexLow = static_cast<DWORD>(e.st.ino & 0xFFFFFFFF);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetFinalPathNameByHandleW(FileHandle& handle, std::string* path, DWORD flags) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  // The mask leaves out FILE_NAME_OPENED, which is therefore accepted without effect. Mixed volume
  // bits such as 0x3 match no form and are refused as a bad parameter.
  const DWORD volume = flags & 0x7;
  if (volume == VOLUME_NAME_GUID || volume == VOLUME_NAME_NT) return Fail(ERROR_NOT_SUPPORTED);
  if (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NONE) return Fail(ERROR_INVALID_PARAMETER);
  NativeStat st;
  if (!StatAt(handle.NativeDescriptor(), std::string(), false, st)) return FailErrno(errno);
  if (st.nlink == 0 && !S_ISDIR(st.mode)) return Fail(ERROR_FILE_NOT_FOUND);  // deleted meanwhile
  char buf[8192];
  // The kernel gives the file's present path, so a rename since the open shows. readlink adds no
  // terminator, hence the explicit length below. Pipes and sockets give text that does not start
  // with a slash.
  const ssize_t n = ::readlink(ProcFdPath(handle.NativeDescriptor()).c_str(), buf, sizeof(buf) - 1);
  if (n <= 0 || buf[0] != '/') return Fail(ERROR_PATH_NOT_FOUND);
  std::string win;
  if (!NativeToWindowsName(std::string_view(buf, static_cast<std::size_t>(n)), win)) return false;
  std::string out;
  if (volume == VOLUME_NAME_NONE) {
    // The part after the drive, share or shadow-copy device.
    std::size_t start;
    // For C:\a\b the part kept is \a\b.
    if (win.size() >= 2 && win[1] == ':') {
      start = 2;
    } else if (win.rfind("\\\\?\\", 0) == 0) {
      start = win.find('\\', win.find("ShadowCopy"));
    } else {
      // For \\srv\share\x the search skips the leading pair, passes the separator after srv and
      // stops at the one after share, which leaves \x.
      start = win.find('\\', win.find('\\', 2) + 1);
    }
    // With nothing after the drive, share or device, the path is its root.
    out = start == std::string::npos ? std::string("\\") : win.substr(start);
  } else if (win.size() >= 2 && win[1] == ':') {
    out = "\\\\?\\" + win;
  } else if (win.rfind("\\\\?\\", 0) == 0) {
    out = win;
  } else {
    // The two leading backslashes are replaced: \\srv\share\x becomes \\?\UNC\srv\share\x.
    out = "\\\\?\\UNC\\" + win.substr(2);
  }
  if (path) *path = std::move(out);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ---- names ----

bool DeleteFileW(std::string_view name) {
  MappedName m;
  ParentAndLeaf pl;
  NativeStat st;
  if (!OpenEntryToRemove(name, m, pl, st)) return false;
  if (S_ISDIR(st.mode)) return Fail(ERROR_ACCESS_DENIED);
  // A link to a folder counts as a folder here, so RemoveDirectoryW is the call that takes it.
  if (S_ISLNK(st.mode) && LinkPointsToFolder(m.native)) return Fail(ERROR_ACCESS_DENIED);
  // unlink asks only for write access to the folder, so the file's own read-only state has to be
  // checked here.
  if (S_ISREG(st.mode) && NoWriteBit(st.mode)) return Fail(ERROR_ACCESS_DENIED);
  // Kept in a named variable so that the descriptor stays open while CheckDeleteShare uses it.
  const UniqueFd probe = ProbeDescriptor(pl, st.mode);
  const DWORD share_rc = CheckDeleteShare(st.dev, st.ino, probe.Get());
  if (share_rc != ERROR_SUCCESS) return Fail(share_rc);
  if (::unlinkat(pl.dir.Get(), pl.leaf.c_str(), 0) != 0) {
    // EISDIR means that a folder took the name after the check; it is reported as access denied,
    // like a folder found at first.
    return FailErrno(errno == EISDIR ? EACCES : errno);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool RemoveDirectoryW(std::string_view name) {
  MappedName m;
  ParentAndLeaf pl;
  NativeStat st;
  if (!OpenEntryToRemove(name, m, pl, st)) return false;
  if (S_ISLNK(st.mode)) {
    // A link to a folder is removed as Windows removes a folder link: the
    // link only. Any other link is a file link, as its attributes show it
    // (a dangling one, or one whose target this caller cannot reach, too):
    // a folder removal never takes it; deleting it does.
    if (!LinkPointsToFolder(m.native)) return Fail(ERROR_DIRECTORY);
    if (::unlinkat(pl.dir.Get(), pl.leaf.c_str(), 0) != 0) return FailErrno(errno);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  if (!S_ISDIR(st.mode)) return Fail(ERROR_DIRECTORY);
  EntryInfo e;
  // If the attributes cannot be read, the removal goes on and unlinkat decides.
  if (ReadEntryAt(pl.dir.Get(), pl.leaf, m.native, e) && (e.attributes & FILE_ATTRIBUTE_READONLY)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // No descriptor is passed for a folder, so only handles of this process are asked.
  const DWORD share_rc = CheckDeleteShare(st.dev, st.ino, -1);
  if (share_rc != ERROR_SUCCESS) return Fail(share_rc);
  if (::unlinkat(pl.dir.Get(), pl.leaf.c_str(), AT_REMOVEDIR) != 0) {
    const int err = errno;
    // POSIX allows either code for a folder that still has entries; both become the same Windows
    // error.
    return FailErrno(err == EEXIST ? ENOTEMPTY : err);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CreateDirectoryW(std::string_view name) {
  MappedName m;
  ParentAndLeaf pl;
  if (!MapAndOpenParent(name, m, pl)) return false;
  if (m.mapping_root) return Fail(ERROR_ALREADY_EXISTS);
  if (::mkdirat(pl.dir.Get(), pl.leaf.c_str(), 0777) != 0) {
    const int err = errno;
    // The parent was open a moment ago, so ENOENT here means that this folder has been removed
    // since.
    return FailErrno(err, err == ENOENT, ERROR_ALREADY_EXISTS);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

namespace {

// Copies the data of one open descriptor into another.
bool CopyData(int from, int to) {
  while (true) {
    // Null offsets use and advance the positions of both descriptors, so if the call stops being
    // possible midway, the plain loop below carries on from the same place. A return of 0 is the
    // end of the source.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // These codes say that this kernel or this pair of file systems cannot do the copy; others,
    // such as a full disk, are real failures.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;  // fall back to plain reads and writes
  }
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(from, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    ssize_t off = 0;
    // A short write must not lose the rest of the block, so the remainder is written before the
    // next read.
    while (off < n) {
      const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += w;
    }
  }
}

}  // namespace

bool MoveFileExW(std::string_view existing_name, std::string_view new_name, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  MappedName mo, mn;
  ParentAndLeaf po, pn;
  if (!MapAndOpenParent(existing_name, mo, po)) return false;
  if (!MapWindowsName(new_name, mn)) return false;
  if (mo.mapping_root || mn.mapping_root) return Fail(ERROR_ACCESS_DENIED);
  NativeStat so;
  // The source is checked before the target's folder is opened, so a missing source is reported
  // first when both are missing.
  if (!StatAt(po.dir.Get(), po.leaf, false, so)) return FailErrno(errno);
  if (!OpenParent(mn.native, pn)) return FailErrno(errno, true);
  // Moving a name onto itself succeeds without change, but only once the source is known to exist.
  if (mo.native == mn.native) {
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  NativeStat sn;
  // Does not follow a link, so a link at the target is itself what gets replaced.
  const bool target_exists = StatAt(pn.dir.Get(), pn.leaf, false, sn);
  if (target_exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    // Nothing replaces a folder, and a folder replaces nothing.
    if (S_ISDIR(sn.mode) || S_ISDIR(so.mode)) return Fail(ERROR_ACCESS_DENIED);
    // Replacing a file takes its name away just as deleting does, so its open handles must allow
    // deletion.
    const UniqueFd probe = ProbeDescriptor(pn, sn.mode);
    const DWORD rc = CheckDeleteShare(sn.dev, sn.ino, probe.Get());
    if (rc != ERROR_SUCCESS) return Fail(rc);
  }
  {
    // The source loses its old name, so its open handles must agree too, whether or not a target
    // exists.
    const UniqueFd probe = ProbeDescriptor(po, so.mode);
    const DWORD rc = CheckDeleteShare(so.dev, so.ino, probe.Get());
    if (rc != ERROR_SUCCESS) return Fail(rc);
  }
  int rc;
  if (target_exists) {
    if (sn.dev == so.dev && sn.ino == so.ino) {
      // Two names of one file: rename(2) would keep both; the old name goes.
      rc = ::unlinkat(po.dir.Get(), po.leaf.c_str(), 0);
    } else {
      rc = ::renameat(po.dir.Get(), po.leaf.c_str(), pn.dir.Get(), pn.leaf.c_str());
    }
  } else {
    // The kernel refuses with EEXIST if a target appears after the check above, so nothing is
    // overwritten unasked.
    rc = ::renameat2(po.dir.Get(), po.leaf.c_str(), pn.dir.Get(), pn.leaf.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: the target was checked above.
      rc = ::renameat(po.dir.Get(), po.leaf.c_str(), pn.dir.Get(), pn.leaf.c_str());
    }
  }
  if (rc != 0) {
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) {
      // A caller who allowed replacing is told that access is denied, since "already exists" would
      // make no sense to it.
      return Fail((flags & MOVEFILE_REPLACE_EXISTING) ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS);
    }
    if (err == EISDIR) return Fail(ERROR_ACCESS_DENIED);
    if (err == EXDEV) {
      // rename cannot cross file systems. A regular file is copied and its old name then deleted,
      // if the caller allows it; folders and links are not moved this way.
      if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(so.mode)) return Fail(ERROR_NOT_SAME_DEVICE);
      if (!CopyFileW(existing_name, new_name, !(flags & MOVEFILE_REPLACE_EXISTING))) return false;
      if (!DeleteFileW(existing_name)) {
        // Saved before the second delete, which sets a last error of its own.
        const DWORD code = GetLastError();
        DeleteFileW(new_name);  // one copy stays, never none and never two
        return Fail(code);
      }
      SetLastError(ERROR_SUCCESS);
      return true;
    }
    return FailErrno(err, err == ENOENT);
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // Makes the new name durable. The outcome is ignored because the move itself is already done.
    UniqueFd d(::open(ProcFdPath(pn.dir.Get()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.Valid()) ::fsync(d.Get());
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool MoveFileW(std::string_view existing_name, std::string_view new_name) {
  return MoveFileExW(existing_name, new_name, MOVEFILE_COPY_ALLOWED);
}

bool CopyFileW(std::string_view existing_name, std::string_view new_name, bool fail_if_exists) {
  // Sharing only for reading keeps writers out while the data is copied, so the copy is not a mix
  // of two states.
  FileHandle src = CreateFileW(existing_name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (!src) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(src, &info)) return false;
  const DWORD target_attrs = GetFileAttributesW(new_name);
  const bool existed = target_attrs != INVALID_FILE_ATTRIBUTES;
  if (existed) {
    // Settled before the target is opened, because opening it with CREATE_ALWAYS would already
    // empty it.
    if (fail_if_exists) return Fail(ERROR_FILE_EXISTS);
    if (target_attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
  }
  const DWORD stored = info.dwFileAttributes & kStoredAttributeBits;
  // Share mode 0 keeps other opens out until the copy is complete. The source's stored bits go in
  // as the new file's attributes, and CREATE_NEW still catches a target that appeared since the
  // check.
  FileHandle dst = CreateFileW(new_name, GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS,
                               stored);
  if (!dst) return false;
  // The target is closed first, since its share mode of 0 would make DeleteFileW refuse. Only a
  // file that this call created is deleted. The code arrives as an argument, so it is fixed before
  // these calls change the last error.
  auto undo = [&](DWORD code) {
    dst.Close();
    if (!existed) DeleteFileW(new_name);
    return Fail(code);
  };
  if (!CopyData(src.NativeDescriptor(), dst.NativeDescriptor())) return undo(WinErrorFromErrno(errno));
  // Set after the data, because each write would move the time again. The two nulls leave the
  // creation and last-access times as they are.
  if (!SetFileTime(dst, nullptr, nullptr, &info.ftLastWriteTime)) return undo(GetLastError());
  // Read-only is a matter of the mode and not of the stored bits, so it is carried over separately
  // once the contents are in place.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    struct stat st {};
    if (::fstat(dst.NativeDescriptor(), &st) == 0) {
      ::fchmod(dst.NativeDescriptor(), st.st_mode & 07777 & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ---- links and space ----

bool GetSymbolicLinkTarget(std::string_view name, std::string* target, bool* relative) {
  MappedName m;
  ParentAndLeaf pl;
  if (!MapAndOpenParent(name, m, pl)) return false;
  char buf[8192];
  const ssize_t n = ::readlinkat(pl.dir.Get(), pl.leaf.c_str(), buf, sizeof(buf) - 1);
  // readlinkat answers EINVAL when the entry exists but is no link.
  if (n < 0) return errno == EINVAL ? Fail(ERROR_NOT_A_REPARSE_POINT) : FailErrno(errno);
  return LinkTextToWindows(std::string_view(buf, static_cast<std::size_t>(n)), m.native, target,
                           relative, nullptr);
}

bool CreateSymbolicLinkW(std::string_view link_name, std::string_view target) {
  MappedName m;
  ParentAndLeaf pl;
  if (!MapAndOpenParent(link_name, m, pl)) return false;
  std::string native_target;
  // A drive such as C: or a leading double backslash makes the target absolute; it is mapped like
  // any other name. Everything else stays relative to the link's folder.
  const bool absolute = (target.size() >= 2 && target[1] == ':') || target.rfind("\\\\", 0) == 0;
  if (absolute) {
    MappedName t;
    if (!MapWindowsName(target, t)) return false;
    native_target = t.native;
  } else {
    // A target such as \x has neither a drive nor a relative start, and a slash would become a
    // native separator unnoticed, so both are refused.
    if (target.empty() || target.front() == '\\' || target.find('/') != std::string_view::npos) {
      return Fail(ERROR_INVALID_NAME);
    }
    std::size_t start = 0;
    // Splits at backslashes and joins with slashes, dropping empty parts: ..\a\\b becomes ../a/b.
    // The bound includes size(), so a trailing backslash ends the loop with one empty part.
    while (start <= target.size()) {
      const std::size_t pos = target.find('\\', start);
      const std::string_view c = target.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
      if (!c.empty()) {
        if (c != "." && c != ".." && !IsWindowsWritableComponent(c)) return Fail(ERROR_INVALID_NAME);
        if (!native_target.empty()) native_target += '/';
        native_target += c;
      }
      if (pos == std::string_view::npos) break;
      start = pos + 1;
    }
    if (native_target.empty()) return Fail(ERROR_INVALID_NAME);
  }
  // The kernel does not look at the target, so a link to something that does not exist yet can be
  // made.
  if (::symlinkat(native_target.c_str(), pl.dir.Get(), pl.leaf.c_str()) != 0) {
    return FailErrno(errno, false, ERROR_ALREADY_EXISTS);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetDiskFreeSpaceExW(std::string_view name, std::uint64_t* free_to_caller,
                         std::uint64_t* total_bytes, std::uint64_t* total_free) {
  MappedName m;
  if (!MapWindowsName(name, m)) return false;
  // Links are followed, so the figures are those of the file system that holds the target.
  UniqueFd fd(OpenNative(m.native, O_PATH, 0, true));
  if (!fd.Valid()) return FailErrno(errno, errno == ENOENT);
  struct statvfs vfs {};
  if (::fstatvfs(fd.Get(), &vfs) != 0) return FailErrno(errno);
  // The block counts are in units of f_frsize; f_bsize stands in when that is zero. With a unit of
  // 4096, 1000 blocks give 4,096,000 bytes.
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out blocks reserved for root, so this figure can be smaller than total_free.
  if (free_to_caller) *free_to_caller = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  if (total_bytes) *total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  if (total_free) *total_free = static_cast<std::uint64_t>(vfs.f_bfree) * unit;
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace twp::platform::win
