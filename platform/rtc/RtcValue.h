// The remote-function value containers: TRtcValue (one value of any kind),
// TRtcRecord (named fields), TRtcArray (numbered items), TRtcFunctionInfo (a
// function call: a name and its parameter record) and TRtcDataSet (kept as an
// exact, opaque structure: we never work with data sets, only carry them).
//
// These are plain value types: each owns its content (std::unique_ptr and
// std::vector), moves are cheap, copies are deep and explicit (Copy()). No
// shared or global state, so different objects may be used from different
// threads freely; one object needs external synchronisation when it is written.
//
// Reading a value as another kind follows the platform's conversions: numbers
// read as text give their text form, text reads as a number when it parses,
// and so on. A conversion the platform refuses raises
// twp::platform::rtl::EConvertError. An absent field or a null value reads as
// the kind's empty value ("", 0, false, 0.0, no bytes).
//
// Text is UTF-8 std::string in and out. Wide strings are held as their
// UTF-16LE bytes and text as the bytes the wire carries, so that what was read
// is written back byte for byte; the accessors convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace twp::platform::rtc {

// A byte array as handlers pass it around.
using RtcByteArray = std::vector<std::uint8_t>;

// The kinds a value can hold (one per type code of the wire format).
enum class TRtcValueTypes : std::uint8_t {
  rtc_Null,        // X
  rtc_Boolean,     // B
  rtc_Integer,     // I  32-bit signed
  rtc_Cardinal,    // K  32-bit unsigned
  rtc_LargeInt,    // L  64-bit signed
  rtc_OID,         // O  linked-object id, 64-bit
  rtc_Float,       // F  double
  rtc_Currency,    // C  fixed point, 4 decimals
  rtc_DateTime,    // D  days since 1899-12-30
  rtc_String,      // S  single-byte string, kept as bytes
  rtc_WideString,  // W  UTF-16LE
  rtc_Text,        // T  UTF-8
  rtc_ByteArray,   // BA
  rtc_ByteStream,  // BS
  rtc_Variable,    // V  variable name
  rtc_Exception,   // E  message with an optional code
  rtc_Record,      // RE
  rtc_Array,       // AR
  rtc_Function,    // FC
  rtc_DataSet,     // DS
};

// A readable name of a kind ("integer", "byte array", ...), for messages.
const char* RtcValueTypeName(TRtcValueTypes type) noexcept;
// The platform's own name of a kind ("WideString", "Record", "FunctionCall",
// ...), as peers' error texts show it.
const char* RtcValueKindName(TRtcValueTypes type) noexcept;

class TRtcRecord;
class TRtcArray;
class TRtcFunctionInfo;
class TRtcDataSet;

// One value of any kind. Default-constructed it is null.
class TRtcValue {
 public:
  TRtcValue() noexcept;
  ~TRtcValue();
  TRtcValue(TRtcValue&&) noexcept;
  TRtcValue& operator=(TRtcValue&&) noexcept;
  TRtcValue(const TRtcValue&) = delete;
  TRtcValue& operator=(const TRtcValue&) = delete;

  // A deep copy.
  TRtcValue Copy() const;
  // Deep equality: same kind and same content (floats compared bitwise-equal
  // as numbers; records compare names exactly and in order).
  bool Equals(const TRtcValue& other) const;

  TRtcValueTypes isType() const noexcept { return type_; }
  bool isNull() const noexcept { return type_ == TRtcValueTypes::rtc_Null; }
  // Makes the value null, releasing any content.
  void Clear() noexcept;

  // ---- reading (with the platform's conversions; EConvertError on refusal)
  bool asBoolean() const;
  std::int32_t asInteger() const;
  std::uint32_t asCardinal() const;
  std::int64_t asLargeInt() const;
  std::int64_t asOID() const;
  double asFloat() const;
  // Currency as a double (the value itself is kept exactly, in 1/10000).
  double asCurrency() const;
  // Currency in units of 1/10000, exact.
  std::int64_t asCurrencyRaw() const;
  // TDateTime: days since 1899-12-30, the fraction being the time of day.
  double asDateTime() const;
  // The single-byte string: bytes as they are (see the wire page, 6.5).
  std::string asString() const;
  // Text as UTF-8, whatever kind holds it.
  std::string asWideString() const;
  std::string asText() const;
  std::string asVariable() const;
  // The bytes; for text kinds their UTF-8.
  RtcByteArray asByteArray() const;
  RtcByteArray asByteStream() const { return asByteArray(); }
  // The raw bytes held by a string, byte-array or byte-stream value, without
  // a copy; empty for other kinds. Valid until the value changes.
  std::string_view asByteView() const noexcept;
  // Exception message (without the code) and code (0 when none).
  std::string asException() const;
  std::int32_t asExceptionCode() const noexcept;

  // Content of composite values; nullptr when the value is of another kind.
  const TRtcRecord* asRecord() const noexcept;
  TRtcRecord* asRecord() noexcept;
  const TRtcArray* asArray() const noexcept;
  TRtcArray* asArray() noexcept;
  const TRtcFunctionInfo* asFunction() const noexcept;
  TRtcFunctionInfo* asFunction() noexcept;
  const TRtcDataSet* asDataSet() const noexcept;
  TRtcDataSet* asDataSet() noexcept;

  // ---- writing (each replaces the kind and content)
  void setNull() noexcept { Clear(); }
  void setBoolean(bool v);
  void setInteger(std::int32_t v);
  void setCardinal(std::uint32_t v);
  void setLargeInt(std::int64_t v);
  void setOID(std::int64_t v);
  void setFloat(double v);
  // Rounds to 4 decimals, halves away from zero.
  void setCurrency(double v);
  void setCurrencyRaw(std::int64_t units);
  void setDateTime(double v);
  // Bytes as they are.
  void setString(std::string bytes);
  // UTF-8 text, held as UTF-16LE.
  void setWideString(std::string_view utf8);
  // UTF-16LE bytes exactly (an odd last byte is dropped, as readers do).
  void setWideStringBytes(std::string utf16le);
  // UTF-8 text (supplementary characters are held as the wire needs them).
  void setText(std::string_view utf8);
  void setVariable(std::string_view utf8);
  void setByteArray(std::string bytes);
  void setByteArray(const RtcByteArray& bytes);
  void setByteStream(std::string bytes);
  void setByteStream(const RtcByteArray& bytes);
  // An exception value; `code` 0 means none.
  void setException(std::string_view message, std::int32_t code = 0);
  // Makes the value an empty record / array / call / data set; answers it.
  TRtcRecord& newRecord();
  TRtcArray& newArray();
  TRtcFunctionInfo& newFunction(std::string_view function_name);
  TRtcDataSet& newDataSet();
  // Takes over a composite (moved in).
  void setRecord(TRtcRecord&& rec);
  void setArray(TRtcArray&& arr);
  void setFunction(TRtcFunctionInfo&& fn);
  void setDataSet(TRtcDataSet&& ds);

  // ---- raw access for the codec (no conversion)
  // Integer payload of B, I, K, L, O, C (currency units); exception code.
  std::int64_t rawInt() const noexcept { return HoldsFloat() ? 0 : int_; }
  // Float payload of F and D.
  double rawFloat() const noexcept { return HoldsFloat() ? float_ : 0.0; }
  // Byte payload of S, W (UTF-16LE), T, BA, BS, V, E (message) as held.
  const std::string& rawBytes() const noexcept { return bytes_; }
  // The same payload to take over or write around (the codec building an
  // answer in a large payload's own buffer, a channel sending it as it is).
  std::string& rawBytesRef() noexcept { return bytes_; }
  // Sets kind and byte payload as they are (S, W, T, BA, BS, V, E), or kind
  // and integer / float payload; used by the reader.
  void setRaw(TRtcValueTypes type, std::string bytes, std::int64_t int_payload = 0);
  void setRawInt(TRtcValueTypes type, std::int64_t v);
  void setRawFloat(TRtcValueTypes type, double v);

 private:
  void Reset(TRtcValueTypes type);
  bool HoldsFloat() const noexcept {
    return type_ == TRtcValueTypes::rtc_Float || type_ == TRtcValueTypes::rtc_DateTime;
  }
  // Releases the composite content, whose kind type_ still names.
  void DeleteComposite() noexcept;
  // The number of `from`, whose kind type_ already is.
  void CopyPayload(const TRtcValue& from) noexcept {
    if (HoldsFloat()) {
      float_ = from.float_;
    } else {
      int_ = from.int_;
    }
  }

  // Kept small: a listing answer holds hundreds of thousands of values.
  TRtcValueTypes type_;
  union {
    std::int64_t int_ = 0;  // B, I, K, L, O, C (units); E: code
    double float_;          // F, D
  };
  std::string bytes_;  // S, W, T, BA, BS, V, E
  // The content of a composite kind (TRtcRecord, TRtcArray, TRtcFunctionInfo
  // or TRtcDataSet as type_ says), owned by the value; null for the others.
  void* composite_ = nullptr;
};

// Named fields in insertion order; names are looked up without regard to the
// case of a-z and kept as spelled. Setting a field that exists replaces its
// value in place. Large records keep a hash index, so look-ups stay cheap.
class TRtcRecord {
 public:
  TRtcRecord();
  ~TRtcRecord();
  TRtcRecord(TRtcRecord&&) noexcept;
  TRtcRecord& operator=(TRtcRecord&&) noexcept;
  TRtcRecord(const TRtcRecord&) = delete;
  TRtcRecord& operator=(const TRtcRecord&) = delete;

  TRtcRecord Copy() const;
  bool Equals(const TRtcRecord& other) const;

  // Number of fields (null fields count).
  int Count() const noexcept { return static_cast<int>(fields_.size()); }
  // Name and value of field `i` (0 <= i < Count()).
  const std::string& FieldName(int i) const { return fields_[static_cast<std::size_t>(i)].name; }
  const TRtcValue& FieldValue(int i) const { return fields_[static_cast<std::size_t>(i)].value; }
  TRtcValue& FieldValue(int i) { return fields_[static_cast<std::size_t>(i)].value; }

  // The field's value, or nullptr when there is no such field.
  const TRtcValue* Find(std::string_view name) const noexcept;
  TRtcValue* Find(std::string_view name) noexcept;
  // The field's value, adding a null field at the end when absent.
  TRtcValue& Field(std::string_view name);
  // Removes a field; answers whether it existed.
  bool Remove(std::string_view name);
  void Clear() noexcept;
  // Room for `n` fields without reallocating.
  void Reserve(std::size_t n) { fields_.reserve(n); }

  // Kind of a field; rtc_Null when absent.
  TRtcValueTypes isType(std::string_view name) const noexcept;
  // True when the field is absent or null.
  bool isNull(std::string_view name) const noexcept;

  // ---- reading a field (absent reads as empty; conversions as TRtcValue)
  bool asBoolean(std::string_view name) const;
  std::int32_t asInteger(std::string_view name) const;
  std::uint32_t asCardinal(std::string_view name) const;
  std::int64_t asLargeInt(std::string_view name) const;
  std::int64_t asOID(std::string_view name) const;
  double asFloat(std::string_view name) const;
  double asCurrency(std::string_view name) const;
  double asDateTime(std::string_view name) const;
  std::string asString(std::string_view name) const;
  std::string asWideString(std::string_view name) const;
  std::string asText(std::string_view name) const;
  RtcByteArray asByteArray(std::string_view name) const;
  RtcByteArray asByteStream(std::string_view name) const;
  std::string_view asByteView(std::string_view name) const noexcept;
  std::string asException(std::string_view name) const;
  const TRtcRecord* asRecord(std::string_view name) const noexcept;
  const TRtcArray* asArray(std::string_view name) const noexcept;

  // ---- writing a field (adds it when absent, else replaces its value)
  void setNull(std::string_view name);
  void setBoolean(std::string_view name, bool v);
  void setInteger(std::string_view name, std::int32_t v);
  void setCardinal(std::string_view name, std::uint32_t v);
  void setLargeInt(std::string_view name, std::int64_t v);
  void setOID(std::string_view name, std::int64_t v);
  void setFloat(std::string_view name, double v);
  void setCurrency(std::string_view name, double v);
  void setDateTime(std::string_view name, double v);
  void setString(std::string_view name, std::string bytes);
  void setWideString(std::string_view name, std::string_view utf8);
  void setText(std::string_view name, std::string_view utf8);
  void setByteArray(std::string_view name, std::string bytes);
  void setByteArray(std::string_view name, const RtcByteArray& bytes);
  void setByteStream(std::string_view name, std::string bytes);
  void setByteStream(std::string_view name, const RtcByteArray& bytes);
  void setException(std::string_view name, std::string_view message, std::int32_t code = 0);
  // Makes the field an empty record / array and answers it.
  TRtcRecord& newRecord(std::string_view name);
  TRtcArray& newArray(std::string_view name);
  TRtcFunctionInfo& newFunction(std::string_view name, std::string_view function_name);

  // Appends a field without looking for an existing one of that name; for
  // the reader, which has checked already. REQUIRES: no field of that name.
  TRtcValue& AppendUnchecked(std::string name);

 private:
  struct Entry {
    explicit Entry(std::string n) : name(std::move(n)) {}
    std::string name;
    TRtcValue value;
  };
  int IndexOf(std::string_view name) const noexcept;
  void IndexAdd(std::uint32_t pos);
  void RebuildIndex();

  std::vector<Entry> fields_;
  // Open-addressing table of positions into fields_ (UINT32_MAX = free);
  // empty while the record is small, then always covering every field.
  std::vector<std::uint32_t> index_;
};

// Numbered items from 0. Writing past the end extends with nulls.
class TRtcArray {
 public:
  TRtcArray();
  ~TRtcArray();
  TRtcArray(TRtcArray&&) noexcept;
  TRtcArray& operator=(TRtcArray&&) noexcept;
  TRtcArray(const TRtcArray&) = delete;
  TRtcArray& operator=(const TRtcArray&) = delete;

  TRtcArray Copy() const;
  bool Equals(const TRtcArray& other) const;

  int Count() const noexcept { return static_cast<int>(items_.size()); }
  // Item `i`; REQUIRES 0 <= i < Count().
  const TRtcValue& Item(int i) const { return items_[static_cast<std::size_t>(i)]; }
  // Item `i`, extending the array with nulls when i >= Count(). REQUIRES i >= 0.
  TRtcValue& Item(int i);
  // Appends a null item and answers it.
  TRtcValue& Add();
  void Clear() noexcept { items_.clear(); }
  void Reserve(std::size_t n) { items_.reserve(n); }

  // Kind of item `i`; rtc_Null when out of range.
  TRtcValueTypes isType(int i) const noexcept;
  bool isNull(int i) const noexcept;

  // ---- reading an item (out of range reads as empty)
  bool asBoolean(int i) const;
  std::int32_t asInteger(int i) const;
  std::uint32_t asCardinal(int i) const;
  std::int64_t asLargeInt(int i) const;
  double asFloat(int i) const;
  double asDateTime(int i) const;
  std::string asString(int i) const;
  std::string asWideString(int i) const;
  std::string asText(int i) const;
  RtcByteArray asByteArray(int i) const;
  const TRtcRecord* asRecord(int i) const noexcept;
  const TRtcArray* asArray(int i) const noexcept;

  // ---- writing an item (extends as needed)
  void setNull(int i);
  void setBoolean(int i, bool v);
  void setInteger(int i, std::int32_t v);
  void setCardinal(int i, std::uint32_t v);
  void setLargeInt(int i, std::int64_t v);
  void setFloat(int i, double v);
  void setDateTime(int i, double v);
  void setString(int i, std::string bytes);
  void setWideString(int i, std::string_view utf8);
  void setText(int i, std::string_view utf8);
  void setByteArray(int i, std::string bytes);
  TRtcRecord& newRecord(int i);
  TRtcArray& newArray(int i);

 private:
  std::vector<TRtcValue> items_;
};

// A function call: the name (UTF-8, called without regard to case by the
// server) and its parameters, which are the record this class is.
class TRtcFunctionInfo : public TRtcRecord {
 public:
  TRtcFunctionInfo() = default;
  explicit TRtcFunctionInfo(std::string function_name) : FunctionName(std::move(function_name)) {}

  TRtcFunctionInfo Copy() const;
  bool Equals(const TRtcFunctionInfo& other) const;

  std::string FunctionName;
};

// One field description of a data set, as the wire carries it.
struct TRtcDataSetField {
  std::string Name;
  std::string TypeCode;  // "I", "W", "DT", ... (the data-set column kinds)
  std::int32_t Size = 0;
  bool Required = false;
  bool operator==(const TRtcDataSetField&) const = default;
};

// A data set carried exactly: its field descriptions and its rows, each row
// an array of the row's values (trailing nulls left out) or null.
class TRtcDataSet {
 public:
  TRtcDataSet Copy() const;
  bool Equals(const TRtcDataSet& other) const;

  std::vector<TRtcDataSetField> Fields;
  std::vector<TRtcValue> Rows;
};

}  // namespace twp::platform::rtc
