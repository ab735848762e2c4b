// What the Windows file calls share among their sources (internal to
// platform/win): the open-file record behind a FileHandle, the share-mode
// registry, and the reading of one entry's attributes and times.
//
// Thread safety: the share registry is internally locked; everything else works
// on values owned by the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/NativeFs.h"
#include "platform/win/WinFileTypes.h"
#include "platform/win/WinTypes.h"

namespace twp::platform::win {

class StoredMetaCache;

struct MappedName;

// ---- names ----

// Maps a Windows name and opens its folder; false with the last error set.
bool MapAndOpenParent(std::string_view name, MappedName& m, ParentAndLeaf& pl);

// ---- share modes ----

// The data accesses that take part in share-mode checks.
struct ShareAccess {
  bool read = false;    // FILE_READ_DATA / FILE_EXECUTE
  bool write = false;   // FILE_WRITE_DATA / FILE_APPEND_DATA
  bool del = false;     // DELETE
  bool Any() const { return read || write || del; }
};
ShareAccess ShareAccessFromDesired(DWORD desired_access);

// Claims (device, inode) for an open with `access` and `share_mode`. Answers
// 0 and a claim id (0 when the open takes no part: no data access), or 32
// when an open of this process or, through open-file-description locks on
// `lock_fd` (-1: none), of another process forbids it. On success the locks
// that tell other processes about this open are set on `lock_fd`.
DWORD AcquireShare(std::uint64_t dev, std::uint64_t ino, const ShareAccess& access,
                   DWORD share_mode, int lock_fd, std::uint64_t* claim_id);
void ReleaseShare(std::uint64_t claim_id);
// 32 when an open of this process, or (through `probe_fd`, a readable
// descriptor of the same file, or -1) of another process, was made without
// FILE_SHARE_DELETE; else 0. Deleting and renaming ask this.
DWORD CheckDeleteShare(std::uint64_t dev, std::uint64_t ino, int probe_fd);
// 32 when an open of this process forbids writing (or, through `probe_fd`,
// one of another process); else 0.
DWORD CheckWriteShare(std::uint64_t dev, std::uint64_t ino, int probe_fd);

// Test seam: forgets every claim of this process, so the child of a fork()
// stands where a separately started process would (only the locks remain).
void ForgetShareClaimsForTesting();

// ---- the open file behind a FileHandle ----

struct OpenFile {
  UniqueFd fd;             // data descriptor, or O_PATH when `data` is false
  UniqueFd lock_fd;        // extra readable descriptor for share locks, when fd is write-only
  bool data = false;
  bool readable = false;
  bool writable = false;
  bool is_dir = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t claim = 0;  // share registry claim, 0 = none
  // FILE_FLAG_DELETE_ON_CLOSE: the folder and name to remove on close (only
  // while the name still holds this inode). Invalid dir = nothing to delete.
  UniqueFd delete_dir;
  std::string delete_leaf;
  ~OpenFile();
};

// ---- one entry's metadata ----

struct EntryInfo {
  NativeStat st;
  DWORD attributes = 0;
  FILETIME creation;
  FILETIME last_access;
  FILETIME last_write;
  std::int64_t size = 0;   // 0 for folders and links, as Windows reports them
  DWORD reparse_tag = 0;   // IO_REPARSE_TAG_SYMLINK for links
};

// The stored-bit mask of a file or a folder (folders also keep read-only).
DWORD StoredMaskFor(mode_t mode);

// The attribute word from the inode, the stored bits (nullopt: no xattr) and,
// for a link, whether it points to a folder.
DWORD ComposeAttributes(const NativeStat& st, std::optional<DWORD> stored, bool link_to_dir);

// Parses the stored-bits text; nullopt when absent or malformed.
std::optional<DWORD> ParseStoredBits(const std::optional<std::string>& text);
// Parses the creation-time text (FILETIME as a decimal number).
std::optional<FILETIME> ParseCreationTime(const std::optional<std::string>& text);

// Reads the entry `leaf` of the open folder `dirfd` without following it;
// `native` is its full native path (used to look through a link beneath the
// sandbox). With `cache`, the stored attribute bits and creation time come
// from it while the inode is unchanged, and are kept there once read. False
// with errno set.
bool ReadEntryAt(int dirfd, const std::string& leaf, const std::string& native, EntryInfo& out,
                 StoredMetaCache* cache = nullptr);
// The cache a search of the open folder `dirfd` may use: the process's own
// where the file system moves an inode's change time whenever an extended
// attribute is written (checked for the local file systems known to), else
// null.
StoredMetaCache* StoredMetaCacheFor(int dirfd);
// Reads the entry behind an open descriptor (O_PATH or data).
bool ReadEntryFd(int fd, EntryInfo& out);

// Whether the link `native` points to a folder (resolved beneath the sandbox;
// false for a dangling link or one that leaves the sandbox).
bool LinkPointsToFolder(const std::string& native);

// The Windows form of the link text `text` read from the link at
// `link_native`: `target` and `relative` as GetSymbolicLinkTarget gives them,
// and, when `absolute` is given, the absolute Windows name of the target.
// False with 4392 when a form cannot be written.
bool LinkTextToWindows(std::string_view text, const std::string& link_native, std::string* target,
                       bool* relative, std::string* absolute);

// Writes the stored bits of the entry behind a path (`follow` as for SetXattr);
// false with errno set.
bool WriteStoredBits(const std::string& path, DWORD stored, bool follow);

}  // namespace twp::platform::win
