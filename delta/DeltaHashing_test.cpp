#include "delta/DeltaHashing.h"

#include <gtest/gtest.h>

#include "delta/DSCRC.h"
#include "delta/DSMD5.h"
#include "delta/DeltaTestUtil.h"
#include "delta/LittleEndian.h"

namespace twp {
namespace {

using delta_test::Bytes;
using delta_test::MakeHash;
using delta_test::RandomBytes;

TEST(HashFileTest, ServiceHashOfAnEmptyFileIs41Bytes) {
  const auto r = MakeHash({}, EBD_CRC128, true, ECL_None);
  ASSERT_EQ(r.result, EBD_Success) << r.message;
  Bytes expected = {0xEB, 0xEB, 0x1F, 0x00, 0x00, 0x01, 27, 0, 0, 0, 28, 0, 0, 0,
                    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0,  0};  // block size 0, end mark, size 0
  expected.resize(41, 0);  // the checksum of no bytes: 16 zeros
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(r.hash, std::string(32, '0'));
}

TEST(HashFileTest, CrcWithRawDeflateHasNoHeader) {
  const Bytes source = RandomBytes(3000, 1);
  const auto r = MakeHash(source, EBD_CRC128, false, ECL_Default);
  ASSERT_EQ(r.result, EBD_Success);
  EXPECT_NE(GetLE32(r.output.data()), kDeltaHeaderMagic);
  EXPECT_EQ(GetLE32(r.output.data()), 2 + 1 + 5 * 20 + 25u);  // the first block's raw length
  EXPECT_EQ(r.hash, CRC128Calc()->CheckSumStr(source.data(), 3000));
}

TEST(HashFileTest, StoredLengthMarksRawAndPackedBlocks) {
  // Signatures of random data do not shrink: zlib's larger output size is stored, then the raw bytes.
  const Bytes random = RandomBytes(300000, 2);
  auto r = MakeHash(random, EBD_MD5, true, ECL_Max);
  ASSERT_EQ(r.result, EBD_Success);
  std::uint32_t raw = GetLE32(&r.output[6]), stored = GetLE32(&r.output[10]);
  EXPECT_GT(stored, raw);
  EXPECT_EQ(r.output.size(), 6 + 8 + raw);
  EXPECT_EQ(r.hash, MD5Calc()->CheckSumStr(random.data(), 300000));
  // A source of repeated blocks gives a signature that packs well.
  const Bytes zeros(1 << 20, 0);
  r = MakeHash(zeros, EBD_CRC128, true, ECL_Fastest);
  ASSERT_EQ(r.result, EBD_Success);
  raw = GetLE32(&r.output[6]);
  stored = GetLE32(&r.output[10]);
  EXPECT_LE(stored, raw);
  EXPECT_EQ(r.output.size(), 6 + 8 + stored);
  // ECL_None stores every block raw with S = R + 1.
  r = MakeHash(zeros, EBD_MD5, false, ECL_None);
  EXPECT_EQ(GetLE32(&r.output[10]), GetLE32(&r.output[6]) + 1);
}

TEST(HashFileTest, WorkerContract) {
  platform::rtl::TMemoryStream src(Bytes{1, 2, 3}), out;
  TDeltaHashing before(&src, &out);
  std::int64_t saved = 0;
  EXPECT_EQ(before.ProduceHashValues(saved), -1);
  EXPECT_EQ(before.LastResult(), EBD_UnknownError);
  EXPECT_EQ(before.LastErrMsg(), "Prepare was not called");
  TDeltaHashing no_source(nullptr, &out);
  EXPECT_FALSE(no_source.Prepare());
  EXPECT_EQ(no_source.LastResult(), EBD_OpenSourceFailed);
  EXPECT_TRUE(no_source.Prepare());  // a second Prepare does nothing
  TDeltaHashing no_hash(EBD_CRC128, true, ECL_None, &src, nullptr);
  EXPECT_FALSE(no_hash.Prepare());
  EXPECT_EQ(no_hash.LastResult(), EBD_CreateHashFile);
  EXPECT_EQ(no_hash.LastErrMsg(), "No hash filename was given");
}

TEST(ErrorMessageTest, Texts) {
  EXPECT_EQ(TDeltaBase::ErrorMessage(EBD_Success), "");
  EXPECT_EQ(TDeltaBase::ErrorMessage(25), "");
  EXPECT_EQ(TDeltaBase::ErrorMessage(99), "");
  EXPECT_EQ(TDeltaBase::ErrorMessage(EBD_UnknownError), "An unknown error occurred");
  EXPECT_EQ(TDeltaBase::ErrorMessage(EBD_DiffTooBig), "The patch file is too big");
}

}  // namespace
}  // namespace twp
