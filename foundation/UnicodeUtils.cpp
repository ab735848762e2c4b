/*
 * Converts between UTF-8 bytes, code points and UTF-16 units, and carries malformed bytes along
 * instead of failing on them. DecodeAt is the shared reader: ToUtf16Units and Utf8PrefixBytes
 * advance by the length it gives, so they count alike, and LastChar checks its candidate with it.
 * CharPosFrom searches the widened units, while ReplaceChar and JoinToMultiSz work on bytes.
 */
#include "foundation/UnicodeUtils.h"

namespace twp {

namespace {

// Decodes one UTF-8 sequence at `i`; answers its code point and byte length,
// or -1 as code point for a byte that starts no valid sequence (length 1).
// Encoded surrogates (CESU-8) decode to their surrogate value.
long DecodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  long cp = 0;
  // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80 would
  // decode to 0, which is below 0x80.
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return -1;
  // len is still 1 on every failure, so callers resume at the next byte. A text ending in the cut
  // sequence E2 82 yields two invalid units, 0x1100E2 and 0x110082.
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return -1;
  len = n;
  return cp;
}

}  // namespace

void AppendCodePoint(std::string& out, char32_t cp) {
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

std::u32string ToUtf16Units(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const long cp = DecodeAt(s, i, len);
    if (cp < 0) {
      out += static_cast<char32_t>(0x110000 + static_cast<unsigned char>(s[i]));
    } else if (cp >= 0x10000) {
      // Splits the 20 bits above 0x10000 into a surrogate pair: U+1F600 leaves 0xF600, giving D83D
      // and DE00.
      out += static_cast<char32_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char32_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char32_t>(cp);
    }
    i += len;
  }
  return out;
}

std::size_t Utf8PrefixBytes(std::string_view s, std::size_t units) {
  std::size_t i = 0;
  std::size_t counted = 0;
  while (i < s.size() && counted < units) {
    std::size_t len = 1;
    const long cp = DecodeAt(s, i, len);
    // An invalid byte (-1) counts as one unit. The count may pass the limit by one: with units 1
    // and a four-byte character first, it goes from 0 to 2 and the result is 4 bytes.
    counted += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return i;
}

int CharPosFrom(std::string_view aStr, char16_t aChar, int aStart) {
  if (aStart < 1) return 0;
  const std::u32string units = ToUtf16Units(aStr);
  for (std::size_t k = static_cast<std::size_t>(aStart) - 1; k < units.size(); ++k) {
    // Invalid bytes are 0x110000 or above here, so no char16_t can match them.
    if (units[k] == aChar) return static_cast<int>(k) + 1;
  }
  return 0;
}

std::string ReplaceChar(std::string_view aStr, char32_t aChar, char32_t aNewChar) {
  std::string from;
  // Even code point 0 encodes to one byte, so the search text is never empty and the loop below
  // advances on each match.
  AppendCodePoint(from, aChar);
  std::string to;
  if (aNewChar != 0) AppendCodePoint(to, aNewChar);
  std::string out;
  out.reserve(aStr.size());
  std::size_t i = 0;
  while (i < aStr.size()) {
    // UTF-8 synchronises itself: a whole encoded character matches only itself.
    if (aStr.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += aStr[i++];
    }
  }
  return out;
}

std::string LastChar(std::string_view aStr) {
  if (aStr.empty()) return "";
  std::size_t start = aStr.size() - 1;
  // Step back over continuation bytes to the start of the last sequence.
  while (start > 0 && aStr.size() - start < 4 && (static_cast<unsigned char>(aStr[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 1;
  // The sequence must be valid and end exactly where the text ends; otherwise the last byte stands
  // alone. For C3 A9 80 the start steps back to C3, whose length 2 falls short of 3, so 80 is
  // returned.
  if (DecodeAt(aStr, start, len) < 0 || start + len != aStr.size()) return std::string(aStr.substr(aStr.size() - 1));
  return std::string(aStr.substr(start));
}

std::string JoinToMultiSz(int aFrom, int aTo, const std::vector<std::string>& aList, bool aNulAfterEach,
                          bool aFinalNul) {
  std::string out;
  if (aFrom < 0) aFrom = 0;
  for (int k = aFrom; k <= aTo && k < static_cast<int>(aList.size()); ++k) {
    out += aList[static_cast<std::size_t>(k)];
    if (aNulAfterEach) out += '\0';
  }
  if (aNulAfterEach && aFinalNul) {
    // Items "a" and "b" give a, NUL, b, NUL and this last NUL. An empty range has no item NUL to
    // build on, so both are written; a single empty item gives the same two NULs.
    if (out.empty()) out.assign(2, '\0');
    else out += '\0';
  }
  return out;
}

}  // namespace twp
