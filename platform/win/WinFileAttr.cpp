#include "platform/win/WinFileAttr.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/win/PathMapper.h"
#include "platform/win/StoredMetaCache.h"
#include "platform/win/WinError.h"
#include "platform/win/WinFileTime.h"
#include "platform/win/WinFilesInternal.h"

namespace twp::platform::win {

namespace {

bool NoWriteBit(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

template <typename T>
std::optional<T> ParseDecimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  T v{};
  const char* b = text->data();
  const char* e = b + text->size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

}  // namespace

DWORD StoredMaskFor(mode_t mode) {
  return S_ISDIR(mode) ? (kStoredAttributeBits | FILE_ATTRIBUTE_READONLY) : kStoredAttributeBits;
}

std::optional<DWORD> ParseStoredBits(const std::optional<std::string>& text) {
  return ParseDecimal<DWORD>(text);
}

std::optional<FILETIME> ParseCreationTime(const std::optional<std::string>& text) {
  auto v = ParseDecimal<std::uint64_t>(text);
  if (!v) return std::nullopt;
  return UInt64ToFileTime(*v);
}

DWORD ComposeAttributes(const NativeStat& st, std::optional<DWORD> stored, bool link_to_dir) {
  DWORD a = 0;
  if (S_ISLNK(st.mode)) {
    // As Windows shows its own links: a folder link is a directory, a file
    // link carries archive.
    a = FILE_ATTRIBUTE_REPARSE_POINT |
        (link_to_dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    return a;
  }
  if (S_ISDIR(st.mode)) {
    a = FILE_ATTRIBUTE_DIRECTORY;
    if (stored) a |= *stored & StoredMaskFor(st.mode);
    if (NoWriteBit(st.mode)) a |= FILE_ATTRIBUTE_READONLY;
  } else {
    a = stored ? (*stored & kStoredAttributeBits) : FILE_ATTRIBUTE_ARCHIVE;
    if (NoWriteBit(st.mode)) a |= FILE_ATTRIBUTE_READONLY;
    if (S_ISREG(st.mode) && st.blksize > 0 &&
        st.blocks * 512 + static_cast<std::int64_t>(st.blksize) <= st.size &&
        !(st.statx_attributes & STATX_ATTR_COMPRESSED)) {
      a |= FILE_ATTRIBUTE_SPARSE_FILE;  // at least one whole block is a hole
    }
  }
  if (st.statx_attributes & STATX_ATTR_COMPRESSED) a |= FILE_ATTRIBUTE_COMPRESSED;
  if (st.statx_attributes & STATX_ATTR_ENCRYPTED) a |= FILE_ATTRIBUTE_ENCRYPTED;
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

bool LinkPointsToFolder(const std::string& native) {
  UniqueFd fd(OpenNative(native, O_PATH, 0, true));
  if (!fd.Valid()) return false;
  struct stat st {};
  return ::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

void FillTimes(const NativeStat& st, const std::optional<FILETIME>& crtime, EntryInfo& out) {
  out.last_access = FileTimeFromTimespec(st.atime);
  out.last_write = FileTimeFromTimespec(st.mtime);
  if (crtime) {
    out.creation = *crtime;
  } else if (st.has_btime) {
    out.creation = FileTimeFromTimespec(st.btime);
  } else {
    out.creation = out.last_write;
  }
}

void FillCommon(EntryInfo& out, std::optional<DWORD> stored, bool link_to_dir,
                const std::optional<FILETIME>& crtime) {
  out.attributes = ComposeAttributes(out.st, stored, link_to_dir);
  out.size = S_ISREG(out.st.mode) ? out.st.size : 0;
  out.reparse_tag = S_ISLNK(out.st.mode) ? IO_REPARSE_TAG_SYMLINK : 0;
  FillTimes(out.st, crtime, out);
}

}  // namespace

namespace {

// Where the kernel keeps a POSIX access list.
constexpr const char* kXattrAccessList = "system.posix_acl_access";

// The stored attribute bits and creation time of the entry `leaf` of `dirfd`,
// whose statx gave `st`. Most entries carry neither attribute: one look at
// the name list spares two reads. Through the folder's descriptor, so the
// name is not resolved again.
StoredMeta ReadStoredMeta(int dirfd, const std::string& leaf, const NativeStat& st, StoredMetaCache* cache) {
  const StoredMetaKey key{st.dev, st.ino, st.ctime};
  struct timespec read_start {};
  if (cache != nullptr) {
    if (std::optional<StoredMeta> kept = cache->Find(key)) return *kept;
    ::clock_gettime(CLOCK_REALTIME, &read_start);
  }
  StoredMeta meta;
  const std::optional<std::string> names = ListXattrAt(dirfd, leaf);
  // Kept only when every read answered: a failed one says nothing of the file.
  bool certain = names.has_value();
  if (MayHoldXattr(names, kXattrAttributes)) {
    const std::optional<std::string> text = GetXattrAt(dirfd, leaf, kXattrAttributes);
    certain = certain && text.has_value();
    meta.stored = ParseStoredBits(text);
  }
  if (MayHoldXattr(names, kXattrCreationTime)) {
    const std::optional<std::string> text = GetXattrAt(dirfd, leaf, kXattrCreationTime);
    certain = certain && text.has_value();
    meta.crtime = ParseCreationTime(text);
  }
  // The cache serves every identity the service takes on: it keeps only
  // what any of them that can see the entry could read for itself, that is
  // values of a file its owner, its group and everyone else may read, without
  // an access list that could shut someone out.
  constexpr mode_t kReadByAll = S_IRUSR | S_IRGRP | S_IROTH;
  const bool everyone_reads = (st.mode & kReadByAll) == kReadByAll && !MayHoldXattr(names, kXattrAccessList);
  if (cache != nullptr && certain && everyone_reads) cache->Remember(key, meta, read_start);
  return meta;
}

}  // namespace

bool ReadEntryAt(int dirfd, const std::string& leaf, const std::string& native, EntryInfo& out,
                 StoredMetaCache* cache) {
  out = EntryInfo{};
  if (!StatAt(dirfd, leaf, false, out.st)) return false;
  StoredMeta meta;
  bool link_to_dir = false;
  if (S_ISLNK(out.st.mode)) {
    link_to_dir = LinkPointsToFolder(native);
  } else if (S_ISREG(out.st.mode) || S_ISDIR(out.st.mode)) {
    meta = ReadStoredMeta(dirfd, leaf, out.st, cache);
  }
  FillCommon(out, meta.stored, link_to_dir, meta.crtime);
  return true;
}

StoredMetaCache* StoredMetaCacheFor(int dirfd) {
  struct statfs fs {};
  if (::fstatfs(dirfd, &fs) != 0) return nullptr;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return &StoredMetaCache::Process();
    default:
      return nullptr;
  }
}

bool ReadEntryFd(int fd, EntryInfo& out) {
  out = EntryInfo{};
  if (!StatAt(fd, std::string(), false, out.st)) return false;
  std::optional<DWORD> stored;
  std::optional<FILETIME> crtime;
  bool link_to_dir = false;
  if (S_ISLNK(out.st.mode)) {
    // The link's own path, so its target is looked up beneath the sandbox.
    char self[4096];
    const ssize_t n = ::readlink(ProcFdPath(fd).c_str(), self, sizeof(self) - 1);
    if (n > 0 && self[0] == '/') link_to_dir = LinkPointsToFolder(std::string(self, static_cast<std::size_t>(n)));
  } else if (S_ISREG(out.st.mode) || S_ISDIR(out.st.mode)) {
    stored = ParseStoredBits(GetXattrFd(fd, kXattrAttributes));
    crtime = ParseCreationTime(GetXattrFd(fd, kXattrCreationTime));
  }
  FillCommon(out, stored, link_to_dir, crtime);
  return true;
}

bool WriteStoredBits(const std::string& path, DWORD stored, bool follow) {
  return SetXattr(path, kXattrAttributes, std::to_string(stored), follow);
}

bool MapAndOpenParent(std::string_view name, MappedName& m, ParentAndLeaf& pl) {
  if (!MapWindowsName(name, m)) return false;
  if (!OpenParent(m.native, pl)) {
    const int err = errno;
    SetLastError(WinErrorFromResolve(err, true));
    return false;
  }
  return true;
}

// ---- the public calls ----

namespace {

// Reads the entry a Windows name stands for (a link itself, not its target);
// false with the last error set.
bool ReadNamedEntry(std::string_view name, EntryInfo& e) {
  MappedName m;
  ParentAndLeaf pl;
  if (!MapAndOpenParent(name, m, pl)) return false;
  if (!ReadEntryAt(pl.dir.Get(), pl.leaf, m.native, e)) {
    SetLastError(WinErrorFromResolve(errno));
    return false;
  }
  return true;
}

}  // namespace

DWORD GetFileAttributesW(std::string_view name) {
  EntryInfo e;
  if (!ReadNamedEntry(name, e)) return INVALID_FILE_ATTRIBUTES;
  SetLastError(ERROR_SUCCESS);
  return e.attributes;
}

bool GetFileAttributesExW(std::string_view name, WIN32_FILE_ATTRIBUTE_DATA* data) {
  EntryInfo e;
  if (!ReadNamedEntry(name, e)) return false;
  if (data) {
    data->dwFileAttributes = e.attributes;
    data->ftCreationTime = e.creation;
    data->ftLastAccessTime = e.last_access;
    data->ftLastWriteTime = e.last_write;
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(e.size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFF);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetFileAttributesW(std::string_view name, DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  MappedName m;
  ParentAndLeaf pl;
  if (!MapAndOpenParent(name, m, pl)) return false;
  // Pin the inode: every change below goes to this descriptor, so a name
  // swapped meanwhile (for a link, say) is never changed instead.
  UniqueFd fd(::openat(pl.dir.Get(), pl.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    SetLastError(WinErrorFromResolve(errno));
    return false;
  }
  EntryInfo e;
  if (!ReadEntryFd(fd.Get(), e)) {
    SetLastError(WinErrorFromResolve(errno));
    return false;
  }
  const mode_t mode = e.st.mode;
  const bool is_dir = S_ISDIR(mode);
  const DWORD mask = StoredMaskFor(mode);
  const DWORD current_stored = e.attributes & mask;
  const DWORD wanted_stored = attributes & mask;
  const bool want_ro = (attributes & FILE_ATTRIBUTE_READONLY) != 0;

  if (S_ISLNK(mode)) {
    // A link has no place for stored bits or a write bit of its own.
    if ((e.attributes & kStoredAttributeBits) == (attributes & kStoredAttributeBits) && !want_ro) {
      SetLastError(ERROR_SUCCESS);
      return true;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }

  const std::string path = ProcFdPath(fd.Get());
  // The write bit carries read-only for files; folders keep it as a stored bit
  // (a folder's write bit decides who may create entries in it).
  mode_t new_mode = mode & 07777;
  if (!is_dir) {
    new_mode = want_ro ? (new_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                       : (NoWriteBit(mode) ? (new_mode | S_IWUSR) : new_mode);
  } else if (!want_ro && NoWriteBit(mode)) {
    new_mode |= S_IWUSR;  // clearing read-only on a folder nobody could write
  }
  const bool mode_changes = new_mode != (mode & 07777);
  const bool stored_changes = wanted_stored != current_stored;

  auto chmod_now = [&]() -> bool {
    if (::chmod(path.c_str(), new_mode) != 0) {
      SetLastError(WinErrorFromErrno(errno));
      return false;
    }
    return true;
  };
  // Making a file writable goes first, so the attribute write is allowed;
  // making it read-only goes last.
  const bool chmod_first = mode_changes && !NoWriteBit(new_mode);
  if (chmod_first && !chmod_now()) return false;
  if (stored_changes && !WriteStoredBits(path, wanted_stored, true)) {
    const int err = errno;
    if (chmod_first) ::chmod(path.c_str(), mode & 07777);
    SetLastError(err == ENOTSUP ? ERROR_NOT_SUPPORTED : WinErrorFromErrno(err));
    return false;
  }
  if (mode_changes && !chmod_first && !chmod_now()) return false;
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace twp::platform::win
