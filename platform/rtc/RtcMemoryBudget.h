// The memory the server lets requests hold at once: every request body (as it
// arrives, inflated and decoded) takes its bytes from one budget before it
// allocates them and gives them back when the request ends. A request that
// finds no room waits a little for others to finish, then is refused; the
// service never allocates past the bound because a client asked it to.
//
// Thread-safety: TRtcMemoryBudget is thread-safe. A TRtcMemoryCharge belongs
// to one request and is used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace twp::platform::rtc {

class TRtcMemoryBudget {
 public:
  // `limit` bytes in all; 0: no bound.
  explicit TRtcMemoryBudget(std::uint64_t limit) : limit_(limit) {}
  TRtcMemoryBudget(const TRtcMemoryBudget&) = delete;
  TRtcMemoryBudget& operator=(const TRtcMemoryBudget&) = delete;

  // Takes `bytes` when they fit, waiting up to `wait` for others to give some
  // back. True when taken; nothing is taken otherwise.
  bool Acquire(std::uint64_t bytes, std::chrono::milliseconds wait = {});
  // Gives back bytes taken before.
  void Release(std::uint64_t bytes);

  std::uint64_t Limit() const { return limit_; }
  // Bytes taken now.
  std::uint64_t InUse() const;

 private:
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t in_use_ = 0;  // guarded by mutex_
};

// What one request holds of a budget; given back when the charge is reset or
// destroyed. A charge without a budget grants everything.
class TRtcMemoryCharge {
 public:
  TRtcMemoryCharge() = default;
  explicit TRtcMemoryCharge(TRtcMemoryBudget* budget) : budget_(budget) {}
  ~TRtcMemoryCharge() { Reset(); }
  TRtcMemoryCharge(TRtcMemoryCharge&& other) noexcept;
  TRtcMemoryCharge& operator=(TRtcMemoryCharge&& other) noexcept;
  TRtcMemoryCharge(const TRtcMemoryCharge&) = delete;
  TRtcMemoryCharge& operator=(const TRtcMemoryCharge&) = delete;

  // Makes the charge at least `total` bytes, waiting up to `wait` for room.
  // False (the charge unchanged) when the budget has no room for it.
  bool GrowTo(std::uint64_t total, std::chrono::milliseconds wait = {});
  // Bytes held.
  std::uint64_t Held() const { return held_; }
  // Gives every byte back.
  void Reset();

 private:
  TRtcMemoryBudget* budget_ = nullptr;
  std::uint64_t held_ = 0;
};

// Makes the process's allocator keep the buffers of request bodies and file
// parts (up to 32 MiB each) for reuse once they are freed, instead of giving
// them back to the system at once. Without this, every part lands in fresh
// pages, and on a virtual machine the first touch of each page is a fault that
// costs more than copying the page: moving a file would spend more time in
// faults than in its cipher. What is kept is bounded by what was once in use
// (the memory budget bounds that); 256 MiB and more that lies free at the top
// goes back. Call once, before threads start.
void RtcReuseLargeBuffers();

}  // namespace twp::platform::rtc
