/*
 * Checks how the cache-line size is picked from a cache folder, how that size pads a lock's
 * allocation, and that the lock is re-entrant for its holder only. The folder cases use real files
 * in a temporary directory, so the reading code runs unchanged.
 */
#include "foundation/FixedCriticalSection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace twp {
namespace {

namespace fs = std::filesystem;

// A sysfs-style cache folder made of real files.
class CacheFolder {
 public:
  CacheFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "twp-cache-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~CacheFolder() { fs::remove_all(root_); }
  // Adds index<n> with the given level and line size ("" leaves the size out).
  void Add(int index, const std::string& level, const std::string& line) {
    const fs::path dir = fs::path(root_) / ("index" + std::to_string(index));
    fs::create_directories(dir);
    std::ofstream(dir / "level") << level << "\n";
    if (!line.empty()) std::ofstream(dir / "coherency_line_size") << line << "\n";
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// Each case gets a fresh folder, because leftover index entries would change which one is found
// first.
TEST(FixedCriticalSectionTest, CacheLineSizeFromTheFirstLevelOneEntry) {
  struct Entry { int index; std::string level, line; };
  struct Case { std::vector<Entry> entries; std::uint32_t want; const char* why; };
  const Case cases[] = {
      {{{0, "1", "32"}, {1, "1", "64"}, {2, "2", "128"}}, 32, "an instruction cache listed first wins"},
      {{{0, "2", "128"}, {1, "1", "256"}}, 256, "the first level-1 entry, not the first entry"},
      {{{0, "2", "128"}, {1, "3", "128"}}, 64, "no level-1 entry"},
      {{{0, "1", "0"}}, 64, "a size of 0"},
      {{{0, "1", ""}}, 64, "no size given"},
      {{{1, "1", "32"}}, 64, "the list starts at index0"},
      {{}, 64, "no list at all"},
  };
  for (const Case& c : cases) {
    CacheFolder folder;
    for (const Entry& e : c.entries) folder.Add(e.index, e.level, e.line);
    EXPECT_EQ(GetCacheLineSize(folder.Root()), c.want) << c.why;
  }
  EXPECT_EQ(GetCacheLineSize("/no/such/folder"), 64u);
}

TEST(FixedCriticalSectionTest, EachInstanceTakesAtLeastOneLine) {
  EXPECT_GE(CacheLineSize(), 1u);
  // 8 is smaller than a usual line, so the line size wins the max.
  EXPECT_EQ(TFixedCriticalSection::AllocationSize(8), CacheLineSize());
  EXPECT_EQ(TFixedCriticalSection::AllocationSize(CacheLineSize() + 100), CacheLineSize() + 100)
      << "a larger instance keeps its own size";
}

TEST(FixedCriticalSectionTest, ReentrantForItsHolderExclusiveForOthers) {
  auto lock = std::make_unique<TFixedCriticalSection>();
  lock->Acquire();
  lock->Enter();  // the holder may take it again
  // The attempt has to come from another thread, since TryEnter on the holding thread would
  // succeed. The get() call waits for the answer, so the attempts do not overlap with the steps
  // below.
  auto other = [&] { return std::async(std::launch::async, [&] {
    const bool got = lock->TryEnter();
    if (got) lock->Release();
    return got;
  }).get(); };
  // The lock is held twice at this point, by Acquire and by Enter; a single Leave must not free
  // it.
  EXPECT_FALSE(other());
  lock->Leave();
  EXPECT_FALSE(other()) << "still held once";
  lock->Release();
  EXPECT_TRUE(other());
}

}  // namespace
}  // namespace twp
