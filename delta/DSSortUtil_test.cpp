/*
 * Checks VariantCompare against a table of value pairs, covering text with and without regard to
 * case, text against other types, numbers of mixed types, dates and nulls. A second test puts one
 * pair of strings to the two shared comparer objects.
 */
#include "delta/DSSortUtil.h"

#include <gtest/gtest.h>

namespace twp {
namespace {

TEST(VariantCompareTest, Table) {
  const auto ic = TCaseSensitivity::csIgnoreCase, cs = TCaseSensitivity::csCaseSensitive;
  const struct {
    TDSVariant a, b;
    TCaseSensitivity sensitivity;
    int expected;
  } cases[] = {
      {std::string("abc"), std::string("ABC"), ic, 0},        // case ignored
      {std::string("abc"), std::string("ABC"), cs, 1},        // 'a' after 'A'
      {std::u16string(u"b"), std::string("a"), cs, 1},        // wide against single-byte
      {std::string("10"), std::int64_t{9}, cs, -1},           // the number compares as text: "10" < "9"
      {true, std::string("True"), cs, 0},                     // a Boolean's text
      {std::int64_t{9}, 10.5, cs, -1},                        // numbers numerically
      {std::uint64_t{5}, std::int64_t{5}, cs, 0},
      {TDSCurrency{25000}, 2.5, cs, 0},
      {TDSDate{2.0}, TDSDate{1.5}, cs, 1},
      {TDSNull{}, TDSNull{}, cs, 0},
      {TDSNull{}, std::int64_t{1}, cs, -1},                   // null is smallest
      {std::string("x"), TDSNull{}, ic, 1},
  };
  // Results are matched exactly and not just by sign, so an answer of 2 for "greater" would fail.
  // The expected value places a relative to b.
  for (const auto& c : cases) EXPECT_EQ(VariantCompare(c.a, c.b, c.sensitivity), c.expected);
}

TEST(VariantCompareTest, SharedComparers) {
  EXPECT_EQ(IgnoreCaseVariantCompare()->Compare(std::string("A"), std::string("a")), 0);
  EXPECT_EQ(CaseSensitiveVariantCompare()->Compare(std::string("A"), std::string("a")), -1);
}

}  // namespace
}  // namespace twp
