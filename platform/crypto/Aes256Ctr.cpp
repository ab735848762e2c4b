/*
 * Enciphers and deciphers by XOR with an AES-256 key stream produced by an OpenSSL context. The
 * constructor loads the key and keeps the initial counter block in iv_; Restart and Seek then load
 * only a counter block, so the key is set up once. Apply moves the stream on, and Seek also calls
 * it to throw away bytes inside a block. OpenSSL failures surface as rtl::Exception.
 */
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

TAes256Ctr::TAes256Ctr(CloneTag, std::unique_ptr<Ctx> ctx, const std::uint8_t* iv) : ctx_(std::move(ctx)) {
  std::memcpy(iv_, iv, kBlockSize);
}

TAes256Ctr::~TAes256Ctr() = default;

std::unique_ptr<TAes256Ctr> TAes256Ctr::Clone() const {
  // The copied context carries the current position, even inside a block; iv_ goes along so the
  // copy can Restart and Seek by itself.
  auto ctx = std::make_unique<Ctx>();
  if (ctx->ctx == nullptr || EVP_CIPHER_CTX_copy(ctx->ctx, ctx_->ctx) != 1) {
    throw rtl::Exception("AES-256-CTR cannot be copied");
  }
  return std::make_unique<TAes256Ctr>(CloneTag{}, std::move(ctx), iv_);
}

void TAes256Ctr::Seek(std::uint64_t offset) {
  // The counter block plus the whole blocks before `offset`, as one 128-bit
  // big-endian sum.
  std::uint8_t counter[kBlockSize];
  std::uint64_t carry = offset / kBlockSize;
  // Runs from the last byte to the first. With a last byte of 0xFF and offset 16, sum is 0x100:
  // the byte becomes 0 and 1 carries into the next. A carry out of byte 0 is dropped, so the
  // counter wraps.
  for (int i = kBlockSize - 1; i >= 0; --i) {
    const std::uint64_t sum = iv_[i] + (carry & 0xFF);
    counter[i] = static_cast<std::uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  if (EVP_EncryptInit_ex(ctx_->ctx, nullptr, nullptr, nullptr, counter) != 1) {
    throw rtl::Exception("AES-256-CTR cannot be restarted");
  }
  // Offset 35 starts at block 2 and discards 3 bytes here.
  std::uint8_t skip[kBlockSize] = {};
  Apply(skip, offset % kBlockSize);
}

void TAes256Ctr::Restart() {
  // Re-initialising with the counter block alone keeps the key schedule and
  // drops the unused rest of the current key-stream block.
  if (EVP_EncryptInit_ex(ctx_->ctx, nullptr, nullptr, nullptr, iv_) != 1) {
    throw rtl::Exception("AES-256-CTR cannot be restarted");
  }
}

void TAes256Ctr::Apply(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // OpenSSL takes the length as an int, so larger buffers go in pieces.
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
