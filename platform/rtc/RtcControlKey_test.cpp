/*
 * Pins down the digit keys that end a message: two check digits, a two-digit counter and a run of
 * random digits. Keys are built from fixed digits and compared with known ones, then built at
 * random and passed back through the check under the same counter. The later tests take a key off
 * the end of a message, either by scanning back to a separator or by comparing with a key already
 * known.
 */
#include "platform/rtc/RtcControlKey.h"

#include <gtest/gtest.h>

#include <set>

namespace twp::platform::rtc {
namespace {

TEST(RtcControlKey, MakesTheCapturedKeys) {
  // From the captures: counter 01 with 8 random digits, 02 with 5, 03 with 5.
  EXPECT_EQ(RtcMakeControlKey(1, "36569782"), "720136569782");
  EXPECT_EQ(RtcMakeControlKey(2, "13420"), "630213420");
  EXPECT_EQ(RtcMakeControlKey(3, "96927"), "860396927");
  EXPECT_EQ(RtcMakeControlKey(1, "501534637"), "5101501534637");
}

TEST(RtcControlKey, ChecksKeys) {
  struct Case {
    const char* key;
    int counter;
    bool ok;
    const char* why;
  };
  // Lengths 9 to 14 can pass, 8 and 15 fail. The key that lost a digit still has 11, as many as
  // the accepted call key, so its length alone can't refuse it.
  const Case cases[] = {
      {"720136569782", 1, true, "captured HELLO key"},
      {"630213420", 2, true, "captured START key, 9 digits"},
      {"58043229241", 4, true, "captured call key"},
      {"5101501534637", 1, true, "13 digits, counter restarted by RESET"},
      {"720136569782", 2, false, "right key, wrong counter"},
      {"730136569782", 1, false, "check digits off by one"},
      {"72013656978", 1, false, "a random digit lost"},
      {"26010000", 1, false, "8 digits"},
      {"08010000000000", 1, true, "14 digits, all random zeros"},
      {"080100000000000", 1, false, "15 digits"},
      {"7201365697a2", 1, false, "not a digit"},
      {"", 1, false, "empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtcCheckControlKey(c.key, c.counter), c.ok) << c.why << ": " << c.key;
  }
}

TEST(RtcControlKey, RandomKeysAreValidAndVary) {
  std::set<std::string> seen;
  for (int counter = 1; counter <= 99; ++counter) {
    const std::string k = RtcMakeControlKey(counter);
    EXPECT_GE(k.size(), 9u);
    EXPECT_LE(k.size(), 13u);
    EXPECT_TRUE(RtcCheckControlKey(k, counter)) << k;
    // Skips the check digits and the counter, so the set counts distinct random parts; the counter
    // alone would make the keys differ.
    seen.insert(k.substr(4));
  }
  // Up to 8 repeats among the 99 are tolerated, since a random part may be as short as 5 digits.
  EXPECT_GT(seen.size(), 90u);
}

TEST(RtcControlKey, CounterWrapsAfter99) {
  EXPECT_EQ(RtcNextControlCounter(0), 1);  // after RESET
  EXPECT_EQ(RtcNextControlCounter(1), 2);
  EXPECT_EQ(RtcNextControlCounter(98), 99);
  EXPECT_EQ(RtcNextControlCounter(99), 1);
}

TEST(RtcControlKey, SplitsTrailers) {
  TRtcTrailer t;
  // A hello whose random bytes end in digits: the scan stops at the separator.
  const std::string hello = std::string("\x01" "99", 3) + "\r" + "720136569782";
  ASSERT_TRUE(RtcSplitTrailer(hello, t));
  EXPECT_EQ(t.separator, 0x0D);
  EXPECT_EQ(t.key, "720136569782");
  EXPECT_EQ(t.content, std::string("\x01" "99", 3));

  // The explicit length 5 keeps the zero byte in the string; without it the content would lose its
  // separator.
  const std::string compressed = std::string("x\x01zz\0", 5) + "630213420";
  ASSERT_TRUE(RtcSplitTrailer(compressed, t));
  EXPECT_EQ(t.separator, 0x00);
  EXPECT_EQ(t.content, "x\x01zz");

  // 14 digits after the separator are still scanned; 15 are too many.
  ASSERT_TRUE(RtcSplitTrailer("a\r12345678901234", t));
  EXPECT_EQ(t.key.size(), 14u);
  EXPECT_FALSE(RtcSplitTrailer("a\r123456789012345", t));
  // Nothing but digits: no separator.
  EXPECT_FALSE(RtcSplitTrailer("123456789", t));
  // The separator is reported as found; checking it is the caller's.
  ASSERT_TRUE(RtcSplitTrailer("I=1;630213420", t));
  EXPECT_EQ(t.separator, ';');
  // An empty content before the separator is allowed by the scan.
  ASSERT_TRUE(RtcSplitTrailer("\r630213420", t));
  EXPECT_TRUE(t.content.empty());
}

TEST(RtcControlKey, StripsAnEchoedKey) {
  std::string_view content;
  bool compressed = false;
  ASSERT_TRUE(RtcStripEchoedKey("I=1;860396927", "860396927", content, compressed));
  EXPECT_EQ(content, "I=1;");
  EXPECT_FALSE(compressed);
  // The literal is split because a and b are hex digits and would be read into the \x01 escape.
  // The zero before the key is dropped and reported as compression, whereas the ';' above stays in
  // the content.
  const std::string z = std::string("x\x01" "ab\0", 5) + "663312623899";
  ASSERT_TRUE(RtcStripEchoedKey(z, "663312623899", content, compressed));
  EXPECT_TRUE(compressed);
  EXPECT_EQ(content, "x\x01" "ab");
  EXPECT_FALSE(RtcStripEchoedKey("I=1;860396928", "860396927", content, compressed));
  // A key with nothing before it is refused, unlike the empty content that RtcSplitTrailer accepts
  // before a separator.
  EXPECT_FALSE(RtcStripEchoedKey("860396927", "860396927", content, compressed));
}

TEST(RtcControlKey, CipherKeysJoinInTheHandshakeOrder) {
  EXPECT_EQ(RtcCallCipherKey("SK", "CH"), "SKCH");
  EXPECT_EQ(RtcAnswerCipherKey("CK", "SH"), "CKSH");
  EXPECT_EQ(RtcRandomBytes(32).size(), 32u);
  EXPECT_NE(RtcRandomBytes(16), RtcRandomBytes(16));
}

}  // namespace
}  // namespace twp::platform::rtc
