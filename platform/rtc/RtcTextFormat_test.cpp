/*
 * Checks the conversions against literal texts and values. Floats and date-times make a round
 * trip: a value is written, compared with its expected text, read back and written again. Further
 * lists hold text that the readers must accept or refuse. The tests share no state, so their order
 * does not matter.
 */
#include "platform/rtc/RtcTextFormat.h"

#include <gtest/gtest.h>

#include <cmath>

namespace twp::platform::rtc {
namespace {

TEST(RtcTextFormat, FloatsAsPeersWriteThem) {
  struct Case {
    double v;
    const char* text;
  };
  // Several rows sit on the edges of the layout: 0.00001 and 1e14 are still plain decimals, while
  // 1e-6 and 1e15 take an exponent. 1234567890123456 shows the sixteenth digit being rounded away.
  const Case cases[] = {
      {0, ""},          {0.1, "0.1"},        {1e20, "1E20"},   {3.25, "3.25"},
      {3.14159265358979, "3.14159265358979"}, {1.5e300, "1.5E300"}, {-2.5e-10, "-2.5E-10"},
      {0.00001, "0.00001"},                   {1e-6, "1E-6"},       {2.5e-7, "2.5E-7"},
      {1e14, "100000000000000"},              {1e15, "1E15"},       {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"}, {1.0 / 3, "0.333333333333333"}, {-0.5, "-0.5"},
      {std::acos(-1.0), "3.14159265358979"},  {100, "100"},         {-7.5, "-7.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtcFloatToText(c.v), c.text) << c.v;
    // Zero is left out of the way back because its text is empty and the reader refuses that.
    if (c.text[0] != '\0') {
      double back = 0;
      ASSERT_TRUE(RtcTextToFloat(c.text, back)) << c.text;
      // Compares texts, not doubles: 0.333333333333333 reads back as a different double from 1.0 /
      // 3, yet writes the same 15 digits.
      EXPECT_EQ(RtcFloatToText(back), c.text);
    }
  }
  EXPECT_EQ(RtcFloatToText(NAN), "Nan");
  EXPECT_EQ(RtcFloatToText(-INFINITY), "-Inf");
}

TEST(RtcTextFormat, FloatReaderIsLenientButNotLoose) {
  double v = 0;
  for (const char* ok : {"1", "+1.5", "-.5", "1e5", "1E+05", " 2.5", "5.", "1.5E300"}) {
    EXPECT_TRUE(RtcTextToFloat(ok, v)) << ok;
  }
  // "0x10" fails because parsing stops after the 0, "--1" and "e5" because no digit or point
  // follows the optional sign, and "infinity" because the test for infinity takes just three
  // letters.
  for (const char* bad : {"", "abc", "1,5", "1.5x", "0x10", "--1", "e5", "infinity"}) {
    EXPECT_FALSE(RtcTextToFloat(bad, v)) << bad;
  }
}

TEST(RtcTextFormat, Currency) {
  EXPECT_EQ(RtcCurrencyToText(123456), "12.3456");
  EXPECT_EQ(RtcCurrencyToText(-75000), "-7.5");
  EXPECT_EQ(RtcCurrencyToText(0), "");
  EXPECT_EQ(RtcCurrencyToText(10000), "1");
  EXPECT_EQ(RtcCurrencyToText(1), "0.0001");
  std::int64_t u = 0;
  ASSERT_TRUE(RtcTextToCurrency("12.3456", u));
  EXPECT_EQ(u, 123456);
  ASSERT_TRUE(RtcTextToCurrency("-7.5", u));
  EXPECT_EQ(u, -75000);
  ASSERT_TRUE(RtcTextToCurrency("0.00005", u));  // fifth decimal rounds
  EXPECT_EQ(u, 1);
  // The exponent sends this text through the float reader: 150 * 10000 units.
  ASSERT_TRUE(RtcTextToCurrency("1.5E2", u));
  EXPECT_EQ(u, 1500000);
  EXPECT_FALSE(RtcTextToCurrency("x", u));
  // Refused inside the digit loop, once the whole part passes 922337203685477.
  EXPECT_FALSE(RtcTextToCurrency("99999999999999999999", u));
}

TEST(RtcTextFormat, DateTimes) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
    const char* text;
  };
  const Case cases[] = {
      {2023, 12, 31, 12, 34, 56, 789, "2023-12-31 12:34:56.789"},
      {2024, 2, 29, 0, 0, 0, 0, "2024-2-29"},
      {1899, 12, 30, 1, 2, 3, 4, "1:2:3.4"},           // no date part: time only
      {1899, 12, 31, 0, 0, 0, 0, "1899-12-31"},        // 1.0
      {2024, 1, 2, 3, 4, 5, 6, "2024-1-2 3:4:5.6"},    // milliseconds, not tenths
      {2023, 12, 31, 12, 0, 0, 0, "2023-12-31 12:0:0.0"},
      {1899, 12, 29, 12, 0, 0, 0, "1899-12-29 12:0:0.0"},  // -1.5: time counts forward
      {1, 1, 1, 0, 0, 0, 0, "1-1-1"},
      {9999, 12, 31, 23, 59, 59, 999, "9999-12-31 23:59:59.999"},
  };
  for (const Case& c : cases) {
    double t = 0;
    ASSERT_TRUE(RtcEncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms, t)) << c.text;
    EXPECT_EQ(RtcDateTimeToText(t), c.text);
    double back = 0;
    ASSERT_TRUE(RtcTextToDateTime(c.text, back)) << c.text;
    EXPECT_EQ(RtcDateTimeToText(back), c.text);
  }
  double t = 0;
  ASSERT_TRUE(RtcEncodeDateTime(1899, 12, 29, 12, 0, 0, 0, t));
  EXPECT_EQ(t, -1.5);
  EXPECT_EQ(RtcDateTimeToText(1.0), "1899-12-31");
  EXPECT_EQ(RtcDateTimeToText(0.0), "");
  EXPECT_EQ(RtcDateTimeToText(0.5), "12:0:0.0");
  // A hair below midnight stays on its day.
  EXPECT_EQ(RtcDateTimeToText(45000.0 - 1e-10), "2023-3-14 23:59:59.999");
}

TEST(RtcTextFormat, DateReaderAcceptsPeerVariants) {
  double want = 0, got = 0;
  // The texts below spell out 600 because ".6" would mean 6 ms. The doubles must match exactly, so
  // the reader has to combine day and time with the same result as the encoder.
  ASSERT_TRUE(RtcEncodeDateTime(2024, 1, 2, 3, 4, 5, 600, want));
  for (const char* text : {"2024-1-2 3:4:5.600", "2024/01/02 03:04:05.600", "2024-01-02T03:04:05.600"}) {
    ASSERT_TRUE(RtcTextToDateTime(text, got)) << text;
    EXPECT_EQ(got, want) << text;
  }
  ASSERT_TRUE(RtcTextToDateTime("12:30", got));
  EXPECT_EQ(got, 0.5 + 30.0 / 1440);
  ASSERT_TRUE(RtcTextToDateTime("45000.25", got));
  EXPECT_EQ(got, 45000.25);
  // Refused for a day or month that does not exist, an hour above 23, four digits of milliseconds,
  // and text that is neither time nor number.
  for (const char* bad : {"2023-2-29", "2024-13-1", "25:0:0", "1:2:3.4567", "x", "2024-1-2 x"}) {
    EXPECT_FALSE(RtcTextToDateTime(bad, got)) << bad;
  }
}

TEST(RtcTextFormat, Integers) {
  std::int64_t v = 0;
  ASSERT_TRUE(RtcTextToInt64("-42", v));
  EXPECT_EQ(v, -42);
  ASSERT_TRUE(RtcTextToInt64("+7", v));
  EXPECT_EQ(v, 7);
  ASSERT_TRUE(RtcTextToInt64("$FF", v));
  EXPECT_EQ(v, 255);
  ASSERT_TRUE(RtcTextToInt64("0x10", v));
  EXPECT_EQ(v, 16);
  // The negative range reaches one further than the positive, so these digits are read with a
  // minus sign and refused without it.
  ASSERT_TRUE(RtcTextToInt64("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(RtcTextToInt64("9223372036854775808", v));
  EXPECT_FALSE(RtcTextToInt64("12a", v));
  EXPECT_FALSE(RtcTextToInt64("", v));
  EXPECT_FALSE(RtcTextToInt64("-", v));
}

}  // namespace
}  // namespace twp::platform::rtc
