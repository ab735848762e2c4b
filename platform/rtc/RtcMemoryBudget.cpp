#include "platform/rtc/RtcMemoryBudget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace twp::platform::rtc {

bool TRtcMemoryBudget::Acquire(std::uint64_t bytes, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (limit_ == 0) {
    in_use_ += bytes;
    return true;
  }
  const auto fits = [&] { return bytes <= limit_ && in_use_ <= limit_ - bytes; };
  if (!fits()) {
    if (bytes > limit_ || wait.count() <= 0) return false;
    if (!freed_.wait_for(lock, wait, fits)) return false;
  }
  in_use_ += bytes;
  return true;
}

void TRtcMemoryBudget::Release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= std::min(bytes, in_use_);
  }
  freed_.notify_all();
}

std::uint64_t TRtcMemoryBudget::InUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

TRtcMemoryCharge::TRtcMemoryCharge(TRtcMemoryCharge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}

TRtcMemoryCharge& TRtcMemoryCharge::operator=(TRtcMemoryCharge&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::exchange(other.budget_, nullptr);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool TRtcMemoryCharge::GrowTo(std::uint64_t total, std::chrono::milliseconds wait) {
  if (total <= held_) return true;
  if (budget_ != nullptr && !budget_->Acquire(total - held_, wait)) return false;
  held_ = total;
  return true;
}

void TRtcMemoryCharge::Reset() {
  if (budget_ != nullptr && held_ != 0) budget_->Release(held_);
  held_ = 0;
}

void RtcReuseLargeBuffers() {
  // A fixed threshold also turns off glibc's own adjustment of both values;
  // 32 MiB is the largest it takes.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

}  // namespace twp::platform::rtc
