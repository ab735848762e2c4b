// A file pinned by where it lies and which inode it is. The service pins a
// file it has just made so that a later clean-up deletes that same file and
// nothing else: not a file that has since been put at its name, and not a
// file that a link, put in place of a folder on its path, leads to.
//
// Thread safety: TPinnedFile is a value. The functions may be called from any
// thread; they act with the calling thread's file-system identity, so a
// removal has exactly the rights of whoever the thread runs as.
#pragma once

#include <cstdint>
#include <string>

namespace twp::platform::win {

// Which file: a device and an inode number and, since a file system may give
// a freed inode number to the next file made, the file handle the file
// system gives the inode (which tells such files apart) and the inode's birth
// time, where the file system has them.
struct TPinnedFile {
  std::string path;    // absolute native path, free of links when pinned
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::string handle;  // the file system's handle of the inode; empty: none
  bool has_btime = false;
  std::int64_t btime_sec = 0;
  std::int64_t btime_nsec = 0;
};

// Pins the regular file open as `fd`: the path the kernel knows it by and its
// inode. False (errno set) when that path does not lead to the file through
// folders alone (it was renamed, deleted or reached through a link
// meanwhile): such a file is not pinned.
bool PinOpenFile(int fd, TPinnedFile& out);

enum class TPinnedRemoval {
  kRemoved,   // the pinned file was deleted
  kMissing,   // nothing is at its place any more (renamed or deleted)
  kReplaced,  // a link stands on the path, or another entry at its place: left alone
  kFailed,    // the file is there but could not be deleted (errno in `error`): left alone
};

// Deletes the pinned file when its path still leads to it: every folder from
// the root down is opened without following a link, and the entry is deleted
// only when it is the pinned file itself. `error` is the errno of kFailed.
TPinnedRemoval RemovePinnedFile(const TPinnedFile& file, int& error);

}  // namespace twp::platform::win
