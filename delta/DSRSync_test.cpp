/*
 * Runs the signature, delta and rebuild streams over in-memory files and checks exact bytes,
 * record shapes, map lookups and exception messages. The helpers form a pipeline: an old file
 * becomes signature bytes, these and a new file become a delta, and the delta and the old file
 * must give back the new file. A parser splits a delta into records so that tests can check which
 * ranges were copied and which were sent. One kind of checksum calculator has to be used through
 * all stages of a round trip.
 */
#include "delta/DSRSync.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "delta/DSCRC.h"
#include "delta/DSGenUtil.h"
#include "delta/DSMD4.h"
#include "delta/DSMD5.h"
#include "delta/LittleEndian.h"

namespace twp {
namespace {

namespace rtl = platform::rtl;
using Bytes = std::vector<std::uint8_t>;

// The generator's sequence is fixed by the seed, so each run sees the same bytes. Different seeds
// give unrelated content; the same seed with another length gives a common prefix.
Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Reads a whole input stream in pieces of `piece` bytes.
Bytes ReadAll(IInputStream& in, std::int32_t piece = 262144) {
  // The piece size decides where reads cut the stream's internal records, so callers choose odd
  // sizes to exercise reads that stop in the middle of one. It must be positive, or the loop ends
  // at once.
  Bytes out, buf(static_cast<std::size_t>(piece));
  for (;;) {
    // A short read is not the end here; only a count of zero or less is. An exception from the
    // stream passes through and the bytes gathered so far are lost.
    const std::int32_t n = in.ReadBytes(buf.data(), piece, TReadBuffMode::rmAvailable);
    if (n <= 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

// A stream over a byte vector that owns its own copy.
IInputStreamPtr Over(const Bytes& bytes) {
  return CreateInputStream(std::make_unique<rtl::TMemoryStream>(bytes).release(), true);
}
IRandomInputStreamPtr RandomOver(const Bytes& bytes) {
  return CreateRandomInputStream(std::make_unique<rtl::TMemoryStream>(bytes).release(), true);
}

Bytes Signature(const Bytes& source, ICheckSum128Ptr calc = CRC128Calc()) {
  auto sum = CreateSumCalcStream(Over(source), calc);
  // A full chunk record takes 1 + 16 * 20 = 321 bytes, so reads of 1000 bytes end inside records
  // and the stream must resume correctly.
  return ReadAll(*sum, 1000);
}

// One parsed delta record, with n kept signed as in the stream: positive for literals, negative
// for copies, zero for the end. In the end record the offset field holds the new file's size
// instead.
struct Record {
  std::int64_t n;
  std::int64_t offset;  // copies only
};

// Splits a delta stream into its records (literal bytes skipped).
std::vector<Record> Records(const Bytes& delta) {
  // Expects a well-formed delta: lengths are followed without bounds checks, and the loop stops
  // only at an end record.
  std::vector<Record> out;
  std::size_t p = 0;
  for (;;) {
    const auto n = static_cast<std::int64_t>(GetLE64(&delta[p]));
    p += 8;
    if (n == 0) {
      out.push_back({0, static_cast<std::int64_t>(GetLE64(&delta[p]))});
      // After the zero word, 8 bytes of size and 16 of checksum must be all that is left, so
      // nothing may follow the end record.
      EXPECT_EQ(p + 24, delta.size());
      return out;
    }
    if (n > 0) {
      out.push_back({n, 0});
      p += static_cast<std::size_t>(n);
    } else {
      out.push_back({n, static_cast<std::int64_t>(GetLE64(&delta[p]))});
      p += 8;
    }
  }
}

Bytes Delta(const Bytes& old_file, const Bytes& new_file) {
  auto diff = CreateDiffCalcStream(Over(Signature(old_file)), Over(new_file));
  return ReadAll(*diff);
}

// Pieces of 5000 bytes are smaller than a full 65536-byte record, so one record is handed out over
// several reads.
Bytes Rebuild(const Bytes& old_file, const Bytes& delta) {
  auto rebuild = CreateReconstructStream(Over(delta), RandomOver(old_file));
  return ReadAll(*rebuild, 5000);
}

TEST(WeakSumTest, SmallValuesAndRolling) {
  const std::uint8_t b[] = {1, 2, 3};
  // The sums for 1, 2 are s1 = 1, 3 and s2 = 1, 1 + 3 = 4. Rolling out 1 and in 3 gives s1 = 3 - 1
  // + 3 = 5 and s2 = 4 - 2 * 1 + 5 = 7, the same as a fresh sum over 2, 3.
  EXPECT_EQ(RSyncWeakSum(b, 1, 0), 0x00010001u);
  EXPECT_EQ(RSyncWeakSum(b, 2, 0), 0x00040003u);
  EXPECT_EQ(RSyncRollSum(RSyncWeakSum(b, 2, 0), 2, 1, 3), 0x00070005u);
  EXPECT_EQ(RSyncWeakSum(b + 1, 2, 0), 0x00070005u);
}

TEST(WeakSumTest, MatchesTheDefinitionForAnyLengthAndStart) {
  const Bytes data = Random(20000, 3);
  // Length 0 must return the initial value unchanged, and 31, 32 and 33 surround a multiple of 32.
  // The nonzero start checks that a sum can be continued from an earlier piece.
  for (std::int32_t len : {0, 1, 31, 32, 33, 512, 8192, 20000}) {
    for (std::uint32_t initial : {0u, 0x12345678u}) {
      // Reference calculation, one byte at a time: s1 adds the byte, then s2 adds the new s1, both
      // modulo 65536. The order matters, since s2 must include the current byte.
      std::uint32_t s1 = initial & 0xFFFF, s2 = initial >> 16;
      for (std::int32_t i = 0; i < len; ++i) {
        s1 = (s1 + data[static_cast<std::size_t>(i)]) & 0xFFFF;
        s2 = (s2 + s1) & 0xFFFF;
      }
      EXPECT_EQ(RSyncWeakSum(data.data(), len, initial), (s2 << 16) | s1) << len;
    }
  }
  // Rolling across a long run equals the fresh sum at every position.
  std::uint32_t sum = RSyncWeakSum(data.data(), 8192, 0);
  // After step i the window starts at i + 1, so data[i] has left and data[i + 8192] has entered.
  // Each result feeds the next roll, so an error would carry forward; ASSERT stops at the first
  // one.
  for (std::size_t i = 0; i + 8192 < 12000; ++i) {
    sum = RSyncRollSum(sum, 8192, data[i], data[i + 8192]);
    ASSERT_EQ(sum, RSyncWeakSum(data.data() + i + 1, 8192, 0)) << i;
  }
}

// Signature shapes: (source size, block size, entry counts of the records).
struct SigCase {
  std::size_t size;
  std::int16_t block_size;
  std::vector<int> records;
};

TEST(SignatureTest, Shapes) {
  const SigCase cases[] = {
      {0, 0, {}},                // empty: block size 0 and only the end record
      {1000, 1000, {1}},         // under 1024 bytes: one block covering the file
      {1500, 512, {2}},          // 476 trailing bytes without an entry
      {131072, 8192, {16}},      // second refill reads nothing and gives only the end record
      {200000, 8192, {16, 8}},   // 3392 trailing bytes without an entry
      {16383, 1024, {15}},
      {65536, 8192, {8}},
  };
  for (const auto& c : cases) {
    const Bytes source = Random(c.size, 11);
    auto stream = CreateSumCalcStream(Over(source));
    const Bytes sig = ReadAll(*stream, 777);
    std::size_t p = 0;
    EXPECT_EQ(static_cast<std::int16_t>(sig[0] | (sig[1] << 8)), c.block_size) << c.size;
    p = 2;
    std::size_t block = 0;
    for (int k : c.records) {
      // ASSERT, not EXPECT: a wrong count would put every later offset in this signature out of
      // step.
      ASSERT_EQ(sig[p], k) << c.size;
      // The record's first entry describes the next block of the file.
      const std::uint8_t* at = source.data() + block * static_cast<std::size_t>(c.block_size);
      EXPECT_EQ(GetLE32(&sig[p + 1]), RSyncWeakSum(at, c.block_size, 0));
      std::uint8_t strong[16];
      CRC128Calc()->CheckSum(at, c.block_size).ToBytes(strong);
      EXPECT_EQ(0, std::memcmp(&sig[p + 5], strong, 16));
      p += 1 + 20 * static_cast<std::size_t>(k);
      block += static_cast<std::size_t>(k);
    }
    // The end record is 1 + 8 + 16 = 25 bytes. For 200000 bytes the whole signature is 2 + 321 +
    // 161 + 25 = 509 bytes.
    ASSERT_EQ(sig.size(), p + 25) << c.size;
    EXPECT_EQ(sig[p], 0);
    EXPECT_EQ(GetLE64(&sig[p + 1]), c.size);
    // The total checksum covers the whole source, including trailing bytes that have no block
    // entry.
    EXPECT_EQ(Cardinal128ToStr(TCardinal128::FromBytes(&sig[p + 9])),
              CRC128Calc()->CheckSumStr(source.data(), static_cast<std::int32_t>(source.size())));
    // The stream's own totals are asked for only after it has been read to its end, and must agree
    // with those it wrote.
    EXPECT_EQ(stream->TotalSize(), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(stream->CheckSumStr(), CRC128Calc()->CheckSumStr(source.data(), static_cast<std::int32_t>(c.size)));
  }
  EXPECT_EQ(Signature({}).size(), 27u);
}

TEST(SignatureTest, MissingCalculatorIsRefused) {
  try {
    CreateSumCalcStream(Over({}), nullptr);
    // Reached only if nothing was thrown; FAIL records the failure and leaves the test.
    FAIL();
  } catch (const EDSValidation& e) {
    EXPECT_EQ(e.Message(), "DSRSync.TRSyncStream.Create: parameter \"CheckSumCalc\" is nil");
  }
}

TEST(SumMapTest, LastEqualBlockWinsAndLookups) {
  Bytes source = Random(8192, 1);
  source.insert(source.end(), source.begin(), source.end());  // two identical blocks
  source.resize(200000, 7);
  auto map = CreateSumMap(Over(Signature(source)));
  EXPECT_EQ(map->BlockSize(), 8192);
  EXPECT_EQ(map->TotalSize(), 200000);
  const std::uint32_t weak = RSyncWeakSum(source.data(), 8192, 0);
  const TCardinal128 strong = CRC128Calc()->CheckSum(source.data(), 8192);
  std::int64_t offset = -1;
  EXPECT_TRUE(map->LookupCheapSum(weak));
  EXPECT_TRUE(map->LookupStrongSum(strong, weak, offset));
  // Blocks at 0 and 8192 are equal, and the map reports the later one.
  EXPECT_EQ(offset, 8192);
  // The strong checksum alone is not enough: the weak one given with it must belong to the same
  // entry.
  EXPECT_FALSE(map->LookupStrongSum(strong, weak + 1, offset));
  EXPECT_FALSE(map->LookupCheapSum(weak ^ 0x10000));
  map->FreeSums();
  EXPECT_FALSE(map->LookupCheapSum(weak));
}

TEST(SumMapTest, ShortOrOversizedSignaturesAreRefused) {
  const Bytes sig = Signature(Random(200000, 2));
  // The cuts fall before and inside the block size, before the first count, after the count,
  // inside the first record's entries, and one byte short of the total checksum. None may yield a
  // partly filled map.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}, sig.size() - 1}) {
    Bytes shorter(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_THROW(CreateSumMap(Over(shorter)), rtl::EReadError) << cut;
  }
  EXPECT_THROW(CreateSumMap(Over(sig), 23), EDSValidation);  // 24 entries, 23 allowed
  // The limit is inclusive: 200000 / 8192 gives 24 whole blocks, and exactly 24 are accepted.
  EXPECT_NO_THROW(CreateSumMap(Over(sig), 24));
}

TEST(DeltaTest, EmptyNewFileGivesOnlyTheEndRecord) {
  const Bytes delta = Delta(Random(5000, 1), {});
  // A zero word, the size and the checksum: 8 + 8 + 16 bytes.
  ASSERT_EQ(delta.size(), 32u);
  EXPECT_EQ(GetLE64(&delta[0]), 0u);
  EXPECT_EQ(GetLE64(&delta[8]), 0u);
  EXPECT_EQ(Cardinal128ToStr(TCardinal128::FromBytes(&delta[16])), std::string(32, '0'));
}

TEST(DeltaTest, SmallOldFilesSendTheNewFileAsLiterals) {
  const Bytes new_file = Random(150000, 4);
  // The files come from different seeds, so no block is expected to match. The 150000 bytes then
  // go out as literals of 65536, 65536 and 18928.
  for (const Bytes& old_file : {Bytes{}, Random(511, 5)}) {
    const Bytes delta = Delta(old_file, new_file);
    const auto records = Records(delta);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].n, 65536);
    EXPECT_EQ(records[1].n, 65536);
    EXPECT_EQ(records[2].n, 150000 - 131072);
    EXPECT_EQ(records[3].offset, 150000);  // the end record's size
    EXPECT_EQ(Rebuild(old_file, delta), new_file);
  }
}

TEST(DeltaTest, IdenticalFileCopiesJoinAcrossFillsUpToTheRecordLimit) {
  const Bytes file = Random(200000, 6);
  auto diff = CreateDiffCalcStream(Over(Signature(file)), Over(file));
  const Bytes delta = ReadAll(*diff);
  // One copy run over all 24 blocks, cut only at the 64 KiB record limit,
  // though the scan windows end elsewhere.
  const std::vector<Record> expected = {{-65536, 0}, {-65536, 65536}, {-65536, 131072}, {3392, 0}, {0, 200000}};
  const auto records = Records(delta);
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].n, expected[i].n) << i;
    EXPECT_EQ(records[i].offset, expected[i].offset) << i;
  }
  // The factory returns the checksum stream interface, so the counters are reached by a cast
  // across to the other interface.
  auto effect = std::dynamic_pointer_cast<IEffectiveness>(diff);
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->BytesSaved(), 196608);
  // Counts matched blocks, not records: 24 blocks were joined into three copy records.
  EXPECT_EQ(effect->ABlocks(), 24);
  EXPECT_EQ(effect->BBlocks(), 1);
  EXPECT_EQ(diff->CheckSumStr(), CRC128Calc()->CheckSumStr(file.data(), 200000));
  EXPECT_EQ(diff->TotalSize(), 200000);
}

TEST(DeltaTest, InsertedByteIsSentThenCopiesResume) {
  const Bytes old_file = Random(100000, 8);
  Bytes new_file = old_file;
  new_file.insert(new_file.begin() + 100, 0xAB);
  const Bytes delta = Delta(old_file, new_file);
  const auto records = Records(delta);
  // The first block no longer matches; copies resume at the second block.
  ASSERT_GE(records.size(), 3u);
  // The old second block starts at 8192 and now sits at 8193 in the new file, so everything before
  // that is literal. Finding it there needs the byte-by-byte roll, not a scan in block steps.
  EXPECT_EQ(records[0].n, 8193);
  EXPECT_EQ(records[1].n, -65536);
  EXPECT_EQ(records[1].offset, 8192);
  EXPECT_EQ(Rebuild(old_file, delta), new_file);
}

// Old file: blocks A B A B C (8 KiB each) then a tail. Every equal block is a
// candidate; the one that continues the copy run is taken, else the first.
TEST(DeltaTest, AmongEqualBlocksTheOneThatContinuesTheRunIsCopied) {
  const Bytes a = Random(8192, 20), b = Random(8192, 21), c = Random(8192, 22);
  const auto join = [](std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  const Bytes tail = Random(100, 23);
  const Bytes old_file = join({&a, &b, &a, &b, &c, &tail});
  // New: B A B C: B's first copy is at 8192, then A continues it at 16384, ...
  const Bytes new_file = join({&b, &a, &b, &c, &tail});
  const Bytes delta = Delta(old_file, new_file);
  const auto records = Records(delta);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].n, -4 * 8192);
  // B lies at 8192 and 24576 in the old file. Starting at 8192 lets A at 16384, B at 24576 and C
  // at 32768 follow without a break; starting at 24576 would end the run at the next A.
  EXPECT_EQ(records[0].offset, 8192);
  EXPECT_EQ(records[1].n, 100);
  EXPECT_EQ(Rebuild(old_file, delta), new_file);
}

// Long runs of one repeated block (zeros) copy as runs, not one record per block.
TEST(DeltaTest, ZeroRunsCopyAsRuns) {
  Bytes old_file = Random(200000, 24);
  old_file.insert(old_file.begin() + 65536, 1 << 20, 0);  // 1 MiB of zeros, block-aligned
  Bytes new_file = old_file;
  new_file[5000] ^= 1;
  new_file.insert(new_file.end() - 1000, 300000, 0);  // more zeros near the end, unaligned
  const Bytes delta = Delta(old_file, new_file);
  EXPECT_EQ(Rebuild(old_file, delta), new_file);
  std::size_t copies = 0;
  for (const Record& r : Records(delta)) copies += r.n < 0 ? 1 : 0;
  // About (1248 KiB + 300000 bytes) / 64 KiB copy records, plus a few breaks.
  EXPECT_LE(copies, 30u);
}

// The whole-file checksum is taken beside the stream's work for large inputs;
// each calculator's value must still be that of the bytes in order.
TEST(DeltaTest, WholeFileChecksumsOfLargeInputsMatchTheCalculator) {
  const Bytes old_file = Random(3 << 20, 25);
  Bytes new_file = old_file;
  // Changes one byte in every 100003, so matched and literal stretches alternate through the file.
  // XOR with a nonzero value alters the byte whatever it was.
  for (std::size_t i = 0; i < new_file.size(); i += 100003) new_file[i] ^= 0x5A;
  for (const ICheckSum128Ptr& calc : {CRC128Calc(), MD5Calc(), MD4Calc()}) {
    const Bytes sig_bytes = Signature(old_file, calc);
    // The last 16 bytes of a signature are its total checksum.
    EXPECT_EQ(Cardinal128ToStr(TCardinal128::FromBytes(&sig_bytes[sig_bytes.size() - 16])),
              calc->CheckSumStr(old_file.data(), static_cast<std::int32_t>(old_file.size())));
    auto diff = CreateDiffCalcStream(Over(sig_bytes), Over(new_file), calc);
    const Bytes delta = ReadAll(*diff);
    const std::string expected = calc->CheckSumStr(new_file.data(), static_cast<std::int32_t>(new_file.size()));
    EXPECT_EQ(diff->CheckSumStr(), expected);
    auto rebuild = CreateReconstructStream(Over(delta), RandomOver(old_file), calc);
    // Reads of 70000 bytes are larger than a full record, so one read spans several records.
    EXPECT_EQ(ReadAll(*rebuild, 70000), new_file);
    EXPECT_EQ(rebuild->CheckSumStr(), expected);
  }
}

TEST(DeltaTest, MissingSignatureIsRefused) {
  try {
    CreateDiffCalcStream(nullptr, Over({}));
    FAIL();
  } catch (const EDSValidation& e) {
    EXPECT_EQ(e.Message(), "DSRSync.TDiffCalcStream.Create: parameter \"SumStream\" is nil");
  }
}

// Builds delta streams by hand from little-endian words. For example, {-10, 995} is a copy of 10
// bytes from old offset 995.
Bytes Record64(std::initializer_list<std::int64_t> words) {
  Bytes out;
  for (std::int64_t w : words) {
    std::uint8_t b[8];
    PutLE64(b, static_cast<std::uint64_t>(w));
    out.insert(out.end(), b, b + 8);
  }
  return out;
}

TEST(RebuildTest, WrongRecordedSizeIsReportedAfterEveryByte) {
  const Bytes old_file = Random(20000, 9);
  Bytes delta = Delta(old_file, old_file);
  // The end record's size field starts 24 bytes before the end, ahead of the 16-byte checksum.
  const std::size_t end = delta.size() - 24;
  PutLE64(&delta[end], 19999);
  auto rebuild = CreateReconstructStream(Over(delta), RandomOver(old_file));
  Bytes got(20000);
  // The read asks for exactly the file's length, so all data arrives before the mismatch is
  // raised; the one-byte read below then meets the end record.
  EXPECT_EQ(rebuild->ReadBytes(got.data(), 20000, TReadBuffMode::rmAvailable), 20000);
  EXPECT_EQ(got, old_file);
  try {
    rebuild->ReadBytes(got.data(), 1, TReadBuffMode::rmAvailable);
    FAIL();
  } catch (const EDSValidationPatchMismatch& e) {
    EXPECT_EQ(e.Message(),
              "DSRSync.TReconstructStream.FillInternalBuffer: RSync total size from diff (19999) does not "
              "match result (20000)");
  }
  // A rebuild that failed its final check must not report a checksum or size as if it had
  // completed.
  EXPECT_THROW(rebuild->CheckSum(), EDSValidation);
  EXPECT_THROW(rebuild->TotalSize(), EDSValidation);
}

TEST(RebuildTest, WrongChecksumIsReported) {
  const Bytes old_file = Random(3000, 10);
  Bytes delta = Delta(old_file, old_file);
  delta.back() ^= 1;
  // The exception leaves through the read loop, so the helper returns no bytes for a file whose
  // checksum differs.
  EXPECT_THROW(Rebuild(old_file, delta), EDSValidationPatchMismatch);
}

// Malformed delta streams: (stream, exception message) - each fails cleanly.
TEST(RebuildTest, MalformedRecordsAreRefused) {
  const Bytes old_file = Random(1000, 12);
  // INT64_MIN has no positive counterpart, so its length cannot simply be negated before the range
  // check. Offset INT64_MAX would overflow if the length were added to it. In the 1000-byte old
  // file, a copy of 10 at 995 finds only 5 bytes.
  const std::pair<Bytes, std::string> cases[] = {
      {Record64({65538}), "DSRSync.TReconstructStream.FillInternalBuffer: internal error (buffer overflow)"},
      {Record64({-65538, 0}), "DSRSync.TReconstructStream.FillInternalBuffer: internal error (buffer overflow)"},
      {Record64({INT64_MIN, 0}), "DSRSync.TReconstructStream.FillInternalBuffer: internal error (buffer overflow)"},
      {Record64({-10, -1}), "DSRSync.TReconstructStream.FillInternalBuffer: internal error (negative position)"},
      {Record64({-10, 995}), "Stream read error"},               // copy past the old file's end
      {Record64({-10, INT64_MAX}), "Stream read error"},
      {Record64({5}), "Stream read error"},                      // ends inside a literal
      {Bytes{1, 2, 3}, "Stream read error"},                     // ends inside a record head
      {Record64({0, 0}), "Stream read error"},                   // end record without its checksum
  };
  for (const auto& [delta, message] : cases) {
    try {
      Rebuild(old_file, delta);
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << message;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
  try {
    CreateReconstructStream(Over({}), nullptr);
    FAIL();
  } catch (const EDSValidation& e) {
    EXPECT_EQ(e.Message(), "DSRSync.TReconstructStream.Create: parameter \"RawStreamA\" is nil");
  }
}

TEST(RebuildTest, CompletedRebuildReportsItsChecksum) {
  const Bytes old_file = Random(50000, 13);
  Bytes new_file = old_file;
  // The change lies in the fourth block, 24576 to 32767, so the rebuild has to mix copied and
  // literal data.
  new_file[30000] ^= 0xFF;
  auto diff = CreateDiffCalcStream(Over(Signature(old_file, MD5Calc())), Over(new_file), MD5Calc());
  const Bytes delta = ReadAll(*diff);
  auto rebuild = CreateReconstructStream(Over(delta), RandomOver(old_file), MD5Calc());
  EXPECT_EQ(ReadAll(*rebuild), new_file);
  EXPECT_EQ(rebuild->CheckSumStr(), MD5Calc()->CheckSumStr(new_file.data(), 50000));
  EXPECT_EQ(rebuild->TotalSize(), 50000);
  // Totals are checked before closing. After the close even a read that demands all its bytes
  // returns 0 and does not raise.
  rebuild->CloseThis();
  Bytes b(1);
  EXPECT_EQ(rebuild->ReadBytes(b.data(), 1, TReadBuffMode::rmAll), 0);
}

}  // namespace
}  // namespace twp
