// The lock object of the system: a re-entrant critical section whose heap block
// takes at least one level-1 cache line, so that two locks made one after the
// other do not share a line and threads taking different locks do not contend
// for it.
//
// Thread-safety: Acquire/Release/TryEnter may be called from any thread; the
// lock is re-entrant for the thread that holds it and must be released as often
// as it was taken. Create instances on the heap (std::make_unique): the padding
// comes from the class's own allocation. The line size is read once, when the
// program starts, and never changes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace twp {

// The platform's critical section: a re-entrant lock.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  // Blocks until the calling thread holds the lock (again, when it holds it).
  void Acquire() { mutex_.lock(); }
  void Enter() { Acquire(); }
  // Gives up one level of the calling thread's hold. REQUIRES: the thread holds it.
  void Release() { mutex_.unlock(); }
  void Leave() { Release(); }
  // Takes the lock when that is possible without waiting; answers whether it did.
  bool TryEnter() { return mutex_.try_lock(); }

  // std::lock_guard support.
  void lock() { Acquire(); }
  void unlock() { Release(); }

 private:
  std::recursive_mutex mutex_;
};

class TFixedCriticalSection : public TCriticalSection {
 public:
  TFixedCriticalSection() = default;

  // Every instance made with new takes AllocationSize(sizeof(TFixedCriticalSection))
  // bytes. The block is padded, not aligned beyond the allocator's usual alignment.
  static void* operator new(std::size_t size);
  static void operator delete(void* block) noexcept;

  // max(instance_size, CacheLineSize()): the bytes one instance takes.
  static std::size_t AllocationSize(std::size_t instance_size);
};

// The level-1 cache-line size in bytes, read once at program start (64 when the
// machine does not say).
std::uint32_t CacheLineSize();

// Reads the line size from a sysfs-style CPU cache folder (such as
// "/sys/devices/system/cpu/cpu0/cache"): the entries index0, index1, ... are
// walked in order and the first whose "level" is 1 gives its
// "coherency_line_size", whatever the cache's type. Any failure, no level-1
// entry, or a size of 0 gives 64.
std::uint32_t GetCacheLineSize(const std::string& cache_folder);

}  // namespace twp
