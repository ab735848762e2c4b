/*
 * Pins the CRC calculators to fixed values, to zlib and to one another. The 32-bit tests cover
 * plain, widened and lower-cased text, and the 64- and 128-bit tests cover how bytes are dealt to
 * lanes and how the lanes print as text. Further tests require the same bytes to give the same
 * value whether they arrive in one call, in chunks or from a stream.
 */
#include "delta/DSCRC.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "delta/DSGenUtil.h"

namespace twp {
namespace {

namespace rtl = platform::rtl;

TEST(CRC32Test, PublishedCheckValues) {
  auto calc = CRC32Calc();
  EXPECT_EQ(calc->CheckSum(std::string_view("123456789")), 0xCBF43926u);  // the CRC-32 check value
  // No input gives 0, which is also the value that starts a fresh run.
  EXPECT_EQ(calc->CheckSum(std::string_view("")), 0u);
  EXPECT_EQ(calc->CheckSum(std::string_view("abc")), 0x352441C2u);
  EXPECT_EQ(calc->CheckSumStr(std::string_view("abc")), "352441C2");
  EXPECT_EQ(calc->CheckSumBits(), 32);
}

TEST(CRC32Test, ContinuesAcrossCalls) {
  auto util = NewCRCUtil();
  // The finished checksum doubles as the resume state: the value for "12345" goes back in exactly
  // as returned, and adding "6789" must give the check value of "123456789".
  const std::uint32_t first = util->CalcCRC32("12345", 5, 0);
  EXPECT_EQ(util->CalcCRC32("6789", 4, first), 0xCBF43926u);
}

TEST(CRC32Test, WideFamiliesWidenBytesAndLowerOnlyAsciiCapitals) {
  auto util = NewCRCUtil();
  // Widening "abc" feeds 61 00 62 00 63 00, and the two mixed-case spellings below must reduce to
  // those same six bytes.
  EXPECT_EQ(util->CalcCRC32_Wide(std::string_view("abc")), 0xAD957AB0u);
  EXPECT_EQ(util->CalcCRC32_WideLowerCase(std::string_view("ABC")), 0xAD957AB0u);
  EXPECT_EQ(util->CalcCRC32_WideLowerCase(std::string_view("aBc")), 0xAD957AB0u);
  // 0x40, 0x5B and bytes from 0x80 up are left alone.
  for (std::string_view s : {std::string_view("\x40"), std::string_view("\x5B"), std::string_view("\x80\xC4")}) {
    // 0x40 and 0x5B sit just outside 'A' (0x41) and 'Z' (0x5A), so a range that is off by one
    // shows here. A Latin-1 lowercasing would turn 0xC4 into 0xE4 and fail too.
    EXPECT_EQ(util->CalcCRC32_WideLowerCase(s), util->CalcCRC32_Wide(s)) << s;
  }
  EXPECT_EQ(util->CalcCRC32_Wide(std::string_view("123456789")), 0xA290E877u);
  // The same through the wide calculator, which equals the CRC-32 of UTF-16LE text.
  EXPECT_EQ(CRC32WideCalc()->CheckSum(std::string_view("abc")), CRC32Calc()->CheckSum(std::u16string_view(u"abc")));
}

TEST(CRC32Test, WideFamiliesRefuseWideText) {
  auto util = NewCRCUtil();
  try {
    // A call that returns normally reaches FAIL, so a missing exception cannot pass unnoticed.
    util->CalcCRC32_Wide(std::u16string_view(u"abc"));
    FAIL();
  } catch (const EDSValidation& e) {
    EXPECT_EQ(e.Message(), "DSCRC.TCRCUtil.CalcCRC32_Wide: not supported");
  }
  EXPECT_THROW(util->CalcCRC32_Wide_W(u"x"), EDSValidation);
  EXPECT_THROW(util->CalcCRC32_WideLowerCase(std::u16string_view(u"x")), EDSValidation);
  EXPECT_THROW(CRC32WideLowerCaseCalc()->CheckSum_W(u"x"), EDSValidation);
}

TEST(CRC64Test, TwoLanes) {
  // Lane 0 receives "ac" and lane 1 receives "b"; the text is lane 0 then lane 1, each with its
  // most significant digit first.
  EXPECT_EQ(CRC64Calc()->CheckSumStr(std::string_view("abc")), "E98478FB71BEEFF9");
  EXPECT_EQ(CRC64Calc()->CheckSumStr(std::string_view("123456789")), "555F3E23F91A8B91");
  auto chunk = CRC64Calc()->NewChunkCalc64();
  chunk->Update("a", 1);
  // This piece has to begin in lane 1, so the chunk calculator must carry the lane index between
  // updates as well as the lane values.
  chunk->Update("bc", 2);
  EXPECT_EQ(chunk->CheckSumStr(), "E98478FB71BEEFF9");
}

// Each lane is the standard CRC-32 of the bytes at positions k, k+4, ...
TEST(CRC128Test, LaneTableForLengthsZeroToNine) {
  // Row n is the value after the first n bytes, so a row differs from the one before it in a
  // single lane: row 5 changes lane 0, where "5" follows "1".
  static const char* const kExpected[10] = {
      "00000000000000000000000000000000", "b7efdc83000000000000000000000000",
      "b7efdc830dbed51a0000000000000000", "b7efdc830dbed51a9b8ed26d00000000",
      "b7efdc830dbed51a9b8ed26d381bb6f3", "6ed137d10dbed51a9b8ed26d381bb6f3",
      "6ed137d117d313639b8ed26d381bb6f3", "6ed137d117d31363c0d20f0d381bb6f3",
      "6ed137d117d31363c0d20f0d9659f1d2", "0b1cdc2717d31363c0d20f0d9659f1d2"};
  const std::string input = "123456789";
  for (int n = 0; n <= 9; ++n) {
    EXPECT_EQ(CRC128Calc()->CheckSumStr(input.data(), n), kExpected[n]) << n;
  }
  EXPECT_EQ(CRC128Calc()->CheckSumStr(std::string_view("abc")), "43beb7e8f9efbe716fdfb90600000000");
  TCardinal128 abc = CRC128Calc()->CheckSum(std::string_view("abc"));
  // A lane is a number, while the text lists its bytes lowest first, so 0xE8B7BE43 is the 43beb7e8
  // above.
  EXPECT_EQ(abc.v[0], 0xE8B7BE43u);
  EXPECT_EQ(abc.v[3], 0u);
}

// Each kernel against zlib's CRC-32 per lane, for lengths around the 32- and
// 64-byte groups and every starting lane.
TEST(CRC128Test, KernelMatchesPerLaneReference) {
  // The fixed seed gives the same bytes on every run, so a failing length and lane can be
  // reproduced.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(5000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (auto kernel :
       {TCrc128Kernel::kPortable, TCrc128Kernel::kSsse3, TCrc128Kernel::kPclmul, TCrc128Kernel::kVpclmul})
  for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 100u, 127u, 128u, 129u, 1000u, 4999u}) {
    for (int start_lane = 0; start_lane < 4; ++start_lane) {
      TCardinal128 crc;
      std::int32_t index = start_lane;
      if (!Crc128UpdateWith(kernel, crc, index, data.data(), len)) continue;  // not on this processor
      for (int lane = 0; lane < 4; ++lane) {
        uLong ref = crc32(0, nullptr, 0);
        bool any = false;
        for (std::size_t i = 0; i < len; ++i) {
          // Starting at lane 3, byte 0 belongs to lane 3, byte 1 to lane 0 and byte 4 to lane 3
          // again.
          if (static_cast<int>((i + start_lane) % 4) == lane) {
            ref = crc32(ref, &data[i], 1);
            any = true;
          }
        }
        // A lane that received no byte must stay 0: with one byte and start lane 3, that is lanes
        // 0 to 2.
        EXPECT_EQ(crc.v[lane], any ? ref : 0u) << len << " " << start_lane << " " << lane << " kernel "
                                               << static_cast<int>(kernel);
      }
      // The index wraps, so the next call continues in the right lane: 33 bytes from lane 3 give
      // 36 % 4 = 0.
      EXPECT_EQ(index, static_cast<std::int32_t>((start_lane + len) % 4));
    }
  }
  EXPECT_EQ(Crc32Update(0, data.data(), data.size()), crc32(0, data.data(), static_cast<uInt>(data.size())));
}

TEST(CRC128Test, ChunksGiveTheOneShotValue) {
  auto chunk = CRC128Calc()->NewChunkCalc128();
  EXPECT_EQ(chunk->CheckSumStr(), "00000000000000000000000000000000");
  chunk->Update("a", 1);
  chunk->Update("", 0);
  chunk->Update("x", -1);  // ignored
  chunk->Update("bc", 2);
  EXPECT_EQ(chunk->CheckSumStr(), "43beb7e8f9efbe716fdfb90600000000");
  // The total is 1 + 2; the empty and negative updates add nothing.
  EXPECT_EQ(chunk->TotalSize(), 3);
  // A continuing call with index 2 puts its first byte in lane 2.
  auto util = NewCRCUtil();
  std::int32_t index = 2;
  TCardinal128 crc = util->CalcCRC128("c", 1, TCardinal128{}, index);
  EXPECT_EQ(crc.v[2], 0x06B9DF6Fu);
  EXPECT_EQ(index, 3);
}

TEST(CRC128Test, StreamsAreReadFromTheirPosition) {
  rtl::TMemoryStream s;
  s.WriteBuffer("xxabc", 5);
  s.SetPosition(2);
  EXPECT_EQ(CRC128Calc()->CheckSumStr(&s), "43beb7e8f9efbe716fdfb90600000000");
  EXPECT_EQ(s.Position(), 5);
  // The previous read left the position at 5, so no bytes remain and the result is the empty
  // value. The next read needs the rewind for the same reason.
  EXPECT_EQ(CRC128Calc()->CheckSumStr(&s), "00000000000000000000000000000000");  // at its end
  s.SetPosition(2);
  EXPECT_EQ(CRC32Calc()->CheckSum(CreateInputStream(&s, false)), 0x352441C2u);
  try {
    NewCRCUtil()->CalcCRC128(static_cast<rtl::TStream*>(nullptr));
    FAIL();
  } catch (const EDSValidation& e) {
    EXPECT_EQ(e.Message(), "DSCRC.TCRCUtil.CalcCRC128: parameter \"s\" is nil");
  }
}

TEST(CRCUtilTest, BufferSizeAndSameHash) {
  auto util = NewCRCUtil();
  EXPECT_EQ(util->GetBufferSize(), 32768);
  // 4097 rounds up to 257 * 16 = 4112, while 4096 is already a multiple of 16 and stays.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 4096}, {-5, 4096}, {4097, 4112}, {4096, 4096}};
  for (auto [in, out] : cases) {
    util->SetBufferSize(in);
    EXPECT_EQ(util->GetBufferSize(), out) << in;
  }
  TCardinal128 a{{1, 2, 3, 4}}, b{{1, 2, 3, 5}};
  EXPECT_FALSE(util->SameHash(a, b));  // differs only in lane 3
  EXPECT_TRUE(util->SameHash(a, a));
}

}  // namespace
}  // namespace twp
