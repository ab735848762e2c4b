/*
 * Checks Base64 in both directions on known pairs and all byte values, and the refusal of
 * malformed text.
 */
#include "platform/rtl/NetEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace twp::platform::rtl {
namespace {

TEST(NetEncodingTest, Base64RoundTripsTheRfcVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    std::string back;
    EXPECT_TRUE(Base64Decode(encoded, back)) << encoded;
    EXPECT_EQ(back, plain);
  }
  std::string all;
  // Covers bytes from 0x80 up, where a signed char could go wrong; 256 bytes also leave one over
  // after 85 groups.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_TRUE(Base64Decode(Base64Encode(all), back));
  EXPECT_EQ(back, all);
}

TEST(NetEncodingTest, Base64RefusesWhatIsNotBase64) {
  for (const char* text : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "Zh==", "Zm9=", "Zm 9v", "=Zm9"}) {
    // Starts filled, so the check below proves that a refusal empties it.
    std::string out = "stale";
    EXPECT_FALSE(Base64Decode(text, out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
}

}  // namespace
}  // namespace twp::platform::rtl
