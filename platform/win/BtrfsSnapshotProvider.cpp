#include "platform/win/BtrfsSnapshotProvider.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/win/PathMapper.h"

namespace twp::platform::win {

namespace {

// The inode number of the top folder of every btrfs subvolume.
constexpr ino_t kSubvolumeTopInode = 256;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The code of the shadow-copy call that an errno of the snapshot ioctl stands for.
int CodeFromErrno(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
    case EROFS:
      return 1;  // access denied
    case ENOSPC:
    case EDQUOT:
      return 6;  // insufficient storage
    case EBUSY:
    case EAGAIN:
    case ETXTBSY:
      return 7;  // volume in use: tried again
    case ENOTTY:
    case EOPNOTSUPP:
      return 4;  // not supported
    default:
      return 12;  // provider failure
  }
}

// Opens (making it when missing, with `make`) the snapshot folder in the
// subvolume top; refuses one that is a link, not ours, or writable by others.
int OpenSnapshotFolder(const std::string& top, bool make = true) {
  const std::string folder = top + "/" + TBtrfsSnapshotProvider::kSnapshotFolderName;
  if (make && ::mkdir(folder.c_str(), 0711) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The top of the btrfs subvolume that holds the drive `volume` ("C:\"), with
// the drive folder's path inside it ("" for the top itself); 0, or the code
// Create answers.
int FindSubvolumeTop(const std::string& volume, std::string& top, std::string& relative) {
  // Only drive roots have snapshots; shares are not ours to copy.
  if (volume.size() != 3 || volume[1] != ':' || volume[2] != '\\') return 4;
  const std::string drive_folder = DriveRootFolder(volume[0]);
  if (drive_folder.empty()) return 3;
  const std::string real = RealPath(drive_folder);
  if (real.empty()) return 3;
  if (!TBtrfsSnapshotProvider::IsOnBtrfs(real)) return 4;

  // The subvolume top: the nearest folder upwards with the top inode number
  // on the same device (every subvolume is a device of its own).
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return 3;
  const dev_t dev = st.st_dev;
  top = real;
  while (st.st_ino != kSubvolumeTopInode) {
    if (top == "/") return 4;
    top = ParentOf(top);
    if (::stat(top.c_str(), &st) != 0 || st.st_dev != dev) return 4;
  }
  relative = real.size() > top.size() ? real.substr(top == "/" ? 0 : top.size()) : std::string();
  return 0;
}

// The process that made the snapshot `name` ("copy-<pid>-<ms>-<n>"); 0 when
// the name is not one this provider gives.
pid_t MakerOf(const std::string& name) {
  static constexpr std::string_view kPrefix = "copy-";
  if (name.rfind(kPrefix, 0) != 0) return 0;
  std::size_t pos = kPrefix.size();
  long long pid = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0 && (pos >= name.size() || name[pos++] != '-')) return 0;
    const std::size_t begin = pos;
    while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9' && pos - begin < 19) {
      if (part == 0) pid = pid * 10 + (name[pos] - '0');
      ++pos;
    }
    if (pos == begin) return 0;
  }
  if (pos != name.size() || pid <= 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

// True while the process `pid` runs: another instance of the service may
// still use the snapshots it made.
bool Runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool TBtrfsSnapshotProvider::IsOnBtrfs(const std::string& native_folder) {
  struct statfs fs{};
  return ::statfs(native_folder.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC;
}

int TBtrfsSnapshotProvider::Create(const std::string& volume, std::string& id) {
  id.clear();
  std::string top;
  std::string relative;
  if (const int code = FindSubvolumeTop(volume, top, relative); code != 0) return code;

  Fd source(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source.ok()) return CodeFromErrno(errno);
  Fd folder(OpenSnapshotFolder(top));
  if (!folder.ok()) return CodeFromErrno(errno);

  std::string name;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    name = "copy-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" + std::to_string(++next_);
  }
  btrfs_ioctl_vol_args_v2 args{};
  args.fd = source.get();
  args.flags = BTRFS_SUBVOL_RDONLY;
  std::strncpy(args.name, name.c_str(), BTRFS_SUBVOL_NAME_MAX);
  if (::ioctl(folder.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) return CodeFromErrno(errno);

  id = top + (top == "/" ? "" : "/") + kSnapshotFolderName + "/" + name;
  std::lock_guard<std::mutex> guard(mutex_);
  relative_[id] = relative;
  return 0;
}

std::string TBtrfsSnapshotProvider::SnapshotFolder(const std::string& id) {
  std::string relative;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = relative_.find(id);
    if (it == relative_.end()) return std::string();
    relative = it->second;
  }
  struct stat st{};
  if (::lstat(id.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return id + relative;
}

void TBtrfsSnapshotProvider::Delete(const std::string& id) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (relative_.erase(id) == 0) throw rtl::Exception("Unknown snapshot " + id);
  }
  const std::size_t slash = id.find_last_of('/');
  Fd folder(::open(id.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) throw rtl::Exception("Cannot open " + id.substr(0, slash) + ": " + std::strerror(errno));
  btrfs_ioctl_vol_args args{};
  std::strncpy(args.name, id.c_str() + slash + 1, BTRFS_PATH_NAME_MAX);
  if (::ioctl(folder.get(), BTRFS_IOC_SNAP_DESTROY, &args) != 0) {
    throw rtl::Exception("Cannot delete snapshot " + id + ": " + std::strerror(errno));
  }
}

std::vector<TSnapshotProvider::TLeftover> TBtrfsSnapshotProvider::DeleteLeftovers(const std::string& volume) {
  std::vector<TLeftover> found;
  std::string top;
  std::string relative;
  if (FindSubvolumeTop(volume, top, relative) != 0) return found;
  // Only the service's own folder (not a link, its owner's, nobody else's to
  // write), a plain folder of the subvolume's top.
  Fd folder(OpenSnapshotFolder(top, /*make=*/false));
  struct stat top_st{};
  struct stat folder_st{};
  if (!folder.ok() || ::stat(top.c_str(), &top_st) != 0 || ::fstat(folder.get(), &folder_st) != 0 ||
      folder_st.st_dev != top_st.st_dev)
    return found;
  const std::string path = top + (top == "/" ? "" : "/") + kSnapshotFolderName + "/";
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::dup(folder.get()))) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      const pid_t maker = MakerOf(name);
      // A running instance's snapshots are its own to delete; this process
      // made none it does not hold.
      if (maker != 0 && (maker == ::getpid() || !Runs(maker))) names.push_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    const std::string id = path + name;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (relative_.count(id) != 0) continue;
    }
    // A read-only subvolume of its own, as Create makes them: never a link,
    // a plain folder or a writable subvolume that someone put there.
    struct stat st{};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_ino != kSubvolumeTopInode || st.st_dev == folder_st.st_dev)
      continue;
    {
      Fd snapshot(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      std::uint64_t flags = 0;
      if (!snapshot.ok() || ::ioctl(snapshot.get(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0 ||
          (flags & BTRFS_SUBVOL_RDONLY) == 0)
        continue;
    }
    // The name is looked up in the folder itself: nothing outside it.
    btrfs_ioctl_vol_args args{};
    std::strncpy(args.name, name.c_str(), BTRFS_PATH_NAME_MAX);
    const bool deleted = ::ioctl(folder.get(), BTRFS_IOC_SNAP_DESTROY, &args) == 0;
    found.push_back({id, deleted ? std::string() : std::string(std::strerror(errno))});
  }
  return found;
}

}  // namespace twp::platform::win
