// A thread that may be refused starts like any other, and a refusal reads the
// same wherever it is reported.
#include "platform/rtl/RefusableThread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace twp::platform::rtl {
namespace {

TEST(RefusableThread, AStartedThreadRunsItsBodyAndARefusalReadsOneWay) {
  std::atomic<bool> ran{false};
  std::string reason;
  std::thread thread = TryStartThread([&ran] { ran = true; }, reason);
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(reason.empty()) << "a reason only for a refusal";
  EXPECT_EQ(ThreadRefusal("A worker thread", "Resource temporarily unavailable", "the request was refused"),
            "A worker thread could not be started (Resource temporarily unavailable): the request was refused");
}

}  // namespace
}  // namespace twp::platform::rtl
