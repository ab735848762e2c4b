// For tests only: reading the protocol's vector files (TSV tables, hex, and
// the decoded captures in JSON) from TWP_VECTORS_DIR at run time.
//
// The JSON reader knows just what those files use: objects, arrays, strings
// (with \uXXXX escapes), numbers, true/false/null. Header-only; not part of
// any library.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace twp::platform::rtc::testing {

// Without the macro the path is relative, so a test has to start in the directory that contains
// platform/.
inline std::string VectorsDir() {
#ifdef TWP_VECTORS_DIR
  return TWP_VECTORS_DIR;
#else
  return "platform/rtc/testdata";
#endif
}

// Binary mode keeps the bytes as they lie on disk, so a CR before a newline reaches ReadTsv, which
// strips it. An empty file gives an empty string; one that cannot be opened throws.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two digits of either case make one byte, high nibble first: "4a" gives 4 * 16 + 10 = 74.
inline std::string FromHex(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex");
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(nib(hex[2 * i]) * 16 + nib(hex[2 * i + 1]));
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast comes before the shift because char may be signed: byte 0xF0 would then give a
    // negative index.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Returns one more piece than there are separators and keeps empty ones, so "a,,b" split at commas
// gives "a", "" and "b". Empty input gives one empty string. ReadTsv needs this to hold its
// columns in place when a cell is empty.
inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Rows of a TSV file without its header line.
inline std::vector<std::vector<std::string>> ReadTsv(const std::string& name) {
  const std::string text = ReadFile(VectorsDir() + "/" + name);
  std::vector<std::vector<std::string>> rows;
  bool header = true;
  for (std::string& line : Split(text, '\n')) {
    // The CR goes first, so that a blank line with a CRLF ending counts as empty too. The first
    // line left after that is the header.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (header) { header = false; continue; }
    rows.push_back(Split(line, '\t'));
  }
  return rows;
}

// One node of a parsed document. The kind tells which member holds the value; the others keep
// their defaults, so a default-constructed node is null. Children are held by value, and the tree
// outlives the text it was read from.
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::u32string str;  // code points as written
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  bool Has(const std::string& k) const { return fields.count(k) != 0; }
  // A missing key throws and nothing is inserted, which lets this work on a const node. Test Has
  // first for an optional field.
  const Json& operator[](const std::string& k) const {
    auto it = fields.find(k);
    if (it == fields.end()) throw std::runtime_error("no key " + k);
    return it->second;
  }
  // The string as bytes, each code point below 256 one byte (the captures
  // write code as Latin-1 text).
  std::string Latin1() const {
    std::string out;
    for (char32_t c : str) {
      if (c > 0xFF) throw std::runtime_error("not Latin-1");
      out += static_cast<char>(c);
    }
    return out;
  }
};

// A recursive-descent reader whose methods share one cursor, i_. Value picks a form by the next
// character and calls itself for nested values. The view does not own its text, so the text must
// outlive Parse.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}
  Json Parse() {
    Json j = Value();
    Ws();
    if (i_ != s_.size()) throw std::runtime_error("json: trailing data");
    return j;
  }

 private:
  void Ws() { while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_; }
  char Peek() { Ws(); if (i_ >= s_.size()) throw std::runtime_error("json: end"); return s_[i_]; }
  void Expect(char c) { if (Peek() != c) throw std::runtime_error("json: expected"); ++i_; }

  Json Value() {
    const char c = Peek();
    Json j;
    if (c == '{') {
      j.kind = Json::Object;
      ++i_;
      if (Peek() == '}') { ++i_; return j; }
      while (true) {
        Json key = StringValue();
        Expect(':');
        std::string k;
        for (char32_t ch : key.str) k += static_cast<char>(ch);
        j.fields[k] = Value();
        if (Peek() == ',') { ++i_; continue; }
        Expect('}');
        return j;
      }
    }
    if (c == '[') {
      j.kind = Json::Array;
      ++i_;
      if (Peek() == ']') { ++i_; return j; }
      while (true) {
        j.items.push_back(Value());
        if (Peek() == ',') { ++i_; continue; }
        Expect(']');
        return j;
      }
    }
    if (c == '"') return StringValue();
    if (s_.substr(i_, 4) == "true") { i_ += 4; j.kind = Json::Bool; j.b = true; return j; }
    if (s_.substr(i_, 5) == "false") { i_ += 5; j.kind = Json::Bool; return j; }
    if (s_.substr(i_, 4) == "null") { i_ += 4; return j; }
    // What matched nothing above is taken as a number. If no number character follows, the slice
    // is empty and std::stod throws, so an unknown word ends the parse here.
    const std::size_t start = i_;
    while (i_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) ++i_;
    j.kind = Json::Number;
    j.num = std::stod(std::string(s_.substr(start, i_ - start)));
    return j;
  }

  std::uint32_t Hex4() {
    if (i_ + 4 > s_.size()) throw std::runtime_error("json: \\u");
    const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
    i_ += 4;
    return v;
  }

  Json StringValue() {
    Expect('"');
    Json j;
    j.kind = Json::String;
    while (true) {
      if (i_ >= s_.size()) throw std::runtime_error("json: string end");
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return j;
      if (c == '\\') {
        const char e = s_[i_++];
        switch (e) {
          case 'n': j.str += U'\n'; break;
          case 'r': j.str += U'\r'; break;
          case 't': j.str += U'\t'; break;
          case 'b': j.str += U'\b'; break;
          case 'f': j.str += U'\f'; break;
          case 'u': {
            std::uint32_t cp = Hex4();
            // Characters above U+FFFF are written as two escapes. For D83D and DE00 the first
            // gives 0x3D << 10 = 0xF400 and the second 0x200, so cp = 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
              i_ += 2;
              const std::uint32_t lo = Hex4();
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            j.str += static_cast<char32_t>(cp);
            break;
          }
          default: j.str += static_cast<char32_t>(e);
        }
        continue;
      }
      // UTF-8 in the file: decode to a code point.
      char32_t cp = c;
      int extra = 0;
      // The lead byte gives the top bits and the number of bytes that follow, which add six bits
      // apiece. C3 A9 becomes (0x03 << 6) | 0x29 = 0xE9.
      if (c >= 0xF0) { cp = c & 0x07; extra = 3; }
      else if (c >= 0xE0) { cp = c & 0x0F; extra = 2; }
      else if (c >= 0xC0) { cp = c & 0x1F; extra = 1; }
      for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s_[i_++]) & 0x3F);
      j.str += cp;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The temporary string lives until the end of the full expression, so the reader's view stays
// valid throughout Parse.
inline Json ReadJsonFile(const std::string& path) { return JsonReader(ReadFile(path)).Parse(); }

// The string of a JSON value as plain bytes (ASCII / Latin-1).
inline std::string Str(const Json& j) {
  // Numbers pass through a default stream with six significant digits: 42 gives "42" and 0.5 gives
  // "0.5".
  if (j.kind == Json::Number) {
    std::ostringstream ss;
    ss << j.num;
    return ss.str();
  }
  if (j.kind == Json::Bool) return j.b ? "True" : "False";
  return j.Latin1();
}

}  // namespace twp::platform::rtc::testing
