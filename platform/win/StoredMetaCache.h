// What a file's stored metadata (its Windows attribute bits and creation
// time, kept in extended attributes) held when last read, keyed by the inode
// and trusted only while the inode's change time is the same.
//
// A folder listing otherwise spends a system call per entry on the attribute
// list, as much as the statx it cannot do without. Writing an extended
// attribute always moves the change time, so an entry whose change time is
// unchanged still holds what was read. Entries changed shortly before they
// were read are not kept: a write in the same tick of a coarse clock could
// leave the change time as it was (git's "racily clean" index entries).
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/win/WinTypes.h"

namespace twp::platform::win {

struct StoredMeta {
  std::optional<DWORD> stored;     // the stored attribute bits
  std::optional<FILETIME> crtime;  // the stored creation time
};

// The inode a cached value belongs to, as statx gave it.
struct StoredMetaKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  struct timespec ctime {};
};

// A fixed-size table (set-associative, four ways) safe for concurrent use;
// what does not fit replaces an older value of its set.
class StoredMetaCache {
 public:
  // `capacity` values at most (rounded up to a power of two), allocated on
  // the first Remember; `settle_seconds` is how long before a read a change
  // must lie for the value to be kept.
  explicit StoredMetaCache(std::size_t capacity = kDefaultCapacity, int settle_seconds = 2);
  ~StoredMetaCache();
  StoredMetaCache(const StoredMetaCache&) = delete;
  StoredMetaCache& operator=(const StoredMetaCache&) = delete;

  // The value kept for `key`, when its change time is the one kept with it.
  std::optional<StoredMeta> Find(const StoredMetaKey& key) const;

  // Keeps `meta`, read from the inode of `key` after `read_start` (real time,
  // taken after the statx that gave `key`); ignored when the inode changed
  // within the settle time before it.
  void Remember(const StoredMetaKey& key, const StoredMeta& meta, const struct timespec& read_start);

  // The one table of the process, which folder searches share.
  static StoredMetaCache& Process();

  static constexpr std::size_t kDefaultCapacity = 1u << 18;  // 12 MiB

 private:
  struct Slot;
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kLocks = 64;

  std::size_t SetOf(const StoredMetaKey& key) const;

  const std::size_t sets_;
  const int settle_seconds_;
  mutable std::mutex locks_[kLocks];
  std::once_flag allocated_;
  std::unique_ptr<Slot[]> storage_;  // set once, by the first Remember
  std::atomic<Slot*> slots_{nullptr};  // storage_ once it is there
};

}  // namespace twp::platform::win
