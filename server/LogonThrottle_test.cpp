// The failed-logon count per client address, on a clock the test moves.
#include "server/LogonThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace twp {
namespace {

TEST(LogonThrottleTest, FailuresWithinTheWindowBlockOnlyTheirAddress) {
  TLogonThrottle throttle;
  int seconds = 0;
  const auto start = TLogonThrottle::Clock::now();
  throttle.SetClockForTesting([&] { return start + std::chrono::seconds(seconds); });
  struct Step {
    int at;               // seconds since the start
    const char* address;
    char event;           // 'F' failed, 'S' succeeded, '?' ask only
    bool starts_block;    // what Failed answers
    bool allowed_after;   // what Allowed answers afterwards
    const char* why;
  };
  const std::vector<Step> steps = {
      {0, "a", 'F', false, true, "one failure"},
      {1, "a", 'F', false, true, ""},
      {2, "a", 'F', false, true, ""},
      {3, "a", 'F', false, true, "four failures"},
      {60, "a", 'F', false, true, "the first failure aged out of the window"},
      {60, "a", 'F', true, false, "five within a minute: blocked"},
      {60, "b", '?', false, true, "another address is not blocked"},
      {119, "a", '?', false, false, "59 s later still blocked"},
      {120, "a", '?', false, true, "the block has passed"},
      {122, "a", 'F', false, true, "counting starts anew"},
      {123, "a", 'S', false, true, "a success clears the count"},
      {124, "a", 'F', false, true, ""},
  };
  for (const auto& s : steps) {
    seconds = s.at;
    if (s.event == 'F') {
      EXPECT_EQ(throttle.Failed(s.address), s.starts_block) << s.why;
    } else if (s.event == 'S') {
      throttle.Succeeded(s.address);
    }
    EXPECT_EQ(throttle.Allowed(s.address), s.allowed_after) << s.why;
  }
}

// A throttle on a clock the test sets, with a full table at hand.
class LogonThrottleTableTest : public ::testing::Test {
 protected:
  LogonThrottleTableTest() {
    throttle_.SetClockForTesting([this] { return start_ + std::chrono::seconds(seconds_); });
  }

  // One failure from each of `count` addresses named `prefix` and a number.
  void FailEach(const std::string& prefix, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) throttle_.Failed(prefix + std::to_string(i));
  }
  // `count` failures from `address`; answers whether the last started a block.
  bool FailTimes(const std::string& address, int count) {
    bool blocked = false;
    for (int i = 0; i < count; ++i) blocked = throttle_.Failed(address);
    return blocked;
  }

  static constexpr std::size_t kFull = TLogonThrottle::kMaxAddresses;
  TLogonThrottle throttle_;
  const TLogonThrottle::Clock::time_point start_ = TLogonThrottle::Clock::now();
  int seconds_ = 0;
};

// Past the bound, the address that failed least recently goes first, with
// its count; one that failed again since keeps its place and its count.
TEST_F(LogonThrottleTableTest, WhenFullTheLeastRecentlyFailedAddressGoesFirst) {
  FailTimes("first", 3);
  FailTimes("second", 3);
  seconds_ = 1;
  FailEach("filler-", kFull - 2);
  EXPECT_EQ(throttle_.SizeForTesting(), kFull);
  seconds_ = 2;
  FailTimes("first", 1);  // its fourth: now the most recent
  seconds_ = 3;
  FailEach("new-", 2);  // "second" goes, then the oldest filler
  EXPECT_EQ(throttle_.SizeForTesting(), kFull);
  seconds_ = 4;
  EXPECT_TRUE(throttle_.Failed("first")) << "its count was kept: the fifth failure blocks";
  EXPECT_FALSE(throttle_.Allowed("first"));
  EXPECT_FALSE(FailTimes("second", 2)) << "its count started anew";
  EXPECT_EQ(throttle_.SizeForTesting(), kFull);
}

// Addresses whose failures have aged out leave as failures come, a few with
// each, before any address that is still blocked or failed recently.
TEST_F(LogonThrottleTableTest, AgedAddressesLeaveAndBlocksHold) {
  FailEach("old-", kFull - 1);
  seconds_ = 30;
  EXPECT_TRUE(FailTimes("blocked", TLogonThrottle::kMaxFailures));
  EXPECT_EQ(throttle_.SizeForTesting(), kFull);
  seconds_ = 60;  // the first addresses' failures have aged out
  FailEach("new-", 1000);
  EXPECT_EQ(throttle_.SizeForTesting(), kFull - 1000) << "two aged addresses left with each failure";
  EXPECT_FALSE(throttle_.Allowed("blocked")) << "the block holds while aged addresses leave";
  FailEach("more-", 49000);
  EXPECT_EQ(throttle_.SizeForTesting(), 1 + 1000 + 49000u) << "every aged address left, the recent ones stayed";
  EXPECT_FALSE(throttle_.Allowed("blocked"));
  seconds_ = 90;
  EXPECT_TRUE(throttle_.Allowed("blocked")) << "the block has passed";
}

// A success clears its address from a full table, and the room it leaves is
// taken without anybody else going.
TEST_F(LogonThrottleTableTest, ASuccessLeavesRoom) {
  FailTimes("first", 4);
  FailEach("filler-", kFull - 1);
  throttle_.Succeeded("filler-7");
  EXPECT_EQ(throttle_.SizeForTesting(), kFull - 1);
  throttle_.Failed("new");
  EXPECT_EQ(throttle_.SizeForTesting(), kFull);
  EXPECT_TRUE(throttle_.Failed("first")) << "the oldest stayed, there being room";
}

}  // namespace
}  // namespace twp
