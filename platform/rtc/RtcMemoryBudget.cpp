#include "platform/rtc/RtcMemoryBudget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace twp::platform::rtc {

bool TRtcMemoryBudget::Acquire(std::uint64_t bytes, std::chrono::milliseconds wait, std::uint64_t keep_free) {
  std::unique_lock lock(mutex_);
  if (limit_ == 0) {
    in_use_ += bytes;
    return true;
  }
  const std::uint64_t room = keep_free < limit_ ? limit_ - keep_free : 0;
  const auto fits = [&] { return bytes <= room && in_use_ <= room - bytes; };
  if (!fits()) {
    if (bytes > room || wait.count() <= 0) return false;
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

bool TRtcMemoryCharge::GrowTo(std::uint64_t total, std::chrono::milliseconds wait, std::uint64_t keep_free) {
  if (total <= held_) return true;
  if (budget_ != nullptr && !budget_->Acquire(total - held_, wait, keep_free)) return false;
  held_ = total;
  return true;
}

void TRtcMemoryCharge::ShrinkTo(std::uint64_t total) {
  if (total >= held_) return;
  if (budget_ != nullptr) budget_->Release(held_ - total);
  held_ = total;
}

bool TRtcAnswerMemory::Grow(std::uint64_t bytes, std::chrono::milliseconds wait) {
  if (bytes == 0) return true;
  const std::uint64_t total = charge_.Held() + bytes;
  return charge_.GrowTo(total, wait, total > small_ ? keep_free_ : 0);
}

bool TRtcAnswerMemory::Take(std::uint64_t bytes) {
  if (growth_mark_ != 0) {
    // Where the answer may not grow, it waits for no room either: it waits
    // where it may grow.
    if (charge_.Held() + bytes > growth_mark_ || !Grow(bytes, std::chrono::milliseconds(0))) throw TRtcAnswerOutgrown();
    return true;
  }
  if (Grow(bytes, wait_)) return true;
  refused_ = true;
  return false;
}

bool TRtcAnswerMemory::TakeAhead(std::uint64_t bytes) {
  if (!Take(bytes)) return false;
  ahead_ += bytes;
  return true;
}

bool TRtcAnswerMemory::TakeCode(std::uint64_t bytes) {
  const std::uint64_t ahead = std::min(ahead_, bytes);
  if (!Take(bytes - ahead)) return false;
  ahead_ = 0;
  return true;
}

bool TRtcAnswerMemory::TryTake(std::uint64_t bytes) { return Grow(bytes, std::chrono::milliseconds(0)); }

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
