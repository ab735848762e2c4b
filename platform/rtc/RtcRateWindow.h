// The minimum rate of a request body or an answer, measured window by window
// (the HTTP server keeps one per connection). What moves within the grace
// time after the start counts for nothing (the socket buffers of both sides
// take that much at once); from then on every window of the grace time must
// move the rate's share of bytes (or what is left), and the next window
// begins as soon as it has. A burst thus buys at most one window, where an
// average since the start would let a client that sent megabytes at once
// hold its connection for hours. A plain value.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace twp::platform::rtc {

class TRtcRateWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts measuring at `now`, nothing moved yet. REQUIRES: rate > 0.
  void Start(Clock::time_point now, std::chrono::milliseconds grace, std::uint32_t rate) {
    const std::chrono::milliseconds window = grace.count() > 0 ? grace : std::chrono::milliseconds(1000);
    window_ = window;
    share_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(window.count()) * rate / 1000, 1);
    grace_end_ = now + grace;
    window_end_ = grace_end_ + window;
    counting_ = false;
    moved_in_grace_ = 0;
  }

  // With `moved` bytes moved in all at `now` and `left` still to move (the
  // largest value when unknown, as for a chunked body): the moment by which
  // the window under way must have moved its share.
  Clock::time_point Update(Clock::time_point now, std::uint64_t moved, std::uint64_t left) {
    if (!counting_) {
      if (now < grace_end_) {
        moved_in_grace_ = moved;
        return window_end_;
      }
      // The first window began at the end of the grace time, with what had
      // moved by then and what was left then; an unknown rest stays unknown
      // (a plain sum would wrap and ask next to nothing of that window).
      counting_ = true;
      const std::uint64_t since = moved - moved_in_grace_;
      const std::uint64_t left_then =
          left > std::numeric_limits<std::uint64_t>::max() - since ? std::numeric_limits<std::uint64_t>::max()
                                                                   : left + since;
      target_ = moved_in_grace_ + std::min(share_, left_then);
    }
    if (moved >= target_) {
      window_end_ = now + window_;
      target_ = moved + std::min(share_, left);
    }
    return window_end_;
  }

 private:
  std::chrono::milliseconds window_{0};
  std::uint64_t share_ = 1;            // bytes a window must move
  Clock::time_point grace_end_{};
  bool counting_ = false;              // the grace time is over
  std::uint64_t moved_in_grace_ = 0;   // bytes moved by the last update in the grace time
  Clock::time_point window_end_{};     // when the window under way ends
  std::uint64_t target_ = 0;           // bytes moved in all that it must reach; valid while counting_
};

}  // namespace twp::platform::rtc
