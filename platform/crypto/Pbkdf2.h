// PBKDF2 (RFC 8018) with HMAC-SHA1 over OpenSSL.
//
// Thread-safety: a pure function; call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace twp::platform::crypto {

// `length` bytes derived from the bytes of `password` and `salt` (either may
// be empty) with `iterations` rounds. Raises rtl::Exception when OpenSSL fails.
std::vector<std::uint8_t> Pbkdf2HmacSha1(std::string_view password, std::string_view salt, int iterations,
                                         std::size_t length);

}  // namespace twp::platform::crypto
