#include "platform/rtc/RtcCodec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/rtc/RtcTextFormat.h"
#include "platform/win/Unicode.h"

namespace twp::platform::rtc {

using T = TRtcValueTypes;

namespace {

// ------------------------------------------------------------------ writing

void AppendDecimal(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDecimal(std::string& out, std::size_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// `CODE=<text>;`
void AppendShort(std::string& out, std::string_view code, std::string_view text) {
  out.append(code);
  out += '=';
  out.append(text);
  out += ';';
}

// `CODE=<n>;` for a number whose zero is written empty.
void AppendNumber(std::string& out, std::string_view code, std::int64_t v) {
  out.append(code);
  out += '=';
  if (v != 0) AppendDecimal(out, v);
  out += ';';
}

constexpr std::size_t kLargeValue = 64 * 1024;
constexpr std::size_t kLargeValueTail = 4096;

// `CODE=<len>"<bytes>";`, or `CODE=;` when empty.
void AppendLong(std::string& out, std::string_view code, std::string_view prefix, std::string_view bytes) {
  out.append(code);
  out += '=';
  const std::size_t len = prefix.size() + bytes.size();
  if (len == 0) {
    out += ';';
    return;
  }
  AppendDecimal(out, len);
  out += '"';
  // A large value (file content) gets room for what usually follows it (the
  // rest of a record, a control key) as well, so the code holding it is not
  // moved again by a few small appends; unless room for it is there already
  // (the writer of a whole answer makes it first).
  if (len >= kLargeValue && out.capacity() - out.size() < len + 2) {
    out.reserve(out.size() + len + kLargeValueTail);
  }
  out.append(prefix);
  out.append(bytes);
  out += "\";";
}

bool HasFourByteLead(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0xF0) return true;
  }
  return false;
}

// Names and function names go out with supplementary characters as
// surrogate pairs, as peers read them.
void AppendWireText(std::string& out, std::string_view s) {
  if (HasFourByteLead(s)) out += win::Utf16ToCesu8(win::Utf8ToUtf16(s));
  else out.append(s);
}

// The writer. `host`, when set, is a byte payload of the value being written
// whose buffer has room for all of the code: on reaching it the code so far
// is moved in front of its bytes and `out` takes the buffer over.
void AppendValue(std::string& out, const TRtcValue& v, std::string* host);

// `CODE=<len>"<bytes>";` written in the buffer of `bytes` (see AppendValue).
void AppendHostedLong(std::string& out, std::string_view code, std::string& bytes) {
  std::string head;
  head.reserve(out.size() + code.size() + 24);
  head += out;
  head.append(code);
  head += '=';
  AppendDecimal(head, bytes.size());
  head += '"';
  bytes.insert(0, head);  // within the buffer's room: one move, no allocation
  out.swap(bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  out += "\";";
}

void AppendLongOf(std::string& out, std::string_view code, const TRtcValue& v, std::string* host) {
  if (host != nullptr && host == &v.rawBytes()) return AppendHostedLong(out, code, *host);
  AppendLong(out, code, {}, v.rawBytes());
}

void AppendRecordBody(std::string& out, const TRtcRecord& rec, std::string* host) {
  out += "RE=";
  AppendDecimal(out, static_cast<std::int64_t>(rec.Count()));
  out += ';';
  for (int i = 0; i < rec.Count(); ++i) {
    RtcAppendName(out, rec.FieldName(i));
    AppendValue(out, rec.FieldValue(i), host);
  }
}

void AppendArray(std::string& out, const TRtcArray& arr, std::string* host) {
  out += "AR=";
  AppendDecimal(out, static_cast<std::int64_t>(arr.Count()));
  out += ';';
  for (int i = 0; i < arr.Count(); ++i) AppendValue(out, arr.Item(i), host);
}

void AppendFunction(std::string& out, const TRtcFunctionInfo& fn, std::string* host) {
  out += "FC=";
  AppendWireText(out, fn.FunctionName);
  out += ';';
  AppendRecordBody(out, fn, host);
}

void AppendDataSet(std::string& out, const TRtcDataSet& ds, std::string* host) {
  out += "DS=";
  AppendDecimal(out, ds.Fields.size());
  out += ';';
  for (const TRtcDataSetField& f : ds.Fields) {
    RtcAppendName(out, f.Name);
    out.append(f.TypeCode);
    out += ',';
    AppendDecimal(out, static_cast<std::int64_t>(f.Size));
    out += ',';
    out += f.Required ? 'T' : 'F';
    out += ';';
  }
  out += "ROWS=";
  AppendDecimal(out, ds.Rows.size());
  out += ';';
  for (const TRtcValue& row : ds.Rows) AppendValue(out, row, host);
}

void AppendValue(std::string& out, const TRtcValue& v, std::string* host) {
  switch (v.isType()) {
    case T::rtc_Null: out += "X=;"; return;
    case T::rtc_Boolean: out += v.rawInt() != 0 ? "B=T;" : "B=;"; return;
    case T::rtc_Integer: AppendNumber(out, "I", v.rawInt()); return;
    case T::rtc_Cardinal: AppendNumber(out, "K", v.rawInt()); return;
    case T::rtc_LargeInt: AppendNumber(out, "L", v.rawInt()); return;
    case T::rtc_OID: AppendNumber(out, "O", v.rawInt()); return;
    case T::rtc_Float: AppendShort(out, "F", RtcFloatToText(v.rawFloat())); return;
    case T::rtc_Currency: AppendShort(out, "C", RtcCurrencyToText(v.rawInt())); return;
    case T::rtc_DateTime: AppendShort(out, "D", RtcDateTimeToText(v.rawFloat())); return;
    case T::rtc_String: AppendLongOf(out, "S", v, host); return;
    case T::rtc_WideString: AppendLongOf(out, "W", v, host); return;
    case T::rtc_Text: AppendLongOf(out, "T", v, host); return;
    case T::rtc_ByteArray: AppendLongOf(out, "BA", v, host); return;
    case T::rtc_ByteStream: AppendLongOf(out, "BS", v, host); return;
    case T::rtc_Variable: AppendLongOf(out, "V", v, host); return;
    case T::rtc_Exception: {
      std::string prefix;
      if (v.rawInt() != 0) {
        prefix += '#';
        AppendDecimal(prefix, v.rawInt());
        prefix += ':';
      }
      AppendLong(out, "E", prefix, v.rawBytes());
      return;
    }
    case T::rtc_Record: AppendRecordBody(out, *v.asRecord(), host); return;
    case T::rtc_Array: AppendArray(out, *v.asArray(), host); return;
    case T::rtc_Function: AppendFunction(out, *v.asFunction(), host); return;
    case T::rtc_DataSet: AppendDataSet(out, *v.asDataSet(), host); return;
  }
}

// ------------------------------------------------------------------ sizing
//
// The length of the code RtcAppendCode writes, counted without writing it:
// exact but for the texts of floats, currencies and date-times, which are
// counted at their longest.

std::size_t Digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

std::size_t DecimalSize(std::int64_t v) {
  return v < 0 ? 1 + Digits(0 - static_cast<std::uint64_t>(v)) : Digits(static_cast<std::uint64_t>(v));
}

// `CODE=<n>;` with 0 written empty.
std::size_t NumberSize(std::size_t code, std::int64_t v) { return code + 2 + (v != 0 ? DecimalSize(v) : 0); }

// `CODE=<text>;` for the texts of floats (22 characters at most), currencies
// (21) and date-times (23).
constexpr std::size_t kShortTextMost = 24;
std::size_t ShortSize(std::size_t code) { return code + 2 + kShortTextMost; }

// `CODE=<len>"<bytes>";`, or `CODE=;`.
std::size_t LongSize(std::size_t code, std::size_t len) { return code + 2 + (len != 0 ? Digits(len) + 3 + len : 0); }

// Names and function names go out with each 4-byte character as two 3-byte
// surrogate sequences.
std::size_t WireTextSize(std::string_view s) {
  std::size_t n = s.size();
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0xF0) n += 2;
  }
  return n;
}

std::size_t NameSize(std::string_view name) {
  if (name.empty()) return 2;
  const std::size_t wire = WireTextSize(name);
  if (name.find(':') == std::string_view::npos) return wire + 1;
  return 1 + Digits(wire) + 1 + wire + 2;
}

std::size_t SizeBound(const TRtcValue& v);

std::size_t RecordSize(const TRtcRecord& rec) {
  std::size_t n = 3 + Digits(static_cast<std::uint64_t>(rec.Count())) + 1;
  for (int i = 0; i < rec.Count(); ++i) n += NameSize(rec.FieldName(i)) + SizeBound(rec.FieldValue(i));
  return n;
}

std::size_t SizeBound(const TRtcValue& v) {
  switch (v.isType()) {
    case T::rtc_Null: return 3;
    case T::rtc_Boolean: return v.rawInt() != 0 ? 4 : 3;
    case T::rtc_Integer:
    case T::rtc_Cardinal:
    case T::rtc_LargeInt:
    case T::rtc_OID:
      return NumberSize(1, v.rawInt());
    case T::rtc_Float:
    case T::rtc_Currency:
    case T::rtc_DateTime:
      return ShortSize(1);
    case T::rtc_String:
    case T::rtc_WideString:
    case T::rtc_Text:
    case T::rtc_Variable:
      return LongSize(1, v.rawBytes().size());
    case T::rtc_ByteArray:
    case T::rtc_ByteStream:
      return LongSize(2, v.rawBytes().size());
    case T::rtc_Exception: {
      const std::size_t prefix = v.rawInt() != 0 ? DecimalSize(v.rawInt()) + 2 : 0;  // "#<code>:"
      return LongSize(1, prefix + v.rawBytes().size());
    }
    case T::rtc_Record:
      return RecordSize(*v.asRecord());
    case T::rtc_Array: {
      const TRtcArray& arr = *v.asArray();
      std::size_t n = 3 + Digits(static_cast<std::uint64_t>(arr.Count())) + 1;
      for (int i = 0; i < arr.Count(); ++i) n += SizeBound(arr.Item(i));
      return n;
    }
    case T::rtc_Function: {
      const TRtcFunctionInfo& fn = *v.asFunction();
      return 3 + WireTextSize(fn.FunctionName) + 1 + RecordSize(fn);
    }
    case T::rtc_DataSet: {
      const TRtcDataSet& ds = *v.asDataSet();
      std::size_t n = 3 + Digits(ds.Fields.size()) + 1 + 5 + Digits(ds.Rows.size()) + 1;
      for (const TRtcDataSetField& f : ds.Fields) {
        n += NameSize(f.Name) + f.TypeCode.size() + 1 + DecimalSize(f.Size) + 1 + 1 + 1;
      }
      for (const TRtcValue& row : ds.Rows) n += SizeBound(row);
      return n;
    }
  }
  return ShortSize(2);
}

// The largest byte payload of `v` that the code may be written around, or
// null when none has 64 KiB or more.
std::string* LargestPayload(TRtcValue& v) {
  std::string* best = nullptr;
  const auto consider = [&best](std::string* candidate) {
    if (candidate != nullptr && (best == nullptr || candidate->size() > best->size())) best = candidate;
  };
  switch (v.isType()) {
    case T::rtc_String:
    case T::rtc_WideString:
    case T::rtc_Text:
    case T::rtc_ByteArray:
    case T::rtc_ByteStream:
    case T::rtc_Variable:
      if (v.rawBytes().size() >= kLargeValue) best = &v.rawBytesRef();
      break;
    case T::rtc_Record: {
      TRtcRecord& rec = *v.asRecord();
      for (int i = 0; i < rec.Count(); ++i) consider(LargestPayload(rec.FieldValue(i)));
      break;
    }
    case T::rtc_Array: {
      TRtcArray& arr = *v.asArray();
      for (int i = 0; i < arr.Count(); ++i) consider(LargestPayload(arr.Item(i)));
      break;
    }
    case T::rtc_Function: {
      TRtcFunctionInfo& fn = *v.asFunction();
      for (int i = 0; i < fn.Count(); ++i) consider(LargestPayload(fn.FieldValue(i)));
      break;
    }
    case T::rtc_DataSet:
      for (TRtcValue& row : v.asDataSet()->Rows) consider(LargestPayload(row));
      break;
    default:
      break;
  }
  return best;
}

// ------------------------------------------------------------------ reading

// Thrown inside the parser only; the reader turns it into its error text.
struct ParseFailure {
  std::string message;
};

constexpr const char* kNoType = "Object type specifier not found.";
constexpr const char* kNoData = "Not enough data.";
constexpr const char* kBadFormat = "Invalid data format.";
constexpr const char* kTooDeep = "Maximum nesting level exceeded.";
constexpr const char* kTooManyValues = "Too many values.";
constexpr const char* kNoMemory = "Not enough memory for the values.";

// The memory decoded values are counted at is what they allocate: the slots
// of the vectors that hold the items of arrays, the fields of records and
// the rows and fields of data sets (a vector doubles when it is full, and
// while it grows the old room and the new one live at once), the object of
// each record, array, call or data set, and the bytes of each string too
// long to be kept in the string itself.
constexpr std::size_t kItemSlot = sizeof(TRtcValue);
// A field's name and value, and its share of the record's index of names.
constexpr std::size_t kFieldSlot = sizeof(std::string) + sizeof(TRtcValue) + 4 * sizeof(std::uint32_t);
constexpr std::size_t kDataSetFieldSlot = sizeof(TRtcDataSetField);
// The allocator's header and rounding of a block.
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kRecordCost = sizeof(TRtcRecord) + kBlockOverhead;
constexpr std::size_t kArrayCost = sizeof(TRtcArray) + kBlockOverhead;
constexpr std::size_t kFunctionCost = sizeof(TRtcFunctionInfo) + kBlockOverhead;
constexpr std::size_t kDataSetCost = sizeof(TRtcDataSet) + kBlockOverhead;
// What a string of `len` bytes allocates: nothing while they fit in the
// string itself, else the bytes, their closing zero and the block's header,
// rounded up as the allocator does.
constexpr std::size_t HeapBytes(std::size_t len) {
  return len < 16 ? 0 : (len + 1 + 8 + 15) / 16 * 16;
}
// Memory is asked for in steps of this size, not once per value.
constexpr std::size_t kChargeStep = 256 * 1024;

// The smallest encodings: an item `X=;`, a field `a:X=;`, a data-set field
// `a:I,0,F;`. Counts are checked against them before anything is reserved.
constexpr std::size_t kMinItem = 3;
constexpr std::size_t kMinField = 5;
constexpr std::size_t kMinDataSetField = 8;
// Room reserved before the items have shown up; beyond it vectors grow as
// the items are actually read, so a count alone never buys memory.
constexpr std::size_t kMaxReserve = 1024;

class Parser {
 public:
  Parser(std::string_view s, std::size_t pos, const TRtcDecodeLimits* limits, TRtcCodeReader::Tally* tally)
      : s_(s), pos_(pos), limits_(limits), tally_(tally) {}
  std::size_t pos() const { return pos_; }
  TRtcDecodeStop stopped_by() const { return stopped_by_; }

  void ReadValue(TRtcValue& out, int depth) {
    CountValue();
    const std::string_view code = ReadTypeCode();
    switch (code.size()) {
      case 1:
        switch (code[0]) {
          case 'X': ReadShort(); out.Clear(); return;
          case 'B': out.setRawInt(T::rtc_Boolean, ReadBoolean() ? 1 : 0); return;
          case 'I': out.setRawInt(T::rtc_Integer, ReadInteger(std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max())); return;
          case 'K': out.setRawInt(T::rtc_Cardinal, ReadInteger(0, std::numeric_limits<std::uint32_t>::max())); return;
          case 'L': out.setRawInt(T::rtc_LargeInt, ReadInteger(std::numeric_limits<std::int64_t>::min(),
                                                                std::numeric_limits<std::int64_t>::max())); return;
          case 'O': out.setRawInt(T::rtc_OID, ReadInteger(std::numeric_limits<std::int64_t>::min(),
                                                           std::numeric_limits<std::int64_t>::max())); return;
          case 'F': out.setRawFloat(T::rtc_Float, ReadFloat()); return;
          case 'C': out.setRawInt(T::rtc_Currency, ReadCurrency()); return;
          case 'D': out.setRawFloat(T::rtc_DateTime, ReadDateTime()); return;
          case 'S': out.setRaw(T::rtc_String, std::string(ReadLong())); return;
          case 'W': {
            std::string_view b = ReadLong();
            out.setRaw(T::rtc_WideString, std::string(b.substr(0, b.size() & ~std::size_t{1})));
            return;
          }
          case 'T': out.setRaw(T::rtc_Text, std::string(ReadLong())); return;
          case 'V': out.setRaw(T::rtc_Variable, std::string(ReadLong())); return;
          case 'E': ReadException(out); return;
          default: break;
        }
        break;
      case 2:
        if (code == "BA") { out.setRaw(T::rtc_ByteArray, std::string(ReadLong())); return; }
        if (code == "BS") { out.setRaw(T::rtc_ByteStream, std::string(ReadLong())); return; }
        if (code == "RE") {
          CountBytes(kRecordCost);
          ReadRecordBody(out.newRecord(), depth + 1);
          return;
        }
        if (code == "AR") {
          CountBytes(kArrayCost);
          ReadArrayBody(out.newArray(), depth + 1);
          return;
        }
        if (code == "FC") {
          CountBytes(kFunctionCost);
          ReadFunctionBody(out, depth + 1);
          return;
        }
        if (code == "DS") {
          CountBytes(kDataSetCost);
          ReadDataSetBody(out.newDataSet(), depth + 1);
          return;
        }
        break;
      default: break;
    }
    throw ParseFailure{kNoType};
  }

 private:
  [[noreturn]] static void Fail(const char* msg) { throw ParseFailure{msg}; }

  // Hostile text is quoted in messages only up to a point.
  [[noreturn]] static void FailValue(std::string_view text, const char* what) {
    std::string shown(text.substr(0, 64));
    if (text.size() > 64) shown += "...";
    throw ParseFailure{"'" + shown + "' is not a valid " + what};
  }

  std::size_t Remaining() const { return s_.size() - pos_; }

  // Counts one more value against the reader's limits.
  void CountValue() {
    if (limits_ == nullptr) return;
    if (++tally_->values > limits_->MaxValues) {
      stopped_by_ = TRtcDecodeStop::Values;
      Fail(kTooManyValues);
    }
  }

  // Counts memory the values are about to take.
  void CountBytes(std::size_t bytes) {
    if (limits_ == nullptr) return;
    tally_->bytes += bytes;
    if (tally_->bytes <= tally_->granted || !limits_->Charge) return;
    const std::size_t want = tally_->bytes + kChargeStep;
    if (!limits_->Charge(want)) {
      stopped_by_ = TRtcDecodeStop::Memory;
      Fail(kNoMemory);
    }
    tally_->granted = want;
  }
  // Counts memory the values no longer hold (what a vector left when it grew).
  void UncountBytes(std::size_t bytes) {
    if (limits_ == nullptr) return;
    tally_->bytes -= std::min(bytes, tally_->bytes);
  }

  // A vector of `slot`-byte slots that holds `room` now takes its `held`th
  // item: when full, it doubles, the old room freed once the items are in
  // the new one. Counts that before it happens.
  void CountSlot(std::size_t held, std::size_t& room, std::size_t slot) {
    if (held < room) return;
    const std::size_t grown = std::max<std::size_t>(2 * room, 1);
    CountBytes(grown * slot);
    UncountBytes(room * slot);
    room = grown;
  }
  // Room for `n` slots reserved before the items show up.
  std::size_t CountReserve(std::size_t n, std::size_t slot) {
    const std::size_t room = std::min(n, kMaxReserve);
    CountBytes(room * slot);
    return room;
  }

  std::string_view ReadTypeCode() {
    const std::size_t eq = s_.find('=', pos_);
    if (eq == std::string_view::npos || eq == pos_) Fail(kNoType);
    const std::string_view code = s_.substr(pos_, eq - pos_);
    pos_ = eq + 1;
    return code;
  }

  // The text up to the next `;`, which is consumed.
  std::string_view ReadShort() {
    const std::size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos) Fail(kNoData);
    const std::string_view text = s_.substr(pos_, semi - pos_);
    pos_ = semi + 1;
    return text;
  }

  // A decimal count or length of at most 18 digits, up to `stop`.
  std::size_t ReadCount(char stop) {
    std::size_t v = 0;
    std::size_t n = 0;
    while (true) {
      if (pos_ >= s_.size()) Fail(kNoData);
      const char c = s_[pos_];
      if (c == stop) break;
      if (c < '0' || c > '9' || ++n > 18) Fail(kBadFormat);
      v = v * 10 + static_cast<std::size_t>(c - '0');
      ++pos_;
    }
    if (n == 0) Fail(kBadFormat);
    ++pos_;
    return v;
  }

  // `<len>"<bytes>";` or `;` (empty); answers a view of the bytes.
  std::string_view ReadLong() {
    if (pos_ >= s_.size()) Fail(kNoData);
    if (s_[pos_] == ';') {
      ++pos_;
      return {};
    }
    const std::size_t len = ReadCount('"');
    if (len > Remaining() || Remaining() - len < 2) Fail(kNoData);
    const std::string_view bytes = s_.substr(pos_, len);
    pos_ += len;
    if (s_[pos_] != '"' || s_[pos_ + 1] != ';') Fail(kBadFormat);
    pos_ += 2;
    CountBytes(HeapBytes(len));
    return bytes;
  }

  bool ReadBoolean() {
    const std::string_view t = ReadShort();
    CountBytes(HeapBytes(t.size()));  // a copy, for the moment
    TRtcValue v;
    v.setRaw(T::rtc_String, std::string(t));
    const bool value = v.asBoolean();
    UncountBytes(HeapBytes(t.size()));
    return value;
  }

  std::int64_t ReadInteger(std::int64_t lo, std::int64_t hi) {
    const std::string_view t = ReadShort();
    if (t.empty()) return 0;
    std::int64_t v = 0;
    if (!RtcTextToInt64(t, v)) FailValue(t, "integer value");
    if (v < lo || v > hi) FailValue(t, "integer value");
    return v;
  }

  double ReadFloat() {
    const std::string_view t = ReadShort();
    if (t.empty()) return 0;
    double v = 0;
    if (!RtcTextToFloat(t, v)) FailValue(t, "floating point value");
    return v;
  }

  std::int64_t ReadCurrency() {
    const std::string_view t = ReadShort();
    if (t.empty()) return 0;
    std::int64_t v = 0;
    if (!RtcTextToCurrency(t, v)) FailValue(t, "floating point value");
    return v;
  }

  double ReadDateTime() {
    const std::string_view t = ReadShort();
    if (t.empty()) return 0;
    double v = 0;
    if (!RtcTextToDateTime(t, v)) FailValue(t, "date and time");
    return v;
  }

  // A leading `#<code>:` is the exception's code.
  void ReadException(TRtcValue& out) {
    std::string_view text = ReadLong();
    std::int64_t code = 0;
    if (text.size() > 2 && text[0] == '#') {
      std::size_t i = 1;
      if (text[i] == '-' || text[i] == '+') ++i;
      const std::size_t digits_from = i;
      while (i < text.size() && i - digits_from < 10 && text[i] >= '0' && text[i] <= '9') ++i;
      if (i > digits_from && i < text.size() && text[i] == ':') {
        std::int64_t c = 0;
        if (RtcTextToInt64(text.substr(1, i - 1), c) && c != 0 &&
            c >= std::numeric_limits<std::int32_t>::min() && c <= std::numeric_limits<std::int32_t>::max()) {
          code = c;
          text.remove_prefix(i + 1);
        }
      }
    }
    out.setRaw(T::rtc_Exception, std::string(text), code);
  }

  void CheckDepth(int depth) const {
    if (depth > kRtcMaxNesting) Fail(kTooDeep);
  }

  // `<count>;` whose items need at least `min_size` bytes each.
  std::size_t ReadContainerCount(std::size_t min_size) {
    const std::size_t n = ReadCount(';');
    if (n > Remaining() / min_size) Fail(kNoData);
    return n;
  }

  // A field name: `name:`, `:<len>"name":` or `::`.
  std::string_view ReadName() {
    if (pos_ >= s_.size()) Fail(kNoData);
    if (s_[pos_] != ':') {
      const std::size_t colon = s_.find(':', pos_);
      if (colon == std::string_view::npos) Fail(kNoData);
      const std::string_view name = s_.substr(pos_, colon - pos_);
      pos_ = colon + 1;
      CountBytes(HeapBytes(name.size()));
      return name;
    }
    ++pos_;
    if (pos_ >= s_.size()) Fail(kNoData);
    if (s_[pos_] == ':') {
      ++pos_;
      return {};
    }
    const std::size_t len = ReadCount('"');
    if (len > Remaining() || Remaining() - len < 2) Fail(kNoData);
    const std::string_view name = s_.substr(pos_, len);
    pos_ += len;
    if (s_[pos_] != '"' || s_[pos_ + 1] != ':') Fail(kBadFormat);
    pos_ += 2;
    CountBytes(HeapBytes(name.size()));
    return name;
  }

  void ReadRecordBody(TRtcRecord& rec, int depth) {
    CheckDepth(depth);
    const std::size_t n = ReadContainerCount(kMinField);
    std::size_t room = CountReserve(n, kFieldSlot);
    rec.Reserve(room);
    for (std::size_t i = 0; i < n; ++i) {
      CountSlot(i, room, kFieldSlot);
      const std::string_view name = ReadName();
      // A repeated name replaces the earlier value, as the platform's does.
      ReadValue(rec.Field(name), depth);
    }
  }

  void ReadArrayBody(TRtcArray& arr, int depth) {
    CheckDepth(depth);
    const std::size_t n = ReadContainerCount(kMinItem);
    std::size_t room = CountReserve(n, kItemSlot);
    arr.Reserve(room);
    for (std::size_t i = 0; i < n; ++i) {
      CountSlot(i, room, kItemSlot);
      ReadValue(arr.Add(), depth);
    }
  }

  void ReadFunctionBody(TRtcValue& out, int depth) {
    CheckDepth(depth);
    const std::string_view name = ReadShort();
    CountBytes(HeapBytes(name.size()));
    TRtcFunctionInfo& fn = out.newFunction(name);
    if (ReadTypeCode() != "RE") Fail(kNoType);
    ReadRecordBody(fn, depth);
  }

  void ReadDataSetBody(TRtcDataSet& ds, int depth) {
    CheckDepth(depth);
    const std::size_t nf = ReadContainerCount(kMinDataSetField);
    std::size_t field_room = CountReserve(nf, kDataSetFieldSlot);
    ds.Fields.reserve(field_room);
    for (std::size_t i = 0; i < nf; ++i) {
      CountSlot(i, field_room, kDataSetFieldSlot);
      TRtcDataSetField f;
      f.Name = std::string(ReadName());
      const std::size_t comma1 = s_.find(',', pos_);
      if (comma1 == std::string_view::npos) Fail(kNoData);
      CountBytes(HeapBytes(comma1 - pos_));
      f.TypeCode = std::string(s_.substr(pos_, comma1 - pos_));
      pos_ = comma1 + 1;
      const std::size_t comma2 = s_.find(',', pos_);
      if (comma2 == std::string_view::npos) Fail(kNoData);
      std::int64_t size = 0;
      const std::string_view size_text = s_.substr(pos_, comma2 - pos_);
      if (!size_text.empty() && (!RtcTextToInt64(size_text, size) || size < std::numeric_limits<std::int32_t>::min() ||
                                 size > std::numeric_limits<std::int32_t>::max())) {
        FailValue(size_text, "integer value");
      }
      f.Size = static_cast<std::int32_t>(size);
      pos_ = comma2 + 1;
      const std::string_view flag = ReadShort();
      f.Required = flag == "T";
      ds.Fields.push_back(std::move(f));
    }
    if (ReadTypeCode() != "ROWS") Fail(kNoType);
    const std::size_t nr = ReadContainerCount(kMinItem);
    std::size_t row_room = CountReserve(nr, kItemSlot);
    ds.Rows.reserve(row_room);
    for (std::size_t i = 0; i < nr; ++i) {
      CountSlot(i, row_room, kItemSlot);
      ds.Rows.emplace_back();
      ReadValue(ds.Rows.back(), depth);
    }
  }

  std::string_view s_;
  std::size_t pos_;
  const TRtcDecodeLimits* limits_;  // null: no limits
  TRtcCodeReader::Tally* tally_;
  TRtcDecodeStop stopped_by_ = TRtcDecodeStop::None;
};

}  // namespace

// ------------------------------------------------------------------ writing

void RtcAppendName(std::string& out, std::string_view name) {
  if (name.empty()) {
    out += "::";
    return;
  }
  if (name.find(':') == std::string_view::npos) {
    AppendWireText(out, name);
    out += ':';
    return;
  }
  std::string wire;
  AppendWireText(wire, name);
  out += ':';
  AppendDecimal(out, wire.size());
  out += '"';
  out += wire;
  out += "\":";
}

void RtcAppendCode(std::string& out, const TRtcValue& v) { AppendValue(out, v, nullptr); }

void RtcAppendCode(std::string& out, const TRtcRecord& rec) { AppendRecordBody(out, rec, nullptr); }

void RtcAppendCode(std::string& out, const TRtcArray& arr) { AppendArray(out, arr, nullptr); }

void RtcAppendCode(std::string& out, const TRtcFunctionInfo& fn) { AppendFunction(out, fn, nullptr); }

std::string RtcToCode(const TRtcValue& value) {
  std::string out;
  RtcAppendCode(out, value);
  return out;
}

std::size_t RtcCodeSizeBound(const TRtcValue& value) { return SizeBound(value); }

bool RtcMoveCode(std::string& out, TRtcValue& value, std::size_t tail,
                 const std::function<bool(std::size_t bytes)>& charge) {
  const std::size_t need = out.size() + SizeBound(value) + tail;
  // The code in front of the payload is moved along with it: worth it only
  // while that is small beside the payload.
  std::string* host = LargestPayload(value);
  if (host != nullptr && host->capacity() >= need && out.size() <= kLargeValue) {
    AppendValue(out, value, host);
    return true;
  }
  if (out.capacity() < need) {
    if (charge && !charge(need)) return false;
    out.reserve(need);
  }
  AppendValue(out, value, nullptr);
  return true;
}

// ------------------------------------------------------------------ reading

bool TRtcCodeReader::ReadNext(TRtcValue& out) {
  if (Failed() || AtEnd()) return false;
  const bool limited = limits_.MaxValues != std::numeric_limits<std::size_t>::max() || limits_.Charge;
  Parser p(code_, pos_, limited ? &limits_ : nullptr, &tally_);
  try {
    p.ReadValue(out, 0);
  } catch (ParseFailure& f) {
    stopped_by_ = p.stopped_by();
    error_ = std::move(f.message);
    out.Clear();
    return false;
  }
  pos_ = p.pos();
  return true;
}

TRtcParsedCode RtcParseCode(std::string_view code) {
  TRtcParsedCode result;
  TRtcCodeReader reader(code);
  while (!reader.AtEnd()) {
    TRtcValue v;
    if (!reader.ReadNext(v)) {
      result.error = reader.ErrorMessage();
      break;
    }
    result.values.push_back(std::move(v));
  }
  return result;
}

TRtcValue RtcParseErrorValue(std::string_view message) {
  TRtcValue v;
  v.setException(message, kRtcErrParse);
  return v;
}

}  // namespace twp::platform::rtc
