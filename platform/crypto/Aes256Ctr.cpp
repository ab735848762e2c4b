#include "platform/crypto/Aes256Ctr.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace twp::platform::crypto {

struct TAes256Ctr::Ctx {
  Ctx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

TAes256Ctr::TAes256Ctr(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv)
    : ctx_(std::make_unique<Ctx>()) {
  if (key.size() != kKeySize || iv.size() != kBlockSize) {
    throw rtl::Exception("AES-256-CTR needs a 32-byte key and a 16-byte counter block");
  }
  std::memcpy(iv_, iv.data(), kBlockSize);
  if (ctx_->ctx == nullptr ||
      EVP_EncryptInit_ex(ctx_->ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv_) != 1) {
    throw rtl::Exception("AES-256-CTR cannot be set up");
  }
}

TAes256Ctr::~TAes256Ctr() = default;

void TAes256Ctr::Restart() {
  // Re-initialising with the counter block alone keeps the key schedule and
  // drops the unused rest of the current key-stream block.
  if (EVP_EncryptInit_ex(ctx_->ctx, nullptr, nullptr, nullptr, iv_) != 1) {
    throw rtl::Exception("AES-256-CTR cannot be restarted");
  }
}

void TAes256Ctr::Apply(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const int chunk = size > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(size);
    int out = 0;
    if (EVP_EncryptUpdate(ctx_->ctx, data, &out, data, chunk) != 1 || out != chunk) {
      throw rtl::Exception("AES-256-CTR failed");
    }
    data += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace twp::platform::crypto
