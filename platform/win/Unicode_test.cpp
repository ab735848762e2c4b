/*
 * Checks the conversions with short literals whose bytes and unit counts can be worked out by
 * hand. Text goes out and back again where the conversion keeps everything, and bad or unpaired
 * input is checked for its replacement or refusal.
 */
#include "platform/win/Unicode.h"

#include <gtest/gtest.h>

namespace twp::platform::win {
namespace {

TEST(UnicodeTest, RoundTripsAndCountsUtf16Units) {
  struct Case { std::string utf8; std::size_t units; const char* why; };
  const Case cases[] = {
      {"", 0, "empty"},
      {"abc", 3, "ascii"},
      {"\xC3\xBC" "ber", 4, "two-byte letter counts once"},
      {"\xE2\x82\xAC", 1, "euro sign, three bytes"},
      {"\xF0\x9F\x98\x80", 2, "emoji takes a surrogate pair"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Length(c.utf8), c.units) << c.why;
    EXPECT_EQ(Utf8ToUtf16(c.utf8).size(), c.units) << c.why;
    // The way back must give the same bytes, so the emoji's pair has to be joined into one
    // four-byte sequence again.
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.utf8)), c.utf8) << c.why;
  }
}

TEST(UnicodeTest, CesuSurrogatesJoinAndBadBytesAreReplaced) {
  const std::u16string emoji = u"\U0001F600";
  const std::string cesu = Utf16ToCesu8(emoji);
  // Two surrogates of three bytes each.
  EXPECT_EQ(cesu.size(), 6u);
  EXPECT_EQ(Utf8ToUtf16(cesu), emoji);
  // The literal is split because a hex escape would otherwise take the b as another digit.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  // An overlong form of the zero character.
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
  EXPECT_FALSE(IsValidUtf8(cesu));
  // A real U+FFFD in the text, not a replaced byte.
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBD"));
}

TEST(UnicodeTest, LittleEndianBytesOfUtf16) {
  const std::u16string text = u"A\u00FC\U0001F600";
  const std::vector<std::uint8_t> bytes = Utf16ToLEBytes(text);
  // The emoji is the pair D83D DE00, so its bytes are 3D D8 00 DE.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x41, 0, 0xFC, 0, 0x3D, 0xD8, 0x00, 0xDE})) << "low byte first";
  EXPECT_EQ(LEBytesToUtf16(bytes), text);
  const std::vector<std::uint8_t> odd = {0x41, 0, 0x42};
  EXPECT_EQ(LEBytesToUtf16(odd), u"A") << "an odd last byte is ignored";
}

TEST(UnicodeTest, CaseFoldsPerCodePoint) {
  EXPECT_TRUE(SameTextNoCase("\xC3\xBC" "BER", "\xC3\x9C" "ber"));  // über / Über
  EXPECT_FALSE(SameTextNoCase("abc", "abd"));
  EXPECT_LT(CompareTextNoCase("ab", "abc"), 0);
  EXPECT_EQ(UpperCaseUtf8("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");  // ß has no simple upper case
}

}  // namespace
}  // namespace twp::platform::win
