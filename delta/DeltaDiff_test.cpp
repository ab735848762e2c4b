/*
 * Builds patches in memory and checks their exact layout, their limits and the way they fail.
 * MakeHash turns an old file into a hash file, MakePatch compares a modified file with it and
 * returns result, message, checksum and bytes together, and ApplyPatch rebuilds the modified file,
 * so layout checks are backed by a round trip. Tests that need a worker's counters or its contract
 * drive it directly: Prepare first, then calls until the answer is no longer positive.
 */
#include "delta/DeltaDiff.h"

#include <gtest/gtest.h>

#include "delta/DSCRC.h"
#include "delta/DeltaBlocks.h"
#include "delta/DeltaTestUtil.h"
#include "delta/LittleEndian.h"

namespace twp {
namespace {

using delta_test::ApplyPatch;
using delta_test::Bytes;
using delta_test::Concat;
using delta_test::LE32;
using delta_test::MakeHash;
using delta_test::MakePatch;
using delta_test::RandomBytes;

// With nothing to describe, the patch still carries its header and the end record: 6 + 8 + 1 + 32
// = 47 bytes. The old file's 5000 bytes leave no trace in it.
TEST(PatchFileTest, PatchOfAnEmptyFileIs47Bytes) {
  const auto hash = MakeHash(RandomBytes(5000, 1), EBD_CRC128, true, ECL_None);
  const auto r = MakePatch({}, hash.output, false, ECL_None);
  ASSERT_EQ(r.result, EBD_Success) << r.message;
  Bytes expected = {0xEB, 0xEB, 0x1F, 0x00, 0x00, 0x01};
  expected.resize(6 + 8 + 1 + 32, 0);  // size 0, flag 0, end record (0, size 0, checksum of nothing)
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(r.hash, std::string(32, '0'));
}

// EBD_CRC128 without zlib gives a hash file that has no header. The patch then starts with the
// legacy magic and has no checksum and compression bytes, which moves the size from offset 6 to
// offset 4.
TEST(PatchFileTest, LegacyHashFileGivesLegacyPatch) {
  const Bytes old_file = RandomBytes(20000, 2);
  const auto hash = MakeHash(old_file, EBD_CRC128, false, ECL_Default);
  Bytes modified = old_file;
  modified[5] ^= 1;
  const auto r = MakePatch(modified, hash.output, true, ECL_Default);
  ASSERT_EQ(r.result, EBD_Success) << r.message;
  EXPECT_EQ(GetLE32(r.output.data()), kLegacyPatchMagic);
  EXPECT_EQ(GetLE64(&r.output[4]), 20000u);  // the size follows the magic directly
  const auto rebuilt = ApplyPatch(old_file, r.output);
  ASSERT_EQ(rebuilt.result, EBD_Success) << rebuilt.message;
  EXPECT_EQ(rebuilt.output, modified);
}

// Compression is kept only when the first block shrinks by more than 1024 bytes.
TEST(PatchFileTest, CompressionDecidedOnTheFirstBlock) {
  // The signature of an empty old file matches nothing, so the whole modified file travels as
  // literal data and the packed size depends on the modified bytes alone.
  const auto hash = MakeHash({}, EBD_CRC128, true, ECL_None);
  struct Case {
    std::size_t zeros;  // compressible bytes at the end of 99000 random ones
    std::uint8_t flag;
  } cases[] = {{1000, 0}, {3000, 1}};
  // Both delta streams fit in the first 262144-byte block. Packing 1000 zeros saves fewer than the
  // 1024 bytes needed, so the flag stays 0; 3000 zeros shrink to very little and save well over
  // 1024, so it becomes 1.
  for (const auto& c : cases) {
    Bytes modified = RandomBytes(99000, 3);
    modified.resize(99000 + c.zeros, 0);
    const auto r = MakePatch(modified, hash.output, true, ECL_Max);
    ASSERT_EQ(r.result, EBD_Success);
    EXPECT_EQ(r.output[6 + 8], c.flag) << c.zeros;
    EXPECT_EQ(ApplyPatch({}, r.output).output, modified);
  }
}

TEST(PatchFileTest, BodyIsWrittenIn262144ByteBlocks) {
  const auto hash = MakeHash({}, EBD_CRC128, true, ECL_None);
  const Bytes modified = RandomBytes(300000, 10);
  auto r = MakePatch(modified, hash.output, false, ECL_None);
  // Raw: the delta stream itself (five literal records and the end record).
  EXPECT_EQ(r.output.size(), 15 + 300000 + 5 * 8 + 32);
  // Zeros pack well, so the body is now made of packed blocks. The delta stream is still 300000 +
  // 40 + 32 = 300072 bytes long and is cut into 262144 and 37928.
  r = MakePatch(Bytes(300000, 0), hash.output, true, ECL_Fastest);
  ASSERT_EQ(r.output[14], 1);
  EXPECT_EQ(GetLE32(&r.output[15]), 262144u);
  // The first block has its raw length at 15 and its packed length at 19, so the second starts
  // after these 8 bytes and the packed data.
  const std::size_t second = 15 + 8 + GetLE32(&r.output[19]);
  EXPECT_EQ(GetLE32(&r.output[second]), 300000 + 5 * 8 + 32 - 262144u);
  EXPECT_EQ(ApplyPatch({}, r.output).output, Bytes(300000, 0));
}

TEST(PatchFileTest, SizeLimit) {
  const Bytes old_file = RandomBytes(300000, 4);
  const auto hash = MakeHash(old_file, EBD_CRC128, true, ECL_None);
  const Bytes modified = RandomBytes(300000, 5);
  // Two unrelated random files share no blocks, so the patch must carry all 300000 bytes and
  // passes a limit of 1 byte at once.
  auto r = MakePatch(modified, hash.output, false, ECL_None, 1);
  EXPECT_EQ(r.result, EBD_DiffTooBig);
  EXPECT_EQ(r.message, "The patch file is too big");
  for (std::int64_t limit : {0, -5}) {
    r = MakePatch(modified, hash.output, false, ECL_None, limit);
    EXPECT_EQ(r.result, EBD_Success) << limit;
  }
}

TEST(PatchFileTest, ProgramPrefixAndTrailer) {
  const Bytes old_file = RandomBytes(10000, 6);
  const auto hash = MakeHash(old_file, EBD_MD4, true, ECL_Default);
  const Bytes exe = RandomBytes(300000, 7);
  Bytes modified = old_file;
  // One inserted byte shifts everything behind offset 5000, so old blocks from there on can only
  // be found at offsets that are not multiples of the block size.
  modified.insert(modified.begin() + 5000, 42);
  const auto r = MakePatch(modified, hash.output, true, ECL_Default, 0, &exe);
  ASSERT_EQ(r.result, EBD_Success);
  ASSERT_GT(r.output.size(), exe.size() + 8);
  EXPECT_TRUE(std::equal(exe.begin(), exe.end(), r.output.begin()));
  // The trailer is the last 8 bytes and counts neither itself nor the program in front.
  const std::int64_t own = static_cast<std::int64_t>(GetLE64(&r.output[r.output.size() - 8]));
  EXPECT_EQ(static_cast<std::size_t>(own), r.output.size() - 8 - exe.size());
  // A reader positioned at the magic with the patch's own length rebuilds the file.
  platform::rtl::TMemoryStream orig(old_file), patch(r.output), out;
  patch.SetPosition(static_cast<std::int64_t>(exe.size()));
  // The length tells the reader where the patch ends, since 8 trailer bytes still follow it in the
  // stream.
  TDeltaPatch worker(&orig, &patch, &out, own);
  ASSERT_TRUE(worker.Prepare());
  while (worker.PatchFile() > 0) {
  }
  EXPECT_EQ(worker.LastResult(), EBD_Success);
  EXPECT_EQ(out.Bytes(), modified);
}

TEST(PatchFileTest, EffectivenessCountersReachTheCaller) {
  const Bytes old_file = RandomBytes(100000, 8);
  const auto hash = MakeHash(old_file, EBD_CRC128, true, ECL_None);
  platform::rtl::TMemoryStream mod(old_file), h(hash.output), patch;
  TDeltaDiff worker(false, ECL_None, &mod, &h, &patch, nullptr, EBD_MD5);
  ASSERT_TRUE(worker.Prepare());
  // The first counter is added to by each block that compression shrinks, so it needs a start
  // value; the other three are running totals of the delta stream.
  std::int64_t comp = 0, saved = 0, a = 0, b = 0;
  while (worker.CreatePatchFile(0, comp, saved, a, b) > 0) {
  }
  // 100000 bytes hold 12 whole blocks of 8192, and these 12 * 8192 = 98304 bytes need not be sent.
  // The remaining 1696 bytes make up the one block counted in b.
  EXPECT_EQ(saved, 98304);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(worker.ModifiedFileHash(), CRC128Calc()->CheckSumStr(old_file.data(), 100000));  // the hash file's method
  EXPECT_EQ(worker.ModifiedFileSize(), 100000);
  EXPECT_EQ(worker.PatchSizeBytes(), static_cast<std::int64_t>(patch.Bytes().size()));
}

// Malformed hash files: (file, expected result, expected message) - each is refused cleanly.
TEST(PatchFileTest, MalformedHashFilesAreRefused) {
  // The last two bytes select EBD_CRC128 and EBD_ZLib; the cases that use this header append their
  // own raw length R and stored length S.
  const Bytes header = {0xEB, 0xEB, 0x1F, 0x00, 0x00, 0x01};
  const std::string corrupt = "The hash file is corrupted or not a hash file";
  const struct {
    Bytes file;
    TBDErrors result;
    std::string message;
  } cases[] = {
      {Concat({header, LE32(10), LE32(0)}), EBD_NotValidHashFile, corrupt},              // stored length 0
      {Concat({header, LE32(10)}), EBD_NotValidHashFile, corrupt},                        // ends after R
      {Concat({header, LE32(10), {1, 2}}), EBD_NotValidHashFile, corrupt},                // S cut short
      {Concat({header, LE32(262145), LE32(262146)}), EBD_NotValidHashFile, corrupt},      // R above the limit
      {Concat({header, LE32(100), LE32(50), Bytes(50, 9)}), EBD_NotValidHashFile, corrupt},  // not zlib data
      {Concat({header, LE32(100), LE32(101), Bytes(20, 9)}), EBD_NotValidHashFile, "Stream read error"},
      {Bytes{}, EBD_CreateDiffStream, "Stream read error"},  // legacy form, no blocks: no signature
      {Concat({header, LE32(3), LE32(4), {0, 2, 1}}), EBD_CreateDiffStream, "Stream read error"},
  };
  // S above R marks R raw bytes, otherwise S packed bytes follow. So 100 and 50 lead to unpacking,
  // while 100 and 101 ask for 100 raw bytes and find only 20. In the last case the 3 raw bytes are
  // read well but are too few for a signature, so the error comes from the delta stream instead.
  for (const auto& c : cases) {
    const auto r = MakePatch(RandomBytes(100, 1), c.file, false, ECL_None);
    EXPECT_FALSE(r.prepared);
    EXPECT_EQ(r.result, c.result) << testing::PrintToString(c.file);
    EXPECT_EQ(r.message, c.message) << testing::PrintToString(c.file);
  }
}

TEST(PatchFileTest, UploadedSignatureIsBoundedInMemory) {
  // 1000000 is 122 * 8192 + 576, and the short tail is not counted as a block.
  const auto hash = MakeHash(RandomBytes(1000000, 9), EBD_CRC128, true, ECL_None);  // 122 blocks
  // 118 blocks' worth of signature bytes holds 122 entries only because its
  // records are full; the map refuses the entries beyond 118.
  auto r = MakePatch(RandomBytes(100, 1), hash.output, false, ECL_None, 0, nullptr, 118);
  EXPECT_EQ(r.result, EBD_CreateDiffStream);
  EXPECT_EQ(r.message, "DSRSync.TSumMap.Create: the signature describes more than 118 blocks");
  // At 100 the unpacked length alone is already too large, so the refusal comes earlier and with
  // another code than at 118. A limit of 122 is exactly enough.
  r = MakePatch(RandomBytes(100, 1), hash.output, false, ECL_None, 0, nullptr, 100);
  EXPECT_EQ(r.result, EBD_NotValidHashFile);
  r = MakePatch(RandomBytes(100, 1), hash.output, false, ECL_None, 0, nullptr, 122);
  EXPECT_EQ(r.result, EBD_Success);
  // A hash file that unpacks to more than any signature of that many blocks
  // is refused before it is read: here 20 blocks packing 262144 zeros each.
  Bytes bomb = {0xEB, 0xEB, 0x1F, 0x00, 0x00, 0x01};
  const Bytes zeros(262144, 0);
  Bytes packed(kDeltaBufferSize);
  const auto size = PackBlock(EBD_ZLib, 9, zeros.data(), zeros.size(), packed.data(), packed.size());
  // Blocks are packed independently, so one packed copy can be repeated. Twenty of them unpack to
  // 5242880 bytes, more than 52 for each of the 100000 blocks allowed, while a signature entry
  // takes 20.
  for (int i = 0; i < 20; ++i) bomb = Concat({bomb, LE32(262144), LE32(static_cast<std::uint32_t>(size)),
                                              Bytes(packed.begin(), packed.begin() + size)});
  r = MakePatch(RandomBytes(100, 1), bomb, false, ECL_None, 0, nullptr, 100000);
  EXPECT_EQ(r.result, EBD_NotValidHashFile);
  EXPECT_EQ(r.message, "The hash file is corrupted or not a hash file");
}

TEST(PatchFileTest, WorkerContract) {
  platform::rtl::TMemoryStream mod, patch;
  TDeltaDiff no_modified(nullptr, &mod, &patch);
  EXPECT_FALSE(no_modified.Prepare());
  EXPECT_EQ(no_modified.LastResult(), EBD_OpenNewFailed);
  TDeltaDiff no_hash(&mod, nullptr, &patch);
  EXPECT_FALSE(no_hash.Prepare());
  EXPECT_EQ(no_hash.LastResult(), EBD_OpenHashFailed);
  std::int64_t c = 0, s, a, b;
  // A Prepare that failed counts as none: the writer refuses to go on and reports the same message
  // as if it had not been called.
  EXPECT_EQ(no_hash.CreatePatchFile(0, c, s, a, b), -1);
  EXPECT_EQ(no_hash.LastErrMsg(), "Prepare was not called");
}

}  // namespace
}  // namespace twp
