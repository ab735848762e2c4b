// Test helper: reads the JSON files of the protocol vectors. Strings come back
// as bytes, one per character (the vectors hold binary code as characters
// U+0000..U+00FF); other characters become '?'.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace twp::platform::rtc::testing {

// One node of the parsed tree. Only the member that matches kind is meaningful; the others keep
// their defaults.
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // A missing name, or a node that is not an object, yields a shared null node, so lookups can be
  // chained without checks. An explicit null looks the same; Has tells them apart.
  const Json& operator[](const std::string& name) const {
    static const Json null;
    const auto it = fields.find(name);
    return it == fields.end() ? null : it->second;
  }
  bool Has(const std::string& name) const { return fields.count(name) != 0; }
};

class JsonReader {
 public:
  // Returns the first value and leaves text after it unread. The reader only refers to the text,
  // which is enough because it lives no longer than this call.
  static Json Parse(const std::string& text) {
    JsonReader r(text);
    Json value = r.Value();
    return value;
  }
  static Json ParseFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return Parse(ss.str());
  }

 private:
  explicit JsonReader(const std::string& text) : s_(text) {}

  void Blank() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  // Skips blanks and throws at the end of the text, so a caller may read s_[p_] once it returns.
  char Peek() {
    Blank();
    if (p_ >= s_.size()) throw std::runtime_error("json: end");
    return s_[p_];
  }
  void Expect(char c) {
    if (Peek() != c) throw std::runtime_error(std::string("json: expected ") + c);
    ++p_;
  }
  Json Value() {
    Json v;
    const char c = Peek();
    if (c == '{') {
      v.kind = Json::Object;
      ++p_;
      if (Peek() == '}') {
        ++p_;
        return v;
      }
      for (;;) {
        Peek();
        std::string key = StringText();
        Expect(':');
        // Assignment through the map means a repeated key keeps its last value; fields end up
        // sorted by name, not in file order.
        v.fields[key] = Value();
        if (Peek() == ',') {
          ++p_;
          continue;
        }
        Expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Json::Array;
      ++p_;
      if (Peek() == ']') {
        ++p_;
        return v;
      }
      for (;;) {
        v.items.push_back(Value());
        if (Peek() == ',') {
          ++p_;
          continue;
        }
        Expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::String;
      v.text = StringText();
      return v;
    }
    if (s_.compare(p_, 4, "true") == 0) {
      p_ += 4;
      v.kind = Json::Bool;
      v.boolean = true;
      return v;
    }
    if (s_.compare(p_, 5, "false") == 0) {
      p_ += 5;
      v.kind = Json::Bool;
      return v;
    }
    if (s_.compare(p_, 4, "null") == 0) {
      p_ += 4;
      return v;
    }
    std::size_t used = 0;
    v.kind = Json::Number;
    // Text that fits no other kind ends here, and stod throws if it cannot start a number. The
    // count in used moves the cursor just past the digits.
    v.number = std::stod(s_.substr(p_, 32), &used);
    p_ += used;
    return v;
  }
  std::uint32_t Hex4() {
    const std::uint32_t cp = static_cast<std::uint32_t>(std::stoul(s_.substr(p_, 4), nullptr, 16));
    p_ += 4;
    return cp;
  }
  // Narrows a code point to one byte: U+00E9 becomes E9, U+20AC becomes '?'. Escaped surrogates
  // arrive one by one, so a pair gives two question marks, while the same character in raw UTF-8
  // gives one.
  void PutChar(std::string& out, std::uint32_t cp) { out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?'); }
  std::string StringText() {
    Expect('"');
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      unsigned char c = static_cast<unsigned char>(s_[p_++]);
      if (c == '\\') {
        const char e = s_[p_++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'u': PutChar(out, Hex4()); break;
          // The quote, backslash and slash escapes stand for themselves.
          default: out.push_back(e); break;
        }
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        // UTF-8 sequence: decode to one code point.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        // Strips the length bits from the lead byte: the mask is 1F, 0F or 07 for one, two or
        // three continuation bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = c & (0x3F >> extra);
        for (int i = 0; i < extra; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s_[p_++]) & 0x3F);
        PutChar(out, cp);
      }
    }
    ++p_;
    return out;
  }

  const std::string& s_;
  std::size_t p_ = 0;
};

// Bytes from hexadecimal text.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  // Takes two digits per byte, so "4a4b" gives "JK"; an odd digit at the end is dropped. Comparing
  // i + 1 avoids the unsigned wrap that size() - 1 would have on empty text.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Bytes from text with \xNN escapes (the probes' notation).
inline std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the x; otherwise the backslash is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      // With the loop's own increment this passes all four characters of the escape.
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Replaces every run of 32 upper-case hexadecimal characters (a session id) by "<id>".
inline std::string MaskSessionIds(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || (text[j] >= 'A' && text[j] <= 'F'))) ++j;
    // Only a run of exactly 32 is masked. A longer run is copied whole below and skipped in one
    // step; advancing by one character instead would mask the last 32 of a run of 33.
    if (j - i == 32) {
      out += "<id>";
      i = j;
    } else if (j > i) {
      out.append(text, i, j - i);
      i = j;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace twp::platform::rtc::testing
