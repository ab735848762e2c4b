/*
 * Converts text between UTF-8, CESU-8, UTF-16 and little-endian bytes, and folds case per code
 * point. Reading UTF-8 goes through DecodeUtf8At, which DecodeOne wraps to replace bad bytes and
 * advance the index; DecodeJoined adds the pairing of encoded surrogates for the case functions.
 * Writing UTF-8 goes through AppendUtf8. The conversions to UTF-16 leave encoded surrogates as
 * single units, while the case functions join them or replace them.
 */
#include "platform/win/Unicode.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace twp::platform::win {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it; a byte that starts no valid
// sequence becomes U+FFFD. Surrogates encoded on their own come back as such.
char32_t DecodeOne(std::string_view s, std::size_t& i) {
  std::size_t len = 1;
  const long cp = DecodeUtf8At(s, i, len);
  // The length is at least 1 even for a bad byte, so loops that call this always move on and end.
  i += len;
  return cp < 0 ? kReplacement : static_cast<char32_t>(cp);
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes a code point and joins a CESU-8 surrogate pair into one.
char32_t DecodeJoined(std::string_view s, std::size_t& i) {
  char32_t cp = DecodeOne(s, i);
  if (IsHighSurrogate(cp) && i < s.size()) {
    // Looks ahead with a second index, so a high surrogate without its partner does not swallow
    // the character after it.
    std::size_t j = i;
    const char32_t lo = DecodeOne(s, j);
    if (IsLowSurrogate(lo)) {
      i = j;
      // For D83D and DE00 this gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      return 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
  }
  if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) return kReplacement;
  return cp;
}

locale_t Utf8Locale() {
  // Made once, on first use, and kept for the life of the process. When the locale cannot be made
  // the result is null, and the case functions then leave non-ASCII characters as they are.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

long DecodeUtf8At(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Set before any test, so each failing return reports one byte. The full length is stored only
  // on success.
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  long cp = 0;
  // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80 decodes
  // to 0, below 0x80.
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return -1;
  // The text ends inside the sequence. Testing this first keeps the loop below within bounds.
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return -1;
  len = n;
  return cp;
}

// The caller keeps `cp` at or below 0x10FFFF; the range is not tested here.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, since no sequence gives more units than it has bytes.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t cp = DecodeOne(utf8, i);
    if (cp >= 0x10000) {
      // For 0x1F600 the rest is 0xF600: its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);  // CESU-8 surrogates pass through as units
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (IsHighSurrogate(cp) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      // Skips the low half, which is already part of `cp`.
      ++i;
    } else if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string Utf16ToCesu8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  // Surrogates are encoded one by one, so a pair takes six bytes here and four in Utf16ToUtf8.
  for (char16_t u : utf16) AppendUtf8(out, u);
  return out;
}

std::vector<std::uint8_t> Utf16ToLEBytes(std::u16string_view utf16) {
  std::vector<std::uint8_t> out;
  out.reserve(utf16.size() * 2);
  for (char16_t u : utf16) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::u16string LEBytesToUtf16(std::span<const std::uint8_t> bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = DecodeOne(s, i);
    // U+FFFD may also stand in the text itself. The real one takes three bytes starting with EF,
    // while a replaced bad byte takes one.
    if (cp == kReplacement && !(i - start == 3 && static_cast<unsigned char>(s[start]) == 0xEF))
      return false;
    if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) return false;
  }
  return true;
}

// Counts by the same rule as Utf8ToUtf16, so the two agree for bad bytes and encoded surrogates
// too.
std::size_t Utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size()) n += DecodeOne(utf8, i) >= 0x10000 ? 2 : 1;
  return n;
}

char32_t UpperCaseCodePoint(char32_t c) {
  // ASCII is mapped directly, so it does not depend on the locale being there.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (locale_t loc = Utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  return c;
}

namespace {
char32_t LowerCaseCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (locale_t loc = Utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  return c;
}
}  // namespace

// Besides changing case, this rewrites the text as plain UTF-8: joined surrogate pairs become four
// bytes, and bad bytes and lone surrogates become U+FFFD.
std::string UpperCaseUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) AppendUtf8(out, UpperCaseCodePoint(DecodeJoined(utf8, i)));
  return out;
}

std::string LowerCaseUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) AppendUtf8(out, LowerCaseCodePoint(DecodeJoined(utf8, i)));
  return out;
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Each text has its own index, because equal characters may differ in byte length, such as a
    // pair in CESU-8 and its four-byte form.
    const char32_t ca = UpperCaseCodePoint(DecodeJoined(a, i));
    const char32_t cb = UpperCaseCodePoint(DecodeJoined(b, j));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // One text is the start of the other, and the longer one sorts after it.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace twp::platform::win
