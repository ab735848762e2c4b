#include "platform/win/StoredMetaCache.h"

#include <bit>

namespace twp::platform::win {

// 48 bytes; a slot without kValid is free.
struct StoredMetaCache::Slot {
  static constexpr std::uint32_t kValid = 1u << 0;
  static constexpr std::uint32_t kHasStored = 1u << 1;
  static constexpr std::uint32_t kHasCrtime = 1u << 2;

  std::uint64_t dev;
  std::uint64_t ino;
  std::int64_t ctime_sec;
  std::uint32_t ctime_nsec;
  std::uint32_t flags;
  std::uint64_t crtime;
  DWORD stored;

  bool Holds(const StoredMetaKey& key) const {
    return (flags & kValid) != 0 && ino == key.ino && dev == key.dev;
  }
  bool SameChange(const StoredMetaKey& key) const {
    return ctime_sec == key.ctime.tv_sec && ctime_nsec == static_cast<std::uint32_t>(key.ctime.tv_nsec);
  }
};

StoredMetaCache::StoredMetaCache(std::size_t capacity, int settle_seconds)
    : sets_(std::bit_ceil(capacity < kWays ? std::size_t{1} : capacity / kWays)),
      settle_seconds_(settle_seconds) {}

StoredMetaCache::~StoredMetaCache() = default;

StoredMetaCache& StoredMetaCache::Process() {
  static StoredMetaCache cache;
  return cache;
}

std::size_t StoredMetaCache::SetOf(const StoredMetaKey& key) const {
  // Inode numbers of one folder are often dense: mix before masking.
  std::uint64_t h = key.ino * 0x9E3779B97F4A7C15ull ^ key.dev * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  return static_cast<std::size_t>(h) & (sets_ - 1);
}

std::optional<StoredMeta> StoredMetaCache::Find(const StoredMetaKey& key) const {
  const Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) return std::nullopt;  // nothing kept yet
  const std::size_t set = SetOf(key);
  std::lock_guard lock(locks_[set % kLocks]);
  const Slot* ways = &slots[set * kWays];
  for (std::size_t w = 0; w < kWays; ++w) {
    const Slot& s = ways[w];
    if (!s.Holds(key)) continue;
    if (!s.SameChange(key)) return std::nullopt;
    StoredMeta meta;
    if (s.flags & Slot::kHasStored) meta.stored = s.stored;
    if (s.flags & Slot::kHasCrtime) meta.crtime = UInt64ToFileTime(s.crtime);
    return meta;
  }
  return std::nullopt;
}

void StoredMetaCache::Remember(const StoredMetaKey& key, const StoredMeta& meta,
                               const struct timespec& read_start) {
  // A write after the read gets a change time of at least the read's start,
  // less one tick of the file system's clock (under a second, or truncated
  // to the second). A change time that lies settle_seconds_ before the start
  // can therefore not be repeated by a later write.
  if (key.ctime.tv_sec > read_start.tv_sec - settle_seconds_) return;
  if (key.ctime.tv_nsec < 0 || key.ctime.tv_nsec > 999'999'999) return;
  std::call_once(allocated_, [this] {
    storage_ = std::make_unique<Slot[]>(sets_ * kWays);
    slots_.store(storage_.get(), std::memory_order_release);
  });
  const std::size_t set = SetOf(key);
  std::lock_guard lock(locks_[set % kLocks]);
  Slot* ways = &storage_[set * kWays];
  Slot* target = nullptr;
  for (std::size_t w = 0; w < kWays && target == nullptr; ++w) {
    if (ways[w].Holds(key)) target = &ways[w];
  }
  for (std::size_t w = 0; w < kWays && target == nullptr; ++w) {
    if ((ways[w].flags & Slot::kValid) == 0) target = &ways[w];
  }
  // A full set: the way the inode number picks, so one inode does not keep
  // pushing out the same neighbour.
  if (target == nullptr) target = &ways[(key.ino >> 2) % kWays];
  std::uint32_t flags = Slot::kValid;
  if (meta.stored) flags |= Slot::kHasStored;
  if (meta.crtime) flags |= Slot::kHasCrtime;
  target->dev = key.dev;
  target->ino = key.ino;
  target->ctime_sec = key.ctime.tv_sec;
  target->ctime_nsec = static_cast<std::uint32_t>(key.ctime.tv_nsec);
  target->flags = flags;
  target->stored = meta.stored.value_or(0);
  target->crtime = meta.crtime ? FileTimeToUInt64(*meta.crtime) : 0;
}

}  // namespace twp::platform::win
