/*
 * Pins the result code, message and output of TDeltaPatch for hand-built patches and for one made
 * by the engine's own hashing and diff workers. The helpers here supply the header start, the end
 * record and a packed block, which the cases join with deliberate errors. Most cases go through
 * ApplyPatch, which runs Prepare and then PatchFile to its end over memory streams. Where an error
 * shows depends on its place: header and packed-body errors stop Prepare, while raw-body errors
 * appear during the rebuild.
 */
#include "delta/DeltaPatch.h"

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
using delta_test::LE64;
using delta_test::MakeHash;
using delta_test::MakePatch;
using delta_test::RandomBytes;

// Four bytes of magic, then the hash and compression bytes. The new size and the packed flag are
// left to each case, so that it can falsify them or cut them off.
const Bytes kHeader = {0xEB, 0xEB, 0x1F, 0x00, 0x00, 0x01};  // CRC-128, zlib

// The end record of a delta stream that rebuilt `data`.
Bytes EndRecord(const Bytes& data) {
  // A record opens with a signed length: positive for literal bytes that follow, negative for a
  // copy from the original, zero for the end. The end record adds the total size and a 16-byte
  // checksum, 8 + 8 + 16 = 32 bytes, which is the fixed part of the bound in MaxDeltaBytes.
  std::uint8_t sum[16];
  CRC128Calc()->CheckSum(data.data(), static_cast<std::int32_t>(data.size())).ToBytes(sum);
  return Concat({LE64(0), LE64(static_cast<std::int64_t>(data.size())), Bytes(sum, sum + 16)});
}

Bytes Packed(const Bytes& data) {
  // The block is packed into a full-size buffer and trimmed to the length PackBlock answers. The
  // two length words that precede a block in a patch are not added, so cases can state wrong ones.
  Bytes out(kDeltaBufferSize);
  const auto n = PackBlock(EBD_ZLib, 6, data.data(), data.size(), out.data(), out.size());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Each patch fails while its header is read, so Prepare itself must answer false. The original is
// a valid stream, which leaves the patch as the sole cause.
TEST(ApplyPatchTest, HeaderChecks) {
  const std::string corrupt = "The patch file is corrupted or not a patch file";
  const struct {
    Bytes patch;
    TBDErrors result;
  } cases[] = {
      {LE32(kOldPatchMagic), EBD_OldPatchFile},                     // an older format
      {LE32(0x12345678), EBD_NotValidPatchFile},                    // unknown magic
      {Bytes{0xEB, 0xEB, 0x1F}, EBD_NotValidPatchFile},             // fewer than 4 bytes
      {Bytes{}, EBD_NotValidPatchFile},                             // nothing
      {Concat({kHeader, LE64(-1), {0}}), EBD_NotValidPatchFile},    // negative new size
      {Concat({kHeader, {1, 2, 3}}), EBD_NotValidPatchFile},        // size cut short
      {Concat({kHeader, LE64(0)}), EBD_NotValidPatchFile},          // no flag
      {Concat({LE32(kDeltaHeaderMagic), {0}}), EBD_NotValidPatchFile},  // no compression byte
  };
  for (const auto& c : cases) {
    const auto r = ApplyPatch(RandomBytes(10, 1), c.patch);
    EXPECT_FALSE(r.prepared);
    EXPECT_EQ(r.result, c.result) << testing::PrintToString(c.patch);
  }
}

// Malformed bodies: (patch, expected result, expected message) - each fails cleanly.
TEST(ApplyPatchTest, MalformedBodiesAreRefused) {
  const std::string corrupt = "The patch file is corrupted or not a patch file";
  const Bytes data = RandomBytes(100, 2);
  // One literal record and the end record: 8 + 100 + 32 = 140 bytes. That fits the bound of 1632
  // for an announced size of 100, but not the bound of 32 for a size of 0, which is why the case
  // announcing 0 is refused.
  const Bytes delta = Concat({LE64(100), data, EndRecord(data)});
  const Bytes packed = Packed(delta);
  // The true lengths come from the sound block, so a case can spoil one of them, as with size + 1
  // or raw + 1, and keep the rest valid.
  const auto size = static_cast<std::uint32_t>(packed.size());
  const auto raw = static_cast<std::uint32_t>(delta.size());
  const struct {
    Bytes patch;
    TBDErrors result;
    std::string message;
  } cases[] = {
      {Concat({kHeader, LE64(100), {1}, LE32(raw), LE32(size), packed}), EBD_Success, ""},  // the sound one
      {Concat({kHeader, LE64(100), {1}, LE32(raw), LE32(size), packed, Bytes(5, 0)}),
       EBD_NotValidPatchFile, corrupt},                                                        // trailing garbage
      {Concat({kHeader, LE64(100), {1}, LE32(raw)}), EBD_NotValidPatchFile, corrupt},          // no packed length
      {Concat({kHeader, LE64(100), {1}, LE32(262145), LE32(size), packed}), EBD_NotValidPatchFile, corrupt},
      {Concat({kHeader, LE64(100), {1}, LE32(raw), LE32(0x80001), packed}), EBD_NotValidPatchFile, corrupt},
      {Concat({kHeader, LE64(100), {1}, LE32(raw), LE32(0)}), EBD_NotValidPatchFile, corrupt},
      {Concat({kHeader, LE64(100), {1}, LE32(raw), LE32(size + 1), packed}), EBD_NotValidPatchFile, corrupt},
      {Concat({kHeader, LE64(100), {1}, LE32(raw + 1), LE32(size), packed}), EBD_NotValidPatchFile, corrupt},
      {Concat({kHeader, LE64(100), {1}, LE32(raw), LE32(size), Bytes(size, 0x55)}), EBD_NotValidPatchFile,
       corrupt},                                                                               // not zlib data
      // The body may not unpack to more than a rebuild of the announced size needs.
      {Concat({kHeader, LE64(0), {1}, LE32(raw), LE32(size), packed}), EBD_NotValidPatchFile, corrupt},
      // A raw body may not rebuild more than the announced size.
      {Concat({kHeader, LE64(99), {0}, delta}), EBD_NotValidPatchFile, corrupt},
      {Concat({kHeader, LE64(100), {0}, LE64(100), data}), EBD_WritingToNewFile, "Stream read error"},
      {Concat({kHeader, LE64(100), {0}, LE64(-100), LE64(0), EndRecord(data)}), EBD_WritingToNewFile,
       "Stream read error"},                                                                   // copy past the original
      {Concat({kHeader, LE64(100), {0}, LE64(70000)}), EBD_WritingToNewFile,
       "DSRSync.TReconstructStream.FillInternalBuffer: internal error (buffer overflow)"},
      {Concat({kHeader, LE64(100), {0}, LE64(100), data, LE64(0), LE64(100), Bytes(16, 0)}),
       EBD_SourceMayHaveChanged, ""},                                                          // wrong checksum
  };
  for (const auto& c : cases) {
    // The result may come from Prepare or from PatchFile, since ApplyPatch reports whichever ended
    // the run.
    const auto r = ApplyPatch(RandomBytes(10, 1), c.patch);
    EXPECT_EQ(r.result, c.result) << testing::PrintToString(c.patch).substr(0, 200);
    EXPECT_EQ(r.message, c.message) << testing::PrintToString(c.patch).substr(0, 200);
    // Output is compared for the sound patch alone, as a failed run may leave part of a file
    // behind.
    if (c.result == EBD_Success) {
      EXPECT_EQ(r.output, data);
      EXPECT_EQ(r.hash, CRC128Calc()->CheckSumStr(data.data(), 100));
    }
  }
}

TEST(ApplyPatchTest, ChangedOriginalIsWrittenInFullThenReported) {
  const Bytes old_file = RandomBytes(300000, 3);
  Bytes modified = old_file;
  // One changed byte gives the patch something to carry, while the rest can be copied from the
  // original.
  modified[200000] ^= 1;
  const auto hash = MakeHash(old_file, EBD_CRC128, true, ECL_None);
  const auto patch = MakePatch(modified, hash.output, false, ECL_None);
  ASSERT_EQ(patch.result, EBD_Success);
  Bytes other = old_file;
  other[10] ^= 1;  // the original changed since the hash was taken
  // The patch was made from the signature of old_file, yet the rebuild copies from `other`. The
  // wrong byte 10 leaves the length unchanged, so only the final checksum can reveal it.
  platform::rtl::TMemoryStream orig(other), p(patch.output), out;
  TDeltaPatch worker(&orig, &p, &out, 0);
  ASSERT_TRUE(worker.Prepare());
  // The size comes from the header, so it is known before any block is written.
  EXPECT_EQ(worker.OutputSizeBytes(), 300000);
  std::int32_t n;
  while ((n = worker.PatchFile()) > 0) {
  }
  // The closing call answers -1 in place of 0, after earlier calls have succeeded.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(worker.LastResult(), EBD_SourceMayHaveChanged);
  EXPECT_EQ(worker.LastErrMsg(), "");
  EXPECT_EQ(out.Bytes().size(), 300000u);  // every byte was written first
}

TEST(ApplyPatchTest, ReadsNoFurtherThanThePatchLength) {
  const Bytes data = RandomBytes(50, 4);
  // The patch takes 6 + 8 + 1 header bytes and 8 + 50 + 32 body bytes, 105 in all. It holds
  // literals only, so an empty original is enough.
  const Bytes patch = Concat({kHeader, LE64(50), {0}, LE64(50), data, EndRecord(data)});
  // Garbage after the patch is never read when the length is given.
  const Bytes padded = Concat({patch, Bytes(100, 0xFF)});
  EXPECT_EQ(ApplyPatch({}, padded, static_cast<std::int64_t>(patch.size())).result, EBD_Success);
  // A length that cuts the patch short ends the delta stream early.
  const auto r = ApplyPatch({}, padded, static_cast<std::int64_t>(patch.size() - 1));
  EXPECT_EQ(r.result, EBD_WritingToNewFile);
  EXPECT_EQ(r.message, "Stream read error");
}

TEST(ApplyPatchTest, WorkerContract) {
  platform::rtl::TMemoryStream patch, out;
  // The original is checked before the patch is read, so the empty patch plays no part in this
  // result.
  TDeltaPatch no_original(nullptr, &patch, &out, 0);
  EXPECT_FALSE(no_original.Prepare());
  EXPECT_EQ(no_original.LastResult(), EBD_OpenSourceFailed);
  EXPECT_EQ(no_original.PatchFile(), -1);
  // PatchFile resets the stored result first, so the cause reported by Prepare is gone. A caller
  // must read it before calling PatchFile.
  EXPECT_EQ(no_original.LastResult(), EBD_UnknownError);
  EXPECT_EQ(no_original.LastErrMsg(), "Prepare was not called");
}

}  // namespace
}  // namespace twp
