// Base64 (RFC 4648, standard alphabet, with padding) of byte texts.
//
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace twp::platform::rtl {

// The Base64 text of `bytes`, padded with "=" to a multiple of four.
std::string EncodeBase64(std::string_view bytes);

// The bytes of a Base64 text. Padding may be left out; CR and LF are
// skipped. Raises EConvertError on any other character outside the
// alphabet, on data after padding, or on a length no encoder makes.
std::string DecodeBase64(std::string_view text);

}  // namespace twp::platform::rtl
