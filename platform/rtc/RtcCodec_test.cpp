/*
 * Exercises the value codec in both directions: code is parsed into values, checked through their
 * accessors, and written again, where the result must match byte for byte. Small helpers turn test
 * text into bytes, and one builder supplies sample answers for the tests on size bounds and
 * in-place writing. Later tests feed malformed, deeply nested and oversized bodies to the reader
 * and compare the error text or the limit that stopped it. The tests share no state, so they can
 * run in any order.
 */
#include "platform/rtc/RtcCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/rtc/RtcTestVectors.h"
#include "platform/rtc/RtcTextFormat.h"

namespace twp::platform::rtc {
namespace {

using testing::FromHex;
using T = TRtcValueTypes;

// A literal with its NUL bytes.
#define LIT(s) std::string(s, sizeof(s) - 1)

// `\xNN` escapes of the vector tables as bytes.
std::string Unescape(std::string_view s) {
  // An escape takes four characters, so i + 3 must still be a valid index. The branch advances i
  // by 3 and the loop adds the fourth step. A backslash without a full escape after it is copied
  // as it stands.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
      out += FromHex(s.substr(i + 2, 2));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The checks here don't stop the test: after a failed parse the caller gets a default value.
// Callers therefore test the pointer from asRecord or asFunction with ASSERT_NE before using it.
TRtcValue ParseOne(std::string_view code) {
  TRtcParsedCode p = RtcParseCode(code);
  EXPECT_TRUE(p.ok()) << p.error << " in " << code;
  EXPECT_EQ(p.values.size(), 1u) << code;
  return p.values.empty() ? TRtcValue() : std::move(p.values[0]);
}

// Values are written back to back with no separator, because each code ends itself. A body of
// several values can thus be compared whole.
std::string ReEncode(std::string_view code) {
  TRtcParsedCode p = RtcParseCode(code);
  EXPECT_TRUE(p.ok()) << p.error;
  std::string out;
  for (const TRtcValue& v : p.values) RtcAppendCode(out, v);
  return out;
}

// Every call of the recorded session: request and answer code parse and
// write back to the same bytes.
TEST(RtcCodec, RecordedEncodingsRoundTrip) {
  // Each row has three columns: the escaped request, the escaped answer and the same answer in
  // hex. The two answer forms are compared first, so a slip in the table shows up as such and not
  // as a codec error.
  const auto rows = testing::ReadTsv("value_encodings.tsv");
  ASSERT_GE(rows.size(), 30u);
  int checked = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    if (row[2].rfind("(long", 0) == 0) continue;  // long rows are covered by the captures
    const std::string request = Unescape(row[0]);
    const std::string answer = FromHex(row[2]);
    EXPECT_EQ(Unescape(row[1]), answer);
    EXPECT_EQ(ReEncode(request), request);
    EXPECT_EQ(ReEncode(answer), answer);
    const TRtcValue call = ParseOne(request);
    EXPECT_EQ(call.isType(), T::rtc_Function) << request;
    ++checked;
  }
  // Guards against a test that passes because nearly every row was skipped. With the 30 rows
  // required above, at most two may be long ones.
  EXPECT_GE(checked, 28);
}

TEST(RtcCodec, EveryKindReadsAsRecorded) {
  // Quoted lengths count bytes, so quotes and semicolons inside need no escape: S=5 covers ab;"c.
  // Wide strings are little-endian UTF-16, and the space before the closing quote of w is data: AC
  // 20 is the euro sign, the third unit of its 6 bytes.
  const std::string wire = LIT(
      "RE=27;null:X=;bt:B=T;bf:B=;i0:I=;i:I=-123456;imax:I=2147483647;k:K=4000000000;"
      "l:L=9223372036854775807;lneg:L=-5000000000;f:F=3.25;fpi:F=3.14159265358979;fbig:F=1.5E300;"
      "fsmall:F=-2.5E-10;c:C=12.3456;dt:D=2023-12-31 12:34:56.789;d:D=2024-2-29;t:D=1:2:3.4;"
      "one:D=1899-12-31;s:S=5\"ab;\"c\";sempty:S=;w:W=6\"W\x00\xE9\x00\xAC \";txt:T=6\"T\xC3\xA9\xE2\x82\xAC\";"
      "ba:BA=4\"\x00\x0D;\xFF\";bs:BS=4\"\x00\x0D;\xFF\";oid:O=77;var:V=5\"myvar\";ex:E=11\"inner error\";");
  const TRtcValue v = ParseOne(wire);
  const TRtcRecord* r = v.asRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Count(), 27);
  EXPECT_EQ(r->isType("null"), T::rtc_Null);
  EXPECT_TRUE(r->asBoolean("bt"));
  // The type is checked besides the value: a false alone would not show that an empty B= was kept
  // as a Boolean.
  EXPECT_EQ(r->isType("bf"), T::rtc_Boolean);
  EXPECT_FALSE(r->asBoolean("bf"));
  EXPECT_EQ(r->asInteger("i0"), 0);
  EXPECT_EQ(r->asInteger("i"), -123456);
  EXPECT_EQ(r->asInteger("imax"), 2147483647);
  EXPECT_EQ(r->asCardinal("k"), 4000000000u);
  EXPECT_EQ(r->isType("k"), T::rtc_Cardinal);
  EXPECT_EQ(r->asLargeInt("l"), INT64_MAX);
  EXPECT_EQ(r->asLargeInt("lneg"), -5000000000);
  EXPECT_EQ(r->asFloat("f"), 3.25);
  EXPECT_EQ(r->asFloat("fbig"), 1.5e300);
  EXPECT_EQ(r->asCurrency("c"), 12.3456);
  double want = 0;
  ASSERT_TRUE(RtcEncodeDateTime(2023, 12, 31, 12, 34, 56, 789, want));
  EXPECT_EQ(r->asDateTime("dt"), want);
  // A time without a date falls on day zero, 1899-12-30, which is why 1899-12-31 below reads as
  // 1.0. The digits after the point are a count of milliseconds, not a fraction: 3.4 means 3
  // seconds and 4 ms.
  ASSERT_TRUE(RtcEncodeDateTime(1899, 12, 30, 1, 2, 3, 4, want));
  EXPECT_EQ(r->asDateTime("t"), want);
  EXPECT_EQ(r->asDateTime("one"), 1.0);
  EXPECT_EQ(r->asString("s"), "ab;\"c");
  EXPECT_EQ(r->isType("sempty"), T::rtc_String);
  EXPECT_EQ(r->asWideString("w"), "W\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(r->asText("txt"), "T\xC3\xA9\xE2\x82\xAC");
  // The length is given explicitly because the first byte is NUL and would end a plain literal at
  // once.
  EXPECT_EQ(r->asByteView("ba"), std::string_view("\x00\x0D;\xFF", 4));
  EXPECT_EQ(r->isType("bs"), T::rtc_ByteStream);
  EXPECT_EQ(r->asByteArray("bs"), (RtcByteArray{0x00, 0x0D, ';', 0xFF}));
  EXPECT_EQ(r->asLargeInt("oid"), 77);
  EXPECT_EQ(r->isType("var"), T::rtc_Variable);
  EXPECT_EQ(r->asException("ex"), "inner error");
  // Writing back also covers the fields with no value check above, such as fpi and fsmall, and
  // shows that a zero integer is written with empty text, as in i0.
  EXPECT_EQ(RtcToCode(v), wire);
}

TEST(RtcCodec, NestingNamesAndDataSets) {
  // A name holding a colon is written as a colon, its length and the quoted name, here :3"a:b".
  // The literals are split before "ber" because b and e are hex digits and would be drawn into the
  // preceding escape.
  const std::string nested = LIT(
      "RE=5;items:AR=4;RE=2;name:W=10\"a\x00.\x00t\x00x\x00t\x00\";size:L=10;RE=2;name:W=2\"b\x00\";"
      "size:L=;X=;I=7;:3\"a:b\":I=1;\xC3\xBC" "ber:I=2;empty:AR=0;emptyrec:RE=0;");
  const TRtcValue v = ParseOne(nested);
  const TRtcRecord* r = v.asRecord();
  ASSERT_NE(r, nullptr);
  const TRtcArray* items = r->asArray("items");
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->Count(), 4);
  EXPECT_EQ(items->asRecord(0)->asWideString("name"), "a.txt");
  // An empty number text reads as zero and, unlike X=, is not null.
  EXPECT_EQ(items->asRecord(1)->asLargeInt("size"), 0);
  EXPECT_TRUE(items->isNull(2));
  EXPECT_EQ(items->asInteger(3), 7);
  EXPECT_EQ(r->FieldName(1), "a:b");
  EXPECT_EQ(r->asInteger("a:b"), 1);
  EXPECT_EQ(r->asInteger("\xC3\xBC" "ber"), 2);
  EXPECT_EQ(r->asArray("empty")->Count(), 0);
  EXPECT_EQ(r->asRecord("emptyrec")->Count(), 0);
  EXPECT_EQ(RtcToCode(v), nested);

  // Each field is given as name, type code, size and required flag, and each row is an array. The
  // second row holds one value for two fields; it must be written back just as short, not padded.
  const std::string ds = LIT("DS=2;id:I,0,T;name:W,20,F;ROWS=2;AR=2;I=1;W=6\"o\x00n\x00" "e\x00\";AR=1;I=2;");
  const TRtcValue d = ParseOne(ds);
  ASSERT_NE(d.asDataSet(), nullptr);
  EXPECT_EQ(d.asDataSet()->Fields.size(), 2u);
  EXPECT_EQ(d.asDataSet()->Fields[1].TypeCode, "W");
  EXPECT_EQ(d.asDataSet()->Fields[1].Size, 20);
  EXPECT_TRUE(d.asDataSet()->Fields[0].Required);
  EXPECT_EQ(d.asDataSet()->Rows.size(), 2u);
  EXPECT_EQ(RtcToCode(d), ds);

  // A nested call as a parameter keeps its structure.
  const TRtcValue call = ParseOne("FC=get;RE=1;v:FC=get;RE=1;v:I=7;");
  ASSERT_NE(call.asFunction(), nullptr);
  EXPECT_EQ(call.asFunction()->FunctionName, "get");
  const TRtcValue* inner = call.asFunction()->Find("v");
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(inner->asFunction(), nullptr);
  EXPECT_EQ(inner->asFunction()->asInteger("v"), 7);
}

TEST(RtcCodec, WritesEachKindExactly) {
  TRtcValue v;
  // Captures v by reference, so each call encodes whatever was set last.
  auto code = [&] { return RtcToCode(v); };
  v.setWideString("sp ace;q\"");
  // The explicit size keeps the NUL bytes: 5 for W=18", 18 for nine characters of two bytes each,
  // and 2 for the closing quote and semicolon make 25.
  EXPECT_EQ(code(), std::string("W=18\"s\x00p\x00 \x00" "a\x00" "c\x00" "e\x00;\x00q\x00\"\x00\";", 25));
  v.setDateTime(0);
  EXPECT_EQ(code(), "D=;");
  double t = 0;
  ASSERT_TRUE(RtcEncodeDateTime(2024, 1, 2, 3, 4, 5, 6, t));
  v.setDateTime(t);
  EXPECT_EQ(code(), "D=2024-1-2 3:4:5.6;");
  v.setString("");
  EXPECT_EQ(code(), "S=;");
  v.setByteStream(std::string("\x00\x11\x22", 3));
  EXPECT_EQ(code(), std::string("BS=3\"\x00\x11\x22\";", 10));
  v.setByteArray(RtcByteArray{1, 2});
  EXPECT_EQ(code(), "BA=2\"\x01\x02\";");
  // The announced length includes the code prefix: 8 bytes of #-32601: and 36 of message give 44.
  // The next case has no code, so its text stands alone.
  v.setException("Function 'nosuchfunction' not found.", kRtcErrFunctionNotFound);
  EXPECT_EQ(code(), "E=44\"#-32601:Function 'nosuchfunction' not found.\";");
  v.setException("boom (Exception)");
  EXPECT_EQ(code(), "E=16\"boom (Exception)\";");
  v.setCardinal(4294967295u);
  EXPECT_EQ(code(), "K=4294967295;");
  v.setCurrency(-7.5);
  EXPECT_EQ(code(), "C=-7.5;");
  v.setBoolean(false);
  EXPECT_EQ(code(), "B=;");
  v.setOID(5);
  EXPECT_EQ(code(), "O=5;");
  // Supplementary characters go as two 3-byte surrogate sequences.
  v.setText("\xF0\x9F\x98\x80");
  EXPECT_EQ(code(), "T=6\"\xED\xA0\xBD\xED\xB8\x80\";");
  EXPECT_EQ(ParseOne(code()).asText(), "\xF0\x9F\x98\x80");
  // The same character as UTF-16 is the pair D83D DE00, stored low byte first in 4 bytes. In the
  // text form above each half takes 3 bytes, hence 6, and reading joins them into one 4-byte UTF-8
  // character again.
  v.setWideString("\xF0\x9F\x98\x80");
  EXPECT_EQ(code(), LIT("W=4\"\x3D\xD8\x00\xDE\";"));

  TRtcValue rec;
  TRtcRecord& r = rec.newRecord();
  r.setInteger("a", 5);
  r.setText("s", "hi");
  r.setNull("n");
  r.setInteger("x:y", 1);
  EXPECT_EQ(RtcToCode(rec), "RE=4;a:I=5;s:T=2\"hi\";n:X=;:3\"x:y\":I=1;");

  TRtcValue fn;
  TRtcFunctionInfo& f = fn.newFunction("echo");
  f.setInteger("a", 5);
  f.setWideString("s", "hello");
  EXPECT_EQ(RtcToCode(fn), std::string("FC=echo;RE=2;a:I=5;s:W=10\"h\x00" "e\x00l\x00l\x00o\x00\";", 38));
}

// Answers of every shape, from tiny to one holding a file part.
std::vector<TRtcValue> AnswerShapes() {
  // Each reference taken below is used only until the next emplace_back, which may move the
  // vector's elements. Keep that order when adding shapes.
  std::vector<TRtcValue> shapes;
  shapes.emplace_back().setNull();
  // Written as a subtraction because 9223372036854775808 does not fit a long long, so the minimum
  // cannot be a single literal. It is also the longest integer text, at 20 characters.
  shapes.emplace_back().setLargeInt(-9223372036854775807LL - 1);
  shapes.emplace_back().setFloat(-1.2345678901234567e-300);
  shapes.emplace_back().setCurrencyRaw(-9223372036854775807LL);
  shapes.emplace_back().setDateTime(2958465.99999999);
  shapes.emplace_back().setException("boom", -2147483647 - 1);
  shapes.emplace_back().setText("\xF0\x9F\x98\x80 x");
  TRtcRecord& part = shapes.emplace_back().newRecord();
  part.setInteger("shadowcopymode", 1);
  // This payload and the 70000 bytes in the call below exceed the 64 KiB from which RtcMoveCode
  // considers a payload's own buffer. The listing between them is large in total but has no single
  // large payload.
  part.setByteStream("data", std::string(200000, 'd'));
  part.setLargeInt("filesize", 200000);
  part.setDateTime("mod", 45291.5);
  part.setString("hash", std::string(32, 'F'));
  TRtcArray& listing = shapes.emplace_back().newArray();
  for (int i = 0; i < 300; ++i) {
    TRtcRecord& entry = listing.Add().newRecord();
    entry.setWideString("name", "f\xF0\x9F\x98\x80" + std::to_string(i));
    entry.setLargeInt("size", i);
    entry.setInteger("odd:name", i);
    entry.setDateTime("mod", 45291.25 + i);
  }
  TRtcFunctionInfo& call = shapes.emplace_back().newFunction("\xF0\x9F\x98\x80:fn");
  call.setByteArray("", std::string(70000, 'a'));
  call.newArray("nested").Add().newRecord().setBoolean("b", true);
  return shapes;
}

TEST(RtcCodec, SizeBoundIsNeverBelowTheCode) {
  for (const TRtcValue& v : AnswerShapes()) {
    const std::string code = RtcToCode(v);
    EXPECT_GE(RtcCodeSizeBound(v), code.size()) << code.substr(0, 40);
    // The slack is an eighth of the code plus 32 bytes. The constant matters for tiny values: X=;
    // is 3 bytes long, so its bound may reach 35.
    EXPECT_LE(RtcCodeSizeBound(v), code.size() + code.size() / 8 + 32) << "close enough to charge: " << code.substr(0, 40);
  }
}

TEST(RtcCodec, MovedCodeIsTheCodeAndWritesAroundALargePayloadInPlace) {
  // The code written around a payload that has room, into its own buffer,
  // charging nothing; else into one buffer of the charged size.
  for (TRtcValue& v : AnswerShapes()) {
    // The expected code must be taken before the move, which may strip payloads from v. The
    // leading I=7; checks that what out already held stays in front, even when out ends up in the
    // payload's buffer.
    const std::string expected = "I=7;" + RtcToCode(v);
    std::string out = "I=7;";
    std::size_t charged = 0;
    ASSERT_TRUE(RtcMoveCode(out, v, 64, [&](std::size_t bytes) {
      charged = bytes;
      return true;
    }));
    EXPECT_EQ(out, expected);
    EXPECT_GE(out.capacity(), out.size() + 64) << "room for the tail";
    if (charged != 0) {
      EXPECT_GE(charged, out.capacity()) << "what was allocated was charged first";
    }
  }

  TRtcValue part;
  std::string data(300000, 'p');
  // The reserve must come before the pointer is taken, since growing the string may move its
  // bytes. The added room is what lets the rest of the code fit around the payload.
  data.reserve(data.size() + kRtcCodeRoom);
  const char* buffer = data.data();
  part.newRecord().setByteStream("data", std::move(data));
  part.asRecord()->setString("hash", "ABC");
  const std::string expected = RtcToCode(part);
  std::string out;
  ASSERT_TRUE(RtcMoveCode(out, part, 64, [](std::size_t) {
    // Being asked at all fails the test, as writing in place must allocate nothing.
    ADD_FAILURE() << "nothing to charge";
    return false;
  }));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.data(), buffer) << "the part's own buffer holds the code";

  TRtcValue refused;
  // No extra room is reserved here, so the code needs new memory and the charge is asked. After
  // its refusal both the output and the payload must still be whole.
  refused.newRecord().setByteStream("data", std::string(300000, 'r'));
  std::string kept = "I=1;";
  EXPECT_FALSE(RtcMoveCode(kept, refused, 0, [](std::size_t) { return false; })) << "no room: nothing written";
  EXPECT_EQ(kept, "I=1;");
  EXPECT_EQ(refused.asRecord()->asByteView("data").size(), 300000u);
}

TEST(RtcCodec, SeveralValuesInOneBody) {
  TRtcParsedCode p = RtcParseCode("I=1;I=2;FC=get;RE=0;");
  ASSERT_TRUE(p.ok());
  // The call and its parameter record count as one value, which makes three here and not four.
  ASSERT_EQ(p.values.size(), 3u);
  EXPECT_EQ(p.values[1].asInteger(), 2);
  // The reader hands them out one at a time and stops at the first bad one.
  TRtcCodeReader reader("I=1;oops");
  TRtcValue v;
  ASSERT_TRUE(reader.ReadNext(v));
  EXPECT_EQ(v.asInteger(), 1);
  EXPECT_FALSE(reader.ReadNext(v));
  EXPECT_TRUE(reader.Failed());
  EXPECT_FALSE(reader.ReadNext(v));
}

TEST(RtcCodec, ReadingQuirks) {
  struct Case {
    std::string code;
    std::string rewritten;
    const char* why;
  };
  // Each case is read and written again, so the second text shows what the reader understood. In
  // the repeated-name case the count drops from 2 to 1, and the first spelling stays with the last
  // value. In the date case .600 means 600 ms, so its zeros are kept.
  const Case cases[] = {
      {std::string("W=3\"a\x00" "b\";", 9), std::string("W=2\"a\x00\";", 8), "odd wide byte dropped"},
      {"E=8\"#-5:boom\";", "E=8\"#-5:boom\";", "exception code kept"},
      {"E=5\"#boom\";", "E=5\"#boom\";", "no digits: no code"},
      {"E=6\"#0:abc\";", "E=6\"#0:abc\";", "code 0 stays in the text"},
      {"RE=1;::I=1;", "RE=1;::I=1;", "empty name"},
      {"RE=2;a:I=1;A:I=2;", "RE=1;a:I=2;", "a repeated name replaces the value"},
      {"I=$10;", "I=16;", "hexadecimal integer"},
      {"B=yes;", "B=T;", "any other text is true"},
      {"B=no;", "B=;", "NO is false"},
      {"F=1e3;", "F=1000;", "exponent form read"},
      {"D=2024-01-02T03:04:05.600;", "D=2024-1-2 3:4:5.600;", "padded date with T"},
      {"C=1.23456;", "C=1.2346;", "fifth decimal rounds"},
      {"X=junk;", "X=;", "null ignores its text"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReEncode(c.code), c.rewritten) << c.why;
  // The rewritten text alone would also match if #-5: had stayed in the message; this shows that
  // the code was really split off.
  EXPECT_EQ(ParseOne("E=8\"#-5:boom\";").asExceptionCode(), -5);
}

// Bad code ends in the protocol's error text, never a crash or a large
// allocation chosen by the input.
TEST(RtcCodec, HostileBodies) {
  struct Case {
    std::string code;
    const char* error;
  };
  // The sizes sit at the edges of the checks. Nineteen nines exceed a signed 64-bit number and are
  // a format error, while eighteen fit and fail only because the body has too few bytes.
  // 2147483648 is one above the largest 32-bit integer, and 2023 has no 29 February.
  const Case cases[] = {
      {"hello world", "Object type specifier not found."},
      {"FC=get;RE=1;v:S=10\"abc\";", "Not enough data."},
      {"RE=99999999;", "Not enough data."},
      {"AR=999999999999999999;X=;", "Not enough data."},
      {"S=9999999999999999999\"", "Invalid data format."},
      {"S=18446744073709551615\"x\";", "Invalid data format."},
      {"S=5\"abc", "Not enough data."},
      {"S=3\"abcX;", "Invalid data format."},
      {"S=\"abc\";", "Invalid data format."},
      {"S=-1\"abc\";", "Invalid data format."},
      {"I=abc;", "'abc' is not a valid integer value"},
      {"I=2147483648;", "'2147483648' is not a valid integer value"},
      {"K=-1;", "'-1' is not a valid integer value"},
      {"F=1,5;", "'1,5' is not a valid floating point value"},
      {"D=2023-2-29;", "'2023-2-29' is not a valid date and time"},
      {"RE=1;a", "Not enough data."},
      {"RE=1;:5\"ab", "Not enough data."},
      {"I=1", "Not enough data."},
      {"ZZ=1;", "Object type specifier not found."},
      {"=1;", "Object type specifier not found."},
      {"FC=x;X=;", "Object type specifier not found."},
      {"FC=x", "Not enough data."},
      {"DS=1;a:I,0,T;X=1;", "Object type specifier not found."},
      {"DS=5;", "Not enough data."},
      {"AR=1;", "Not enough data."},
  };
  for (const Case& c : cases) {
    TRtcParsedCode p = RtcParseCode(c.code);
    EXPECT_FALSE(p.ok()) << c.code;
    EXPECT_EQ(p.error, c.error) << c.code;
  }
  EXPECT_EQ(RtcToCode(RtcParseErrorValue("Object type specifier not found.")),
            "E=40\"#-32700:Object type specifier not found.\";");
  EXPECT_EQ(RtcToCode(RtcParseErrorValue("Not enough data.")), "E=24\"#-32700:Not enough data.\";");
}

TEST(RtcCodec, NestingIsBoundedAt1000Levels) {
  // Builds arrays that each hold the next, with a null in the innermost. The null adds no level:
  // 1000 arrays around it are accepted and 1001 are refused.
  auto nest = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "AR=1;";
    return s + "X=;";
  };
  TRtcParsedCode ok = RtcParseCode(nest(kRtcMaxNesting));
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(RtcToCode(ok.values[0]), nest(kRtcMaxNesting));
  TRtcParsedCode deep = RtcParseCode(nest(kRtcMaxNesting + 1));
  EXPECT_FALSE(deep.ok());
  EXPECT_EQ(deep.error, "Maximum nesting level exceeded.");
  std::string recs;
  // Records must count as levels just as arrays do.
  for (int i = 0; i < 5000; ++i) recs += "RE=1;a:";
  EXPECT_FALSE(RtcParseCode(recs + "X=;").ok());
}

// A reader with limits counts values and their memory over the whole body,
// and stops at the first bound; without limits the same code reads.
TEST(RtcCodec, LimitsBoundTheValuesOfABody) {
  std::string nulls = "AR=500;";
  for (int i = 0; i < 500; ++i) nulls += "X=;";
  const std::string two = nulls + nulls;
  {
    TRtcDecodeLimits limits;
    // One array of 500 nulls counts as 501 values, below 800, and two make 1002. The second read
    // can fail only if the count carries over from the first; a count restarted for each value
    // would let it pass.
    limits.MaxValues = 800;
    TRtcCodeReader reader(two, limits);
    TRtcValue v;
    EXPECT_TRUE(reader.ReadNext(v)) << "501 values";
    EXPECT_FALSE(reader.ReadNext(v)) << "the count goes on over the body";
    EXPECT_EQ(reader.ErrorMessage(), "Too many values.");
    EXPECT_EQ(reader.StoppedBy(), TRtcDecodeStop::Values);
  }
  {
    std::size_t asked = 0;
    TRtcDecodeLimits limits;
    // The argument is the total wanted so far, not an increase, so it is compared with the whole
    // allowance and the largest request is kept. The reader's copy of the limits still updates
    // this local through the captured reference.
    limits.Charge = [&](std::size_t bytes) {
      asked = std::max(asked, bytes);
      return bytes <= 300000;
    };
    const std::string big = "S=1000000\"" + std::string(1000000, 's') + "\";";
    TRtcCodeReader reader(big, limits);
    TRtcValue v;
    EXPECT_FALSE(reader.ReadNext(v));
    EXPECT_EQ(reader.StoppedBy(), TRtcDecodeStop::Memory);
    EXPECT_GE(asked, 1000000u) << "the value's bytes were asked for before they were allocated";
  }
  EXPECT_TRUE(RtcParseCode(two).ok());
}

// A reader with limits counts what the values allocate before they do,
// also where a little code makes them allocate much: room reserved for the
// fields a record announces, a call's name, a data-set field's type code.
TEST(RtcCodec, LimitsCountWhatTheValuesAllocate) {
  // Every record announces 1000 fields but the code holds only the first, so about 7 KB asks for
  // room for 100,000 values. The trailing spaces leave some 6 bytes per announced field, so that
  // the check of counts against the remaining bytes does not refuse the innermost records first.
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "RE=1000;a:";
  nested += "X=;" + std::string(6000, ' ');
  struct Case {
    const char* what;
    std::string code;
    std::size_t least;
  };
  const Case cases[] = {
      {"records that announce 1,000 fields", nested, 100 * 1000 * sizeof(TRtcValue)},
      {"a call's long name", "FC=" + std::string(1 << 20, 'f') + ";RE=0;", 1 << 20},
      {"a data-set field's long type code", "DS=1;a:" + std::string(1 << 20, 't') + ",0,F;ROWS=0;", 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t counted = 0;
    TRtcDecodeLimits limits;
    limits.Charge = [&](std::size_t bytes) {
      counted = std::max(counted, bytes);
      return true;
    };
    TRtcCodeReader reader(c.code, limits);
    TRtcValue v;
    // The result is ignored on purpose: the nested records run out of data and cannot be read to
    // the end. What counts is the memory asked for on the way.
    reader.ReadNext(v);
    EXPECT_GE(counted, c.least);
  }
}

}  // namespace
}  // namespace twp::platform::rtc
