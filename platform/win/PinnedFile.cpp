#include "platform/win/PinnedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/win/NativeFs.h"

namespace twp::platform::win {

namespace {

enum class TWalk { kFound, kMissing, kReplaced, kFailed };

// Opens the folder that holds the absolute `path` by walking from the root,
// one folder at a time, never following a link; `leaf` is the last
// component. A link or a non-folder where a folder stood is kReplaced, a
// missing folder kMissing, anything else kFailed with `error` set.
TWalk OpenFolderOf(const std::string& path, UniqueFd& dir, std::string& leaf, int& error) {
  if (path.size() < 2 || path.front() != '/') return TWalk::kReplaced;
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.Valid()) {
    error = errno;
    return TWalk::kFailed;
  }
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string component =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The kernel reports canonical paths: anything else was never pinned.
    if (component.empty() || component == "." || component == "..") return TWalk::kReplaced;
    if (slash == std::string::npos) {
      dir = std::move(current);
      leaf = component;
      return TWalk::kFound;
    }
    // O_NOFOLLOW with O_DIRECTORY refuses a link (ENOTDIR or ELOOP) instead
    // of going where it leads.
    const int next = ::openat(current.Get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      error = errno;
      if (error == ENOENT) return TWalk::kMissing;
      if (error == ENOTDIR || error == ELOOP) return TWalk::kReplaced;
      return TWalk::kFailed;
    }
    current.Reset(next);
    start = slash + 1;
  }
}

// The file system's handle of the entry `leaf` of the folder `dir`, not
// followed when it is a link (its type and bytes); empty where the file
// system gives none.
std::string HandleOf(int dir, const std::string& leaf) {
  std::vector<char> buffer(sizeof(struct file_handle) + MAX_HANDLE_SZ);
  auto* handle = reinterpret_cast<struct file_handle*>(buffer.data());
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(dir, leaf.c_str(), handle, &mount_id, 0) != 0) return {};
  std::string bytes(reinterpret_cast<const char*>(&handle->handle_type), sizeof handle->handle_type);
  bytes.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
  return bytes;
}

bool SameFile(const NativeStat& st, const std::string& handle, const TPinnedFile& file) {
  if (!S_ISREG(st.mode) || st.dev != file.dev || st.ino != file.ino || handle != file.handle) return false;
  if (st.has_btime != file.has_btime) return false;
  return !st.has_btime || (st.btime.tv_sec == file.btime_sec && st.btime.tv_nsec == file.btime_nsec);
}

}  // namespace

bool PinOpenFile(int fd, TPinnedFile& out) {
  NativeStat opened;
  if (!StatAt(fd, std::string(), false, opened)) return false;
  if (!S_ISREG(opened.mode)) {
    errno = EINVAL;
    return false;
  }
  TPinnedFile pinned;
  pinned.path = NativePathOf(fd);
  if (pinned.path.empty()) {
    errno = ENOENT;
    return false;
  }
  pinned.dev = opened.dev;
  pinned.ino = opened.ino;
  pinned.has_btime = opened.has_btime;
  pinned.btime_sec = opened.btime.tv_sec;
  pinned.btime_nsec = opened.btime.tv_nsec;
  // The path must lead to this very file through folders alone, or a later
  // removal could never reach it.
  UniqueFd dir;
  std::string leaf;
  int error = 0;
  if (OpenFolderOf(pinned.path, dir, leaf, error) != TWalk::kFound) {
    errno = error != 0 ? error : ENOENT;
    return false;
  }
  NativeStat found;
  if (!StatAt(dir.Get(), leaf, false, found)) return false;
  pinned.handle = HandleOf(dir.Get(), leaf);
  if (!SameFile(found, pinned.handle, pinned)) {
    errno = ESTALE;
    return false;
  }
  out = std::move(pinned);
  return true;
}

TPinnedRemoval RemovePinnedFile(const TPinnedFile& file, int& error) {
  error = 0;
  UniqueFd dir;
  std::string leaf;
  switch (OpenFolderOf(file.path, dir, leaf, error)) {
    case TWalk::kFound: break;
    case TWalk::kMissing: return TPinnedRemoval::kMissing;
    case TWalk::kReplaced: return TPinnedRemoval::kReplaced;
    case TWalk::kFailed: return TPinnedRemoval::kFailed;
  }
  NativeStat found;
  if (!StatAt(dir.Get(), leaf, false, found)) {
    error = errno;
    return error == ENOENT ? TPinnedRemoval::kMissing : TPinnedRemoval::kFailed;
  }
  if (!SameFile(found, HandleOf(dir.Get(), leaf), file)) return TPinnedRemoval::kReplaced;
  // The folder is held open, so the entry looked at and the entry deleted
  // are in the same folder; only someone who may write that folder could
  // put another file there in between.
  if (::unlinkat(dir.Get(), leaf.c_str(), 0) != 0) {
    error = errno;
    return error == ENOENT ? TPinnedRemoval::kMissing : TPinnedRemoval::kFailed;
  }
  return TPinnedRemoval::kRemoved;
}

}  // namespace twp::platform::win
