/*
 * Converts checksum values to and from bytes and hexadecimal text. The 128-bit text follows the
 * byte form, lowest byte of a lane first, in lower case; the 32- and 64-bit texts print whole
 * words, highest digit first, in upper case. The parsers share one digit reader, so they accept
 * either case and throw EDSValidation on a bad digit or length.
 */
#include "delta/DSCheckSum.h"

#include <cstdio>

#include "delta/DSGenUtil.h"

namespace twp {

// Shifting makes the layout independent of the host's byte order: a lane 0 of 0xE8B7BE43 becomes
// 43 BE B7 E8.
void TCardinal128::ToBytes(std::uint8_t out[16]) const {
  for (int lane = 0; lane < 4; ++lane) {
    for (int b = 0; b < 4; ++b) out[lane * 4 + b] = static_cast<std::uint8_t>(v[lane] >> (8 * b));
  }
}

TCardinal128 TCardinal128::FromBytes(const std::uint8_t in[16]) {
  TCardinal128 r;
  for (int lane = 0; lane < 4; ++lane) {
    // Widening to unsigned before the shifts keeps a top byte of 0x80 or more out of an int's sign
    // bit.
    r.v[lane] = static_cast<std::uint32_t>(in[lane * 4]) |
                (static_cast<std::uint32_t>(in[lane * 4 + 1]) << 8) |
                (static_cast<std::uint32_t>(in[lane * 4 + 2]) << 16) |
                (static_cast<std::uint32_t>(in[lane * 4 + 3]) << 24);
  }
  return r;
}

std::string Cardinal128ToStr(const TCardinal128& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint8_t bytes[16];
  value.ToBytes(bytes);
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

TCardinal128 StrToCardinal128(std::string_view text) {
  // The loop below indexes all 32 characters, so the length must be settled first.
  if (text.size() != 32) throw EDSValidation("invalid Cardinal128 string");
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) {
    bytes[i] = static_cast<std::uint8_t>((HexCharToByte(text[2 * i]) << 4) | HexCharToByte(text[2 * i + 1]));
  }
  return TCardinal128::FromBytes(bytes);
}

std::string Cardinal64ToStr(const TCardinal64& value) {
  // Sixteen digits plus the terminator; zero padding keeps the length that StrToCardinal64
  // demands.
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", value.v[0], value.v[1]);
  return text;
}

TCardinal64 StrToCardinal64(std::string_view text) {
  if (text.size() != 16) {
    throw EDSValidation("DSCheckSum.StrToCardinal64: invalid 64-bit cardinal string");
  }
  TCardinal64 r;
  for (int w = 0; w < 2; ++w) {
    std::uint32_t word = 0;
    // Earlier digits move up four bits each time, so "1A" gives 1 and then 0x1A.
    for (int i = 0; i < 8; ++i) word = (word << 4) | HexCharToByte(text[w * 8 + i]);
    r.v[w] = word;
  }
  return r;
}

std::string CardinalToStr(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::uint8_t HexCharToByte(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  throw EDSValidation(std::string("DSCheckSum.HexCharToByte: invalid hex digit: \"") + c + "\"");
}

}  // namespace twp
