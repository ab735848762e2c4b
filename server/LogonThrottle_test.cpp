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

}  // namespace
}  // namespace twp
