// A fixed-size byte buffer that starts on a page boundary.
//
// The engine's file reads and writes go through such buffers: the kernel
// copies to and from page-aligned user memory markedly faster on some
// processors, and the copies are most of the cost of a rebuild. Contents start
// zeroed. Not copyable; one owner.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace twp {

class TAlignedBuffer {
 public:
  TAlignedBuffer() = default;
  explicit TAlignedBuffer(std::size_t size) { Resize(size); }

  // Replaces the buffer by a zeroed one of `size` bytes; raises std::bad_alloc.
  void Resize(std::size_t size) {
    const std::size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
    void* p = rounded > 0 ? std::aligned_alloc(kAlignment, rounded) : nullptr;
    if (rounded > 0 && p == nullptr) throw std::bad_alloc();
    if (p != nullptr) std::memset(p, 0, rounded);
    data_.reset(static_cast<std::uint8_t*>(p));
    size_ = size;
  }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kAlignment = 4096;
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
};

}  // namespace twp
