/*
 * Checks three groups of helpers against fixed UTF-8 inputs: finding a character's position,
 * replacing or taking characters, and joining strings into a registry multi-string. The tables
 * pair each input with its expected result and a reason that is printed when the case fails.
 */
#include "foundation/UnicodeUtils.h"

#include <gtest/gtest.h>

namespace twp {
namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
const std::string kEuro = "\xE2\x82\xAC";       // one unit, three bytes

// Positions count from 1 and 0 means not found. The emoji fills positions 1 and 2, so the '='
// behind it is at 3, although it is the fifth byte.
TEST(UnicodeUtilsTest, CharPosFromCountsUtf16Units) {
  struct Case { std::string s; char16_t c; int start; int want; const char* why; };
  const Case cases[] = {
      {"a=b=c", u'=', 1, 2, "first"},
      {"a=b=c", u'=', 3, 4, "from a later position"},
      {"a=b=c", u'=', 0, 0, "start below 1"},
      {"a=b", u'=', 9, 0, "start beyond the end"},
      {kEmoji + "=", u'=', 1, 3, "the pair takes two positions"},
      {kEuro + "=", u'=', 1, 2, "three bytes are one position"},
      {"abc", u'=', 1, 0, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(CharPosFrom(c.s, c.c, c.start), c.want) << c.why;
}

TEST(UnicodeUtilsTest, ReplaceAndLastChar) {
  EXPECT_EQ(ReplaceChar("a/b/c", U'/', U'\\'), "a\\b\\c");
  EXPECT_EQ(ReplaceChar("a/b/c", U'/', 0), "abc") << "NUL removes";
  EXPECT_EQ(ReplaceChar(kEuro + "x" + kEuro, U'\u20AC', U'e'), "exe") << "non-ASCII character";
  EXPECT_EQ(ReplaceChar("\xE2\x82", U'\u20AC', U'e'), "\xE2\x82") << "a cut sequence is no match";
  EXPECT_EQ(LastChar(""), "");
  EXPECT_EQ(LastChar("ab"), "b");
  EXPECT_EQ(LastChar("a" + kEuro), kEuro);
  EXPECT_EQ(LastChar("a" + kEmoji), kEmoji);
  EXPECT_EQ(LastChar("a\xFF"), "\xFF") << "an invalid byte is returned as it is";
}

TEST(UnicodeUtilsTest, JoinToMultiSz) {
  using namespace std::string_literals;
  const std::vector<std::string> list = {"a", "bc", "d"};
  struct Case { int from, to; bool each, final_nul; std::string want; const char* why; };
  // The s suffix keeps the NULs inside the expected text; without it the string would end at the
  // first one. The bounds are inclusive list indexes, so from 2 to 1 selects nothing.
  const Case cases[] = {
      {0, 2, true, true, "a\0bc\0d\0\0"s, "a whole multi-string"},
      {1, 1, true, false, "bc\0"s, "one item"},
      {0, 2, false, true, "abcd"s, "no NULs without aNulAfterEach"},
      {2, 1, true, true, "\0\0"s, "no items: an empty multi-string"},
      {0, 9, true, false, "a\0bc\0d\0"s, "clipped to the list"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinToMultiSz(c.from, c.to, list, c.each, c.final_nul), c.want) << c.why;
}

}  // namespace
}  // namespace twp
