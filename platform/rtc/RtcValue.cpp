/*
 * Stores one value of a run-time chosen kind and converts it on reading, with records, arrays,
 * function calls and data sets as containers of such values. Each setter first frees what the
 * value held, then stores a number, a byte string or an owned composite under the new kind;
 * readers switch on that kind and either convert, return a neutral result or throw EConvertError.
 * Containers own their values, so copies and comparisons recurse through the whole tree. Record
 * lookups ignore ASCII case and switch from a scan to a hash index as fields are added. Reading a
 * missing field or item acts as reading a Null, while writing one creates it.
 */
#include "platform/rtc/RtcValue.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcCrypt.h"
#include "platform/rtc/RtcTextFormat.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Unicode.h"

namespace twp::platform::rtc {

using T = TRtcValueTypes;
using rtl::EConvertError;

// The wording used in conversion error messages. The switch has no default, so a compiler can warn
// when an enumerator is added without a name; a number outside the enumeration falls through to
// the last return.
const char* RtcValueTypeName(TRtcValueTypes type) noexcept {
  switch (type) {
    case T::rtc_Null: return "null";
    case T::rtc_Boolean: return "boolean";
    case T::rtc_Integer: return "integer";
    case T::rtc_Cardinal: return "cardinal";
    case T::rtc_LargeInt: return "large integer";
    case T::rtc_OID: return "linked-object id";
    case T::rtc_Float: return "float";
    case T::rtc_Currency: return "currency";
    case T::rtc_DateTime: return "date-time";
    case T::rtc_String: return "string";
    case T::rtc_WideString: return "wide string";
    case T::rtc_Text: return "text";
    case T::rtc_ByteArray: return "byte array";
    case T::rtc_ByteStream: return "byte stream";
    case T::rtc_Variable: return "variable";
    case T::rtc_Exception: return "exception";
    case T::rtc_Record: return "record";
    case T::rtc_Array: return "array";
    case T::rtc_Function: return "function call";
    case T::rtc_DataSet: return "data set";
  }
  return "unknown";
}

// Gives identifier-like names, unlike the prose of RtcValueTypeName. A value outside the
// enumeration yields "Variant" here, not "unknown".
const char* RtcValueKindName(TRtcValueTypes type) noexcept {
  switch (type) {
    case T::rtc_Null: return "Null";
    case T::rtc_Boolean: return "Boolean";
    case T::rtc_Integer: return "Integer";
    case T::rtc_Cardinal: return "Cardinal";
    case T::rtc_LargeInt: return "LargeInt";
    case T::rtc_OID: return "OID";
    case T::rtc_Float: return "Float";
    case T::rtc_Currency: return "Currency";
    case T::rtc_DateTime: return "DateTime";
    case T::rtc_String: return "String";
    case T::rtc_WideString: return "WideString";
    case T::rtc_Text: return "Text";
    case T::rtc_ByteArray: return "ByteArray";
    case T::rtc_ByteStream: return "ByteStream";
    case T::rtc_Variable: return "Variable";
    case T::rtc_Exception: return "Exception";
    case T::rtc_Record: return "Record";
    case T::rtc_Array: return "Array";
    case T::rtc_Function: return "FunctionCall";
    case T::rtc_DataSet: return "DataSet";
  }
  return "Variant";
}

namespace {

// Throws a message such as "Cannot convert record to integer". Being noreturn, it can end the
// default branch of a value-returning switch without a return after it.
[[noreturn]] void Refuse(T from, const char* to) {
  throw EConvertError(std::string("Cannot convert ") + RtcValueTypeName(from) + " to " + to);
}

// The cast matters where char is signed: byte 0xC3 would otherwise compare as a negative number
// and pass as ASCII. Empty text counts as ASCII.
bool IsAscii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// In UTF-8 only characters above U+FFFF start with a byte of 0xF0 or more, and continuation bytes
// stay below 0xC0, so one pass over the bytes is enough.
bool HasFourByteLead(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0xF0) return true;
  }
  return false;
}

// Text as the wire carries it: UTF-8 with supplementary characters as two
// 3-byte surrogate sequences, and no malformed bytes.
std::string ToWireText(std::string_view utf8) {
  // Text that already meets both wire conditions is copied as it is. The rest goes through UTF-16,
  // where a supplementary character is a surrogate pair: U+1F600, F0 9F 98 80 in UTF-8, becomes
  // D83D DE00 and then ED A0 BD ED B8 80.
  if (IsAscii(utf8) || (!HasFourByteLead(utf8) && win::IsValidUtf8(utf8))) return std::string(utf8);
  return win::Utf16ToCesu8(win::Utf8ToUtf16(utf8));
}

// Text held in wire form, as standard UTF-8.
std::string FromWireText(std::string_view wire) {
  // Surrogate sequences are not valid UTF-8, so wire text holding them fails this test and takes
  // the UTF-16 route, which relies on Utf8ToUtf16 reading the two halves as one pair. Text without
  // them is already standard and needs no conversion.
  if (IsAscii(wire) || win::IsValidUtf8(wire)) return std::string(wire);
  return win::Utf16ToUtf8(win::Utf8ToUtf16(wire));
}

// Reads little-endian UTF-16 bytes, trying plain ASCII first and starting again on the first unit
// that is not. An odd last byte is ignored because n is rounded down.
std::string WideBytesToUtf8(std::string_view le) {
  const std::size_t n = le.size() / 2;
  std::string out;
  out.reserve(n);
  bool ascii = true;
  for (std::size_t i = 0; i < n; ++i) {
    const auto lo = static_cast<unsigned char>(le[2 * i]);
    const auto hi = static_cast<unsigned char>(le[2 * i + 1]);
    // A unit is ASCII only if its high byte is zero and its low byte is under 0x80: 41 00 is "A",
    // while E9 00 ends the short path. What out has gathered by then is dropped.
    if (hi != 0 || lo >= 0x80) { ascii = false; break; }
    out += static_cast<char>(lo);
  }
  if (ascii) return out;
  std::u16string w(n, u'\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The units are put together byte by byte, so the result does not depend on the byte order or
    // alignment of the host.
    w[i] = static_cast<char16_t>(static_cast<unsigned char>(le[2 * i]) |
                                 (static_cast<unsigned char>(le[2 * i + 1]) << 8));
  }
  return win::Utf16ToUtf8(w);
}

// The reverse of WideBytesToUtf8: two bytes for each UTF-16 unit, low byte first, with no
// terminator. ASCII needs no decoding, since each byte only gains a zero high byte: "A" becomes 41
// 00.
std::string Utf8ToWideBytes(std::string_view utf8) {
  std::string out;
  if (IsAscii(utf8)) {
    out.resize(utf8.size() * 2);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      out[2 * i] = utf8[i];
      out[2 * i + 1] = '\0';
    }
    return out;
  }
  const std::u16string w = win::Utf8ToUtf16(utf8);
  out.resize(w.size() * 2);
  for (std::size_t i = 0; i < w.size(); ++i) {
    out[2 * i] = static_cast<char>(w[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(w[i] >> 8);
  }
  return out;
}

// Joins code and message as one text, so code 5 with "Failed" gives "#5:Failed". A zero code
// leaves the message bare, and a negative one keeps its sign after the '#'.
std::string ExceptionText(std::int64_t code, std::string_view message) {
  std::string s;
  if (code != 0) {
    s += '#';
    s += std::to_string(code);
    s += ':';
  }
  s.append(message);
  return s;
}

std::int64_t RoundHalfEven(double v, const char* to) {
  if (!std::isfinite(v)) throw EConvertError(std::string("Invalid floating point value for ") + to);
  const double r = std::nearbyint(v);
  // The bounds are -2^63 and 2^63. The lower one fits an int64 and is let through; the upper one
  // is one past the largest int64, so it is refused with >=. Casting a double outside this range
  // would be undefined behaviour.
  if (r < -9.2233720368547758e18 || r >= 9.2233720368547758e18) {
    throw EConvertError(std::string("Value out of range for ") + to);
  }
  return static_cast<std::int64_t>(r);
}

// Rounds ten-thousandths to whole units in integer arithmetic, with ties to even: 25000 gives 2,
// 35000 gives 4 and -35000 gives -4.
std::int64_t CurrencyRoundHalfEven(std::int64_t units) {
  std::int64_t q = units / 10000;
  const std::int64_t r = units % 10000;
  const std::int64_t ar = r < 0 ? -r : r;
  // Division truncates toward zero, so q is moved away from zero when the remainder is over half,
  // or exactly half with q odd. The direction comes from units and not from q, because q can be 0
  // for a negative amount: -7000 has q 0 and must become -1.
  if (ar > 5000 || (ar == 5000 && (q & 1) != 0)) q += units < 0 ? -1 : 1;
  return q;
}

// Empty text reads as zero, the same as a Null value, while text that does not parse throws.
// ParseFloat and ParseDateTime keep the same rule.
std::int64_t ParseInteger(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return 0;
  if (!RtcTextToInt64(text, v)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return v;
}

double ParseFloat(std::string_view text) {
  double v = 0;
  if (text.empty()) return 0;
  if (!RtcTextToFloat(text, v)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  }
  return v;
}

double ParseDateTime(std::string_view text) {
  double v = 0;
  if (text.empty()) return 0;
  if (!RtcTextToDateTime(text, v)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
  }
  return v;
}

// Works by exclusion: only empty text and the five listed words are false, so "off", "0.0" and "
// 0" all read as true. Nothing is trimmed and nothing throws.
bool ParseBoolean(std::string_view text) noexcept {
  auto eq = [&](const char* w) {
    const std::size_t n = std::strlen(w);
    if (text.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      // Setting bit 0x20 turns upper-case ASCII letters into lower case, so "False" and "FALSE"
      // match alike, and the digit 0 already has that bit set.
      if ((text[i] | 0x20) != (w[i] | 0x20)) return false;
    }
    return true;
  };
  return !(text.empty() || eq("0") || eq("F") || eq("N") || eq("FALSE") || eq("NO"));
}

// A value as a double: numbers as they are (currency unscaled), texts read
// by `parse`; any other kind is refused as not convertible to `kind`.
double NumberOf(T type, std::int64_t i, double f, const std::string& bytes, double (*parse)(std::string_view),
                const char* kind) {
  // Booleans have no case here and are refused, although asLargeInt reads them as 0 or 1. The kind
  // argument serves only the error text, since asFloat and asDateTime share this switch and differ
  // just in their text parser.
  switch (type) {
    case T::rtc_Null: return 0;
    case T::rtc_Integer:
    case T::rtc_Cardinal:
    case T::rtc_LargeInt:
    case T::rtc_OID: return static_cast<double>(i);
    case T::rtc_Currency: return static_cast<double>(i) / 10000.0;
    case T::rtc_Float:
    case T::rtc_DateTime: return f;
    case T::rtc_String: return parse(bytes);
    case T::rtc_WideString: return parse(WideBytesToUtf8(bytes));
    case T::rtc_Text: return parse(FromWireText(bytes));
    default: Refuse(type, kind);
  }
}

// Text forms of the scalar kinds, as string readers see them (UTF-8).
bool ScalarText(T type, std::int64_t i, double f, std::string& out) {
  // Returns false, with out untouched, for the kinds that asText and asString must treat
  // differently. "F" is one of the words ParseBoolean takes as false, so a boolean survives being
  // written as text and read back.
  switch (type) {
    case T::rtc_Null: out.clear(); return true;
    case T::rtc_Boolean: out = i != 0 ? "T" : "F"; return true;
    case T::rtc_Integer:
    case T::rtc_Cardinal:
    case T::rtc_LargeInt:
    case T::rtc_OID: out = std::to_string(i); return true;
    // The comparison with zero also holds for negative zero, so both print as "0".
    case T::rtc_Float: out = f == 0 ? std::string("0") : RtcFloatToText(f); return true;
    case T::rtc_Currency: out = i == 0 ? std::string("0") : RtcCurrencyToText(i); return true;
    case T::rtc_DateTime: out = RtcDateTimeToText(f); return true;
    default: return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- TRtcValue

namespace {

// Takes a composite the value owns back under a unique_ptr, to be released.
template <typename Content>
void Release(void* content) noexcept {
  // The slot is an untyped pointer, so Content must be exactly the type that was stored; otherwise
  // the wrong destructor would run.
  std::unique_ptr<Content>(static_cast<Content*>(content)).reset();
}

// Hands a new composite over to the value that is to own it.
template <typename Content>
Content& Own(void*& slot, std::unique_ptr<Content> content) noexcept {
  // Overwrites the slot without freeing what was there, so callers Reset the value first. It
  // cannot throw, so once Reset has set the kind the content is sure to follow.
  Content& ref = *content;
  slot = content.release();
  return ref;
}

}  // namespace

TRtcValue::TRtcValue() noexcept : type_(T::rtc_Null) {}
TRtcValue::~TRtcValue() { DeleteComposite(); }

// Takes over the composite pointer and leaves the source as Null. Clearing the source pointer is
// essential, as both destructors would otherwise free the same object.
TRtcValue::TRtcValue(TRtcValue&& other) noexcept
    : type_(other.type_), bytes_(std::move(other.bytes_)), composite_(other.composite_) {
  CopyPayload(other);
  other.type_ = T::rtc_Null;
  other.int_ = 0;
  other.bytes_.clear();
  other.composite_ = nullptr;
}

TRtcValue& TRtcValue::operator=(TRtcValue&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside what this value holds: taken out first, it
  // survives the release of the old content.
  TRtcValue taken(std::move(other));
  // The old composite has to go while type_ still names its kind, since DeleteComposite picks the
  // destructor from it.
  DeleteComposite();
  type_ = taken.type_;
  CopyPayload(taken);
  bytes_ = std::move(taken.bytes_);
  composite_ = taken.composite_;
  // The composite now belongs to this value; the local must let go of it, or its destructor would
  // free it on return.
  taken.type_ = T::rtc_Null;
  taken.composite_ = nullptr;
  return *this;
}

// Must run before type_ changes. Nulling the pointer afterwards makes a second call harmless, for
// instance when the destructor runs after Clear.
void TRtcValue::DeleteComposite() noexcept {
  if (composite_ == nullptr) return;
  switch (type_) {
    case T::rtc_Record: Release<TRtcRecord>(composite_); break;
    case T::rtc_Array: Release<TRtcArray>(composite_); break;
    case T::rtc_Function: Release<TRtcFunctionInfo>(composite_); break;
    case T::rtc_DataSet: Release<TRtcDataSet>(composite_); break;
    default: break;  // never set for other kinds
  }
  composite_ = nullptr;
}

void TRtcValue::Clear() noexcept {
  DeleteComposite();
  type_ = T::rtc_Null;
  int_ = 0;
  bytes_.clear();
}

// Empties the value and then sets the kind. For a composite kind this leaves the pointer null
// until Own fills it, so the two calls belong together with nothing that can throw between them.
void TRtcValue::Reset(TRtcValueTypes type) {
  Clear();
  type_ = type;
}

// A deep copy: composites are duplicated recursively and the result shares nothing with this
// value. The composite cases rely on the pointer being set whenever the kind says so.
TRtcValue TRtcValue::Copy() const {
  TRtcValue v;
  switch (type_) {
    case T::rtc_Record: v.setRecord(asRecord()->Copy()); break;
    case T::rtc_Array: v.setArray(asArray()->Copy()); break;
    case T::rtc_Function: v.setFunction(asFunction()->Copy()); break;
    case T::rtc_DataSet: v.setDataSet(asDataSet()->Copy()); break;
    default:
      v.type_ = type_;
      v.CopyPayload(*this);
      v.bytes_ = bytes_;
  }
  return v;
}

// Compares strictly by kind, so an Integer 1 and a LargeInt 1 are not equal, nor are a String and
// a Text with the same bytes. No conversion takes place.
bool TRtcValue::Equals(const TRtcValue& other) const {
  if (type_ != other.type_ || rawInt() != other.rawInt() || bytes_ != other.bytes_) return false;
  const double f = rawFloat();
  const double g = other.rawFloat();
  // NaN differs from itself under ==, so two NaNs are accepted explicitly; without that a value
  // holding NaN would not equal its own copy.
  if (!(f == g || (std::isnan(f) && std::isnan(g)))) return false;
  switch (type_) {
    case T::rtc_Record: return asRecord()->Equals(*other.asRecord());
    case T::rtc_Array: return asArray()->Equals(*other.asArray());
    case T::rtc_Function: return asFunction()->Equals(*other.asFunction());
    case T::rtc_DataSet: return asDataSet()->Equals(*other.asDataSet());
    default: return true;
  }
}

// Any non-zero number is true. Currency is tested in its raw ten-thousandths, so 0.0001 is true
// here although asLargeInt rounds it to 0. Composites, exceptions, variables and byte kinds are
// refused.
bool TRtcValue::asBoolean() const {
  switch (type_) {
    case T::rtc_Null: return false;
    case T::rtc_Boolean:
    case T::rtc_Integer:
    case T::rtc_Cardinal:
    case T::rtc_LargeInt:
    case T::rtc_OID:
    case T::rtc_Currency: return int_ != 0;
    case T::rtc_Float:
    case T::rtc_DateTime: return float_ != 0;
    case T::rtc_String: return ParseBoolean(bytes_);
    case T::rtc_WideString: return ParseBoolean(WideBytesToUtf8(bytes_));
    case T::rtc_Text: return ParseBoolean(FromWireText(bytes_));
    default: Refuse(type_, "boolean");
  }
}

std::int64_t TRtcValue::asLargeInt() const {
  switch (type_) {
    case T::rtc_Null: return 0;
    case T::rtc_Boolean: return int_ != 0 ? 1 : 0;
    case T::rtc_Integer:
    case T::rtc_Cardinal:
    case T::rtc_LargeInt:
    case T::rtc_OID: return int_;
    case T::rtc_Currency: return CurrencyRoundHalfEven(int_);
    // Floats round to nearest, while date-times just below lose their fraction: 2.75 as a Float
    // gives 3, as a DateTime 2.
    case T::rtc_Float: return RoundHalfEven(float_, "integer");
    case T::rtc_DateTime: {
      // The limit lies a little under 2^63, about 9.223e18, so the cast that follows stays in
      // range. Truncation goes toward zero, so -1.25 gives -1.
      if (!std::isfinite(float_) || std::fabs(float_) >= 9.2e18) Refuse(type_, "integer");
      return static_cast<std::int64_t>(std::trunc(float_));
    }
    case T::rtc_String: return ParseInteger(bytes_);
    case T::rtc_WideString: return ParseInteger(WideBytesToUtf8(bytes_));
    case T::rtc_Text: return ParseInteger(FromWireText(bytes_));
    default: Refuse(type_, "integer");
  }
}

std::int32_t TRtcValue::asInteger() const {
  const std::int64_t v = asLargeInt();
  // Only text is range-checked: "3000000000" throws, whereas a LargeInt of 3000000000 wraps to
  // -1294967296 by the cast at the end.
  if (type_ == T::rtc_String || type_ == T::rtc_WideString || type_ == T::rtc_Text) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      throw EConvertError("'" + asText() + "' is not a valid integer value");
    }
  }
  // Numbers of wider kinds keep their low 32 bits, as the platform's do.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Keeps the low 32 bits for texts as well as numbers, without the range check of asInteger: -1
// reads as 4294967295.
std::uint32_t TRtcValue::asCardinal() const {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(asLargeInt()));
}

std::int64_t TRtcValue::asOID() const { return asLargeInt(); }

double TRtcValue::asFloat() const {
  return NumberOf(type_, rawInt(), rawFloat(), bytes_, ParseFloat, "float");
}

// Gives the amount in ten-thousandths. Texts are parsed straight into those units and do not pass
// through asFloat; empty text is 0.
std::int64_t TRtcValue::asCurrencyRaw() const {
  auto parse = [](const std::string& text) -> std::int64_t {
    std::int64_t u = 0;
    if (text.empty()) return 0;
    if (!RtcTextToCurrency(text, u)) {
      throw EConvertError("'" + text + "' is not a valid floating point value");
    }
    return u;
  };
  switch (type_) {
    case T::rtc_Currency: return int_;
    case T::rtc_String: return parse(bytes_);
    case T::rtc_WideString: return parse(WideBytesToUtf8(bytes_));
    case T::rtc_Text: return parse(FromWireText(bytes_));
    // Other kinds go through asFloat, which refuses what is not a number. An Integer 7 gives 70000
    // and a Float 1.23456 gives 12346, as llround takes the nearest unit and moves ties away from
    // zero.
    default: {
      const double d = asFloat();
      // Below 9.2e14 the product with 10000 stays under 9.2e18 and so fits an int64. NaN and
      // infinities are refused by the same test.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e14) Refuse(type_, "currency");
      return static_cast<std::int64_t>(std::llround(d * 10000.0));
    }
  }
}

double TRtcValue::asCurrency() const {
  return static_cast<double>(asCurrencyRaw()) / 10000.0;
}

double TRtcValue::asDateTime() const {
  return NumberOf(type_, rawInt(), rawFloat(), bytes_, ParseDateTime, "date-time");
}

// The result is UTF-8 whatever the kind. Byte kinds are read as Latin-1, so a byte of 0xE9 becomes
// the two bytes C3 A9; composites are rendered by RtcToCode.
std::string TRtcValue::asText() const {
  std::string s;
  if (ScalarText(type_, rawInt(), rawFloat(), s)) return s;
  switch (type_) {
    case T::rtc_String:
    case T::rtc_ByteArray:
    case T::rtc_ByteStream: return RtcLatin1ToUtf8(bytes_);
    case T::rtc_WideString: return WideBytesToUtf8(bytes_);
    case T::rtc_Text:
    case T::rtc_Variable: return FromWireText(bytes_);
    case T::rtc_Exception: return FromWireText(ExceptionText(int_, bytes_));
    default: return RtcToCode(*this);
  }
}

// Returns UTF-8 and not UTF-16, exactly as asText does. The stored wide bytes are converted on the
// way.
std::string TRtcValue::asWideString() const { return asText(); }

std::string TRtcValue::asVariable() const { return asText(); }

// The single-byte counterpart of asText: byte kinds come back unchanged, and wide and wire texts
// are narrowed by RtcTextToSingleBytes. Scalars and composites are handled as in asText.
std::string TRtcValue::asString() const {
  std::string s;
  if (ScalarText(type_, rawInt(), rawFloat(), s)) return s;
  switch (type_) {
    case T::rtc_String:
    case T::rtc_ByteArray:
    case T::rtc_ByteStream: return bytes_;
    case T::rtc_WideString: return RtcTextToSingleBytes(WideBytesToUtf8(bytes_));
    case T::rtc_Text:
    case T::rtc_Variable: return RtcTextToSingleBytes(bytes_);
    case T::rtc_Exception: return RtcTextToSingleBytes(ExceptionText(int_, bytes_));
    default: return RtcToCode(*this);
  }
}

// Numbers, date-times and composites are refused. Null gives an empty array and a boolean one
// byte, 1 or 0; wide and wire texts are delivered as standard UTF-8, not in their stored form.
RtcByteArray TRtcValue::asByteArray() const {
  auto bytes = [](const std::string& s) { return RtcByteArray(s.begin(), s.end()); };
  switch (type_) {
    case T::rtc_Null: return {};
    case T::rtc_Boolean: return RtcByteArray{static_cast<std::uint8_t>(int_ != 0 ? 1 : 0)};
    case T::rtc_String:
    case T::rtc_ByteArray:
    case T::rtc_ByteStream: return bytes(bytes_);
    case T::rtc_WideString: return bytes(WideBytesToUtf8(bytes_));
    case T::rtc_Text:
    case T::rtc_Variable: return bytes(FromWireText(bytes_));
    case T::rtc_Exception: return bytes(FromWireText(ExceptionText(int_, bytes_)));
    default: Refuse(type_, "byte array");
  }
}

// The view points into this value and copies nothing, so it must not be used after the value is
// changed, moved or destroyed. Kinds not stored as plain bytes give an empty view rather than an
// error.
std::string_view TRtcValue::asByteView() const noexcept {
  switch (type_) {
    case T::rtc_String:
    case T::rtc_ByteArray:
    case T::rtc_ByteStream: return bytes_;
    default: return {};
  }
}

// Gives the message alone, while asText puts a non-zero code in front of it. Values of other kinds
// fall back to their text.
std::string TRtcValue::asException() const {
  if (type_ == T::rtc_Exception) return FromWireText(bytes_);
  return asText();
}

std::int32_t TRtcValue::asExceptionCode() const noexcept {
  return type_ == T::rtc_Exception ? static_cast<std::int32_t>(int_) : 0;
}

// Returns null for any other kind, so callers test the result. A function call is refused too,
// although TRtcFunctionInfo derives from TRtcRecord: the untyped pointer may only be cast back to
// the type that was stored.
const TRtcRecord* TRtcValue::asRecord() const noexcept {
  return type_ == T::rtc_Record ? static_cast<const TRtcRecord*>(composite_) : nullptr;
}
TRtcRecord* TRtcValue::asRecord() noexcept {
  return type_ == T::rtc_Record ? static_cast<TRtcRecord*>(composite_) : nullptr;
}
const TRtcArray* TRtcValue::asArray() const noexcept {
  return type_ == T::rtc_Array ? static_cast<const TRtcArray*>(composite_) : nullptr;
}
TRtcArray* TRtcValue::asArray() noexcept {
  return type_ == T::rtc_Array ? static_cast<TRtcArray*>(composite_) : nullptr;
}
const TRtcFunctionInfo* TRtcValue::asFunction() const noexcept {
  return type_ == T::rtc_Function ? static_cast<const TRtcFunctionInfo*>(composite_) : nullptr;
}
TRtcFunctionInfo* TRtcValue::asFunction() noexcept {
  return type_ == T::rtc_Function ? static_cast<TRtcFunctionInfo*>(composite_) : nullptr;
}
const TRtcDataSet* TRtcValue::asDataSet() const noexcept {
  return type_ == T::rtc_DataSet ? static_cast<const TRtcDataSet*>(composite_) : nullptr;
}
TRtcDataSet* TRtcValue::asDataSet() noexcept {
  return type_ == T::rtc_DataSet ? static_cast<TRtcDataSet*>(composite_) : nullptr;
}

void TRtcValue::setBoolean(bool v) { setRawInt(T::rtc_Boolean, v ? 1 : 0); }
void TRtcValue::setInteger(std::int32_t v) { setRawInt(T::rtc_Integer, v); }
void TRtcValue::setCardinal(std::uint32_t v) { setRawInt(T::rtc_Cardinal, v); }
void TRtcValue::setLargeInt(std::int64_t v) { setRawInt(T::rtc_LargeInt, v); }
void TRtcValue::setOID(std::int64_t v) { setRawInt(T::rtc_OID, v); }
void TRtcValue::setFloat(double v) { setRawFloat(T::rtc_Float, v); }
void TRtcValue::setDateTime(double v) { setRawFloat(T::rtc_DateTime, v); }

// Applies the same limit and rounding as asCurrencyRaw and throws before the old content is
// touched, so a refused amount leaves the value as it was.
void TRtcValue::setCurrency(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e14) throw EConvertError("Invalid currency value");
  setRawInt(T::rtc_Currency, std::llround(v * 10000.0));
}

void TRtcValue::setCurrencyRaw(std::int64_t units) { setRawInt(T::rtc_Currency, units); }

void TRtcValue::setString(std::string bytes) { setRaw(T::rtc_String, std::move(bytes)); }
void TRtcValue::setWideString(std::string_view utf8) { setRaw(T::rtc_WideString, Utf8ToWideBytes(utf8)); }
void TRtcValue::setWideStringBytes(std::string utf16le) {
  // Drops a trailing half unit, so 5 bytes become 4 and the stored text holds whole UTF-16 units.
  if (utf16le.size() % 2 != 0) utf16le.pop_back();
  setRaw(T::rtc_WideString, std::move(utf16le));
}
// The conversion finishes before setRaw clears the value, so the argument may be a view into this
// value's own bytes.
void TRtcValue::setText(std::string_view utf8) { setRaw(T::rtc_Text, ToWireText(utf8)); }
void TRtcValue::setVariable(std::string_view utf8) { setRaw(T::rtc_Variable, ToWireText(utf8)); }
void TRtcValue::setByteArray(std::string bytes) { setRaw(T::rtc_ByteArray, std::move(bytes)); }
void TRtcValue::setByteArray(const RtcByteArray& bytes) {
  setRaw(T::rtc_ByteArray, std::string(bytes.begin(), bytes.end()));
}
void TRtcValue::setByteStream(std::string bytes) { setRaw(T::rtc_ByteStream, std::move(bytes)); }
void TRtcValue::setByteStream(const RtcByteArray& bytes) {
  setRaw(T::rtc_ByteStream, std::string(bytes.begin(), bytes.end()));
}
// The message goes into the bytes in wire form and the code into the integer payload, from where
// asException and asExceptionCode read them separately.
void TRtcValue::setException(std::string_view message, std::int32_t code) {
  setRaw(T::rtc_Exception, ToWireText(message), code);
}

// The record is allocated before Reset, so a failed allocation leaves the old content in place.
// The returned reference is valid only as long as this value keeps the record.
TRtcRecord& TRtcValue::newRecord() {
  auto p = std::make_unique<TRtcRecord>();
  Reset(T::rtc_Record);
  return Own(composite_, std::move(p));
}

TRtcArray& TRtcValue::newArray() {
  auto p = std::make_unique<TRtcArray>();
  Reset(T::rtc_Array);
  return Own(composite_, std::move(p));
}

// The name is copied into the new object before Reset, so it may be a view into the content about
// to be released.
TRtcFunctionInfo& TRtcValue::newFunction(std::string_view function_name) {
  auto p = std::make_unique<TRtcFunctionInfo>(std::string(function_name));
  Reset(T::rtc_Function);
  return Own(composite_, std::move(p));
}

TRtcDataSet& TRtcValue::newDataSet() {
  auto p = std::make_unique<TRtcDataSet>();
  Reset(T::rtc_DataSet);
  return Own(composite_, std::move(p));
}

// Moving rec out before Reset also lets it be a record nested inside this very value; in the other
// order it would be destroyed before it was read. The other composite setters follow the same
// order.
void TRtcValue::setRecord(TRtcRecord&& rec) {
  auto p = std::make_unique<TRtcRecord>(std::move(rec));
  Reset(T::rtc_Record);
  Own(composite_, std::move(p));
}

void TRtcValue::setArray(TRtcArray&& arr) {
  auto p = std::make_unique<TRtcArray>(std::move(arr));
  Reset(T::rtc_Array);
  Own(composite_, std::move(p));
}

void TRtcValue::setFunction(TRtcFunctionInfo&& fn) {
  auto p = std::make_unique<TRtcFunctionInfo>(std::move(fn));
  Reset(T::rtc_Function);
  Own(composite_, std::move(p));
}

void TRtcValue::setDataSet(TRtcDataSet&& ds) {
  auto p = std::make_unique<TRtcDataSet>(std::move(ds));
  Reset(T::rtc_DataSet);
  Own(composite_, std::move(p));
}

void TRtcValue::setRaw(TRtcValueTypes type, std::string bytes, std::int64_t int_payload) {
  Reset(type);
  bytes_ = std::move(bytes);
  // Stored after Reset, because Reset zeroes the integer payload.
  int_ = int_payload;
}

void TRtcValue::setRawInt(TRtcValueTypes type, std::int64_t v) {
  Reset(type);
  int_ = v;
}

void TRtcValue::setRawFloat(TRtcValueTypes type, double v) {
  Reset(type);
  float_ = v;
}

// --------------------------------------------------------------- TRtcRecord

namespace {

// Up to this many fields a record is searched one by one and keeps no index; the ninth field
// builds one.
constexpr std::size_t kIndexFrom = 8;
// Marks an empty index slot. It cannot be confused with a position as long as a record has fewer
// fields than this.
constexpr std::uint32_t kFree = 0xFFFFFFFFu;

// Checks the range instead of simply setting bit 0x20, which would also make '[' equal '{'. Bytes
// above 0x7F stay as they are, so non-ASCII letters remain case-sensitive.
inline unsigned char FoldAscii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

bool SameName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(static_cast<unsigned char>(a[i])) != FoldAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// FNV-1a over the folded bytes. The folding must stay the same as in SameName: names that compare
// equal have to hash alike, or an indexed lookup would miss a field the plain scan finds.
std::uint32_t HashName(std::string_view s) noexcept {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= FoldAscii(static_cast<unsigned char>(c));
    h *= 16777619u;
  }
  return h;
}

}  // namespace

TRtcRecord::TRtcRecord() = default;
TRtcRecord::~TRtcRecord() = default;
TRtcRecord::TRtcRecord(TRtcRecord&&) noexcept = default;
TRtcRecord& TRtcRecord::operator=(TRtcRecord&&) noexcept = default;

TRtcRecord TRtcRecord::Copy() const {
  TRtcRecord r;
  r.fields_.reserve(fields_.size());
  // Fields are added directly, past IndexAdd, because the finished index is copied below. It
  // stores positions, not pointers, and the positions are the same in the copy.
  for (const Entry& e : fields_) r.fields_.emplace_back(e.name).value = e.value.Copy();
  r.index_ = index_;
  return r;
}

// Depends on field order and on the exact case of names, unlike lookups: records holding "ID" and
// "Id" differ, and so do records with the same fields in another order.
bool TRtcRecord::Equals(const TRtcRecord& other) const {
  if (fields_.size() != other.fields_.size()) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name != other.fields_[i].name || !fields_[i].value.Equals(other.fields_[i].value)) {
      return false;
    }
  }
  return true;
}

// Returns the position or -1. If AppendUnchecked has added a name twice, the earlier field is
// found, both by the scan and through the index, where it was entered first and so sits earlier on
// the same probe path.
int TRtcRecord::IndexOf(std::string_view name) const noexcept {
  if (index_.empty()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (SameName(fields_[i].name, name)) return static_cast<int>(i);
    }
    return -1;
  }
  const std::size_t mask = index_.size() - 1;
  // Linear probing; the mask replaces a modulo because the size is a power of two. The loop ends
  // only at a match or a free slot, so the table must not become full, which IndexAdd ensures.
  for (std::size_t slot = HashName(name) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t pos = index_[slot];
    if (pos == kFree) return -1;
    if (SameName(fields_[pos].name, name)) return static_cast<int>(pos);
  }
}

void TRtcRecord::IndexAdd(std::uint32_t pos) {
  if (fields_.size() <= kIndexFrom && index_.empty()) return;
  // Keeps at least two slots per field. The ninth field meets an empty index and triggers a
  // rebuild with 64 slots; those last through 32 fields, and the 33rd, needing 66, causes the next
  // rebuild.
  if (index_.size() < fields_.size() * 2) {
    RebuildIndex();
    return;
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = HashName(fields_[pos].name) & mask;
  while (index_[slot] != kFree) slot = (slot + 1) & mask;
  index_[slot] = pos;
}

void TRtcRecord::RebuildIndex() {
  index_.clear();
  if (fields_.size() <= kIndexFrom) return;
  // Doubles from 16 until there are four slots per field: 9 fields need 36 and get 64, 33 fields
  // need 132 and get 256. The spare room puts off the next rebuild.
  std::size_t size = 16;
  while (size < fields_.size() * 4) size *= 2;
  index_.assign(size, kFree);
  const std::size_t mask = size - 1;
  // Entering positions in ascending order keeps the first of two equal names in front, as the scan
  // for small records has it.
  for (std::uint32_t pos = 0; pos < fields_.size(); ++pos) {
    std::size_t slot = HashName(fields_[pos].name) & mask;
    while (index_[slot] != kFree) slot = (slot + 1) & mask;
    index_[slot] = pos;
  }
}

const TRtcValue* TRtcRecord::Find(std::string_view name) const noexcept {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : &fields_[static_cast<std::size_t>(i)].value;
}

TRtcValue* TRtcRecord::Find(std::string_view name) noexcept {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : &fields_[static_cast<std::size_t>(i)].value;
}

// Finds the field or adds it as Null. A later append can relocate the fields, so the reference
// should not be kept across further additions to the record.
TRtcValue& TRtcRecord::Field(std::string_view name) {
  const int i = IndexOf(name);
  if (i >= 0) return fields_[static_cast<std::size_t>(i)].value;
  return AppendUnchecked(std::string(name));
}

// Does not look for an existing field of that name, so a duplicate can arise that lookups by name
// do not reach. Field is the way in that prevents this.
TRtcValue& TRtcRecord::AppendUnchecked(std::string name) {
  fields_.emplace_back(std::move(name));
  IndexAdd(static_cast<std::uint32_t>(fields_.size() - 1));
  return fields_.back().value;
}

bool TRtcRecord::Remove(std::string_view name) {
  const int i = IndexOf(name);
  if (i < 0) return false;
  fields_.erase(fields_.begin() + i);
  // Erasing moves each later field down by one, which makes the stored positions stale. With eight
  // or fewer fields left, the rebuild simply drops the index.
  RebuildIndex();
  return true;
}

void TRtcRecord::Clear() noexcept {
  fields_.clear();
  index_.clear();
}

TRtcValueTypes TRtcRecord::isType(std::string_view name) const noexcept {
  const TRtcValue* v = Find(name);
  return v ? v->isType() : T::rtc_Null;
}

// True both for a field that holds Null and for one that does not exist; use Find to tell them
// apart.
bool TRtcRecord::isNull(std::string_view name) const noexcept { return isType(name) == T::rtc_Null; }

namespace {
const TRtcValue& NullValue() noexcept {
  static const TRtcValue kNull;  // immutable, safe to share
  return kNull;
}
// Lets the readers below convert without testing for a missing field: asInteger then gives 0,
// asString an empty string and asRecord a null pointer.
const TRtcValue& FieldOrNull(const TRtcRecord& rec, std::string_view name) noexcept {
  const TRtcValue* v = rec.Find(name);
  return v ? *v : NullValue();
}
}  // namespace

#define TWP_RTC_FIELD(name) FieldOrNull(*this, name)

bool TRtcRecord::asBoolean(std::string_view name) const { return TWP_RTC_FIELD(name).asBoolean(); }
std::int32_t TRtcRecord::asInteger(std::string_view name) const { return TWP_RTC_FIELD(name).asInteger(); }
std::uint32_t TRtcRecord::asCardinal(std::string_view name) const { return TWP_RTC_FIELD(name).asCardinal(); }
std::int64_t TRtcRecord::asLargeInt(std::string_view name) const { return TWP_RTC_FIELD(name).asLargeInt(); }
std::int64_t TRtcRecord::asOID(std::string_view name) const { return TWP_RTC_FIELD(name).asOID(); }
double TRtcRecord::asFloat(std::string_view name) const { return TWP_RTC_FIELD(name).asFloat(); }
double TRtcRecord::asCurrency(std::string_view name) const { return TWP_RTC_FIELD(name).asCurrency(); }
double TRtcRecord::asDateTime(std::string_view name) const { return TWP_RTC_FIELD(name).asDateTime(); }
std::string TRtcRecord::asString(std::string_view name) const { return TWP_RTC_FIELD(name).asString(); }
std::string TRtcRecord::asWideString(std::string_view name) const { return TWP_RTC_FIELD(name).asWideString(); }
std::string TRtcRecord::asText(std::string_view name) const { return TWP_RTC_FIELD(name).asText(); }
RtcByteArray TRtcRecord::asByteArray(std::string_view name) const { return TWP_RTC_FIELD(name).asByteArray(); }
RtcByteArray TRtcRecord::asByteStream(std::string_view name) const { return TWP_RTC_FIELD(name).asByteStream(); }
std::string_view TRtcRecord::asByteView(std::string_view name) const noexcept {
  return TWP_RTC_FIELD(name).asByteView();
}
std::string TRtcRecord::asException(std::string_view name) const { return TWP_RTC_FIELD(name).asException(); }
const TRtcRecord* TRtcRecord::asRecord(std::string_view name) const noexcept {
  return TWP_RTC_FIELD(name).asRecord();
}
const TRtcArray* TRtcRecord::asArray(std::string_view name) const noexcept {
  return TWP_RTC_FIELD(name).asArray();
}

#undef TWP_RTC_FIELD

// Creates the field if it is missing and keeps its name in the record; Remove is what takes a
// field out.
void TRtcRecord::setNull(std::string_view name) { Field(name).Clear(); }
void TRtcRecord::setBoolean(std::string_view name, bool v) { Field(name).setBoolean(v); }
void TRtcRecord::setInteger(std::string_view name, std::int32_t v) { Field(name).setInteger(v); }
void TRtcRecord::setCardinal(std::string_view name, std::uint32_t v) { Field(name).setCardinal(v); }
void TRtcRecord::setLargeInt(std::string_view name, std::int64_t v) { Field(name).setLargeInt(v); }
void TRtcRecord::setOID(std::string_view name, std::int64_t v) { Field(name).setOID(v); }
void TRtcRecord::setFloat(std::string_view name, double v) { Field(name).setFloat(v); }
void TRtcRecord::setCurrency(std::string_view name, double v) { Field(name).setCurrency(v); }
void TRtcRecord::setDateTime(std::string_view name, double v) { Field(name).setDateTime(v); }
void TRtcRecord::setString(std::string_view name, std::string bytes) { Field(name).setString(std::move(bytes)); }
void TRtcRecord::setWideString(std::string_view name, std::string_view utf8) { Field(name).setWideString(utf8); }
void TRtcRecord::setText(std::string_view name, std::string_view utf8) { Field(name).setText(utf8); }
void TRtcRecord::setByteArray(std::string_view name, std::string bytes) {
  Field(name).setByteArray(std::move(bytes));
}
void TRtcRecord::setByteArray(std::string_view name, const RtcByteArray& bytes) { Field(name).setByteArray(bytes); }
void TRtcRecord::setByteStream(std::string_view name, std::string bytes) {
  Field(name).setByteStream(std::move(bytes));
}
void TRtcRecord::setByteStream(std::string_view name, const RtcByteArray& bytes) {
  Field(name).setByteStream(bytes);
}
void TRtcRecord::setException(std::string_view name, std::string_view message, std::int32_t code) {
  Field(name).setException(message, code);
}
// Replaces whatever the field held, even an existing record, so calling it twice under one name
// starts again with an empty record.
TRtcRecord& TRtcRecord::newRecord(std::string_view name) { return Field(name).newRecord(); }
TRtcArray& TRtcRecord::newArray(std::string_view name) { return Field(name).newArray(); }
TRtcFunctionInfo& TRtcRecord::newFunction(std::string_view name, std::string_view function_name) {
  return Field(name).newFunction(function_name);
}

// ---------------------------------------------------------------- TRtcArray

TRtcArray::TRtcArray() = default;
TRtcArray::~TRtcArray() = default;
TRtcArray::TRtcArray(TRtcArray&&) noexcept = default;
TRtcArray& TRtcArray::operator=(TRtcArray&&) noexcept = default;

// Copies each item deeply through TRtcValue::Copy, so changing a nested record in the copy leaves
// the original alone.
TRtcArray TRtcArray::Copy() const {
  TRtcArray a;
  a.items_.reserve(items_.size());
  for (const TRtcValue& v : items_) a.items_.push_back(v.Copy());
  return a;
}

bool TRtcArray::Equals(const TRtcArray& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i].Equals(other.items_[i])) return false;
  }
  return true;
}

// Used for writing, so it grows the array as needed: setting item 3 of an empty array makes four
// items, with 0 to 2 Null. Growing can relocate the items and invalidate earlier references. A
// negative index throws.
TRtcValue& TRtcArray::Item(int i) {
  if (i < 0) throw rtl::EArgumentException("Array index out of bounds");
  if (static_cast<std::size_t>(i) >= items_.size()) items_.resize(static_cast<std::size_t>(i) + 1);
  return items_[static_cast<std::size_t>(i)];
}

TRtcValue& TRtcArray::Add() {
  items_.emplace_back();
  return items_.back();
}

// Tolerates a negative or too large index and does not grow the array, unlike Item; such an index
// reports Null.
TRtcValueTypes TRtcArray::isType(int i) const noexcept {
  return i >= 0 && i < Count() ? items_[static_cast<std::size_t>(i)].isType() : T::rtc_Null;
}

bool TRtcArray::isNull(int i) const noexcept { return isType(i) == T::rtc_Null; }

// Both branches are const references, so no value is copied. The argument is evaluated more than
// once, so pass it nothing with side effects; here it is a plain parameter.
#define TWP_RTC_ITEM(i) ((i) >= 0 && (i) < Count() ? items_[static_cast<std::size_t>(i)] : NullValue())

bool TRtcArray::asBoolean(int i) const { return TWP_RTC_ITEM(i).asBoolean(); }
std::int32_t TRtcArray::asInteger(int i) const { return TWP_RTC_ITEM(i).asInteger(); }
std::uint32_t TRtcArray::asCardinal(int i) const { return TWP_RTC_ITEM(i).asCardinal(); }
std::int64_t TRtcArray::asLargeInt(int i) const { return TWP_RTC_ITEM(i).asLargeInt(); }
double TRtcArray::asFloat(int i) const { return TWP_RTC_ITEM(i).asFloat(); }
double TRtcArray::asDateTime(int i) const { return TWP_RTC_ITEM(i).asDateTime(); }
std::string TRtcArray::asString(int i) const { return TWP_RTC_ITEM(i).asString(); }
std::string TRtcArray::asWideString(int i) const { return TWP_RTC_ITEM(i).asWideString(); }
std::string TRtcArray::asText(int i) const { return TWP_RTC_ITEM(i).asText(); }
RtcByteArray TRtcArray::asByteArray(int i) const { return TWP_RTC_ITEM(i).asByteArray(); }
const TRtcRecord* TRtcArray::asRecord(int i) const noexcept { return TWP_RTC_ITEM(i).asRecord(); }
const TRtcArray* TRtcArray::asArray(int i) const noexcept { return TWP_RTC_ITEM(i).asArray(); }

#undef TWP_RTC_ITEM

// Goes through Item, so setting Null past the end still lengthens the array.
void TRtcArray::setNull(int i) { Item(i).Clear(); }
void TRtcArray::setBoolean(int i, bool v) { Item(i).setBoolean(v); }
void TRtcArray::setInteger(int i, std::int32_t v) { Item(i).setInteger(v); }
void TRtcArray::setCardinal(int i, std::uint32_t v) { Item(i).setCardinal(v); }
void TRtcArray::setLargeInt(int i, std::int64_t v) { Item(i).setLargeInt(v); }
void TRtcArray::setFloat(int i, double v) { Item(i).setFloat(v); }
void TRtcArray::setDateTime(int i, double v) { Item(i).setDateTime(v); }
void TRtcArray::setString(int i, std::string bytes) { Item(i).setString(std::move(bytes)); }
void TRtcArray::setWideString(int i, std::string_view utf8) { Item(i).setWideString(utf8); }
void TRtcArray::setText(int i, std::string_view utf8) { Item(i).setText(utf8); }
void TRtcArray::setByteArray(int i, std::string bytes) { Item(i).setByteArray(std::move(bytes)); }
TRtcRecord& TRtcArray::newRecord(int i) { return Item(i).newRecord(); }
TRtcArray& TRtcArray::newArray(int i) { return Item(i).newArray(); }

// ------------------------------------------------- TRtcFunctionInfo, DataSet

TRtcFunctionInfo TRtcFunctionInfo::Copy() const {
  TRtcFunctionInfo f(FunctionName);
  // Assigns only the record part of f and leaves its name alone. The call to Copy must be
  // qualified, because the unqualified name would be this very function and recurse without end.
  static_cast<TRtcRecord&>(f) = TRtcRecord::Copy();
  return f;
}

// The function name is compared exactly, with case, and the parameters by the record's rules, so
// their order counts too.
bool TRtcFunctionInfo::Equals(const TRtcFunctionInfo& other) const {
  return FunctionName == other.FunctionName && TRtcRecord::Equals(other);
}

// Field definitions are copied by plain assignment, but the row values need an explicit deep copy
// one at a time.
TRtcDataSet TRtcDataSet::Copy() const {
  TRtcDataSet d;
  d.Fields = Fields;
  d.Rows.reserve(Rows.size());
  for (const TRtcValue& v : Rows) d.Rows.push_back(v.Copy());
  return d;
}

// Field definitions and the number of values are compared first, so the loop can index both lists
// alike and nested values are visited only when the outlines agree.
bool TRtcDataSet::Equals(const TRtcDataSet& other) const {
  if (Fields != other.Fields || Rows.size() != other.Rows.size()) return false;
  for (std::size_t i = 0; i < Rows.size(); ++i) {
    if (!Rows[i].Equals(other.Rows[i])) return false;
  }
  return true;
}

}  // namespace twp::platform::rtc
