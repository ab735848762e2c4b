// Signature, then delta, then rebuild gives back the new file exactly, for every
// checksum and compression method, over generated files.
#include <gtest/gtest.h>

#include "delta/DSCRC.h"
#include "delta/DSMD4.h"
#include "delta/DSMD5.h"
#include "delta/DeltaTestUtil.h"

namespace twp {
namespace {

using delta_test::ApplyPatch;
using delta_test::Bytes;
using delta_test::MakeHash;
using delta_test::MakePatch;
using delta_test::RandomBytes;

struct Method {
  TBDHashing hashing;
  bool use_zlib;
  TCompLevel hash_level;
  bool compress_patch;
  TCompLevel patch_level;
};

// Every checksum with both compressions, packed and stored.
constexpr Method kMethods[] = {
    {EBD_CRC128, true, ECL_None, false, ECL_None},       // what the service's jobs write
    {EBD_CRC128, false, ECL_Default, true, ECL_Default}, // the legacy form, raw DEFLATE
    {EBD_MD5, true, ECL_Max, true, ECL_Max},
    {EBD_MD5, false, ECL_Fastest, true, ECL_Fastest},
    {EBD_MD4, true, ECL_Default, true, ECL_Default},
    {EBD_MD4, false, ECL_None, false, ECL_None},
};

std::string CheckSumText(TBDHashing method, const Bytes& data) {
  const auto n = static_cast<std::int32_t>(data.size());
  switch (method) {
    case EBD_MD5: return MD5Calc()->CheckSumStr(data.data(), n);
    case EBD_MD4: return MD4Calc()->CheckSumStr(data.data(), n);
    default: return CRC128Calc()->CheckSumStr(data.data(), n);
  }
}

void RoundTrip(const Bytes& old_file, const Bytes& new_file, const Method& m) {
  const auto hash = MakeHash(old_file, m.hashing, m.use_zlib, m.hash_level);
  ASSERT_EQ(hash.result, EBD_Success) << hash.message;
  const auto patch = MakePatch(new_file, hash.output, m.compress_patch, m.patch_level);
  ASSERT_EQ(patch.result, EBD_Success) << patch.message;
  const TBDHashing used = (m.hashing == EBD_CRC128 && !m.use_zlib) ? EBD_CRC128 : m.hashing;
  EXPECT_EQ(patch.hash, CheckSumText(used, new_file));
  const auto rebuilt = ApplyPatch(old_file, patch.output);
  ASSERT_EQ(rebuilt.result, EBD_Success) << rebuilt.message;
  ASSERT_EQ(rebuilt.output.size(), new_file.size());
  EXPECT_TRUE(rebuilt.output == new_file);
  EXPECT_EQ(rebuilt.hash, patch.hash);
}

// Old and new files of the edge sizes: (old size, how the new one differs).
TEST(RoundTripTest, SmallFilesEveryMethod) {
  const Bytes one_block = RandomBytes(1000, 1);  // under 1024 bytes: one block
  const Bytes blocks = RandomBytes(8192, 2);     // 16 blocks of 512
  const Bytes big = RandomBytes(131072, 3);      // 16 blocks of 8192
  const struct {
    Bytes old_file, new_file;
  } cases[] = {
      {{}, {}},                                                         // empty to empty
      {{}, {7}},                                                        // one byte from nothing
      {{7}, {}},                                                        // one byte to nothing
      {{7}, {8}},                                                       // one byte changed
      {one_block, one_block},                                           // exactly one block
      {one_block, [&] { Bytes b = one_block; b.push_back(1); return b; }()},  // block plus one
      {blocks, [&] { Bytes b = blocks; b.insert(b.begin(), 9); return b; }()},
      {big, [&] { Bytes b = big; b.push_back(1); return b; }()},
      {big, Bytes(big.begin() + 1, big.end())},
      {big, RandomBytes(131072, 4)},                                    // nothing in common
  };
  for (const auto& m : kMethods) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "method " << int(m.hashing) << "/" << m.use_zlib << " sizes "
                                      << c.old_file.size() << "->" << c.new_file.size());
      RoundTrip(c.old_file, c.new_file, m);
    }
  }
}

// A 10 MiB file with runs inserted, deleted and changed at the start, the middle and the end.
Bytes Edited(const Bytes& base) {
  Bytes b = base;
  const std::size_t mid = b.size() / 2;
  b.erase(b.end() - 5000, b.end() - 3000);                               // delete near the end
  std::fill(b.end() - 20000, b.end() - 19000, 0);                          // change near the end
  const Bytes insert_mid = RandomBytes(12345, 99);
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(mid), insert_mid.begin(), insert_mid.end());
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(mid) - 70000, b.begin() + static_cast<std::ptrdiff_t>(mid) - 69000);
  for (std::size_t i = mid + 100000; i < mid + 100100; ++i) b[i] ^= 0x5A;  // change in the middle
  b.insert(b.begin(), {1, 2, 3});                                          // insert at the start
  for (std::size_t i = 50; i < 60; ++i) b[i] = 0;                         // change at the start
  const Bytes tail = RandomBytes(777, 98);
  b.insert(b.end(), tail.begin(), tail.end());                             // append
  return b;
}

TEST(RoundTripTest, TenMebibytesWithEditsEverywhere) {
  const Bytes old_file = RandomBytes(10u << 20, 5);
  const Bytes new_file = Edited(old_file);
  RoundTrip(old_file, new_file, kMethods[0]);
  RoundTrip(old_file, new_file, kMethods[2]);
}

TEST(RoundTripTest, MostOfTheFileTravelsAsCopies) {
  const Bytes old_file = RandomBytes(1u << 20, 6);
  const Bytes new_file = Edited(old_file);
  const auto hash = MakeHash(old_file, EBD_CRC128, true, ECL_None);
  const auto patch = MakePatch(new_file, hash.output, false, ECL_None);
  EXPECT_LT(patch.output.size(), 100000u);  // the edits and the blocks they touch
}

}  // namespace
}  // namespace twp
