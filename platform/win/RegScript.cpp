/*
 * Turns registry values into script lines and script lines back into entries. FormatValue picks
 * the quoted, dword or hex form for a value. ScanScript goes the other way: it checks the version
 * line, joins continued lines, splits key lines itself and leaves value lines to ParseValueLine,
 * which tells it when a quoted text needs another line. After the version line, a line that fits
 * no form goes to the sink as a kBad entry and the scan goes on. Nothing is kept between calls.
 */
#include "platform/win/RegScript.h"

#include <cstdio>

#include "platform/win/Unicode.h"

namespace twp::platform::win::regscript {

namespace {

constexpr DWORD kRegSz = 1;
constexpr DWORD kRegBinary = 3;
constexpr DWORD kRegDword = 4;
constexpr DWORD kRegQword = 11;
constexpr std::size_t kWrapAt = 77;

// Pairs bytes, the low one first: 61 00 becomes the unit 0x0061. The loop tests i + 1 so that an
// odd last byte is left out and nothing is read past the end.
std::u16string Units(const std::vector<std::uint8_t>& data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return units;
}

// The text of a REG_SZ that the quoted form gives back byte for byte, if any.
bool CleanText(const std::vector<std::uint8_t>& data, std::string& text) {
  // Even an empty text takes two bytes, its NUL, so units is not empty when back() is called
  // below.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string units = Units(data);
  if (units.back() != 0) return false;
  units.pop_back();
  for (char16_t u : units)
    if (u == 0 || u == u'\r' || u == u'\n') return false;
  text = Utf16ToUtf8(units);
  return Utf8ToUtf16(text) == units;  // false for unpaired surrogates
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text starting after its opening quote at `pos`; on success
// `pos` is just past the closing quote.
bool ReadQuoted(std::string_view line, std::size_t& pos, std::string& out) {
  out.clear();
  while (pos < line.size()) {
    const char c = line[pos];
    // Only an escaped backslash or quote is unescaped; a backslash before anything else is kept as
    // a plain character.
    if (c == '\\' && pos + 1 < line.size() && (line[pos + 1] == '\\' || line[pos + 1] == '"')) {
      out.push_back(line[pos + 1]);
      pos += 2;
    } else if (c == '"') {
      ++pos;
      return true;
    } else {
      out.push_back(c);
      ++pos;
    }
  }
  return false;
}

bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (Trim(text).empty()) return true;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view piece =
        Trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // An empty piece passes only at the very end: "01,02," gives two bytes, while "01,,02" and a
    // lone "," are refused.
    if (piece.empty()) return comma == std::string_view::npos && pos > 0;  // one trailing comma is tolerated
    if (piece.size() > 2) return false;
    int value = 0;
    for (char c : piece) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      value = value * 16 + d;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

// kNeedMore means the quoted text has not ended yet; the caller may add a line and parse again
// from the start.
enum class Parse { kOk, kNeedMore, kBad };

// Reads the name, then "=", then one of the forms by its prefix. Each call resets out, so
// ScanScript can repeat it on a longer line without remains of the attempt before.
Parse ParseValueLine(std::string_view line, ScriptValue& out) {
  std::size_t pos = 0;
  out = ScriptValue{};
  if (line.empty()) return Parse::kBad;
  if (line[0] == '@') {
    pos = 1;
  } else if (line[0] == '"') {
    pos = 1;
    if (!ReadQuoted(line, pos, out.name)) return Parse::kBad;
  } else {
    return Parse::kBad;
  }
  while (pos < line.size() && line[pos] == ' ') ++pos;
  if (pos >= line.size() || line[pos] != '=') return Parse::kBad;
  ++pos;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::string_view rest = line.substr(pos);

  if (!rest.empty() && rest[0] == '"') {
    std::size_t p = 1;
    std::string text;
    if (!ReadQuoted(rest, p, text)) return Parse::kNeedMore;
    if (!Trim(rest.substr(p)).empty()) return Parse::kBad;
    out.type = kRegSz;
    out.data = TextToRegSz(text);
    return Parse::kOk;
  }
  if (StartsWithNoCase(rest, "dword:")) {
    const std::string_view digits = Trim(rest.substr(6));
    // Eight digits fill 32 bits, so value cannot overflow below. Fewer are read as a smaller
    // number: "1a" gives 26, stored as 1a 00 00 00.
    if (digits.empty() || digits.size() > 8) return Parse::kBad;
    std::uint32_t value = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return Parse::kBad;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    out.type = kRegDword;
    out.data = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return Parse::kOk;
  }
  std::size_t bytes_at;
  if (StartsWithNoCase(rest, "hex:")) {
    out.type = kRegBinary;
    bytes_at = 4;
  } else if (StartsWithNoCase(rest, "hex(")) {
    const std::size_t close = rest.find("):");
    if (close == std::string_view::npos || close <= 4) return Parse::kBad;
    const std::string_view number = rest.substr(4, close - 4);
    // The b is a hexadecimal 11, the one type number not read as decimal; "hex(11):" gives the
    // same type.
    if (EqualsNoCaseAscii(number, "b")) {
      out.type = kRegQword;
    } else {
      // Ten digits are enough for any 32-bit number and far from overflowing 64 bits; the range is
      // checked after the loop, so 4294967296 is refused.
      if (number.size() > 10) return Parse::kBad;
      std::uint64_t value = 0;
      for (char c : number) {
        if (c < '0' || c > '9') return Parse::kBad;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (value > 0xFFFFFFFFu) return Parse::kBad;
      out.type = static_cast<DWORD>(value);
    }
    bytes_at = close + 2;
  } else {
    return Parse::kBad;
  }
  return ParseHexBytes(rest.substr(bytes_at), out.data) ? Parse::kOk : Parse::kBad;
}

std::string HexByte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::uint8_t> TextToRegSz(std::string_view utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  std::vector<std::uint8_t> data;
  data.reserve(units.size() * 2 + 2);
  for (char16_t u : units) {
    data.push_back(static_cast<std::uint8_t>(u & 0xFF));
    data.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::string RegSzToText(const std::vector<std::uint8_t>& data) {
  std::u16string units = Units(data);
  const std::size_t nul = units.find(u'\0');
  if (nul != std::u16string::npos) units.resize(nul);
  return Utf16ToUtf8(units);
}

std::vector<std::string> FormatValue(std::string_view name, DWORD type, const std::vector<std::uint8_t>& data,
                                     bool exact) {
  std::string line = name.empty() ? std::string("@=") : "\"" + Escape(name) + "\"=";
  if (type == kRegSz) {
    std::string text;
    if (!exact || CleanText(data, text)) {
      if (!exact) text = RegSzToText(data);
      return {line + "\"" + Escape(text) + "\""};
    }
  }
  if (type == kRegDword && (!exact || data.size() == 4)) {
    std::uint32_t value = 0;
    // Low byte first. Missing bytes count as zero, so 01 02 gives dword:00000201, and bytes after
    // the fourth are dropped; with exact there are just four here.
    for (std::size_t i = 0; i < 4 && i < data.size(); ++i) value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", value);
    return {line + "dword:" + digits};
  }
  if (type == kRegBinary) {
    line += "hex:";
  } else if (type == kRegQword) {
    line += "hex(b):";
  } else {
    line += "hex(" + std::to_string(type) + "):";
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const bool more = i + 1 < data.size();
    const std::string piece = HexByte(data[i]) + (more ? "," : "");
    line += piece;
    // The comma is already on the line, so the list is unbroken once the backslash is dropped and
    // the lines are joined. The last byte never wraps, as nothing would follow it. A line of 76
    // characters grows to 79, then to 80 with the backslash.
    if (more && line.size() >= kWrapAt) {
      line += "\\";
      lines.push_back(std::move(line));
      line = "  ";
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF counts as one break; otherwise each pair would add an empty line and the line
      // numbers of entries would be off.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // A break at the very end adds no empty last line, and an empty text gives no lines.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool ScanScript(const std::vector<std::string>& lines, const std::function<void(const ScriptEntry&)>& sink) {
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view t = Trim(lines[i]);
    if (!t.empty() && t[0] != ';') break;
    ++i;
  }
  if (i >= lines.size()) return false;
  const std::string_view first = Trim(lines[i]);
  if (!EqualsNoCaseAscii(first, kVersionLine) && !EqualsNoCaseAscii(first, kVersion4Line)) return false;
  ++i;

  while (i < lines.size()) {
    ScriptEntry entry;
    // Taken before lines are joined, so a wrapped value is reported at the line it starts on.
    entry.line = static_cast<int>(i + 1);
    std::string line(Trim(lines[i]));
    // Trimming the next line drops its indent: "hex:01,\" and "  02" join to "hex:01,02". On the
    // last line a backslash stays, having nothing to join.
    while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
      line.pop_back();
      ++i;
      line += Trim(lines[i]);
    }
    ++i;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.size() >= 2 && line.back() == ']') {
        const std::string inner = line.substr(1, line.size() - 2);
        const std::size_t slash = inner.find('\\');
        entry.kind = ScriptEntry::kKey;
        entry.root_name = inner.substr(0, slash);
        entry.path = slash == std::string::npos ? std::string() : inner.substr(slash + 1);
        while (!entry.path.empty() && entry.path.back() == '\\') entry.path.pop_back();
      }
    } else if (line[0] == '"' || line[0] == '@') {
      Parse result = ParseValueLine(line, entry.value);
      // The following lines are added untrimmed, since their spaces belong to the text. i moves
      // past them, so the outer loop does not read them again. If the lines run out first, the
      // entry stays kBad.
      while (result == Parse::kNeedMore && i < lines.size()) {
        line += "\r\n";
        line += lines[i++];
        result = ParseValueLine(line, entry.value);
      }
      if (result == Parse::kOk) entry.kind = ScriptEntry::kValue;
    }
    // kind starts as kBad, so a line that matched no form above reaches the sink as bad.
    sink(entry);
  }
  return true;
}

}  // namespace twp::platform::win::regscript
