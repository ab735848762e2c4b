#include "platform/rtc/RtcMemoryBudget.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace twp::platform::rtc {

namespace {

// What the arenas keep free at their top before they give it back: while
// keeping, more than an arena ever holds (see RtcReuseLargeBuffers); while
// giving back, little.
constexpr int kKeepTop = 256 * 1024 * 1024;
constexpr int kGiveBackTop = 1024 * 1024;
// An arena gives back its top when a block this large of it is freed.
constexpr std::size_t kArenaBlock = 64 * 1024 + 1;
// The process's memory beyond what the budget bounds (code, stacks, caches).
constexpr std::uint64_t kRestOfProcess = 64 << 20;

// The process's resident bytes; 0 when they cannot be read.
std::uint64_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  unsigned long long resident = 0;
  const bool read = std::fscanf(statm, "%llu %llu", &pages, &resident) == 2;
  std::fclose(statm);
  return read ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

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
  bool settled = false;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= std::min(bytes, in_use_);
    // Large values were freed, and the budget is low again: large work has
    // ended, but for what is in flight now.
    settled = freed_values_ && in_use_ <= limit_ / 8;
    if (settled) freed_values_ = false;
  }
  freed_.notify_all();
  if (settled) GiveBackAbove(limit_ / 4 + kRestOfProcess);
}

std::uint64_t TRtcMemoryBudget::InUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void TRtcMemoryBudget::FreedLargeValues() {
  if (limit_ == 0) return;
  {
    std::lock_guard lock(mutex_);
    freed_values_ = true;
  }
  // Near the bound, free memory goes back before the bound is passed (the
  // answers built meanwhile may hold a quarter of it).
  GiveBackAbove(limit_ - limit_ / 4);
  // This thread's arena gives back what it keeps when memory next goes back.
  const std::thread::id self = std::this_thread::get_id();
  const auto mine = [self](const auto& block) { return block.first == self; };
  std::lock_guard blocks(blocks_mutex_);
  if (std::none_of(arena_blocks_.begin(), arena_blocks_.end(), mine)) {
    arena_blocks_.emplace_back(self, std::make_unique<char[]>(kArenaBlock));
  }
}

std::uint64_t TRtcMemoryBudget::Trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

void TRtcMemoryBudget::GiveBackAbove(std::uint64_t resident) {
  {
    std::lock_guard lock(mutex_);
    give_back_above_ = std::min(give_back_above_, resident);
    if (trim_queued_) return;
    trim_queued_ = true;
  }
  if (!post_trim_) return GiveBack();
  if (!post_trim_([this] { GiveBack(); })) {
    // Nobody runs it now; the bound asked stays for the next occasion.
    std::lock_guard lock(mutex_);
    trim_queued_ = false;
  }
}

void TRtcMemoryBudget::GiveBack() {
  for (;;) {
    std::uint64_t resident = 0;
    {
      std::lock_guard lock(mutex_);
      if (give_back_above_ == UINT64_MAX) {
        trim_queued_ = false;
        return;
      }
      resident = std::exchange(give_back_above_, UINT64_MAX);
    }
    if (ResidentBytes() <= resident) continue;
    Trim();
    std::lock_guard lock(mutex_);
    ++trims_;
  }
}

void TRtcMemoryBudget::Trim() {
  std::vector<std::pair<std::thread::id, std::unique_ptr<char[]>>> blocks;
  {
    std::lock_guard lock(blocks_mutex_);
    blocks.swap(arena_blocks_);
  }
  // An arena gives back the free memory at its top only when one of its
  // blocks is freed while the threshold is low; the free blocks below the
  // top go by malloc_trim.
  ::mallopt(M_TRIM_THRESHOLD, kGiveBackTop);
  blocks.clear();
  ::malloc_trim(0);
  ::mallopt(M_TRIM_THRESHOLD, kKeepTop);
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

bool TRtcBodyMemory::GrowTo(std::uint64_t total) {
  share_full_ = false;
  if (total <= whole_.Held()) return true;
  if (!limited_ || total <= small_) return whole_.GrowTo(total);
  const std::uint64_t shared_before = shared_.Held();
  if (!shared_.GrowTo(total - small_)) {
    share_full_ = true;
    return false;
  }
  if (whole_.GrowTo(total)) return true;
  shared_.ShrinkTo(shared_before);
  return false;
}

void TRtcBodyMemory::Reset() {
  whole_.Reset();
  shared_.Reset();
  share_full_ = false;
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
  ::mallopt(M_TRIM_THRESHOLD, kKeepTop);
}

}  // namespace twp::platform::rtc
