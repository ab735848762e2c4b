#include "platform/crypto/Pbkdf2.h"

#include <openssl/evp.h>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::crypto {

std::vector<std::uint8_t> Pbkdf2HmacSha1(std::string_view password, std::string_view salt, int iterations,
                                         std::size_t length) {
  std::vector<std::uint8_t> out(length);
  // OpenSSL reads a null password as empty only with length 0; give it a
  // valid pointer either way.
  static const char kEmpty[1] = {0};
  const char* pass = password.empty() ? kEmpty : password.data();
  const auto* salt_bytes = reinterpret_cast<const unsigned char*>(salt.empty() ? kEmpty : salt.data());
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt_bytes, static_cast<int>(salt.size()),
                        iterations, EVP_sha1(), static_cast<int>(length), out.data()) != 1) {
    throw rtl::Exception("PBKDF2-HMAC-SHA1 failed");
  }
  return out;
}

}  // namespace twp::platform::crypto
