// One report per interval, and the count of those left out in the next one.
#include "platform/rtl/ReportThrottle.h"

#include <gtest/gtest.h>

#include <thread>

namespace twp::platform::rtl {
namespace {

TEST(ReportThrottle, OneReportPerIntervalNamesThoseLeftOut) {
  TReportThrottle throttle(std::chrono::seconds(1));
  EXPECT_EQ(throttle.Admit("a bound bit"), "a bound bit") << "the first goes out at once";
  EXPECT_EQ(throttle.Admit("a bound bit"), std::nullopt) << "within the interval: only counted";
  EXPECT_EQ(throttle.Admit("a bound bit"), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(throttle.Admit("again"), "again (and 2 more like it since the last report)");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(throttle.Admit("quiet since"), "quiet since") << "nothing was left out";
}

}  // namespace
}  // namespace twp::platform::rtl
