/*
 * Takes the decision under the mutex and builds the text after releasing it.
 */
#include "platform/rtl/ReportThrottle.h"

#include <utility>

namespace twp::platform::rtl {

std::optional<std::string> TReportThrottle::Admit(const std::string& text, Clock::time_point now) {
  std::size_t left_out = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A left-out event does not move last_, so a steady flood still gets a report through once per
    // interval.
    if (reported_ && now - last_ < interval_) {
      ++left_out_;
      return std::nullopt;
    }
    reported_ = true;
    last_ = now;
    left_out = std::exchange(left_out_, 0);
  }
  if (left_out == 0) return text;
  return text + " (and " + std::to_string(left_out) + " more like it since the last report)";
}

}  // namespace twp::platform::rtl
