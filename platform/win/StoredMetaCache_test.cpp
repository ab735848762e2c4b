/*
 * Runs the cache against made-up inodes and a fixed clock, so no test depends on real files or on
 * time passing. Key and Meta build the inputs, and ExpectSame compares a found value with the one
 * remembered. The tests cover matching by inode and change time, the settle time before a read,
 * eviction in a small table, and concurrent use.
 */
#include "platform/win/StoredMetaCache.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace twp::platform::win {
namespace {

constexpr time_t kNow = 1'800'000'000;

// The default change time lies 60 seconds before kNow, well outside the settle time, so such a key
// is kept. Its nanoseconds are the largest value Remember accepts.
StoredMetaKey Key(std::uint64_t ino, time_t ctime_sec = kNow - 60, long ctime_nsec = 999'999'999,
                  std::uint64_t dev = 7) {
  return StoredMetaKey{dev, ino, {ctime_sec, ctime_nsec}};
}

StoredMeta Meta(std::optional<DWORD> stored, std::optional<std::uint64_t> crtime) {
  StoredMeta m;
  m.stored = stored;
  if (crtime) m.crtime = UInt64ToFileTime(*crtime);
  return m;
}

// The ASSERT lines leave only this helper, not the calling test. They guard the dereferences that
// follow them.
void ExpectSame(const std::optional<StoredMeta>& got, const StoredMeta& want, const char* why) {
  ASSERT_TRUE(got.has_value()) << why;
  EXPECT_EQ(got->stored, want.stored) << why;
  ASSERT_EQ(got->crtime.has_value(), want.crtime.has_value()) << why;
  if (want.crtime) {
    EXPECT_EQ(FileTimeToUInt64(*got->crtime), FileTimeToUInt64(*want.crtime)) << why;
  }
}

TEST(StoredMetaCache, KeepsWhatWasReadWhileTheInodeIsUnchanged) {
  StoredMetaCache cache(1024);
  const timespec read_start{kNow, 0};
  EXPECT_FALSE(cache.Find(Key(1))) << "nothing kept yet";

  // Every combination of present and absent values comes back as it was.
  const StoredMeta metas[] = {Meta(std::nullopt, std::nullopt), Meta(0x22, std::nullopt),
                              Meta(std::nullopt, 0x01D0000012345678ull), Meta(0, 1)};
  // Inodes 10 to 13 take one combination each. The last stores an attribute value of 0, which must
  // come back as present and not as absent.
  for (std::uint64_t i = 0; i < std::size(metas); ++i) {
    cache.Remember(Key(10 + i), metas[i], read_start);
    ExpectSame(cache.Find(Key(10 + i)), metas[i], "kept");
  }

  // Any move of the change time, or another file system, is another file.
  EXPECT_FALSE(cache.Find(Key(11, kNow - 60, 999'999'998))) << "nanoseconds moved";
  EXPECT_FALSE(cache.Find(Key(11, kNow - 59))) << "seconds moved";
  EXPECT_FALSE(cache.Find(Key(11, kNow - 60, 999'999'999, 8))) << "same inode number, other device";

  // What is read again replaces what was kept.
  cache.Remember(Key(11, kNow - 30, 5), Meta(0x4, std::nullopt), read_start);
  ExpectSame(cache.Find(Key(11, kNow - 30, 5)), Meta(0x4, std::nullopt), "replaced");
  // A slot is matched by device and inode alone, so the second Remember overwrote the slot of
  // inode 11. The old key still finds that slot, but its change time differs.
  EXPECT_FALSE(cache.Find(Key(11))) << "the old change time is gone";
}

TEST(StoredMetaCache, KeepsNothingChangedShortlyBeforeTheRead) {
  StoredMetaCache cache(1024, 2);
  const timespec read_start{kNow, 500'000'000};
  // A later write in the same tick of a coarse clock could leave these
  // change times as they are.
  for (const time_t ctime : {kNow + 5, kNow, kNow - 1}) {
    cache.Remember(Key(1, ctime, 0), Meta(0x2, std::nullopt), read_start);
    EXPECT_FALSE(cache.Find(Key(1, ctime, 0))) << ctime - kNow;
  }
  // The settle test compares whole seconds: kNow - 2 is not greater than kNow - 2, so the value is
  // kept, though the change lies just 1.500000001 seconds before the read.
  cache.Remember(Key(1, kNow - 2, 999'999'999), Meta(0x2, std::nullopt), read_start);
  EXPECT_TRUE(cache.Find(Key(1, kNow - 2, 999'999'999))) << "settled";
}

TEST(StoredMetaCache, AFullTableForgetsButNeverMixesUp) {
  // 16 values make 4 sets of 4 ways, so 4096 inodes force constant replacement.
  StoredMetaCache cache(16);
  const timespec read_start{kNow, 0};
  constexpr std::uint64_t kInodes = 4096;
  for (std::uint64_t ino = 1; ino <= kInodes; ++ino) {
    cache.Remember(Key(ino), Meta(static_cast<DWORD>(ino), ino * 3), read_start);
  }
  int kept = 0;
  for (std::uint64_t ino = 1; ino <= kInodes; ++ino) {
    const std::optional<StoredMeta> got = cache.Find(Key(ino));
    if (!got) continue;
    ++kept;
    ExpectSame(got, Meta(static_cast<DWORD>(ino), ino * 3), "the inode's own value");
  }
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 16);
  // Nothing is remembered after the last inode, so nothing can have pushed it out.
  ExpectSame(cache.Find(Key(kInodes)), Meta(static_cast<DWORD>(kInodes), kInodes * 3), "the last one stays");
}

TEST(StoredMetaCache, ThreadsShareOneTable) {
  StoredMetaCache cache(256);
  const timespec read_start{kNow, 0};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 20000; ++i) {
        // As 1000 is a multiple of 4, each thread keeps to its own 250 inodes: thread 0 uses 1, 5,
        // 9 and so on up to 997. The threads therefore compete for slots and locks, not for the
        // same inode.
        const std::uint64_t ino = (i * 4 + t) % 1000 + 1;
        if (i % 3 == 0) cache.Remember(Key(ino), Meta(static_cast<DWORD>(ino), std::nullopt), read_start);
        const std::optional<StoredMeta> got = cache.Find(Key(ino));
        // The stored value equals the inode number, so a mixed-up or half-written slot shows as a
        // mismatch. A miss is fine, since 1000 inodes share 256 slots.
        if (got && (got->stored != static_cast<DWORD>(ino) || got->crtime)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace twp::platform::win
