/*
 * Reads the level-1 cache-line size from the system's cache folder during start-up and uses it as
 * the smallest heap block for a TFixedCriticalSection. A failure on the way falls back to 64
 * bytes.
 */
#include "foundation/FixedCriticalSection.h"

#include <algorithm>
#include <fstream>
#include <new>

namespace twp {

namespace {

constexpr std::uint32_t kDefaultLineSize = 64;

// Writes to value only when a number was read, so a false answer leaves the caller's variable as
// it was.
bool ReadNumber(const std::string& path, unsigned long* value) {
  std::ifstream in(path);
  if (!in) return false;
  unsigned long v = 0;
  if (!(in >> v)) return false;
  *value = v;
  return true;
}

// Read before main() runs, ahead of every lock that later start-up code makes.
const std::uint32_t g_cache_line_size =
    GetCacheLineSize("/sys/devices/system/cpu/cpu0/cache");

}  // namespace

std::uint32_t GetCacheLineSize(const std::string& cache_folder) {
  try {
    // The entries are numbered without gaps; the first missing one ends the list.
    for (int index = 0; index < 64; ++index) {
      const std::string entry = cache_folder + "/index" + std::to_string(index);
      unsigned long level = 0;
      if (!ReadNumber(entry + "/level", &level)) break;
      if (level != 1) continue;
      unsigned long line = 0;
      if (!ReadNumber(entry + "/coherency_line_size", &line) || line == 0 || line > 0xFFFF)
        return kDefaultLineSize;
      return static_cast<std::uint32_t>(line);
    }
  } catch (...) {
  }
  return kDefaultLineSize;
}

// A stored size is never 0, so 0 means that the start-up initialiser has not run yet, as when
// another file's static object makes a lock first.
std::uint32_t CacheLineSize() { return g_cache_line_size != 0 ? g_cache_line_size : kDefaultLineSize; }

std::size_t TFixedCriticalSection::AllocationSize(std::size_t instance_size) {
  return std::max<std::size_t>(instance_size, CacheLineSize());
}

void* TFixedCriticalSection::operator new(std::size_t size) {
  return ::operator new(AllocationSize(size));
}

void TFixedCriticalSection::operator delete(void* block) noexcept { ::operator delete(block); }

}  // namespace twp
