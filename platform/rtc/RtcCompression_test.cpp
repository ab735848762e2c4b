#include "platform/rtc/RtcCompression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/rtc/RtcTestVectors.h"

namespace twp::platform::rtc {
namespace {

using testing::FromHex;
using testing::ToHex;

// Our fast level gives the platform's bytes, and its streams inflate back.
TEST(RtcCompression, PlatformCases) {
  const auto rows = testing::ReadTsv("compress_cases.tsv");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    const std::string plain = FromHex(row[0]);
    const std::string z = FromHex(row[1]);
    EXPECT_EQ(ToHex(RtcZlibCompress(plain)), row[1]);
    std::string out;
    ASSERT_TRUE(RtcZlibInflate(z, plain.size(), out));
    EXPECT_EQ(out, plain);
  }
}

TEST(RtcCompression, SizeRule) {
  struct Case {
    std::size_t code_len, zlib_len;
    bool pays;
    const char* why;
  };
  const Case cases[] = {
      {255, 10, false, "below 256 bytes never"},
      {256, 10, true, "256 bytes and much smaller"},
      {300, 298, true, "zlib two shorter: len(zlib) < len(code)-1"},
      {300, 299, false, "zlib exactly len(code)-1"},
      {300, 300, false, "no gain"},
  };
  for (const Case& c : cases) EXPECT_EQ(RtcCompressionPays(c.code_len, c.zlib_len), c.pays) << c.why;

  std::string out = "untouched";
  EXPECT_FALSE(RtcCompressCode(std::string(255, 'a'), out));
  EXPECT_EQ(out, "untouched");
  ASSERT_TRUE(RtcCompressCode(std::string(256, 'a'), out));
  EXPECT_EQ(out.back(), '\0');
  EXPECT_EQ(out.substr(0, 2), std::string("\x78\x01", 2));
  std::string back;
  ASSERT_TRUE(RtcZlibInflate(std::string_view(out).substr(0, out.size() - 1), 256, back));
  EXPECT_EQ(back, std::string(256, 'a'));
  // Incompressible code goes as it is.
  std::string noise;
  std::mt19937 gen(7);
  for (int i = 0; i < 1000; ++i) noise += static_cast<char>(gen());
  EXPECT_FALSE(RtcCompressCode(noise, out));
}

TEST(RtcCompression, LargeCodeThatDoesNotCompressGoesAsItIs) {
  std::string code(2 * kRtcCompressProbeFrom, '\0');
  std::uint32_t x = 12345;
  for (char& c : code) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::string out = "untouched";
  EXPECT_FALSE(RtcCompressCode(code, out)) << "random bytes";
  EXPECT_EQ(out, "untouched");

  // Text goes compressed, also when its random part comes after the probe.
  std::string text(kRtcCompressProbe, 'a');
  text += code.substr(0, kRtcCompressProbeFrom / 2);
  text += std::string(kRtcCompressProbeFrom, 'b');
  ASSERT_TRUE(RtcCompressCode(text, out));
  std::string back;
  ASSERT_TRUE(RtcZlibInflate(std::string_view(out).substr(0, out.size() - 1), text.size(), back));
  EXPECT_EQ(back, text);
}

TEST(RtcCompression, ASenderThatCountsItsMemoryGetsTheSameBytes) {
  // Listing-like text, compressible, of several sizes.
  for (const std::size_t size : {std::size_t{300}, std::size_t{70000}, std::size_t{3} << 20}) {
    std::string code;
    for (std::size_t i = 0; code.size() < size; ++i) code += "name:W=12\"file" + std::to_string(i * 7919) + "\";";
    code.resize(size);
    std::string expected;
    ASSERT_TRUE(RtcCompressCode(code, expected)) << size;
    EXPECT_EQ(expected, RtcZlibCompress(code) + std::string(1, '\0')) << size << ": the platform's bytes";

    std::size_t held = 0;
    std::size_t most = 0;
    std::string out;
    ASSERT_TRUE(RtcCompressCode(code, out, kRtcCompressFast, [&](std::size_t bytes) {
      held = bytes;
      most = std::max(most, bytes);
      return true;
    }, 16));
    EXPECT_EQ(out, expected) << size;
    EXPECT_GE(out.capacity(), out.size() + 15) << "room for the tail";
    EXPECT_GE(held, out.capacity()) << "what the compressed form holds is told";
    if (size > 4096) {
      EXPECT_LT(most, code.size() / 2) << "never a buffer of the code's size for code that compresses well";
    }

    std::string refused = "untouched";
    EXPECT_FALSE(RtcCompressCode(code, refused, kRtcCompressFast, [](std::size_t) { return false; }, 0));
    EXPECT_EQ(refused, "untouched") << "no room: the code goes as it is";
  }
}

TEST(RtcCompression, InflateRefusesBadStreamsAndRespectsTheBound) {
  const std::string plain(100000, 'z');
  const std::string z = RtcZlibCompress(plain);
  std::string out;
  EXPECT_TRUE(RtcZlibInflate(z, plain.size(), out));
  EXPECT_EQ(out.size(), plain.size());
  // One byte over the caller's bound: refused, whatever the stream claims.
  EXPECT_FALSE(RtcZlibInflate(z, plain.size() - 1, out));
  EXPECT_FALSE(RtcZlibInflate(z, 0, out));
  // Cut short, garbage, trailing bytes after the stream, empty.
  EXPECT_FALSE(RtcZlibInflate(std::string_view(z).substr(0, z.size() - 3), plain.size(), out));
  EXPECT_FALSE(RtcZlibInflate("xx", 1000, out));
  EXPECT_FALSE(RtcZlibInflate(z + "junk", plain.size(), out));
  EXPECT_FALSE(RtcZlibInflate("", 1000, out));
  // An empty payload inflates to nothing.
  EXPECT_TRUE(RtcZlibInflate(RtcZlibCompress(""), 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(RtcCompression, RecognisesCompressedBodies) {
  EXPECT_TRUE(RtcIsCompressedBody(std::string("x\x01\0", 3)));
  EXPECT_FALSE(RtcIsCompressedBody("I=1;"));
  EXPECT_FALSE(RtcIsCompressedBody(""));
}

TEST(RtcCompression, BoundedInflateTellsWhyAndChargesBeforeGrowing) {
  const std::string plain(1 << 20, 'z');
  const std::string z = RtcZlibCompress(plain);
  std::string out;
  std::size_t asked = 0;
  const auto count = [&](std::size_t capacity) {
    asked = capacity;
    return true;
  };
  EXPECT_EQ(RtcZlibInflateBounded(z, plain.size(), out, count), TRtcInflateResult::Ok);
  EXPECT_GE(asked, plain.size()) << "the final capacity was asked for";
  EXPECT_EQ(RtcZlibInflateBounded(z, 4096, out, count), TRtcInflateResult::TooLarge);
  EXPECT_LE(asked, 4097u) << "never grown past the bound";
  EXPECT_EQ(RtcZlibInflateBounded(z, plain.size(), out, [](std::size_t c) { return c < 100000; }),
            TRtcInflateResult::NoRoom);
  EXPECT_EQ(RtcZlibInflateBounded("xx", 1000, out, count), TRtcInflateResult::Invalid);
}

// What the caller is told is what the output holds in all at each moment: a
// stream that gives more than its first buffer takes is sized without
// keeping its output, then inflated into one buffer of exactly its size, so
// that no two buffers live at once and nothing beyond the code is held; one
// that passes the bound, or that the caller has no room for, is refused
// holding no more than the first buffer.
TEST(RtcCompression, BoundedInflateHoldsOneBufferOfTheCodesSize) {
  struct Case {
    const char* what;
    std::size_t size;
  };
  for (const Case c : {Case{"within the first buffer", 3000}, Case{"1 MiB", 1 << 20}, Case{"8 MiB", 8 << 20}}) {
    SCOPED_TRACE(c.what);
    std::string plain(c.size, 'z');
    for (std::size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 13);
    const std::string z = RtcZlibCompress(plain);
    std::vector<std::size_t> told;
    const auto reserve = [&](std::size_t bytes) {
      told.push_back(bytes);
      return true;
    };
    std::string out;
    ASSERT_EQ(RtcZlibInflateBounded(z, plain.size(), out, reserve), TRtcInflateResult::Ok);
    EXPECT_EQ(out, plain);
    ASSERT_FALSE(told.empty());
    EXPECT_LE(out.capacity(), told.back()) << "the output holds what was asked for last";
    EXPECT_LE(told.back(), std::max<std::size_t>(plain.size(), 4096) + 16) << "and no more than the code needs";
    const std::size_t first = told.front();
    for (std::size_t i = 1; i < told.size(); ++i) {
      EXPECT_TRUE(told[i] == 0 || told[i - 1] == 0) << "a buffer grows only once the last one has gone";
    }

    // Past the bound: refused, having held the first buffer at most.
    told.clear();
    if (plain.size() > first) {
      EXPECT_EQ(RtcZlibInflateBounded(z, plain.size() - 1, out, reserve), TRtcInflateResult::TooLarge);
      EXPECT_LE(*std::max_element(told.begin(), told.end()), first);
      // No room for the whole code: refused when its size is known.
      told.clear();
      EXPECT_EQ(RtcZlibInflateBounded(z, plain.size(), out,
                                      [&](std::size_t bytes) {
                                        told.push_back(bytes);
                                        return bytes < plain.size();
                                      }),
                TRtcInflateResult::NoRoom);
      EXPECT_EQ(told.back(), plain.size());
    }
  }
}

}  // namespace
}  // namespace twp::platform::rtc
