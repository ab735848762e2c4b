/*
 * Runs a handler on a thread of its own, with an interruptible wait between calls. The constructor
 * starts Execute, which alternates a timed wait and a handler call; the destructor raises a flag
 * and an event, then joins. An exception from the handler leaves the loop, is kept under the event
 * mutex and goes out through the process-wide hook, which has a separate mutex.
 */
#include "foundation/ThreadTimer.h"

#include <chrono>
#include <cstdio>

#include "foundation/ThreadStart.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Identity.h"

namespace twp {

namespace {

std::mutex g_hook_mutex;
TThreadErrorHook g_hook;  // guarded by g_hook_mutex; empty: write to stderr

std::string DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(platform::rtl::ExceptionClassName(ex)) + ": " + ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void SetThreadErrorHook(TThreadErrorHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void ReportThreadError(const std::string& thread_name, const std::string& message) noexcept {
  try {
    TThreadErrorHook hook;
    {
      std::lock_guard<std::mutex> lock(g_hook_mutex);
      // The hook is copied and then called outside the lock, so it may itself replace the hook or
      // report again without deadlock. A replaced hook can therefore still be running after
      // SetThreadErrorHook returns.
      hook = g_hook;
    }
    if (hook) {
      hook(thread_name, message);
    } else {
      std::fprintf(stderr, "%s: %s\n", thread_name.c_str(), message.c_str());
    }
  } catch (...) {
    // A report never disturbs the thread that makes it.
  }
}

TThreadTimer::TThreadTimer(std::int32_t interval_ms, TOnTimer on_timer)
    : interval_ms_(static_cast<std::uint32_t>(interval_ms)),
      on_timer_(std::move(on_timer)),
      thread_(StartThread("A timer's thread", "the timer does not run", [this] { Execute(); })) {}

TThreadTimer::~TThreadTimer() {
  // The flag goes up before the event. In the reverse order the loop could consume the auto-reset
  // event, still see Terminated() false and wait again, leaving join() blocked.
  terminated_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    event_set_ = true;
  }
  event_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr TThreadTimer::FatalException() const {
  std::lock_guard<std::mutex> lock(event_mutex_);
  return fatal_exception_;
}

bool TThreadTimer::WaitForTerminateEvent(std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(event_mutex_);
  if (timeout_ms == kInfinite) {
    event_cv_.wait(lock, [this] { return event_set_; });
  } else if (!event_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return event_set_; })) {
    return false;
  }
  event_set_ = false;  // auto-reset
  return true;
}

void TThreadTimer::Execute() {
  // The creating thread may be impersonating a caller; the timer's work is
  // the service's own.
  platform::win::BeginServiceThread();
  try {
    for (;;) {
      const bool signalled = WaitForTerminateEvent(Interval());
      if (!signalled && on_timer_) on_timer_(*this);
      if (Terminated()) break;
    }
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    {
      std::lock_guard<std::mutex> lock(event_mutex_);
      // Stored before the report, so whoever the hook wakes already finds FatalException() set.
      fatal_exception_ = e;
    }
    ReportThreadError("TThreadTimer", "handler raised " + DescribeException(e) + "; timer stopped");
  }
}

}  // namespace twp
