// AES with a 256-bit key in counter mode (NIST SP 800-38A) over OpenSSL: the
// whole 16-byte counter block counts up as one big-endian number after each
// block of key stream. One object is one key stream that can be restarted
// from its initial counter block at any byte.
//
// Thread-safety: an object is used by one thread at a time; distinct objects
// (a Clone too) are independent. Clone may run on several threads at once
// while nothing changes the original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace twp::platform::crypto {

class TAes256Ctr {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kBlockSize = 16;

  // Keys the cipher; the key stream starts at `iv`. Raises rtl::Exception
  // when the key or the counter block has the wrong size or OpenSSL fails.
  TAes256Ctr(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
  ~TAes256Ctr();
  TAes256Ctr(const TAes256Ctr&) = delete;
  TAes256Ctr& operator=(const TAes256Ctr&) = delete;

  // The next bytes of the key stream start again at the initial counter block.
  void Restart();
  // The next bytes of the key stream are those `offset` bytes after the
  // initial counter block (counter mode can start anywhere).
  void Seek(std::uint64_t offset);
  // A second key stream with the same key and initial counter block, at the
  // same place.
  std::unique_ptr<TAes256Ctr> Clone() const;
  // XORs the next `size` bytes of the key stream into `data` (enciphers and
  // deciphers alike) and moves on by `size` bytes.
  void Apply(std::uint8_t* data, std::size_t size);

 private:
  struct Ctx;
  struct CloneTag {};

 public:
  // For Clone only (CloneTag is private).
  TAes256Ctr(CloneTag, std::unique_ptr<Ctx> ctx, const std::uint8_t* iv);

 private:
  std::unique_ptr<Ctx> ctx_;
  std::uint8_t iv_[kBlockSize];
};

}  // namespace twp::platform::crypto
