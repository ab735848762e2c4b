// Keeps the reports of one kind of event (a bound that bites, a thread that
// cannot be started) to one per interval: a flood of them writes a line every
// few seconds, which names how many were left out since the last.
//
// Thread-safety: thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace twp::platform::rtl {

class TReportThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultInterval{10};

  explicit TReportThrottle(Clock::duration interval = kDefaultInterval) : interval_(interval) {}
  TReportThrottle(const TReportThrottle&) = delete;
  TReportThrottle& operator=(const TReportThrottle&) = delete;

  // The line to report for `text` at `now`, followed by how many were left
  // out since the last report when some were; nullopt (the event only
  // counted) when the last report went out less than the interval before.
  // `now` is the clock's by default; a test passes its own times.
  std::optional<std::string> Admit(const std::string& text, Clock::time_point now = Clock::now());

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  bool reported_ = false;    // guarded by mutex_
  Clock::time_point last_;   // of the last report; guarded by mutex_
  std::size_t left_out_ = 0;  // events since the last report; guarded by mutex_
};

}  // namespace twp::platform::rtl
