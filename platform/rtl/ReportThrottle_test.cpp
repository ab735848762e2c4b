// One report per interval, and the count of those left out in the next one.
#include "platform/rtl/ReportThrottle.h"

#include <gtest/gtest.h>

namespace twp::platform::rtl {
namespace {

TEST(ReportThrottle, OneReportPerIntervalNamesThoseLeftOut) {
  TReportThrottle throttle;
  constexpr auto kInterval = TReportThrottle::kDefaultInterval;
  const TReportThrottle::Clock::time_point start = TReportThrottle::Clock::now();
  EXPECT_EQ(throttle.Admit("a bound bit", start), "a bound bit") << "the first goes out at once";
  EXPECT_EQ(throttle.Admit("a bound bit", start + std::chrono::seconds(1)), std::nullopt)
      << "within the interval: only counted";
  // One nanosecond short of the interval is still inside it; the next call, at exactly the
  // interval, reports because the comparison is a strict less-than.
  EXPECT_EQ(throttle.Admit("a bound bit", start + kInterval - std::chrono::nanoseconds(1)), std::nullopt);
  EXPECT_EQ(throttle.Admit("again", start + kInterval), "again (and 2 more like it since the last report)");
  // The report before this one set the count back to zero and started a new interval, so this text
  // goes out without a suffix.
  EXPECT_EQ(throttle.Admit("quiet since", start + 2 * kInterval), "quiet since") << "nothing was left out";
}

}  // namespace
}  // namespace twp::platform::rtl
