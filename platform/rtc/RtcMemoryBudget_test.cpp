// The memory budget of request bodies: charges, waiting for room, and giving back.
#include "platform/rtc/RtcMemoryBudget.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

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

TEST(RtcMemoryBudget, AChargeShrinksToWhatIsStillHeld) {
  TRtcMemoryBudget budget(1000);
  TRtcMemoryCharge charge(&budget);
  ASSERT_TRUE(charge.GrowTo(800));
  charge.ShrinkTo(300);
  EXPECT_EQ(charge.Held(), 300u);
  EXPECT_EQ(budget.InUse(), 300u);
  charge.ShrinkTo(500);
  EXPECT_EQ(charge.Held(), 300u) << "never grows by shrinking";
  EXPECT_FALSE(TRtcMemoryCharge(&budget).GrowTo(500, {}, 300)) << "would leave less than asked free";
  EXPECT_TRUE(TRtcMemoryCharge(&budget).GrowTo(400, {}, 300));
}

TEST(RtcMemoryBudget, LargeAnswersLeaveRoomForSmallOnes) {
  TRtcMemoryBudget budget(1000);
  // Answers above 100 bytes leave 200 free.
  const auto answer = [&] { return TRtcAnswerMemory(&budget, std::chrono::milliseconds(0), 100, 200); };
  TRtcAnswerMemory large = answer();
  EXPECT_TRUE(large.Take(700));
  TRtcAnswerMemory second = answer();
  EXPECT_FALSE(second.Take(150)) << "a large answer may not take the last 200 bytes";
  EXPECT_TRUE(second.Refused());
  TRtcAnswerMemory small = answer();
  EXPECT_TRUE(small.Take(100)) << "a small one may";
  EXPECT_TRUE(small.Take(0));
  EXPECT_FALSE(small.Refused());
  TRtcAnswerMemory optional = answer();
  EXPECT_FALSE(optional.TryTake(250));
  EXPECT_FALSE(optional.Refused()) << "memory an answer can do without is no refusal";
  large.ShrinkTo(100);
  EXPECT_EQ(budget.InUse(), 200u);
  TRtcAnswerMemory moved = std::move(large);
  EXPECT_EQ(moved.Held(), 100u);
  moved.Reset();
  small.Reset();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(RtcMemoryBudget, BodiesWithoutALogonHoldOnlyTheShareBeyondTheirSmallPart) {
  TRtcMemoryBudget budget(1000);
  TRtcMemoryBudget share(300);
  // Bodies without a logon take up to 100 bytes from the whole budget alone.
  const auto body = [&](bool logged_on) {
    auto memory = std::make_unique<TRtcBodyMemory>(&budget, &share, 100);
    memory->Start(logged_on);
    return memory;
  };
  auto first = body(false);
  EXPECT_TRUE(first->GrowTo(350));
  EXPECT_EQ(share.InUse(), 250u) << "what lies beyond the small part";
  auto second = body(false);
  EXPECT_TRUE(second->GrowTo(100)) << "a small body needs nothing of the share";
  EXPECT_FALSE(second->GrowTo(151)) << "the share has 50 bytes left";
  EXPECT_TRUE(second->ShareFull());
  EXPECT_EQ(second->Held(), 100u) << "unchanged";
  EXPECT_TRUE(body(false)->GrowTo(100)) << "a logon's small body finds room while the share is full";
  auto user = body(true);
  EXPECT_TRUE(user->GrowTo(550)) << "a logged-on user's body takes the rest of the whole";
  EXPECT_FALSE(second->GrowTo(150)) << "the share has room, the whole has none";
  EXPECT_FALSE(second->ShareFull());
  EXPECT_EQ(share.InUse(), 250u) << "a refusal by the whole gives back what it took of the share";
  first->Reset();
  EXPECT_EQ(share.InUse(), 0u);
  EXPECT_TRUE(second->GrowTo(350));
  second.reset();
  user.reset();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(share.InUse(), 0u);
}

// Room taken ahead for an answer's code is used by the code's own charge.
TEST(RtcMemoryBudget, AnAnswersCodeUsesTheRoomTakenAheadForIt) {
  TRtcMemoryBudget budget(1000);
  TRtcAnswerMemory memory(&budget, std::chrono::milliseconds(0), 1000, 0);
  EXPECT_TRUE(memory.Take(300));
  EXPECT_TRUE(memory.TakeAhead(100));
  EXPECT_TRUE(memory.TakeCode(150)) << "100 of them were taken ahead";
  EXPECT_EQ(memory.Held(), 450u);
  EXPECT_TRUE(memory.TakeCode(50)) << "the room ahead is used up";
  EXPECT_EQ(memory.Held(), 500u);
  EXPECT_TRUE(memory.TakeAhead(100));
  memory.ShrinkTo(50);
  EXPECT_TRUE(memory.TakeCode(100)) << "shrinking gave the room ahead back";
  EXPECT_EQ(memory.Held(), 150u);
  EXPECT_FALSE(memory.Refused());
}

// Where a growth mark is set, an answer that would pass it, or that finds no
// room at once, raises instead of growing or waiting.
TEST(RtcMemoryBudget, AnAnswerStopsAtItsGrowthMark) {
  TRtcMemoryBudget budget(1000);
  TRtcAnswerMemory memory(&budget, std::chrono::milliseconds(5000), 1000, 0);
  memory.SetGrowthMark(500);
  EXPECT_TRUE(memory.Take(300));
  EXPECT_TRUE(memory.TakeAhead(100));
  EXPECT_THROW(memory.Take(101), TRtcAnswerOutgrown) << "past the mark";
  EXPECT_EQ(memory.Held(), 400u) << "nothing taken";
  TRtcMemoryCharge others(&budget);
  ASSERT_TRUE(others.GrowTo(550));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(memory.Take(60), TRtcAnswerOutgrown) << "no room at once";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "without waiting";
  others.Reset();
  memory.SetGrowthMark(0);
  EXPECT_TRUE(memory.Take(101)) << "no mark: grows";
  EXPECT_FALSE(memory.Refused());
}

// Memory goes back in a task posted to a worker, never on the thread that
// frees large values or releases the last of them (often an I/O thread);
// one task at a time, which gives back for every occasion that came while it
// was queued.
TEST(RtcMemoryBudget, MemoryGoesBackOnTheWorkerItIsPostedTo) {
  TRtcMemoryBudget budget(1000);  // any process holds more than three quarters of it
  std::vector<std::function<void()>> posted;
  budget.SetTrimWorker([&](std::function<void()> task) {
    posted.push_back(std::move(task));
    return true;
  });
  TRtcMemoryCharge answer(&budget);
  ASSERT_TRUE(answer.GrowTo(900));
  budget.FreedLargeValues();
  answer.Reset();  // the budget is low again
  budget.FreedLargeValues();
  EXPECT_EQ(budget.Trims(), 0u) << "nothing went back on the thread that freed";
  ASSERT_EQ(posted.size(), 1u) << "one task for the three occasions";

  std::thread worker([task = std::move(posted.front())] { task(); });
  worker.join();
  EXPECT_EQ(budget.Trims(), 1u) << "the task gave back, once";
  budget.FreedLargeValues();
  EXPECT_EQ(posted.size(), 2u) << "once it has run, the next occasion posts again";
  EXPECT_EQ(budget.Trims(), 1u);

  // A worker that refuses: nothing goes back, and the next occasion asks again.
  TRtcMemoryBudget refused(1000);
  int asked = 0;
  refused.SetTrimWorker([&](std::function<void()>) {
    ++asked;
    return false;
  });
  refused.FreedLargeValues();
  refused.FreedLargeValues();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(refused.Trims(), 0u);
}

}  // namespace
}  // namespace twp::platform::rtc
