// UTF-8 inside, UTF-16 only where a format asks for it.
//
// Rules that count "characters" count UTF-16 code units (Utf16Length), so that
// non-ASCII names give the same answer as on Windows. Case-insensitive
// comparisons fold per code point, never per byte. All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace twp::platform::win {

// Decodes the one UTF-8 sequence that starts at s[i] (REQUIRES i < s.size()):
// answers its code point and sets `len` to its byte length, or answers -1 with
// `len` 1 for a byte that starts no valid sequence. Encoded surrogates (CESU-8)
// decode to their surrogate value, so that callers can pair them.
long DecodeUtf8At(std::string_view s, std::size_t i, std::size_t& len);

// Appends one code point as UTF-8 (1 to 4 bytes; a surrogate as 3).
void AppendUtf8(std::string& out, char32_t cp);

// UTF-8 to UTF-16. Invalid bytes become U+FFFD; encoded surrogates (CESU-8)
// and 4-byte sequences are both accepted.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8 (4-byte sequences for supplementary characters); an unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// UTF-16 to the platform's CESU-8: every code unit on its own, 1 to 3 bytes.
std::string Utf16ToCesu8(std::u16string_view utf16);

// UTF-16 code units as little-endian bytes, the way Windows stores wide text
// (registry strings, UTF-16 files), and back; an odd last byte is ignored.
std::vector<std::uint8_t> Utf16ToLEBytes(std::u16string_view utf16);
std::u16string LEBytesToUtf16(std::span<const std::uint8_t> bytes);
// True when `s` is well-formed UTF-8 (no surrogates, no overlongs).
bool IsValidUtf8(std::string_view s);

// Number of UTF-16 code units the UTF-8 text takes.
std::size_t Utf16Length(std::string_view utf8);

// Upper case of one code point by the Unicode simple case mapping.
char32_t UpperCaseCodePoint(char32_t c);

// Upper-cases every code point of a UTF-8 text.
std::string UpperCaseUtf8(std::string_view utf8);
// Lower-cases every code point of a UTF-8 text.
std::string LowerCaseUtf8(std::string_view utf8);

// Compares without regard to case, code point by code point: <0, 0 or >0.
int CompareTextNoCase(std::string_view a, std::string_view b);
inline bool SameTextNoCase(std::string_view a, std::string_view b) {
  return CompareTextNoCase(a, b) == 0;
}

}  // namespace twp::platform::win
