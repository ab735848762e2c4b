// A thread that calls a handler at a fixed delay until it is freed.
//
// The first call comes one interval after construction, each further call one
// interval after the previous call returned (fixed delay, not fixed rate). The
// handler runs on the timer's own thread with the timer as sender. Destroying
// the timer stops it and returns only after the thread has ended: a running
// handler finishes first, a pending wait ends at once, and a timer destroyed
// before its first interval never calls its handler.
//
// Thread-safety: Interval()/SetInterval() may be used from any thread. The
// handler must not destroy its own timer, and the owner must not hold a lock
// that the handler takes while destroying the timer (both would wait for ever).
// An exception that escapes the handler ends the timer's loop; it is reported
// through the thread error hook below and kept until the timer is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace twp {

// Receives the report of an exception that ended a background thread. Called
// on that thread; must not throw. The default writes one line to stderr.
using TThreadErrorHook = std::function<void(const std::string& thread_name, const std::string& message)>;

// Replaces the process-wide hook (an empty function restores the default).
// Safe to call from any thread.
void SetThreadErrorHook(TThreadErrorHook hook);

// Reports an escaped exception through the current hook. Never throws.
void ReportThreadError(const std::string& thread_name, const std::string& message) noexcept;

class TThreadTimer {
 public:
  using TOnTimer = std::function<void(TThreadTimer& sender)>;

  // Milliseconds meaning "wait for ever": the handler is never called.
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  // Stores the interval (a negative value wraps as the unsigned wait time, so -1
  // waits for ever) and the handler (may be empty: the timer only waits), then
  // starts the thread at once. Raises rtl::EOSError when no thread can be
  // started (see ThreadStart.h).
  TThreadTimer(std::int32_t interval_ms, TOnTimer on_timer);
  // Terminates, wakes and joins the thread; a running handler finishes first.
  ~TThreadTimer();

  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  // The delay before each call; a new value applies from the next wait.
  std::uint32_t Interval() const { return interval_ms_.load(std::memory_order_relaxed); }
  void SetInterval(std::uint32_t interval_ms) { interval_ms_.store(interval_ms, std::memory_order_relaxed); }

  // True once destruction has begun; the loop tests it after each wait or call.
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  // The exception that ended the loop, or null. Meaningful after the loop ended.
  std::exception_ptr FatalException() const;

 private:
  void Execute();
  // Waits for the terminate event or the time-out; true when the event was set.
  bool WaitForTerminateEvent(std::uint32_t timeout_ms);

  std::atomic<std::uint32_t> interval_ms_;
  TOnTimer on_timer_;
  std::atomic<bool> terminated_{false};

  // The auto-reset terminate event: a flag under a mutex, so a Set() that comes
  // before the thread waits is never lost.
  mutable std::mutex event_mutex_;
  std::condition_variable event_cv_;
  bool event_set_ = false;               // guarded by event_mutex_
  std::exception_ptr fatal_exception_;   // guarded by event_mutex_

  std::thread thread_;  // last: started when everything above exists
};

}  // namespace twp
