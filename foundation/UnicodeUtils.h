// Small string helpers on UTF-8 text with UTF-16 positions.
//
// Positions count UTF-16 code units from 1, as the rest of the system counts
// characters. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace twp {

// Position (from 1, in UTF-16 units) of the first aChar at or after position
// aStart; 0 when there is none or aStart is below 1.
int CharPosFrom(std::string_view aStr, char16_t aChar, int aStart);

// Every aChar (one code point) replaced by aNewChar; removed when aNewChar is 0.
std::string ReplaceChar(std::string_view aStr, char32_t aChar, char32_t aNewChar);

// The last character as a one-character text ('' for ''). A character outside
// the 16-bit range is returned whole (both of its UTF-16 units).
std::string LastChar(std::string_view aStr);

// Items aFrom to aTo (from 0, clipped to the list) joined; with aNulAfterEach
// each item is followed by a NUL; with both flags one more NUL ends the text,
// and a result without any character is then two NULs (an empty multi-string).
std::string JoinToMultiSz(int aFrom, int aTo, const std::vector<std::string>& aList, bool aNulAfterEach,
                          bool aFinalNul);

// --- Shared by the file-name rules ---

// The UTF-8 byte length of the first `units` UTF-16 units of `s` (a pair is
// never split: a cut inside it takes the whole character).
std::size_t Utf8PrefixBytes(std::string_view s, std::size_t units);

// The text as a sequence of UTF-16 units widened to 32 bits; a byte that is
// not valid UTF-8 becomes 0x110000 + its value, so different invalid bytes stay
// different (and count as one character each).
std::u32string ToUtf16Units(std::string_view s);

// Appends one code point as UTF-8.
void AppendCodePoint(std::string& out, char32_t cp);

}  // namespace twp
