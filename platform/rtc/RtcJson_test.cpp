// JSON from peers read into records: the shapes the management service sends,
// the number kinds, escapes, and texts that must be refused.
#include "platform/rtc/RtcJson.h"

#include <gtest/gtest.h>

#include "platform/rtc/RtcCodec.h"

namespace twp::platform::rtc {
namespace {

// Compares the native encoding rather than single fields, so the chosen type is checked along with
// the value: -2147483649 is one below the 32-bit minimum and must come out as L, not I.
TEST(RtcJson, ReadsValuesAsThePlatformDoes) {
  struct Case {
    const char* json;
    const char* code;  // the value's native encoding
    const char* why;
  };
  const Case cases[] = {
      {R"({"Item":{"Success":true,"isAdmin":false}})", "RE=1;Item:RE=2;Success:B=T;isAdmin:B=;",
       "the verify answer"},
      {" [1, -2147483649, 2.5, null] ", "AR=4;I=1;L=-2147483649;F=2.5;X=;", "number kinds, blanks around"},
      {R"({"a":1,"a":2})", "RE=1;a:I=2;", "a repeated name keeps the last value"},
      {"{}", "RE=0;", "empty object"},
  };
  for (const Case& c : cases) {
    TRtcValue v;
    ASSERT_TRUE(RtcJsonToValue(c.json, v)) << c.why;
    EXPECT_EQ(RtcToCode(v), c.code) << c.why;
  }
  TRtcValue text;
  // The raw literal hands the escapes to the parser undecoded; the last two are one surrogate pair
  // and must give a single four-byte character.
  ASSERT_TRUE(RtcJsonToValue(R"("a\"\\\/\n\u00e9\ud83d\ude00")", text));
  EXPECT_EQ(text.asText(), "a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80") << "escapes and a surrogate pair";
}

TEST(RtcJson, RefusesMalformedText) {
  std::string deep;
  // Counting from 0 through the limit plus one gives 66 brackets, the smallest nesting that is
  // refused.
  for (int i = 0; i <= kRtcJsonMaxDepth + 1; ++i) deep += '[';
  for (int i = 0; i <= kRtcJsonMaxDepth + 1; ++i) deep += ']';
  const std::string cases[] = {
      "",          "{",           R"({"a":})",    R"({"a" 1})",  "[1,]",        "01",   "1.",
      "tru",       R"("\ud800")", R"("\x")",      "\"a\nb\"",    "{} x",        "\"\xFF\"", "1e999",
      deep,
  };
  for (const std::string& json : cases) {
    TRtcValue v;
    // Starts from a non-null value, so the null check below proves that failure clears old
    // content.
    v.setInteger(7);
    EXPECT_FALSE(RtcJsonToValue(json, v)) << json.substr(0, 20);
    EXPECT_TRUE(v.isNull()) << json.substr(0, 20);
  }
}

}  // namespace
}  // namespace twp::platform::rtc
