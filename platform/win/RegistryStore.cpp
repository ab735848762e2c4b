/*
 * Keeps a tree of registry keys in memory in step with a script file on disk, one file for each
 * root. Read, Write, Status, ChangeStamp and LastWriteTime take the store's mutex and bring the
 * tree up to date; Look compares the file with the mark of the one read last and parses it again
 * only when they differ. Write also holds a lock file against other processes, lets the caller
 * change the tree, and has Persist replace the file whole. FolderWatch spares readers the look
 * while nothing in the watched folders has changed.
 */
#include "platform/win/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/win/Identity.h"
#include "platform/win/NativeFs.h"
#include "platform/win/RegScript.h"
#include "platform/win/StateFolder.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinFileTime.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

constexpr off_t kMaxStoreSize = 64 << 20;  // far above any real configuration

std::mutex g_log_mutex;
TRegistryLogCallback& LogSink() {
  static TRegistryLogCallback sink;
  return sink;
}

// The callback runs with g_log_mutex held, and often with a store's mutex_ too. It must not log
// here, replace the callback or use that store, or the thread locks itself out.
void Log(const std::string& text, bool warning = false) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (LogSink()) {
    LogSink()(text, warning);
  } else {
    std::fprintf(stderr, "TidewellPerch registry: %s\n", text.c_str());
  }
}


// The watch on the stores' folders: one inotify instance for the process (a
// user may hold only a few), shared by every store. Any event in any watched
// folder moves the epoch on; a store whose look began at the epoch still in
// force, with no event waiting, sees the same files it looked at.
//
// The epoch moves twice per drain, before and after the events are taken, so
// a check that overlaps a drain never finds the epoch it began with unchanged.
class FolderWatch {
 public:
  static FolderWatch& Get() {
    static FolderWatch watch;
    return watch;
  }

  // The epoch to record before a look.
  std::uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }

  // Watches `folder` (again: a watch ends when its folder is removed or
  // moved). False when it cannot be watched; the caller then looks every time.
  bool Add(const std::string& folder) {
    // Everything that can change what a look finds: the file written,
    // replaced, created, removed or its modes or owner changed, and the folder
    // itself changed, moved or removed. Plain reads are not watched.
    constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;
    return fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), kEvents) >= 0;
  }

  // True when nothing happened in any watched folder since `since` was taken.
  bool Quiet(std::uint64_t since) {
    // An odd epoch was taken in the middle of a drain and proves nothing, so it never counts as
    // quiet.
    if (fd_ < 0 || (since & 1) != 0 || Epoch() != since) return false;
    int waiting = 0;
    // FIONREAD gives the number of bytes waiting without taking them. Events that wait are drained
    // at once, which moves the epoch for the other stores as well.
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting > 0) {
      Drain();
      return false;
    }
    // Read again: another thread may have drained the events between the first comparison and the
    // count, which would then be zero.
    return Epoch() == since;
  }

 private:
  FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Drain() {
    // One drain at a time keeps the epoch's parity true: odd while events are being taken, even
    // otherwise.
    std::lock_guard<std::mutex> lock(drain_mutex_);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    alignas(inotify_event) char events[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    // The instance is non-blocking, so read fails once the queue is empty and ends the loop. What
    // the events say does not matter, only that there were some.
    while (::read(fd_, events, sizeof events) > 0) {
    }
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }

  const int fd_;  // -1 when no instance could be made: no store is watched
  std::atomic<std::uint64_t> epoch_{0};
  std::mutex drain_mutex_;
};

bool NameLess(const std::string& a, std::string_view b) {
  const int c = CompareTextNoCase(a, b);
  return c < 0 || (c == 0 && a < b);
}

std::int64_t Nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::string ErrnoText(int err) { return std::strerror(err); }

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a key before its subkeys. A key without values still gets its line, or it would be lost
// on reading back; only the root, which is there in any case, is left out when it has no values.
void SerializeKey(const RegKeyNode& key, const std::string& root_name, const std::string& path, std::string& out) {
  if (!path.empty() || !key.values.empty()) {
    out += "\n[" + root_name + (path.empty() ? "" : "\\" + path) + "]\n";
    for (const RegValue& v : key.values)
      for (const std::string& line : regscript::FormatValue(v.name, v.type, v.data, /*exact=*/true)) out += line + "\n";
  }
  for (const auto& sub : key.subkeys) SerializeKey(*sub, root_name, path.empty() ? sub->name : path + "\\" + sub->name, out);
}

// Parses a store file; on failure answers the reason.
std::string ParseStore(std::string_view text, const std::string& root_name, RegKeyNode& root) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!IsValidUtf8(text)) return "the file is not valid UTF-8";
  std::string error;
  RegKeyNode* current = nullptr;
  const bool versioned = regscript::ScanScript(regscript::SplitLines(text), [&](const regscript::ScriptEntry& e) {
    // The scan cannot be stopped from here, so the entries after the first error are passed over
    // and that error is the one reported.
    if (!error.empty()) return;
    const std::string at = "line " + std::to_string(e.line) + ": ";
    switch (e.kind) {
      case regscript::ScriptEntry::kKey: {
        if (!SameTextNoCase(e.root_name, root_name)) {
          error = at + "a key outside " + root_name;
          return;
        }
        // Each key line is walked from the root, and missing parents are made on the way:
        // Software\A gives Software, then A under it. A bare root line leaves current at the root.
        current = &root;
        std::size_t pos = 0;
        while (pos < e.path.size()) {
          std::size_t slash = e.path.find('\\', pos);
          if (slash == std::string::npos) slash = e.path.size();
          if (slash == pos) {
            error = at + "an empty key name";
            return;
          }
          current = &current->EnsureSubkey(std::string_view(e.path).substr(pos, slash - pos));
          pos = slash + 1;
        }
        return;
      }
      case regscript::ScriptEntry::kValue:
        if (current == nullptr) {
          error = at + "a value before any key";
          return;
        }
        current->SetValue(e.value.name, e.value.type, e.value.data);
        return;
      case regscript::ScriptEntry::kBad:
        error = at + "a line that is neither a key nor a value";
        return;
    }
  });
  if (!versioned) return "the version line is missing";
  return error;
}

}  // namespace

// --- RegKeyNode ---

RegKeyNode* RegKeyNode::FindSubkey(std::string_view key_name) {
  return const_cast<RegKeyNode*>(static_cast<const RegKeyNode*>(this)->FindSubkey(key_name));
}

const RegKeyNode* RegKeyNode::FindSubkey(std::string_view key_name) const {
  // A binary search, so subkeys must stay sorted by name. The lower bound is only the first name
  // not less than the one sought, hence the check that it is the same.
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), key_name, [](const auto& node, std::string_view n) {
    return CompareTextNoCase(node->name, n) < 0;
  });
  return it != subkeys.end() && SameTextNoCase((*it)->name, key_name) ? it->get() : nullptr;
}

RegKeyNode& RegKeyNode::EnsureSubkey(std::string_view key_name) {
  if (RegKeyNode* found = FindSubkey(key_name)) return *found;
  auto node = std::make_unique<RegKeyNode>();
  node->name = std::string(key_name);
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), key_name,
                             [](const auto& n, std::string_view k) { return NameLess(n->name, k); });
  // Inserting at the lower bound keeps the order FindSubkey relies on. The node has its own
  // allocation, so references to it stay good when the list grows.
  return **subkeys.insert(it, std::move(node));
}

bool RegKeyNode::RemoveSubkey(std::string_view key_name) {
  for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
    if (SameTextNoCase((*it)->name, key_name)) {
      // The node owns its subkeys, so the whole branch goes with it.
      subkeys.erase(it);
      return true;
    }
  }
  return false;
}

RegValue* RegKeyNode::FindValue(std::string_view value_name) {
  return const_cast<RegValue*>(static_cast<const RegKeyNode*>(this)->FindValue(value_name));
}

const RegValue* RegKeyNode::FindValue(std::string_view value_name) const {
  for (const RegValue& v : values)
    if (SameTextNoCase(v.name, value_name)) return &v;
  return nullptr;
}

void RegKeyNode::SetValue(std::string_view value_name, DWORD type, std::vector<std::uint8_t> data) {
  // An existing value keeps its place and the spelling of its name; only type and data change. A
  // new one goes last, so values stay in the order they were first set.
  if (RegValue* v = FindValue(value_name)) {
    v->type = type;
    v->data = std::move(data);
    return;
  }
  values.push_back(RegValue{std::string(value_name), type, std::move(data)});
}

bool RegKeyNode::RemoveValue(std::string_view value_name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (SameTextNoCase(it->name, value_name)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

// --- RegistryStore ---

void SetRegistryLogCallback(TRegistryLogCallback callback) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  LogSink() = std::move(callback);
}

void LogRegistryProblem(const std::string& text, bool warning) { Log(text, warning); }

RegistryStore::RegistryStore(std::string folder, std::string root_name)
    : folder_(std::move(folder)),
      root_name_(std::move(root_name)),
      file_name_(root_name_ + ".reg"),
      path_(folder_ + "/" + file_name_),
      tree_(std::make_unique<RegKeyNode>()) {}

RegistryStore::~RegistryStore() {
  if (held_fd_ >= 0) ::close(held_fd_);
}

// One store for each folder and root name, so all users of a root in this process share one mutex
// and one tree. The map holds them until the program ends.
std::shared_ptr<RegistryStore> RegistryStore::ForRoot(const std::string& root_name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<RegistryStore>> stores;
  const std::string folder = RegistryFolderPath();
  std::lock_guard<std::mutex> lock(mutex);
  auto& store = stores[folder + "/" + root_name];
  if (!store) store = std::make_shared<RegistryStore>(folder, root_name);
  return store;
}

DWORD RegistryStore::FailFolder(DWORD code, std::string problem) {
  loaded_ = false;  // not a fault of the file read last: look again next time
  return Fail(code, std::move(problem));
}

DWORD RegistryStore::FailFolderOpen(int err) {
  // The folder is opened without following a link: a link is refused as unsafe.
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return FailFolder(ERROR_ACCESS_DENIED, "its folder is a symbolic link");
  return FailFolder(ERROR_REGISTRY_IO_FAILED, "its folder cannot be opened: " + ErrnoText(err));
}

DWORD RegistryStore::Fail(DWORD code, std::string problem) {
  state_ = code;
  problem_ = "the registry store " + path_ + " is refused: " + problem;
  // The same problem is logged once, not at each access. A good read clears logged_, so a fault
  // that comes back is reported anew.
  if (problem_ != logged_) {
    logged_ = problem_;
    Log(problem_);
  }
  return code;
}

void RegistryStore::SetEmpty() {
  tree_ = std::make_unique<RegKeyNode>();
  if (held_fd_ >= 0) ::close(held_fd_);
  held_fd_ = -1;
  mark_ = FileMark{};
  loaded_ = true;
  state_ = 0;
  problem_.clear();
  logged_.clear();
}

DWORD RegistryStore::Refresh() {
  if (watched_ && loaded_ && state_ == 0 && FolderWatch::Get().Quiet(watch_epoch_)) return state_;
  // Moves with each full look, whether the file changed or not: an equal stamp proves the tree is
  // the same, a different one only that it may have changed.
  ++stamp_;
  TServiceIdentityScope as_service;
  BeginLook();
  return Look();
}

void RegistryStore::BeginLook() {
  // Taken before the look: what changes during it is seen next time.
  watch_epoch_ = FolderWatch::Get().Epoch();
  watched_ = FolderWatch::Get().Add(folder_);
}

DWORD RegistryStore::Look() {
  UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) {
    const int err = errno;
    if (err == ENOENT) {
      if (!(loaded_ && !mark_.present && state_ == 0)) SetEmpty();
      return 0;
    }
    return FailFolderOpen(err);
  }
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return FailFolder(ERROR_REGISTRY_IO_FAILED, "its folder cannot be examined");
  std::string unsafe = UnsafeStateEntry(st, folder_);
  if (!unsafe.empty()) return FailFolder(ERROR_ACCESS_DENIED, unsafe);

  if (::fstatat(dir.Get(), file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      if (!(loaded_ && !mark_.present && state_ == 0)) SetEmpty();
      return 0;
    }
    return FailFolder(ERROR_REGISTRY_IO_FAILED, "the file cannot be examined: " + ErrnoText(err));
  }
  // held_fd_ keeps the file read last open, so its inode number cannot pass to a new file and make
  // this comparison match by chance.
  if (loaded_ && mark_.present && mark_.dev == st.st_dev && mark_.ino == st.st_ino && mark_.size == st.st_size &&
      Nanos(mark_.mtime) == Nanos(st.st_mtim) && mark_.ctime_ns == Nanos(st.st_ctim))
    return state_;  // unchanged: the tree (or the error) of this very file stands

  if (S_ISLNK(st.st_mode)) return FailFolder(ERROR_ACCESS_DENIED, "it is a symbolic link, not a regular file");
  if (!S_ISREG(st.st_mode)) return FailFolder(ERROR_ACCESS_DENIED, "it is not a regular file");
  // O_NONBLOCK keeps the open from hanging should a FIFO have taken the name since the check
  // above; the fstat below then tells what was really opened.
  const int fd = ::openat(dir.Get(), file_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return FailFolder(ERROR_REGISTRY_IO_FAILED, "the file cannot be opened: " + ErrnoText(err));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FailFolder(ERROR_REGISTRY_IO_FAILED, "the file cannot be examined");
  }
  // From here on the file read is the one remembered, whatever it holds.
  if (held_fd_ >= 0) ::close(held_fd_);
  held_fd_ = fd;
  // Taken before the text is read: a write during the reading changes the times, so the next look
  // reads the file again.
  mark_ = FileMark{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, Nanos(st.st_ctim)};
  loaded_ = true;
  tree_ = std::make_unique<RegKeyNode>();

  unsafe = UnsafeStateEntry(st, path_);
  if (!unsafe.empty()) return Fail(ERROR_ACCESS_DENIED, unsafe);
  // The store holds the password hash: nobody but its owner may read it.
  if ((st.st_mode & 0077) != 0) {
    if (st.st_uid != ServiceIdentity().uid)
      return Fail(ERROR_ACCESS_DENIED, "group or others can read it (mode " + ModeText(st.st_mode) +
                                           ") and the service does not own it");
    if (::fchmod(fd, 0600) != 0) return FailFolder(ERROR_ACCESS_DENIED, "it is open to group or others and cannot be tightened");
    Log("the registry store " + path_ + " was open to group or others (mode " + ModeText(st.st_mode) +
            "): tightened to 0600",
        /*warning=*/true);
    ::fstat(fd, &st);
    // The chmod moved the ctime. With the old one in the mark, the next look would take the file
    // for a changed one and read it again.
    mark_.ctime_ns = Nanos(st.st_ctim);
  }
  if (st.st_size > kMaxStoreSize) return Fail(ERROR_REGISTRY_CORRUPT, "the file is too large");
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // The size from fstat is only a first guess. A file of 100 bytes fills the text, which then
    // grows to 4196 so that the next read can give 0 and show the end; a file that grows meanwhile
    // is read on, up to the limit.
    if (got == text.size()) text.resize(text.size() + 4096);
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return FailFolder(ERROR_REGISTRY_IO_FAILED, "the file cannot be read: " + ErrnoText(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > static_cast<std::size_t>(kMaxStoreSize)) return Fail(ERROR_REGISTRY_CORRUPT, "the file is too large");
  }
  text.resize(got);
  const std::string error = ParseStore(text, root_name_, *tree_);
  if (!error.empty()) {
    // Drops the part read before the error, so no half tree is left.
    tree_ = std::make_unique<RegKeyNode>();
    return Fail(ERROR_REGISTRY_CORRUPT, "it is not a registry script (" + error + ")");
  }
  state_ = 0;
  problem_.clear();
  logged_.clear();
  return 0;
}

std::string RegistryStore::Serialize() const {
  std::string out(regscript::kVersionLine);
  out += "\n";
  SerializeKey(*tree_, root_name_, "", out);
  out += "\n";
  return out;
}

// Writes the whole text to a temporary file and renames it over the store, so readers, which take
// no file lock, find the old text or the new one and never a part.
DWORD RegistryStore::Persist(int dir_fd) {
  const std::string text = Serialize();
  const std::string temp = "." + file_name_ + ".tmp";
  ::unlinkat(dir_fd, temp.c_str(), 0);  // one left by a crash
  const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return WinErrorFromErrno(err);
  }
  int err = 0;
  // fsync comes before the rename: otherwise a crash could leave the store's name on a file whose
  // text never reached the disk.
  if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, text) || ::fsync(fd) != 0) err = errno ? errno : EIO;
  if (err == 0 && ::renameat(dir_fd, temp.c_str(), dir_fd, file_name_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return WinErrorFromErrno(err);
  }
  struct stat st {};
  ::fstat(fd, &st);
  if (held_fd_ >= 0) ::close(held_fd_);
  held_fd_ = fd;
  // The mark now describes the file just written, so the next look finds it unchanged and keeps
  // the tree. The fstat follows the rename because a rename may move the ctime.
  mark_ = FileMark{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, Nanos(st.st_ctim)};
  if (::fsync(dir_fd) != 0) return ERROR_REGISTRY_IO_FAILED;
  return 0;
}

// fn runs under mutex_: it must not call the store again, and nodes it points to in the tree may
// be gone after the next look.
DWORD RegistryStore::Read(const std::function<DWORD(const RegKeyNode& root)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DWORD rc = Refresh();
  return rc != 0 ? rc : fn(*tree_);
}

// fn must set changed for the tree to be saved, and must leave the tree as it was when it fails or
// reports no change, since the tree stays in memory as fn leaves it.
DWORD RegistryStore::Write(const std::function<DWORD(RegKeyNode& root, bool& changed)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  TServiceIdentityScope as_service;
  if (::access(folder_.c_str(), F_OK) != 0) {
    std::string problem;
    const bool made = folder_ == RegistryFolderPath() ? EnsureRegistryFolder(&problem)
                                                      : (::mkdir(folder_.c_str(), 0700) == 0 || errno == EEXIST);
    if (!made) return FailFolder(ERROR_REGISTRY_IO_FAILED, "its folder cannot be created: " + problem);
  }
  UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) return FailFolderOpen(errno);
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return FailFolder(ERROR_REGISTRY_IO_FAILED, "its folder cannot be examined");
  const std::string unsafe = UnsafeStateEntry(st, folder_);
  if (!unsafe.empty()) return FailFolder(ERROR_ACCESS_DENIED, unsafe);
  // The lock needs a file of its own: Persist replaces the store file, so a lock held on that one
  // would stay with the old inode and not stop the next writer.
  const std::string lock_name = file_name_ + ".lock";
  UniqueFd lock_file(::openat(dir.Get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock_file.Get() < 0) return FailFolder(ERROR_REGISTRY_IO_FAILED, "its lock file cannot be opened: " + ErrnoText(errno));
  while (::flock(lock_file.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return FailFolder(ERROR_REGISTRY_IO_FAILED, "its lock file cannot be locked: " + ErrnoText(errno));
  }
  // Under the lock: the latest file, so another process's change is kept.
  ++stamp_;
  BeginLook();
  DWORD rc = Look();
  if (rc != 0) return rc;
  bool changed = false;
  rc = fn(*tree_, changed);
  if (rc != 0 || !changed) return rc;
  rc = Persist(dir.Get());
  if (rc != 0) {
    loaded_ = false;  // the tree holds a change the file does not: read the file again
    Log("a change to the registry store " + path_ + " could not be written: " + ErrorCodeText(rc));
  }
  return rc;
}

DWORD RegistryStore::Status(std::string* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DWORD rc = Refresh();
  if (message) *message = rc != 0 ? problem_ : std::string();
  return rc;
}

DWORD RegistryStore::ChangeStamp(std::uint64_t& stamp) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DWORD rc = Refresh();
  stamp = stamp_;
  return rc;
}

FILETIME RegistryStore::LastWriteTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The code is ignored: even for a refused store the time is that of the file read last, or zero
  // when there is none.
  Refresh();
  return mark_.present ? FileTimeFromTimespec(mark_.mtime) : UInt64ToFileTime(0);
}

}  // namespace twp::platform::win
