// Share modes on a system that has none: the opens of this process sit in a
// table keyed by (device, inode); other processes learn of them through
// open-file-description locks on bytes far beyond any real file size, one byte
// per kind of access and one per kind of denial. An open checks the bytes of
// the kinds that would conflict with it (F_OFD_GETLK) and then holds shared
// locks on its own. The check and the claim are not one step across
// processes; inside the process the table makes them one.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win/WinError.h"
#include "platform/win/WinFilesInternal.h"

namespace twp::platform::win {

namespace {

constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
enum LockByte : off_t { kAccRead = 0, kAccWrite, kAccDelete, kDenyRead, kDenyWrite, kDenyDelete };

struct Claim {
  std::uint64_t id;
  ShareAccess access;
  DWORD share;
};

struct Key {
  std::uint64_t dev, ino;
  bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
};
struct KeyHash {
  std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.ino * 31 + k.dev); }
};

std::mutex g_mutex;
std::unordered_map<Key, std::vector<Claim>, KeyHash> g_claims;  // guarded by g_mutex
std::unordered_map<std::uint64_t, Key> g_by_id;                  // guarded by g_mutex
std::uint64_t g_next_id = 1;                                     // guarded by g_mutex

bool Conflicts(const ShareAccess& a, DWORD a_share, const ShareAccess& b, DWORD b_share) {
  return (a.read && !(b_share & FILE_SHARE_READ)) || (a.write && !(b_share & FILE_SHARE_WRITE)) ||
         (a.del && !(b_share & FILE_SHARE_DELETE)) || (b.read && !(a_share & FILE_SHARE_READ)) ||
         (b.write && !(a_share & FILE_SHARE_WRITE)) || (b.del && !(a_share & FILE_SHARE_DELETE));
}

// True when another open file description holds a lock on the byte.
bool HeldElsewhere(int fd, LockByte byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

void HoldShared(int fd, LockByte byte) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

ShareAccess ShareAccessFromDesired(DWORD d) {
  ShareAccess a;
  a.read = (d & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE)) != 0;
  a.write = (d & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  a.del = (d & (GENERIC_ALL | DELETE)) != 0;
  return a;
}

DWORD AcquireShare(std::uint64_t dev, std::uint64_t ino, const ShareAccess& access,
                   DWORD share_mode, int lock_fd, std::uint64_t* claim_id) {
  *claim_id = 0;
  if (!access.Any()) return ERROR_SUCCESS;  // attribute-only opens neither conflict nor block
  std::lock_guard lock(g_mutex);
  const Key key{dev, ino};
  auto it = g_claims.find(key);
  if (it != g_claims.end()) {
    for (const Claim& c : it->second) {
      if (Conflicts(access, share_mode, c.access, c.share)) return ERROR_SHARING_VIOLATION;
    }
  }
  if (lock_fd >= 0) {
    if ((access.read && HeldElsewhere(lock_fd, kDenyRead)) ||
        (access.write && HeldElsewhere(lock_fd, kDenyWrite)) ||
        (access.del && HeldElsewhere(lock_fd, kDenyDelete)) ||
        (!(share_mode & FILE_SHARE_READ) && HeldElsewhere(lock_fd, kAccRead)) ||
        (!(share_mode & FILE_SHARE_WRITE) && HeldElsewhere(lock_fd, kAccWrite)) ||
        (!(share_mode & FILE_SHARE_DELETE) && HeldElsewhere(lock_fd, kAccDelete))) {
      return ERROR_SHARING_VIOLATION;
    }
    if (access.read) HoldShared(lock_fd, kAccRead);
    if (access.write) HoldShared(lock_fd, kAccWrite);
    if (access.del) HoldShared(lock_fd, kAccDelete);
    if (!(share_mode & FILE_SHARE_READ)) HoldShared(lock_fd, kDenyRead);
    if (!(share_mode & FILE_SHARE_WRITE)) HoldShared(lock_fd, kDenyWrite);
    if (!(share_mode & FILE_SHARE_DELETE)) HoldShared(lock_fd, kDenyDelete);
  }
  const std::uint64_t id = g_next_id++;
  g_claims[key].push_back(Claim{id, access, share_mode});
  g_by_id.emplace(id, key);
  *claim_id = id;
  return ERROR_SUCCESS;
}

void ReleaseShare(std::uint64_t claim_id) {
  if (claim_id == 0) return;
  std::lock_guard lock(g_mutex);
  auto id_it = g_by_id.find(claim_id);
  if (id_it == g_by_id.end()) return;
  auto it = g_claims.find(id_it->second);
  if (it != g_claims.end()) {
    auto& v = it->second;
    for (auto c = v.begin(); c != v.end(); ++c) {
      if (c->id == claim_id) {
        v.erase(c);
        break;
      }
    }
    if (v.empty()) g_claims.erase(it);
  }
  g_by_id.erase(id_it);
}

namespace {
DWORD CheckAgainst(std::uint64_t dev, std::uint64_t ino, int probe_fd, DWORD needed_share,
                   LockByte deny_byte) {
  {
    std::lock_guard lock(g_mutex);
    auto it = g_claims.find(Key{dev, ino});
    if (it != g_claims.end()) {
      for (const Claim& c : it->second) {
        if (!(c.share & needed_share)) return ERROR_SHARING_VIOLATION;
      }
    }
  }
  if (probe_fd >= 0 && HeldElsewhere(probe_fd, deny_byte)) return ERROR_SHARING_VIOLATION;
  return ERROR_SUCCESS;
}
}  // namespace

DWORD CheckDeleteShare(std::uint64_t dev, std::uint64_t ino, int probe_fd) {
  return CheckAgainst(dev, ino, probe_fd, FILE_SHARE_DELETE, kDenyDelete);
}

DWORD CheckWriteShare(std::uint64_t dev, std::uint64_t ino, int probe_fd) {
  return CheckAgainst(dev, ino, probe_fd, FILE_SHARE_WRITE, kDenyWrite);
}

void ForgetShareClaimsForTesting() {
  std::lock_guard lock(g_mutex);
  g_claims.clear();
  g_by_id.clear();
}

OpenFile::~OpenFile() {
  ReleaseShare(claim);
  if (delete_dir.Valid()) {
    NativeStat st;
    if (StatAt(delete_dir.Get(), delete_leaf, false, st) && st.dev == dev && st.ino == ino) {
      ::unlinkat(delete_dir.Get(), delete_leaf.c_str(), is_dir ? AT_REMOVEDIR : 0);
    }
  }
}

}  // namespace twp::platform::win
