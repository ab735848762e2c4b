/*
 * Turns JSON text into a tree of TRtcValue containers with a recursive-descent parser that makes
 * one pass over a string view. RtcJsonToValue clears the output and runs ReadDocument, which calls
 * ReadValue; that picks a reader by the first character, and objects and arrays call back into it
 * one level deeper. The readers share one cursor, pos_, and write straight into the caller's
 * containers. A false from a reader ends the whole parse, so nothing backtracks and a half-built
 * result is dropped at the end.
 */
#include "platform/rtc/RtcJson.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/win/Unicode.h"

namespace twp::platform::rtc {

namespace {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool ReadDocument(TRtcValue& out) {
    SkipBlanks();
    if (!ReadValue(out, 0)) return false;
    SkipBlanks();
    return pos_ == text_.size();
  }

 private:
  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Blanks stay consumed even when the character does not match, which is harmless because JSON
  // allows them around every token.
  bool Eat(char c) {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Skips no blanks, because it also matches the second half of a surrogate pair inside a string.
  // Near the end substr returns a shorter piece, so "tru" simply compares unequal.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool ReadValue(TRtcValue& out, int depth) {
    // The outermost value has depth 0 and each container adds one, so 65 nested empty arrays pass
    // and the 66th, at depth 65, fails. This bounds the recursion.
    if (depth > kRtcJsonMaxDepth) return false;
    SkipBlanks();
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return ReadObject(out.newRecord(), depth + 1);
      case '[': return ReadArray(out.newArray(), depth + 1);
      case '"': {
        std::string s;
        if (!ReadString(s)) return false;
        out.setText(s);
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        out.setBoolean(true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out.setBoolean(false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out.setNull();
        return true;
      // Stray characters land here too; ReadNumber refuses them because it finds no digit.
      default: return ReadNumber(out);
    }
  }

  bool ReadObject(TRtcRecord& rec, int depth) {
    ++pos_;  // '{'
    if (Eat('}')) return true;
    do {
      SkipBlanks();
      std::string name;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !ReadString(name)) return false;
      if (!Eat(':')) return false;
      // A repeated name keeps the last value, as the platform's records do.
      if (!ReadValue(rec.Field(name), depth)) return false;
    } while (Eat(','));
    return Eat('}');
  }

  bool ReadArray(TRtcArray& arr, int depth) {
    ++pos_;  // '['
    if (Eat(']')) return true;
    // A comma must be followed by another value: in "[1,]" ReadValue meets the bracket and fails.
    do {
      if (!ReadValue(arr.Add(), depth)) return false;
    } while (Eat(','));
    return Eat(']');
  }

  bool ReadHex4(char32_t& unit) {
    if (pos_ + 4 > text_.size()) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') unit |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') unit |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') unit |= static_cast<char32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool ReadString(std::string& out) {
    ++pos_;  // '"'
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
      // and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        std::size_t len = 0;
        // Decoding serves only to validate and measure the sequence; the original bytes are then
        // copied unchanged.
        if (win::DecodeUtf8At(text_, pos_, len) < 0) return false;
        out.append(text_, pos_, len);
        pos_ += len;
        continue;
      }
      if (++pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t unit = 0;
          if (!ReadHex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (!Literal("\\u") || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. A
            // half without its partner has no valid UTF-8 form and is refused.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          win::AppendUtf8(out, unit);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool ReadNumber(TRtcValue& out) {
    const std::size_t start = pos_;
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    // Refuses a lone minus sign and leading zeros: "01" has two digits starting with 0, while "0"
    // and "0.5" pass.
    if (pos_ == digits || (text_[digits] == '0' && pos_ - digits > 1)) return false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      const std::size_t frac = ++pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == frac) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      const std::size_t exp = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == exp) return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      std::int64_t v = 0;
      // Integers beyond 64 bits make from_chars fail and fall through to the float below, so
      // 9223372036854775808 is kept as a rounded double.
      if (std::from_chars(first, last, v).ec == std::errc()) {
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
          out.setInteger(static_cast<std::int32_t>(v));
        else
          out.setLargeInt(v);
        return true;
      }
    }
    double d = 0;
    const auto parsed = std::from_chars(first, last, d);
    // Rejects magnitudes a double cannot hold, such as 1e999.
    if (parsed.ec != std::errc() || !std::isfinite(d)) return false;
    out.setFloat(d);
    return true;
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool RtcJsonToValue(std::string_view text, TRtcValue& out) {
  out.setNull();
  JsonReader reader(text);
  if (reader.ReadDocument(out)) return true;
  // Drops whatever was built before the error, so "[1, x" leaves null rather than an array holding
  // 1.
  out.setNull();
  return false;
}

}  // namespace twp::platform::rtc
