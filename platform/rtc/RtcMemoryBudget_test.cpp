// The memory budget of request bodies: charges, waiting for room, and giving back.
#include "platform/rtc/RtcMemoryBudget.h"

#include <gtest/gtest.h>

#include <thread>

namespace twp::platform::rtc {
namespace {

using namespace std::chrono_literals;

TEST(RtcMemoryBudget, ChargesTakeAndGiveBackWithinTheLimit) {
  TRtcMemoryBudget budget(1000);
  {
    TRtcMemoryCharge a(&budget);
    EXPECT_TRUE(a.GrowTo(600));
    EXPECT_TRUE(a.GrowTo(500)) << "never shrinks by growing";
    EXPECT_EQ(a.Held(), 600u);
    TRtcMemoryCharge b(&budget);
    EXPECT_FALSE(b.GrowTo(401)) << "past the limit, no wait";
    EXPECT_EQ(b.Held(), 0u);
    EXPECT_TRUE(b.GrowTo(400));
    EXPECT_EQ(budget.InUse(), 1000u);
    TRtcMemoryCharge moved = std::move(b);
    EXPECT_EQ(moved.Held(), 400u);
  }
  EXPECT_EQ(budget.InUse(), 0u) << "given back when the charges go";
  EXPECT_FALSE(TRtcMemoryCharge(&budget).GrowTo(1001, 50ms)) << "more than the whole budget never fits";
  EXPECT_TRUE(TRtcMemoryCharge(nullptr).GrowTo(1ull << 40)) << "no budget: no bound";
}

TEST(RtcMemoryBudget, AWaitingChargeGetsRoomThatIsGivenBack) {
  TRtcMemoryBudget budget(1000);
  TRtcMemoryCharge holder(&budget);
  ASSERT_TRUE(holder.GrowTo(900));
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    holder.Reset();
  });
  TRtcMemoryCharge waiter(&budget);
  EXPECT_TRUE(waiter.GrowTo(500, 5000ms));
  giver.join();
  EXPECT_EQ(budget.InUse(), 500u);
}

}  // namespace
}  // namespace twp::platform::rtc
