/*
 * Checks the value containers through their public accessors. Scalar values mostly come from
 * wire-format text parsed by From(), so the parser runs before the conversion being checked;
 * records and arrays are built with the setters instead, and several are turned back into wire
 * text by RtcToCode to compare a whole tree in one string. The tests share no state and can run in
 * any order.
 */
#include "platform/rtc/RtcValue.h"

#include <gtest/gtest.h>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcTextFormat.h"
#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtc {
namespace {

using rtl::EConvertError;
using T = TRtcValueTypes;

// A literal with its NUL bytes.
#define LIT(s) std::string(s, sizeof(s) - 1)

// Moves out the first parsed value and ignores further ones. A parse error is reported without
// ending the test, and an empty result yields a null value, so the caller's own check still runs.
TRtcValue From(std::string_view code) {
  TRtcParsedCode p = RtcParseCode(code);
  EXPECT_TRUE(p.ok()) << p.error;
  return p.values.empty() ? TRtcValue() : std::move(p.values[0]);
}

// Reading one stored kind as another, as handlers do with parameters.
TEST(RtcValue, ConversionsOnRead) {
  // 8589934597 is 2 * 2^32 + 5, so dropping the high half leaves 5.
  EXPECT_EQ(From("L=8589934597;").asInteger(), 5) << "large int keeps its low 32 bits";
  EXPECT_EQ(From("F=2.5;").asInteger(), 2) << "halves to even";
  EXPECT_EQ(From("F=3.5;").asInteger(), 4);
  EXPECT_EQ(From("F=-2.5;").asLargeInt(), -2);
  // Currency rounds like floats: 2.5 goes down to 2 and -3.5 to -4, both to the even neighbour.
  EXPECT_EQ(From("C=2.5;").asInteger(), 2);
  EXPECT_EQ(From("C=-3.5;").asInteger(), -4);
  // 18:00 is 0.75 of a day, so rounding would give 45352; 45351 shows that the time is cut off.
  EXPECT_EQ(From("D=2024-2-29 18:0:0.0;").asLargeInt(), 45351) << "integral days";
  EXPECT_EQ(From("B=T;").asInteger(), 1);
  EXPECT_EQ(From("S=3\"-42\";").asInteger(), -42);
  EXPECT_EQ(From("S=;").asInteger(), 0);
  // Four bytes hold two UTF-16LE units, '7' and '5'. The literal is split because a hex escape
  // would otherwise take the following 5 as another digit.
  EXPECT_EQ(From(LIT("W=4\"7\x00" "5\x00\";")).asLargeInt(), 75);
  EXPECT_EQ(From("T=2\"12\";").asInteger(), 12);

  EXPECT_TRUE(From("I=3;").asBoolean());
  EXPECT_FALSE(From("F=;").asBoolean());
  EXPECT_FALSE(From("S=5\"False\";").asBoolean());
  EXPECT_FALSE(From("T=1\"0\";").asBoolean());
  EXPECT_TRUE(From("S=3\"yes\";").asBoolean());

  EXPECT_EQ(From("I=2;").asDateTime(), 2.0);
  EXPECT_EQ(From("F=1.5;").asDateTime(), 1.5);
  double d = 0;
  ASSERT_TRUE(RtcEncodeDateTime(2024, 1, 2, 3, 4, 5, 6, d));
  EXPECT_EQ(From("S=16\"2024-1-2 3:4:5.6\";").asDateTime(), d);
  EXPECT_EQ(From("S=;").asDateTime(), 0.0);

  EXPECT_EQ(From("I=-5;").asWideString(), "-5");
  EXPECT_EQ(From("F=0.1;").asText(), "0.1");
  EXPECT_EQ(From("D=2024-2-29;").asString(), "2024-2-29");
  EXPECT_EQ(From("B=T;").asWideString(), "T");
  EXPECT_EQ(From("B=;").asString(), "F");
  EXPECT_EQ(From("S=2\"\xE9!\";").asWideString(), "\xC3\xA9!") << "string bytes read as Latin-1";
  // The two directions differ: U+00E4 keeps its Latin-1 byte E4, but the euro sign U+20AC becomes
  // the single byte 80. A character with no single-byte form becomes '?', as the next check shows.
  EXPECT_EQ(From("T=5\"\xC3\xA4\xE2\x82\xAC\";").asString(), "\xE4\x80") << "text to single bytes (6.5)";
  EXPECT_EQ(From("T=3\"\xE4\xB8\x80\";").asString(), "?");
  EXPECT_EQ(From("BA=2\"\xFF" "A\";").asWideString(), "\xC3\xBF" "A");
  // Read as text, an exception keeps its "#-5:" code prefix; asException() strips it and leaves
  // the message alone.
  EXPECT_EQ(From("E=8\"#-5:boom\";").asText(), "#-5:boom");
  EXPECT_EQ(From("E=8\"#-5:boom\";").asException(), "boom");

  EXPECT_EQ(From("B=T;").asByteArray(), RtcByteArray{1});
  EXPECT_EQ(From("T=2\"\xC3\xA9\";").asByteArray(), (RtcByteArray{0xC3, 0xA9}));
  // Wide strings are converted to UTF-8 first, so the held bytes E9 00 come out as C3 A9, the same
  // as for the text value above.
  EXPECT_EQ(From(LIT("W=2\"\xE9\x00\";")).asByteArray(), (RtcByteArray{0xC3, 0xA9}));
  EXPECT_EQ(From("S=2\"ab\";").asByteArray(), (RtcByteArray{'a', 'b'}));
  EXPECT_TRUE(From("X=;").asByteArray().empty());
}

TEST(RtcValue, RefusedConversionsRaiseEConvertError) {
  struct Case {
    const char* code;
    void (*read)(const TRtcValue&);
    const char* why;
  };
  // Text beyond 32 bits is refused here, whereas a stored large int is cut to its low 32 bits. The
  // lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  const Case cases[] = {
      {"BA=1\"x\";", [](const TRtcValue& v) { (void)v.asInteger(); }, "bytes are no number"},
      {"BS=1\"x\";", [](const TRtcValue& v) { (void)v.asBoolean(); }, "bytes are no boolean"},
      {"E=1\"x\";", [](const TRtcValue& v) { (void)v.asDateTime(); }, "exception is no date"},
      {"B=T;", [](const TRtcValue& v) { (void)v.asDateTime(); }, "boolean is no date"},
      {"I=1;", [](const TRtcValue& v) { (void)v.asByteArray(); }, "number is no bytes"},
      {"RE=0;", [](const TRtcValue& v) { (void)v.asInteger(); }, "record is no number"},
      {"AR=0;", [](const TRtcValue& v) { (void)v.asByteArray(); }, "array is no bytes"},
      {"S=3\"abc\";", [](const TRtcValue& v) { (void)v.asInteger(); }, "text that is no number"},
      {"S=10\"9999999999\";", [](const TRtcValue& v) { (void)v.asInteger(); }, "beyond 32 bits"},
      {"T=3\"1.x\";", [](const TRtcValue& v) { (void)v.asFloat(); }, "text that is no float"},
      {"T=1\"x\";", [](const TRtcValue& v) { (void)v.asDateTime(); }, "text that is no date"},
  };
  for (const Case& c : cases) {
    const TRtcValue v = From(c.code);
    try {
      c.read(v);
      // Reached only when the read did not throw.
      ADD_FAILURE() << c.why;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.ClassName(), "EConvertError");
      EXPECT_FALSE(e.Message().empty());
    }
  }
  try {
    (void)From("S=3\"abc\";").asInteger();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
  }
}

TEST(RtcValue, RecordsLookUpWithoutCaseAndKeepOrder) {
  TRtcRecord r;
  r.setWideString("Name", "x");
  r.setInteger("size", 5);
  // A null field is still a field: it takes a position and is included in the count of 3 below.
  r.setNull("gone");
  EXPECT_EQ(r.asWideString("NAME"), "x");
  EXPECT_EQ(r.asInteger("SiZe"), 5);
  r.setInteger("SIZE", 6);  // replaces in place, keeps the first spelling
  EXPECT_EQ(r.Count(), 3);
  EXPECT_EQ(r.FieldName(1), "size");
  EXPECT_EQ(r.asInteger("size"), 6);
  EXPECT_TRUE(r.isNull("gone"));
  EXPECT_EQ(r.isType("gone"), T::rtc_Null);
  EXPECT_TRUE(r.isNull("absent"));
  // Absent fields read as the kind's empty value.
  EXPECT_EQ(r.asInteger("absent"), 0);
  EXPECT_EQ(r.asWideString("absent"), "");
  EXPECT_FALSE(r.asBoolean("absent"));
  EXPECT_EQ(r.asDateTime("absent"), 0.0);
  EXPECT_TRUE(r.asByteArray("absent").empty());
  EXPECT_EQ(r.asRecord("absent"), nullptr);
  // Only a-z fold: other letters must match exactly.
  r.setInteger("\xC3\xA9t\xC3\xA9", 1);
  // Only the T folds here. The upper-case accented letter has different bytes (C3 89 against C3
  // A9), so the name counts as absent and reads as 0.
  EXPECT_EQ(r.asInteger("\xC3\x89T\xC3\x89"), 0);
  EXPECT_EQ(r.asInteger("\xC3\xA9T\xC3\xA9"), 1);
  EXPECT_TRUE(r.Remove("NAME"));
  // Removal closes the gap, so "size" moves from position 1 to 0.
  EXPECT_EQ(r.FieldName(0), "size");
}

TEST(RtcValue, LargeRecordsStayConsistentThroughTheIndex) {
  TRtcRecord r;
  // Enough fields to bring the hash index into use, which small records do without.
  for (int i = 0; i < 3000; ++i) r.setInteger("Field" + std::to_string(i), i);
  EXPECT_EQ(r.Count(), 3000);
  for (int i = 0; i < 3000; i += 7) EXPECT_EQ(r.asInteger("FIELD" + std::to_string(i)), i);
  // Removing a field shifts the later ones down by one: "Field2999" goes from position 2999 to
  // 2998. The index stores positions, so a stale one would make the look-up below fail.
  EXPECT_TRUE(r.Remove("field10"));
  EXPECT_EQ(r.Find("field10"), nullptr);
  EXPECT_EQ(r.asInteger("field2999"), 2999);
  TRtcRecord copy = r.Copy();
  EXPECT_TRUE(copy.Equals(r));
  copy.setInteger("field5", -1);
  EXPECT_FALSE(copy.Equals(r));
  // The index has to travel with the fields, or look-ups in the moved record would miss.
  TRtcRecord moved = std::move(copy);
  EXPECT_EQ(moved.asInteger("field5"), -1);
  EXPECT_EQ(moved.asInteger("field2998"), 2998);
}

TEST(RtcValue, ContainersBuiltByHandlers) {
  TRtcValue result;
  TRtcArray& list = result.newArray();
  TRtcRecord& entry = list.newRecord(0);
  entry.setWideString("name", "a.txt");
  entry.setLargeInt("size", 10);
  TRtcArray& sub = entry.newArray("parts");
  // Items 0 and 1 become null and item 2 holds 7, which is the AR=3;X=;X=;I=7; part of the
  // expected text.
  sub.setInteger(2, 7);  // writing past the end extends with nulls
  EXPECT_EQ(sub.Count(), 3);
  EXPECT_TRUE(sub.isNull(0));
  list.setInteger(1, 1);
  // Reading past the end does not extend the array: the text below still starts with AR=2.
  EXPECT_EQ(list.asInteger(5), 0) << "out of range reads empty";
  EXPECT_EQ(RtcToCode(result),
            LIT("AR=2;RE=3;name:W=10\"a\x00.\x00t\x00x\x00t\x00\";size:L=10;parts:AR=3;X=;X=;I=7;I=1;"));
  TRtcValue copy = result.Copy();
  EXPECT_TRUE(copy.Equals(result));
  TRtcValue moved = std::move(result);
  EXPECT_TRUE(moved.Equals(copy));
  // Replacing a composite by a scalar releases it.
  moved.setInteger(3);
  EXPECT_EQ(moved.asArray(), nullptr);
  EXPECT_EQ(RtcToCode(moved), "I=3;");
  TRtcValue ex;
  // With the default code 0 no "#code:" prefix is written, so the length 25 covers the message
  // alone.
  ex.setException("Invalid user credentials!");
  EXPECT_EQ(RtcToCode(ex), "E=25\"Invalid user credentials!\";");
}

// Moves keep each kind's content, and a value may take over a part of its own
// content: what it held goes only once the part is safely out of it.
TEST(RtcValue, MovesKeepContentAndMayUnwrapTheirOwnParts) {
  // One value for each way of holding content: a double, bytes with an integer code, a record and
  // an array. Double and integer share a union, so a move must copy the member that matches the
  // kind.
  TRtcValue values[4];
  values[0].setDateTime(45474.5);
  values[1].setException("gone", 5);
  values[2].newRecord().setWideString("name", "x");
  values[3].newArray().setLargeInt(1, 7);
  for (TRtcValue& v : values) {
    // Taken before the move, since v no longer holds the content afterwards.
    const std::string code = RtcToCode(v);
    TRtcValue moved(std::move(v));
    EXPECT_EQ(RtcToCode(moved), code);
    TRtcValue assigned;
    // Gives the target a kind and content of its own, so the assignment has to replace both.
    assigned.setInteger(1);
    assigned = std::move(moved);
    EXPECT_EQ(RtcToCode(assigned), code);
  }

  TRtcValue outer;
  TRtcArray& inner = outer.newRecord().newArray("inner");
  inner.setText(0, "kept");
  inner.newRecord(1).setInteger("n", 2);
  // The source lives inside the record that outer owns. Releasing that record first would destroy
  // the array before it could be taken over.
  outer = std::move(outer.asRecord()->FieldValue(0));
  EXPECT_EQ(RtcToCode(outer), "AR=2;T=4\"kept\";RE=1;n:I=2;");
  // The same one level down, out of an array: the record at item 1 survives while its sibling
  // "kept" goes with the array.
  outer = std::move(outer.asArray()->Item(1));
  EXPECT_EQ(RtcToCode(outer), "RE=1;n:I=2;");
}

}  // namespace
}  // namespace twp::platform::rtc
