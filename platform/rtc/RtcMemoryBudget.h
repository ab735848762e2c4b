// The memory the server lets requests hold at once: every request body (as it
// arrives, inflated and decoded) and every answer (the values a function
// builds, their code, the compressed and enciphered form, the HTTP answer
// until the socket has taken it) takes its bytes from one budget before it
// allocates them and gives them back as soon as they are freed. A request that
// finds no room waits a little for others to finish, then is refused; the
// service never allocates past the bound because a client asked it to. What
// the allocator keeps free once large answers are done goes back to the
// system in its turn (TRtcMemoryBudget::FreedLargeValues).
//
// Thread-safety: TRtcMemoryBudget is thread-safe. A TRtcMemoryCharge or a
// TRtcAnswerMemory belongs to one request and is used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace twp::platform::rtc {

class TRtcMemoryBudget {
 public:
  // `limit` bytes in all; 0: no bound.
  explicit TRtcMemoryBudget(std::uint64_t limit) : limit_(limit) {}
  TRtcMemoryBudget(const TRtcMemoryBudget&) = delete;
  TRtcMemoryBudget& operator=(const TRtcMemoryBudget&) = delete;

  // Takes `bytes` when they fit, waiting up to `wait` for others to give some
  // back; with `keep_free`, only when that many bytes of the limit stay free
  // afterwards. True when taken; nothing is taken otherwise.
  bool Acquire(std::uint64_t bytes, std::chrono::milliseconds wait = {}, std::uint64_t keep_free = 0);
  // Gives back bytes taken before.
  void Release(std::uint64_t bytes);

  std::uint64_t Limit() const { return limit_; }
  // Bytes taken now.
  std::uint64_t InUse() const;

  // Tells that the values of a large answer (many small blocks, such as a
  // listing's) were freed on the calling thread just now.
  //
  // The allocator keeps what a thread frees in an arena of that thread's, for
  // it to use again without a page fault; so answers built on many threads in
  // turn pile up free memory far beyond what the budget lets them hold at
  // once, and it stays after the work is done. What the arenas keep goes
  // back to the system when the process comes near the bound (three
  // quarters of it), and once the budget is low again (an eighth of the
  // bound or less: the large work has ended) while the process holds more
  // than a quarter of the bound and 64 MiB for the rest of it. What a few
  // large answers use again stays, so that a series of them pays no page
  // faults. For large answers only.
  //
  // Memory goes back on a worker (see SetTrimWorker), one trim at a time:
  // it takes tens of milliseconds for a few hundred MiB of small blocks, and
  // the thread whose release brings the budget low is often an I/O thread
  // sending the last of a large answer, whose every connection would wait.
  void FreedLargeValues();

  // Queues a task on a worker thread; false when it could not be queued.
  using TPostTask = std::function<bool(std::function<void()> task)>;
  // Makes memory go back in tasks that `post` queues (it must never run
  // them on the calling thread). Until it is set, memory goes back on the
  // thread that frees; while `post` refuses, it does not go back (the next
  // occasion asks again). Call before the budget is used by other threads.
  void SetTrimWorker(TPostTask post) { post_trim_ = std::move(post); }
  // How many times free memory went back to the system.
  std::uint64_t Trims() const;

 private:
  // Has what the arenas keep free go back when the process holds more than
  // `resident` bytes: in a task of its own unless one is queued or running
  // now, which then looks at this bound too.
  void GiveBackAbove(std::uint64_t resident);
  // The task: gives back for every bound asked, until none is left.
  void GiveBack();
  // Gives back what the arenas keep free.
  void Trim();

  const std::uint64_t limit_;
  TPostTask post_trim_;  // empty: memory goes back on the thread that frees
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t in_use_ = 0;  // guarded by mutex_
  // Large values were freed since the budget was last low; guarded by mutex_.
  bool freed_values_ = false;
  // A task that gives memory back is queued or running; guarded by mutex_.
  bool trim_queued_ = false;
  // The lowest resident size asked for since that task last looked (the
  // largest value: none); guarded by mutex_.
  std::uint64_t give_back_above_ = UINT64_MAX;
  std::uint64_t trims_ = 0;  // guarded by mutex_

  std::mutex blocks_mutex_;
  // One block of each thread that freed large values since memory last went
  // back, from that thread's arena: freeing it makes the arena give back its
  // free top, which nothing else reaches. Guarded by blocks_mutex_.
  std::vector<std::pair<std::thread::id, std::unique_ptr<char[]>>> arena_blocks_;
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

  // Makes the charge at least `total` bytes, waiting up to `wait` for room
  // (and leaving `keep_free` bytes of the budget free, see Acquire).
  // False (the charge unchanged) when the budget has no room for it.
  bool GrowTo(std::uint64_t total, std::chrono::milliseconds wait = {}, std::uint64_t keep_free = 0);
  // Gives back what the charge holds above `total`.
  void ShrinkTo(std::uint64_t total);
  // Bytes held.
  std::uint64_t Held() const { return held_; }
  // The budget charged; null when none.
  TRtcMemoryBudget* Budget() const { return budget_; }
  // Gives every byte back.
  void Reset();

 private:
  TRtcMemoryBudget* budget_ = nullptr;
  std::uint64_t held_ = 0;
};

// What one request body holds of a budget, charged before each piece is
// allocated. A body that a logged-on user's session sends may use the whole
// budget. Any other body (a handshake, a logon, or whatever a client that has
// not logged on sends) takes its first `small` bytes from the whole budget
// as well, but every byte beyond them from `share` too: a smaller budget of
// its own, set aside within the whole. Such bodies thus hold at most the
// share plus a small part per connection, and once the share is full they
// wait or are refused, while a logged-on user's body, and a logon's small
// one, still find room.
class TRtcBodyMemory {
 public:
  // Charges `budget`, and beyond `small` bytes `share` too (either null: no bound).
  TRtcBodyMemory(TRtcMemoryBudget* budget, TRtcMemoryBudget* share, std::uint64_t small)
      : whole_(budget), shared_(share), small_(small) {}
  TRtcBodyMemory(const TRtcBodyMemory&) = delete;
  TRtcBodyMemory& operator=(const TRtcBodyMemory&) = delete;

  // Begins a new body; `logged_on`: a logged-on user's session sends it.
  // REQUIRES: nothing held.
  void Start(bool logged_on) { limited_ = !logged_on; }
  // Makes the charge at least `total` bytes, without waiting. False (the
  // charge unchanged) when there is no room for it; ShareFull() then says
  // whether it was the share that had none.
  bool GrowTo(std::uint64_t total);
  // Gives every byte back.
  void Reset();
  std::uint64_t Held() const { return whole_.Held(); }
  // True when the body draws on the share beyond its small part.
  bool Limited() const { return limited_; }
  // True when the last GrowTo found no room in the share.
  bool ShareFull() const { return share_full_; }

 private:
  TRtcMemoryCharge whole_;   // every byte the body holds
  TRtcMemoryCharge shared_;  // the bytes beyond small_, while limited_
  const std::uint64_t small_;
  bool limited_ = true;
  bool share_full_ = false;
};

// Raised by TRtcAnswerMemory::Take when an answer would grow past the mark
// set for it (SetGrowthMark): the call building it is to be run again where
// it may grow. It is no std::exception, so that no function answers it as
// an error of its own; the module that set the mark catches it.
class TRtcAnswerOutgrown {};

// What one answer holds of a budget, from the first value a function builds
// for it to the last byte the client takes. The function that builds the
// answer, the module that encodes it and the server that sends it all take
// from and give back to the same charge, so what is counted is what is held
// at each moment, once.
//
// A small answer may use the whole budget; once an answer holds more than
// `small` bytes it grows only while `keep_free` bytes of the budget stay
// free, so that large answers nobody reads never leave a small call (a logon,
// a listing of a few files) without room.
//
// A function that builds a large answer of many values may take the room of
// their code as it builds them (TakeAhead), so that an answer too large to be
// sent is refused while it is built, not once the work is done; the module
// writing the code takes only what that room lacks (TakeCode).
class TRtcAnswerMemory {
 public:
  TRtcAnswerMemory() = default;
  // Charges `budget` (null: no bound), waiting up to `wait` for room.
  TRtcAnswerMemory(TRtcMemoryBudget* budget, std::chrono::milliseconds wait, std::uint64_t small,
                   std::uint64_t keep_free)
      : charge_(budget), wait_(wait), small_(small), keep_free_(keep_free) {}
  TRtcAnswerMemory(TRtcAnswerMemory&&) noexcept = default;
  TRtcAnswerMemory& operator=(TRtcAnswerMemory&&) noexcept = default;

  // Takes `bytes` more before they are allocated, waiting for room as set.
  // False when there is none: the bytes must not be allocated, and Refused()
  // tells so afterwards. Raises TRtcAnswerOutgrown (taking nothing) instead
  // where a growth mark is set (see SetGrowthMark).
  bool Take(std::uint64_t bytes);
  // As Take, without waiting and without counting as a refusal: for memory
  // the answer can do without (a compressed copy). Never raises.
  bool TryTake(std::uint64_t bytes);
  // As Take, for `bytes` of the code the answer is to be written as, taken
  // before the values it is written from are complete.
  bool TakeAhead(std::uint64_t bytes);
  // Takes room for `bytes` of code, less what was taken ahead for it, which
  // it uses up.
  bool TakeCode(std::uint64_t bytes);
  // Gives back what is held above `total` (what is really allocated now),
  // the room taken ahead for code included.
  void ShrinkTo(std::uint64_t total) {
    charge_.ShrinkTo(total);
    ahead_ = 0;
  }
  // Gives every byte back.
  void Reset() {
    charge_.Reset();
    ahead_ = 0;
  }
  std::uint64_t Held() const { return charge_.Held(); }
  // While set, a Take that would make Held() pass `mark` bytes, or that
  // finds no room at once, raises TRtcAnswerOutgrown; 0: no mark.
  void SetGrowthMark(std::uint64_t mark) { growth_mark_ = mark; }
  // How long Take waits for room (none on a thread that must not block).
  void SetWait(std::chrono::milliseconds wait) { wait_ = wait; }
  // True once a Take found no room.
  bool Refused() const { return refused_; }

 private:
  bool Grow(std::uint64_t bytes, std::chrono::milliseconds wait);

  TRtcMemoryCharge charge_;
  std::chrono::milliseconds wait_{0};
  std::uint64_t small_ = 0;
  std::uint64_t keep_free_ = 0;
  std::uint64_t growth_mark_ = 0;  // 0: none
  std::uint64_t ahead_ = 0;        // taken for code not yet written; part of charge_
  bool refused_ = false;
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
