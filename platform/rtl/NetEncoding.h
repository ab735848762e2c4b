// Base64 (RFC 4648, standard alphabet, with padding, no line breaks), as the
// runtime library's net encoding gives it: the file channels carry file names
// and error texts as Base64 of their UTF-8 bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace twp::platform::rtl {

// The Base64 text of `bytes`, without line breaks.
std::string Base64Encode(std::string_view bytes);

// Decodes `text` into `bytes`. False, with `bytes` empty, when the text is not
// Base64: a character outside the alphabet, a length that is not a multiple
// of four, padding anywhere but at the end, or padding bits that are not 0.
bool Base64Decode(std::string_view text, std::string& bytes);

}  // namespace twp::platform::rtl
