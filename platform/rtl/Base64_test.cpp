/*
 * Checks the codec against known pairs in both directions, then against texts it must refuse.
 */
#include "platform/rtl/Base64.h"

#include <gtest/gtest.h>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtl {
namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(EncodeBase64(plain), encoded);
    EXPECT_EQ(DecodeBase64(encoded), plain);
  }
  // The explicit length keeps the zero byte inside the string; 0xff and 0xfe cover bytes that are
  // negative where char is signed.
  EXPECT_EQ(DecodeBase64(EncodeBase64(std::string("\xff\xfe\x00/+", 5))), std::string("\xff\xfe\x00/+", 5));
  EXPECT_EQ(DecodeBase64("Zm8"), "fo") << "padding may be left out";
}

TEST(Base64, RefusesWhatNoEncoderMakes) {
  // "Z" fails on its symbol count, "Zg===" on its padding count, and "Z=g=" on data after padding.
  for (const char* bad : {"Z", "Zm9v!", "Zg==Zg==", "Zg===", "Z=g=", "Zm 9v"}) {
    EXPECT_THROW(DecodeBase64(bad), EConvertError) << bad;
  }
}

}  // namespace
}  // namespace twp::platform::rtl
