/*
 * Checks the MD4 and MD5 calculators against published digests, then uses the one-shot digest as
 * the yardstick for other routes to the same answer: many buffers at once, each vector kernel by
 * itself, and data fed in chunks. Further cases cover byte order, wide text, stream positions and
 * null streams. The larger inputs come from fixed formulas, so a failure repeats with the same
 * bytes. A kernel the processor lacks is skipped, not failed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "delta/DSGenUtil.h"
#include "delta/DSMD4.h"
#include "delta/DSMD5.h"

namespace twp {
namespace {

namespace rtl = platform::rtl;

struct Vector {
  const char* input;
  const char* md4;
  const char* md5;
};

// The test suites of RFC 1320 and RFC 1321.
constexpr Vector kRfcSuites[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "043f8582f241db351ce627e153e7f0e4", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

// The 62-character input leaves no room for the length in its first block, and the 80-digit one
// fills a block before its padding, so both run to two blocks.
TEST(DigestTest, RfcSuites) {
  for (const auto& v : kRfcSuites) {
    EXPECT_EQ(MD4Calc()->CheckSumStr(std::string_view(v.input)), v.md4) << v.input;
    EXPECT_EQ(MD5Calc()->CheckSumStr(std::string_view(v.input)), v.md5) << v.input;
  }
  EXPECT_EQ(MD5Calc()->CheckSumBits(), 128);
}

// Several buffers at once (eight or sixteen side by side where the processor
// allows) give each buffer's own digest, at every length around the padding
// boundaries and for counts that leave lanes unused.
TEST(DigestTest, ManyBuffersAtOnceMatchOneByOne) {
  // Sized for the largest case: buffer 32 starts at 32 * 8192 + 32 and its 8192 bytes still end
  // inside.
  std::vector<std::uint8_t> data(34 * 8192 + 40);
  // i * 131 repeats every 256 bytes and the shifted term moves the pattern every 512. With starts
  // 8193 bytes apart the buffers differ, so a digest put in the wrong slot shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  for (const ICheckSum128Ptr& calc : {MD5Calc(), MD4Calc()}) {
    // 55 is the longest message that closes in one block and 119 the longest in two; 56 and 120
    // each tip into one more.
    for (std::int32_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 8192}) {
      for (std::int32_t count : {1, 7, 8, 9, 16, 17, 33}) {
        std::vector<const std::uint8_t*> buffers;
        // The extra i shifts each start by one more byte, so the kernels meet unaligned messages.
        for (std::int32_t i = 0; i < count; ++i) buffers.push_back(data.data() + i * 8192 + i);
        std::vector<TCardinal128> many(static_cast<std::size_t>(count));
        calc->CheckSumMany(buffers.data(), count, length, many.data());
        for (std::int32_t i = 0; i < count; ++i) {
          EXPECT_EQ(many[static_cast<std::size_t>(i)], calc->CheckSum(buffers[static_cast<std::size_t>(i)], length))
              << length << " " << count << " " << i;
        }
      }
    }
  }
}

// Each kernel the processor has, forced, against the one-shot digest: the
// dispatch above runs only the widest, so the narrower one is checked here.
class DigestKernelTest : public ::testing::TestWithParam<TMDKernel> {};

TEST_P(DigestKernelTest, EveryKernelMatchesTheOneShotDigest) {
  if (!MDKernelSupported(GetParam())) {
    GTEST_SKIP() << (GetParam() == TMDKernel::kLanes512
                         ? "this processor has no AVX-512F: the 512-bit kernel cannot run here"
                         : "this processor has no AVX2: the 256-bit kernel cannot run here");
  }
  using ManyWith = bool (*)(TMDKernel, const std::uint8_t* const*, std::int32_t, std::int32_t, TCardinal128*);
  struct Digest {
    const char* name;
    ICheckSum128Ptr one_shot;
    ManyWith many;
  };
  // Each one-shot calculator is paired with the forced-kernel function of the same digest; their
  // shared signature lets one loop serve both.
  const Digest digests[] = {{"MD5", MD5Calc(), MD5CheckSumManyWith}, {"MD4", MD4Calc(), MD4CheckSumManyWith}};
  std::vector<std::uint8_t> data(34 * 8192 + 40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  for (const Digest& d : digests) {
    for (std::int32_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 8192}) {
      for (std::int32_t count : {1, 7, 8, 9, 16, 17, 33}) {
        std::vector<const std::uint8_t*> buffers;
        for (std::int32_t i = 0; i < count; ++i) buffers.push_back(data.data() + i * 8192 + i);
        std::vector<TCardinal128> many(static_cast<std::size_t>(count));
        // A false result means nothing was digested, so the test stops here rather than compare
        // untouched outputs.
        ASSERT_TRUE(d.many(GetParam(), buffers.data(), count, length, many.data())) << d.name;
        for (std::int32_t i = 0; i < count; ++i) {
          EXPECT_EQ(many[static_cast<std::size_t>(i)], d.one_shot->CheckSum(buffers[static_cast<std::size_t>(i)], length))
              << d.name << " " << length << " " << count << " " << i;
        }
      }
    }
  }
}

// Names the cases by lane count; gtest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(Kernels, DigestKernelTest, ::testing::Values(TMDKernel::kLanes256, TMDKernel::kLanes512),
                         [](const auto& info) { return info.param == TMDKernel::kLanes512 ? "Lanes512" : "Lanes256"; });

TEST(DigestTest, DigestBytesAreStoredInRfcOrder) {
  std::uint8_t bytes[16];
  MD5Calc()->CheckSum(std::string_view("")).ToBytes(bytes);
  // These are the first and last digit pairs of the text form, so swapping the bytes inside a word
  // would be noticed at both ends.
  EXPECT_EQ(bytes[0], 0xd4);
  EXPECT_EQ(bytes[15], 0x7e);
}

TEST(DigestTest, WideTextIsUtf16LeBytes) {
  const auto wide = MD5Calc()->CheckSumStr(std::u16string_view(u"abc"));
  EXPECT_NE(wide, MD5Calc()->CheckSumStr(std::string_view("abc")));
  // The explicit size 6 is needed: a view built from the literal alone would stop at the first
  // zero byte. Each letter is its low byte followed by a zero.
  EXPECT_EQ(wide, MD5Calc()->CheckSumStr(std::string_view("a\0b\0c\0", 6)));
  EXPECT_EQ(MD4Calc()->CheckSumStr_W(u""), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(DigestTest, ChunkCalculatorCanBeReadMidwayAndContinued) {
  for (const auto& calc : {MD5Calc(), MD4Calc()}) {
    auto chunk = calc->NewChunkCalc128();
    chunk->Update("a", 1);
    // Reading must leave the running state as it was, or adding "bc" could not give the digest of
    // "abc" below.
    EXPECT_EQ(chunk->CheckSumStr(), calc->CheckSumStr(std::string_view("a")));
    chunk->Update("bc", 2);
    // Zero and negative sizes add nothing: neither the digest nor the total of 3 moves.
    chunk->Update("zz", 0);
    chunk->Update("zz", -3);
    EXPECT_EQ(chunk->CheckSumStr(), calc->CheckSumStr(std::string_view("abc")));
    EXPECT_EQ(chunk->TotalSize(), 3);
  }
  // Many chunks across block boundaries give the one-shot digest.
  std::string text(1000, 'q');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  auto chunk = MD5Calc()->NewChunkCalc128();
  // 37 shares no factor with 64, so the cuts fall at shifting places within the blocks. The last
  // chunk is a single byte (1000 = 27 * 37 + 1).
  for (std::size_t i = 0; i < text.size(); i += 37) {
    chunk->Update(text.data() + i, static_cast<std::int32_t>(std::min<std::size_t>(37, text.size() - i)));
  }
  EXPECT_EQ(chunk->CheckSum(), MD5Calc()->CheckSum(text.data(), 1000));
}

TEST(DigestTest, StreamForms) {
  rtl::TMemoryStream memory;
  memory.WriteBuffer("xxabc", 5);
  // Steps past the two leading x bytes: digests run from the current position, so the expected
  // values are those of "abc".
  memory.SetPosition(2);
  // A memory stream is digested in place and keeps its position.
  EXPECT_EQ(MD5Calc()->CheckSumStr(&memory), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(memory.Position(), 2);
  // Through an input stream the bytes are consumed.
  auto in = CreateInputStream(&memory, false);
  EXPECT_EQ(Cardinal128ToStr(MD4Hash(in)), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(memory.Position(), 5);
  // Caught by hand so that the message text can be checked too; FAIL is reached when nothing is
  // thrown.
  try {
    MD5Hash(static_cast<IInputStream*>(nullptr));
    FAIL();
  } catch (const EDSValidation& e) {
    EXPECT_EQ(e.Message(), "DSMD5.MD5Hash: parameter \"Stream\" is nil");
  }
  // An empty stream pointer given to the calculator must raise the same exception type as the
  // direct call.
  EXPECT_THROW(MD4Calc()->CheckSum(IInputStreamPtr()), EDSValidation);
}

}  // namespace
}  // namespace twp
