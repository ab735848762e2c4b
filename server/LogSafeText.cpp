/*
 * Builds the escaped copy byte by byte: a line feed becomes \x0A and a quote gains a backslash.
 * The limit counts input bytes, so the result can be longer.
 */
#include "server/LogSafeText.h"

namespace twp {

std::string LogSafeText(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text.substr(0, max_bytes)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  if (text.size() > max_bytes) out += "...";
  return out;
}

}  // namespace twp
